/*
 * Brings an upstream answer in Chat or Anthropic form back to the Responses form. Both roads first
 * send a status outside 200 to 299 to the shared error path. A live stream is converted as it
 * passes, under a monitor that takes over the connection guard, the completion hook and the usage
 * collector. Any other answer is read whole, parsed (or aggregated when it proves to be unmarked
 * SSE) and converted; for a JSON result the road itself then sees to usage, hook and guard, and on
 * the Chat road to history. Memory reserved for a whole body travels on in the answer's hold.
 */
#include "proxy/handlers/responses_roads.hpp"

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_anthropic_stream.hpp"
#include "proxy/codex_chat_history.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/chat_to_responses.hpp"
#include "proxy/final_answer.hpp"
#include "proxy/handlers/codex_error.hpp"
#include "proxy/handlers/codex_streams.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/handlers/push_stream.hpp"
#include "proxy/handlers/sse_aggregate.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kResponsesRoadsLog = "tallowby_lib::proxy::handlers";
constexpr std::string_view kConvertTarget =
    "tallowby_lib::proxy::providers::transform_codex_anthropic";

bool responses_roads_is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// The Chat event stream converted event by event, recorded in the chat history on its way, under
// the monitor with the Responses usage collector.
ClientResponse chat_stream_answer(UpstreamResponse response, const ResponseContext& ctx,
                                  const ResponseServices& services, ConnectionGuard guard,
                                  ChatRoadRequest request) {
  ByteStream stream = chat_to_responses_byte_stream(upstream_body_stream(std::move(response.body)),
                                                    std::move(request.tools));
  if (request.history) {
    // The recorder wraps the converted stream, so it sees Responses events and not Chat chunks.
    // Without a history the stream passes on as it is.
    stream = record_chat_stream_history(std::move(stream), std::move(request.history),
                                        std::move(request.scope));
  }
  MonitorConfig cfg = answer_monitor_config(ctx, services);
  // The body is still unread when this function returns, so guard and hook move into the monitor's
  // config instead of ending here.
  cfg.guard = std::move(guard);
  cfg.hook = std::move(response.completion_hook);
  cfg.collector = start_stream_usage_collector(ctx, services, response.status,
                                               usage::kResponsesUsage, &kResponsesStreamRecorder);
  ClientResponse out;
  // The client's status is fixed at 200, while the collector got the upstream's own: an upstream
  // 201 goes out as 200.
  out.status = 200;
  out.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  out.body = monitor_sse_stream(std::move(stream), std::move(cfg));
  return out;
}

}  // namespace

