// Searching only where a match can be: a rule around its keyword occurrences (with the bound read
// from the pattern's form), the personal-data and generic-token detectors within their windows.
// The findings are compared with those of a search over the whole text, on chosen texts and on
// random texts made of keywords, secret shapes and near misses.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "proxy/privacy_filter/embedded_rules.hpp"
#include "proxy/privacy_filter/filter.hpp"
#include "proxy/privacy_filter/keyword_lead.hpp"
#include "proxy/privacy_filter/pii.hpp"
#include "proxy/privacy_filter/regex.hpp"
#include "proxy/privacy_filter/secrets.hpp"

namespace tallowby::proxy::privacy_filter {
namespace {

TEST(KeywordLead, ReadsTheBoundFromThePatternOrGivesUp) {
  struct Case {
    const char* pattern;
    std::vector<std::string> keywords;
    std::optional<std::size_t> lead;
  };
  const Case cases[] = {
      {R"((?i)[\w.-]{0,50}?(?:key|token)\s*=)", {"key", "token"}, 50},
      {R"(\bAKIA[A-Z0-9]{16}\b)", {"akia"}, 0},
      {R"(\x41\x{4B}IA)", {"akia"}, 0},                     // a keyword spelled across escapes
      {R"(x{3}passw(?:or)?d)", {"passwd", "password"}, 3},  // and across a group
      {R"((?-i:[Aa]pi|API)_)", {"api"}, 0},
      {R"((?P<name>ab)\d{2}-key)", {"key"}, 5},
      {R"([^x]key)", {"key"}, 4},  // a negated class may be any character
      {R"(.{0,3}key)", {"key"}, 12},
      {R"(é{2}key)", {"key"}, 4},
      {R"((?i)é{2}key)", {"key"}, 8},  // folded: its partners may be longer
      {R"((?i)(?:密码|password)\s*[:：])", {"密码", "password"}, 0},
      {R"(sk-[a-z]{20}T3BlbkFJ|T3BlbkFJ)", {"t3blbkfj"}, 23},
      {R"(ab?c)", {"ac"}, std::nullopt},  // "abc" holds no keyword
      {R"([a-z]*key)", {"key"}, std::nullopt},
      {R"((?:key)?[0-9]+)", {"key"}, std::nullopt},
      {R"(key|[0-9]+)", {"key"}, std::nullopt},
      {R"(a(?=b)key)", {"key"}, std::nullopt},  // not RE2 syntax
      {R"(\1key)", {"key"}, std::nullopt},
      {R"(key)", {""}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyword_lead(c.pattern, c.keywords), c.lead) << c.pattern;
  }
}

TEST(KeywordLead, CoversNearlyEveryEmbeddedRule) {
  const SecretDetector& d = shared_secret_detector();
  std::size_t with_lead = 0;
  for (const SecretRule& r : d.rules) {
    with_lead += r.keyword_lead.has_value() ? 1 : 0;
    EXPECT_EQ(r.lead_pattern != nullptr, r.keyword_lead.value_or(0) > 0);
    if (r.lead_pattern != nullptr) {
      EXPECT_NE(r.lead_pattern->get(), nullptr);  // compiles (on first use)
    }
  }
  EXPECT_GE(with_lead, 200u);
}

struct Twins {
  SecretDetector around;
  SecretDetector whole;
};

Twins twins(const SecretDetector& d) {
  Twins t{d, d};
  t.around.keyword_search_cost = 0;
  t.whole.keyword_search_cost = SIZE_MAX;
  return t;
}

void expect_same_findings(const Twins& t, const std::string& text) {
  EXPECT_EQ(detect_secrets(t.around, text), detect_secrets(t.whole, text)) << text;
}

// Shapes whose match starts a fixed distance before the keyword ("atlasv1", "_mmk", "q~").
constexpr const char* kTerraformToken =
    "k7Qm2Zx9Lw4Rp8.atlasv1.Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9Dj5Fg0Ce3Ua8Xi2OkZq8Lw3Rt7Yp2Kx6Nv1Bm4Hs";
constexpr const char* kMaxmindKey = "Ab3dE6_Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9Dj5F_mmk";
constexpr const char* kAzureSecret = " abc1Q~Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9Dj5Fg0Ce ";

TEST(SearchAroundKeywords, FindsWhatTheWholeTextSearchFinds) {
  const Twins embedded = twins(shared_secret_detector());
  const std::string long_name(60, 'a');
  const std::string texts[] = {
      "api_key = \"Xk29fLq8Zr7mWp3Tn6Vb\" and token=Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9Dj5Fg0C",
      long_name + "_token=Xk29fLq8Zr7mWp3Tn6Vb",  // the match starts the whole lead early
      long_name.substr(0, 49) + "_token=Xk29fLq8Zr7mWp3Tn6Vb",
      "token=Xk29fLq8Zr7mWp3Tn6Vb",  // a keyword at the very start
      "keykeykey=Xk29fLq8Zr7mWp3Tn6Vbkey=Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9",
      "AKIAZ7QW2RT5YX3MNB4K AKIAZ7QW2RT5YX3MNB4KAKIAZ7QW2RT5YX3MNB4K ASIAZ7QW2RT5YX3MNB4K",
      "jwt eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",  // ends at the end of the text
      "模型 secret: \"Zq8Lw3Rt7Yp2Kx6Nv1Bm\"\npassword => 'Hs9Dj5Fg0Ce3Ua8X' → naïve",
      // The long s folds to "s": "secret" found through it, the keyword ("api") far away.
      "\u017Fecret = Xk29fLq8Zr7mWp3Tn6Vb and then, a good while later, an api",
      "\u212Aey = Xk29fLq8Zr7mWp3Tn6Vb",
      "curl -H \"Authorization: Bearer Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs\" https://x.example",
      "密码是abc12345 pwd:x9y8z7w6 API_KEY='q9W8e7R6' passwd=\"1234\" Token：abcd",
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "MIIEowIBAAKCAQEA7x9Vq2mLr8Tz4Kp1Wn6Bs3Yc5Hd0Jf7Gk2Lm9Np4Qr8St1Uv3Wx6Yz0Ab5Cd\n"
      "-----END RSA PRIVATE KEY-----",
      "ghp_R8xT2mQ9vL4nZ7wK1pY6sD3fG5hJ0aB2cE4u glpat-Xq7Rm2Tz9Lw4Kp8Vn3Bs xoxb-1234567890-98765",
      // Matches that start exactly their rule's lead before the keyword.
      std::string(kTerraformToken) + " " + kMaxmindKey + " " + kAzureSecret,
      std::string("x") + kTerraformToken + kMaxmindKey + "\n" + kAzureSecret + kAzureSecret,
  };
  for (const std::string& text : texts) {
    expect_same_findings(embedded, text);
  }
  expect_same_findings(twins(build_secret_detector("not toml [")), texts[5] + texts[11]);
}

// Random texts from the rules' keywords (in mixed case), secret-shaped runs, password
// assignments, separators and characters outside ASCII.
class TextMaker {
 public:
  TextMaker(const SecretDetector& d, std::uint32_t seed) : d_(d), rng_(seed) {}

