#pragma once
// The texts the tray puts into its menu, its tooltip and its quota lines, in the eight interface
// languages, and the two small text operations the rest of the tray uses on them.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowby::services::tray {

enum class TrayLanguage { En, Zh, ZhTw, Ja, Ko, De, Ru, Tr };

// "zh-TW", "en", "ko", "de", "ru", "tr" and "ja" (exactly, case-sensitive) select their
// language; anything else, "zh" included, selects Simplified Chinese.
TrayLanguage tray_language_for(std::string_view code);

// The language of the `language` setting when it is set, else of the system's locale (so a
// fresh home under an English locale gets the English tray the window shows).
TrayLanguage tray_language_of_setting(const std::optional<std::string>& setting);

inline constexpr std::size_t kTrayTextCount = 65;

// Indices of the texts other modules name.
enum TrayText : std::size_t {
  kOpenMain = 0,
  kOpenWebsite = 1,
  kLightweightMode = 2,
  kQuit = 3,
  kQuitStopsRouting = 4,
  kRestartToUpdate = 5,
  kProjects = 6,
  kNoProject = 7,
  kHeaderDirect = 8,
  kHeaderRouting = 9,
  kHeaderFailover = 10,
  kHeaderAggregationNoDefault = 11,
  kHeaderAggregationDefault = 12,
  kAdditiveHint = 13,
  kAdditiveUnreadable = 14,
  kAdditiveCount = 15,
  kAdditiveListed = 16,
  kFailoverAutomatic = 17,
  kModeRouting = 18,
  kModeAggregation = 19,
  kSuffixNeedsRoute = 20,
  kSuffixOfficialNoRoute = 21,
  kSuffixDirectOnly = 22,
  kOpenAppPage = 23,
  kAddProvider = 24,
  kAlmostOut = 25,
  kNeedsAttention = 26,
  kProblemProxyDown = 27,
  kProblemReconnect = 28,
  kProblemSwitch = 29,
  kMoreProblems = 30,
  kTooltipProblem = 31,
  kFeedbackSwitched = 32,
  kQuotaLineLeft = 53,
  kQuotaLineUsed = 54,
  kQuotaLineUsedUp = 55,
  kQuotaUnavailable = 59,
  kResetOtherDay = 62,
  kResetSameDay = 63,
  kResetDateFormat = 64,
};

// One language's set, plus whether quota lines show the used share (`quotaDisplay` "used").
struct TrayTexts {
  std::array<std::string_view, kTrayTextCount> texts{};
  bool shows_used = false;
  std::string_view operator[](std::size_t i) const { return texts[i]; }
};

TrayTexts tray_texts(TrayLanguage language, bool shows_used);

using TemplateValues = std::vector<std::pair<std::string_view, std::string_view>>;

// Each "{name}" of the pairs, in pair order, replaced everywhere; other placeholders stay.
std::string fill_tray_template(std::string_view text, const TemplateValues& values);

// The label, then one space when its last character is an ASCII letter or digit.
std::string label_with_space(std::string_view label);

// `fill_tray_template` with labelSp and label first, then the further pairs.
std::string fill_label_template(std::string_view text, std::string_view label,
                                const TemplateValues& more = {});

// Trimmed of Unicode white space; longer than `limit` characters, its first limit - 1 and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace tallowby::services::tray
