#include "proxy/handlers/stack_route.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/error_response.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kStackRouteLog = "tallowby_lib::proxy::handlers";

}  // namespace

json::Value model_not_found_body(models::AppType app, std::string_view message) {
  json::Value error = json::Value::object();
  if (app == models::AppType::Claude || app == models::AppType::ClaudeDesktop) {
    error["type"] = "invalid_request_error";
    error["message"] = message;
    json::Value body = json::Value::object();
    body["type"] = "error";
    body["error"] = std::move(error);
    return body;
  }
  error["message"] = message;
  error["type"] = "invalid_request_error";
  error["param"] = "model";
  error["code"] = "model_not_found";
  json::Value body = json::Value::object();
  body["error"] = std::move(error);
  return body;
}

awaitable<Result<StackRouteDecision>> decide_stack_route(const ProxyState& state,
                                                         models::AppType app, std::string model) {
  if (const auto& recall = state->stack_routes.recall) {
    if (auto known = recall(state->db, state->home, app, model)) {
      co_return std::move(*known);
    }
  }
  auto job = [resolve = state->stack_routes.resolve, db = state->db, home = state->home, app,
              model = std::move(model)] { return resolve(db, home, app, model); };
  auto decided = co_await runtime::blocking(std::move(job));
  co_return decided ? std::move(*decided)
                    : Result<StackRouteDecision>(std::unexpected(decided.error()));
}

awaitable<std::vector<json::Value>> stack_list_models(const ProxyState& state, models::AppType app,
                                                      std::string_view warning) {
  const auto& list = state->stack_routes.list_models;
  if (!list) {
    co_return std::vector<json::Value>{};
  }
  auto job = [list, db = state->db, home = state->home, app] { return list(db, home, app); };
  auto read = co_await runtime::blocking(std::move(job));
  Result<std::vector<json::Value>> models =
      read ? std::move(*read) : Result<std::vector<json::Value>>(std::unexpected(read.error()));
  if (!models) {
    TLOG_WARN(kStackRouteLog, "{}{}", warning, models.error().display());
    co_return std::vector<json::Value>{};
  }
  co_return std::move(*models);
}

namespace {

// The body's `model` when it may name a route of the stack; null when the step has nothing to do.
json::Value* route_model(const StackRoutes& routes, models::AppType app, json::Value& body) {
  if (!routes.is_route_name || !routes.resolve || !body.is_object()) return nullptr;
  auto model = body.find("model");
  if (model == body.end() || !model->is_string()) return nullptr;
  if (!routes.is_route_name(app, model->get_ref<const std::string&>())) return nullptr;
  return &*model;
}

StackRouteStep step_for(Result<StackRouteDecision> decision, models::AppType app,
                        json::Value& model) {
  StackRouteStep step;
  if (!decision) {
    step.finished = proxy_error_response(ProxyError::database(decision.error()));
    return step;
  }
  switch (decision->kind) {
    case StackRouteDecision::Kind::PassThrough:
      break;
    case StackRouteDecision::Kind::Resolved:
      model = decision->route->upstream_model;
      step.pinned = std::move(decision->route);
      break;
    case StackRouteDecision::Kind::Rejected:
      TLOG_WARN(kStackRouteLog, "[{}] {}", models::app_type_id(app), decision->message);
      step.finished =
          json_response(400, json::dump_compact(model_not_found_body(app, decision->message)));
      break;
  }
  return step;
}

}  // namespace

std::optional<StackRouteStep> stack_model_route_now(const ProxyState& state, models::AppType app,
                                                    json::Value& body) {
  json::Value* model = route_model(state->stack_routes, app, body);
  if (model == nullptr) return StackRouteStep{};
  const auto& recall = state->stack_routes.recall;
  if (!recall) return std::nullopt;
  auto known = recall(state->db, state->home, app, model->get_ref<const std::string&>());
  if (!known) return std::nullopt;
  return step_for(std::move(*known), app, *model);
}

namespace {

// The context without a coroutine, unless the stack step answered the request.
void context_now(const ProxyState& state, const RoutedTool& tool, const json::Value& body,
                 const HeaderList& headers, RequestRouting& routing) {
  if (!routing.step->finished) {
    fill_request_context_now(state, body, headers, tool.tag, tool.app_id, tool.app,
                             routing.step->pinned, routing.context);
  }
}

}  // namespace

RequestRouting route_request_now(const ProxyState& state, const RoutedTool& tool,
                                 json::Value& body, const HeaderList& headers,
                                 std::optional<StackRouteStep> taken) {
  RequestRouting routing;
  routing.step = taken ? std::move(taken) : stack_model_route_now(state, tool.app, body);
  if (routing.step) {
    context_now(state, tool, body, headers, routing);
  }
  return routing;
}

awaitable<void> finish_request_routing(const ProxyState& state, const RoutedTool& tool,
                                       json::Value& body, const HeaderList& headers,
                                       RequestRouting& routing) {
  if (!routing.step) {
    routing.step = co_await resolve_stack_model_route(state, tool.app, body);
    context_now(state, tool, body, headers, routing);
  }
  if (!routing.done()) {
    routing.context =
        co_await build_request_context(state, body, headers, std::string(tool.tag),
                                       std::string(tool.app_id), tool.app,
                                       std::move(routing.step->pinned));
  }
}

awaitable<StackRouteStep> resolve_stack_model_route(const ProxyState& state, models::AppType app,
                                                    json::Value& body) {
  json::Value* model = route_model(state->stack_routes, app, body);
  if (model == nullptr) co_return StackRouteStep{};
  std::string requested = model->get<std::string>();
  Result<StackRouteDecision> decision = co_await decide_stack_route(state, app, requested);
  co_return step_for(std::move(decision), app, *model);
}

}  // namespace tallowby::proxy::handlers
