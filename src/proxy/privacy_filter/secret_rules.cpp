// The secret rule set: reading the rule file, compiling its rules and the keyword index.

#include <algorithm>

#include "core/log.hpp"
#include "core/toml_json.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "proxy/privacy_filter/embedded_rules.hpp"
#include "proxy/privacy_filter/keyword_lead.hpp"
#include "proxy/privacy_filter/regex.hpp"
#include "proxy/privacy_filter/secrets.hpp"

namespace tallowby::proxy::privacy_filter {

// A pattern that does not compile still yields a non-null object, and since RE2's own logging is
// off here, ok() is the one sign of failure. Callers that take patterns from the rule file test it
// before use.
std::shared_ptr<const RE2> compile_pattern(std::string_view pattern, bool case_insensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  return std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::privacy_filter";
constexpr std::string_view kSecretsTarget = "tallowby_lib::proxy::privacy_filter::secrets";

using Fail = std::unexpected<std::string>;

// A read key of the wrong type makes the whole file unreadable, as a missing one takes its default.
std::expected<void, std::string> read_string(const json::Value& table, std::string_view key,
                                             std::string& out) {
  // A missing key leaves `out` as the caller set it, so the default comes from the struct's own
  // initial value.
  const json::Value* v = json::find_member(table, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_string()) {
    return Fail(fmt::format("invalid type for `{}`: expected a string", key));
  }
  out = v->get<std::string>();
  return {};
}

// Appends to `out` and stops at the first element that is not a string. Earlier elements then
// remain in `out`, which does no harm because the callers drop the whole half-read struct on an
// error.
std::expected<void, std::string> read_strings(const json::Value& table, std::string_view key,
                                              std::vector<std::string>& out) {
  const json::Value* v = json::find_member(table, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_array()) {
    return Fail(fmt::format("invalid type for `{}`: expected an array of strings", key));
  }
  for (const json::Value& e : *v) {
    if (!e.is_string()) {
      return Fail(fmt::format("invalid type in `{}`: expected a string", key));
    }
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Checks types only. The spelling of `condition` and `regexTarget` is not judged here; they stay
// raw strings until compile_allowlist and allowlist_applies compare them.
std::expected<TomlAllowlist, std::string> read_allowlist(const json::Value& t) {
  TomlAllowlist a;
  if (!t.is_object()) {
    return Fail("invalid type for `allowlists`: expected a table");
  }
  if (auto r = read_strings(t, "regexes", a.regexes); !r) {
    return Fail(r.error());
  }
  if (auto r = read_string(t, "regexTarget", a.regex_target); !r) {
    return Fail(r.error());
  }
  if (auto r = read_strings(t, "stopwords", a.stopwords); !r) {
    return Fail(r.error());
  }
  if (auto r = read_string(t, "condition", a.condition); !r) {
    return Fail(r.error());
  }
  if (auto r = read_strings(t, "paths", a.paths); !r) {
    return Fail(r.error());
  }
  return a;
}

std::expected<TomlRule, std::string> read_rule(const json::Value& t) {
  TomlRule rule;
  if (!t.is_object()) {
    return Fail("invalid type for `rules`: expected a table");
  }
  // Pairs each key with the member it fills, so both go through the same reader and the same error
  // path.
  for (auto [key, out] : {std::pair{"id", &rule.id}, std::pair{"regex", &rule.regex}}) {
    if (auto r = read_string(t, key, *out); !r) {
      return Fail(r.error());
    }
  }
  if (auto r = read_strings(t, "keywords", rule.keywords); !r) {
    return Fail(r.error());
  }
  // Integers count as numbers too, so `entropy = 3` reads as 3.0.
  if (const json::Value* e = json::find_member(t, "entropy")) {
    if (!e->is_number()) {
      return Fail("invalid type for `entropy`: expected a number");
    }
    rule.entropy = e->get<double>();
  }
  if (const json::Value* g = json::find_member(t, "secretGroup")) {
    // TOML integers read as signed.
    if (!g->is_number_integer() || (!g->is_number_unsigned() && g->get<std::int64_t>() < 0)) {
      return Fail("invalid type for `secretGroup`: expected an unsigned integer");
    }
    // The sign test above has to come first: converted to unsigned, -1 would become
    // 18446744073709551615 and pass for a huge group number.
    rule.secret_group = g->get<std::uint64_t>();
  }
  if (const json::Value* lists = json::find_member(t, "allowlists")) {
    if (!lists->is_array()) {
      return Fail("invalid type for `allowlists`: expected an array of tables");
    }
    for (const json::Value& l : *lists) {
      auto a = read_allowlist(l);
      if (!a) {
        return Fail(a.error());
      }
      rule.allowlists.push_back(std::move(*a));
    }
  }
  return rule;
}

// The keywords must already be in lower case, because the fallback path copies them as they are
// while those of the rule file are lowered on the way in.
struct FallbackRule {
  const char* pattern;
  std::vector<std::string> keywords;
};

// Serve only when the rule file yields nothing usable.
const std::vector<FallbackRule>& fallback_rules() {
  // A rule runs only if one of its keywords occurs in the text, so the keywords have to cover each
  // form the pattern accepts. That is why `gh[pousr]_` lists five of them, one for each letter in
  // the class.
  static const std::vector<FallbackRule> rules = {
      {R"(sk-(?:proj-)?[A-Za-z0-9_-]{20,})", {"sk-"}},
      {R"(AKIA[A-Z0-9]{16})", {"akia"}},
      {R"(gh[pousr]_[A-Za-z0-9]{36,})", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
      {R"(AIza[A-Za-z0-9_-]{35})", {"aiza"}},
      {R"(xox[baprs]-[A-Za-z0-9-]{10,})", {"xox"}},
      {R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", {"eyj"}},
      {R"(-----BEGIN[A-Z ]*PRIVATE KEY-----)", {"private key"}},
  };
  return rules;
}

// The cast matters where char is signed: byte 0xE5 would be negative there and pass the comparison
// as if it were ASCII.
bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// All or nothing: one malformed rule fails the whole file. A file without `rules` is no error and
// gives an empty list, which build_secret_detector also answers with the fallback rules.
std::expected<std::vector<TomlRule>, std::string> parse_rule_file(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return Fail(doc.error().display());
  }
  const json::Value root = toml::to_json(*doc);
  std::vector<TomlRule> rules;
  const json::Value* list = json::find_member(root, "rules");
  if (list == nullptr) {
    return rules;
  }
  if (!list->is_array()) {
    return Fail("invalid type for `rules`: expected an array of tables");
  }
  rules.reserve(list->size());
  for (const json::Value& t : *list) {
    auto rule = read_rule(t);
    if (!rule) {
      return Fail(rule.error());
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::optional<RuleAllowlist> compile_allowlist(const TomlAllowlist& allowlist) {
  RuleAllowlist out;
  out.require_all = core::ascii_iequals(allowlist.condition, "AND");
  // The scan is given text and no path, so a list that demands a path match as well as the rest
  // could not be satisfied and is dropped whole. Without AND the paths are simply left out and the
  // other conditions still count.
  if (out.require_all && !allowlist.paths.empty()) {
    return std::nullopt;
  }
  for (const std::string& r : allowlist.regexes) {
    auto re = compile_pattern(r);
    if (!re->ok()) {
      TLOG_WARN(kSecretsTarget, "[PrivacyFilter] Skipped incompatible allowlist regex: {}",
                re->error());
      continue;
    }
    out.regexes.push_back(std::move(re));
  }
  out.regex_target = allowlist.regex_target;
  out.stopwords.reserve(allowlist.stopwords.size());
  for (const std::string& w : allowlist.stopwords) {
    // Lowered because allowlist_applies looks for stopwords in a lowered copy of the secret.
    out.stopwords.push_back(core::unicode_lower(w));
  }
  // The index only speeds up the search. When a stopword is empty or the build fails, it stays
  // null and allowlist_applies tries the words one by one.
  if (!out.stopwords.empty() && std::ranges::none_of(out.stopwords, &std::string::empty)) {
    if (auto index = core::KeywordAutomaton::build(out.stopwords)) {
      out.stopword_index = std::make_shared<const core::KeywordAutomaton>(std::move(*index));
    }
  }
  return out;
}

// Reads rule.keywords, so they must be filled in first, and `regex` must be the text that
// rule.pattern was compiled from. If no usable lead comes out, both fields stay unset and the rule
// is searched over the whole text.
void set_keyword_lead(SecretRule& rule, std::string_view regex) {
  // Past this the search around a keyword costs about as much as the whole text.
  constexpr std::size_t kMaxLead = 256;
  rule.keyword_lead.reset();
  rule.lead_pattern.reset();
  const std::optional<std::size_t> lead = keyword_lead(regex, rule.keywords);
  if (!lead || *lead > kMaxLead) {
    return;
  }
  // With a lead of 3 the finder reads `\C{0,3}?(?:regex)`, where `\C` skips single bytes. The
  // group keeps an alternation in the rule together; without it the skip would apply to the first
  // branch alone. A lead of 0 needs no finder, since the rule's own pattern can be tried right at
  // the keyword.
  if (*lead > 0) {
    // Non-greedy: the fewest skipped bytes first, so the first match found starts leftmost.
    rule.lead_pattern =
        std::make_shared<const LazyPattern>(fmt::format("\\C{{0,{}}}?(?:{})", *lead, regex));
  }
  rule.keyword_lead = lead;
}

// Stores positions in d.rules, so it has to run again whenever that list changes; clearing the old
// index first makes this possible. keyword_patterns and keyword_rules run in parallel: entry p of
// the second lists the rules that name keyword p.
void build_keyword_index(SecretDetector& d) {
  d.keyword_patterns.clear();
  d.keyword_rules.clear();
  d.always_run.clear();
  d.keyword_automaton.reset();
  for (std::size_t i = 0; i < d.rules.size(); ++i) {
    const auto& keywords = d.rules[i].keywords;
    // An empty keyword would occur in any text, so such a rule is treated like one without
    // keywords and always runs.
    if (keywords.empty() || std::ranges::any_of(keywords, &std::string::empty)) {
      d.always_run.push_back(i);
      continue;
    }
    for (const std::string& k : keywords) {
      auto it = std::ranges::find(d.keyword_patterns, k);
      // Taken before the push_back, which may invalidate `it`. For a new keyword it equals the old
      // size, which is the index the new entry gets.
      std::size_t p = static_cast<std::size_t>(it - d.keyword_patterns.begin());
      if (it == d.keyword_patterns.end()) {
        d.keyword_patterns.push_back(k);
        d.keyword_rules.emplace_back();
      }
      auto& list = d.keyword_rules[p];
      // Rules are visited in ascending order, so a repeat can only be the last entry: rule 4 with
      // the same keyword twice is listed once.
      if (list.empty() || list.back() != i) {
        list.push_back(i);
      }
    }
  }
  // The rule keywords must come first and in the same order. select_rules tells them from added
  // password keywords by index: with 40 rule keywords, 0 to 39 belong to rules and 40 upwards only
  // to the password pattern.
  d.searched_keywords = d.keyword_patterns;
  for (std::string_view w : kPasswordKeywords) {
    if (std::ranges::find(d.searched_keywords, w) == d.searched_keywords.end()) {
      d.searched_keywords.emplace_back(w);
    }
  }
  d.password_keyword.clear();
  for (const std::string& k : d.searched_keywords) {
    // A keyword named by a rule can be a password keyword too, so this is a flag for each searched
    // keyword and not a test on its index.
    d.password_keyword.push_back(std::ranges::find(kPasswordKeywords, k) !=
                                 kPasswordKeywords.end());
  }
  if (!d.keyword_patterns.empty()) {
    auto automaton = core::KeywordAutomaton::build(d.searched_keywords);
    if (automaton) {
      d.keyword_automaton = std::move(*automaton);
    } else {
      TLOG_WARN(kSecretsTarget, "[PrivacyFilter] Keyword automaton build failed, falling back: {}",
                automaton.error());
    }
  }
  d.keywords_all_ascii = std::ranges::all_of(d.keyword_patterns, is_ascii);
}

// Has no failure result: if the file cannot be parsed or leaves no usable rule, the fallback rules
// take its place. Rules with a regex that does not compile are counted in `skipped`; those without
// a regex are passed over uncounted.
SecretDetector build_secret_detector(std::string_view rule_file) {
  SecretDetector d;
  auto parsed = parse_rule_file(rule_file);
  if (!parsed) {
    TLOG_WARN(kSecretsTarget, "[PrivacyFilter] Failed to parse gitleaks rules: {}", parsed.error());
  } else {
    for (const TomlRule& t : *parsed) {
      if (t.regex.empty()) {
        continue;
      }
      auto re = compile_pattern(t.regex);
      if (!re->ok()) {
        ++d.skipped;
        continue;
      }
      SecretRule rule;
      rule.pattern = std::move(re);
      rule.keywords.reserve(t.keywords.size());
      for (const std::string& k : t.keywords) {
        rule.keywords.push_back(core::unicode_lower(k));
      }
      for (const TomlAllowlist& a : t.allowlists) {
        if (auto compiled = compile_allowlist(a)) {
          rule.allowlists.push_back(std::move(*compiled));
        }
      }
      rule.entropy = t.entropy;
      rule.secret_group = t.secret_group;
      // The id itself is not kept, so whatever depends on it is settled here as a flag that
      // take_match reads.
      rule.is_generic_api_key = t.id == "generic-api-key";
      rule.use_whole_match = t.id == "jwt-base64" || t.id == "microsoft-teams-webhook";
      // Must follow the filling of rule.keywords, from which the lead is worked out.
      set_keyword_lead(rule, t.regex);
      d.rules.push_back(std::move(rule));
    }
  }
  if (d.rules.empty()) {
    for (const FallbackRule& f : fallback_rules()) {
      SecretRule rule;
      rule.pattern = compile_pattern(f.pattern);
      rule.keywords = f.keywords;
      set_keyword_lead(rule, f.pattern);
      d.rules.push_back(std::move(rule));
    }
  }
  // Has to come last, once the rules are in their final order, because the index refers to them by
  // position.
  build_keyword_index(d);
  return d;
}

SecretDetector load_embedded_secret_rules() {
  SecretDetector d = build_secret_detector(embedded_secret_rules());
  TLOG_INFO(kTarget, "[PrivacyFilter] Loaded {} gitleaks rules ({} skipped)", d.rules.size(),
            d.skipped);
  return d;
}

}  // namespace tallowby::proxy::privacy_filter
