#include "proxy/rate_limit_headers.hpp"
#include "proxy/header_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::proxy {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

constexpr std::int64_t kNow = 1'700'000'000;

CodexWindowUsage W(double used, std::optional<std::int64_t> resets = std::nullopt) {
  return CodexWindowUsage{resets, used};
}

struct ParseCase {
  const char* name;
  HttpHeaders headers;
  bool recorded;
  std::optional<CodexWindowUsage> five_hour;
  std::optional<CodexWindowUsage> weekly;
  bool from_active_limit = false;
};

TEST(CodexRateLimitHeaders, ParseTable) {
  const ParseCase cases[] = {
      {"five-hour window with a relative reset",
       {{"x-codex-primary-used-percent", "12.5"},
        {"x-codex-primary-window-minutes", "300"},
        {"x-codex-primary-reset-after-seconds", "600"}},
       true,
       W(12.5, kNow + 600),
       std::nullopt},
      {"both windows, names in any case, values trimmed",
       {{"X-Codex-Primary-Used-Percent", " 40 "},
        {"x-codex-primary-window-minutes", "\t300"},
        {"x-codex-primary-reset-at", "+1700003600"},
        {"x-codex-secondary-used-percent", "3e1"},
        {"X-CODEX-SECONDARY-WINDOW-MINUTES", "10080"}},
       true,
       W(40, 1'700'003'600),
       W(30)},
      {"same length twice: the second window wins",
       {{"x-codex-primary-used-percent", "10"},
        {"x-codex-primary-window-minutes", "300"},
        {"x-codex-secondary-used-percent", "20"},
        {"x-codex-secondary-window-minutes", "300"}},
       true,
       W(20),
       std::nullopt},
      {"active limit with its own headers; codex headers unread",
       {{"x-codex-active-limit", " codex_bengalfox "},
        {"x-codex_bengalfox-primary-used-percent", "77"},
        {"x-codex_bengalfox-primary-window-minutes", "10080"},
        {"x-codex-primary-used-percent", "1"},
        {"x-codex-primary-window-minutes", "300"}},
       true,
       std::nullopt,
       W(77),
       true},
      {"active limit without usable headers falls back to codex",
       {{"x-codex-active-limit", "other"},
        {"x-other-primary-used-percent", "n/a"},
        {"x-codex-primary-used-percent", "5"},
        {"x-codex-primary-window-minutes", "300"}},
       true,
       W(5),
       std::nullopt,
       false},
      {"active limit named codex is no active limit",
       {{"x-codex-active-limit", " codex "},
        {"x-codex-primary-used-percent", "5"},
        {"x-codex-primary-window-minutes", "300"}},
       true,
       W(5),
       std::nullopt,
       false},
      {"a window length of 60 drops the only window but still records",
       {{"x-codex-primary-used-percent", "50"}, {"x-codex-primary-window-minutes", "60"}},
       true,
       std::nullopt,
       std::nullopt},
      {"missing window length drops the window",
       {{"x-codex-primary-used-percent", "50"}},
       true,
       std::nullopt,
       std::nullopt},
      {"bad reset-at falls back to reset-after-seconds",
       {{"x-codex-primary-used-percent", "1"},
        {"x-codex-primary-window-minutes", "300"},
        {"x-codex-primary-reset-at", "12.5"},
        {"x-codex-primary-reset-after-seconds", "-30"}},
       true,
       W(1, kNow - 30),
       std::nullopt},
      {"no usable reset time keeps the window without one",
       {{"x-codex-primary-used-percent", "1"},
        {"x-codex-primary-window-minutes", "300"},
        {"x-codex-primary-reset-at", "+"},
        {"x-codex-primary-reset-after-seconds", "99999999999999999999"}},
       true,
       W(1),
       std::nullopt},
      {"nan drops the window",
       {{"x-codex-primary-used-percent", "nan"}, {"x-codex-primary-window-minutes", "300"}},
       true,
       std::nullopt,
       std::nullopt},
      {"inf drops the window",
       {{"x-codex-primary-used-percent", "inf"}, {"x-codex-primary-window-minutes", "300"}},
       true,
       std::nullopt,
       std::nullopt},
      {"negative drops the window",
       {{"x-codex-primary-used-percent", "-1"}, {"x-codex-primary-window-minutes", "300"}},
       true,
       std::nullopt,
       std::nullopt},
      {"non-ASCII value counts as absent",
       {{"x-codex-primary-used-percent", "12\xc2\xa0"}, {"x-codex-primary-window-minutes", "300"}},
       false,
       std::nullopt,
       std::nullopt},
      {"window length with a non-ASCII byte counts as absent",
       {{"x-codex-primary-used-percent", "12"}, {"x-codex-primary-window-minutes", "300\xc3\xa9"}},
       true,
       std::nullopt,
       std::nullopt},
      {"unparsable percent records nothing",
       {{"x-codex-primary-used-percent", "12%"}, {"x-codex-primary-window-minutes", "300"}},
       false,
       std::nullopt,
       std::nullopt},
      {"hex is not a decimal number",
       {{"x-codex-primary-used-percent", "0x10"}, {"x-codex-primary-window-minutes", "300"}},
       false,
       std::nullopt,
       std::nullopt},
      {"no usage headers at all",
       {{"content-type", "application/json"}},
       false,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto snap = parse_codex_rate_limit_headers(c.headers, kNow);
    ASSERT_EQ(snap.has_value(), c.recorded) << c.name;
    if (!snap) {
      continue;
    }
    EXPECT_EQ(snap->five_hour, c.five_hour) << c.name;
    EXPECT_EQ(snap->weekly, c.weekly) << c.name;
    EXPECT_EQ(snap->observed_at, kNow) << c.name;
    EXPECT_EQ(snap->from_active_limit, c.from_active_limit) << c.name;
  }
}

TEST(CodexRateLimitHeaders, RelativeResetSaturatesInsteadOfOverflowing) {
  HttpHeaders h = {{"x-codex-primary-used-percent", "1"},
                   {"x-codex-primary-window-minutes", "300"},
                   {"x-codex-primary-reset-after-seconds", "9223372036854775807"}};
  auto snap = parse_codex_rate_limit_headers(h, kNow);
  ASSERT_TRUE(snap && snap->five_hour);
  EXPECT_EQ(snap->five_hour->resets_at, std::numeric_limits<std::int64_t>::max());
}

std::string b64url(std::string_view s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(k[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) {
    out.push_back(k[(acc << (6 - bits)) & 63]);
  }
  return out;
}

TEST(CodexRateLimitHeaders, FingerprintUsesTheTokenSubjectWhenThereIsOne) {
  const std::string with_sub = "h." + b64url(R"({"sub":"user-1","exp":1})") + ".sig";
  const std::string other_sig = "h2." + b64url(R"({"sub":"user-1"})") + ".other";
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string_view> account;
    std::string material;
  };
  const Case cases[] = {
      {"subject claim", with_sub, std::nullopt, std::string("user-1") + '\0'},
      {"subject claim and account", with_sub, "acct", std::string("user-1") + '\0' + "acct"},
      {"same subject, other token", other_sig, std::nullopt, std::string("user-1") + '\0'},
      {"opaque token", "sk-opaque", "acct", std::string("sk-opaque") + '\0' + "acct"},
      {"padded payload is not base64url without padding", "h." + b64url("{\"sub\":\"u\"}") + "=.s",
       std::nullopt, "h." + b64url("{\"sub\":\"u\"}") + "=.s" + '\0'},
      {"sub not a string", "h." + b64url(R"({"sub":5})") + ".s", std::nullopt,
       "h." + b64url(R"({"sub":5})") + ".s" + '\0'},
  };
  for (const auto& c : cases) {
    const std::string fp = codex_account_fingerprint(c.token, c.account);
    EXPECT_EQ(fp, core::fs::sha256_hex(c.material)) << c.name;
    EXPECT_EQ(fp.size(), 64u) << c.name;
  }
}

TEST(CodexRateLimitCache, ReplacesPerKeyAndEvictsTheEarliestObservedWhenFull) {
  CodexRateLimitCache cache;
  for (std::size_t i = 0; i < CodexRateLimitCache::kMaxAccounts; ++i) {
    CodexRateLimitSnapshot s;
    s.observed_at = 1000 + static_cast<std::int64_t>(i);
    cache.remember("k" + std::to_string(i), s);
  }
  CodexRateLimitSnapshot earliest;
  earliest.observed_at = 10;
  cache.remember("k5", earliest);  // replacing never evicts
  EXPECT_EQ(cache.size(), 256u);
  const auto seq_before = cache.get("k5")->sequence;

  CodexRateLimitSnapshot fresh;
  fresh.observed_at = 5000;
  cache.remember("new", fresh);
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.get("k5").has_value());
  EXPECT_TRUE(cache.get("k0").has_value());
  ASSERT_TRUE(cache.get("new").has_value());
  EXPECT_GT(cache.get("new")->sequence, seq_before);
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    codex_rate_limit_cache().clear();
  }
  void TearDown() override {
    settings::testing::reset_settings_cell();
    codex_rate_limit_cache().clear();
  }
  void write_settings(std::string_view text) {
    fs::create_directories(home_.path() / ".quillmark-tallowby");
    std::ofstream(home_.path() / ".quillmark-tallowby" / "settings.json") << text;
    settings::testing::reset_settings_cell();
  }
  TempDir home_;
  ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
};

