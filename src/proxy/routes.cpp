#include "proxy/routes.hpp"

#include <array>

#include "core/runtime.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/messages.hpp"

namespace tallowby::proxy {
namespace {

struct Route {
  std::string_view path;
  bool get = false;
  bool post = false;
  RouteKind get_kind = RouteKind::NotFound;
  RouteKind post_kind = RouteKind::NotFound;
};

// Only the rows whose handlers exist are registered; the others answer 404 until they land.
constexpr std::array<Route, 8> kRoutes = {{
    {"/health", true, false, RouteKind::Health, RouteKind::NotFound},
    {"/status", true, false, RouteKind::Status, RouteKind::NotFound},
    {"/v1/messages", false, true, RouteKind::NotFound, RouteKind::ClaudeMessages},
    {"/claude/v1/messages", false, true, RouteKind::NotFound, RouteKind::ClaudeMessages},
    {"/responses", true, false, RouteKind::ResponsesWebSocket, RouteKind::NotFound},
    {"/v1/responses", true, false, RouteKind::ResponsesWebSocket, RouteKind::NotFound},
    {"/v1/v1/responses", true, false, RouteKind::ResponsesWebSocket, RouteKind::NotFound},
    {"/codex/v1/responses", true, false, RouteKind::ResponsesWebSocket, RouteKind::NotFound},
}};

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path != path) {
      continue;
    }
    RouteMatch m;
    if (r.get && (method == "GET" || method == "HEAD")) {
      m.kind = r.get_kind;
      m.head_only = method == "HEAD";
      return m;
    }
    if (r.post && method == "POST") {
      m.kind = r.post_kind;
      m.reads_body = true;
      return m;
    }
    m.kind = RouteKind::MethodNotAllowed;
    m.allow = r.get ? (r.post ? "GET,HEAD,POST" : "GET,HEAD") : "POST";
    return m;
  }
  return RouteMatch{};
}

awaitable<ClientResponse> run_route(const ProxyState& state, const RouteMatch& route,
                                    ProxyRequest req) {
  switch (route.kind) {
    case RouteKind::Health:
      co_return handlers::health_check(req.headers);
    case RouteKind::Status:
      co_return handlers::get_status(state);
    case RouteKind::ResponsesWebSocket:
      co_return handlers::reject_responses_websocket();
    case RouteKind::ClaudeMessages: {
      auto r = co_await handlers::handle_messages(
          state, std::move(req), {"Claude", "claude", "", models::AppType::Claude});
      if (!r) {
        co_return proxy_error_response(r.error());
      }
      co_return std::move(*r);
    }
    case RouteKind::MethodNotAllowed: {
      ClientResponse res;
      res.status = 405;
      res.headers.push_back({"allow", route.allow});
      co_return res;
    }
    case RouteKind::NotFound:
      break;
  }
  ClientResponse res;
  res.status = 404;
  co_return res;
}

}  // namespace tallowby::proxy
