/*
 * Declares the plugin manager's commands, which share one shape: the shared application state
 * first, then the tool, then what the action needs, with a JSON value or an error as the awaited
 * result. List commands answer an array and actions answer an object. The macro lines at the end
 * pair every command with the keys of its arguments, and the .cpp holds the matching
 * instantiations.
 */
#pragma once
// The plugin manager's commands: the installed plugins and the catalogue of a tool, install,
// update, uninstall, enable and disable, and the tools' plugin marketplaces. The bodies run on
// blocking workers (the Pi and Antigravity catalogues on the runtime); the work is the plugin
// services'.

#include <memory>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::plugins {
// A scoped enum has int as its underlying type unless told otherwise, so this declaration is
// enough to pass it by value without including the plugin services.
enum class PluginTool;  // the `app` argument: read by its own reader, which names the key
}

namespace tallowby::commands {

using PluginState = std::shared_ptr<services::AppContext>;

awaitable<Result<json::Value>> list_installed_plugins(PluginState state,
                                                      services::plugins::PluginTool app);
// For Pi and Agy this goes to the network through the endpoints in `state`; the other tools are
// answered by a worker job.
awaitable<Result<json::Value>> list_plugin_catalog(PluginState state,
                                                   services::plugins::PluginTool app);
awaitable<Result<json::Value>> install_plugin(PluginState state, services::plugins::PluginTool app,
                                              std::string id);
awaitable<Result<json::Value>> uninstall_plugin(PluginState state,
                                                services::plugins::PluginTool app, std::string id);
// For Agy this can take two worker jobs with a catalogue fetch between them; for other tools it is
// a single job.
awaitable<Result<json::Value>> update_plugin(PluginState state, services::plugins::PluginTool app,
                                             std::string id);
awaitable<Result<json::Value>> set_plugin_enabled(PluginState state,
                                                  services::plugins::PluginTool app, std::string id,
                                                  bool enabled);
awaitable<Result<json::Value>> list_plugin_marketplaces(PluginState state,
                                                        services::plugins::PluginTool app);
awaitable<Result<json::Value>> add_plugin_marketplace(PluginState state,
                                                      services::plugins::PluginTool app,
                                                      std::string source);
awaitable<Result<json::Value>> remove_plugin_marketplace(PluginState state,
                                                         services::plugins::PluginTool app,
                                                         std::string name);
awaitable<Result<json::Value>> refresh_plugin_marketplaces(PluginState state,
                                                           services::plugins::PluginTool app);

}  // namespace tallowby::commands

// The keys follow the parameter order, so a new parameter needs its key in the same position here
// and in the .cpp.
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_installed_plugins, "state", "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_plugin_catalog, "state", "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::install_plugin, "state", "app", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::uninstall_plugin, "state", "app", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_plugin, "state", "app", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_plugin_enabled, "state", "app", "id",
                            "enabled");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_plugin_marketplaces, "state", "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::add_plugin_marketplace, "state", "app", "source");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::remove_plugin_marketplace, "state", "app", "name");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::refresh_plugin_marketplaces, "state", "app");
