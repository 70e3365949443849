#pragma once
// Quota windows as the tray shows them: one short line per known window group, and the note
// saying when the most exhausted window resets once less than 20 % remains.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/tray/texts.hpp"

namespace tallowby::services::tray {

struct QuotaTierView {
  std::string name;
  double utilization = 0.0;  // percent used
  std::optional<std::string> resets_at;
};

struct QuotaLine {
  std::string text;
  std::optional<std::string> resets_at;
  std::optional<std::string> emphasis;
  double remaining = 0.0;
  std::optional<std::string> label;
  std::optional<std::string> short_label;
  friend bool operator==(const QuotaLine&, const QuotaLine&) = default;
};

// What a tool's quota shows: nothing, lines, or a failed query (kind 0 plain, 1 sign-in
// expired, 2 token refresh pending).
struct TrayQuotaDisplay {
  enum class Kind : std::uint8_t { None, Lines, Error };
  Kind kind = Kind::None;
  std::vector<QuotaLine> lines;
  std::uint8_t error_kind = 0;

  static TrayQuotaDisplay none() { return {}; }
  static TrayQuotaDisplay of_lines(std::vector<QuotaLine> lines) {
    return lines.empty() ? TrayQuotaDisplay{} : TrayQuotaDisplay{Kind::Lines, std::move(lines), 0};
  }
  static TrayQuotaDisplay error(std::uint8_t kind) { return {Kind::Error, {}, kind}; }
  friend bool operator==(const TrayQuotaDisplay&, const TrayQuotaDisplay&) = default;
};

// One line: remaining = round(100 - utilization), at least 0; "used up" at 0, else the left
// or used form by `texts.shows_used`.
QuotaLine quota_line(const TrayTexts& texts, std::string_view label, std::string_view short_label,
                     double utilization, std::optional<std::string> resets_at);

// One line per known group, in group order, from the group's most used finite tier (the later
// one on a tie).
std::vector<QuotaLine> known_tier_lines(const TrayTexts& texts,
                                        const std::vector<QuotaTierView>& tiers);

// The reset note of the most exhausted line below 20 % remaining (the first of equals), or the
// error text; none when the reset time is missing, unreadable or not after `now`. Same local
// day: the time "%H:%M"; another day: the date in the language's format.
std::optional<std::string> quota_reset_note(const TrayTexts& texts, const TrayQuotaDisplay& quota,
                                            std::chrono::system_clock::time_point now);

}  // namespace tallowby::services::tray
