#pragma once
// Antigravity's configuration root (`~/.gemini`, moved by the folder override) and the files
// under it: the gateway file `config/config.json` and the CLI's `antigravity-cli/settings.json`.
// Reading the live configuration into a card, small questions about a card's settings, the
// administrator settings that can force the gateway on, the private profile folders of cards
// and folder links.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::antigravity {

using Path = std::filesystem::path;

inline constexpr std::string_view kAppId = "agy";
inline constexpr std::string_view kLogTarget = "tallowby_lib::agy_config";

// An override naming one of Antigravity's own sub-folders ("config", "antigravity",
// "antigravity-cli") is taken as its parent.
std::optional<Path> normalize_agy_config_dir_override(const std::optional<Path>& override_dir);
Path agy_config_dir(const std::optional<Path>& normalized_override, const Path& home);
Path agy_cli_config_path(const Path& root);   // <root>/config
Path agy_config_json_path(const Path& root);  // <root>/config/config.json
Path agy_cli_dir(const Path& root);           // <root>/antigravity-cli
Path agy_settings_json_path(const Path& root);
Path agy_data_dir(const Path& root);  // <root>/antigravity, the desktop application's data

// The root as the settings place it now (the normalized override, else ~/.gemini).
Path current_agy_config_dir();
// The folder to show and open for Antigravity: the CLI folder when its settings.json is a file;
// else, with the desktop data folder present, the configuration folder when it is a folder and
// the data folder otherwise; else the configuration folder when it looks like Antigravity's or
// the CLI folder is missing; else the CLI folder.
Path agy_config_folder(const Path& root);
// A folder holding "config.json", "mcp_config.json" or "AGENTS.md" as files, or "skills" or
// "plugins" as folders (links followed).
bool looks_like_agy_config(const Path& folder);
// Whether Antigravity's configuration is there: the CLI settings file, the desktop data folder,
// or a configuration folder that looks like one.
bool agy_config_present(const Path& root);

// The top-level keys of `config/config.json` that belong to the provider ("gateway",
// "models"); every other key is the user's. Exact, case-sensitive comparison.
bool is_agy_provider_config_key(std::string_view key);

// The live configuration as a card's settingsConfig.
Result<json::Value> agy_read_live(const Path& root);

std::optional<std::string> json_object_string(const json::Value* value, std::string_view key);

struct AgyProviderEnv {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
};
AgyProviderEnv agy_provider_env(const json::Value& settings);
bool agy_settings_has_api_key(const json::Value& settings);
bool agy_settings_has_gateway_values(const json::Value& settings);

// `Antigravity/admin_settings.json` in the first folder of $XDG_CONFIG_DIRS (default /etc/xdg;
// `<home>/etc/xdg` under a test home) that has it, when it turns the gateway on.
std::optional<Path> agy_admin_settings_path(const Path& home);
bool agy_admin_gateway_enabled(const Path& path);

// The folder name of a profile: the name itself when it is a safe name, else a derived one.
std::string agy_profile_folder_name(std::string_view name);
// "<app dir>/agy/<folder name>"; nothing is created.
Path agy_profile_dir(const Path& app_dir, std::string_view name);

// A directory symbolic link at `link` to `target`.
Status junction_link(const Path& target, const Path& link);

}  // namespace tallowby::tools::antigravity
