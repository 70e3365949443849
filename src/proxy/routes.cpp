#include "proxy/routes.hpp"

#include <array>

#include "core/runtime.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/chat_completions.hpp"
#include "proxy/handlers/messages.hpp"
#include "proxy/handlers/passthrough.hpp"
#include "proxy/handlers/responses.hpp"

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
constexpr auto R = RouteKind::NotFound;
constexpr Route post_route(std::string_view path, RouteKind kind) {
  return {path, false, true, R, kind};
}

constexpr std::array kRoutes = {
    Route{"/health", true, false, RouteKind::Health, R},
    Route{"/status", true, false, RouteKind::Status, R},
    post_route("/v1/messages", RouteKind::ClaudeMessages),
    post_route("/claude/v1/messages", RouteKind::ClaudeMessages),
    post_route("/chat/completions", RouteKind::CodexChatCompletions),
    post_route("/v1/chat/completions", RouteKind::CodexChatCompletions),
    post_route("/v1/v1/chat/completions", RouteKind::CodexChatCompletions),
    post_route("/codex/v1/chat/completions", RouteKind::CodexChatCompletions),
    Route{"/responses", true, true, RouteKind::ResponsesWebSocket, RouteKind::CodexResponses},
    Route{"/v1/responses", true, true, RouteKind::ResponsesWebSocket, RouteKind::CodexResponses},
    Route{"/v1/v1/responses", true, true, RouteKind::ResponsesWebSocket,
          RouteKind::CodexResponses},
    Route{"/codex/v1/responses", true, true, RouteKind::ResponsesWebSocket,
          RouteKind::CodexResponses},
    post_route("/grokbuild/v1/responses", RouteKind::GrokBuildResponses),
    post_route("/responses/compact", RouteKind::CodexResponsesCompact),
    post_route("/v1/responses/compact", RouteKind::CodexResponsesCompact),
    post_route("/v1/v1/responses/compact", RouteKind::CodexResponsesCompact),
    post_route("/codex/v1/responses/compact", RouteKind::CodexResponsesCompact),
    post_route("/grokbuild/v1/responses/compact", RouteKind::GrokBuildResponsesCompact),
    post_route("/alpha/search", RouteKind::AlphaSearch),
    post_route("/v1/alpha/search", RouteKind::AlphaSearch),
    post_route("/v1/v1/alpha/search", RouteKind::AlphaSearch),
    post_route("/codex/v1/alpha/search", RouteKind::AlphaSearch),
    post_route("/images/generations", RouteKind::ImagesGenerations),
    post_route("/v1/images/generations", RouteKind::ImagesGenerations),
    post_route("/v1/v1/images/generations", RouteKind::ImagesGenerations),
    post_route("/codex/v1/images/generations", RouteKind::ImagesGenerations),
    post_route("/images/edits", RouteKind::ImagesEdits),
    post_route("/v1/images/edits", RouteKind::ImagesEdits),
    post_route("/v1/v1/images/edits", RouteKind::ImagesEdits),
    post_route("/codex/v1/images/edits", RouteKind::ImagesEdits),
};

// A handler's failure becomes the proxy's error answer.
awaitable<ClientResponse> answer(awaitable<ProxyResult<ClientResponse>> handler) {
  auto r = co_await std::move(handler);
  if (!r) {
    co_return proxy_error_response(r.error());
  }
  co_return std::move(*r);
}

awaitable<ClientResponse> responses(const ProxyState& state, ProxyRequest req,
                                    handlers::ResponsesInstance instance) {
  co_return co_await answer(handlers::handle_responses(state, std::move(req), instance));
}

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
    case RouteKind::CodexResponses:
      co_return co_await responses(state, std::move(req),
                                   {"Codex", "codex", models::AppType::Codex, false});
    case RouteKind::CodexResponsesCompact:
      co_return co_await responses(state, std::move(req),
                                   {"Codex", "codex", models::AppType::Codex, true});
    case RouteKind::GrokBuildResponses:
      co_return co_await responses(state, std::move(req),
                                   {"Grok Build", "grokbuild", models::AppType::GrokBuild, false});
    case RouteKind::GrokBuildResponsesCompact:
      co_return co_await responses(state, std::move(req),
                                   {"Grok Build", "grokbuild", models::AppType::GrokBuild, true});
    case RouteKind::CodexChatCompletions:
      co_return co_await answer(handlers::handle_chat_completions(state, std::move(req)));
    case RouteKind::ImagesGenerations:
      co_return co_await answer(
          handlers::handle_passthrough(state, std::move(req), "/images/generations"));
    case RouteKind::ImagesEdits:
      co_return co_await answer(
          handlers::handle_passthrough(state, std::move(req), "/images/edits"));
    case RouteKind::AlphaSearch:
      co_return co_await answer(handlers::handle_passthrough(state, std::move(req), "/alpha/search"));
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
