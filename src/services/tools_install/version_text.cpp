/*
 * Finds, parses and orders version texts. The comparison helpers all go through
 * parse_tool_version, so a text it refuses is never ordered before or after another. Parsing drops
 * build metadata, which means two versions that differ only there compare as equal.
 */
#include "services/tools_install/version_text.hpp"

#include <re2/re2.h>

#include <cstdlib>

#include "core/unicode.hpp"

namespace tallowby::services::tools_install {

namespace {

// Compiled once, on first use, and shared by later calls.
const re2::RE2& version_pattern() {
  static const re2::RE2 kPattern(R"((\d+\.\d+\.\d+(-[\w.]+)?(\+[\w.-]+)?))");
  if (!kPattern.ok()) {
    std::abort();  // "Invalid version regex": a programming error
  }
  return kPattern;
}

// Searched in the build part after '+'. The words must fill a whole dot-separated piece: "dev.3"
// matches and "devel" does not. A commit form such as "5.g1a2b" must stand at the start.
const re2::RE2& dev_local_pattern() {
  static const re2::RE2 kPattern(
      R"((?i)^\d+\.g[0-9a-f]{4,}|(^|\.)(canary|nightly|dev|dirty|snapshot)(\.|$))");
  if (!kPattern.ok()) {
    std::abort();  // "Invalid dev-local regex"
  }
  return kPattern;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of 5
    // reaches UINT64_MAX and is accepted, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string extract_version_text(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (version_pattern().Match(input, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return std::string(match.data(), match.size());
  }
  return std::string(text);
}

// Example: "1.2.3-beta.1+b5" gives 1, 2, 3 with pre-release pieces "beta" and "1". The '+' is cut
// first, so a hyphen inside the build metadata is not taken for the start of a pre-release.
std::optional<ParsedVersion> parse_tool_version(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  const auto plus = t.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = t.substr(plus + 1);
    if (re2::RE2::PartialMatch(re2::StringPiece(build.data(), build.size()), dev_local_pattern())) {
      return std::nullopt;
    }
    t = t.substr(0, plus);
  }
  std::string_view core_part = t;
  std::optional<std::string_view> pre;
  if (const auto dash = t.find('-'); dash != std::string_view::npos) {
    core_part = t.substr(0, dash);
    pre = t.substr(dash + 1);
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto dot = core_part.find('.', start);
    pieces.push_back(core_part.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  // "1.2" stops here with two pieces; "v1.2.3" has three but fails below, because "v1" is not a
  // number.
  if (pieces.size() != 3) {
    return std::nullopt;
  }
  ParsedVersion v;
  auto a = parse_u64(pieces[0]);
  auto b = parse_u64(pieces[1]);
  auto c = parse_u64(pieces[2]);
  if (!a || !b || !c) {
    return std::nullopt;
  }
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (pre) {
    std::size_t s = 0;
    for (;;) {
      const auto dot = pre->find('.', s);
      v.pre.emplace_back(pre->substr(s, dot == std::string_view::npos ? dot : dot - s));
      if (dot == std::string_view::npos) {
        break;
      }
      s = dot + 1;
    }
  }
  return v;
}

std::optional<std::strong_ordering> compare_tool_versions(std::string_view a, std::string_view b) {
  auto x = parse_tool_version(a);
  auto y = parse_tool_version(b);
  if (!x || !y) {
    return std::nullopt;
  }
  if (auto c = std::tie(x->major, x->minor, x->patch) <=> std::tie(y->major, y->minor, y->patch);
      c != 0) {
    return c;
  }
  // With equal numbers a release beats its pre-releases, so 1.2.0-rc.1 orders before 1.2.0.
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() && y->pre.empty()) {
      return std::strong_ordering::equal;
    }
    return x->pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(x->pre.size(), y->pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto nx = parse_u64(x->pre[i]);
    const auto ny = parse_u64(y->pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    // Numeric pieces compare by value, which puts beta.9 before beta.10, and a number orders
    // before a word. A digit string too large for 64 bits is compared as text.
    if (nx && ny) {
      c = *nx <=> *ny;
    } else if (nx) {
      c = std::strong_ordering::less;
    } else if (ny) {
      c = std::strong_ordering::greater;
    } else {
      c = x->pre[i].compare(y->pre[i]) <=> 0;
    }
    if (c != 0) {
      return c;
    }
  }
  // When all shared pieces are equal the shorter list comes first: rc before rc.1.
  return x->pre.size() <=> y->pre.size();
}

// Returns the text exactly as given, including build metadata. A year-style version such as
// 2025.1.0 parses but is refused for its major part.
std::optional<std::string> accept_published_version(std::string_view text) {
  auto v = parse_tool_version(text);
  if (!v || v->major > 999) {
    return std::nullopt;
  }
  return std::string(text);
}

// False also covers texts that cannot be compared, so a false answer does not mean that a is equal
// to or newer than b.
bool version_less(std::string_view a, std::string_view b) {
  auto c = compare_tool_versions(a, b);
  return c && *c == std::strong_ordering::less;
}

bool version_greater(std::string_view a, std::string_view b) {
  auto c = compare_tool_versions(a, b);
  return c && *c == std::strong_ordering::greater;
}

}  // namespace tallowby::services::tools_install
