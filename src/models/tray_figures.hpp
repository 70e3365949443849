#pragma once
// What one tray menu line shows for a usage figure or a plan's quota window, computed from a
// UsageData row. The tray builds its menu from these; the texts come from its own table of
// the current language and reach here as TrayUsageTexts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/usage_script.hpp"

namespace tallowby::models {

struct TrayUsageLine {
  std::string text;
  std::optional<std::string> value_text;  // the formatted figure shown beside the text
  // -1 for an invalid row, 0 when nothing remains, +infinity for a plain figure, or the level
  // the percentage builder sets.
  double level = 0.0;

  friend bool operator==(const TrayUsageLine&, const TrayUsageLine&) = default;
};

// The tray texts these lines use; the first three carry the placeholder {value}.
struct TrayUsageTexts {
  std::string invalid_usage;
  std::string remaining;
  std::string used;
  std::string percentage;
};

// The tray's percentage line builder: (percentage text, label, percent used) -> line.
using TrayPercentLineBuilder = std::function<TrayUsageLine(
    std::string_view percentage_text, std::string_view label, double percent_used)>;

// Two decimals (a value that rounds to zero is 0, never -0), then " <unit>" when the trimmed
// unit is not empty.
std::string format_tray_figure(double value, const std::optional<std::string>& unit);

// The line of one usage figure, or none when the row has neither `remaining` nor `used`. A
// "requests" row with a positive total becomes a percentage line labelled "Credits".
std::optional<TrayUsageLine> tray_usage_line(const UsageData& row, const TrayUsageTexts& texts,
                                             const TrayPercentLineBuilder& percent_line);

struct TrayQuotaWindow {
  std::optional<std::string> reset;  // when the window resets, as the row gave it
  std::string name;                  // the row's planName
  double percent_used = 0.0;

  friend bool operator==(const TrayQuotaWindow&, const TrayQuotaWindow&) = default;
};

// Exactly (case-sensitive) one of the quota window names the tray knows.
bool is_known_quota_tier(std::string_view name);

// A known window with `used` and a positive `total`; the reset is the "resetsAt" string of a
// JSON-object `extra`, or a plain `extra` that reads as an RFC 3339 date-time.
std::optional<TrayQuotaWindow> tray_quota_window(const UsageData& row);

}  // namespace tallowby::models
