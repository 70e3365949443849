// Reads a pattern far enough to bound where its keywords sit in a match. Every construct it does
// not know makes the whole answer absent, so a pattern is only ever searched around its keywords
// when its form proves that no match is lost.

#include "proxy/privacy_filter/keyword_lead.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/unicode.hpp"

namespace tallowby::proxy::privacy_filter {
namespace {

// Stands for "no limit". `add` and `mul` stop at this value instead of wrapping round, so a bound
// can grow too large but never turn small by overflow.
constexpr std::size_t kUnbounded = SIZE_MAX;
// Past these sizes a node stops listing the texts it matches.
constexpr std::size_t kMaxTexts = 64;
constexpr std::size_t kMaxTextLen = 64;

// Comparing with `kUnbounded - b` avoids computing a sum that could wrap.
std::size_t add(std::size_t a, std::size_t b) { return a >= kUnbounded - b ? kUnbounded : a + b; }

// Zero is handled first: it would otherwise be a divisor, and zero bytes repeated without limit
// are still zero bytes.
std::size_t mul(std::size_t a, std::size_t b) {
  if (a == 0 || b == 0) {
    return 0;
  }
  return a > kUnbounded / b ? kUnbounded : a * b;
}

using Texts = std::vector<std::string>;

// What a part of the pattern tells: the most bytes it matches, every text it matches (ASCII
// letters lowered) when there are few, and the keyword bound of its own matches.
struct Info {
  // In bytes, not characters; `kUnbounded` when a repetition has no upper limit.
  std::size_t max_len = 0;
  // Absent means unknown, which differs from a list holding only the empty string: that one says
  // the part matches exactly nothing, as an anchor does.
  std::optional<Texts> texts;
  // The most bytes that can lie between the start of this part's match and the first keyword in
  // it. Absent when it is not proven that each match holds a keyword.
  std::optional<std::size_t> lead;
};

std::size_t longest(const Texts& t) {
  std::size_t n = 0;
  for (const std::string& s : t) {
    n = std::max(n, s.size());
  }
  return n;
}

// Duplicates go before the size check, so texts that became equal by lowering count once. A list
// over either limit is given up whole, since a partial one would hide matches.
std::optional<Texts> normalized(Texts t) {
  std::ranges::sort(t);
  t.erase(std::unique(t.begin(), t.end()), t.end());
  if (t.size() > kMaxTexts || longest(t) > kMaxTextLen) {
    return std::nullopt;
  }
  return t;
}

// Joins each text of `a` with each of `b`, in that order: {"a","b"} and {"c"} give {"ac","bc"}.
// One unknown side makes the result unknown. Up to 256 raw pairs are built, because removing
// duplicates may still bring them down to 64.
std::optional<Texts> product(const std::optional<Texts>& a, const std::optional<Texts>& b) {
  if (!a || !b || mul(a->size(), b->size()) > kMaxTexts * 4) {
    return std::nullopt;
  }
  Texts out;
  out.reserve(a->size() * b->size());
  for (const std::string& x : *a) {
    for (const std::string& y : *b) {
      out.push_back(x + y);
    }
  }
  return normalized(std::move(out));
}

// Characters without case partners, so that case-insensitive matching leaves them alone: the
// CJK and Hangul blocks (the filter's own patterns spell Chinese words).
bool caseless(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// A recursive descent over the pattern: `alternation` calls `concatenation`, which reads one
// `atom` at a time and hands it to `repeated`; a group leads back to `alternation`. They share the
// cursor `i_` and the flag `failed_`, which once set is not cleared, so an `Info` returned after a
// failure means nothing. The pattern and the keywords are only referred to and must outlive the
// reader. `lead` may run once, as the cursor is not reset.
class Reader {
 public:
  Reader(std::string_view pattern, const std::vector<std::string>& keywords)
      : p_(pattern), keywords_(keywords) {}

  std::optional<std::size_t> lead() {
    bool fold = false;
    const Info info = alternation(fold);
    // The cursor check catches a stray ")": reading "a)b" stops at 1 without setting `failed_`.
    if (failed_ || i_ != p_.size()) {
      return std::nullopt;
    }
    return info.lead;
  }

 private:
  std::string_view p_;
  const std::vector<std::string>& keywords_;
  std::size_t i_ = 0;
  bool failed_ = false;

  Info fail() {
    failed_ = true;
    return {};
  }
  bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }

  // The bound when every text holds a keyword: the latest first occurrence among them.
  std::optional<std::size_t> lead_of(const std::optional<Texts>& texts) const {
    if (!texts) {
      return std::nullopt;
    }
    std::size_t worst = 0;
    for (const std::string& t : *texts) {
      std::size_t first = std::string::npos;
      // The texts are lowered, so a keyword with capital letters is not found and the bound is
      // absent. For "akia" the texts {"akia","xxakia"} give 0 and 2, and the answer is 2. `npos`
      // is the largest value, so `min` needs no special case.
      for (const std::string& k : keywords_) {
        first = std::min(first, t.find(k));
      }
      if (first == std::string::npos) {
        return std::nullopt;
      }
      worst = std::max(worst, first);
    }
    return worst;
  }

  Info of_texts(Texts t) {
    Info info;
    info.texts = normalized(std::move(t));
    // The list can be dropped here for a class with more than 64 distinct members; its texts are
    // single bytes, so 1 still holds.
    info.max_len = info.texts ? longest(*info.texts) : 1;
    info.lead = lead_of(info.texts);
    return info;
  }
  static Info empty() { return Info{0, Texts{""}, std::nullopt}; }
  // Any character: up to four bytes, nothing known.
  static Info any_char() { return Info{4, std::nullopt, std::nullopt}; }

  Info literal(char32_t c, bool fold) {
    // ASCII is lowered whether or not `fold` is set, so that texts compare with lower-case
    // keywords.
    if (c < 0x80) {
      return of_texts({std::string(1, core::ascii_lower(static_cast<char>(c)))});
    }
    // Under case folding another character, possibly of a different byte length, may match, so
    // neither text nor exact length is claimed.
    if (fold && !caseless(c)) {
      return any_char();
    }
    std::string bytes;
    core::append_utf8(bytes, c);
    return of_texts({std::move(bytes)});
  }

  // An ASCII class as a set of bytes; `wide` when it may match beyond ASCII.
  struct Class {
    bool bytes[128] = {};
    bool wide = false;
    // The part of a range beyond ASCII is only remembered in `wide`. For a range from 'a' to
    // U+4E00 the bytes 'a' to 0x7F are set; a range starting above 0x7F sets none.
    void add(unsigned from, unsigned to) {
      if (to >= 0x80) {
        wide = true;
        to = 0x7F;
      }
      for (unsigned c = from; c <= to; ++c) {
        bytes[c] = true;
      }
    }
  };
  Info of_class(const Class& c) {
    if (c.wide) {
      return any_char();
    }
    Texts t;
    for (unsigned b = 0; b < 128; ++b) {
      if (c.bytes[b]) {
        // Lowering folds pairs together: the 52 letters of "[A-Za-z]" become 26 texts.
        t.emplace_back(1, core::ascii_lower(static_cast<char>(b)));
      }
    }
    // An empty list must not get through: `lead_of` would answer 0 for it, as if a keyword had
    // been proven.
    if (t.empty()) {
      return fail();
    }
    Info info = of_texts(std::move(t));
    info.max_len = 1;
    return info;
  }

  static void perl_class(char e, Class& c) {
    if (e == 'd') {
      c.add('0', '9');
    } else if (e == 'w') {
      c.add('0', '9');
      c.add('A', 'Z');
      c.add('a', 'z');
      c.add('_', '_');
    } else {  // 's'
      // The vertical tab is left out of "\s", whereas "[:space:]" in `posix_class` includes it.
      c.add('\t', '\n');
      c.add('\f', '\r');
      c.add(' ', ' ');
    }
  }

  std::optional<char32_t> hex_escape() {
    // After "\x": two digits or a braced number.
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    char32_t v = 0;
    if (at('{')) {
      ++i_;
      std::size_t n = 0;
      while (i_ < p_.size() && p_[i_] != '}') {
        const int d = digit(p_[i_++]);
        // At most six digits, so the value cannot overflow. "\x{41}" gives 4 * 16 + 1 = 65, the
        // same as "\x41".
        if (d < 0 || ++n > 6) {
          return std::nullopt;
        }
        v = v * 16 + static_cast<char32_t>(d);
      }
      if (!at('}') || n == 0) {
        return std::nullopt;
      }
      ++i_;
      return v;
    }
    for (int k = 0; k < 2; ++k) {
      if (i_ >= p_.size() || digit(p_[i_]) < 0) {
        return std::nullopt;
      }
      v = v * 16 + static_cast<char32_t>(digit(p_[i_++]));
    }
    return v;
  }

  // A character written plainly or as a simple escape (after the backslash when `escaped`).
  std::optional<char32_t> plain_escape(char e) {
    switch (e) {
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 't':
        return U'\t';
      case 'f':
        return U'\f';
      case 'v':
        return U'\v';
      case 'a':
        return U'\a';
      case 'x':
        return hex_escape();
      default:
        break;
    }
    const auto u = static_cast<unsigned char>(e);
    // Escaped ASCII punctuation stands for itself. Other letters and digits, such as the "1" of
    // "\1", may have a meaning not handled here, so they answer absent and the callers fail the
    // pattern.
    if (u < 0x80 && !std::isalnum(u)) {
      return static_cast<char32_t>(u);
    }
    return std::nullopt;
  }

  std::optional<char32_t> next_char() {
    const core::Utf8Char c = core::decode_utf8(p_, i_);
    if (!c.valid) {
      return std::nullopt;
    }
    i_ += c.len;
    return c.code_point;
  }

  Info char_class() {
    ++i_;  // '['
    Class c;
    const bool negated = at('^');
    if (negated) {
      ++i_;
    }
    // A "]" straight after "[" or "[^" is a member, not the end: "[]a]" holds "]" and "a".
    bool first = true;
    while (i_ < p_.size() && (first || p_[i_] != ']')) {
      first = false;
      if (p_.substr(i_).starts_with("[:")) {
        const std::size_t end = p_.find(":]", i_ + 2);
        if (end == std::string_view::npos) {
          return fail();
        }
        const std::string_view name = p_.substr(i_ + 2, end - i_ - 2);
        i_ = end + 2;
        if (!posix_class(name, c)) {
          return fail();
        }
        continue;
      }
      std::optional<char32_t> lo;
      if (at('\\')) {
        ++i_;
        if (i_ >= p_.size()) {
          return fail();
        }
        const char e = p_[i_++];
        if (e == 'd' || e == 'w' || e == 's') {
          perl_class(e, c);
          continue;
        }
        if (e == 'D' || e == 'W' || e == 'S' || e == 'p' || e == 'P') {
          c.wide = true;  // nothing more needed: the class is then unknown
          // The property name has to be skipped, or its letters would be read as members of the
          // class.
          if ((e == 'p' || e == 'P') && at('{')) {
            const std::size_t end = p_.find('}', i_);
            if (end == std::string_view::npos) {
              return fail();
            }
            i_ = end + 1;
          } else if (e == 'p' || e == 'P') {
            ++i_;
          }
          continue;
        }
        lo = plain_escape(e);
      } else {
        lo = next_char();
      }
      if (!lo) {
        return fail();
      }
      char32_t hi = *lo;
      // A "-" makes a range only when something other than "]" follows; in "[a-]" it is read as a
      // member on the next turn.
      if (at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        std::optional<char32_t> h;
        if (at('\\')) {
          ++i_;
          if (i_ >= p_.size()) {
            return fail();
          }
          h = plain_escape(p_[i_++]);
        } else {
          h = next_char();
        }
        if (!h || *h < *lo) {
          return fail();
        }
        hi = *h;
      }
      c.add(static_cast<unsigned>(*lo), static_cast<unsigned>(std::min<char32_t>(hi, 0x10FFFF)));
    }
    if (!at(']')) {
      return fail();
    }
    ++i_;
    // A negated class is still read to its end, since only that finds the closing bracket; what it
    // excludes is of no use for the bound.
    if (negated) {
      return any_char();
    }
    return of_class(c);
  }

  static bool posix_class(std::string_view name, Class& c) {
    // A negated name matches beyond ASCII, so the class becomes unknown instead of the pattern
    // being rejected.
    if (name.starts_with('^')) {
      c.wide = true;
      return true;
    }
    if (name == "alnum") {
      c.add('0', '9'), c.add('A', 'Z'), c.add('a', 'z');
    } else if (name == "alpha") {
      c.add('A', 'Z'), c.add('a', 'z');
    } else if (name == "digit") {
      c.add('0', '9');
    } else if (name == "lower") {
      c.add('a', 'z');
    } else if (name == "upper") {
      c.add('A', 'Z');
    } else if (name == "xdigit") {
      c.add('0', '9'), c.add('A', 'F'), c.add('a', 'f');
    } else if (name == "word") {
      perl_class('w', c);
    } else if (name == "space") {
      c.add('\t', '\r'), c.add(' ', ' ');
    } else {
      c.wide = true;  // the rest are ASCII too, but nothing is gained from listing them
    }
    return true;
  }

  Info escape(bool fold) {
    ++i_;  // '\'
    if (i_ >= p_.size()) {
      return fail();
    }
    const char e = p_[i_++];
    switch (e) {
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        // Assertions match a position and take no bytes, so they do not break up a literal
        // stretch.
        return empty();
      case 'd':
      case 'w':
      case 's': {
        Class c;
        perl_class(e, c);
        return of_class(c);
      }
      case 'D':
      case 'W':
      case 'S':
        return any_char();
      case 'p':
      case 'P':
        if (at('{')) {
          const std::size_t end = p_.find('}', i_);
          if (end == std::string_view::npos) {
            return fail();
          }
          i_ = end + 1;
        } else if (i_ < p_.size()) {
          ++i_;
        }
        return any_char();
      case 'C':
        // "\C" matches a single byte, hence 1 where `any_char` says 4.
        return Info{1, std::nullopt, std::nullopt};
      default:
        break;
    }
    const std::optional<char32_t> c = plain_escape(e);
    if (!c) {
      return fail();
    }
    return literal(*c, fold);
  }

  // "(?flags)" changes `fold` for the rest of the group; "(?flags:" opens a group with its own.
  Info group(bool& fold) {
    ++i_;  // '('
    // A copy, so that flags set inside the parentheses end with them.
    bool inner = fold;
    if (at('?')) {
      ++i_;
      if (at('P') || at('<')) {
        if (at('P')) {
          ++i_;
        }
        const std::size_t end = p_.find('>', i_);
        if (!at('<') || end == std::string_view::npos) {
          return fail();
        }
        i_ = end + 1;
      } else {
        bool negate = false;
        while (i_ < p_.size() && p_[i_] != ':' && p_[i_] != ')') {
          const char f = p_[i_++];
          if (f == '-') {
            // The minus holds for the flags after it: "i-s" turns folding on, "-i" turns it off.
            // The flags "m", "s" and "U" need no action, as they change neither the lengths nor
            // the texts claimed here.
            negate = true;
          } else if (f == 'i') {
            inner = !negate;
          } else if (f != 'm' && f != 's' && f != 'U') {
            return fail();
          }
        }
        if (at(')')) {
          ++i_;
          // Writes through the reference, so the rest of the enclosing group, including its later
          // branches, sees the new setting.
          fold = inner;
          return empty();
        }
        if (!at(':')) {
          return fail();
        }
        ++i_;
      }
    }
    Info info = alternation(inner);
    if (!at(')')) {
      return fail();
    }
    ++i_;
    return info;
  }

  // Expects a character at the cursor that is neither "|" nor ")", which `concatenation` checks
  // before the call. A quantifier here has nothing to repeat and fails the pattern.
  Info atom(bool& fold) {
    switch (p_[i_]) {
      case '(':
        return group(fold);
      case '[':
        return char_class();
      case '\\':
        return escape(fold);
      case '.':
        ++i_;
        return any_char();
      case '^':
      case '$':
        ++i_;
        return empty();
      case '*':
      case '+':
      case '?':
        return fail();
      default:
        break;
    }
    const std::optional<char32_t> c = next_char();
    if (!c) {
      return fail();
    }
    return literal(*c, fold);
  }

  // "{n}", "{n,}" or "{n,m}" at `i_`; absent (nothing read) when it is not one.
  std::optional<std::pair<std::size_t, std::size_t>> counted() {
    // Works on a copy of the cursor, so giving up leaves `i_` at the "{" for `atom` to read as a
    // plain character.
    std::size_t j = i_ + 1;
    auto number = [&]() -> std::optional<std::size_t> {
      const std::size_t from = j;
      std::size_t v = 0;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9' && j - from < 5) {
        v = v * 10 + static_cast<std::size_t>(p_[j++] - '0');
      }
      return j == from ? std::nullopt : std::optional(v);
    };
    const auto lo = number();
    if (!lo) {
      return std::nullopt;
    }
    std::size_t hi = *lo;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      const auto h = number();
      // With "{2,}" the upper number is missing and the count has no limit.
      hi = h ? *h : kUnbounded;
    }
    if (j >= p_.size() || p_[j] != '}' || hi < *lo) {
      return std::nullopt;
    }
    i_ = j + 1;
    return std::pair{*lo, hi};
  }

