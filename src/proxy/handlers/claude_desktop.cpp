#include "proxy/handlers/claude_desktop.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/proxy_config.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/stack_route.hpp"
#include "proxy/provider_router.hpp"
#include "proxy/remote_access.hpp"
#include "tools/claude_desktop/config.hpp"
#include "tools/claude_desktop/routes.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kRouterTarget = "tallowby_lib::proxy::provider_router";
constexpr std::string_view kGatewayFailed = "Claude Desktop gateway authentication failed";

// Visible ASCII and tabs only; other values are not read as text.
std::optional<std::string_view> visible_header(const HeaderList& headers, std::string_view name) {
  auto v = header_value(headers, name);
  if (!v || !is_visible_header_value(*v)) {
    return std::nullopt;
  }
  return v;
}

// The providers Claude Desktop's next message would try, as a proxied request chooses them.
Result<std::vector<models::Provider>> select_providers_for_claude_desktop(
    const database::Database& db, const core::fs::Path& home, ProviderRouter* router) {
  constexpr models::AppType kApp = models::AppType::ClaudeDesktop;
  bool failover = false;
  if (auto config = database::dao::read_app_proxy_config(db, kApp)) {
    failover = config->auto_failover_enabled;
  } else {
    TLOG_ERROR(kRouterTarget, "[{}] 读取 proxy_config 失败: {}，默认禁用故障转移",
               models::app_type_id(kApp), config.error().display());
  }
  auto snap = TRY(read_routing_snapshot(db, home, kApp, failover));
  if (router != nullptr) {
    return router->select_providers(kApp, std::move(snap.current), std::move(snap.failover_queue),
                                    failover);
  }
  std::vector<models::Provider> out;
  if (snap.current) {
    out.push_back(std::move(*snap.current));
  }
  return out;
}

}  // namespace

std::optional<std::string> presented_gateway_credential(const HeaderList& headers) {
  if (auto auth = visible_header(headers, "authorization")) {
    std::string_view v = *auth;
    if (v.size() >= 7 && (v.starts_with("Bearer ") || v.starts_with("bearer "))) {
      v.remove_prefix(7);
    }
    return std::string(core::trim_white_space(v));
  }
  if (auto key = visible_header(headers, "x-api-key")) {
    return std::string(core::trim_white_space(*key));
  }
  return std::nullopt;
}

awaitable<ProxyResult<void>> check_claude_desktop_gateway(const ProxyState& state,
                                                          const HeaderList& headers) {
  auto job = [db = state->db] { return tools::claude_desktop::claude_desktop_gateway_token(db); };
  auto read = co_await runtime::blocking(std::move(job));
  Result<std::string> token =
      read ? std::move(*read) : Result<std::string>(std::unexpected(read.error()));
  if (!token) {
    co_return std::unexpected(
        ProxyError::with_text(ProxyErrorKind::AuthError, token.error().display()));
  }
  auto presented = presented_gateway_credential(headers);
  if (!presented || !same_text_constant_time(*presented, *token)) {
    co_return std::unexpected(
        ProxyError::with_text(ProxyErrorKind::AuthError, std::string(kGatewayFailed)));
  }
  co_return ProxyResult<void>{};
}

awaitable<ProxyResult<ClientResponse>> handle_claude_desktop_models(const ProxyState& state,
                                                                    const HeaderList& headers) {
  CO_TRY_VOID(co_await check_claude_desktop_gateway(state, headers));
  auto job = [db = state->db, home = state->home, router = state->router] {
    return select_providers_for_claude_desktop(db, home, router.get());
  };
  auto read = co_await runtime::blocking(std::move(job));
  Result<std::vector<models::Provider>> chosen =
      read ? std::move(*read)
           : Result<std::vector<models::Provider>>(std::unexpected(
                 AppError::message("Database worker failed: " + read.error().display())));
  if (!chosen) {
    co_return std::unexpected(ProxyError::database(chosen.error()));
  }
  if (chosen->empty()) {
    co_return std::unexpected(ProxyError::of(ProxyErrorKind::NoAvailableProvider));
  }
  auto list = tools::claude_desktop::claude_desktop_models_response(chosen->front());
  if (!list) {
    co_return std::unexpected(ProxyError::config(list.error().display()));
  }
  std::vector<json::Value> stack =
      co_await stack_list_models(state, models::AppType::ClaudeDesktop,
                                 "[Claude Desktop] 读取聚合模型失败，只返回路由那家的: ");
  if (list->is_object()) {
    auto data = list->find("data");
    if (data != list->end() && data->is_array()) {
      for (json::Value& m : stack) {
        data->push_back(std::move(m));
      }
      if (!data->empty() && data->back().is_object() && data->back().contains("id")) {
        (*list)["last_id"] = data->back()["id"];
      }
    }
  }
  co_return json_response(200, json::dump_compact(*list));
}

awaitable<json::Value> claude_stack_models_list(const ProxyState& state) {
  std::vector<json::Value> models = co_await stack_list_models(
      state, models::AppType::Claude, "[Claude] 读取 Stack 模型失败，返回空列表: ");
  json::Value out = json::Value::object();
  out["data"] = json::Value::array();
  for (json::Value& m : models) {
    out["data"].push_back(std::move(m));
  }
  out["has_more"] = false;
  co_return out;
}

bool is_claude_models_request(std::string_view target, const HeaderList& headers) {
  if (header_value(headers, "anthropic-version")) {
    return true;
  }
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
  }
  bool limit = false;
  bool client_version = false;
  while (true) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::string_view name = piece.substr(0, piece.find('='));
    limit |= name == "limit";
    client_version |= name == "client_version";
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return limit && !client_version;
}

}  // namespace tallowby::proxy::handlers
