#pragma once
// Version texts of the tool layer: finding one in `--version` output or a release name,
// parsing, ordering (pre-releases before their release), and which published texts are believed.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::services::tools_install {

struct ParsedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  friend bool operator==(const ParsedVersion&, const ParsedVersion&) = default;
};

// The leftmost `\d+\.\d+\.\d+(-[\w.]+)?(\+[\w.-]+)?` match, else the whole text.
std::string extract_version_text(std::string_view text);
// Three decimal parts, an optional pre-release; build metadata dropped, and a development or
// local build (canary, nightly, dev, dirty, snapshot, git-describe) refused.
std::optional<ParsedVersion> parse_tool_version(std::string_view text);
// None when either does not parse.
std::optional<std::strong_ordering> compare_tool_versions(std::string_view a, std::string_view b);
// The text when it parses with a major part of at most 999.
std::optional<std::string> accept_published_version(std::string_view text);

// Whether `a` orders before / after `b` (false when not comparable).
bool version_less(std::string_view a, std::string_view b);
bool version_greater(std::string_view a, std::string_view b);

}  // namespace tallowby::services::tools_install