  Info repeated(Info x) {
    std::size_t lo = 0;
    std::size_t hi = 0;
    if (at('*')) {
      ++i_, lo = 0, hi = kUnbounded;
    } else if (at('+')) {
      ++i_, lo = 1, hi = kUnbounded;
    } else if (at('?')) {
      ++i_, lo = 0, hi = 1;
    } else if (at('{')) {
      const auto c = counted();
      if (!c) {
        return x;  // a plain '{'; the next atom reads it
      }
      lo = c->first, hi = c->second;
    } else {
      return x;
    }
    if (at('?')) {
      ++i_;  // lazy: the same texts
    }
    // A second quantifier directly after the first is refused; a "{" that is no count is left in
    // place as a plain character.
    if (at('*') || at('+') || at('?') || at('{')) {
      if (!at('{') || counted()) {
        return fail();
      }
    }
    Info out;
    // A part that takes no bytes stays at 0 even when repeated without limit.
    out.max_len = hi == kUnbounded ? (x.max_len == 0 ? 0 : kUnbounded) : mul(x.max_len, hi);
    // With at least one repetition the first copy starts where the match starts, so its bound
    // carries over. With none allowed the match may be empty and hold no keyword.
    out.lead = lo >= 1 ? x.lead : std::nullopt;
    if (x.texts && hi != kUnbounded) {
      std::optional<Texts> all = Texts{};
      std::optional<Texts> power = Texts{""};
      // `power` holds the texts of exactly n copies, and `all` collects those from `lo` to `hi`.
      // For "(ab){1,2}" n = 0 adds nothing, n = 1 adds "ab" and n = 2 adds "abab". When a product
      // grows too large, `all` is dropped, which also ends the loop before the missing `power` is
      // read.
      for (std::size_t n = 0; n <= hi && all; ++n) {
        if (n >= lo) {
          all->insert(all->end(), power->begin(), power->end());
        }
        if (n < hi) {
          power = product(power, x.texts);
          if (!power) {
            all.reset();
          }
        }
      }
      if (all) {
        out.texts = normalized(std::move(*all));
      }
    }
    // Repetition can spell a keyword that one copy does not: "a{4}" gives the text "aaaa", so the
    // keyword "aaaa" is found at 0.
    if (!out.lead) {
      out.lead = lead_of(out.texts);
    }
    return out;
  }

