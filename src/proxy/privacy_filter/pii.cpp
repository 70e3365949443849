/*
 * Narrows the text to windows where a match can lie, runs a fixed RE2 pattern over them, and then
 * puts the matches through checks in code, such as digit boundaries, exempt addresses and the Luhn
 * sum. One pass over the digit runs supplies the windows for phone, identity-card and card
 * numbers. The detectors run one after another and append to a shared list. They don't consult
 * each other's results, so one digit run can yield two overlapping findings of different kinds.
 */
#include "proxy/privacy_filter/pii.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "proxy/privacy_filter/regex.hpp"

namespace tallowby::proxy::privacy_filter {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct PiiPatterns {
  std::shared_ptr<const RE2> email =
      compile_pattern(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  std::shared_ptr<const RE2> phone =
      compile_pattern("(?:\\+?86[-" TALLOWBY_PF_WS "]?)?1[3-9][0-9]{9}");
  std::shared_ptr<const RE2> id_card = compile_pattern("[1-9][0-9]{16}[0-9Xx]");
  std::shared_ptr<const RE2> ipv4 = compile_pattern(
      R"((?:(?:25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9]))");
  std::shared_ptr<const RE2> card = compile_pattern("[0-9]{13,19}");
  // A card keyword; the word boundaries around "card no" are Unicode ones, spelled out.
  std::shared_ptr<const RE2> card_keyword = compile_pattern(
      "(?i)卡号|银行卡|信用卡|储蓄卡|借记卡|(?:bank|credit|debit|payment)[" TALLOWBY_PF_WS
      "_-]?card|(?:^|[^" TALLOWBY_PF_WORD "])card[" TALLOWBY_PF_WS
      "_-]?(?:no|num|number)(?:$|[^" TALLOWBY_PF_WORD "])");
};

// The function-local static compiles the whole set on the first call, under the language's
// thread-safe initialization; later calls share the same compiled patterns.
const PiiPatterns& patterns() {
  static const PiiPatterns p;
  return p;
}

// Each entry ends in a space, so "ssh " does not match inside "ssh-keygen " and the longer
// commands need entries of their own.
constexpr std::array<std::string_view, 6> kShellCommands = {"ssh ",  "scp ",         "rsync ",
                                                            "sftp ", "ssh-copy-id ", "ssh-keygen "};

bool is_ascii_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Around each "@": the run of local-part characters before it and of domain characters after
// it, where every address that holds this "@" lies.
Windows email_windows(std::string_view text) {
  // These two character sets repeat the classes of the email pattern. A character added only to
  // the pattern would be cut off at the window edge, and the two scan modes would then differ.
  const auto local = [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
  };
  const auto domain = [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; };
  Windows windows;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t b = at;
    while (b > 0 && local(text[b - 1])) {
      --b;
    }
    std::size_t e = at + 1;
    while (e < text.size() && domain(text[e])) {
      ++e;
    }
    if (b < at && e > at + 1) {
      add_window(windows, b, e);
    }
  }
  return windows;
}

Windows whole_text(std::string_view text) { return {{0, text.size()}}; }

void detect_emails(std::string_view text, ScanMode mode, Findings& out) {
  const Windows windows = mode == ScanMode::Windows ? email_windows(text) : whole_text(text);
  for_each_match_in(*patterns().email, text, windows, [&](const Groups& g) {
    // The match was made in a window, but its view still points into `text`, so the offset counts
    // from the start of the whole text.
    const std::size_t s = offset_of(text, g[0]);
    const std::size_t e = s + g[0].size();
    // user@host:path (a copy or clone address), not "mail: ..." prose.
    if (e + 2 <= text.size() && text[e] == ':' && text[e + 1] != '\t' && text[e + 1] != ' ') {
      return;
    }
    const std::size_t nl = s == 0 ? std::string_view::npos : text.rfind('\n', s - 1);
    const std::string_view line = text.substr(nl == std::string_view::npos ? 0 : nl + 1,
                                              s - (nl == std::string_view::npos ? 0 : nl + 1));
    for (std::string_view cmd : kShellCommands) {
      if (line.find(cmd) != std::string_view::npos) {
        return;
      }
    }
    out.push_back({s, e, RedactionKind::Email});
  });
}

void detect_bounded(const RE2& re, std::string_view text, const Windows& windows,
                    RedactionKind kind, Findings& out) {
  for_each_match_in(re, text, windows, [&](const Groups& g) {
    const std::size_t s = offset_of(text, g[0]);
    const std::size_t e = s + g[0].size();
    // The phone pattern also matches the first 11 digits of a 12-digit number; the digit that
    // follows makes this check drop it.
    if (digit_bounded(text, s, e)) {
      out.push_back({s, e, kind});
    }
  });
}

// Four decimal parts of 0 to 255 without leading zeros.
std::optional<std::array<int, 4>> strict_ipv4(std::string_view s) {
  if (s.size() > 15) {
    return std::nullopt;
  }
  std::array<int, 4> parts{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t begin = i;
    int v = 0;
    // Stopping after three digits keeps v at 999 or less; a fourth digit then fails the test for a
    // dot or the end of the string.
    while (i < s.size() && is_digit(s[i]) && i - begin < 3) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    const std::size_t len = i - begin;
    if (len == 0 || v > 255 || (len > 1 && s[begin] == '0')) {
      return std::nullopt;
    }
    parts[part++] = v;
    if (part == 4) {
      return i == s.size() ? std::optional(parts) : std::nullopt;
    }
    if (i >= s.size() || s[i] != '.') {
      return std::nullopt;
    }
    ++i;
  }
}

// The runs of digits and dots with at least three dots: an address is made of nothing else.
Windows ipv4_windows(std::string_view text) {
  const auto digit_or_dot = [](char c) { return is_digit(c) || c == '.'; };
  Windows windows;
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos;) {
    std::size_t b = dot;
    while (b > 0 && digit_or_dot(text[b - 1])) {
      --b;
    }
    std::size_t e = dot;
    std::size_t dots = 0;
    while (e < text.size() && digit_or_dot(text[e])) {
      dots += text[e] == '.' ? 1 : 0;
      ++e;
    }
    if (dots >= 3) {
      add_window(windows, b, e);
    }
    // Resuming at the end of the run means each run is measured once, however many dots it holds.
    dot = text.find('.', e);
  }
  return windows;
}

