#pragma once
// The record the tray menu, the quick panel and the tray icon are built from, and the small
// lists tray actions leave behind for the next model: start-up reconnect failures, failed
// switches (one per tool) and the last feedback note, kept two minutes.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "models/app_type.hpp"
#include "services/tray/quota_lines.hpp"
#include "settings/visible_apps.hpp"

namespace tallowby::services::tray {

enum class TrayRouteState : std::uint8_t {
  Direct = 0,
  Routing = 1,
  RoutingWithFailover = 2,
  Aggregation = 3,
  Additive = 4,
};

struct TrayProviderEntry {
  std::string id;
  std::string name;
  std::optional<std::string> detail;
  bool needs_route = false;
  bool official_login = false;
  bool not_routable = false;
  bool owns_login = false;
  friend bool operator==(const TrayProviderEntry&, const TrayProviderEntry&) = default;
};

struct TrayProfile {
  std::string id;
  std::string name;
  friend bool operator==(const TrayProfile&, const TrayProfile&) = default;
};

struct TrayAppEntry {
  std::vector<TrayProviderEntry> providers;
  std::vector<std::string> failover_queue;
  std::vector<std::string> stack_members;
  std::optional<std::string> current_provider_id;
  std::optional<std::vector<std::string>> config_listing;
  std::optional<std::vector<TrayProfile>> profiles;
  std::optional<std::string> current_profile_id;
  std::string profile_scope;
  TrayQuotaDisplay quota;
  bool needs_route = false;
  bool needs_attention = false;
  TrayRouteState route_state = TrayRouteState::Direct;
  models::AppType app = models::AppType::Claude;
};

struct ProxyDown {
  std::uint16_t port = 0;
  friend bool operator==(const ProxyDown&, const ProxyDown&) = default;
};
enum class ReconnectMode : std::uint8_t { Routing = 0, Aggregation = 1 };
struct ReconnectFailed {
  ReconnectMode mode = ReconnectMode::Routing;
  models::AppType app = models::AppType::Claude;
  friend bool operator==(const ReconnectFailed&, const ReconnectFailed&) = default;
};
struct SwitchFailed {
  std::string reason;
  models::AppType app = models::AppType::Claude;
  friend bool operator==(const SwitchFailed&, const SwitchFailed&) = default;
};
using TrayProblem = std::variant<ProxyDown, ReconnectFailed, SwitchFailed>;

enum class FeedbackKind : std::uint8_t { Switched = 0, DefaultChanged = 1, ProjectApplied = 2, Added = 3 };
struct TrayFeedback {
  FeedbackKind kind = FeedbackKind::Switched;
  models::AppType app = models::AppType::Claude;
  std::string name;
  friend bool operator==(const TrayFeedback&, const TrayFeedback&) = default;
};

struct TrayMenuProvider {
  std::string id;
  models::AppType app = models::AppType::Claude;
  std::optional<std::string> detail;
  friend bool operator==(const TrayMenuProvider&, const TrayMenuProvider&) = default;
};
struct TrayMenuListing {
  models::AppType app = models::AppType::Claude;
  std::optional<std::vector<std::string>> listing;
  friend bool operator==(const TrayMenuListing&, const TrayMenuListing&) = default;
};

// What the native menu's structure depends on: every model field but the apps. Two equal
// signatures need no rebuild.
struct TrayMenuSignature {
  std::vector<TrayProblem> problems;
  std::vector<TrayMenuProvider> menu_providers;
  std::vector<TrayMenuListing> menu_listings;
  std::optional<std::string> update_version;
  std::optional<TrayFeedback> feedback;
  bool quit_stops_routing = false;
  friend bool operator==(const TrayMenuSignature&, const TrayMenuSignature&) = default;
};

struct TrayModel {
  std::vector<TrayAppEntry> apps;
  std::vector<TrayProblem> problems;
  std::vector<TrayMenuProvider> menu_providers;
  std::vector<TrayMenuListing> menu_listings;
  std::optional<std::string> update_version;
  std::optional<TrayFeedback> feedback;
  bool quit_stops_routing = false;
};

// The signature of a model; also fills `menu_providers` and `menu_listings` from the apps.
void fill_menu_lists(TrayModel& model);
TrayMenuSignature menu_signature(const TrayModel& model);

// The 19 tools in tray order: `app_order`'s ids that name a tool, repeats dropped, then each
// remaining tool right after its nearest listed predecessor in canonical order (or first);
// then only the visible ones.
std::vector<models::AppType> tray_visible_apps(
    const std::optional<std::vector<std::string>>& app_order,
    const std::optional<settings::VisibleApps>& visible);

// The note a successful switch leaves, by the tool's route state at the switch.
std::optional<TrayFeedback> tray_switch_feedback(models::AppType app, TrayRouteState state,
                                                 std::string name);

// The lists tray actions leave for the next model, each behind its own mutex. One lives per
// application; the model gatherer and the switch jobs are handed it.
class TrayNotices {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFeedbackLifetime{120};

  // Fills the reconnect list once and marks the start-up recovery done; later calls only
  // keep the flag.
  void report_startup_reconnects(std::vector<std::pair<models::AppType, ReconnectMode>> failures);
  bool startup_ready() const;
  std::vector<std::pair<models::AppType, ReconnectMode>> reconnect_failures() const;

  // Replaces the tool's earlier failure.
  void record_switch_failure(models::AppType app, std::string reason);
  std::vector<std::pair<models::AppType, std::string>> switch_failures() const;
  // Removes the tool's reconnect and switch failures; true when anything was removed.
  bool clear_problems_for_app(models::AppType app);

  void remember_feedback(TrayFeedback feedback, Clock::time_point now = Clock::now());
  void dismiss_feedback();
  // The note when not dismissed and younger than two minutes; otherwise empties the slot.
  std::optional<TrayFeedback> take_live_feedback(Clock::time_point now = Clock::now());

 private:
  mutable std::mutex reconnect_mu_;  // guards reconnect_, startup_ready_, reconnect_filled_
  std::vector<std::pair<models::AppType, ReconnectMode>> reconnect_;
  bool reconnect_filled_ = false;
  bool startup_ready_ = false;

  mutable std::mutex switch_mu_;  // guards switch_
  std::vector<std::pair<models::AppType, std::string>> switch_;

  mutable std::mutex feedback_mu_;  // guards the feedback slot
  std::optional<TrayFeedback> feedback_;
  Clock::time_point feedback_at_{};
  bool feedback_dismissed_ = false;
};

// The problems of the listed tools, in order: one ProxyDown when any entry needs the routing
// service (port given), the reconnect failures, then the switch failures. Marks the entries'
// `needs_attention`.
std::vector<TrayProblem> collect_tray_problems(std::vector<TrayAppEntry>& apps,
                                               std::uint16_t proxy_port,
                                               const TrayNotices& notices);

}  // namespace tallowby::services::tray
