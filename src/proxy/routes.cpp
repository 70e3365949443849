#include "proxy/routes.hpp"

#include <array>

#include "core/runtime.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/antigravity.hpp"
#include "proxy/handlers/chat_completions.hpp"
#include "proxy/handlers/claude_desktop.hpp"
#include "proxy/handlers/gemini.hpp"
#include "proxy/handlers/messages.hpp"
#include "proxy/handlers/models_list.hpp"
#include "proxy/handlers/passthrough.hpp"
#include "proxy/handlers/responses.hpp"

namespace tallowby::proxy {
namespace {

enum class Methods : std::uint8_t { Get, Post, GetPost, Any };

struct Route {
  std::string_view path;  // with `wildcard`: the prefix before "/*path"
  Methods methods = Methods::Post;
  RouteKind post_kind = RouteKind::NotFound;  // also the kind of an Any route
  RouteKind get_kind = RouteKind::NotFound;
  bool wildcard = false;
};

constexpr Route post(std::string_view path, RouteKind kind) {
  return {path, Methods::Post, kind, RouteKind::NotFound, false};
}
constexpr Route any_under(std::string_view prefix, RouteKind kind) {
  return {prefix, Methods::Any, kind, RouteKind::NotFound, true};
}
constexpr Route responses(std::string_view path) {
  return {path, Methods::GetPost, RouteKind::CodexResponses, RouteKind::ResponsesWebSocket, false};
}

constexpr std::array kRoutes = {
    Route{"/health", Methods::Get, RouteKind::NotFound, RouteKind::Health},
    Route{"/status", Methods::Get, RouteKind::NotFound, RouteKind::Status},
    post("/v1/messages", RouteKind::ClaudeMessages),
    post("/claude/v1/messages", RouteKind::ClaudeMessages),
    Route{"/claude-desktop/v1/models", Methods::Get, RouteKind::NotFound,
          RouteKind::ClaudeDesktopModels},
    post("/claude-desktop/v1/messages", RouteKind::ClaudeDesktopMessages),
    Route{"/models", Methods::Get, RouteKind::NotFound, RouteKind::ModelsList},
    Route{"/v1/models", Methods::Get, RouteKind::NotFound, RouteKind::ModelsList},
    post("/chat/completions", RouteKind::CodexChatCompletions),
    post("/v1/chat/completions", RouteKind::CodexChatCompletions),
    post("/v1/v1/chat/completions", RouteKind::CodexChatCompletions),
    post("/codex/v1/chat/completions", RouteKind::CodexChatCompletions),
    responses("/responses"),
    responses("/v1/responses"),
    responses("/v1/v1/responses"),
    responses("/codex/v1/responses"),
    post("/grokbuild/v1/responses", RouteKind::GrokBuildResponses),
    post("/responses/compact", RouteKind::CodexResponsesCompact),
    post("/v1/responses/compact", RouteKind::CodexResponsesCompact),
    post("/v1/v1/responses/compact", RouteKind::CodexResponsesCompact),
    post("/codex/v1/responses/compact", RouteKind::CodexResponsesCompact),
    post("/grokbuild/v1/responses/compact", RouteKind::GrokBuildResponsesCompact),
    post("/alpha/search", RouteKind::AlphaSearch),
    post("/v1/alpha/search", RouteKind::AlphaSearch),
    post("/v1/v1/alpha/search", RouteKind::AlphaSearch),
    post("/codex/v1/alpha/search", RouteKind::AlphaSearch),
    post("/images/generations", RouteKind::ImagesGenerations),
    post("/v1/images/generations", RouteKind::ImagesGenerations),
    post("/v1/v1/images/generations", RouteKind::ImagesGenerations),
    post("/codex/v1/images/generations", RouteKind::ImagesGenerations),
    post("/images/edits", RouteKind::ImagesEdits),
    post("/v1/images/edits", RouteKind::ImagesEdits),
    post("/v1/v1/images/edits", RouteKind::ImagesEdits),
    post("/codex/v1/images/edits", RouteKind::ImagesEdits),
    any_under("/v1beta", RouteKind::Gemini),
    any_under("/gemini/v1beta", RouteKind::Gemini),
    any_under("/gemini/v1", RouteKind::Gemini),
    any_under("/agy/v1beta", RouteKind::Antigravity),
    any_under("/agy/v1", RouteKind::Antigravity),
};

bool matches(const Route& r, std::string_view path) {
  if (!r.wildcard) {
    return r.path == path;
  }
  // "/prefix/*path": at least one character after the prefix's slash.
  return path.size() > r.path.size() + 1 && path.starts_with(r.path) && path[r.path.size()] == '/';
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
  for (const Route& r : kRoutes) {
    if (!matches(r, path)) {
      continue;
    }
    RouteMatch m;
    const bool get = r.methods == Methods::Get || r.methods == Methods::GetPost;
    const bool post = r.methods == Methods::Post || r.methods == Methods::GetPost;
    if (r.methods == Methods::Any) {
      m.kind = r.post_kind;
      m.reads_body = true;
      return m;
    }
    if (get && (method == "GET" || method == "HEAD")) {
      m.kind = r.get_kind;
      m.head_only = method == "HEAD";
      return m;
    }
    if (post && method == "POST") {
      m.kind = r.post_kind;
      m.reads_body = true;
      return m;
    }
    m.kind = RouteKind::MethodNotAllowed;
    m.allow = get ? (post ? "GET,HEAD,POST" : "GET,HEAD") : "POST";
    return m;
  }
  return RouteMatch{};
}

namespace {

awaitable<ProxyResult<ClientResponse>> ready(ClientResponse response) { co_return response; }

// The routes whose handlers read the request in place, and the Claude Desktop gateway check:
// their request lives in this frame.
awaitable<ProxyResult<ClientResponse>> run_local_route(const ProxyState& state, RouteMatch route,
                                                       ProxyRequest req) {
  switch (route.kind) {
    case RouteKind::ClaudeDesktopMessages: {
      if (auto checked = co_await handlers::check_claude_desktop_gateway(state, req.headers);
          !checked) {
        co_return proxy_error_response(checked.error());
      }
      co_return co_await handlers::handle_messages(
          state, std::move(req),
          {"Claude Desktop", "claude-desktop", "/claude-desktop", models::AppType::ClaudeDesktop});
    }
    case RouteKind::ClaudeDesktopModels:
      co_return co_await handlers::handle_claude_desktop_models(state, req.headers);
    case RouteKind::ModelsList:
      co_return co_await handlers::serve_models_list(state, req);
    default:
      break;
  }
  ClientResponse res;
  res.status = 404;
  co_return res;
}

}  // namespace

// Not a coroutine: it only picks and starts the road's handler. A coroutine frame keeps room for
// every await it contains, so one frame awaiting every road would carry them all for each request
// waiting on its upstream; here each road's handler is its own frame, and the only one.
awaitable<ProxyResult<ClientResponse>> run_route(const ProxyState& state, const RouteMatch& route,
                                                 ProxyRequest req) {
  switch (route.kind) {
    case RouteKind::Health:
      return ready(handlers::health_check(req.headers));
    case RouteKind::Status:
      return ready(handlers::get_status(state));
    case RouteKind::ResponsesWebSocket:
      return ready(handlers::reject_responses_websocket());
    case RouteKind::ClaudeMessages:
      return handlers::handle_messages(state, std::move(req),
                                       {"Claude", "claude", "", models::AppType::Claude});
    case RouteKind::Gemini:
      return handlers::handle_gemini(state, std::move(req));
    case RouteKind::Antigravity:
      return handlers::handle_antigravity(state, std::move(req));
    case RouteKind::CodexResponses:
      return handlers::handle_responses(state, std::move(req),
                                        {"Codex", "codex", models::AppType::Codex, false});
    case RouteKind::CodexResponsesCompact:
      return handlers::handle_responses(state, std::move(req),
                                        {"Codex", "codex", models::AppType::Codex, true});
    case RouteKind::GrokBuildResponses:
      return handlers::handle_responses(
          state, std::move(req), {"Grok Build", "grokbuild", models::AppType::GrokBuild, false});
    case RouteKind::GrokBuildResponsesCompact:
      return handlers::handle_responses(
          state, std::move(req), {"Grok Build", "grokbuild", models::AppType::GrokBuild, true});
    case RouteKind::CodexChatCompletions:
      return handlers::handle_chat_completions(state, std::move(req));
    case RouteKind::ImagesGenerations:
      return handlers::handle_passthrough(state, std::move(req), "/images/generations");
    case RouteKind::ImagesEdits:
      return handlers::handle_passthrough(state, std::move(req), "/images/edits");
    case RouteKind::AlphaSearch:
      return handlers::handle_passthrough(state, std::move(req), "/alpha/search");
    case RouteKind::MethodNotAllowed: {
      ClientResponse res;
      res.status = 405;
      res.headers.push_back({"allow", route.allow});
      return ready(std::move(res));
    }
    case RouteKind::ClaudeDesktopMessages:
    case RouteKind::ClaudeDesktopModels:
    case RouteKind::ModelsList:
    case RouteKind::NotFound:
      break;
  }
  return run_local_route(state, route, std::move(req));
}

}  // namespace tallowby::proxy