const HttpHeaders kResponse = {{"x-codex-primary-used-percent", "12.5"},
                               {"x-codex-primary-window-minutes", "300"},
                               {"x-codex-primary-reset-after-seconds", "600"}};

TEST_F(CaptureTest, RecordsUnderTheAccountKey) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  capture_codex_rate_limit_headers("sk-token", {{"ChatGPT-Account-Id", "acct-9"}}, kResponse);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto snap = codex_rate_limit_cache().get(codex_account_fingerprint("sk-token", "acct-9"));
  ASSERT_TRUE(snap && snap->five_hour);
  EXPECT_GE(snap->observed_at, before);
  EXPECT_LE(snap->observed_at, after);
  EXPECT_EQ(snap->five_hour->resets_at, snap->observed_at + 600);
  EXPECT_EQ(snap->five_hour->used_percent, 12.5);

  // A non-printable account id counts as none.
  capture_codex_rate_limit_headers("sk-token", {{"chatgpt-account-id", "acct\x01"}}, kResponse);
  EXPECT_TRUE(codex_rate_limit_cache().get(codex_account_fingerprint("sk-token", std::nullopt)));
}

TEST_F(CaptureTest, ProtectionSwitchedOffRecordsNothing) {
  write_settings(R"({"codexQuotaProtection": {"enabled": false},
                    "localMigrations": {"codexQuotaProtectionDefaultOnV1": true}})");
  ASSERT_FALSE(settings::settings_snapshot().codex_quota_protection.enabled);
  capture_codex_rate_limit_headers("sk-token", {}, kResponse);
  EXPECT_EQ(codex_rate_limit_cache().size(), 0u);
}

