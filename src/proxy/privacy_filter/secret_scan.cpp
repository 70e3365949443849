// Scanning a text with the secret rule set, the validators, and the two detectors of our own.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "proxy/privacy_filter/keyword_lead.hpp"
#include "proxy/privacy_filter/regex.hpp"
#include "proxy/privacy_filter/secrets.hpp"

namespace tallowby::proxy::privacy_filter {
namespace {

// The password assignment: a sensitive word, an optional quote, a separator, the value.
constexpr std::string_view kPasswordPattern =
    "(?i)(密码|口令|密钥|password|passwd|pwd|secret|token|api[_" TALLOWBY_PF_WS
    "-]?key)[" TALLOWBY_PF_WS "]*['\"]?[" TALLOWBY_PF_WS "]*(?:是|为|:|：|=)[" TALLOWBY_PF_WS
    "]*['\"]?([^" TALLOWBY_PF_WS "'\"，。；;]{4,})";

// The order of the members matters: they are initialised from top to bottom, and password_finder
// reads password_lead. compile_pattern reports no errors, so a mistake in one of these patterns
// shows only as a search that finds nothing.
struct ScanPatterns {
  // Anchored at both ends, so the whole value must be one template reference: `${TOKEN}`, `{{
  // token }}` and `%TOKEN%` match, while `${TOKEN}abc` does not.
  std::shared_ptr<const RE2> placeholder = compile_pattern(
      R"(^(?:\{\{[^{}]+\}\}|\$\{[^{}]+\}|%\{[^{}]+\}|<[^<>]+>|\$[A-Za-z_][A-Za-z0-9_]*|%[A-Za-z_][A-Za-z0-9_]*%)$)");
  std::shared_ptr<const RE2> uuid = compile_pattern(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  // Needs a dot before the colon, so `db.local:5432` counts as a host with a port while `token:`
  // does not.
  std::shared_ptr<const RE2> host_prefix =
      compile_pattern("^[A-Za-z0-9][A-Za-z0-9.-]*\\.[A-Za-z0-9-]+:");
  // Group 1 is the sensitive word and group 2 the value, which take_password reads by number. The
  // value has at least four characters and ends at whitespace, a quote or one of the listed
  // punctuation marks.
  std::shared_ptr<const RE2> password = compile_pattern(kPasswordPattern);
  // Searched around the password keywords of the rule scan's keyword pass, when the pattern's
  // form allows it (lead 0: a match starts at its keyword).
  std::optional<std::size_t> password_lead =
      keyword_lead(kPasswordPattern, {kPasswordKeywords.begin(), kPasswordKeywords.end()});
  // Null both for a lead of 0 and for no lead at all. The two are told apart by password_lead:
  // with 0 the pattern is tried right at the keyword, without a lead the whole text is scanned.
  std::shared_ptr<const LazyPattern> password_finder =
      password_lead.value_or(0) > 0
          ? std::make_shared<const LazyPattern>(fmt::format("\\C{{0,{}}}?(?:{})", *password_lead,
                                                            kPasswordPattern))
          : nullptr;
  // The optional `name=` lies outside group 1: the group is what gets reported, while
  // is_identifier_assignment needs the name from the whole match. generic_token_windows repeats
  // the character class, the minimum of 20 and the limit of three `=` signs, so they have to
  // change together.
  std::shared_ptr<const RE2> generic_token =
      compile_pattern(R"((?:[A-Za-z_][A-Za-z0-9_-]*=)?([A-Za-z0-9+/_\-]{20,}={0,3}))");
  // Ends at the end of the searched text: the header name sits right before the token.
  std::shared_ptr<const RE2> authorization_prefix = compile_pattern(
      "(?i)(?:^|[^" TALLOWBY_PF_WORD "])authorization[" TALLOWBY_PF_WS "]*:[" TALLOWBY_PF_WS
      "]*(?:basic|bearer|digest|ntlm|hmac|token)[" TALLOWBY_PF_WS "]+$");
  std::shared_ptr<const RE2> sensitive_word =
      compile_pattern("(?i)(?:password|passwd|pwd|secret|token|api[_" TALLOWBY_PF_WS
                      "-]?key|access[_" TALLOWBY_PF_WS
                      "-]?key|bearer|authorization|credential|jwt|密码|口令|密钥|凭证|令牌|鉴权)");
};

// Built on first use and kept until the program ends, so the patterns are compiled once and
// references to them stay valid.
const ScanPatterns& secret_scan_patterns() {
  static const ScanPatterns p;
  return p;
}

// Must be in upper case, because has_placeholder_marker looks for them in an upper-cased copy of
// the text.
constexpr std::array<std::string_view, 17> kPlaceholderMarkers = {
    "REPLACE_ME",   "REPLACE_THIS",  "REPLACE_WITH", "YOUR_KEY",   "YOUR_TOKEN",   "YOUR_SECRET",
    "YOUR_API_KEY", "YOUR_PASSWORD", "INSERT_HERE",  "INSERT_KEY", "INSERT_TOKEN", "PLACEHOLDER",
    "EXAMPLE_KEY",  "EXAMPLE_TOKEN", "TODO",         "FIXME",      "XXXX"};
constexpr std::array<std::string_view, 6> kSensitiveKeyWords = {"key",  "secret",   "token",
                                                                "auth", "password", "credential"};
constexpr std::array<std::string_view, 6> kIdentifierSuffixes = {"_id",  "_uuid", "_uid",
                                                                 "_oid", "_no",   "_seq"};
// Compared with the complete trimmed value, ignoring ASCII case, and not searched for inside it.
// `Secret` is therefore dropped as a placeholder, while `secret-x9` is not.
constexpr std::array<std::string_view, 65> kPlaceholderWords = {
    "null",     "nil",      "none",   "undefined", "nan",       "empty",    "blank",   "true",
    "false",    "xxx",      "test",   "example",   "sample",    "dummy",    "fake",    "mock",
    "changeme", "redacted", "masked", "hidden",    "required",  "optional", "default", "unknown",
    "value",    "password", "passwd", "pwd",       "secret",    "token",    "key",     "apikey",
    "api_key",  "api-key",  "str",    "string",    "secretstr", "text",     "varchar", "char",
    "bool",     "boolean",  "int",    "integer",   "uint",      "i32",      "i64",     "u32",
    "u64",      "long",     "float",  "double",    "number",    "decimal",  "bigint",  "byte",
    "bytes",    "object",   "array",  "list",      "dict",      "map",      "any",     "void",
    "json"};
// Held as code points because the bullet and the middle dot take several bytes in UTF-8, so a
// comparison byte by byte would miss them.
constexpr std::array<char32_t, 8> kMaskChars = {U'*', 0x2022, 0x00B7, U'.', U'?', U'-', U'_', U','};
constexpr std::string_view kTokenSeparators = " \t\r\n=:'\"";
constexpr std::string_view kContextChars = "/\\:.@?=";
constexpr std::array<std::string_view, 11> kReferencePrefixes = {
    "http://", "https://", "ftp://",  "ssh://", "s3://", "gs://",
    "oss://",  "git@",     "sha256:", "sha1:",  "md5:"};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string_view piece(re2::StringPiece p) { return {p.data(), p.size()}; }

// Which rules run on the text (those without keywords and those whose keyword occurs) and,
// when the automaton searched the text itself, where each rule's keywords start.
struct Selection {
  std::vector<char> selected;
  bool positions = false;
  // (rule, start) of every keyword occurrence, sorted, without repeats; only with `positions`.
  // The password keywords are listed under the rule index one past the last rule.
  std::vector<std::pair<std::size_t, std::size_t>> starts;
};
using KeywordStarts = std::span<const std::pair<std::size_t, std::size_t>>;

// `left` counts the rules not yet selected, so a search that only has to select can stop once it
// reaches zero. Every return before the last leaves `positions` false, and the patterns are then
// run over the whole text.
Selection select_rules(const SecretDetector& d, std::string_view text) {
  Selection s;
  s.selected.assign(d.rules.size(), 0);
  std::size_t left = d.rules.size();
  for (std::size_t i : d.always_run) {
    s.selected[i] = 1;
    --left;
  }
  if (left == 0) {
    return s;
  }
  auto select = [&](std::size_t pattern) {
    if (pattern >= d.keyword_rules.size()) {
      return;  // a password keyword no rule names
    }
    for (std::size_t r : d.keyword_rules[pattern]) {
      if (!s.selected[r]) {
        s.selected[r] = 1;
        --left;
      }
    }
  };
  // Without an automaton each keyword is looked up in a lowered copy of the text, which gives the
  // same kind of selection but no positions.
  if (!d.keyword_automaton) {
    const std::string lowered = core::unicode_lower(text);
    for (std::size_t p = 0; p < d.keyword_patterns.size() && left > 0; ++p) {
      if (contains(lowered, d.keyword_patterns[p])) {
        select(p);
      }
    }
    return s;
  }
  // The Kelvin sign and the dotted capital I lower to ASCII letters; only then is a lowered
  // copy worth making.
  const bool needs_lowering =
      !d.keywords_all_ascii || contains(text, "\u212A") || contains(text, "\u0130");
  // Lowering can change lengths: the Kelvin sign takes three bytes and its lower case `k` only
  // one. Offsets in the copy would not fit the original text, so this branch selects rules and
  // records no positions.
  if (needs_lowering) {
    const std::string lowered = core::unicode_lower(text);
    d.keyword_automaton->search(lowered, [&](std::size_t pattern, std::size_t) {
      select(pattern);
      return left > 0;
    });
    return s;
  }
  // Case-insensitive patterns also match the long s for "s" (as the Kelvin sign for "k"):
  // keyword positions found in ASCII then miss such matches.
  s.positions = !contains(text, "\u017F");
  d.keyword_automaton->search(text, [&](std::size_t pattern, std::size_t end) {
    select(pattern);
    // When positions are wanted the search has to run to the end of the text, even after the last
    // rule is selected, because a missed occurrence could mean a missed match.
    if (!s.positions) {
      return left > 0;
    }
    // `end` is one past the last byte of the keyword: `akia` ending at 14 starts at 10.
    const std::size_t start = end - d.searched_keywords[pattern].size();
    if (pattern < d.keyword_rules.size()) {
      for (std::size_t r : d.keyword_rules[pattern]) {
        s.starts.emplace_back(r, start);
      }
    }
    // Not an else branch: a keyword shared by a rule and the password pattern is recorded under
    // both.
    if (d.password_keyword[pattern]) {
      s.starts.emplace_back(d.rules.size(), start);
    }
    return true;
  });
  // Sorting groups the starts by rule and puts them in ascending order, which starts_of and
  // for_each_match_around both depend on. Repeats arise when two keywords of one rule begin at the
  // same byte, such as `sk` and `sk-`.
  std::ranges::sort(s.starts);
  s.starts.erase(std::unique(s.starts.begin(), s.starts.end()), s.starts.end());
  return s;
}

bool allowlist_applies(const RuleAllowlist& a, std::string_view text, std::size_t secret_start,
                       std::size_t secret_end, std::string_view match, std::string_view secret) {
  // The target chosen here is for the regexes alone; stopwords are looked for in the secret
  // whatever regex_target says. A value other than `line` or `match` leaves the secret as the
  // target.
  std::string_view target = secret;
  if (a.regex_target == "line") {
    // The search for the line start begins one byte before the secret, and a secret at 0 is
    // handled apart because 0 - 1 would wrap around. In `a\nkey=abc\nb` the secret `abc` spans 6
    // to 9, the newline before it is at 1, and the target becomes `key=abc`.
    const std::size_t nl =
        secret_start == 0 ? std::string_view::npos : text.rfind('\n', secret_start - 1);
    const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    // On the last line find returns npos, which min turns into the end of the text.
    const std::size_t to = std::min(text.find('\n', secret_end), text.size());
    target = text.substr(from, to - from);
  } else if (a.regex_target == "match") {
    target = match;
  }
  bool pattern_hit = false;
  for (const auto& re : a.regexes) {
    if (search(*re, target)) {
      pattern_hit = true;
      break;
    }
  }
  bool stopword_hit = false;
  if (!a.stopwords.empty()) {
    const std::string lowered = core::unicode_lower(secret);
    if (a.stopword_index) {
      a.stopword_index->search(lowered, [&](std::size_t, std::size_t) {
        stopword_hit = true;
        return false;
      });
    } else {
      stopword_hit = std::ranges::any_of(
          a.stopwords, [&](const std::string& w) { return contains(lowered, w); });
    }
  }
  if (!a.require_all) {
    return pattern_hit || stopword_hit;
  }
  // With AND, a kind of condition that the list does not have is not demanded. A list with neither
  // regexes nor stopwords falls through to the last return and never applies, so an empty AND list
  // cannot silence a rule.
  if (!a.regexes.empty()) {
    return pattern_hit && (a.stopwords.empty() || stopword_hit);
  }
  return !a.stopwords.empty() && stopword_hit;
}

// One match of the rule's pattern: its secret, unless an allowlist or a validator drops it.
void take_match(const SecretRule& rule, std::string_view text, const Groups& g, Findings& out) {
  // The whole match is the starting point. A configured group replaces it, otherwise the first
  // group that captured something does; a pattern whose groups are all unset or empty reports the
  // whole match.
  re2::StringPiece secret = g[0];
  if (!rule.use_whole_match) {
    if (rule.secret_group > 0) {
      // RE2 marks a group that took no part in the match with a null pointer. A configured group
      // that is missing or unset drops the match and does not fall back to the whole of it.
      if (rule.secret_group >= g.size() || g[rule.secret_group].data() == nullptr) {
        return;
      }
      secret = g[rule.secret_group];
    } else {
      for (std::size_t i = 1; i < g.size(); ++i) {
        if (g[i].data() != nullptr && !g[i].empty()) {
          secret = g[i];
          break;
        }
      }
    }
  }
  if (secret.empty()) {
    return;
  }
  const std::string_view match = piece(g[0]);
  const std::string_view value = piece(secret);
  const std::size_t start = offset_of(text, secret);
  const std::size_t end = start + secret.size();
  for (const RuleAllowlist& a : rule.allowlists) {
    if (allowlist_applies(a, text, start, end, match, value)) {
      return;
    }
  }
  // An entropy of 0 means the rule sets no limit.
  if (rule.entropy > 0 && !entropy_at_least(value, rule.entropy)) {
    return;
  }
  // Extra tests for this broad rule alone. URL, host and identifier tests need the text around the
  // value and so look at the whole match; the digest, UUID and comma tests look at the value.
  if (rule.is_generic_api_key &&
      (contains(match, "://") || RE2::PartialMatch(g[0], *secret_scan_patterns().host_prefix) ||
       is_hex_digest(value) || is_uuid(value) || is_identifier_assignment(match) ||
       contains(value, ","))) {
    return;
  }
  if (is_placeholder(value) || has_placeholder_marker(value)) {
    return;
  }
  out.push_back({start, end, RedactionKind::Secret});
}

// The same matches as for_each_match over the whole text, found by searching only from `lead`
// bytes before each keyword occurrence (`starts`, ascending): every match starts at most the
// lead before a keyword it holds, so no match starts anywhere else. `finder` is
// `\C{0,lead}?(?:pattern)` (null when the lead is 0). False when the finder does not compile or
// the engine disagrees with itself (the caller then scans the whole text).
template <class F>
bool for_each_match_around(const RE2& pattern, const LazyPattern* finder, std::size_t lead,
                           std::string_view text, KeywordStarts starts, F&& f) {
  const RE2* lead_finder = lead > 0 && finder != nullptr ? finder->get() : nullptr;
  if (lead > 0 && lead_finder == nullptr) {
    return false;
  }
  const RE2& first = lead > 0 ? *lead_finder : pattern;
  const int n = pattern.NumberOfCapturingGroups() + 1;
  Groups groups(static_cast<std::size_t>(n));
  // Later calls pass offsets into the whole text and not a cut-out piece, so that `^` and `\b`
  // still take account of what stands before the search point.
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  auto next = starts.begin();
  // `pos` is the first byte where a match may still start. Each round moves it forward, either
  // past the starts just tried or to the end of the match found, so the loop ends and matches do
  // not overlap.
  while (true) {
    // A match starting at `pos` or later holds a keyword at `pos` or later, so earlier occurrences
    // have nothing more to give.
    while (next != starts.end() && next->second < pos) {
      ++next;
    }
    if (next == starts.end()) {
      return true;
    }
    const std::size_t at = next->second;
    // With a lead of 5, a keyword at 20 is searched from 15. One at 3 is searched from 0, since 3
    // - 5 would wrap around, and if the last match ended at 18 the search for 20 starts at 18.
    const std::size_t from = std::max(pos, at >= lead ? at - lead : 0);
    re2::StringPiece found;
    if (!first.Match(whole, from, text.size(), RE2::ANCHOR_START, &found, 1)) {
      // The finder has tried every start from `from` to `from + lead`. With 15 and a lead of 5
      // that is 15 to 20, so the next possible start is 21, which also passes the current keyword.
      pos = from + lead + 1;  // no match starts within the lead of this occurrence
      continue;
    }
    // The finder tells where the leftmost match ends, searching from `from` to there gives its
    // start and groups (the engine's own second step, on a short span).
    const std::size_t end = offset_of(text, found) + found.size();
    // An empty match would leave `pos` where it was and repeat the round for ever, so it is handed
    // to the whole-text scan. The same goes for a second search that fails or ends somewhere else
    // than the finder did.
    if (end <= from || !pattern.Match(whole, from, end, RE2::UNANCHORED, groups.data(), n) ||
        offset_of(text, groups[0]) + groups[0].size() != end) {
      return false;
    }
    f(groups);
    pos = end;
  }
}

// A keyword_search_cost of SIZE_MAX switches the search around keywords off and 0 forces it
// whenever a lead is known. Otherwise each occurrence is charged the cost plus the lead: with a
// cost of 200 and a lead of 50, ten occurrences count as 2500 and pay off only in a text longer
// than that. No occurrences cost nothing, so a text that is not empty is then done at once.
bool worth_searching_around(const SecretDetector& d, std::optional<std::size_t> lead,
                            std::size_t occurrences, std::size_t text_size) {
  if (!lead || d.keyword_search_cost == SIZE_MAX) {
    return false;
  }
  return d.keyword_search_cost == 0 || occurrences * (d.keyword_search_cost + *lead) < text_size;
}

// Matches of `pattern` around the keyword occurrences when they are known and that is cheaper,
// else over the whole text. `f` appends to `out`, which is cut back when the search falls back.
template <class F>
void scan_pattern(const SecretDetector& d, const RE2& pattern, const LazyPattern* finder,
                  std::optional<std::size_t> lead, std::string_view text,
                  std::optional<KeywordStarts> starts, Findings& out, F&& f) {
  if (starts && worth_searching_around(d, lead, starts->size(), text.size())) {
    const std::size_t kept = out.size();
    if (for_each_match_around(pattern, finder, *lead, text, *starts, f)) {
      return;
    }
    // The search may have reported matches before it gave up. Without this cut the scan of the
    // whole text would add them a second time, so `f` must write to nothing but `out`.
    out.resize(kept);
  }
  for_each_match(pattern, text, f);
}

void scan_rule(const SecretDetector& d, const SecretRule& rule, std::string_view text,
               std::optional<KeywordStarts> starts, Findings& out) {
  scan_pattern(d, *rule.pattern, rule.lead_pattern.get(), rule.keyword_lead, text, starts, out,
               [&](const Groups& g) { take_match(rule, text, g, out); });
}

// `text` without the characters at both ends that are neither letters nor digits.
std::string_view trim_non_alphanumeric(std::string_view text) {
  // Works on code points from both ends: `**abc!!` gives `abc`, and `****` gives an empty view.
  // The result points into `text`.
  std::size_t b = 0;
  while (b < text.size()) {
    core::Utf8Char c = core::decode_utf8(text, b);
    if (core::is_alphanumeric(c.code_point)) {
      break;
    }
    b += c.len;
  }
  std::size_t e = text.size();
  while (e > b) {
    std::size_t s = e - 1;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so this steps back to the byte where
    // the last character starts before decoding it.
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) {
      --s;
    }
    core::Utf8Char c = core::decode_utf8(text, s);
    if (core::is_alphanumeric(c.code_point)) {
      break;
    }
    e = s;
  }
  return text.substr(b, e - b);
}

bool only_mask_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    core::Utf8Char c = core::decode_utf8(text, i);
    if (std::ranges::find(kMaskChars, c.code_point) == kMaskChars.end()) {
      return false;
    }
    i += c.len;
  }
  return true;
}

