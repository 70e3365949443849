#include "proxy/handlers/responses_roads.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_anthropic_stream.hpp"
#include "proxy/final_answer.hpp"
#include "proxy/handlers/codex_error.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/handlers/push_stream.hpp"
#include "proxy/handlers/sse_aggregate.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::handlers";
constexpr std::string_view kConvertTarget =
    "tallowby_lib::proxy::providers::transform_codex_anthropic";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

awaitable<ProxyResult<ClientResponse>> responses_chat_road(UpstreamResponse response,
                                                           const ResponseContext& ctx,
                                                           const ResponseServices& services,
                                                           ConnectionGuard guard, bool stream) {
  if (!is_2xx(response.status)) {
    co_return co_await responses_error_response(std::move(response), ctx, services, stream);
  }
  if (stream || is_event_stream(response.headers)) {
    // The Chat-to-Responses stream converter connects here.
    co_return std::unexpected(conversion_unavailable("openai_chat"));
  }
  CO_TRY_ASSIGN(CompleteResponse complete,
                co_await read_whole_answer(std::move(response), ctx, services));
  CO_TRY_ASSIGN(std::shared_ptr<void> tree_share,
                reserve_parsed_body(services.budget, complete.body.size()));
  json::Value chat;
  if (auto parsed = json::parse(complete.body)) {
    chat = std::move(*parsed);
  } else if (body_looks_like_sse(complete.body)) {
    TLOG_WARN(kTarget, "[Codex] 上游对非流请求返回未标记的 SSE 体，按 Chat SSE 聚合兜底");
    CO_TRY_ASSIGN(chat, log_codex_sse_fallback_failure(aggregate_chat_sse(complete.body),
                                                       complete.headers, complete.body));
  } else {
    TLOG_ERROR(kTarget, "[Codex] 解析 Chat 上游响应失败: {}, body_bytes={}",
               parsed.error().display(), complete.body.size());
    co_return std::unexpected(transform_error_with_context("Failed to parse upstream chat response",
                                                           parsed.error().display(),
                                                           complete.headers, complete.body));
  }
  // Until the Chat-to-Responses conversion connects here the answer cannot be converted; its
  // usage row is still written first, as for any failed conversion.
  if (auto u = usage::parse_openai_chat_usage(chat); u && has_token_counts(*u)) {
    std::string model =
        u->model && !u->model->empty() ? *u->model : ctx.upstream_model.value_or(ctx.request_model);
    co_await write_proxy_usage(
        services, make_usage_job(ctx, *u, std::move(model), complete.status, false, std::nullopt));
  }
  ProxyError error = conversion_unavailable("openai_chat");
  TLOG_ERROR(kTarget, "[Codex] Chat → Responses 响应转换失败: {}", error.display());
  guard.reset();
  co_return std::unexpected(std::move(error));
}

namespace {

// The converted events through the monitor with the Responses usage collector.
ClientResponse converted_event_stream(ByteStream events, std::optional<ResponseCompletionHook> hook,
                                      const ResponseContext& ctx, const ResponseServices& services,
                                      std::uint16_t status, ConnectionGuard guard) {
  MonitorConfig cfg = answer_monitor_config(ctx, services);
  cfg.guard = std::move(guard);
  cfg.hook = std::move(hook);
  cfg.collector = start_stream_usage_collector(ctx, services, status, usage::kResponsesUsage);
  ClientResponse out;
  out.status = 200;
  out.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  out.body = monitor_sse_stream(std::move(events), std::move(cfg));
  return out;
}

}  // namespace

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

awaitable<ProxyResult<ClientResponse>> responses_anthropic_road(
    UpstreamResponse response, const ResponseContext& ctx, const ResponseServices& services,
    ConnectionGuard guard, bool stream, const converters::ToolContext& tools) {
  if (!is_2xx(response.status)) {
    co_return co_await responses_error_response(std::move(response), ctx, services, stream);
  }
  std::optional<ResponseCompletionHook> hook = std::move(response.completion_hook);
  if (is_event_stream(response.headers) || (stream && !is_json_content_type(response.headers))) {
    ByteStream events =
        push_converted_stream(upstream_body_stream(std::move(response.body)),
                              std::make_unique<converters::AnthropicToResponsesStream>(tools));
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
    TLOG_WARN(kTarget,
              "[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to "
              "aggregation");
    auto aggregated = converters::aggregate_anthropic_sse(complete.body);
    CO_TRY_ASSIGN(
        message,
        log_codex_anthropic_aggregation_failure(
            aggregated ? ProxyResult<json::Value>(std::move(*aggregated))
                       : std::unexpected(ProxyError::transform(std::move(aggregated.error())))));
  } else {
    TLOG_ERROR(kTarget, "[Codex] Failed to parse Anthropic upstream response: {}, body_bytes={}",
               parsed.error().display(), complete.body.size());
    co_return std::unexpected(
        transform_error_with_context("Failed to parse upstream anthropic response",
                                     parsed.error().display(), complete.headers, complete.body));
  }
  if (stream) {
    ByteStream events =
        prepared_events_stream(converters::anthropic_message_to_responses_events(message, tools));
    ClientResponse out = converted_event_stream(std::move(events), std::move(hook), ctx, services,
                                                complete.status, std::move(guard));
    out.hold = std::move(complete.reservation);
    co_return out;
  }
  const bool final_answer = hook.has_value() && is_final_answer_response(message);
  converters::DropTally dropped;
  auto converted = converters::anthropic_response_to_responses(std::move(message), tools, dropped);
  dropped.warn(kConvertTarget, "[Codex/Anthropic]");
  if (!converted) {
    ProxyError error = ProxyError::transform(std::move(converted.error()));
    TLOG_ERROR(kTarget, "[Codex] Failed to convert Anthropic response to Responses: {}",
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
