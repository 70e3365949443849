#pragma once
// The ids of tray menu entries and panel actions, decoded into what the click asks for.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "models/app_type.hpp"

namespace tallowby::services::tray {

struct TrayNavigation {
  std::optional<std::string> app{};
  std::optional<std::string> section{};
  std::optional<std::string> intent{};
  std::optional<std::string> provider_id{};
  friend bool operator==(const TrayNavigation&, const TrayNavigation&) = default;
};

// {"app", "section", "intent", "providerId"}, absent ones left out ("{}" for none): the form the
// navigation slot (takeover's store_tray_navigation) holds for the interface.
json::Value tray_navigation_json(const TrayNavigation& navigation);

namespace tray_event {
struct Quit {};
struct ShowMain {};
struct PanelOpen {};
struct OpenWebsite {};
struct ToggleLightweight {};
struct InstallUpdate {};
struct Navigate {
  TrayNavigation navigation;
};
struct ClearProject {
  std::string scope;
};
struct ApplyProject {
  std::string scope;
  std::string profile_id;
};
struct SwitchProvider {
  models::AppType app = models::AppType::Claude;
  std::string provider_id;
};
// Not an id the tray knows; `message` is the log line's format ("{}" is the id), `error` when
// it is logged as an error rather than a warning.
struct Unhandled {
  std::string_view message;
  bool error = false;
};
}  // namespace tray_event

using TrayEvent =
    std::variant<tray_event::Quit, tray_event::ShowMain, tray_event::PanelOpen,
                 tray_event::OpenWebsite, tray_event::ToggleLightweight, tray_event::InstallUpdate,
                 tray_event::Navigate, tray_event::ClearProject, tray_event::ApplyProject,
                 tray_event::SwitchProvider, tray_event::Unhandled>;

// The canonical id of the tool the text names (aliases accepted), none otherwise.
std::optional<std::string> parse_tray_app_id(std::string_view text);

TrayEvent parse_tray_event(std::string_view id);

}  // namespace tallowby::services::tray
