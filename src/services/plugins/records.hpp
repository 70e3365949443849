#pragma once
// The plugin manager's records as the tools' plugin listings fill them: the plugin record, the
// string reader for the tools' JSON, reported paths mapped to local folders, plugin manifests,
// and the entries of Claude Code's, Codex's, Grok Build's and OpenClaw's plugin listings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/discovery_records.hpp"

namespace tallowby::toml {
class Document;
}

namespace tallowby::services::plugins {

using Path = std::filesystem::path;

// The plugin manager's plugin record.
using PluginRecord = models::PluginItem;
using models::split_plugin_id;

// The member's trimmed text when it is a string that is not blank; none for anything else.
std::optional<std::string> json_string_field(const json::Value& object, std::string_view key);

// A folder a tool's CLI reported, as a local path. With a `base` (the share the tool runs
// behind), an absolute POSIX path is placed below it with "." and ".." resolved and a
// component holding "\" or ":" refused; otherwise the path is used as reported.
std::optional<Path> map_plugin_path(std::string_view reported, const Path& base);

struct PluginManifest {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};
// A `plugin.json`; none when it cannot be read or is not JSON.
std::optional<PluginManifest> read_plugin_manifest(const Path& file);
// `<folder>/<manifest_dir>/plugin.json`; all fields absent when unreadable.
PluginManifest read_plugin_manifest_in(const Path& folder, std::string_view manifest_dir);

inline constexpr std::string_view kClaudeManifestDir = ".claude-plugin";
inline constexpr std::string_view kCodexManifestDir = ".codex-plugin";
inline constexpr std::string_view kGrokManifestDir = ".grok-plugin";

// What a Claude Code listing entry is read against.
struct ClaudeListingContext {
  Path base;
  std::vector<PluginRecord> available;  // the same listing's available plugins
};
std::optional<PluginRecord> claude_plugin_entry(const ClaudeListingContext& context,
                                                const json::Value& entry);
std::optional<PluginRecord> codex_plugin_entry(const Path& base, const json::Value& entry);

// Grok Build: the entry's name is its id; `grok_config_text` decides enabled.
std::optional<PluginRecord> plugin_list_entry(const json::Value& entry,
                                              const std::optional<std::string>& grok_config_text,
                                              const Path& base);
// OpenClaw: an element of "plugins marketplace entries --json" ("entries") and of "plugins list
// --json" ("plugins"). Catalog entries come from "clawhub", named by their id's last part (also
// their installed id where that differs) and shown by their "label"; an installed plugin has no
// marketplace, is shown by its "name" where that differs from its id, and is removable only when
// its origin is "global".
std::optional<PluginRecord> openclaw_plugin_entry(const json::Value& entry);
std::optional<PluginRecord> openclaw_installed_plugin(const json::Value& entry);

// MCode's plugin listing (an object with the arrays `installed` and `available`): the installed
// plugins, and the available ones that are neither marked installed nor in the installed list,
// both in listing order; items the entry reader refuses are skipped.
std::pair<std::vector<PluginRecord>, std::vector<PluginRecord>> read_mcode_plugin_list(
    const json::Value& listing);

// The `plugins` table's `list` array names the plugin (exactly, or after its last "/").
bool plugin_listed(const toml::Document& doc, std::string_view list, std::string_view name);

}  // namespace tallowby::services::plugins
