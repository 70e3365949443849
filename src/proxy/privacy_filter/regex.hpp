#pragma once
// The privacy filter's use of RE2: compiling its fixed patterns and walking successive matches.
// RE2's \s, \w and \b are ASCII while the filter's own patterns are meant for Unicode text, so
// those patterns spell Unicode white space and word characters out as classes (below). Included
// by the filter's sources only.

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"

namespace tallowby::proxy::privacy_filter {

// Class bodies: Unicode white space and the characters of a Unicode word.
#define TALLOWBY_PF_WS "\\t-\\r\\x{85}\\p{Z}"
#define TALLOWBY_PF_WORD "\\pL\\pM\\p{Nd}\\p{Pc}"

std::shared_ptr<const RE2> compile_pattern(std::string_view pattern, bool case_insensitive = false);

// A pattern compiled on its first use, by whichever thread comes first; null when it does not
// compile. The rules' lead patterns are many, and most never run in a session.
class LazyPattern {
 public:
  explicit LazyPattern(std::string source) : source_(std::move(source)) {}
  const RE2* get() const {
    std::call_once(once_, [this] {
      auto re = compile_pattern(source_);
      if (re->ok()) {
        re_ = std::move(re);
      }
    });
    return re_.get();
  }

 private:
  std::string source_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const RE2> re_;  // set once, under `once_`
};

// The capture groups of one match; group 0 is the whole match, a group that did not take part
// has a null data pointer.
using Groups = std::vector<re2::StringPiece>;

inline std::size_t offset_of(std::string_view text, re2::StringPiece g) {
  return static_cast<std::size_t>(g.data() - text.data());
}

// Calls `f(groups)` for each match from left to right; the next search starts at the end of the
// previous match (one character further after an empty match), whatever `f` made of it.
template <class F>
void for_each_match(const RE2& re, std::string_view text, F&& f) {
  const int n = re.NumberOfCapturingGroups() + 1;
  Groups groups(static_cast<std::size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    const std::size_t start = offset_of(text, groups[0]);
    const std::size_t end = start + groups[0].size();
    f(groups);
    if (end > start) {
      pos = end;
    } else if (end >= text.size()) {
      break;
    } else {
      const std::size_t len = core::utf8_sequence_len(text, end);
      pos = end + (len == 0 ? 1 : len);
    }
  }
}

// A span [begin, end) of a text.
struct Window {
  std::size_t begin = 0;
  std::size_t end = 0;
};
using Windows = std::vector<Window>;

// Appends a window that begins at or after the last one's begin, joining the two when they
// overlap.
inline void add_window(Windows& windows, std::size_t begin, std::size_t end) {
  if (!windows.empty() && begin < windows.back().end) {
    windows.back().end = std::max(windows.back().end, end);
  } else {
    windows.push_back({begin, end});
  }
}

// The runs of at least `shortest` bytes of which `in_run` holds, in text order. Such a run holds
// one of every `shortest` positions, so only those are looked at, and the runs through them
// measured (1: every run).
template <class InRun>
Windows long_runs(std::string_view text, std::size_t shortest, InRun in_run) {
  Windows runs;
  for (std::size_t probe = shortest - 1; probe < text.size();) {
    if (!in_run(text[probe])) {
      probe += shortest;
      continue;
    }
    std::size_t b = probe;
    while (b > 0 && in_run(text[b - 1])) {
      --b;
    }
    std::size_t e = probe + 1;
    while (e < text.size() && in_run(text[e])) {
      ++e;
    }
    if (e - b >= shortest) {
      runs.push_back({b, e});
    }
    probe = e + shortest;
  }
  return runs;
}

// for_each_match over each window in turn. For a pattern without assertions (\b, ^, $) whose
// every possible match lies inside one of the windows, these are the matches of the whole text,
// in the same order: a match depends on its own bytes only, and no search starting between two
// windows can find one that straddles them.
template <class F>
void for_each_match_in(const RE2& re, std::string_view text, const Windows& windows, F&& f) {
  for (const Window& w : windows) {
    for_each_match(re, text.substr(w.begin, w.end - w.begin), f);
  }
}

inline bool search(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The next character boundary at or after `i`.
inline std::size_t boundary_at_or_after(std::string_view text, std::size_t i) {
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    ++i;
  }
  return i;
}

}  // namespace tallowby::proxy::privacy_filter
