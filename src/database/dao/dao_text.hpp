#pragma once
// Small text and time helpers shared by the data-access files of this folder: Unicode
// white-space trimming (for stored URLs and option values) and the RFC 3339 UTC stamps that the
// proxy tables keep ("2026-01-02T03:04:05.123+00:00").

#include <chrono>
#include <string>
#include <string_view>

namespace tallowby::database::dao {

// `s` without Unicode White_Space at either end (UTF-8; ill-formed bytes are kept).
std::string_view trim_unicode_space(std::string_view s);

// RFC 3339 in UTC with the numeric offset "+00:00"; the fraction of a second in 3, 6 or 9
// digits as needed, none when it is zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
inline std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace tallowby::database::dao
