#pragma once
// Codex's configuration folder and the small readers every piece of Codex code shares:
// config.toml's text and its validation, the configured model, a key of the active model
// provider, the pair of live files as one settings value, a size-capped text reader and the
// value written into `model_catalog_json`. Nothing here writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"

namespace tallowby::tools::codex {

using Path = std::filesystem::path;

inline constexpr std::string_view kConfigFile = "config.toml";
inline constexpr std::string_view kAuthFile = "auth.json";
inline constexpr std::string_view kCatalogFile = "tallowby-model-catalog.json";
inline constexpr std::string_view kMarkerFile = "codex_managed_oauth_live_auth.json";
inline constexpr std::uintmax_t kCappedReadLimit = 33554432;  // 32 MiB

// The user's folder override (settings::config_dir_override, tilde already expanded) when set,
// else "<home>/.codex". No environment variable moves it.
Path codex_config_dir(const Path& home, const std::optional<Path>& override_dir);
inline Path codex_config_path(const Path& dir) { return dir / kConfigFile; }
inline Path codex_auth_path(const Path& dir) { return dir / kAuthFile; }
inline Path codex_catalog_path(const Path& dir) { return dir / kCatalogFile; }
// "<application directory>/codex_managed_oauth_live_auth.json".
inline Path codex_marker_path(const Path& app_dir) { return app_dir / kMarkerFile; }

// The text of config.toml; "" only when the file does not exist. Any other failure to examine
// or read it (permissions, I/O, invalid UTF-8) is an Io error naming the file, so an unreadable
// file is never taken for an empty one.
Result<std::string> read_codex_config_text(const Path& dir);
// Blank text is valid; otherwise it must parse (Toml error with the path "config.toml").
Status validate_codex_config_text(std::string_view text);
Result<std::string> read_validated_codex_config_text(const Path& dir);

// The trimmed top-level `model`; none when the text does not parse or the model is not a
// non-blank string.
std::optional<std::string> read_codex_config_model(std::string_view text);

// The whole file as text, refused above 32 MiB ("文件 {} 超过大小上限 {} 字节").
Result<std::string> read_text_file_capped(const Path& path);

// {"auth": <auth.json or {}>, "config": <config.toml or "">}; `codex.live.missing` when
// neither file exists.
Result<json::Value> read_codex_live_settings(const Path& dir);

// What `model_catalog_json` holds for the program's catalogue: the full path of the file in
// `dir`, or the bare file name when there is no folder, Codex runs inside WSL
// (`desktop.runCodexInWindowsSubsystemForLinux = true`), the path is a share or not absolute.
std::string codex_model_catalog_reference(const std::optional<Path>& dir,
                                          const toml::Document& doc);

// A trimmed, non-blank string value; none for anything else.
std::optional<std::string> toml_nonempty_string(const toml::Item* item);

}  // namespace tallowby::tools::codex
