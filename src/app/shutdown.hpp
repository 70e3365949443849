#pragma once
// The main window's page-load and close handlers, the run-event handler and the
// three ways the process ends: a user exit (full clean-up, then exit 0), a
// restart (database checkpoint only) and an exit forced by the system or a
// signal (the clean-up limited to 8 seconds). Registered by the entry.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/async.hpp"
#include "shell/application.hpp"

namespace tallowby::app {

inline constexpr std::chrono::milliseconds kForcedExitCleanupLimit{8000};
inline constexpr std::chrono::milliseconds kExitPause{100};

// Set when an exit request carries the restart code; never cleared.
bool restart_in_progress();

enum class PageLoadStage { Started, Finished };

// The page-load handler shared by all views: shows the main window after the
// first finished load of a real page in it (not "about:"), unless the start is
// silent. Acts at most once per process.
void show_main_window_on_page_load(shell::Application& app, std::string_view window_label,
                                   std::string_view url, PageLoadStage stage);

// The window-event handler for a close request. Returns true when the close is
// prevented (the window stays; the handler hid it or asked the program to exit).
bool handle_window_close(shell::Application& app, shell::Window& window);

// The run-event handler.
void handle_run_event(shell::Application& app, shell::RunEvent& event);

// Saves the window state, runs the clean-up, removes the tray icon, waits
// 100 ms and ends the process with code 0.
awaitable<void> exit_cleanup_task(std::shared_ptr<shell::Application> app);

// Gives every taken-over tool its direct configuration back, stops the proxy and
// checkpoints the database. Always completes; failures only reach the log.
awaitable<void> exit_cleanup(std::shared_ptr<shell::Application> app);

// Runs exit_cleanup on the runtime and blocks the caller until it is done or
// the limit has passed.
void forced_exit_cleanup(shell::Application& app,
                         std::chrono::milliseconds limit = kForcedExitCleanupLimit);

void save_window_state_before_exit(shell::Application& app);
void remove_tray_icon(shell::Application& app);
void checkpoint_database_wal(shell::Application& app);

// How the process ends after a user exit. The entry installs one that ends the
// event loop; tests observe it.
void set_process_exit_hook(std::function<void(int code)> hook);
// True once a user exit or a forced clean-up has run its course; the entry then
// skips the forced clean-up when the event loop ends.
bool shutdown_completed();

// The clean-up run by exit_cleanup_task and forced_exit_cleanup; tests replace
// it to observe order and time limits (empty function: the real one).
using CleanupFn = std::function<awaitable<void>(std::shared_ptr<shell::Application>)>;
void set_exit_cleanup_for_test(CleanupFn fn);
// Clears the process-wide flags (tests only).
void reset_shutdown_state_for_test();

}  // namespace tallowby::app
