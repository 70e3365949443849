/*
 * Decodes the id of a clicked tray entry into a TrayEvent. parse_tray_event tries the fixed ids
 * first, then hands the text behind a known prefix to navigation, project or provider. An id that
 * does not parse becomes an Unhandled event carrying its log format, not an error return. Tool
 * names and project scopes are checked here, while provider, profile and section names pass
 * through as written.
 */
#include "services/tray/events.hpp"


namespace tallowby::services::tray {

namespace {

// Unhandled holds a view of its message, not a copy, so the text must outlive the event, as these
// constants do.
constexpr std::string_view kUnhandled = "未处理的菜单事件: {}";
constexpr std::string_view kUnknownScope = "未知的项目分组托盘事件: {}";
constexpr std::string_view kBadProject = "无法解析项目托盘事件: {}";
constexpr std::string_view kUnknownApp = "未知应用的供应商托盘事件: {}";
constexpr std::string_view kBadProvider = "无法解析供应商托盘事件: {}";

// No scope contains an underscore, which is what lets project() split at the first one.
bool is_profile_scope(std::string_view scope) {
  return scope == "claude" || scope == "claude-desktop" || scope == "codex";
}

// Splits at the first two colons only, so the third part keeps later ones: "needs:codex:a:b" gives
// the third part "a:b". A part is unset without its colon, but empty after a trailing colon.
TrayEvent navigation(std::string_view rest) {
  using tray_event::Navigate;
  using tray_event::Unhandled;
  const std::size_t first_colon = rest.find(':');
  const std::string_view first = rest.substr(0, first_colon);
  std::optional<std::string_view> second;
  std::optional<std::string_view> third;
  if (first_colon != std::string_view::npos) {
    const std::string_view after = rest.substr(first_colon + 1);
    const std::size_t colon = after.find(':');
    second = after.substr(0, colon);
    if (colon != std::string_view::npos) {
      third = after.substr(colon + 1);
    }
  }
  if (first == "main") {
    return Navigate{};
  }
  if (first == "settings" && second) {
    return Navigate{{.section = std::string(*second)}};
  }
  // Past this check second is set, so it can be dereferenced below.
  if (!second || (first != "app" && first != "add" && first != "needs")) {
    return Unhandled{kUnhandled};
  }
  auto app = parse_tray_app_id(*second);
  if (!app) {
    return Unhandled{kUnhandled};
  }
  if (first == "app") {
    return Navigate{{.app = std::move(app)}};
  }
  if (first == "add") {
    return Navigate{{.app = std::move(app), .intent = "add"}};
  }
  // Only "needs" requires a third part; "app" and "add" ignore one.
  if (!third || third->empty()) {
    return Unhandled{kUnhandled};
  }
  return Navigate{{.app = std::move(app), .intent = "needsRoute", .provider_id = std::string(*third)}};
}

// "none_" is tested before the split, otherwise "none_codex" would be read as a scope named
// "none". In the other form the profile id may hold underscores: "codex_a_b" is scope "codex",
// profile "a_b".
TrayEvent project(std::string_view rest) {
  if (rest.size() > 4 && rest.starts_with("none_")) {
    const std::string_view scope = rest.substr(5);
    if (is_profile_scope(scope)) {
      return tray_event::ClearProject{std::string(scope)};
    }
    return tray_event::Unhandled{kUnknownScope, true};
  }
  const std::size_t cut = rest.find('_');
  if (cut == std::string_view::npos) {
    return tray_event::Unhandled{kBadProject, true};
  }
  const std::string_view scope = rest.substr(0, cut);
  if (!is_profile_scope(scope)) {
    return tray_event::Unhandled{kUnknownScope, true};
  }
  return tray_event::ApplyProject{std::string(scope), std::string(rest.substr(cut + 1))};
}

// Cuts at the first colon, so the provider id may itself contain colons.
TrayEvent provider(std::string_view rest) {
  const std::size_t cut = rest.find(':');
  if (cut == std::string_view::npos) {
    return tray_event::Unhandled{kBadProvider};
  }
  auto app = models::parse_app_type(rest.substr(0, cut));
  if (!app) {
    return tray_event::Unhandled{kUnknownApp};
  }
  return tray_event::SwitchProvider{*app, std::string(rest.substr(cut + 1))};
}

}  // namespace

json::Value tray_navigation_json(const TrayNavigation& navigation) {
  json::Value out = json::Value::object();
  if (navigation.app) out["app"] = *navigation.app;
  if (navigation.section) out["section"] = *navigation.section;
  if (navigation.intent) out["intent"] = *navigation.intent;
  if (navigation.provider_id) out["providerId"] = *navigation.provider_id;
  return out;
}

std::optional<std::string> parse_tray_app_id(std::string_view text) {
  auto app = models::parse_app_type(text);
  if (!app) {
    return std::nullopt;
  }
  return std::string(models::app_type_id(*app));
}

TrayEvent parse_tray_event(std::string_view id) {
  if (id == "quit") return tray_event::Quit{};
  if (id == "show_main") return tray_event::ShowMain{};
  if (id == "panel:open") return tray_event::PanelOpen{};
  if (id == "open_website") return tray_event::OpenWebsite{};
  if (id == "lightweight_mode") return tray_event::ToggleLightweight{};
  if (id == "app_update:install") return tray_event::InstallUpdate{};
  // Each substr drops exactly its prefix: "prov:codex:p1" reaches provider as "codex:p1".
  if (id.starts_with("nav:")) return navigation(id.substr(4));
  if (id.starts_with("profile_")) return project(id.substr(8));
  if (id.starts_with("prov:")) return provider(id.substr(5));
  return tray_event::Unhandled{kUnhandled};
}

}  // namespace tallowby::services::tray
