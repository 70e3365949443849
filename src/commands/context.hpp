#pragma once
// What a command handler may use beyond its arguments, and the shape of the adapters the
// command table stores (see handler.hpp for the contract itself). Light: the command table
// and the dispatcher include this, not the adapters.

#include <functional>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "shell/ipc.hpp"

namespace tallowby::services {
struct AppContext;
}  // namespace tallowby::services

namespace tallowby::shell {
struct ShellOperations;
}  // namespace tallowby::shell

namespace tallowby::runtime {
class SupervisedLane;
}  // namespace tallowby::runtime

namespace tallowby::commands {

using ::tallowby::awaitable;

// The clean-up that `restart_app` awaits before restarting (proxy restore, WAL checkpoint).
using ExitCleanup = std::function<awaitable<void>(std::shared_ptr<shell::Application>)>;
// What `restart_app` runs before it answers: the main window's size and place saved.
using SaveWindowState = std::function<void(shell::Application&)>;

// What start-up hands the dispatcher once; every call's context is made from it.
struct CommandSetup {
  // Empty: `restart_app` restarts without clean-up.
  ExitCleanup exit_cleanup;
  // Empty: `restart_app` saves no window state.
  SaveWindowState save_window_state;
  // The shell's own operations ("plugin:…" calls, already let through by the bridge's call
  // gate); null: such calls are not found.
  std::shared_ptr<const shell::ShellOperations> shell_operations;
  // The lane the inline commands run on, apart from the ones that work the windows (see the
  // dispatcher's make_inline_lane); null: every inline command runs on the calling thread.
  std::shared_ptr<runtime::SupervisedLane> inline_lane;
};

// What a handler may use beyond its arguments. Built by the dispatcher for each call; a
// task handler's context lives until the handler's coroutine ends.
struct CommandContext {
  std::string command;
  std::string window_label;
  std::shared_ptr<shell::Application> app;
  // The application context start-up keeps on `app`; null before the database opened.
  services::AppContext* services = nullptr;
  ExitCleanup exit_cleanup;
  SaveWindowState save_window_state;
};

// What the command table stores: an adapter for one handler. An inline runner answers
// through inv.responder before it returns; a task runner owns the invocation and answers
// before its coroutine ends.
using InlineRunner = void (*)(shell::Invocation& inv, const CommandContext& ctx);
using TaskRunner = awaitable<void> (*)(shell::Invocation inv, CommandContext ctx);

}  // namespace tallowby::commands
