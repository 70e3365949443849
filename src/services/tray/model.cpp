/*
 * Derives the parts of the tray model that follow from its app entries, and keeps the notices that
 * outlive a single model. The flattened provider and listing rows go into the signature, so
 * fill_menu_lists has to run once the entries are final and before menu_signature. Notices are
 * stored in three groups with a mutex each; collect_tray_problems takes copies of the two failure
 * lists and joins them with the entries' route needs.
 */
#include "services/tray/model.hpp"

#include <algorithm>

namespace tallowby::services::tray {

using models::AppType;

// Clears both lists first, so a second run on the same model does not double the rows. Rows carry
// id, tool and detail, so a changed name alone leaves the signature equal.
void fill_menu_lists(TrayModel& model) {
  model.menu_providers.clear();
  model.menu_listings.clear();
  for (const TrayAppEntry& entry : model.apps) {
    for (const TrayProviderEntry& p : entry.providers) {
      model.menu_providers.push_back({.id = p.id, .app = entry.app, .detail = p.detail});
    }
    if (entry.route_state == TrayRouteState::Additive) {
      model.menu_listings.push_back({.app = entry.app, .listing = entry.config_listing});
    }
  }
}

TrayMenuSignature menu_signature(const TrayModel& model) {
  return TrayMenuSignature{.problems = model.problems,
                           .menu_providers = model.menu_providers,
                           .menu_listings = model.menu_listings,
                           .update_version = model.update_version,
                           .feedback = model.feedback,
                           .quit_stops_routing = model.quit_stops_routing};
}

std::vector<AppType> tray_visible_apps(const std::optional<std::vector<std::string>>& app_order,
                                       const std::optional<settings::VisibleApps>& visible) {
  std::vector<AppType> order;
  auto listed = [&](AppType app) { return std::find(order.begin(), order.end(), app) != order.end(); };
  if (app_order) {
    for (const std::string& id : *app_order) {
      for (AppType app : models::kAllAppTypes) {
        if (models::app_type_id(app) == id && !listed(app)) {
          order.push_back(app);
        }
      }
    }
  }
  // With canonical order A, B, C, D and a saved order of C, A: B goes after A, giving C, A, B;
  // then D finds C as its nearest predecessor and goes after it, giving C, D, A, B. With no saved
  // order the pass yields the canonical order.
  for (std::size_t i = 0; i < models::kAllAppTypes.size(); ++i) {
    const AppType app = models::kAllAppTypes[i];
    if (listed(app)) {
      continue;
    }
    auto at = order.begin();
    // The test comes before the decrement, so the unsigned index runs from i - 1 down to 0 and the
    // loop is skipped for i = 0, which leaves `at` at the front.
    for (std::size_t j = i; j-- > 0;) {
      auto found = std::find(order.begin(), order.end(), models::kAllAppTypes[j]);
      if (found != order.end()) {
        at = found + 1;
        break;
      }
    }
    order.insert(at, app);
  }
  // Hidden tools go last because they still serve as anchors while the others are placed.
  std::erase_if(order, [&](AppType app) { return !settings::is_app_visible(visible, app); });
  return order;
}

// Codex, for example, gets Switched in direct mode, nothing under plain routing and DefaultChanged
// under aggregation. Routing with failover leaves no note for any tool.
std::optional<TrayFeedback> tray_switch_feedback(AppType app, TrayRouteState state,
                                                 std::string name) {
  // Moves `name` out, so it may run only once per call; each branch returns its result at once.
  auto make = [&](FeedbackKind kind) {
    return std::optional<TrayFeedback>(TrayFeedback{.kind = kind, .app = app, .name = std::move(name)});
  };
  switch (state) {
    case TrayRouteState::Direct:
      if (app == AppType::ClaudeDesktop || app == AppType::Codex || app == AppType::Gemini ||
          app == AppType::GrokBuild || app == AppType::Agy) {
        return make(FeedbackKind::Switched);
      }
      return std::nullopt;
    case TrayRouteState::Routing:
      return app == AppType::ClaudeDesktop ? make(FeedbackKind::Switched) : std::nullopt;
    case TrayRouteState::Aggregation:
      return make(app == AppType::ClaudeDesktop ? FeedbackKind::Switched
                                                : FeedbackKind::DefaultChanged);
    case TrayRouteState::Additive:
      return make(FeedbackKind::Added);
    case TrayRouteState::RoutingWithFailover:
      break;
  }
  return std::nullopt;
}

void TrayNotices::report_startup_reconnects(
    std::vector<std::pair<AppType, ReconnectMode>> failures) {
  std::lock_guard lock(reconnect_mu_);
  // A flag, not a test for an empty list: a later report must not bring back failures that
  // clear_problems_for_app has removed. Within the first report, the first mode given for a tool
  // wins.
  if (!reconnect_filled_) {
    for (auto& [app, mode] : failures) {
      const bool seen = std::any_of(reconnect_.begin(), reconnect_.end(),
                                    [&](const auto& e) { return e.first == app; });
      if (!seen) {
        reconnect_.emplace_back(app, mode);
      }
    }
    reconnect_filled_ = true;
  }
  startup_ready_ = true;
}

bool TrayNotices::startup_ready() const {
  std::lock_guard lock(reconnect_mu_);
  return startup_ready_;
}

std::vector<std::pair<AppType, ReconnectMode>> TrayNotices::reconnect_failures() const {
  std::lock_guard lock(reconnect_mu_);
  return reconnect_;
}

void TrayNotices::record_switch_failure(AppType app, std::string reason) {
  std::lock_guard lock(switch_mu_);
  std::erase_if(switch_, [&](const auto& e) { return e.first == app; });
  switch_.emplace_back(app, std::move(reason));
}

std::vector<std::pair<AppType, std::string>> TrayNotices::switch_failures() const {
  std::lock_guard lock(switch_mu_);
  return switch_;
}

bool TrayNotices::clear_problems_for_app(AppType app) {
  // The other methods hold one mutex at a time. Code that needs both must take them in this order,
  // or two threads could deadlock.
  std::lock_guard reconnect_lock(reconnect_mu_);
  std::lock_guard switch_lock(switch_mu_);
  const auto removed_reconnect =
      std::erase_if(reconnect_, [&](const auto& e) { return e.first == app; });
  const auto removed_switch = std::erase_if(switch_, [&](const auto& e) { return e.first == app; });
  return removed_reconnect + removed_switch > 0;
}

void TrayNotices::remember_feedback(TrayFeedback feedback, Clock::time_point now) {
  std::lock_guard lock(feedback_mu_);
  feedback_ = std::move(feedback);
  feedback_at_ = now;
  feedback_dismissed_ = false;
}

void TrayNotices::dismiss_feedback() {
  std::lock_guard lock(feedback_mu_);
  if (feedback_) {
    feedback_dismissed_ = true;
  }
}

std::optional<TrayFeedback> TrayNotices::take_live_feedback(Clock::time_point now) {
  std::lock_guard lock(feedback_mu_);
  // The age test is strict: a note is still returned at 119 seconds and dropped at 120. It is
  // returned as a copy, so later models within that time show it too.
  if (feedback_ && !feedback_dismissed_ && now - feedback_at_ < kFeedbackLifetime) {
    return feedback_;
  }
  feedback_.reset();
  feedback_dismissed_ = false;
  return std::nullopt;
}

std::vector<TrayProblem> collect_tray_problems(std::vector<TrayAppEntry>& apps,
                                               std::uint16_t proxy_port,
                                               const TrayNotices& notices) {
  std::vector<TrayProblem> problems;
  auto listed = [&](AppType app) {
    return std::any_of(apps.begin(), apps.end(), [&](const TrayAppEntry& e) { return e.app == app; });
  };
  if (std::any_of(apps.begin(), apps.end(), [](const TrayAppEntry& e) { return e.needs_route; })) {
    problems.emplace_back(ProxyDown{proxy_port});
  }
  // One copy serves both the problem list and the marks below, so they agree even if another
  // thread clears a failure in between.
  const auto reconnects = notices.reconnect_failures();
  for (const auto& [app, mode] : reconnects) {
    if (listed(app)) {
      problems.emplace_back(ReconnectFailed{.mode = mode, .app = app});
    }
  }
  for (const auto& [app, reason] : notices.switch_failures()) {
    if (listed(app)) {
      problems.emplace_back(SwitchFailed{.reason = reason, .app = app});
    }
  }
  // The mark is assigned afresh for each entry, which clears an old one. A failed switch alone
  // adds a problem but does not set it.
  for (TrayAppEntry& entry : apps) {
    entry.needs_attention =
        entry.needs_route || std::any_of(reconnects.begin(), reconnects.end(),
                                         [&](const auto& e) { return e.first == entry.app; });
  }
  return problems;
}

}  // namespace tallowby::services::tray
