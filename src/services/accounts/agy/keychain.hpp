#pragma once
// agy's stored Google sign-in: the Secret Service item agy's keyring client reads (attributes
// service "gemini", username "antigravity"), the fallback file in ~/.gemini that agy also keeps,
// and the desktop app's cached login scope. The text is agy's compact sign-in JSON, or
// "go-keyring-base64:" and its base64 when agy wrote it itself. Every operation blocks; the
// account service calls them on blocking workers.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::platform {
class SecretItems;
struct SecretItemKey;
}

namespace tallowby::services::accounts::agy_account {

inline constexpr std::string_view kKeyringService = "gemini";
inline constexpr std::string_view kKeyringUser = "antigravity";
inline constexpr std::size_t kMaxEntryBytes = 2560;
inline constexpr std::string_view kKeyringBase64Prefix = "go-keyring-base64:";
inline constexpr std::string_view kDesktopScopeFile = "credential-user-scope";

// The credential-store interface of the account service; tests hand in other functions.
struct AgyKeychain {
  std::function<Result<std::optional<std::string>>()> read_login;
  // Read of the sign-in about to be replaced; the same read here.
  std::function<Result<std::optional<std::string>>()> read_login_alt;
  std::function<Status(std::string_view text)> write_login_text;
  std::function<Status()> delete_login;
  // Writes a stored account's sign-in in the form agy reads (size limit, id_token dropped).
  std::function<Status(const json::Value& credential)> write_account_credential;
  // Keeps the fallback file current with a sign-in (never creates it).
  std::function<Status(const json::Value& credential)> sync_desktop_fallback;
};

// Over the Secret Service item and `fallback_file` (~/.gemini/jetski-standalone-oauth-token).
AgyKeychain make_agy_keychain(std::shared_ptr<platform::SecretItems> items,
                              std::filesystem::path fallback_file);

// The item's text: none when missing or empty; an error when it is not UTF-8 or the Secret
// Service refuses.
Result<std::optional<std::string>> read_agy_credential(platform::SecretItems& items);
// The same read of the item named by `key`.
Result<std::optional<std::string>> read_agy_credential(platform::SecretItems& items,
                                                       const platform::SecretItemKey& key);
// 1 to 2560 bytes, else refused before anything is written.
Status write_agy_credential(platform::SecretItems& items, std::string_view text);
Status delete_agy_credential(platform::SecretItems& items);

// The sign-in object of an entry text (trimmed; the base64 form decoded).
Result<json::Value> decode_agy_keyring_value(std::string_view text);
// The compact text agy is given: without `id_token` (its e-mail kept as `id_token_email`) when
// the whole would pass 2560 bytes; "agy.account.credential_too_large" when still too large.
Result<std::string> encode_agy_login(const json::Value& signin);

// Rewrites an existing fallback file with the compact sign-in; a missing one stays missing.
Status sync_agy_fallback_credential(const std::filesystem::path& fallback_file,
                                    const json::Value& signin);
// Removes the desktop app's cached login scope; a missing file is success.
Status clear_agy_desktop_scope(const std::filesystem::path& desktop_dir);

// $XDG_CONFIG_HOME/Antigravity (else ~/.config/Antigravity).
std::filesystem::path agy_desktop_data_dir();
// ~/.gemini/jetski-standalone-oauth-token (the configuration override does not apply).
std::filesystem::path agy_fallback_credential_file();

}  // namespace tallowby::services::accounts::agy_account
