// The secret scan: the published rule file as embedded, the keyword index, the rule matching
// with its allowlists and validators, and the two detectors of our own.

#include "proxy/privacy_filter/secrets.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "proxy/privacy_filter/embedded_rules.hpp"
#include "proxy/privacy_filter/filter.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::privacy_filter {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> secret_texts(const Findings& f, std::string_view text) {
  std::vector<std::string> out;
  for (const RedactionSpan& s : f) {
    EXPECT_EQ(s.kind, RedactionKind::Secret);
    out.emplace_back(text.substr(s.start, s.end - s.start));
  }
  return out;
}

// Collects Info and Warn lines while it lives.
class LogLines {
 public:
  LogLines() : saved_(log::max_level()) {
    log::set_max_level(log::Level::Info);
    log::set_capture(
        [this](log::Level, std::string_view, std::string_view m) { lines_.emplace_back(m); });
  }
  ~LogLines() {
    log::set_capture({});
    log::set_max_level(saved_);
  }
  bool has(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  log::Level saved_;
  std::vector<std::string> lines_;
};

TEST(EmbeddedRules, AreThePublishedFileUnchanged) {
  const std::string copied = read_file(std::string(tallowby::testing::source_dir()) +
                                       "/third_party/gitleaks/gitleaks.toml");
  const std::string_view embedded = embedded_secret_rules();
  EXPECT_EQ(embedded.size(), 97731u);
  EXPECT_EQ(core::fs::sha256_hex(embedded), core::fs::sha256_hex(copied));
  EXPECT_EQ(embedded, copied);
}

TEST(EmbeddedRules, BuildEveryUsableRuleAndReportTheCount) {
  auto parsed = parse_rule_file(embedded_secret_rules());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), 222u);
  EXPECT_EQ((*parsed)[0].id, "1password-secret-key");
  EXPECT_FALSE((*parsed)[0].regex.empty());
  EXPECT_EQ((*parsed)[0].keywords, (std::vector<std::string>{"a3-"}));
  LogLines log;
  const SecretDetector d = load_embedded_secret_rules();
  EXPECT_EQ(d.rules.size() + d.skipped, 221u);  // "pkcs12-file" has no pattern
  EXPECT_EQ(d.skipped, 0u);
  EXPECT_TRUE(log.has(fmt::format("[PrivacyFilter] Loaded {} gitleaks rules ({} skipped)",
                                  d.rules.size(), d.skipped)));
  EXPECT_EQ(d.keyword_patterns.size(), 244u);
  EXPECT_TRUE(d.keyword_automaton.has_value());
  EXPECT_TRUE(d.keywords_all_ascii);
  EXPECT_TRUE(d.always_run.empty());
}

// Synthetic credentials in the shapes of common providers (made up, not real).
struct SecretCase {
  const char* text;
  const char* secret;  // the masked part; empty when nothing may be found
};

TEST(EmbeddedRules, FindCommonSecretsButNotPlaceholdersOrAllowlistedForms) {
  const SecretDetector& d = shared_secret_detector();
  const SecretCase cases[] = {
      {"aws AKIAZ7QW2RT5YX3MNB4K here", "AKIAZ7QW2RT5YX3MNB4K"},
      {"aws AKIAIOSFODNN7EXAMPLE here", ""},  // the documented example key is allow-listed
      {"token ghp_R8xT2mQ9vL4nZ7wK1pY6sD3fG5hJ0aB2cE4u",
       "ghp_R8xT2mQ9vL4nZ7wK1pY6sD3fG5hJ0aB2cE4u"},
      {"glpat-Xq7Rm2Tz9Lw4Kp8Vn3Bs done", "glpat-Xq7Rm2Tz9Lw4Kp8Vn3Bs"},
      {"key AIzaSyD4x8Q2mV7nL9pR3tK6wZ1yB5cF0hJ2gE8 ok", "AIzaSyD4x8Q2mV7nL9pR3tK6wZ1yB5cF0hJ2gE8"},
      {"slack xoxb-1234567890-9876543210-Zk3Pq8Rt5Vx2", "xoxb-1234567890-9876543210-Zk3Pq8Rt5Vx2"},
      {"jwt eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
       "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c end",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
       "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"},
      {"api_key = \"Xk29fLq8Zr7mWp3Tn6Vb\"", "Xk29fLq8Zr7mWp3Tn6Vb"},
      {"api_key = \"{{ secrets.API_KEY }}\"", ""},
      {"api_key = \"YOUR_API_KEY_GOES_HERE\"", ""},
      {"user_id = 8f14e45fceea167a5a36dedd4bea2543", ""},  // a digest, an identifier field
  };
  const RedactionMasks masks = masks_for_language("en");
  for (const SecretCase& c : cases) {
    const std::string text = c.text;
    const RedactedText r = redact_text(d, text, masks);
    if (*c.secret == '\0') {
      EXPECT_FALSE(r.text) << text << " -> " << r.text.value_or("");
      continue;
    }
    std::string expected = text;
    expected.replace(expected.find(c.secret), std::strlen(c.secret), "[SECRET]");
    EXPECT_EQ(r.text, expected) << text;
  }
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "MIIEowIBAAKCAQEA7x9Vq2mLr8Tz4Kp1Wn6Bs3Yc5Hd0Jf7Gk2Lm9Np4Qr8St1Uv3Wx6Yz0Ab5Cd\n"
      "-----END RSA PRIVATE KEY-----";
  const auto got = secret_texts(detect_rule_secrets(d, pem), pem);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], pem);
}