TEST_F(CaptureTest, ResponseWithoutUsageRecordsNothing) {
  capture_codex_rate_limit_headers("sk-token", {}, {{"x-codex-primary-window-minutes", "300"}});
  EXPECT_EQ(codex_rate_limit_cache().size(), 0u);
}

TEST(HeaderValueExcerpt, PrintableValuesOnlyCutAfter160Characters) {
  const std::string s160(160, 'a');
  const std::string s161 = s160 + "b";
  struct Case {
    std::string value;
    std::optional<std::string> excerpt;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{s160, s160},
           Case{s161, s160 + "\u2026"},
           Case{std::string(1000, 'x'), std::string(160, 'x') + "\u2026"},
           Case{"text/event-stream;\tcharset=utf-8 ", "text/event-stream;\tcharset=utf-8 "},
           Case{"a\rb", std::nullopt},
           Case{"a\nb", std::nullopt},
           Case{"a\x7f", std::nullopt},
           Case{"caf\xc3\xa9", std::nullopt},
       }) {
    EXPECT_EQ(header_value_excerpt(c.value), c.excerpt) << c.value.substr(0, 20);
  }
  EXPECT_EQ(header_value_excerpt(s161)->size(), 163u);
}

}  // namespace
}  // namespace tallowby::proxy
