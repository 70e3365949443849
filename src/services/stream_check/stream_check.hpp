#pragma once
// The reachability check of a provider card: its base URL worked out per tool, a plain GET with
// no credentials (only the response head awaited), the time taken, and one retry of a failure
// that looks like a time-out. Nothing is stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "core/service_endpoints.hpp"
#include "proxy/upstream_error_kind.hpp"

namespace tallowby::proxy {
class HttpClient;
struct SendError;
}  // namespace tallowby::proxy

namespace tallowby::services::stream_check {

struct StreamCheckConfig {
  std::uint64_t timeout_secs = 8;
  std::uint64_t degraded_threshold_ms = 6000;
  std::uint32_t max_retries = 1;
};

enum class CheckStatus : std::uint8_t { Operational, Degraded, Failed };
// The failure class the proxy's outbound layer gives an attempt.
using tallowby::proxy::UpstreamErrorKind;

struct ProbeOutcome {
  std::optional<std::uint16_t> answered;  // the status when the request got a response
  std::string message;
  std::optional<UpstreamErrorKind> kind;
};

struct StreamCheckResult {
  CheckStatus status = CheckStatus::Failed;
  bool success = false;
  std::string message;
  std::optional<std::uint64_t> response_time_ms;
  std::optional<std::uint16_t> http_status;
  std::int64_t tested_at = 0;
  std::uint32_t retry_count = 0;
  std::optional<UpstreamErrorKind> error_kind;
  json::Value to_json() const;  // "errorKind" left out when there is none
};

inline constexpr std::string_view kOfficialRefusal =
    "Official providers do not expose a reachability-check target";

// The URL the check probes for `app`'s card.
Result<std::string> resolve_check_base_url(models::AppType app, const models::Provider& provider,
                                           const core::ServiceEndpoints& endpoints);

// The transport failure as an outcome: "Request timeout", "Connection failed: {}" or the text.
ProbeOutcome probe_failure_from_error(const ::tallowby::proxy::SendError& error);

// `now_secs`: seconds since the epoch when the result is built.
StreamCheckResult build_check_result(const ProbeOutcome& outcome, std::uint64_t elapsed_ms,
                                     std::uint64_t degraded_threshold_ms, std::int64_t now_secs);

bool is_timeout_like(const StreamCheckResult& result);

struct CheckEnv {
  // The client for the base URL, or the text why there is none.
  std::function<std::expected<std::shared_ptr<::tallowby::proxy::HttpClient>, std::string>(std::string_view)>
      client_for;
  core::ServiceEndpoints endpoints;
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  std::function<std::int64_t()> epoch_seconds;  // the system clock when empty
  StreamCheckConfig config;
};

// The attempt loop; `copilot_endpoint`, when given, replaces the resolved base URL.
awaitable<Result<StreamCheckResult>> check_provider(CheckEnv env, models::AppType app,
                                                    models::Provider provider,
                                                    std::optional<std::string> copilot_endpoint);

}  // namespace tallowby::services::stream_check