void detect_ipv4(std::string_view text, ScanMode mode, Findings& out) {
  const Windows windows = mode == ScanMode::Windows ? ipv4_windows(text) : whole_text(text);
  for_each_match_in(*patterns().ipv4, text, windows, [&](const Groups& g) {
    const std::size_t s = offset_of(text, g[0]);
    const std::size_t e = s + g[0].size();
    if ((s > 0 && (is_digit(text[s - 1]) || text[s - 1] == '.')) ||
        (e < text.size() && (is_digit(text[e]) || text[e] == '.'))) {
      return;
    }
    if (auto ip = strict_ipv4(text.substr(s, e - s))) {
      const auto& p = *ip;
      const bool unspecified = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
      const bool broadcast = p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
      if (unspecified || broadcast || p[0] == 127) {
        return;
      }
    }
    out.push_back({s, e, RedactionKind::Ip});
  });
}

// Doubles every second digit from the right; subtracting 9 from a two-digit product equals adding
// its digits. For "59" the 9 stays, the 5 becomes 10 and then 1, and the sum of 10 passes.
bool luhn_valid(std::string_view digits) {
  int sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) {
        d -= 9;
      }
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

struct IssuerRange {
  int prefix_from, prefix_to;
  std::size_t len_from, len_to;
};
constexpr IssuerRange kIssuers[] = {
    {4000, 4999, 16, 16}, {2221, 2720, 16, 16}, {5100, 5599, 16, 16}, {3400, 3499, 15, 15},
    {3700, 3799, 15, 15}, {3528, 3589, 16, 19}, {6011, 6011, 16, 19}, {6013, 6013, 16, 19},
    {6200, 6299, 16, 19}, {6440, 6599, 16, 19}, {8100, 8199, 16, 19}, {9555, 9559, 16, 19},
};

