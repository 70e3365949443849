#include "proxy/handlers/passthrough.hpp"

#include "core/runtime.hpp"
#include "proxy/handlers/codex_common.hpp"
#include "proxy/handlers/messages.hpp"
#include "proxy/handlers/stack_route.hpp"

namespace tallowby::proxy::handlers {

awaitable<ProxyResult<ClientResponse>> handle_passthrough(const ProxyState& state, ProxyRequest req,
                                                          std::string_view endpoint) {
  CO_TRY_ASSIGN(ParsedCodexRequest parsed,
                parse_codex_request(state, req, ProxyErrorKind::InvalidRequest));
  // Only the search road takes the stacked-model step.
  std::optional<StackRouteStep> taken;
  if (endpoint != "/alpha/search") {
    taken.emplace();
  }
  const RoutedTool tool{"Codex", "codex", models::AppType::Codex};
  RequestRouting routing =
      route_request_now(state, tool, parsed.body, req.headers, std::move(taken));
  if (!routing.done()) {
    co_await finish_request_routing(state, tool, parsed.body, req.headers, routing);
  }
  if (routing.step->finished) {
    co_return std::move(*routing.step->finished);
  }
  CO_TRY_ASSIGN(RequestContext ctx, std::move(*routing.context));
  const std::string upstream_endpoint = endpoint_with_query(endpoint, req.target);
  std::shared_ptr<void> tree_share = std::move(parsed.tree_share);
  CO_TRY_ASSIGN(
      CodexForward forwarded,
      co_await forward_codex_request(state, ctx, req, upstream_endpoint, std::move(parsed), false));
  tree_share.reset();
  if (forwarded.finished) {
    co_return std::move(*forwarded.finished);
  }
  co_return co_await process_upstream_response(
      std::move(forwarded.result->response), response_context(ctx), response_services(state),
      usage::kResponsesUsage, std::move(forwarded.result->guard), false);
}

}  // namespace tallowby::proxy::handlers
