#pragma once
// The quick panel's own labels, sent to its page with every placement, in the eight interface
// languages. The page fills "{when}", "{n}" and "{count}" itself.

#include <array>
#include <cstddef>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::services::tray {

inline constexpr std::size_t kPanelTextCount = 17;

// The keys, in the order the page receives them.
inline constexpr std::array<std::string_view, kPanelTextCount> kPanelTextKeys = {
    "switchProvider", "searchPlaceholder", "inUse",        "noMatch",        "openMain",
    "quit",           "settings",          "lightweightMode", "openPanel",   "configTab",
    "usageTab",       "resetsIn",          "durationDays", "durationHours", "durationMinutes",
    "durationSep",    "resetCredits"};

struct PanelTexts {
  std::array<std::string_view, kPanelTextCount> texts{};
  std::string_view get(std::string_view key) const;
};

// "zh-TW", "en", "tr", "de", "ru", "ko" and "ja" (compared exactly) select their table; every
// other code, "zh" included, selects Simplified Chinese.
PanelTexts panel_texts_for(std::string_view language);

// The texts as one object, keys in the order above.
json::Value panel_texts_json(const PanelTexts& texts);

}  // namespace tallowby::services::tray
