#pragma once
// Grok Build's `config.toml` (in `~/.grok`, moved by the folder override): where it is, the
// structure the program requires of a provider's copy (a default model entry with endpoint and
// credentials) with its localised errors, the small readers of the live file, and the removal
// of MCP server definitions from an imported configuration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"

namespace tallowby::tools::grok {

using Path = std::filesystem::path;

inline constexpr std::string_view kAppId = "grokbuild";

// The folder for `override_dir` (none: `~/.grok`) and its config.toml.
Path grok_config_dir(const std::optional<Path>& override_dir, const Path& home);
Path grok_config_toml_path(const Path& config_dir);
// The folders of current and of archived sessions, in this order; not checked to exist.
std::vector<Path> grok_session_roots(const Path& config_dir);
// The same under this user's Grok Build folder (the settings override, else ~/.grok).
std::vector<Path> grok_session_roots();

// The default model entry as read; text fields trimmed, `base_url` without trailing "/".
struct GrokModelEntry {
  std::string key;
  std::string model;
  std::string base_url;
  std::string name;
  std::string api_backend;
  std::optional<std::string> api_key;
  std::optional<std::string> env_key;
  std::int64_t context_window = 0;
  friend bool operator==(const GrokModelEntry&, const GrokModelEntry&) = default;
};

std::optional<GrokModelEntry> read_grok_model_entry(std::string_view text);
std::optional<std::string> grok_live_base_url(std::string_view text);
// The key is `api_key`, else the trimmed value of the variable `env_key` names.
std::optional<std::pair<std::string, std::string>> grok_live_endpoint_and_key(
    std::string_view text);
bool grok_live_api_key_is(std::string_view text, std::string_view value);
bool grok_config_has_no_models(std::string_view text);

// The structure check; the first failure as a localised error.
Status grok_parse_config(std::string_view text);
// Empty text, or text that parses as TOML.
Status check_grok_config_toml(std::string_view text);
// {"config": <text of the live file>}.
Result<json::Value> grok_read_live(const Path& toml_path);
// Removes `mcp_servers` and `mcp.servers` from the card's `config` text.
Status strip_grok_mcp_servers(json::Value& settings);

// The trimmed text of a string member that is not blank.
std::optional<std::string> toml_non_blank_text(const toml::Table& table, std::string_view key);

// The localised "Invalid Grok Build config.toml: {}" error.
AppError grok_invalid_toml_error(std::string_view parser_message);

}  // namespace tallowby::tools::grok
