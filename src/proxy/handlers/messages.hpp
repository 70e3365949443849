#pragma once
// The Anthropic Messages handler (Claude Code, Claude Desktop): parse the body, resolve the
// request context, forward, and answer through the response processor; a failed forward leaves
// one row in the request log. Also the local answers: health (with the loopback probe echo),
// status, and the WebSocket refusal of the Responses paths.

#include <string_view>

#include "core/async.hpp"
#include "models/app_type.hpp"
#include "proxy/error.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy::handlers {

struct MessagesInstance {
  std::string_view tag;
  std::string_view app_id;
  std::string_view path_prefix;  // "" for none
  models::AppType app;
};

awaitable<ProxyResult<ClientResponse>> handle_messages(const ProxyState& state, ProxyRequest req,
                                                       MessagesInstance instance);

// Writes the failed request's row and waits for it; never fails.
awaitable<void> log_failed_request(const ProxyState& state, const RequestContext& ctx,
                                   const ProxyError& error, bool streaming);

ClientResponse health_check(const HeaderList& headers);
ClientResponse get_status(const ProxyState& state);
ClientResponse reject_responses_websocket();

// What the response path borrows from the server.
ResponseServices response_services(const ProxyState& state);
// What the response path reads of a request's context (after the forward: the answering
// provider and the model last sent).
ResponseContext response_context(const RequestContext& ctx);

// Creates the request's forwarder and forwards; a failed forward leaves its row in the request
// log (awaited) before the error is returned. With `head_classifier_loop`, `body` is the
// head of `raw` (forwarder::RequestEnvelope) and the value is its classifier-loop check; `read`
// is the intake's document of `raw`. On success the context takes the answering
// provider and the last upstream model.
awaitable<ProxyResult<forwarder::ForwardResult>> forward_logged(
    const ProxyState& state, RequestContext& ctx, const ProxyRequest& req,
    std::string_view endpoint, json::Value body, std::string raw, bool stream,
    std::optional<bool> head_classifier_loop = std::nullopt,
    std::shared_ptr<const forwarder::ReadText> read = nullptr);

}  // namespace tallowby::proxy::handlers
