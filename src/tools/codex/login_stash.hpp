#pragma once
// The program's stash of Codex logins ("codex-login-stash.json" in the home application folder):
// a login that has to leave auth.json for a switch is saved here under its login key and comes
// back when an official card is selected again. Also the decision of what auth.json holds after
// a switch (`plan_codex_login_switch`), which never touches a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::tools::codex {

inline constexpr std::string_view kLoginStashFile = "codex-login-stash.json";
inline constexpr std::uint32_t kLoginStashVersion = 1;

inline std::filesystem::path codex_login_stash_path(const std::filesystem::path& app_dir) {
  return app_dir / kLoginStashFile;
}

// The key of a sign-in: "sub:<subject>|account:<workspace>", the identity alone,
// "account:<workspace>", else "api-key" or "unknown".
std::string codex_chatgpt_login_key(const json::Value& auth);
// The name a login is stashed under: "api-key:<digest of the key>" for a plain API key, the
// sign-in key for a value with credentials, none otherwise (never stashed).
std::optional<std::string> codex_login_key(const json::Value& auth);

struct CodexLoginStash {
  std::map<std::string, json::Value> logins;  // byte order of the keys
  std::optional<std::string> last;
  std::uint32_t version = kLoginStashVersion;
  // Came from a readable file of a version other than 0 (not created or upgraded in this run).
  bool loaded = false;
};

// The file's text read leniently (missing fields default; the array form is accepted); the
// reader's message on failure.
std::expected<CodexLoginStash, std::string> parse_codex_login_stash(std::string_view text);
// Two-space JSON: logins, last (left out when none), version.
std::string serialize_codex_login_stash(const CodexLoginStash& stash);

CodexLoginStash new_codex_login_stash(const std::vector<json::Value>& provider_logins);
CodexLoginStash upgrade_codex_login_stash(CodexLoginStash stash,
                                          const std::vector<json::Value>& provider_logins,
                                          const std::optional<json::Value>& current_auth);

struct LoadedLoginStash {
  CodexLoginStash stash;
  // Set when the file exists but cannot be read or parsed: the stash must not be replaced.
  std::optional<std::string> unreadable;
};
LoadedLoginStash load_codex_login_stash(const std::filesystem::path& app_dir,
                                        const std::vector<json::Value>& provider_logins,
                                        const std::optional<json::Value>& current_auth);

// Stores the value under its key and makes it `last`; a value without a key is not stored.
void stash_codex_login(CodexLoginStash& stash, const json::Value& auth);
// Removes and answers the entry; clears `last` when it named the key.
std::optional<json::Value> take_stashed_codex_login(CodexLoginStash& stash, std::string_view key);

// ---- the auth.json decision of a switch -------------------------------------------------------

// What the switch does with auth.json, derived from the auth plan and the operation.
struct CodexLoginPolicy {
  enum class Kind : std::uint8_t { Clear, RestoreLast, RestoreCard, Install };
  Kind kind = Kind::Clear;
  bool flag = false;  // Clear: keep the current file; RestoreLast: restore the last login
  json::Value value;  // RestoreCard: the card's stored auth; Install: the login to write
};

struct CodexAuthOutcome {
  enum class Kind : std::uint8_t { Install, Remove, Keep };
  Kind kind = Kind::Keep;
  json::Value value;  // Install
  friend bool operator==(const CodexAuthOutcome& a, const CodexAuthOutcome& b) {
    return a.kind == b.kind && json::equal(a.value, b.value);
  }
};

struct CodexLoginSwitchInput {
  const CodexLoginStash& stash;
  CodexLoginPolicy policy;
  const std::vector<std::string>& provider_api_keys;
  const std::optional<json::Value>& current_auth;
  // The stored auth of the previous card when it is official without a bound account.
  const std::optional<json::Value>& previous_card_auth;
  std::int64_t now_seconds = 0;
  // auth.json is the managed copy of the target's or the previous card's bound account.
  bool managed = false;
};

struct CodexLoginDecision {
  CodexAuthOutcome outcome;
  // The resulting auth.json is a login Codex can use.
  bool usable = false;
  // The stash to write; none when it is unchanged.
  std::optional<CodexLoginStash> stash;
};

CodexLoginDecision plan_codex_login_switch(const CodexLoginSwitchInput& input);

}  // namespace tallowby::tools::codex
