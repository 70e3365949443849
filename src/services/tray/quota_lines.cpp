/*
 * Turns quota figures into the tray's text lines and picks the one note about an unavailable quota
 * or a coming reset. known_tier_lines reduces the raw tiers to at most one line per group and has
 * quota_line word each of them. quota_reset_note then works on finished lines, reading the rounded
 * remaining share, label and reset time stored there.
 */
#include "services/tray/quota_lines.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>

#include "core/rfc3339.hpp"

namespace tallowby::services::tray {

namespace {

// Ties a tier name to its labels; label_text is an index into TrayTexts, so it must follow changes
// in the order of those texts.
struct TierId {
  std::string_view id;
  std::string_view short_label;
  std::size_t label_text;
};
// Tiers that compete for a single line.
struct Group {
  std::vector<TierId> ids;
};

// The order of the groups is the order of the lines shown. The list is built once and stays alive,
// so pointers into it remain valid.
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {{{"five_hour", "5h", 36}}},
      {{{"weekly_limit", "7d", 37},
        {"seven_day", "7d", 37},
        {"seven_day_opus", "7d", 37},
        {"seven_day_sonnet", "7d", 37}}},
      {{{"seven_day_fable", "Fable", 38}}},
      {{{"monthly", "Mo", 39}, {"30_day", "30d", 42}}},
      {{{"kimi_monthly_total", "Mo total", 40}}},
      {{{"kimi_monthly_code", "Mo code", 41}}},
      {{{"credits", "", 43}}},  // the short label is the translated label
      {{{"gemini_pro", "Pro", 44}}},
      {{{"gemini_flash", "Flash", 45}}},
      {{{"gemini_flash_lite", "Lite", 46}}},
      {{{"premium", "Credits", 47}}},
      {{{"agy_gemini_five_hour", "Gemini 5h", 48}}},
      {{{"agy_gemini_weekly", "Gemini 7d", 49}}},
      {{{"agy_third_party_five_hour", "Claude 5h", 50}}},
      {{{"agy_third_party_weekly", "Claude 7d", 51}}},
      {{{"agy_gemini_argon_weekly", "Argon 7d", 52}}},
  };
  return g;
}

std::tm local_tm(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// strftime returns 0 when the result does not fit the buffer, which gives an empty string.
std::string format_tm(const char* format, const std::tm& tm) {
  std::array<char, 128> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), format, &tm);
  return std::string(buf.data(), n);
}

}  // namespace

QuotaLine quota_line(const TrayTexts& texts, std::string_view label, std::string_view short_label,
                     double utilization, std::optional<std::string> resets_at) {
  // Rounded before the used-up test: 99.6 used leaves 0.4, which becomes 0 and reads as used up,
  // while 99.5 still leaves 1. Use above 100 is raised to 0 left.
  double remaining = std::round(100.0 - utilization);
  if (remaining < 0) {
    remaining = 0;
  }
  std::string text;
  if (remaining <= 0) {
    text = fill_label_template(texts[kQuotaLineUsedUp], label);
  } else {
    // Taken from the rounded share so both wordings agree: 84.6 used is stored as 15 left and
    // shown as 85 used.
    const double shown = texts.shows_used ? 100.0 - remaining : remaining;
    const std::string value = fmt::format("{:.0f}", shown);
    text = fill_label_template(texts[texts.shows_used ? kQuotaLineUsed : kQuotaLineLeft], label,
                               {{"value", value}});
  }
  return QuotaLine{.text = std::move(text),
                   .resets_at = std::move(resets_at),
                   .emphasis = std::nullopt,
                   .remaining = remaining,
                   .label = std::string(label),
                   .short_label = std::string(short_label)};
}

// The most used tier speaks for its group: with "seven_day" at 40 and "seven_day_opus" at 75, the
// single 7d line shows 75. On a tie the later tier wins, and names outside the groups are dropped.
std::vector<QuotaLine> known_tier_lines(const TrayTexts& texts,
                                        const std::vector<QuotaTierView>& tiers) {
  std::vector<QuotaLine> lines;
  for (const Group& group : groups()) {
    const QuotaTierView* best = nullptr;
    const TierId* best_id = nullptr;
    for (const QuotaTierView& tier : tiers) {
      // A NaN taken as best would block the tiers after it, since comparisons with NaN are false.
      if (!std::isfinite(tier.utilization)) {
        continue;
      }
      for (const TierId& id : group.ids) {
        if (tier.name == id.id && (best == nullptr || tier.utilization >= best->utilization)) {
          best = &tier;
          best_id = &id;
        }
      }
    }
    if (best != nullptr) {
      const std::string_view label = texts[best_id->label_text];
      const std::string_view short_label =
          best_id->short_label.empty() ? label : best_id->short_label;
      lines.push_back(quota_line(texts, label, short_label, best->utilization, best->resets_at));
    }
  }
  return lines;
}

std::optional<std::string> quota_reset_note(const TrayTexts& texts, const TrayQuotaDisplay& quota,
                                            std::chrono::system_clock::time_point now) {
  if (quota.kind == TrayQuotaDisplay::Kind::Error) {
    // The texts for the error kinds must stand next to each other, starting at kQuotaUnavailable.
    return std::string(texts[kQuotaUnavailable + quota.error_kind]);
  }
  if (quota.kind == TrayQuotaDisplay::Kind::None) {
    return std::nullopt;
  }
  const QuotaLine* candidate = nullptr;
  // Finds the line with the least left among those below 20; with 15 and 8 it takes 8, and of
  // equal lines the first.
  for (const QuotaLine& line : quota.lines) {
    if (line.remaining < 20 && (candidate == nullptr || line.remaining < candidate->remaining)) {
      candidate = &line;
    }
  }
  // The lowest line alone decides: if it lacks a label or reset time there is no note, even when
  // another low line has both.
  if (candidate == nullptr || !candidate->label || !candidate->resets_at) {
    return std::nullopt;
  }
  const auto reset = core::parse_rfc3339(*candidate->resets_at);
  if (!reset || *reset <= now) {
    return std::nullopt;
  }
  const std::tm reset_tm = local_tm(std::chrono::system_clock::to_time_t(*reset));
  const std::tm now_tm = local_tm(std::chrono::system_clock::to_time_t(now));
  // Compares local calendar days, not hours: at 23:50 a reset at 00:10 already gets the dated
  // form. The year is needed because tm_yday repeats.
  const bool same_day = reset_tm.tm_year == now_tm.tm_year && reset_tm.tm_yday == now_tm.tm_yday;
  // Copied into a string because strftime needs a terminated format, which a view does not
  // promise.
  const std::string date_format(texts[kResetDateFormat]);
  const std::string when = format_tm(same_day ? "%H:%M" : date_format.c_str(), reset_tm);
  return fill_label_template(texts[same_day ? kResetSameDay : kResetOtherDay], *candidate->label,
                             {{"when", when}});
}

}  // namespace tallowby::services::tray
