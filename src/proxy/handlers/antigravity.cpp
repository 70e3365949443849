#include "proxy/handlers/antigravity.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/gemini.hpp"
#include "proxy/handlers/messages.hpp"
#include "proxy/handlers/stack_route.hpp"
#include "proxy/providers/agy_rewrite.hpp"
#include "proxy/usage/parser.hpp"
#include "tools/antigravity/gateway.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::handlers";
constexpr std::uint64_t kModelListLimit = 209'715'200;

ClientResponse gemini_invalid_argument(std::string_view message) {
  json::Value error = json::Value::object();
  error["code"] = 400;
  error["message"] = message;
  error["status"] = "INVALID_ARGUMENT";
  json::Value body = json::Value::object();
  body["error"] = std::move(error);
  return json_response(400, json::dump_compact(body));
}

// The model list when the gateway's own list cannot be built: the upstream's, with the stack's
// models appended to a 2xx JSON list; anything else passes through unchanged.
awaitable<ProxyResult<ClientResponse>> forwarded_model_list(const ProxyState& state,
                                                            forwarder::ForwardResult result,
                                                            const std::vector<json::Value>& stack) {
  const std::uint16_t status = result.response.status;
  std::optional<std::string> content_type;
  if (auto ct = header_value(result.response.headers, "content-type")) {
    content_type = std::string(*ct);
  }
  CO_TRY_ASSIGN(CollectedBody collected,
                co_await collect_upstream_body(std::move(result.response.body), kModelListLimit,
                                               state->budget));
  if (status >= 200 && status <= 299) {
    if (auto parsed = json::parse(collected.bytes); parsed && parsed->is_object()) {
      auto models = parsed->find("models");
      if (models != parsed->end() && models->is_array()) {
        append_models(*parsed, stack);
        co_return json_response(200, json::dump_compact(*parsed));
      }
    }
  }
  ClientResponse res;
  res.status = status;
  if (content_type) {
    res.headers.push_back({"content-type", *content_type});
  }
  res.body = std::move(collected.bytes);
  res.hold = std::move(collected.reservation);
  co_return res;
}

}  // namespace

void append_models(json::Value& list, const std::vector<json::Value>& models) {
  if (models.empty() || !list.is_object()) {
    return;
  }
  auto it = list.find("models");
  if (it == list.end() || !it->is_array()) {
    return;
  }
  for (const json::Value& m : models) {
    it->push_back(m);
  }
}

awaitable<AgyStackRouteStep> resolve_agy_stack_route(const ProxyState& state, std::string& path,
                                                     json::Value& body) {
  AgyStackRouteStep step;
  const StackRoutes& routes = state->stack_routes;
  if (!routes.is_route_name || !routes.resolve) {
    co_return step;
  }
  auto requested = providers::antigravity_request_model(path, body);
  if (!requested || !routes.is_route_name(models::AppType::Agy, *requested)) {
    co_return step;
  }
  Result<StackRouteDecision> decision =
      co_await decide_stack_route(state, models::AppType::Agy, *requested);
  if (!decision) {
    step.finished = proxy_error_response(ProxyError::database(decision.error()));
    co_return step;
  }
  switch (decision->kind) {
    case StackRouteDecision::Kind::PassThrough:
      break;
    case StackRouteDecision::Kind::Resolved:
      path = providers::replace_gemini_path_model(path, body, decision->route->upstream_model);
      step.pinned = std::move(decision->route);
      break;
    case StackRouteDecision::Kind::Rejected:
      TLOG_WARN(kTarget, "[agy] {}", decision->message);
      step.finished = path.starts_with("/v1beta/")
                          ? gemini_invalid_argument(decision->message)
                          : json_response(400, json::dump_compact(model_not_found_body(
                                                   models::AppType::Agy, decision->message)));
      break;
  }
  co_return step;
}

awaitable<ProxyResult<ClientResponse>> handle_antigravity(const ProxyState& state,
                                                          ProxyRequest req) {
  CO_TRY_ASSIGN(json::Value body, parse_optional_json_body(req.body));
  std::string path = req.path;
  if (path.starts_with("/agy")) {
    path.erase(0, 4);
  }
  const bool gemini_form = path.starts_with("/v1beta/");

  AgyStackRouteStep routed = co_await resolve_agy_stack_route(state, path, body);
  if (routed.finished) {
    co_return std::move(*routed.finished);
  }
  std::optional<std::string> request_model = providers::antigravity_request_model(path, body);
  bool rewritten = false;
  if (auto effort = providers::rewrite_agy_request(path, body)) {
    TLOG_DEBUG(kTarget, "[agy] effort variant {}: {} -> {}", effort->level, path, effort->path);
    path = std::move(effort->path);
    rewritten = true;
  }
  // A Chat body, or a rewritten one, goes out as re-encoded JSON; a Gemini body keeps its bytes.
  std::string raw = std::move(req.body);
  if (!body.is_null() && (!gemini_form || rewritten)) {
    raw = json::dump_compact(body);
  }
  std::string endpoint = path;
  if (auto q = req.target.find('?'); q != std::string::npos) {
    endpoint.append(req.target, q, std::string::npos);
  }
  const bool pinned = routed.pinned.has_value();
  const RoutedTool tool{"Antigravity", "agy", models::AppType::Agy};
  StackRouteStep taken;  // the road's own stack step, taken above
  taken.pinned = std::move(routed.pinned);
  RequestRouting routing = route_request_now(state, tool, body, req.headers, std::move(taken));
  if (!routing.done()) {
    co_await finish_request_routing(state, tool, body, req.headers, routing);
  }
  CO_TRY_ASSIGN(RequestContext ctx, std::move(*routing.context));
  if (!pinned) {
    ctx.request_model = request_model.value_or(
        gemini_form ? model_from_gemini_path(path).value_or("unknown") : "unknown");
  }
  if (gemini_form) {
    ctx.session_key = providers::antigravity_cascade_session_key(path, body);
  }
  bool stream = false;
  if (body.is_object()) {
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) {
      stream = it->get<bool>();
    }
  }

  const bool model_list = gemini_form && req.method == "GET" && path == "/v1beta/models";
  std::vector<json::Value> stack;
  if (model_list) {
    stack = co_await stack_list_models(state, models::AppType::Agy,
                                       "[agy] 读取聚合模型失败，只返回默认供应商的: ");
    if (auto own = tools::antigravity::agy_gateway_models(ctx.provider->settings_config)) {
      append_models(*own, stack);
      co_return json_response(200, json::dump_compact(*own));
    }
  }
  CO_TRY_ASSIGN(
      forwarder::ForwardResult result,
      co_await forward_logged(state, ctx, req, endpoint, std::move(body), std::move(raw), stream));
  if (model_list) {
    co_return co_await forwarded_model_list(state, std::move(result), stack);
  }
  if (!ctx.upstream_model && gemini_form) {
    ctx.upstream_model = model_from_gemini_path(path);
  }
  co_return co_await process_upstream_response(
      std::move(result.response), response_context(ctx), response_services(state),
      gemini_form ? usage::kGeminiUsage : usage::kChatCompletionsUsage, std::move(result.guard),
      stream);
}

}  // namespace tallowby::proxy::handlers
