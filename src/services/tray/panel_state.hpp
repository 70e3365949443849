#pragma once
// The quick panel's document: one card per listed tool (current provider, routing mode, quota,
// and the rows made from the tool's tray menu items), the update entry, problems, the feedback
// line, lightweight mode and the quit hint, written with its keys in a fixed order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "services/tray/entries.hpp"
#include "services/tray/model.hpp"
#include "services/tray/quota_lines.hpp"
#include "services/tray/texts.hpp"

namespace tallowby::services::provider {
class UsageCache;
}

namespace tallowby::services::tray {

// {"text", "shortLabel" (only when present), "left", "warn", "resetsAt", "emphasis"}: "left" is
// the remaining share clamped to 0..100, null when it is not finite; "warn" below 20.
json::Value panel_quota_line_json(const QuotaLine& line);

// {"lines", "note", "resetCredits", "showsUsed" (only when true)}; null for no quota. A failed
// query has no lines and the unavailable note.
json::Value panel_quota_json(const TrayTexts& texts, const TrayQuotaDisplay& quota,
                             std::optional<std::uint64_t> reset_credits);

// What a card's rows are made with.
struct PanelRowSources {
  std::string app_id;
  std::optional<std::string> add_id;              // "nav:add:<app>" when the tool has none
  const std::vector<models::Provider>* providers;  // the tool's cards, read for this state
  const std::vector<TrayProviderEntry>* entries;   // the model's entries (their detail lines)
  // The provider's quota block (null when it has none).
  std::function<json::Value(const models::Provider&)> provider_quota;
};

// One menu item as a panel row; none for a nested submenu and for the add entry (whose text
// then goes into `add_text`).
std::optional<json::Value> menu_entry_to_panel_row(const TrayItem& item,
                                                   const PanelRowSources& sources,
                                                   std::string& add_text);

struct PanelStateInputs {
  const TrayTexts& texts;
  const TrayModel& model;
  bool lightweight = false;
  // The tool's cards, read again for the rows and the quota source.
  std::function<Result<std::vector<models::Provider>>(models::AppType)> providers;
  const provider::UsageCache* usage_cache = nullptr;  // none: no provider quotas
  std::optional<std::string> xai_default{};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The whole document; a failed provider read ends it with that error.
Result<json::Value> build_tray_panel_state(const PanelStateInputs& inputs);

}  // namespace tallowby::services::tray
