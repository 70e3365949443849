#pragma once
// The look at an upstream answer before it is committed: the bounded wait for the first bytes
// (streams) or the whole body (complete answers) when the tool's time-outs or a deadline ask for
// it, the checks that find a failure behind a 2xx status (error envelopes, failed Responses
// bodies, a Responses stream that fails before its first output), and the reading of a failed
// answer's body for the upstream error. Called by the attempt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {
class BodyBudget;
}

namespace tallowby::proxy::forwarder {

struct FirstBytesWait {
  bool streaming = false;
  std::chrono::seconds streaming_first_byte_timeout{0};
  std::chrono::seconds non_streaming_timeout{0};
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The first step of the success check: a streaming answer's first frame, or a complete answer's
// whole body, within the wait; the response goes on with what was read put back in front.
awaitable<ProxyResult<UpstreamResponse>> await_first_bytes(UpstreamResponse response,
                                                           const FirstBytesWait& wait,
                                                           BodyBudget* budget);

// Priming holds at most this much of a stream before letting it through.
inline constexpr std::size_t kPrimingLimit = 262144;

struct SuccessCheck {
  FirstBytesWait wait;
  bool codex_to_anthropic = false;
  std::optional<std::string> api_format;
  // The request body when it replays opaque reasoning state; the stream start is then held
  // until it shows whether the upstream accepted that state.
  const json::Value* replay_body = nullptr;
};
// The whole success check of a 2xx answer: the wait above, then the check the road asks for.
// The response goes on with every byte read put back in front of the rest.
awaitable<ProxyResult<UpstreamResponse>> check_upstream_success(UpstreamResponse response,
                                                                const SuccessCheck& check,
                                                                BodyBudget* budget);
// The same check without a coroutine when it waits for nothing: the road inspects nothing after
// the wait, and the wait has no limit, has run out already, or finds the body in memory. None,
// and the response untouched, when check_upstream_success must run.
std::optional<ProxyResult<UpstreamResponse>> upstream_success_now(UpstreamResponse& response,
                                                                  const SuccessCheck& check,
                                                                  BodyBudget* budget);

struct UpstreamErrorBody {
  std::uint16_t status = 0;
  std::optional<std::string> body;  // none when not UTF-8
};
// Reads (and decodes, within 128 MiB) a failed answer's body.
awaitable<ProxyResult<UpstreamErrorBody>> read_upstream_error_body(
    UpstreamResponse response, std::optional<std::chrono::steady_clock::time_point> deadline,
    BodyBudget* budget);

}  // namespace tallowby::proxy::forwarder
