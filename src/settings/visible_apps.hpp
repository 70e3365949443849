#pragma once
// Which managed tools the user wants to see: the value of the `visibleApps` setting.
// The tray and the settings commands read it; the record has its own key order
// ("omp" follows "pi"), so code maps a tool to its flag by id, never by position.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "models/app_type.hpp"
#include "models/record.hpp"

namespace tallowby::settings {

struct VisibleApps {
  bool claude = true;
  bool claude_desktop = true;
  bool codex = true;
  bool gemini = true;
  bool grokbuild = true;
  bool opencode = true;
  bool openclaw = true;
  bool hermes = true;
  bool pi = true;
  bool omp = true;
  bool mcode = true;
  bool kimi = true;
  bool dsh = true;
  bool agy = true;
  bool copilot = true;
  bool workbuddy = true;
  bool codebuddy = true;
  bool zcode = true;
  bool qoder = true;

  friend bool operator==(const VisibleApps&, const VisibleApps&) = default;

  // The flag of the tool with this id ("claude-desktop", "omp", ...); nullptr for an id
  // that has no flag.
  const bool* flag(std::string_view app_id) const;
  bool* flag(std::string_view app_id);
};

// The 19 keys in written order.
inline constexpr std::array<std::string_view, 19> kVisibleAppsKeys = {
    "claude",    "claude-desktop", "codex",  "gemini", "grokbuild",
    "opencode",  "openclaw",       "hermes", "pi",     "omp",
    "mcode",     "kimi",           "dsh",    "agy",    "copilot",
    "workbuddy", "codebuddy",      "zcode",  "qoder"};

// Whether a tool is shown: its flag, true for every tool when `visible` is absent and for an
// id without a flag.
bool is_app_visible(const std::optional<VisibleApps>& visible, std::string_view app_id);
inline bool is_app_visible(const std::optional<VisibleApps>& visible, models::AppType app) {
  return is_app_visible(visible, models::app_type_id(app));
}

// Record descriptor (reading and writing go through the record framework).
const models::RecordDesc<VisibleApps>& record_desc(models::Tag<VisibleApps>);

}  // namespace tallowby::settings

TALLOWBY_RECORD_EXTERN(::tallowby::settings::VisibleApps);