// True for empty text as well. detect_generic_tokens depends on that when a sensitive word ends
// exactly where the token begins.
bool only_separators(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return contains(kTokenSeparators, {&c, 1}); });
}

bool is_context_char(char c) { return contains(kContextChars, {&c, 1}); }

}  // namespace

bool is_placeholder(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *secret_scan_patterns().placeholder);
}

// A marker counts anywhere in the text and in any case, so `your_api_key_here` is caught by
// YOUR_API_KEY.
bool has_placeholder_marker(std::string_view text) {
  const std::string upper = core::unicode_upper(text);
  return std::ranges::any_of(kPlaceholderMarkers,
                             [&](std::string_view m) { return contains(upper, m); });
}

bool is_uuid(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *secret_scan_patterns().uuid);
}

bool is_hex_digest(std::string_view text) {
  // The lengths of MD5, SHA-1 and SHA-256 digests written in hex. The cheap length test spares
  // most other values the check of each character.
  if (text.size() != 32 && text.size() != 40 && text.size() != 64) {
    return false;
  }
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Looks at the name before the first `=`: `user_id=...` counts as an identifier. A sensitive word
// anywhere in the name overrules the suffix, so `key_id=...` does not, and neither does a match
// without a name.
bool is_identifier_assignment(std::string_view match) {
  const std::size_t eq = match.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return false;
  }
  const std::string key = core::unicode_lower(match.substr(0, eq));
  for (std::string_view w : kSensitiveKeyWords) {
    if (contains(key, w)) {
      return false;
    }
  }
  return std::ranges::any_of(
      kIdentifierSuffixes, [&](std::string_view s) { return std::string_view(key).ends_with(s); });
}

