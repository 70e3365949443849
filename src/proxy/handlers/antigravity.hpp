#pragma once
// The Antigravity handler ("/agy/v1beta/*" Gemini calls with the model in the path, "/agy/v1/*"
// Chat Completions calls with the model in the body): stack route names resolved to a member,
// effort-suffixed model ids rewritten, the provider chosen by the request context as app agy,
// the answer passed back with the usage readers of the request's wire form. The Gemini model
// list is answered from the gateway provider's own list plus the stack's models.

#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/error.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

awaitable<ProxyResult<ClientResponse>> handle_antigravity(const ProxyState& state,
                                                          ProxyRequest req);

// Outcome of the Antigravity stack route step.
struct AgyStackRouteStep {
  std::optional<PinnedStackRoute> pinned;  // route: the request now names the member's model
  std::optional<ClientResponse> finished;  // answer: return this unchanged
};
// Never fails: an unusable route name is answered 400 in the request's own wire form, a failing
// resolution with the database error's answer. Rewrites the path or the body's `model` when the
// route resolves.
awaitable<AgyStackRouteStep> resolve_agy_stack_route(const ProxyState& state, std::string& path,
                                                     json::Value& body);

// Appends `models` to the JSON's `models` array (nothing when the list is empty or there is no
// such array).
void append_models(json::Value& list, const std::vector<json::Value>& models);

}  // namespace tallowby::proxy::handlers
