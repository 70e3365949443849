/*
 * Maps language tags to the interface's languages by comparing their leading subtags after
 * trimming and folding. The header function splits its input at commas, gives each tag a quality,
 * sorts by it and hands the tags one by one to the single-tag function until one is known.
 */
#include "core/language_tag.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace tallowby::core {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The quality of one Accept-Language entry's parameters ("q=0.8"), 1 without one, nothing
// when it does not read as a number from 0 to 1.
std::optional<double> quality(std::string_view params) {
  double q = 1.0;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trimmed(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      // The number must fill the whole value: "0.8x" stops the parse early, and the caller then
      // drops the entire entry.
      if (ec != std::errc{} || end != v.data() + v.size() || q < 0.0 || q > 1.0) {
        return std::nullopt;
      }
    }
  }
  return q;
}

}  // namespace

std::optional<std::string_view> interface_language_of_tag(std::string_view raw) {
  std::string tag = ascii_lower(trimmed(raw));
  std::ranges::replace(tag, '_', '-');
  // A code matches only up to a subtag boundary: "de" takes "de" and "de-at" but not "den".
  auto is = [&](std::string_view code) {
    return tag == code ||
           (tag.starts_with(code) && tag.size() > code.size() && tag[code.size()] == '-');
  };
  // Tested before the plain codes, because "zh" would match "zh-tw" as well.
  for (std::string_view traditional : {"zh-tw", "zh-hk", "zh-mo", "zh-hant"}) {
    if (is(traditional)) {
      return "zh-TW";
    }
  }
  static constexpr std::array<std::string_view, 7> kCodes = {"zh", "en", "de", "ja",
                                                             "ko", "ru", "tr"};
  for (std::string_view code : kCodes) {
    if (is(code)) {
      // The view is of a string literal, so it outlives the local `tag`.
      return code;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> interface_language_of_accept_language(std::string_view header) {
  std::vector<std::pair<double, std::string_view>> wanted;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    const size_t semi = entry.find(';');
    std::string_view tag = trimmed(entry.substr(0, semi));
    const std::optional<double> q = semi == std::string_view::npos
                                        ? std::optional<double>(1.0)
                                        : quality(entry.substr(semi + 1));
    if (!tag.empty() && q && *q > 0.0) {
      wanted.emplace_back(*q, tag);
    }
  }
  // Stable, so equal qualities keep the header's order. "fr, de;q=0.5, en;q=0.8" becomes fr, en,
  // de; fr is not an interface language, so the answer is en.
  std::ranges::stable_sort(wanted, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [q, tag] : wanted) {
    if (auto language = interface_language_of_tag(tag)) {
      return language;
    }
  }
  return std::nullopt;
}

}  // namespace tallowby::core