// Shannon entropy in bits per byte, counted over bytes and not characters. `aabb` has two values
// at probability 0.5 each, which gives 1.0.
bool entropy_at_least(std::string_view text, double threshold) {
  if (text.empty()) {
    return threshold <= 0;
  }
  static const std::array<double, 257> kLog2 = [] {
    std::array<double, 257> t{};
    for (std::size_t n = 1; n <= 256; ++n) {
      t[n] = std::log2(static_cast<double>(n));
    }
    return t;
  }();
  std::array<std::size_t, 256> counts{};
  std::size_t distinct = 0;
  for (char c : text) {
    if (counts[static_cast<unsigned char>(c)]++ == 0) {
      ++distinct;
    }
  }
  // Text with n distinct bytes has an entropy of at most log2(n), so many values are refused
  // without the full sum. A threshold of 4.8 needs 28 distinct bytes, as log2(27) is about 4.75.
  // The small margin keeps a rounding error from refusing a value that sits right on the limit.
  if (threshold > kLog2[distinct] + 1e-12) {
    return false;
  }
  const double n = static_cast<double>(text.size());
  double h = 0;
  for (std::size_t c : counts) {
    if (c > 0) {
      const double p = static_cast<double>(c) / n;
      h -= p * std::log2(p);
    }
  }
  return threshold <= h;
}

