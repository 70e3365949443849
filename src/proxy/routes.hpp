#pragma once
// The proxy's route table: which handler serves a path and method, the local answers (404, 405
// with Allow, the WebSocket refusal), and the layers every request passes first (the browser
// guard, then the request-body limit). The server asks match_route for each request head and
// run_route once the body, when the route takes one, has been read.

#include <string>
#include <string_view>

#include "core/async.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy {

enum class RouteKind : std::uint8_t {
  Health,
  Status,
  ClaudeMessages,
  ClaudeDesktopModels,
  ClaudeDesktopMessages,
  ModelsList,
  CodexChatCompletions,
  CodexResponses,
  CodexResponsesCompact,
  GrokBuildResponses,
  GrokBuildResponsesCompact,
  ResponsesWebSocket,
  ImagesGenerations,
  ImagesEdits,
  AlphaSearch,
  Gemini,
  Antigravity,
  NotFound,
  MethodNotAllowed,
};

struct RouteMatch {
  RouteKind kind = RouteKind::NotFound;
  std::string allow;  // MethodNotAllowed: the methods the path has
  bool reads_body = false;
  bool head_only = false;  // a HEAD request answered by a GET route: no body goes out
};

RouteMatch match_route(std::string_view method, std::string_view path);

// The route's answer, or its handler's failure (the server answers that with the proxy's error
// answer). Starts the road's handler, which takes the request; `state` and `route` must outlive
// the returned task.
awaitable<ProxyResult<ClientResponse>> run_route(const ProxyState& state, const RouteMatch& route,
                                                 ProxyRequest req);

}  // namespace tallowby::proxy
