#pragma once
// Pi's agent folder and its two files: `models.json` (the providers Pi can use, one entry per
// provider key) and `settings.json` (Pi's defaults). The program changes one entry of
// `models.json` at a time: every change reads the file with its fingerprint under the Pi models
// lock, decides, and writes only while the file on disk still has that fingerprint, so an edit
// made meanwhile by Pi or by hand is refused, never overwritten.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::pi {

using Path = std::filesystem::path;

// The fingerprint of a file that does not exist.
inline constexpr std::string_view kMissingFingerprint = "missing";

// ---- locations -------------------------------------------------------------------------------

// The `piConfigDir` override, else PI_CODING_AGENT_DIR, else ~/.pi/agent; Config
// "{label} must resolve to an absolute directory: {path}" when the folder is relative.
Result<Path> pi_agent_dir();
Result<Path> pi_models_json();
Result<Path> pi_settings_json_path();

// ---- settings.json ---------------------------------------------------------------------------

struct PiSettings {
  std::optional<std::string> default_provider;
  std::optional<std::string> default_model;
  std::optional<std::string> session_dir;
};
// All absent when the file does not exist.
Result<PiSettings> pi_settings();

// ---- models.json -----------------------------------------------------------------------------

struct PiModels {
  json::Value document;     // an empty object for a missing file
  std::string fingerprint;  // SHA-256 hex of the bytes, or "missing"
};
Result<PiModels> read_pi_models_fingerprinted(const Path& path);

// InvalidInput "Pi provider key cannot be empty" / "Pi provider configuration must be an object".
Status validate_pi_provider_entry(std::string_view key, const json::Value& entry);
// The `providers` object of a parsed file (an empty object when absent).
Result<json::Value> pi_models_providers(const json::Value& root, const Path& path);
// Writes `value` (two-space JSON and one line feed) only while the file still has `expected`;
// Conflict "Pi models.json changed outside Tallowby: {path}" otherwise. A new file is 0600.
Status write_pi_models_json_guarded(const Path& path, const json::Value& value,
                                    std::string_view expected);

// The providers object of `models.json` (empty when the file or the member is missing).
Result<json::Value> pi_current_state();
Result<bool> pi_has_provider(std::string_view key);
Result<std::optional<json::Value>> pi_get_provider(std::string_view key);

// The single-entry changes. Entries compare as JSON values whose numbers keep their kind (1 and
// 1.0 differ). A new key goes to the end of `providers`; a replaced entry keeps its place; a
// removed entry's place is taken by the last entry.
//
// True when written, false when an equal entry was already there; a different one is refused.
Result<bool> pi_add_provider(std::string_view key, const json::Value& entry);
// Replaces the entry only while it still equals `expected`.
Status pi_update_provider(std::string_view key, const json::Value& expected,
                          const json::Value& entry);
// Inserts or replaces; answers the entry that was there.
Result<std::optional<json::Value>> pi_replace_provider(std::string_view key,
                                                       const json::Value& entry);
// Removes the entry (only while it equals `expected`, when given); answers the removed entry.
Result<std::optional<json::Value>> pi_remove_provider(std::string_view key,
                                                      const std::optional<json::Value>& expected);
Result<bool> pi_delete_provider(std::string_view key, const std::optional<json::Value>& expected);
// Puts an entry back; refused when another value now holds the key.
Status pi_restore_provider(std::string_view key, const json::Value& entry);

// ---- values ----------------------------------------------------------------------------------

// A configuration value as Pi resolves it: "$VAR" and "${VAR}" from the environment, "$$" and
// "$!" as escapes; a leading "!" names a command, which is never run (""). A reference to an
// unset or empty variable makes the whole value "".
std::string resolve_pi_config_value(std::string_view text);

}  // namespace tallowby::tools::pi
