#pragma once
// OpenCode's configuration file (opencode.jsonc / opencode.json): where it and the session
// database lie, the one edit protocol every writer follows (OpenCode lock, open as a lossless
// JSONC document, change a copy of the root, save only when changed and only when the file on
// disk is still the one opened), the native (V2) provider schema check, the V1/V2 provider map,
// the default model, the MCP servers and the plugin list. Callers: this tool's writer record,
// the MCP writers, the plugin and default-model commands.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded_write.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "live/jsonc_editor.hpp"
#include "models/provider_meta_sub.hpp"

namespace tallowby::tools::opencode {

namespace fs = std::filesystem;
using Format = models::OpenCodeConfigFormat;

inline constexpr std::string_view kLogTarget = "tallowby_lib::opencode_config";
inline constexpr std::string_view kSchemaUrl = "https://opencode.ai/config.json";

// ---- paths ----------------------------------------------------------------------------------

// The override when set; else $XDG_CONFIG_HOME/opencode when that variable is an absolute path
// (ignored under a test home); else <home>/.config/opencode.
fs::path config_dir(const fs::path& home, const std::optional<fs::path>& dir_override);
// opencode.jsonc when it exists, else opencode.json. Io naming the path when existence cannot
// be told.
Result<fs::path> config_path(const fs::path& dir);
// $XDG_DATA_HOME/opencode (non-empty), else <home>/.local/share/opencode.
fs::path data_dir(const fs::path& home);
// OPENCODE_DB (absolute, or relative to the data folder) when non-empty, else opencode.db there.
fs::path db_path(const fs::path& home);

// ---- document -------------------------------------------------------------------------------

struct Document {
  fs::path path;
  core::fs::FileSnapshot bytes;  // as read; none for a missing file
  live::JsoncDocument doc;       // the `$schema` template for a missing file
};

Result<Document> open_config(const fs::path& path);
// Renders checked; refuses when the file on disk is no longer the one opened ("OpenCode config
// changed on disk. Please reload and try again: {path}"); writes only when the text differs.
// A file it creates is owner-only.
Status save_config(const Document& doc);
// The file's value (the template's for a missing file); takes no lock.
Result<json::Value> read_value(const fs::path& path);

// The edit protocol: under the OpenCode lock, open, let `change` edit a copy of the root,
// set it and save when the tree changed. Answers whether the file was written. `before_save`
// runs between the open and the save (a seam for tests that race the file).
Result<bool> edit_config(const fs::path& path, const std::function<Status(json::Value&)>& change,
                         const std::function<void()>& before_save = {});

// ---- native provider schema -----------------------------------------------------------------

// The path of the first field of a native entry that breaks the schema ("" when the entry is
// not an object; "models", "models.<id>", "models.<id>.<field>", or the provider field).
std::optional<std::string> find_invalid_native_field(const json::Value& entry);
bool is_valid_native_provider(const json::Value& entry);
// Localized provider.opencode.native_not_object / provider.opencode.native_invalid_field.
Status validate_native_provider(std::string_view id, const json::Value& entry);

// ---- providers ------------------------------------------------------------------------------

struct ProviderEntry {
  std::string id;
  json::Value entry;
  Format format = Format::V1;
};

// Legacy entries first in file order; a valid native entry replaces a legacy one of the same id
// in place, other valid native entries follow; invalid native entries are skipped and logged.
Result<std::vector<ProviderEntry>> read_providers(const fs::path& path);
// The same as an object from id to entry.
Result<json::Value> read_live_providers(const fs::path& path);
Result<bool> write_provider(const fs::path& path, const std::string& id, const json::Value& entry,
                            Format format);
Result<bool> remove_provider(const fs::path& path, const std::string& id);

struct Fragment {
  json::Value entry;
  Format format = Format::V1;
};
// The entry to write from a card's settings: the settings themselves, or the card's entry out of
// a whole pasted configuration.
Result<Fragment> extract_fragment(const json::Value& settings, std::string_view id,
                                  std::optional<Format> hint);
Format detect_format(const json::Value& entry, std::optional<Format> hint);

// ---- default model, MCP servers, plugins ----------------------------------------------------

Result<std::optional<std::string>> read_default_model(const fs::path& path);
// "<provider>/<model>", trimmed; InvalidInput otherwise.
Result<bool> write_default_model(const fs::path& path, std::string_view model);
Result<json::Value> read_mcp_servers(const fs::path& path);
Result<bool> write_mcp_server(const fs::path& path, const std::string& name,
                              const json::Value& definition);
Result<bool> remove_mcp_server(const fs::path& path, const std::string& name);

// A spec names one of `packages` when it equals it or continues with "@".
bool plugin_spec_matches(std::string_view spec, const std::vector<std::string>& packages);
// The plugin list after adding `spec` (the Oh My OpenAgent family keeps one member).
json::Value plugins_with(const json::Value& plugin, std::string spec);
Result<bool> add_plugin(const fs::path& path, std::string spec);
Result<bool> remove_plugins(const fs::path& path, const std::vector<std::string>& packages);

}  // namespace tallowby::tools::opencode
