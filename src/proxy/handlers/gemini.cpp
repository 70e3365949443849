#include "proxy/handlers/gemini.hpp"

#include "core/runtime.hpp"
#include "proxy/handlers/messages.hpp"
#include "proxy/handlers/stack_route.hpp"
#include "proxy/usage/parser.hpp"

namespace tallowby::proxy::handlers {

ProxyResult<json::Value> parse_optional_json_body(std::string_view body) {
  if (body.empty()) {
    return json::Value();
  }
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(
        ProxyError::internal("Failed to parse request body: " + parsed.error().display()));
  }
  return std::move(*parsed);
}

awaitable<ProxyResult<ClientResponse>> handle_gemini(const ProxyState& state, ProxyRequest req) {
  CO_TRY_ASSIGN(json::Value body, parse_optional_json_body(req.body));
  const RoutedTool tool{"Gemini", "gemini", models::AppType::Gemini};
  RequestRouting routing = route_request_now(state, tool, body, req.headers, StackRouteStep{});
  if (!routing.done()) {
    co_await finish_request_routing(state, tool, body, req.headers, routing);
  }
  CO_TRY_ASSIGN(RequestContext ctx, std::move(*routing.context));
  ctx.request_model = model_from_gemini_path(req.path).value_or("unknown");
  const std::string endpoint = req.target.empty() ? "/" : req.target;
  bool stream = false;
  if (body.is_object()) {
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) {
      stream = it->get<bool>();
    }
  }
  CO_TRY_ASSIGN(forwarder::ForwardResult result,
                co_await forward_logged(state, ctx, req, endpoint, std::move(body),
                                        std::move(req.body), stream));
  co_return co_await process_upstream_response(std::move(result.response), response_context(ctx),
                                               response_services(state), usage::kGeminiUsage,
                                               std::move(result.guard), stream);
}

}  // namespace tallowby::proxy::handlers