// Reads four digits unchecked, which the card pattern's minimum of 13 guarantees. Prefix and
// length must fit the same row: a 13-digit number starting with 4000 is refused, as that row asks
// for 16.
bool issuer_accepts(std::string_view digits) {
  const int prefix = (digits[0] - '0') * 1000 + (digits[1] - '0') * 100 + (digits[2] - '0') * 10 +
                     (digits[3] - '0');
  for (const IssuerRange& r : kIssuers) {
    if (prefix >= r.prefix_from && prefix <= r.prefix_to && digits.size() >= r.len_from &&
        digits.size() <= r.len_to) {
      return true;
    }
  }
  return false;
}

void detect_cards(std::string_view text, const Windows& windows, Findings& out) {
  for_each_match_in(*patterns().card, text, windows, [&](const Groups& g) {
    const std::size_t s = offset_of(text, g[0]);
    const std::size_t e = s + g[0].size();
    const std::string_view digits = text.substr(s, e - s);
    if (!digit_bounded(text, s, e) || !luhn_valid(digits)) {
      return;
    }
    if (!issuer_accepts(digits)) {
      // A number outside the issuer table counts only with a card keyword in the 30 bytes before
      // it. The slice start moves forward past UTF-8 continuation bytes so that it does not begin
      // inside a character.
      const std::size_t from = boundary_at_or_after(text, s > 30 ? s - 30 : 0);
      if (!search(*patterns().card_keyword, text.substr(from, s - from))) {
        return;
      }
    }
    out.push_back({s, e, RedactionKind::BankCard});
  });
}

// The runs of at least `shortest` ASCII digits, in text order.
Windows digit_runs(std::string_view text, std::size_t shortest) {
  return long_runs(text, shortest, [](char c) { return is_digit(c); });
}

// The number detectors need 11 (phone), 17 (identity card) or 13 (card) digits in a row. Their
// matches lie in such runs, a phone number's country code and separator (at most "+86" and a
// three-byte space) just before, an identity card's final "X" just after.
struct NumberWindows {
  Windows phone;
  Windows id_card;
  Windows card;
};

NumberWindows number_windows(std::string_view text, ScanMode mode) {
  NumberWindows w;
  if (mode == ScanMode::WholeText) {
    // Whole-text mode still measures the runs, so that a pattern that cannot match is not run: a
    // longest run of 12 digits leaves only the phone scan.
    std::size_t longest = 0;
    for (const Window& r : digit_runs(text, 1)) {
      longest = std::max(longest, r.end - r.begin);
    }
    const Windows whole = {{0, text.size()}};
    w.phone = longest >= 11 ? whole : Windows{};
    w.id_card = longest >= 17 ? whole : Windows{};
    w.card = longest >= 13 ? whole : Windows{};
    return w;
  }
  // Three bytes for "+86" and three for the longest separator. A run starting at byte 20 gets a
  // phone window from byte 14, and windows that overlap through this prefix are joined.
  constexpr std::size_t kPhonePrefix = 6;
  for (const Window& r : digit_runs(text, 11)) {
    add_window(w.phone, r.begin > kPhonePrefix ? r.begin - kPhonePrefix : 0, r.end);
    if (r.end - r.begin >= 17) {
      // The extra byte lets a 17-digit run take in its final "X"; the clamp covers a run that ends
      // the text.
      add_window(w.id_card, r.begin, std::min(r.end + 1, text.size()));
    }
    if (r.end - r.begin >= 13) {
      add_window(w.card, r.begin, r.end);
    }
  }
  return w;
}

}  // namespace

bool digit_bounded(std::string_view text, std::size_t start, std::size_t end) {
  return (start == 0 || !is_digit(text[start - 1])) && (end >= text.size() || !is_digit(text[end]));
}

// The call order is the documented order of the findings, so cards come last although their
// windows are ready before the IPv4 scan.
Findings detect_pii(std::string_view text, ScanMode mode) {
  Findings out;
  detect_emails(text, mode, out);
  const NumberWindows numbers = number_windows(text, mode);
  detect_bounded(*patterns().phone, text, numbers.phone, RedactionKind::Phone, out);
  detect_bounded(*patterns().id_card, text, numbers.id_card, RedactionKind::IdCard, out);
  detect_ipv4(text, mode, out);
  detect_cards(text, numbers.card, out);
  return out;
}

}  // namespace tallowby::proxy::privacy_filter
