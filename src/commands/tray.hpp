#pragma once
// The tray's entry points the commands call after changing providers: rebuild the tray menu,
// and a coalesced refresh of the tray title. Until the tray module builds real menus they
// change nothing and only log at debug; the tray module takes them over.

#include <memory>

#include "commands/handler.hpp"
#include "core/result.hpp"

namespace tallowby::shell {
class Application;
}

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// Rebuilds the tray menu from the current providers. A null handle does nothing.
void rebuild_tray_menu(shell::Application* app);

// Asks for a refresh of the tray title 50 ms from now; requests made while one is pending join
// it, so a burst of changes refreshes once. Returns whether this call scheduled the refresh.
bool schedule_tray_title_refresh(shell::Application* app);

// Recomputes the tray model and rebuilds the menu only when what its structure depends on
// changed since the last build. Answers whether it rebuilt.
bool refresh_tray_if_changed(shell::Application* app);
// The same on a blocking worker; returns at once.
void schedule_tray_menu_refresh(shell::Application* app);

// `tray_app_page_seen`: the interface showed the tool's page; its tray problems are cleared and
// the menu refreshed when that removed any. An id that names no tool is ignored.
Status tray_app_page_seen(const CommandContext& ctx, std::string app_type);

// `update_tray_menu`: rebuilds the tray and answers whether the tray icon "tallowby" exists.
awaitable<Result<bool>> update_tray_menu(const CommandContext& ctx,
                                         std::shared_ptr<services::AppContext> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_tray_menu, "state");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::tray_app_page_seen, "appType");
