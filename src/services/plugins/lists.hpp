#pragma once
// The installed plugins and the catalogue of each tool: Claude Code, Codex, Grok Build and MCode
// from their own `plugin list` command, OpenClaw from its listings, Pi and Antigravity from their
// own readers. Blocking.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "services/plugins/manager.hpp"
#include "services/plugins/records.hpp"

namespace tallowby::services::plugins {

// The installed and the available entries of a `plugin list [--available] --json` answer, with
// available entries that are installed dropped. `grok_config_text` decides Grok Build's enabled.
std::pair<PluginList, PluginList> read_cli_plugin_lists(PluginTool tool, const json::Value& value,
                                                        const std::string& grok_config_text);

// The available entries (first of each id), then catalogue copies of the installed entries not
// among them: not installed, not enabled, manageable and removable, without scope, project,
// catalogue id, install path and update time.
PluginList merge_plugin_catalog(const PluginList& installed, const PluginList& available);

// Runs the list command (90 s): claude, codex, grok and mcode only.
std::expected<std::pair<PluginList, PluginList>, std::string> list_cli_plugins(
    const PluginManagerContext& m, PluginTool tool, bool with_available);

std::expected<PluginList, std::string> list_installed_plugins(const PluginManagerContext& m,
                                                              PluginTool tool);
std::expected<PluginList, std::string> list_plugin_catalog(const PluginManagerContext& m,
                                                           PluginTool tool);

}  // namespace tallowby::services::plugins
