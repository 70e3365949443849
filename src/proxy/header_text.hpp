#pragma once
// Header values as log lines may show them: only printable ASCII and tabs, and long values cut.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::proxy {

// Every byte is printable ASCII (0x20-0x7E) or a tab.
bool is_printable_header_value(std::string_view value);

inline constexpr std::size_t kHeaderExcerptChars = 160;

// The value for the debug header summary: nothing when it is not printable, else its first 160
// characters, with "…" after them when it is longer.
std::optional<std::string> header_value_excerpt(std::string_view value);

}  // namespace tallowby::proxy
