/*
 * Works out from one UsageData row either the tray's usage line or its quota window, keeping
 * nothing between calls. The usage line comes from the first case that fits: invalid row, request
 * quota, remaining, used. Figures are formatted first and then put into the caller's text in place
 * of {value}. A quota window needs a plan name from the table below, and its reset time is dug out
 * of the row's extra text.
 */
#include "models/tray_figures.hpp"

#include "models/value_readers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "core/rfc3339.hpp"

namespace tallowby::models {
namespace {

// The tray's window table, in its order of kinds.
constexpr std::string_view kQuotaTiers[] = {
    "five_hour",
    "weekly_limit",
    "seven_day",
    "seven_day_opus",
    "seven_day_sonnet",
    "seven_day_fable",
    "monthly",
    "30_day",
    "kimi_monthly_total",
    "kimi_monthly_code",
    "credits",
    "gemini_pro",
    "gemini_flash",
    "gemini_flash_lite",
    "premium",
    "agy_gemini_five_hour",
    "agy_gemini_weekly",
    "agy_third_party_five_hour",
    "agy_third_party_weekly",
    "agy_gemini_argon_weekly",
};


// The search resumes behind each placeholder in the source text, so a "{value}" inside the
// inserted value is not expanded again. Text without a placeholder comes back unchanged.
std::string fill_value(std::string_view text, std::string_view value) {
  constexpr std::string_view kPlaceholder = "{value}";
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(kPlaceholder); at != std::string_view::npos;
       at = text.find(kPlaceholder, start)) {
    out.append(text.substr(start, at - start));
    out.append(value);
    start = at + kPlaceholder.size();
  }
  out.append(text.substr(start));
  return out;
}

// A leading brace commits to JSON: if that fails to parse or lacks a string "resetsAt", the result
// is none and the date check is not tried. The "resetsAt" string is returned without being checked
// as a date.
std::optional<std::string> reset_of(std::string_view extra) {
  const std::string_view t = trim_ascii_space(extra);
  if (t.starts_with('{')) {
    auto v = json::parse(t);
    if (!v || !v->is_object()) {
      return std::nullopt;
    }
    auto it = v->find("resetsAt");
    if (it == v->end() || !it->is_string()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  if (core::parse_rfc3339(t)) {
    return std::string(t);
  }
  return std::nullopt;
}

}  // namespace

std::string format_tray_figure(double value, const std::optional<std::string>& unit) {
  // Rounded to zero shows as 0, so a tiny negative rest never reads "-0.00".
  if (std::round(value * 100.0) == 0.0) {
    // For -0.004 the product -0.4 rounds to negative zero, which equals 0.0, so "0.00" is printed.
    value = 0.0;
  }
  std::string out = fmt::format("{:.2f}", value);
  if (unit) {
    const std::string_view u = trim_ascii_space(*unit);
    if (!u.empty()) {
      out += ' ';
      out.append(u);
    }
  }
  return out;
}

std::optional<TrayUsageLine> tray_usage_line(const UsageData& row, const TrayUsageTexts& texts,
                                             const TrayPercentLineBuilder& percent_line) {
  // Tested before the figures, so whatever amounts an invalid row carries are ignored.
  if (row.is_valid == false) {
    return TrayUsageLine{texts.invalid_usage, std::nullopt, -1.0};
  }
  if (row.unit == "requests" && row.total && row.remaining && *row.total != -1.0 &&
      *row.total > 0.0) {
    // A total of 200 with 50 remaining gives 150 / 200 * 100 = 75 percent used.
    const double percent = (*row.total - *row.remaining) / *row.total * 100.0;
    return percent_line(texts.percentage, "Credits", percent);
  }
  if (row.remaining) {
    const std::string figure = format_tray_figure(*row.remaining, row.unit);
    TrayUsageLine line;
    line.text = fill_value(texts.remaining, figure);
    // At zero or below, the line keeps its text but has no value_text, and level stays at its
    // default 0.
    if (*row.remaining > 0.0) {
      line.value_text = figure;
      line.level = std::numeric_limits<double>::infinity();
    }
    return line;
  }
  if (row.used) {
    return TrayUsageLine{fill_value(texts.used, format_tray_figure(*row.used, row.unit)),
                         std::nullopt, std::numeric_limits<double>::infinity()};
  }
  return std::nullopt;
}

bool is_known_quota_tier(std::string_view name) {
  return std::find(std::begin(kQuotaTiers), std::end(kQuotaTiers), name) != std::end(kQuotaTiers);
}

std::optional<TrayQuotaWindow> tray_quota_window(const UsageData& row) {
  // The negated comparison also turns away a NaN total, and it keeps the division below from
  // dividing by zero.
  if (!row.plan_name || !is_known_quota_tier(*row.plan_name) || !row.used || !row.total ||
      !(*row.total > 0.0)) {
    return std::nullopt;
  }
  TrayQuotaWindow window;
  window.name = *row.plan_name;
  // Not clamped: 30 used of 120 is 25, and 150 of 120 is 125.
  window.percent_used = *row.used / *row.total * 100.0;
  if (row.extra) {
    window.reset = reset_of(*row.extra);
  }
  return window;
}

}  // namespace tallowby::models
