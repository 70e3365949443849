#include "proxy/handlers/chat_completions.hpp"

#include "core/runtime.hpp"
#include "proxy/handlers/codex_common.hpp"
#include "proxy/handlers/messages.hpp"
#include "proxy/handlers/stack_route.hpp"

namespace tallowby::proxy::handlers {

awaitable<ProxyResult<ClientResponse>> handle_chat_completions(const ProxyState& state,
                                                               ProxyRequest req) {
  CO_TRY_ASSIGN(ParsedCodexRequest parsed,
                parse_codex_request(state, req, ProxyErrorKind::InternalError));
  std::optional<StackRouteStep> routed =
      stack_model_route_now(state, models::AppType::Codex, parsed.body);
  if (!routed) {
    routed = co_await resolve_stack_model_route(state, models::AppType::Codex, parsed.body);
  }
  if (routed->finished) {
    co_return std::move(*routed->finished);
  }
  std::optional<ProxyResult<RequestContext>> built = request_context_now(
      state, parsed.body, req.headers, "Codex", "codex", models::AppType::Codex, routed->pinned);
  if (!built) {
    built = co_await build_request_context(state, parsed.body, req.headers, "Codex", "codex",
                                           models::AppType::Codex, std::move(routed->pinned));
  }
  CO_TRY_ASSIGN(RequestContext ctx, std::move(*built));
  const std::string endpoint = endpoint_with_query("/chat/completions", req.target);
  const bool stream = stream_requested(parsed.body);
  std::shared_ptr<void> tree_share = std::move(parsed.tree_share);
  CO_TRY_ASSIGN(CodexForward forwarded, co_await forward_codex_request(state, ctx, req, endpoint,
                                                                       std::move(parsed), stream));
  tree_share.reset();
  if (forwarded.finished) {
    co_return std::move(*forwarded.finished);
  }
  co_return co_await process_upstream_response(
      std::move(forwarded.result->response), response_context(ctx), response_services(state),
      usage::kChatCompletionsUsage, std::move(forwarded.result->guard), stream);
}

}  // namespace tallowby::proxy::handlers