namespace {

// The keyword occurrences of rule `i` (the password keywords: one past the last rule).
std::optional<KeywordStarts> starts_of(const Selection& s, std::size_t i) {
  // No value means the positions are unknown and the whole text must be scanned, whereas an empty
  // span means the keywords are known not to occur. The span points into `s`, which must outlive
  // it.
  if (!s.positions) {
    return std::nullopt;
  }
  // (i, 0) is the smallest pair rule `i` can have, so the lower bound lands on its first
  // occurrence, or on a later rule's when it has none.
  const auto first = std::ranges::lower_bound(s.starts, std::pair<std::size_t, std::size_t>(i, 0));
  auto last = first;
  while (last != s.starts.end() && last->first == i) {
    ++last;
  }
  return KeywordStarts(first, last);
}

Findings rule_secrets(const SecretDetector& d, std::string_view text, const Selection& s) {
  Findings out;
  // Findings come out rule by rule, not by position in the text, and those of different rules may
  // overlap.
  for (std::size_t i = 0; i < d.rules.size(); ++i) {
    if (s.selected[i]) {
      scan_rule(d, d.rules[i], text, starts_of(s, i), out);
    }
  }
  return out;
}

void take_password(std::string_view text, const Groups& g, Findings& out) {
  const std::string_view value = piece(g[2]);
  if (is_placeholder(value)) {
    return;
  }
  // Trimming serves only the comparison with the word list, so that `(null)` is recognised as
  // `null`. The finding still covers the untrimmed value.
  const std::string_view trimmed = trim_non_alphanumeric(value);
  if (!trimmed.empty()) {
    const bool placeholder_word = std::ranges::any_of(
        kPlaceholderWords, [&](std::string_view w) { return core::ascii_iequals(trimmed, w); });
    if (placeholder_word || has_placeholder_marker(value)) {
      return;
    }
  } else if (only_mask_chars(value)) {
    return;
  }
  const std::size_t s = offset_of(text, g[2]);
  out.push_back({s, s + value.size(), RedactionKind::Secret});
}

}  // namespace

