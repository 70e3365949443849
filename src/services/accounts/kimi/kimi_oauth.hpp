#pragma once
// The Kimi Code account service: the one pending device sign-in (`KimiOAuthState`), its start,
// poll and cancel, the identity lookup and the account-store synchronisation, the model list of
// a signed-in account, its quota with the membership level, and the account list, use and
// removal. Requests go through the shared outbound client to the origins of ServiceEndpoints;
// an account's token is only ever sent to one of the two regions' API origins. Callers: the
// `kimi_oauth_*` commands.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "models/quota_records.hpp"
#include "services/accounts/kimi/accounts.hpp"

namespace tallowby::runtime {
class AsyncMutex;
}
namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::accounts::kimi {

using Clock = std::chrono::steady_clock;

struct KimiOAuthEnv {
  std::function<std::shared_ptr<tallowby::proxy::HttpClient>()> client;
  core::ServiceEndpoints endpoints;
  // Kimi Code's home as it stands now (the user's folder override included).
  std::function<fs::path()> kimi_home;
  // "zh", "zh-TW", "en", ... (names of new accounts); empty: English.
  std::function<std::string()> ui_language;
  // Monotonic now; empty: the steady clock.
  std::function<Clock::time_point()> now;
};

struct KimiOAuthFlow {
  std::string flow_id;
  fs::path home;
  fs::path accounts_path;
  KimiHosts hosts;
  std::string device_id;
  std::string device_code;
  std::optional<KimiSaveTarget> target;
  Clock::time_point expires_at;
  Clock::time_point next_poll_at;
  std::uint64_t interval = 5;
  bool busy = false;
  std::optional<json::Value> token;
  std::optional<Identity> identity;
};

// The managed state: at most one sign-in under way.
class KimiOAuthState {
 public:
  explicit KimiOAuthState(std::optional<fs::path> accounts_path = std::nullopt);
  ~KimiOAuthState();
  runtime::AsyncMutex& mutex() { return *mutex_; }
  fs::path accounts_path() const { return resolve_kimi_accounts_path(accounts_path_); }

  std::optional<KimiOAuthFlow> flow;  // guarded by mutex()

 private:
  std::unique_ptr<runtime::AsyncMutex> mutex_;
  std::optional<fs::path> accounts_path_;
};

// "{context} ({origin}): {error}".
std::string describe_http_failure(std::string_view context, std::string_view url,
                                  std::string_view error);

awaitable<std::expected<Identity, std::string>> lookup_kimi_identity(const KimiOAuthEnv& env,
                                                                     std::string api_base,
                                                                     std::string access_token,
                                                                     std::string device_id);
// Never fails; entries whose base URL is not a Kimi API origin are skipped.
awaitable<void> sync_kimi_accounts_from_config(const KimiOAuthEnv& env, fs::path home,
                                               fs::path accounts_path);

// The commands' bodies (failures are one text).
awaitable<Result<json::Value>> kimi_oauth_start(const KimiOAuthEnv& env, KimiOAuthState& state,
                                                KimiRegion region,
                                                std::optional<std::string> account_id);
awaitable<Result<json::Value>> kimi_oauth_poll(const KimiOAuthEnv& env, KimiOAuthState& state,
                                               std::string flow_id);
awaitable<bool> kimi_oauth_cancel(KimiOAuthState& state, std::string flow_id);
awaitable<Result<json::Value>> kimi_oauth_status(const KimiOAuthEnv& env, KimiOAuthState& state,
                                                 bool identify);
awaitable<Result<json::Value>> kimi_oauth_use_account(const KimiOAuthEnv& env,
                                                      KimiOAuthState& state,
                                                      std::string account_id);
// The caller holds Kimi's switch lock.
awaitable<Result<json::Value>> kimi_oauth_remove(const KimiOAuthEnv& env, KimiOAuthState& state,
                                                 const database::Database& db,
                                                 std::string account_id);
awaitable<Result<json::Value>> kimi_oauth_models(const KimiOAuthEnv& env, KimiOAuthState& state,
                                                 std::string account_id);
awaitable<Result<models::SubscriptionQuota>> kimi_oauth_quota(const KimiOAuthEnv& env,
                                                              KimiOAuthState& state,
                                                              std::string account_id);

// The lock step before a write of one Kimi Code credentials file: takes the credential's lock
// (`lock_kimi_oauth`), waiting `kimi_lock_retry_delay` between attempts while another holds it;
// after `attempts` busy attempts fails with `kimi_lock_busy_text`. Errors of the lock pass
// unchanged.
inline constexpr std::uint32_t kKimiLockAttempts = 10;
awaitable<std::expected<KimiOAuthLock, std::string>> acquire_kimi_oauth_lock(
    fs::path kimi_home, std::string credential, std::uint32_t attempts = kKimiLockAttempts);

}  // namespace tallowby::services::accounts::kimi
