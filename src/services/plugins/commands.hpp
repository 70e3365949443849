#pragma once
// The plugin manager's changing operations per tool: install, update, uninstall, enable and
// disable a plugin, and list, add, remove and refresh the marketplaces. Each checks its argument
// before any program runs, runs the tool's own command line and reads its outcome. Codex plugins
// are switched by editing Codex's config.toml through the journaled live write, and a Codex
// update keeps a disabled plugin disabled. Blocking.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/plugins/manager.hpp"

namespace tallowby::services::plugins {

using ActionResult = std::expected<PluginActionResult, std::string>;

ActionResult install_plugin(const PluginManagerContext& m, PluginTool tool, std::string_view id);
ActionResult uninstall_plugin(const PluginManagerContext& m, PluginTool tool, std::string_view id);
ActionResult update_plugin(const PluginManagerContext& m, PluginTool tool, std::string_view id);
ActionResult set_plugin_enabled(const PluginManagerContext& m, PluginTool tool,
                                std::string_view id, bool enabled);

std::expected<std::vector<MarketplaceEntry>, std::string> list_plugin_marketplaces(
    const PluginManagerContext& m, PluginTool tool);
ActionResult add_plugin_marketplace(const PluginManagerContext& m, PluginTool tool,
                                    std::string_view source);
ActionResult remove_plugin_marketplace(const PluginManagerContext& m, PluginTool tool,
                                       std::string_view name);
ActionResult refresh_plugin_marketplaces(const PluginManagerContext& m, PluginTool tool);

// Grok Build's update output: the "(old -> new)" pairs at line ends decide; without any, "up to
// date" or "no update" in any case means nothing changed.
bool grok_update_reported_changes(std::string_view output);
std::optional<std::pair<std::string, std::string>> parse_grok_update_line(std::string_view line);

// The toggle journal: how often this run of the program switched a Codex plugin (0: never).
std::uint64_t codex_plugin_toggle_generation(std::string_view id);
// The plugin's "enabled" in config.toml text: none when missing, not a boolean or unparsable.
std::optional<bool> codex_plugin_enabled_state(std::string_view config_text, std::string_view id);

}  // namespace tallowby::services::plugins
