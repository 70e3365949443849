#pragma once
// Codex's auth.json as the program understands it (an API key or a ChatGPT sign-in), and the
// marker in the application directory that tells whether the live login is the program's copy
// of one of its signed-in accounts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::codex {

// ---- auth.json values ---------------------------------------------------------------------

// A filled value: non-blank text, a non-empty array or object, a boolean or a number.
bool json_value_filled(const json::Value& value);
// The trimmed, non-blank `OPENAI_API_KEY`.
std::optional<std::string> get_openai_api_key_from_auth(const json::Value& auth);
// {"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{[id_token,]access_token,
// refresh_token,account_id},"last_refresh":...}; values copied as given.
json::Value build_codex_chatgpt_auth_json(std::string_view account_id,
                                          std::string_view access_token,
                                          const std::optional<std::string>& id_token,
                                          std::string_view refresh_token,
                                          std::string_view last_refresh);
// "sub:" plus the trimmed `sub` claim of an unverified JWT with a header naming `alg`.
std::optional<std::string> codex_identity_from_id_token(std::string_view token);
std::optional<std::string> codex_auth_identity(const json::Value& auth);
// The trimmed workspace id of a login that is nothing but a ChatGPT sign-in.
std::optional<std::string> codex_auth_account_id(const json::Value& auth);
// Whether the value holds a token or another credential kind (the API key is not looked at).
bool codex_auth_has_credentials(const json::Value& auth);

// ---- managed live-auth marker ---------------------------------------------------------------

struct CodexManagedOAuthLiveAuthMarker {
  std::uint32_t version = 0;
  std::string account_id;
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> user_identity;
};
inline constexpr std::uint32_t kMarkerVersion = 3;

Result<CodexManagedOAuthLiveAuthMarker> parse_live_auth_marker(const json::Value& value);

struct LiveAuthTokenFields {
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::int64_t> last_refresh_ms;
  friend bool operator==(const LiveAuthTokenFields&, const LiveAuthTokenFields&) = default;
};
struct ManagedLiveAuthTokens {
  LiveAuthTokenFields fields;
  std::string chatgpt_account_id;
};

// Where the two files lie: Codex's folder (auth.json) and the application directory (marker).
struct LiveAuthFiles {
  std::filesystem::path codex_dir;
  std::filesystem::path app_dir;
};

// Whether `auth` is the program's live copy for `account_id`; a missing or unreadable marker
// answers false (the latter with a warning).
bool check_live_auth_managed_for_account(const LiveAuthFiles& files, const json::Value& auth,
                                         std::string_view account_id);
std::optional<LiveAuthTokenFields> read_live_auth_token_fields(const LiveAuthFiles& files,
                                                               std::string_view account_id);
// Tokens the Codex CLI refreshed in a live file the program owns. `upgrade_marker` lets the
// sign-in manager bring a legacy marker up to date first (may be empty).
Result<std::optional<ManagedLiveAuthTokens>> read_managed_live_auth_tokens(
    const LiveAuthFiles& files, std::string_view account_id,
    const std::function<Status()>& upgrade_marker);
// Removes auth.json and the marker when the live login is the account's; a marker naming the
// account (or unreadable) goes alone; another login is never touched.
Status clear_managed_live_auth_for_account(const LiveAuthFiles& files, std::string_view account_id);
Result<bool> live_auth_holds_access_token(const LiveAuthFiles& files, std::string_view account_id,
                                          std::string_view access_token);

}  // namespace tallowby::tools::codex