TEST(BuildSecretDetector, TextThatIsNotTomlGivesTheSevenFallbackRules) {
  LogLines log;
  const SecretDetector d = build_secret_detector("rules = [ not toml");
  EXPECT_EQ(d.rules.size(), 7u);
  EXPECT_TRUE(log.has("[PrivacyFilter] Failed to parse gitleaks rules: "));
  const std::string text = "k AKIAZ7QW2RT5YX3MNB4K and -----BEGIN OPENSSH PRIVATE KEY-----";
  EXPECT_EQ(
      secret_texts(detect_rule_secrets(d, text), text),
      (std::vector<std::string>{"AKIAZ7QW2RT5YX3MNB4K", "-----BEGIN OPENSSH PRIVATE KEY-----"}));
  // A key written twice in one table makes the whole file unreadable.
  EXPECT_EQ(build_secret_detector("[[rules]]\nid = \"a\"\nid = \"b\"\nregex = 'x'\n").rules.size(),
            7u);
}

TEST(BuildSecretDetector, CountsRejectedPatternsAndIgnoresRulesWithoutOne) {
  const SecretDetector d = build_secret_detector(R"(
[[rules]]
id = "no-pattern"
path = '''x'''
[[rules]]
id = "lookahead"
regex = '''a(?=b)'''
keywords = ["a"]
[[rules]]
id = "ok"
regex = '''zz[0-9]+'''
keywords = ["zz"]
)");
  EXPECT_EQ(d.rules.size(), 1u);
  EXPECT_EQ(d.skipped, 1u);
}

TEST(BuildKeywordIndex, ListsRulesPerKeywordOnceAndRunsEmptyKeywordsAlways) {
  const SecretDetector d = build_secret_detector(R"(
[[rules]]
id = "one"
regex = '''api-one-[0-9]+'''
keywords = ["API", "api"]
[[rules]]
id = "two"
regex = '''api-two-[0-9]+'''
keywords = ["api", "two"]
[[rules]]
id = "every"
regex = '''every-[0-9]+'''
keywords = ["", "every"]
)");
  EXPECT_EQ(d.keyword_patterns, (std::vector<std::string>{"api", "two"}));
  EXPECT_EQ(d.keyword_rules, (std::vector<std::vector<std::size_t>>{{0, 1}, {1}}));
  EXPECT_EQ(d.always_run, (std::vector<std::size_t>{2}));
  const std::string text = "every-1 and API-ONE-2 but not api-two";
  EXPECT_EQ(secret_texts(detect_rule_secrets(d, text), text),
            (std::vector<std::string>{"every-1"}));
}

TEST(DetectRuleSecrets, SelectsRulesByKeywordInAnyAsciiCaseAndThroughTheKelvinSign) {
  const SecretDetector d = build_secret_detector(R"(
[[rules]]
id = "kelvin"
regex = '''(?i)key_[0-9]{4}'''
keywords = ["key"]
)");
  for (std::string text : {"KEY_1234", "\u212AEY_1234"}) {
    EXPECT_EQ(detect_rule_secrets(d, text).size(), 1u) << text;
  }
  EXPECT_TRUE(detect_rule_secrets(d, "ke_y 1234").empty());
}

TEST(DetectRuleSecrets, TakesTheSecretGroupAndAppliesAllowlistsAndEntropy) {
  const SecretDetector d = build_secret_detector(R"(
[[rules]]
id = "grouped"
regex = '''(grp)_(?:(x)|(y))=([a-z0-9]+)'''
keywords = ["grp"]
[[rules]]
id = "second"
regex = '''snd_(a)?(b)=([A-Za-z0-9]+)'''
secretGroup = 1
keywords = ["snd"]
[[rules]]
id = "entropic"
regex = '''ent=([A-Za-z0-9]+)'''
entropy = 3.0
keywords = ["ent="]
[[rules]]
id = "listed"
regex = '''lst=([A-Za-z0-9]+)'''
keywords = ["lst"]
[[rules.allowlists]]
regexTarget = "line"
regexes = ['''allowed-here''']
[[rules.allowlists]]
condition = "and"
regexes = ['''^q''']
stopwords = ["magic"]
[[rules.allowlists]]
condition = "AND"
paths = ['''never''']
stopwords = ["lst"]
)");
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"grp_x=abc", {"grp"}},  // the first group that took part and is not empty
      {"snd_b=zzz", {}},       // the named group did not take part
      {"snd_ab=zzz", {"a"}},
      {"ent=aaaaaaaa", {}},  // too little entropy
      {"ent=a1B2c3D4e5", {"a1B2c3D4e5"}},
      {"lst=abc123 allowed-here", {}},  // anywhere on the secret's line
      {"lst=abc123\nallowed-here", {"abc123"}},
      {"lst=qmagic1", {}},  // all-of: pattern and stop word
      {"lst=qother1", {"qother1"}},
      {"lst=rmagic1", {"rmagic1"}},
      {"lst={{ vault }}x", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_texts(detect_rule_secrets(d, c.text), c.text), c.secrets) << c.text;
  }
}

