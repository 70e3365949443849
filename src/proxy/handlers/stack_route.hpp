#pragma once
// The handlers' stacked-model step, right after the body is parsed: a model that names a member
// of the tool's stack pins the request to that member's provider and becomes the member's
// upstream model; a name the stack cannot serve is answered at once with a model-not-found error
// in the tool's own wire format.

#include <optional>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "models/app_type.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

struct StackRouteStep {
  std::optional<PinnedStackRoute> pinned;  // set: the request goes to this member alone
  std::optional<ClientResponse> finished;  // set: answer this and stop
};

// Anthropic form for claude and claude-desktop, OpenAI form ("param": "model", "code":
// "model_not_found") for every other tool.
json::Value model_not_found_body(models::AppType app, std::string_view message);

// The stack's decision for a route name: the recalled one while it still holds, else read on
// the blocking pool (a failed worker is an error like a failed read).
awaitable<Result<StackRouteDecision>> decide_stack_route(const ProxyState& state,
                                                         models::AppType app, std::string model);

// The model objects the tool's stack adds to its model list; a failed read is logged as
// `warning` followed by the error, and gives an empty list.
awaitable<std::vector<json::Value>> stack_list_models(const ProxyState& state, models::AppType app,
                                                      std::string_view warning);

// Never fails: resolver errors become the database error's answer. Rewrites the body's
// `model` when the route resolves.
awaitable<StackRouteStep> resolve_stack_model_route(const ProxyState& state, models::AppType app,
                                                    json::Value& body);
// The same step without a coroutine when it needs no read on the blocking pool: the body names
// no route of the stack, or the stack recalls its decision for the name. None: nothing was done,
// and resolve_stack_model_route decides.
std::optional<StackRouteStep> stack_model_route_now(const ProxyState& state, models::AppType app,
                                                    json::Value& body);

// Who a request is routed for: its log tag, its tool id and the tool.
struct RoutedTool {
  std::string_view tag;
  std::string_view app_id;
  models::AppType app;
};

// A request's routing: the stacked-model step, then its context (not built when the step
// answered the request). route_request_now takes what needs no read on the blocking pool;
// finish_request_routing the rest, when not done() yet.
struct RequestRouting {
  std::optional<StackRouteStep> step;
  std::optional<ProxyResult<RequestContext>> context;
  bool done() const { return step && (step->finished || context); }
};
// `taken`: the stack step as the road already took it (or an empty one for a road without it);
// none: this takes the tool's stacked-model step. Rewrites the body's `model` as that step does.
RequestRouting route_request_now(const ProxyState& state, const RoutedTool& tool,
                                 json::Value& body, const HeaderList& headers,
                                 std::optional<StackRouteStep> taken = std::nullopt);
awaitable<void> finish_request_routing(const ProxyState& state, const RoutedTool& tool,
                                       json::Value& body, const HeaderList& headers,
                                       RequestRouting& routing);

}  // namespace tallowby::proxy::handlers
