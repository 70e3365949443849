#pragma once
// Handlers of the commands that the application module answers itself (deep-link
// slot, start-up records, environment conflicts, application-directory override,
// restart, the fixed Claude Desktop routes) and the one handler that answers
// every command whose subsystem is not built yet. The command table maps names here.

#include <functional>
#include <memory>

#include "core/async.hpp"
#include "shell/ipc.hpp"

namespace tallowby::app {

namespace shell_commands {

// Answers the failure "not implemented: <name>".
void not_implemented_inline(shell::Invocation& inv);
awaitable<void> not_implemented_task(shell::Invocation inv);

// Inline.
void peek_pending_deeplink(shell::Invocation& inv);
void ack_pending_deeplink(shell::Invocation& inv);
void check_env_conflicts(shell::Invocation& inv);
void get_claude_desktop_default_routes(shell::Invocation& inv);

// Task.
awaitable<void> get_init_error(shell::Invocation inv);
awaitable<void> get_migration_result(shell::Invocation inv);
awaitable<void> get_skills_migration_result(shell::Invocation inv);
awaitable<void> get_app_config_dir_override(shell::Invocation inv);
awaitable<void> set_app_config_dir_override(shell::Invocation inv);
awaitable<void> restart_app(shell::Invocation inv);

}  // namespace shell_commands

// The exit clean-up that `restart_app` awaits before restarting (proxy restore,
// WAL checkpoint); set once by start-up. Without it the restart goes ahead directly.
using ExitCleanup = std::function<awaitable<void>(std::shared_ptr<shell::Application>)>;
void set_restart_exit_cleanup(ExitCleanup cleanup);

}  // namespace tallowby::app
