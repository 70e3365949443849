#include "models/tray_figures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tallowby::models {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const TrayUsageTexts kTexts{"Usage unavailable", "Left: {value}", "Used: {value} ({value})",
                            "{label} {value}%"};

// Records what it was asked and answers a recognisable line.
TrayUsageLine percent_builder(std::string_view text, std::string_view label, double percent) {
  return TrayUsageLine{std::string(text) + "|" + std::string(label), std::nullopt, percent};
}

UsageData row(std::optional<double> total, std::optional<double> used,
              std::optional<double> remaining, std::optional<std::string> unit = std::nullopt) {
  UsageData r;
  r.total = total;
  r.used = used;
  r.remaining = remaining;
  r.unit = std::move(unit);
  return r;
}

TEST(TrayUsageLine, FiguresAndTheirLevels) {
  struct Case {
    const char* name;
    UsageData data;
    std::optional<TrayUsageLine> want;
  };
  UsageData invalid = row(10, 1, 9);
  invalid.is_valid = false;
  UsageData valid_flag = row(std::nullopt, std::nullopt, 5.5, "  USD ");
  valid_flag.is_valid = true;
  const Case cases[] = {
      {"invalid row", invalid, TrayUsageLine{"Usage unavailable", std::nullopt, -1.0}},
      {"requests become a percentage", row(200, std::nullopt, 50, "requests"),
       TrayUsageLine{"{label} {value}%|Credits", std::nullopt, 75.0}},
      {"requests with total -1 fall through", row(-1, std::nullopt, 50, "requests"),
       TrayUsageLine{"Left: 50.00 requests", "50.00 requests", kInf}},
      {"requests with total 0 fall through", row(0, std::nullopt, 0, "requests"),
       TrayUsageLine{"Left: 0.00 requests", std::nullopt, 0.0}},
      {"unit other than requests", row(200, std::nullopt, 50, "Requests"),
       TrayUsageLine{"Left: 50.00 Requests", "50.00 Requests", kInf}},
      {"absent validity counts as valid; unit trimmed", valid_flag,
       TrayUsageLine{"Left: 5.50 USD", "5.50 USD", kInf}},
      {"tiny positive rest shows 0 but keeps its value text",
       row(std::nullopt, std::nullopt, 0.004), TrayUsageLine{"Left: 0.00", "0.00", kInf}},
      {"tiny negative rest never shows -0", row(std::nullopt, std::nullopt, -0.004),
       TrayUsageLine{"Left: 0.00", std::nullopt, 0.0}},
      {"blank unit left out", row(std::nullopt, std::nullopt, 3, "  "),
       TrayUsageLine{"Left: 3.00", "3.00", kInf}},
      {"used only; every placeholder filled", row(std::nullopt, 1.235, std::nullopt, "GB"),
       TrayUsageLine{"Used: 1.24 GB (1.24 GB)", std::nullopt, kInf}},
      {"nothing to show", row(10, std::nullopt, std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_usage_line(c.data, kTexts, percent_builder), c.want) << c.name;
  }
}

TEST(TrayQuotaWindow, KnownWindowsAndTheirReset) {
  auto window_row = [](const char* name, std::optional<double> used, std::optional<double> total,
                       std::optional<std::string> extra) {
    UsageData r;
    r.plan_name = name;
    r.used = used;
    r.total = total;
    r.extra = std::move(extra);
    return r;
  };
  struct Case {
    const char* name;
    UsageData data;
    std::optional<TrayQuotaWindow> want;
  };
  const Case cases[] = {
      {"plain window", window_row("five_hour", 25, 200, std::nullopt),
       TrayQuotaWindow{std::nullopt, "five_hour", 12.5}},
      {"reset from a JSON extra", window_row("seven_day", 1, 4, R"( {"resetsAt":"tomorrow"} )"),
       TrayQuotaWindow{"tomorrow", "seven_day", 25.0}},
      {"numeric resetsAt gives no reset", window_row("premium", 1, 4, R"({"resetsAt":17})"),
       TrayQuotaWindow{std::nullopt, "premium", 25.0}},
      {"JSON array extra gives no reset", window_row("premium", 1, 4, "{]"),
       TrayQuotaWindow{std::nullopt, "premium", 25.0}},
      {"RFC 3339 extra", window_row("credits", 0, 1, " 2025-01-01T00:00:00Z "),
       TrayQuotaWindow{"2025-01-01T00:00:00Z", "credits", 0.0}},
      {"other plain extra", window_row("credits", 0, 1, "next Monday"),
       TrayQuotaWindow{std::nullopt, "credits", 0.0}},
      {"used above total", window_row("agy_gemini_argon_weekly", 3, 2, std::nullopt),
       TrayQuotaWindow{std::nullopt, "agy_gemini_argon_weekly", 150.0}},
      {"other letter case is unknown", window_row("Five_Hour", 1, 2, std::nullopt), std::nullopt},
      {"unknown name", window_row("daily", 1, 2, std::nullopt), std::nullopt},
      {"zero total", window_row("monthly", 1, 0, std::nullopt), std::nullopt},
      {"no used", window_row("monthly", std::nullopt, 5, std::nullopt), std::nullopt},
      {"no total", window_row("monthly", 1, std::nullopt, std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_quota_window(c.data), c.want) << c.name;
  }
  EXPECT_FALSE(tray_quota_window(UsageData{}));
}

}  // namespace
}  // namespace tallowby::models