TEST(CompileAllowlist, ConditionAndPaths) {
  EXPECT_TRUE(compile_allowlist({.condition = "and"})->require_all);
  EXPECT_FALSE(compile_allowlist({.condition = "AND", .paths = {"p"}}).has_value());
  auto any = compile_allowlist({.condition = "OR", .paths = {"p"}});
  ASSERT_TRUE(any);
  EXPECT_FALSE(any->require_all);
  LogLines log;
  auto partly = compile_allowlist({.regexes = {"ok", "(?<=x)bad"}, .stopwords = {"AbC"}});
  EXPECT_EQ(partly->regexes.size(), 1u);
  EXPECT_EQ(partly->stopwords, (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(log.has("[PrivacyFilter] Skipped incompatible allowlist regex: "));
}

TEST(SecretValidators, Table) {
  EXPECT_TRUE(is_placeholder("{{ token }}"));
  EXPECT_TRUE(is_placeholder("${API_KEY}"));
  EXPECT_TRUE(is_placeholder("<your key>"));
  EXPECT_TRUE(is_placeholder("%APPDATA%"));
  EXPECT_FALSE(is_placeholder("abc${X}"));
  EXPECT_TRUE(has_placeholder_marker("my-your_token-1"));
  EXPECT_TRUE(has_placeholder_marker("\u017Fome_todo"));  // long s upper-cases to S
  EXPECT_FALSE(has_placeholder_marker("real-value"));
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid("123e4567e89b12d3a456426614174000"));
  EXPECT_TRUE(is_hex_digest("8f14e45fceea167a5a36dedd4bea2543"));
  EXPECT_FALSE(is_hex_digest("8f14e45fceea167a5a36dedd4bea254"));
  EXPECT_TRUE(is_identifier_assignment("order_id=abc"));
  EXPECT_FALSE(is_identifier_assignment("token_id=abc"));  // a sensitive word in the key
  EXPECT_FALSE(is_identifier_assignment("user_id =abc"));  // the key ends with a space
  EXPECT_FALSE(is_identifier_assignment("=abc"));
  EXPECT_TRUE(entropy_at_least("0123456789abcdef", 4.0));
  EXPECT_FALSE(entropy_at_least("0123456789abcdef", 4.000001));
  EXPECT_TRUE(entropy_at_least("", 0));
  EXPECT_FALSE(entropy_at_least("", 0.1));
}

TEST(DetectPasswordAssignments, MasksOnlyTheValue) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"password: hunter22x", {"hunter22x"}},
      {"密码是abc12345", {"abc12345"}},
      {"密码：abc12345", {"abc12345"}},
      {"API-KEY = 'q9W8e7R6'", {"q9W8e7R6"}},
      {"password: null", {}},
      {"password: <YOUR_PASSWORD>", {}},
      {"password: ${DB_PASS}", {}},
      {"password: ********", {}},
      {"password: !!!!", {"!!!!"}},
      {"password=\"abcd1234\" rest", {"abcd1234"}},
      {"密码是abcd1234，然后", {"abcd1234"}},
      {"password:\u3000abcd1234", {"abcd1234"}},  // ideographic space is white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_texts(detect_password_assignments(c.text), c.text), c.secrets) << c.text;
  }
}

TEST(DetectGenericTokens, ThresholdsAndContext) {
  const std::string token = "Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9Dj5Fg0Ce3Ua8Xi2Ok";  // 40 characters
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"\n" + token + "\n", {token}},
      {"api_key=" + token, {token}},
      {"see /usr/local/lib/python3/site-packages/module", {}},
      {"https://" + token, {}},
      {"." + token, {}},
      {"@" + token, {}},
      {"8f14e45fceea167a5a36dedd4bea25438f14e45f", {}},
      {"123e4567-e89b-12d3-a456-426614174000", {}},
      {"order_id=" + token, {}},
      {"session_token=" + token, {token}},
      {"Authorization: Bearer " + token, {token}},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_texts(detect_generic_tokens(c.text), c.text), c.secrets) << c.text;
  }
  // Between 4.0 and 4.8 bits: only next to a sensitive word or an authorization header.
  const std::string medium = "abcdefghijklmnopqrstuvwx";  // 24 distinct bytes: log2 24 ≈ 4.58
  EXPECT_TRUE(detect_generic_tokens(" " + medium + " ").empty());
  EXPECT_EQ(detect_generic_tokens("token: " + medium).size(), 1u);
  EXPECT_EQ(detect_generic_tokens("Authorization: Basic " + medium).size(), 1u);
}

}  // namespace
}  // namespace tallowby::proxy::privacy_filter