// A streaming request takes the event path whatever the content type says; a plain request takes
// it only when the upstream labels its answer an event stream. The rest is read whole, and there
// order matters: the finality check and the usage are taken from the chat tree before the
// conversion consumes it.
awaitable<ProxyResult<ClientResponse>> responses_chat_road(UpstreamResponse response,
                                                           const ResponseContext& ctx,
                                                           const ResponseServices& services,
                                                           ConnectionGuard guard, bool stream,
                                                           ChatRoadRequest request) {
  if (!responses_roads_is_2xx(response.status)) {
    co_return co_await responses_error_response(std::move(response), ctx, services, stream);
  }
  if (stream || is_event_stream(response.headers)) {
    co_return chat_stream_answer(std::move(response), ctx, services, std::move(guard),
                                 std::move(request));
  }
  // Taken out before the response is moved into the whole-body read, since the hook is needed
  // after the conversion.
  std::optional<ResponseCompletionHook> hook = std::move(response.completion_hook);
  CO_TRY_ASSIGN(CompleteResponse complete,
                co_await read_whole_answer(std::move(response), ctx, services));
  // Declared before the tree and held to the end of the coroutine, so the reserved share outlasts
  // the tree it stands for.
  CO_TRY_ASSIGN(std::shared_ptr<void> tree_share,
                reserve_parsed_body(services.budget, complete.body.size()));
  json::Value chat;
  if (auto parsed = json::parse(complete.body)) {
    chat = std::move(*parsed);
    // Only the failures below read the text again: a long answer is not held beside its tree.
    std::string().swap(complete.body);
  } else if (body_looks_like_sse(complete.body)) {
    TLOG_WARN(kResponsesRoadsLog, "[Codex] 上游对非流请求返回未标记的 SSE 体，按 Chat SSE 聚合兜底");
    CO_TRY_ASSIGN(chat, log_codex_sse_fallback_failure(aggregate_chat_sse(complete.body),
                                                       complete.headers, complete.body));
  } else {
    TLOG_ERROR(kResponsesRoadsLog, "[Codex] 解析 Chat 上游响应失败: {}, body_bytes={}",
               parsed.error().display(), complete.body.size());
    co_return std::unexpected(transform_error_with_context("Failed to parse upstream chat response",
                                                           parsed.error().display(),
                                                           complete.headers, complete.body));
  }
  // Judged on the tree before the envelope is unwrapped and the conversion takes it. Without a
  // hook there is nothing to run, so the check is skipped.
  const bool final_answer = hook.has_value() && is_final_answer_response(chat);
  chat = converters::unwrap_data_envelope(std::move(chat));
  std::optional<usage::TokenUsage> tokens;
  // Usage is put in the Responses form in a small object of its own, not read from the converted
  // answer, so the tokens are known even when the conversion below fails.
  if (const json::Value* u = json::find_member(chat, "usage"); u != nullptr && chat.is_object()) {
    const std::string* id = json::find_string(chat, "id");
    json::Value summary = json::object_with_room(3);
    json::append_member(summary, "id",
                        converters::responses_id(
                            id != nullptr ? std::optional<std::string_view>(*id) : std::nullopt));
    if (const json::Value* model = json::find_member(chat, "model")) {
      json::append_member(summary, "model", *model);
    }
    json::append_member(summary, "usage", converters::chat_usage_to_responses_usage(u));
    tokens = usage::parse_codex_usage(summary);
  }
  auto converted = converters::chat_response_to_responses(std::move(chat), request.tools);
  std::optional<usage::UsageJob> job;
  // Without token counts there is no job. The model is the answer's own if not empty, then the
  // context's upstream model, then the requested one.
  if (tokens && has_token_counts(*tokens)) {
    std::string model = tokens->model && !tokens->model->empty()
                            ? *tokens->model
                            : ctx.upstream_model.value_or(ctx.request_model);
    job = make_usage_job(ctx, *tokens, std::move(model), complete.status, false, std::nullopt);
  }
  // Tokens were spent even if the answer cannot be converted, so the usage is written, and waited
  // for, before the error is returned.
  if (!converted) {
    if (job) {
      co_await write_proxy_usage(services, std::move(*job));
    }
    ProxyError error = ProxyError::transform(converted.error());
    TLOG_ERROR(kResponsesRoadsLog, "[Codex] Chat → Responses 响应转换失败: {}", error.display());
    co_return std::unexpected(std::move(error));
  }
  if (job) {
    log_proxy_usage(services, std::move(*job));
  }
  // Reached only after a successful conversion, so a failed one never runs the hook.
  if (final_answer) {
    co_await (*hook)();
  }
  // Awaited before the answer is returned, so the recording step has ended by the time the client
  // can send a follow-up.
  if (request.history) {
    co_await record_completed_response(*request.history, request.scope, *converted);
  }
  ClientResponse out =
      json_answer(complete.status, complete.headers, json::dump_compact(*converted));
  // The reservation of the body read goes with the answer, so it is not given back when this
  // coroutine ends.
  out.hold = std::move(complete.reservation);
  guard.reset();
  co_return out;
}

namespace {

// The converted events through the monitor with the Responses usage collector.
ClientResponse converted_event_stream(ByteStream events, std::optional<ResponseCompletionHook> hook,
                                      const ResponseContext& ctx, const ResponseServices& services,
                                      std::uint16_t status, ConnectionGuard guard) {
  MonitorConfig cfg = answer_monitor_config(ctx, services);
  cfg.guard = std::move(guard);
  cfg.hook = std::move(hook);
  cfg.collector = start_stream_usage_collector(ctx, services, status, usage::kResponsesUsage,
                                               &kAnthropicStreamRecorder);
  ClientResponse out;
  out.status = 200;
  out.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  out.body = monitor_sse_stream(std::move(events), std::move(cfg));
  return out;
}

}  // namespace

