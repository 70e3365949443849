#pragma once
// Kimi Code accounts as entries of Kimi Code's config.toml: the regions' hosts and the check
// that an account's base URL is one of them (its token goes nowhere else), the managed-provider
// test, the account views and list, using and removing an account, the model list conversion,
// and the choice of the entry a sign-in saves into. Pure over files; the network steps live in
// kimi_oauth.hpp. Callers: the Kimi account service and commands.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "services/accounts/kimi/store.hpp"
#include "services/provider/kimi_accounts.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::accounts::kimi {

namespace fs = std::filesystem;
using provider::KimiRegion;

inline constexpr std::string_view kNotKimiApi = "Kimi account base URL is not a Kimi API address";

// ---- the credential lock ------------------------------------------------------------------------
// A lock over the writes of one Kimi Code credentials file: a directory made at the lock path.
// One older than `kKimiLockStaleAfter` was left by a process that ended without releasing it.
inline constexpr std::chrono::seconds kKimiLockStaleAfter{5};

// The lock path of a credential name: "<Kimi Code home>/credentials/.<name>.tallowby.lock".
fs::path kimi_oauth_lock_path(const fs::path& kimi_home, std::string_view credential);

// Takes the lock: true when taken (its time set to now, so its age starts here), false while
// another holds it; an abandoned one is removed and creation tried once more. Other failures:
// "Cannot acquire Kimi OAuth lock: {}".
std::expected<bool, std::string> lock_kimi_oauth(const fs::path& lock_path);

// A taken lock, released when dropped; an empty guard holds nothing.
class KimiOAuthLock {
 public:
  KimiOAuthLock() = default;
  explicit KimiOAuthLock(fs::path path) : path_(std::move(path)) {}
  KimiOAuthLock(KimiOAuthLock&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  KimiOAuthLock& operator=(KimiOAuthLock&&) = delete;
  ~KimiOAuthLock();
  bool holds() const { return !path_.empty(); }

 private:
  fs::path path_;
};
KimiOAuthLock hold_kimi_oauth_lock(fs::path lock_path);

// The wait before attempt `n` + 1 after attempt `n` found the lock busy: 500 + (n * 97 mod 501)
// milliseconds.
std::chrono::milliseconds kimi_lock_retry_delay(std::uint32_t n);
// "Kimi Code is refreshing the \"{credential}\" login; try again in a moment".
std::string kimi_lock_busy_text(std::string_view credential);

struct KimiHosts {
  std::string oauth_origin;
  std::string api_base;  // API origin + "/coding/v1"
};
KimiHosts kimi_hosts_for_region(const core::ServiceEndpoints& e, KimiRegion region);
bool is_kimi_global_provider(const core::ServiceEndpoints& e, const json::Value& entry);
// Whether a base URL lies on one of the two regions' API origins (scheme, host and port equal).
// An account's access token is only ever sent to such a URL.
bool is_kimi_api_base(const core::ServiceEndpoints& e, std::string_view base_url);

// {"provider": entry} with type "kimi" and a non-blank oauth key.
bool is_kimi_oauth_provider(const json::Value& settings);
// "Kimi official account not found".
std::expected<const json::Value*, std::string> find_kimi_official_provider(
    const json::Value& config, std::string_view name);

std::string kimi_account_display_name(std::string_view key,
                                      const std::optional<std::string>& nickname);

struct KimiAccountView {
  std::string id;
  std::string name;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar_url;
  bool primary = false;
  bool authenticated = false;
  KimiRegion region = KimiRegion::MainlandCn;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> error;
};
json::Value to_json(const KimiAccountView& view);

std::expected<KimiAccountView, std::string> describe_kimi_account(
    const fs::path& kimi_home, const std::string& key, KimiRegion region, const json::Value* oauth,
    const std::optional<Identity>& identity);

// {accounts, currentAccountId, primaryHidden}, or the configuration's read error.
Result<json::Value> list_kimi_accounts(const core::ServiceEndpoints& e, const fs::path& kimi_home,
                                       const fs::path& store_path);
Status use_kimi_account_in_config(const fs::path& kimi_home, const std::string& name);
Status remove_kimi_account_from_config(const fs::path& kimi_home, const std::string& name,
                                       const database::Database& db, bool delete_credentials,
                                       const fs::path& credentials_path);

// ---- models -----------------------------------------------------------------------------------
using ModelTable = std::vector<std::pair<std::string, json::Value>>;
std::expected<ModelTable, std::string> parse_kimi_models(const json::Value& reply);
std::pair<std::string, json::Value> rekey_kimi_model_entry(std::pair<std::string, json::Value> e,
                                                           const std::string& provider_key,
                                                           const std::string& credential_name,
                                                           const std::optional<std::string>& label);
ModelTable rekey_kimi_models(ModelTable table, const std::string& provider_key,
                             const std::string& credential_name,
                             const std::optional<std::string>& label);
json::Value model_table_json(const ModelTable& table);

// ---- sign-in targets --------------------------------------------------------------------------
struct KimiSaveTarget {
  std::string key;
  json::Value oauth;
};
struct KimiLoginTarget {
  KimiHosts hosts;
  std::optional<KimiSaveTarget> existing;  // signing an account in again
};
// The nickname with symbol runs replaced, white space collapsed; none when empty.
std::optional<std::string> kimi_nickname_label(const std::optional<std::string>& nickname);
// The first 8 hex digits of SHA-256 of "<global|cn>:<user_id>".
std::string kimi_id8(bool global, std::string_view user_id);
std::string unique_kimi_provider_key(const std::string& base, const json::Value& config);

std::expected<KimiLoginTarget, std::string> resolve_kimi_login_target(
    const core::ServiceEndpoints& e, const fs::path& kimi_home, KimiRegion region,
    const std::optional<std::string>& provider_key);
std::expected<KimiSaveTarget, std::string> new_kimi_save_target(
    const core::ServiceEndpoints& e, const fs::path& kimi_home, const KimiHosts& hosts,
    const std::string& suffix, const std::optional<std::string>& nickname,
    std::string_view ui_language);
std::expected<KimiSaveTarget, std::string> choose_kimi_save_target(
    const core::ServiceEndpoints& e, const fs::path& kimi_home, const fs::path& store_path,
    const KimiHosts& hosts, const std::optional<KimiSaveTarget>& flow_target,
    const std::optional<Identity>& identity, std::string_view ui_language);

}  // namespace tallowby::services::accounts::kimi
