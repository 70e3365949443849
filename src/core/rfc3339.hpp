#pragma once
// RFC 3339 date-time text: the reader used wherever a record or a reply carries a moment as
// text, and the UTC form the program writes.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tallowby::core {

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t"/"z" and a blank for "T" also
// accepted) into a UTC instant; an instant the clock cannot hold (before 1678 or after 2261) is
// out of range. Failures: "premature end of input", "input contains invalid
// characters", "trailing input", "input is out of range".
std::expected<std::chrono::system_clock::time_point, std::string> parse_rfc3339(
    std::string_view text);
// The same text's instant in whole seconds since 1970 (floored), for any four-digit year.
std::expected<std::int64_t, std::string> rfc3339_unix_seconds(std::string_view text);
// How the UTC offset is written: "Z" or "+00:00".
enum class UtcSuffix { Z, PlusZero };
// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z" (or "+00:00"): the fewest fraction digits
// that show the instant exactly.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when,
                               UtcSuffix suffix = UtcSuffix::Z);

}  // namespace tallowby::core