// Reads the usage from the converted answer, not from the upstream's message. No usage or no token
// counts means no row. A non-empty model in the answer wins over the context's upstream model,
// which wins over the requested one.
void record_responses_json_usage(const ResponseContext& ctx, const ResponseServices& services,
                                 const json::Value& answer, std::uint16_t status) {
  auto u = usage::kResponsesUsage.parse_body_usage(answer);
  if (!u || !has_token_counts(*u)) {
    return;
  }
  std::string model = ctx.upstream_model.value_or(ctx.request_model);
  if (const std::string* m = json::find_string(answer, "model"); m != nullptr && !m->empty()) {
    model = *m;
  }
  record_response_usage(services, ctx, *u, std::move(model), status);
}

// Has three successful outcomes: events converted live, one whole message replayed as events, or
// one JSON answer. The tools are needed in each of them.
awaitable<ProxyResult<ClientResponse>> responses_anthropic_road(
    UpstreamResponse response, const ResponseContext& ctx, const ResponseServices& services,
    ConnectionGuard guard, bool stream, const converters::ToolContext& tools) {
  if (!responses_roads_is_2xx(response.status)) {
    co_return co_await responses_error_response(std::move(response), ctx, services, stream);
  }
  std::optional<ResponseCompletionHook> hook = std::move(response.completion_hook);
  // With `stream` set, only a JSON content type leads to the whole read; without it, only an
  // event-stream type avoids that read.
  if (is_event_stream(response.headers) || (stream && !is_json_content_type(response.headers))) {
    ByteStream events =
        push_converted_stream(upstream_body_stream(std::move(response.body)),
                              std::make_shared<converters::AnthropicToResponsesStream>(tools));
    co_return converted_event_stream(std::move(events), std::move(hook), ctx, services,
                                     response.status, std::move(guard));
  }
  CO_TRY_ASSIGN(CompleteResponse complete,
                co_await read_whole_answer(std::move(response), ctx, services));
  CO_TRY_ASSIGN(std::shared_ptr<void> tree_share,
                reserve_parsed_body(services.budget, complete.body.size()));
  json::Value message;
  if (auto parsed = json::parse(complete.body)) {
    message = std::move(*parsed);
  } else if (body_looks_like_sse(complete.body)) {
    TLOG_WARN(kResponsesRoadsLog,
              "[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to "
              "aggregation");
    auto aggregated = converters::aggregate_anthropic_sse(complete.body);
    // The logger hands a failure back unchanged, and the road returns it. The aggregator's error
    // is made a transform error first, as the logger takes a ProxyResult.
    CO_TRY_ASSIGN(
        message,
        log_codex_anthropic_aggregation_failure(
            aggregated ? ProxyResult<json::Value>(std::move(*aggregated))
                       : std::unexpected(ProxyError::transform(std::move(aggregated.error())))));
  } else {
    TLOG_ERROR(kResponsesRoadsLog, "[Codex] Failed to parse Anthropic upstream response: {}, body_bytes={}",
               parsed.error().display(), complete.body.size());
    co_return std::unexpected(
        transform_error_with_context("Failed to parse upstream anthropic response",
                                     parsed.error().display(), complete.headers, complete.body));
  }
  // The client asked for events but the upstream sent one whole message, so events are made from
  // it. They pass the same monitor, which then has guard and hook; neither may be touched again in
  // this branch.
  if (stream) {
    ByteStream events =
        prepared_events_stream(converters::anthropic_message_to_responses_events(message, tools));
    ClientResponse out = converted_event_stream(std::move(events), std::move(hook), ctx, services,
                                                complete.status, std::move(guard));
    out.hold = std::move(complete.reservation);
    co_return out;
  }
  // Must come before the conversion, which takes the message by move.
  const bool final_answer = hook.has_value() && is_final_answer_response(message);
  converters::DropTally dropped;
  auto converted = converters::anthropic_response_to_responses(std::move(message), tools, dropped);
  dropped.warn(kConvertTarget, "[Codex/Anthropic]");
  if (!converted) {
    ProxyError error = ProxyError::transform(std::move(converted.error()));
    TLOG_ERROR(kResponsesRoadsLog, "[Codex] Failed to convert Anthropic response to Responses: {}",
               error.display());
    co_return std::unexpected(std::move(error));
  }
  if (final_answer) {
    co_await (*hook)();
  }
  record_responses_json_usage(ctx, services, *converted, complete.status);
  ClientResponse out =
      json_answer(complete.status, complete.headers, json::dump_compact(*converted));
  out.hold = std::move(complete.reservation);
  guard.reset();  // the request is answered
  co_return out;
}

}  // namespace tallowby::proxy::handlers
