#pragma once
// What kind of login a Codex auth.json holds, where Codex keeps its CLI credentials, the digest
// of the signed-in account that running clients compare against, the ownership marker the
// program writes beside a managed login and the guard that refuses to replace a login the Codex
// CLI refreshed meanwhile. Pure readers except where a file is named; the direct switch, the
// client catalogue and the imports use them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/codex/auth.hpp"

namespace tallowby::tools::codex {

// The file holds a login Codex can use for its declared `auth_mode`.
bool codex_auth_is_usable_login(const json::Value& auth);
// A plain API-key login: a non-blank OPENAI_API_KEY and no sign-in credential.
bool codex_auth_is_api_key_only(const json::Value& auth);
// Anything worth keeping: an entry other than `auth_mode` and an empty OPENAI_API_KEY.
bool auth_json_has_login_content(const json::Value& auth);

// The marker bytes for a managed account just written into auth.json (two-space JSON); none
// when the account id is blank or the file is not a plain ChatGPT login.
Result<std::optional<std::string>> build_codex_managed_oauth_marker(const json::Value& auth,
                                                                    std::string_view account_id);

// Before a managed login leaves auth.json: the live file still is the account's copy and holds
// the refresh token the program adopted (both absent counts as equal).
Status ensure_codex_live_auth_unchanged(const LiveAuthFiles& files, std::string_view account_id,
                                        const std::optional<std::string>& expected_refresh_token);

// Where Codex keeps its CLI credentials (`cli_auth_credentials_store` of config.toml).
enum class CodexCredentialsStore : std::uint8_t { File, Keyring, Auto, Ephemeral, Unrecognized };

CodexCredentialsStore codex_cli_auth_credentials_store(std::string_view config_text);

// SHA-256 of the compact JSON [account_id, identity-or-null] of the ChatGPT login in
// `codex_dir`'s auth.json; none when Codex keeps its credentials elsewhere or the file holds no
// account.
std::optional<std::string> codex_client_account_fingerprint(const std::filesystem::path& codex_dir);

}  // namespace tallowby::tools::codex