  // A run of parts: the texts of the current literal stretch are multiplied out so that a
  // keyword spelled across several parts ("AKIA", "passw(?:or)?d") is seen whole.
  Info concatenation(bool& fold) {
    Info out = empty();
    std::size_t before = 0;  // most bytes before the current stretch
    std::optional<Texts> run = Texts{""};
    // Each bound offered is proven by itself, so the smallest may be kept. An unlimited one is
    // worthless and dropped, which is why ".*akia" gets no bound.
    auto consider = [&](std::size_t lead) {
      if (lead < kUnbounded) {
        out.lead = out.lead ? std::min(*out.lead, lead) : lead;
      }
    };
    while (i_ < p_.size() && !failed_ && p_[i_] != '|' && p_[i_] != ')') {
      const Info item = repeated(atom(fold));
      if (failed_) {
        break;
      }
      out.max_len = add(out.max_len, item.max_len);
      out.texts = product(out.texts, item.texts);
      // `run` follows the current stretch, while `out.texts` describes the whole run of parts and
      // stays unknown once one part is.
      std::optional<Texts> longer = product(run, item.texts);
      if (longer) {
        run = std::move(longer);
      } else {
        // The stretch cannot grow further, so its longest text moves into `before` and a new
        // stretch begins. A keyword lying across this cut goes unseen, which can only make the
        // bound larger or absent, never too small.
        before = add(before, longest(*run));
        if (item.texts) {
          run = item.texts;
        } else {
          if (item.lead) {
            // The bound of an unlisted part counts from its own start, so the bytes before it are
            // added, and this must come before its length goes into `before`.
            consider(add(before, *item.lead));
          }
          before = add(before, item.max_len);
          run = Texts{""};
        }
      }
      // Checked after each part, as a keyword may have just become complete. In "[a-z]{2,5}akia"
      // the class has too many texts and puts 5 into `before`; once "akia" is spelled out it is
      // found at 0, giving a bound of 5.
      if (const auto l = lead_of(run)) {
        consider(add(before, *l));
      }
    }
    return out;
  }

