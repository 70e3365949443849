#pragma once
// The error answers of the Codex endpoints (Responses, Chat Completions, images, search): an
// OpenAI-shaped error body naming the proxy, the provider, the model and the endpoint, keeping
// the upstream's own error fields; for a streamed Responses request the upstream refused as too
// long, one "response.failed" event instead. Used by the Codex handlers when a forward fails,
// and by the Responses handler when a converted upstream answered with an error status.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/error.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

inline constexpr std::size_t kCodexErrorMessageLimit = 1800;

// The error body of a failed forward (no I/O). `model` is the model the tool asked for.
json::Value codex_error_body(std::string_view provider_name, std::string_view model,
                             std::string_view endpoint, const ProxyError& error);

// The answer to a failed forward: the error body with the error's status (500 outside
// 100..999), or the "response.failed" stream for a streamed Responses request whose upstream
// reported a context overflow.
ProxyResult<ClientResponse> codex_error_response(std::string_view provider_name,
                                                 std::string_view model, std::string_view endpoint,
                                                 const ProxyError& error, bool stream);

// A converted upstream's error answer for the Responses endpoint: its body normalised into one
// error object, its status and head kept.
awaitable<ProxyResult<ClientResponse>> responses_error_response(UpstreamResponse response,
                                                                const ResponseContext& ctx,
                                                                const ResponseServices& services,
                                                                bool stream);

// A 200 event stream holding one "response.failed" event, when `responses_stream` is set, the
// status is 400 and the body's "/error/code" is "context_length_exceeded"; else none.
std::optional<ClientResponse> context_overflow_stream(std::string_view model,
                                                      const json::Value& body, std::uint16_t status,
                                                      bool responses_stream);

}  // namespace tallowby::proxy::handlers
