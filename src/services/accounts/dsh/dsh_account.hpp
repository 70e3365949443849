#pragma once
// The DeepSeek harness account: the browser sign-in (a one-shot loopback callback server with
// PKCE, one pending sign-in at a time), the platform calls and their reply rules, the account
// status with its two concurrent platform requests, and the sign-out that removes the local
// login first. Callers: the `dsh_account_*` commands.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::accounts::dsh {

inline constexpr std::string_view kLogTarget = "tallowby_lib::services::dsh_account";

struct DshAccountEnv {
  std::function<std::shared_ptr<tallowby::proxy::HttpClient>()> client;
  // The platform's origin (ServiceEndpoints::dsh_platform).
  std::string platform;
  // The harness's home as the folder settings give it now.
  std::function<std::filesystem::path()> dsh_home;
  // The interface language setting (empty: unset).
  std::function<std::string()> language;
};

struct DshLoginTask;

struct PendingDshLogin {
  std::string flow_id;
  std::string authorize_id;
  std::string code_verifier;
  std::shared_ptr<DshLoginTask> task;
};

// The one sign-in under way.
struct DshLoginState {
  std::mutex mu;  // guards `pending`; never held across a network call
  std::optional<PendingDshLogin> pending;
};

// ---- pieces with rules of their own -----------------------------------------------------------
struct DshPkce {
  std::string state;
  std::string code_verifier;
  std::string code_challenge;
};
DshPkce new_dsh_pkce();
// The query of "GET /oauth/callback?..." (first line of the head), none otherwise.
std::optional<std::string> dsh_callback_query(std::string_view head);
// The code when the query has exactly one state equal to `expected` and one non-empty code.
std::optional<std::string> dsh_callback_code(std::string_view query, std::string_view expected);
// The URL re-serialised when it lies on the platform origin with exactly `path` and no user,
// password or fragment.
std::optional<std::string> check_dsh_platform_url(std::string_view platform, std::string_view url,
                                                  std::string_view path);
std::string dsh_client_locale(std::string_view language);
struct DshDeviceInfo {
  std::string device_model;  // "linux-x64", "linux-arm64"
  std::string os_version;    // "linux <kernel release>"
};
DshDeviceInfo dsh_device_info();

struct DshPlatformError {
  bool unauthorized = false;
  std::string message;
};
std::string dsh_platform_error_text(const DshPlatformError& error);
// The body of a platform reply: `data.biz_data` under code 0.
std::expected<json::Value, DshPlatformError> read_dsh_platform_envelope(std::uint16_t status,
                                                                        std::string_view body);

// ---- commands ---------------------------------------------------------------------------------
awaitable<Result<json::Value>> dsh_account_login_start(const DshAccountEnv& env,
                                                       DshLoginState& state);
// True once signed in, false while waiting; the failures carry their texts.
Result<bool> dsh_account_login_poll(DshLoginState& state, const std::string& flow_id);
void dsh_account_login_cancel(const DshAccountEnv& env, DshLoginState& state,
                              const std::string& flow_id);
awaitable<Result<json::Value>> dsh_account_status(const DshAccountEnv& env, bool remote);
awaitable<Result<json::Value>> dsh_account_sign_out(const DshAccountEnv& env);

}  // namespace tallowby::services::accounts::dsh
