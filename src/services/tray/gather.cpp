#include "services/tray/gather.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/failover.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "mode/current.hpp"
#include "services/provider/checks.hpp"
#include "services/tray/texts.hpp"

namespace tallowby::services::tray {

namespace {

constexpr std::string_view kTrayTarget = "tallowby_lib::tray";

bool goes_before(const models::Provider& a, const models::Provider& b) {
  if (a.sort_index || b.sort_index) {
    return a.sort_index && (!b.sort_index || *a.sort_index < *b.sort_index);
  }
  if (!a.created_at && b.created_at) return true;
  if (a.created_at && !b.created_at) return false;
  if (!a.created_at) return a.name < b.name;
  return *a.created_at < *b.created_at;
}

std::optional<std::string> notes_line(const models::Provider& p) {
  if (!p.notes) return std::nullopt;
  std::string_view line = *p.notes;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string out = truncate_with_ellipsis(line, 24);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> website_host(const models::Provider& p) {
  if (!p.website_url) return std::nullopt;
  std::string_view url = *p.website_url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url = url.substr(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  url = core::trim_white_space(url);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

TrayRouteState route_state(const TrayGatherInputs& in, models::AppType app) {
  if (models::app_type_info(app).additive_mode) return TrayRouteState::Additive;
  const auto mode = mode::app_mode_state(in.home, app);
  if (mode.mode != models::LiveMode::Proxy) return TrayRouteState::Direct;
  const auto [enabled, failover] = database::dao::get_proxy_switches(in.db, app);
  return failover ? TrayRouteState::RoutingWithFailover : TrayRouteState::Routing;
}

}  // namespace

void sort_tray_providers(std::vector<models::Provider>& providers) {
  std::stable_sort(providers.begin(), providers.end(), goes_before);
}

TrayProviderEntry tray_provider_entry(models::AppType app, const models::Provider& provider) {
  TrayProviderEntry entry{.id = provider.id, .name = provider.name};
  entry.detail = notes_line(provider);
  if (!entry.detail) entry.detail = website_host(provider);
  entry.official_login = provider::is_official(provider);
  entry.not_routable = app != models::AppType::Agy && entry.official_login;
  return entry;
}

Result<TrayModel> compute_tray_model(const TrayGatherInputs& in) {
  TrayModel model;
  for (models::AppType app : tray_visible_apps(in.app_order, in.visible_apps)) {
    auto listed = TRY(database::dao::list_providers(in.db, app));
    std::vector<models::Provider> providers;
    for (auto& [id, provider] : listed) providers.push_back(std::move(provider));
    sort_tray_providers(providers);

    TrayAppEntry entry;
    entry.app = app;
    for (const auto& p : providers) entry.providers.push_back(tray_provider_entry(app, p));
    entry.route_state = route_state(in, app);
    if (entry.route_state != TrayRouteState::Additive) {
      auto current = TRY(mode::current_provider_id_for_app(in.db, in.home, app, true));
      if (current && std::none_of(entry.providers.begin(), entry.providers.end(),
                                  [&](const TrayProviderEntry& p) { return p.id == *current; })) {
        TLOG_WARN(kTrayTarget, "{} 正在用的 {} 读不出来，托盘按没有当前供应商显示",
                  models::app_type_id(app), *current);
        current.reset();
      }
      entry.current_provider_id = std::move(current);
    }
    if (entry.route_state == TrayRouteState::RoutingWithFailover) {
      auto queue = TRY(database::dao::get_failover_queue(in.db, app));
      for (const auto& item : queue) {
        if (std::any_of(entry.providers.begin(), entry.providers.end(),
                        [&](const TrayProviderEntry& p) { return p.id == item.provider_id; })) {
          entry.failover_queue.push_back(item.provider_id);
        }
      }
    }
    model.apps.push_back(std::move(entry));
  }
  // The routing service's state is not read here yet, so no ProxyDown is raised.
  model.problems = collect_tray_problems(model.apps, 0, in.notices);
  model.feedback = in.notices.take_live_feedback();
  fill_menu_lists(model);
  return model;
}

}  // namespace tallowby::services::tray