  Info alternation(bool& fold) {
    Info out = concatenation(fold);
    while (at('|') && !failed_) {
      ++i_;
      // `fold` passes from branch to branch, so a "(?i)" in one also holds in those after it.
      const Info next = concatenation(fold);
      out.max_len = std::max(out.max_len, next.max_len);
      if (out.texts && next.texts) {
        Texts both = *out.texts;
        both.insert(both.end(), next.texts->begin(), next.texts->end());
        out.texts = normalized(std::move(both));
      } else {
        out.texts.reset();
      }
      // Either branch may be the one that matches, so both need a bound and the larger counts:
      // "akia|xxakia" gives 0 and 2, so 2. One branch without a keyword makes the answer absent.
      out.lead =
          out.lead && next.lead ? std::optional(std::max(*out.lead, *next.lead)) : std::nullopt;
    }
    if (!out.lead) {
      out.lead = lead_of(out.texts);
    }
    return out;
  }
};

}  // namespace

std::optional<std::size_t> keyword_lead(std::string_view pattern,
                                        const std::vector<std::string>& keywords) {
  // An empty keyword would be found at 0 in any text and prove a bound that says nothing; without
  // keywords there is nothing to search around.
  if (keywords.empty() || std::ranges::any_of(keywords, &std::string::empty)) {
    return std::nullopt;
  }
  return Reader(pattern, keywords).lead();
}

}  // namespace tallowby::proxy::privacy_filter
