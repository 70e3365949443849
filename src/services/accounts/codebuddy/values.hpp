#pragma once
// The small readers of the values in CodeBuddy's files: times (RFC 3339 text, or a count of
// seconds below 1e12, else milliseconds), positive numbers and non-blank strings. Each takes a
// member that may be missing (null pointer). Also the two small file-side helpers the CodeBuddy
// and WorkBuddy accounts share.

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (always three fraction digits): the stamp
// of the logged-out markers.
std::string rfc3339_millis_now();
// Whether anything (file, folder, link) stands at `path`.
bool entry_exists(const std::filesystem::path& path);
// The last modification of what stands at `path` (links not followed); none when unreadable.
std::optional<std::chrono::system_clock::time_point> entry_modified(
    const std::filesystem::path& path);

}  // namespace tallowby::services::accounts::codebuddy
