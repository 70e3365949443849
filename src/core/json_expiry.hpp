#pragma once
// Expiry times as saved sign-in files write them (a date-time text, or a count of seconds or
// milliseconds), the test whether one has passed, and the current time as Unix seconds and
// milliseconds. The quota readers of the tools' sign-ins use them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::core {

// The current time in whole Unix seconds / milliseconds; 0 for a clock before 1970.
std::int64_t now_unix_seconds();
std::int64_t now_unix_millis();

// A date-time text: RFC 3339, else "YYYY-MM-DDTHH:MM:SS[.fraction]" without a zone, read as
// UTC. Whole Unix seconds (rounded down), or none when the text is neither.
std::optional<std::int64_t> datetime_text_unix_seconds(std::string_view text);

// The moment in whole Unix seconds: such a text, or a non-negative integer (seconds up to
// 1,000,000,000,000, milliseconds above, divided by 1000). Anything else (a fraction, a
// negative number, another type) is none.
std::optional<std::int64_t> json_expiry_seconds(const json::Value& value);

// True when the value names a moment strictly before `now_seconds`; a value that is no moment
// has not passed.
bool json_expiry_passed(const json::Value& value, std::int64_t now_seconds);

}  // namespace tallowby::core