Findings detect_rule_secrets(const SecretDetector& d, std::string_view text) {
  return rule_secrets(d, text, select_rules(d, text));
}

Findings detect_password_assignments(std::string_view text) {
  Findings out;
  for_each_match(*secret_scan_patterns().password, text, [&](const Groups& g) { take_password(text, g, out); });
  return out;
}

namespace {

// Where a generic token can be: each run of at least 20 token characters, with the "name=" that
// may stand right before it and the "=" padding after it.
Windows generic_token_windows(std::string_view text) {
  // Equals the minimum in the generic_token pattern. A larger value here would leave tokens
  // outside the windows.
  constexpr std::size_t kShortest = 20;
  static const std::array<bool, 256> kToken = [] {
    std::array<bool, 256> t{};
    for (unsigned char c :
         std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/_-")) {
      t[c] = true;
    }
    return t;
  }();
  const auto token = [](char c) { return kToken[static_cast<unsigned char>(c)]; };
  Windows windows;
  for (const auto [run_begin, run_end] : long_runs(text, kShortest, token)) {
    std::size_t b = run_begin;
    // `=` is no token character, so a name before it is never part of the run and has to be added
    // by walking back. In `id=` followed by 24 token characters the run starts at 3 and the window
    // at 0. When two long runs are joined by `=`, the second window reaches back over the first.
    if (b > 0 && text[b - 1] == '=') {
      // The name's characters are token characters too.
      --b;
      while (b > 0 && token(text[b - 1])) {
        --b;
      }
    }
    std::size_t e = run_end;
    while (e < text.size() && e - run_end < 3 && text[e] == '=') {
      ++e;
    }
    add_window(windows, b, e);
  }
  return windows;
}

}  // namespace

