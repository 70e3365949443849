#pragma once
// The small readers of the values in CodeBuddy's files: times (RFC 3339 text, or a count of
// seconds below 1e12, else milliseconds), positive numbers and non-blank strings. Each takes a
// member that may be missing (null pointer).

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tallowby::services::accounts::codebuddy {

// A number (or a numeric string) that is finite and above zero.
std::optional<double> json_positive_number(const json::Value* value);
// A string that is not blank; returned untrimmed.
std::optional<std::string> json_nonblank_string(const json::Value* value);
// Unix milliseconds of a time value.
std::optional<std::int64_t> parse_codebuddy_time_millis(const json::Value* value);
// `base` + `seconds` x 1000, saturating at the largest 64-bit integer.
std::int64_t add_seconds_millis(std::int64_t base, double seconds);
// A double cut toward zero into 64 bits, saturating at both ends.
std::int64_t saturate_to_int64(double v);

}  // namespace tallowby::services::accounts::codebuddy
