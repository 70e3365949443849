#include "proxy/handlers/responses_roads.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/handlers/codex_error.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/handlers/sse_aggregate.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::handlers";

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

awaitable<ProxyResult<ClientResponse>> responses_anthropic_road(UpstreamResponse response,
                                                                const ResponseContext& ctx,
                                                                const ResponseServices& services,
                                                                ConnectionGuard guard,
                                                                bool stream) {
  if (!is_2xx(response.status)) {
    co_return co_await responses_error_response(std::move(response), ctx, services, stream);
  }
  if (is_event_stream(response.headers) || (stream && !is_json_content_type(response.headers))) {
    // The Anthropic-to-Responses stream converter connects here.
    co_return std::unexpected(conversion_unavailable("anthropic"));
  }
  CO_TRY_ASSIGN(CompleteResponse complete,
                co_await read_whole_answer(std::move(response), ctx, services));
  auto parsed = json::parse(complete.body);
  if (!parsed) {
    if (body_looks_like_sse(complete.body)) {
      TLOG_WARN(kTarget,
                "[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to "
                "aggregation");
      // Gathering Anthropic events into one message connects here.
      auto aggregated = log_codex_anthropic_aggregation_failure(
          std::unexpected(conversion_unavailable("anthropic")));
      co_return std::unexpected(std::move(aggregated.error()));
    }
    TLOG_ERROR(kTarget, "[Codex] Failed to parse Anthropic upstream response: {}, body_bytes={}",
               parsed.error().display(), complete.body.size());
    co_return std::unexpected(
        transform_error_with_context("Failed to parse upstream anthropic response",
                                     parsed.error().display(), complete.headers, complete.body));
  }
  ProxyError error = conversion_unavailable("anthropic");
  TLOG_ERROR(kTarget, "[Codex] Failed to convert Anthropic response to Responses: {}",
             error.display());
  guard.reset();
  co_return std::unexpected(std::move(error));
}

}  // namespace tallowby::proxy::handlers