// Judges each candidate by what stands around it. A sensitive word nearby lowers the entropy limit
// from 4.8 to 4.0, and one directly attached to the token also lifts the context checks. The mode
// only decides whether the pattern runs on the precomputed windows or on the whole text.
Findings detect_generic_tokens(std::string_view text, ScanMode mode) {
  Findings out;
  const ScanPatterns& p = secret_scan_patterns();
  const Windows windows =
      mode == ScanMode::Windows ? generic_token_windows(text) : Windows{{0, text.size()}};
  for_each_match_in(*p.generic_token, text, windows, [&](const Groups& g) {
    const std::string_view m = piece(g[0]);
    const std::string_view token = piece(g[1]);
    const std::size_t m_start = offset_of(text, g[0]);
    const std::size_t m_end = m_start + m.size();
    const std::size_t k_start = offset_of(text, g[1]);
    const std::size_t k_end = k_start + token.size();
    // Looks at most 30 bytes back, enough for `Authorization: Bearer ` with its 22. The start is
    // moved to a character boundary so that the slice does not begin inside a UTF-8 character.
    const std::size_t window = boundary_at_or_after(text, k_start > 30 ? k_start - 30 : 0);
    double threshold = 4.8;
    bool check_context = true;
    if (search(*p.authorization_prefix, text.substr(window, k_start - window))) {
      threshold = 4.0;
      check_context = false;
    } else {
      std::optional<std::size_t> last_end;
      // The slice includes the token, so a sensitive word inside it counts too. Each match
      // overwrites last_end, which leaves the word nearest to the end.
      const std::string_view hay = text.substr(window, k_end - window);
      for_each_match(*p.sensitive_word, hay, [&](const Groups& w) {
        last_end = window + offset_of(hay, w[0]) + w[0].size();
      });
      if (last_end) {
        threshold = 4.0;
        // A word that reaches into the token, or is parted from it by separators alone as in
        // `api_key = "`, counts as naming it. In `token is ...` other letters stand between, so
        // the limit is lowered but the context checks stay.
        if (*last_end > k_start || only_separators(text.substr(*last_end, k_start - *last_end))) {
          check_context = false;
        }
      }
    }
    if (check_context) {
      // `/` is a token character, so a file path can match the pattern. Without an attached
      // sensitive word a slash is taken as the sign of a path, at the price of passing over tokens
      // that contain one.
      if (contains(m, "/") || contains(m, "\\") || contains(m, ":")) {
        return;
      }
      // The match may be cut out of something longer, such as a host name, an address or a URL,
      // which shows in the characters directly beside it.
      if ((m_start > 0 && is_context_char(text[m_start - 1])) ||
          (m_end < text.size() && is_context_char(text[m_end]))) {
        return;
      }
      const std::size_t before = boundary_at_or_after(text, m_start > 8 ? m_start - 8 : 0);
      const std::string_view lead = text.substr(before, m_start - before);
      for (std::string_view prefix : kReferencePrefixes) {
        if (contains(lead, prefix)) {
          return;
        }
      }
    }
    // is_identifier_assignment gets the whole match because it needs the `name=` part, while the
    // other tests judge the token alone. The entropy limit also sets a minimum length: 4.8 takes
    // at least 28 different bytes, 4.0 at least 16.
    if (is_placeholder(token) || is_hex_digest(token) || is_uuid(token) ||
        is_identifier_assignment(m) || !entropy_at_least(token, threshold)) {
      return;
    }
    out.push_back({k_start, k_end, RedactionKind::Secret});
  });
  return out;
}

// One keyword pass serves both the rules and the password pattern. The results are joined as
// rules, passwords, tokens, neither sorted nor merged, so the same secret can appear more than
// once.
Findings detect_secrets(const SecretDetector& d, std::string_view text) {
  const Selection selection = select_rules(d, text);
  Findings out = rule_secrets(d, text, selection);
  const ScanPatterns& p = secret_scan_patterns();
  Findings passwords;
  // The index one past the last rule is where select_rules files the password keywords. If no
  // positions were recorded, scan_pattern runs the password pattern over the whole text.
  scan_pattern(d, *p.password, p.password_finder.get(), p.password_lead, text,
               starts_of(selection, d.rules.size()), passwords,
               [&](const Groups& g) { take_password(text, g, passwords); });
  Findings tokens = detect_generic_tokens(text);
  out.insert(out.end(), passwords.begin(), passwords.end());
  out.insert(out.end(), tokens.begin(), tokens.end());
  return out;
}

}  // namespace tallowby::proxy::privacy_filter
