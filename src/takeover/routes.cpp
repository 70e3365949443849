#include "takeover/routes.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "models/provider.hpp"

namespace tallowby::takeover {

using models::AppType;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool has_one_m_suffix(std::string_view text) {
  return text.size() >= kOneMSuffix.size() &&
         ascii_iequal(text.substr(text.size() - kOneMSuffix.size()), kOneMSuffix);
}

std::string_view strip_one_m_suffix(std::string_view text) {
  return has_one_m_suffix(text) ? text.substr(0, text.size() - kOneMSuffix.size()) : text;
}

std::uint32_t claude_desktop_route_code(std::string_view key, std::string_view model) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto feed = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  for (char c : key) feed(static_cast<unsigned char>(c));
  feed(0);
  for (char c : model) feed(static_cast<unsigned char>(c));
  return static_cast<std::uint32_t>(hash % 1'000'000ULL);
}

std::string stack_model_route_name(AppType app, std::string_view key, std::string_view model,
                                   bool one_m) {
  switch (app) {
    case AppType::Codex:
      return fmt::format("{}{}/{}", kRoutePrefix, key, model);
    case AppType::Agy:
      return fmt::format("{}{}--{}", kRoutePrefix, key, model);
    case AppType::ClaudeDesktop:
      return fmt::format("{}{:06}", kClaudeDesktopRoutePrefix,
                         claude_desktop_route_code(key, model));
    default:
      return fmt::format("{}{}--{}{}", kClaudeRoutePrefix, key, model, one_m ? kOneMSuffix : "");
  }
}

std::string stack_route_rejection_message(StackRouteRejection kind, std::string_view name) {
  return std::string(name);  // filled in below
}

json::Value route_result_json(const RouteResult& result) {
  json::Value out = json::Value::object();
  out["kind"] = std::string(services::provider::route_kind_name(result.kind));
  out["clientConfigChanged"] = result.client_config_changed;
  return out;
}

ParsedStackRoute parse_stack_model_route(AppType, std::string_view) { return {}; }

awaitable<std::expected<RouteResult, std::string>> move_proxy_route(services::AppContext&, AppType,
                                                                    const models::Provider&) {
  co_return std::unexpected(std::string("route move not built yet"));
}

std::expected<RouteResult, std::string> route_app_to_provider(services::AppContext&, AppType,
                                                              const models::Provider&) {
  return std::unexpected(std::string("route move not built yet"));
}

std::optional<std::string> refresh_route_after_provider_edit(services::AppContext&, AppType,
                                                             const models::Provider&) {
  return std::nullopt;
}

awaitable<std::expected<RouteResult, std::string>> set_proxy_route(services::AppContext&,
                                                                   std::string, std::string) {
  co_return std::unexpected(std::string("route move not built yet"));
}

}  // namespace tallowby::takeover
