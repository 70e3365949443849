#pragma once
// One JSON answer rebuilt from an event stream that an upstream sent to a request for one
// body: Chat Completions events gathered into one "chat.completion", Responses events into the
// final response, a whole Responses stream converted to Anthropic events, and the failure
// reporting around them. Called by the Claude and Codex handlers' converted roads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/error.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {
class BodyBudget;
}

namespace tallowby::proxy::handlers {

ProxyResult<json::Value> aggregate_chat_sse(std::string_view body);

// The final response object of a Responses event stream: the last "response.completed" or
// "response.incomplete" response, its "output" replaced by the "response.output_item.done"
// items when there were any. A "response.failed" event fails with the upstream's message.
ProxyResult<json::Value> aggregate_responses_sse(std::string_view body);

// Drains a converted event stream into one text, as a whole-body read does: above
// kBodyReadLimit bytes UpstreamBodyTooLarge, the bytes held counted against `budget`; a stream
// error is ForwardFailed "Failed to transform upstream Responses SSE: {}"; the text must be
// UTF-8.
awaitable<ProxyResult<std::string>> collect_converted_events(ByteStream converted,
                                                             BodyBudget* budget);

// A whole Responses event stream as Anthropic Messages events (text), for a caller that
// aggregates them next; `tool_name` names the hosted web-search tool ("web_search" when none).
awaitable<ProxyResult<std::string>> responses_sse_to_anthropic_sse(
    ByteStream upstream, std::optional<std::string> tool_name,
    std::optional<std::uint64_t> max_uses, BodyBudget* budget);

// TransformError: the error's text, a blank and the body diagnosis.
ProxyError aggregation_failure(const ProxyError& error, const HeaderList& headers,
                               std::string_view body);
// On failure: the error line, and the failure replaced by aggregation_failure.
ProxyResult<json::Value> log_codex_sse_fallback_failure(ProxyResult<json::Value> result,
                                                        const HeaderList& headers,
                                                        std::string_view body);
// On failure: the error line; the failure passes on unchanged.
ProxyResult<json::Value> log_codex_anthropic_aggregation_failure(ProxyResult<json::Value> result);
ProxyResult<json::Value> log_claude_sse_fallback_failure(ProxyResult<json::Value> result,
                                                         const HeaderList& headers,
                                                         std::string_view body);

}  // namespace tallowby::proxy::handlers
