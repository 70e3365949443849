#pragma once
// The failover loop's one-time repairs of a refused request, after the unsupported-image retry:
// a Codex compaction turn without `tool_choice`, another vendor's opaque state, thinking
// signatures, and the thinking budget or disabled thinking. Each repair works on a copy of the
// retry body, retries the same provider once, and runs at most once per client request. Called by
// `forward_request` for each failed attempt.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "models/provider.hpp"
#include "proxy/error.hpp"
#include "proxy/forwarder/forward.hpp"

namespace tallowby::proxy::forwarder {

// Which repairs already ran for the client request.
struct RectifierMarks {
  bool compaction = false;  // the compaction turn resent without `tool_choice`
  bool opaque_state = false;
  bool signature = false;
  bool budget = false;  // shared by the budget and the disabled-thinking repair
};

enum class RepairEnd : std::uint8_t {
  NotApplied,     // go on with the failover decision for `error`
  Succeeded,      // `success` holds the repaired attempt's answer
  Finish,         // end the request with `error` (recorded as a status failure)
  FinishQuietly,  // end the request with `error`, no status failure (retry body unavailable)
  NextProvider,   // the retry failed transiently: `failure_message` goes to the breaker
};

struct RepairOutcome {
  RepairEnd end = RepairEnd::NotApplied;
  ProxyError error;
  std::optional<AttemptSuccess> success;
  std::string failure_message;
};

// The retry body of this provider, prepared on first use.
using RetryBodySource = std::function<ProxyResult<const json::Value*>()>;

// `native_responses`: a Codex or Grok Build request that went to a Responses upstream as is.
awaitable<RepairOutcome> run_rectifier_retries(
    const RequestForwarder& f, std::string_view method, std::string_view endpoint,
    const models::Provider& provider, const HeaderList& headers, ProxyError error,
    bool native_responses, const RetryBodySource& retry_body, RectifierMarks& marks);

// The text the thinking recognisers read: an upstream error's body (none without one), the
// display text of any other error.
std::optional<std::string> rectifier_error_text(const ProxyError& e);

// The rectifiers could repair this request: the loop keeps its raw bytes.
bool rectifier_repair_possible(const RequestForwarder& f, const json::Value& body);

}  // namespace tallowby::proxy::forwarder
