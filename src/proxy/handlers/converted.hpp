#pragma once
// The Claude Messages road's answer when the provider spoke another wire format: the upstream
// answer converted back to Anthropic Messages, streamed as events or as one JSON body, with the
// requested model name, the final-answer hook and one usage row. Called by handle_messages.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/error.hpp"
#include "proxy/json_list.hpp"
#include "proxy/response_processor.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::converters {
struct ChatAnswerText;
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters::gemini {
class GeminiShadowStore;
struct GeminiAnswerText;
}

namespace tallowby::proxy::handlers {

// True when the tool asked for a stream, or the upstream streamed in a format whose events are
// converted one by one (neither Responses nor Chat, which are gathered into one answer).
bool should_stream_answer(bool client_requested_stream, bool upstream_event_stream,
                          std::string_view api_format);

// The request's hosted web-search tool: its name and the smallest positive `max_uses`.
struct WebSearchPolicy {
  std::optional<std::uint64_t> max_uses;
  std::optional<std::string> tool_name;
};
WebSearchPolicy web_search_policy(const json::Value& body);
// The same, read from a document of the request.
WebSearchPolicy document_web_search_policy(const json::Node& body);

// What the converted road reads of the request beyond its context.
struct ConvertedRequest {
  std::string api_format;
  bool stream = false;
  // The answering provider signs in with the Codex login (its Responses answers stream always).
  bool codex_oauth = false;
  WebSearchPolicy web_search;
  // The Gemini road: the store the turn is recorded in (under the client's own session id) and
  // the client's tool schemas for argument repair.
  std::shared_ptr<converters::gemini::GeminiShadowStore> gemini_shadow;
  std::optional<std::string> gemini_session;
  std::shared_ptr<const ToolSchemaIndex> tool_schemas;
};
awaitable<ProxyResult<ClientResponse>> respond_converted(UpstreamResponse response,
                                                         const ResponseContext& ctx,
                                                         const ResponseServices& services,
                                                         ConvertedRequest request,
                                                         ConnectionGuard guard);

// The Chat event stream as Anthropic events, chunk by chunk; `model` names the answer. With
// `ends_next`, it is set as push_converted_stream sets it.
ByteStream chat_to_anthropic_byte_stream(ByteStream upstream, std::optional<std::string> model,
                                         std::function<bool()>* ends_next = nullptr);
// Over a stream of whole Anthropic events: a content_block_stop event that ends a chunk waits
// for the next item and goes out in front of the next chunk (before an error, or at the end).
// With `ends_next`, it is set to tell whether the next pull ends the stream at once (nothing
// held, and `inner_ends_next`, the events' own such test, says so; or the events ended).
ByteStream hold_block_stop_events(ByteStream events, std::function<bool()> inner_ends_next = {},
                                  std::function<bool()>* ends_next = nullptr);

// The Gemini event stream as Anthropic events; the turn is recorded when the upstream ends.
ByteStream gemini_to_anthropic_byte_stream(ByteStream upstream, const ResponseContext& ctx,
                                           const ConvertedRequest& request);
// The whole Gemini answer as an Anthropic message, the turn recorded.
std::expected<json::Value, std::string> gemini_answer_to_anthropic(json::Value upstream,
                                                                   const ResponseContext& ctx,
                                                                   const ConvertedRequest& request);
// The same written in one pass from a compact document of the answer's text, with the
// requested model; none, with nothing recorded or used up, where the writer declines the answer.
std::optional<converters::gemini::GeminiAnswerText> gemini_answer_text(
    std::string_view body, const ResponseContext& ctx, const ConvertedRequest& request);

// The usage job of a whole Anthropic answer: none without usage or with all four counts 0.
std::optional<usage::UsageJob> build_response_usage_record(const ResponseContext& ctx,
                                                           const json::Value& answer,
                                                           std::uint16_t status, bool streaming);
// build_response_usage_record of the answer the Chat writer wrote (not streamed), from the
// members it keeps for the row, with no tree of them.
std::optional<usage::UsageJob> chat_answer_usage_record(const ResponseContext& ctx,
                                                        const converters::ChatAnswerText& answer,
                                                        std::uint16_t status);
// The row of a converted stream, from the usage its collector read; `cut`: why it broke off,
// recorded as the row's error.
void claude_stream_usage_recorder(const ResponseContext& ctx, const ResponseServices& services,
                                  std::uint16_t status, std::optional<usage::TokenUsage> u,
                                  std::optional<std::uint64_t> first_token_ms,
                                  std::optional<std::string> cut);

// The answer's head: the upstream headers without body framing and hop-by-hop headers.
HeaderList upstream_response_head(const HeaderList& upstream_headers);
// One JSON body answered with the upstream's status and head, "content-type" application/json.
ClientResponse json_answer(std::uint16_t status, HeaderList upstream_headers, std::string body);
// The stream monitor of an answer the proxy builds: the context's tag, a 64 MiB event limit,
// the first-byte and idle time-outs while failover is on, the services' silence ceiling.
MonitorConfig answer_monitor_config(const ResponseContext& ctx, const ResponseServices& services);
// The whole upstream answer, read and decoded under the non-streaming time-out (while failover
// is on) and the services' ceiling and budget. Not a coroutine: the read needs no frame besides
// its own, and the caller's co_await builds no temporary (the response is taken by reference).
awaitable<ProxyResult<CompleteResponse>> read_whole_answer(UpstreamResponse&& response,
                                                           const ResponseContext& ctx,
                                                           const ResponseServices& services);

// "(content-type: …; content-encoding: …; body-bytes: …; body-kind: …; content omitted)".
std::string diagnose_body(const HeaderList& headers, std::string_view body);
ProxyError transform_error_with_context(std::string_view context, std::string_view error,
                                        const HeaderList& headers, std::string_view body);

}  // namespace tallowby::proxy::handlers