  std::string text() {
    std::string out;
    const std::size_t parts = pick(4, 40);
    for (std::size_t i = 0; i < parts; ++i) {
      switch (pick(0, 5)) {
        case 0:
        case 1:
          out += keyword();
          break;
        case 2:
          out += run();
          break;
        case 3:
          out += kSamples[pick(0, std::size(kSamples) - 1)];
          break;
        default:
          out += kSeparators[pick(0, std::size(kSeparators) - 1)];
          break;
      }
    }
    return out;
  }

 private:
  static constexpr const char* kSeparators[] = {
      " ",  "=", " = ",  ": ",  "\"",     "'",      "\n",     "_",  "-",
      ".",  "/", "://",  "\\n", "`",      ";",      ",",      "|",  "=>",
      "\t", "é", "模型", "😀",   "\u017F", "\u212A", "\u0130", "{{", "}}"};
  static constexpr const char* kSamples[] = {
      "AKIAZ7QW2RT5YX3MNB4K",
      "ghp_R8xT2mQ9vL4nZ7wK1pY6sD3fG5hJ0aB2cE4u",
      "glpat-Xq7Rm2Tz9Lw4Kp8Vn3Bs",
      "AIzaSyD4x8Q2mV7nL9pR3tK6wZ1yB5cF0hJ2gE8",
      "xoxb-1234567890-9876543210-Zk3Pq8Rt5Vx2",
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
      "sk-proj-Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9Dj5Fg0C",
      "-----BEGIN OPENSSH PRIVATE KEY-----",
      "8f14e45fceea167a5a36dedd4bea2543",
      "123e4567-e89b-12d3-a456-426614174000",
      kTerraformToken,
      kMaxmindKey,
      kAzureSecret,
      "password: hunter22x",
      "密码是abc12345",
      "口令：q9W8e7R6，",
      "PWD = 'q9W8e7R6'",
      "Api-Key\u3000=\u3000Xk29fLq8",
  };

  std::size_t pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }

  std::string keyword() {
    std::string k = d_.keyword_patterns[pick(0, d_.keyword_patterns.size() - 1)];
    for (char& c : k) {
      if (c >= 'a' && c <= 'z' && pick(0, 2) == 0) {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return k;
  }

  std::string run() {
    static constexpr std::string_view kAlphabets[] = {
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "0123456789abcdef",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-."};
    const std::string_view alphabet = kAlphabets[pick(0, std::size(kAlphabets) - 1)];
    std::string s(pick(1, 80), ' ');
    for (char& c : s) {
      c = alphabet[pick(0, alphabet.size() - 1)];
    }
    return s;
  }

  const SecretDetector& d_;
  std::mt19937 rng_;
};

TEST(SearchAroundKeywords, FindsWhatTheWholeTextSearchFindsOnRandomTexts) {
  const Twins embedded = twins(shared_secret_detector());
  TextMaker maker(shared_secret_detector(), 20261218);
  std::size_t findings = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = maker.text();
    const Findings around = detect_secrets(embedded.around, text);
    ASSERT_EQ(around, detect_secrets(embedded.whole, text)) << text;
    findings += around.size();
  }
  EXPECT_GT(findings, 1000u);  // the texts do hold secrets
}

// Random joins of pieces: every detector's shapes and their near misses.
std::string random_text(std::mt19937& rng) {
  static constexpr const char* kPieces[] = {"dev.name+tag@example.co.uk",
                                            "@",
                                            "a@b",
                                            "x@y.z",
                                            "ssh ",
                                            "mail: ",
                                            ":",
                                            "@host:path",
                                            "10.0.0.1",
                                            "255.255.255.255",
                                            "127.0.0.1",
                                            "1.2.3.4.5",
                                            "192.168.001.1",
                                            ".",
                                            "..",
                                            "0.0.0.0",
                                            "300.1.2.3",
                                            "-",
                                            "_",
                                            "%",
                                            "+",
                                            "=",
                                            "==",
                                            "/",
                                            "\\",
                                            " ",
                                            "\n",
                                            "é",
                                            "模型",
                                            "name=",
                                            "api_key=",
                                            "order_id=",
                                            "https://",
                                            "Authorization: Bearer ",
                                            "token: ",
                                            "13812345678",
                                            "+86 13812345678",
                                            "11010519491231002X",
                                            "4111111111111111",
                                            "card no: ",
                                            "6222020000000000001"};
  static constexpr std::string_view kRunAlphabets[] = {
      "0123456789", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/_-", "0123456789.",
      "abcdef0123456789-"};
  auto pick = [&](std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(0, hi)(rng);
  };
  std::string out;
  const std::size_t parts = 1 + pick(30);
  for (std::size_t i = 0; i < parts; ++i) {
    if (pick(2) == 0) {
      const std::string_view a = kRunAlphabets[pick(std::size(kRunAlphabets) - 1)];
      for (std::size_t n = 1 + pick(45); n > 0; --n) {
        out += a[pick(a.size() - 1)];
      }
    } else {
      out += kPieces[pick(std::size(kPieces) - 1)];
    }
  }
  return out;
}

TEST(ScanWindows, PersonalDataAndGenericTokensAsInTheWholeText) {
  const std::string token = "Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9Dj5Fg0Ce3Ua8Xi2Ok";
  const std::string chosen[] = {
      "a@b.cd@e.fg",
      "x@y.z@host.example.org",
      "ssh dev@10.0.0.1 and ops@example.org:repo",
      "1.2.3.4.5.6.7.8",
      "v10.0.0.1.",
      "name=" + token + "==== and " + token + "=" + token,
      "k=" + token.substr(0, 19) + " " + token + "/" + token,
      "模型" + token + "é",
  };
  for (const std::string& text : chosen) {
    EXPECT_EQ(detect_pii(text), detect_pii(text, ScanMode::WholeText)) << text;
    EXPECT_EQ(detect_generic_tokens(text), detect_generic_tokens(text, ScanMode::WholeText))
        << text;
  }
  std::mt19937 rng(1218);
  std::size_t findings = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_text(rng);
    const Findings pii = detect_pii(text);
    ASSERT_EQ(pii, detect_pii(text, ScanMode::WholeText)) << text;
    const Findings tokens = detect_generic_tokens(text);
    ASSERT_EQ(tokens, detect_generic_tokens(text, ScanMode::WholeText)) << text;
    findings += pii.size() + tokens.size();
  }
  EXPECT_GT(findings, 1000u);
}

}  // namespace
}  // namespace tallowby::proxy::privacy_filter
