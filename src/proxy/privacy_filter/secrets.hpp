#pragma once
// Secrets in one text: the published secret-scanner rule set (compiled once per process, its
// rules picked per text by their keywords), the validators that reject placeholders, UUIDs,
// digests and low-entropy values, and two detectors of our own (password assignments in
// English or Chinese, long random tokens). Used by the privacy filter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyword_automaton.hpp"
#include "proxy/privacy_filter/redaction.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace tallowby::proxy::privacy_filter {

class LazyPattern;

// The keys of the rule file that are read.
struct TomlAllowlist {
  std::vector<std::string> regexes;
  std::string regex_target;
  std::vector<std::string> stopwords;
  std::string condition;
  std::vector<std::string> paths;
};
struct TomlRule {
  std::string id;
  std::string regex;
  std::vector<std::string> keywords;
  double entropy = 0;
  std::uint64_t secret_group = 0;
  std::vector<TomlAllowlist> allowlists;
};

struct RuleAllowlist {
  std::vector<std::shared_ptr<const re2::RE2>> regexes;
  std::string regex_target;
  std::vector<std::string> stopwords;  // lowered
  // All stop words searched in one pass (absent when there are none or it could not be built).
  std::shared_ptr<const core::KeywordAutomaton> stopword_index;
  bool require_all = false;
};

struct SecretRule {
  std::vector<std::string> keywords;  // lowered
  std::vector<RuleAllowlist> allowlists;
  std::shared_ptr<const re2::RE2> pattern;
  double entropy = 0;  // 0: no entropy test
  std::uint64_t secret_group = 0;
  bool is_generic_api_key = false;
  bool use_whole_match = false;
  // Every match holds one of the keywords starting at most this many bytes after the match
  // start (absent when the pattern's form does not show it): the rule is then searched only
  // from that far before each keyword occurrence.
  std::optional<std::size_t> keyword_lead;
  // `\C{0,lead}?(?:pattern)`: where the next match starting within the lead ends, compiled on
  // first use. Null when the lead is 0 (the pattern serves).
  std::shared_ptr<const LazyPattern> lead_pattern;
};

// The words that start a password assignment (detect_password_assignments), lower-case. The rule
// scan's keyword pass finds them too, so that the assignments are searched around them only.
inline constexpr std::array<std::string_view, 9> kPasswordKeywords = {
    "密码", "口令", "密钥", "password", "passwd", "pwd", "secret", "token", "api"};

// Built once, then only read; shared by every request.
struct SecretDetector {
  std::vector<SecretRule> rules;
  std::vector<std::string> keyword_patterns;
  std::vector<std::vector<std::size_t>> keyword_rules;
  std::vector<std::size_t> always_run;
  // The automaton's keywords: `keyword_patterns`, then the password keywords no rule names.
  std::vector<std::string> searched_keywords;
  std::vector<char> password_keyword;  // per searched keyword: one of kPasswordKeywords
  std::optional<core::KeywordAutomaton> keyword_automaton;
  bool keywords_all_ascii = true;
  std::size_t skipped = 0;
  // A search around one keyword occurrence costs about this many bytes of whole-text search
  // (plus the rule's lead); a rule is searched around its keywords when that is cheaper. 0: always
  // around the keywords, SIZE_MAX: never (both give the same findings).
  std::size_t keyword_search_cost = 96;
};

// The rule file's `rules`; a message when the text is not TOML or a read key has the wrong type.
std::expected<std::vector<TomlRule>, std::string> parse_rule_file(std::string_view text);
// Never fails: an unusable text ends in the seven fallback rules.
SecretDetector build_secret_detector(std::string_view rule_file);
// The process-wide detector's initialiser: builds from the embedded rules and logs the count.
SecretDetector load_embedded_secret_rules();
std::optional<RuleAllowlist> compile_allowlist(const TomlAllowlist& allowlist);
void build_keyword_index(SecretDetector& detector);
// Sets the rule's keyword lead (and its lead pattern) from its pattern text and keywords.
void set_keyword_lead(SecretRule& rule, std::string_view regex);

// Findings of kind Secret: the rule set's (rule order, then text order), then the password
// assignments, then the generic tokens.
Findings detect_secrets(const SecretDetector& detector, std::string_view text);
Findings detect_rule_secrets(const SecretDetector& detector, std::string_view text);
Findings detect_password_assignments(std::string_view text);
Findings detect_generic_tokens(std::string_view text, ScanMode mode = ScanMode::Windows);

// Validators shared by the rule scan and the two detectors.
bool is_placeholder(std::string_view text);
bool has_placeholder_marker(std::string_view text);
bool is_uuid(std::string_view text);
bool is_hex_digest(std::string_view text);
bool is_identifier_assignment(std::string_view match);
bool entropy_at_least(std::string_view text, double threshold);

}  // namespace tallowby::proxy::privacy_filter
