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
  const RoutedTool tool{"Codex", "codex", models::AppType::Codex};
  RequestRouting routing = route_request_now(state, tool, parsed.body, req.headers);
  if (!routing.done()) {
    co_await finish_request_routing(state, tool, parsed.body, req.headers, routing);
  }
  if (routing.step->finished) {
    co_return std::move(*routing.step->finished);
  }
  CO_TRY_ASSIGN(RequestContext ctx, std::move(*routing.context));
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
