// The Antigravity usage command and quota tier order, and the Kimi login's clean-up of the
// dismissed accounts.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/scoped_temp_home.hpp"
#include "services/accounts/agy_usage.hpp"
#include "services/accounts/kimi_dismissals.hpp"

namespace tallowby::services::accounts {
namespace {

namespace fs = std::filesystem;

TEST(AgyUsageCommand, ArgumentsEnvironmentAndFolder) {
  testing::TempDir home;
  auto plain =
      agy_usage_command("/opt/agy/bin/agy", std::nullopt, false, std::nullopt, home.path());
  EXPECT_EQ(plain.program, fs::path("/opt/agy/bin/agy"));
  EXPECT_EQ(plain.args, (std::vector<std::string>{"--print", "/usage", "--output-format", "json"}));
  EXPECT_EQ(plain.env,
            (std::map<std::string, std::string>{{"AGY_CLI_DISABLE_AUTO_UPDATE", "true"}}));
  EXPECT_EQ(plain.env_remove,
            (std::vector<std::string>{"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"}));
  ASSERT_TRUE(plain.cwd);

  auto moved = agy_usage_command("agy", std::string(" http://proxy.test:8080 "), false,
                                 fs::path("/data/gemini home"), home.path());
  EXPECT_TRUE(moved.program.is_absolute());
  EXPECT_EQ(moved.args, (std::vector<std::string>{"--gemini_dir=/data/gemini home", "--print",
                                                  "/usage", "--output-format", "json"}));
  EXPECT_EQ(moved.env.at("HTTPS_PROXY"), "http://proxy.test:8080");
  EXPECT_EQ(moved.env.at("http_proxy"), "http://proxy.test:8080");
  EXPECT_EQ(moved.env.at("NO_PROXY"), "localhost,127.0.0.1,::1");
}

TEST(AgyUsageCommand, SocksProxiesArePassedOn) {
  auto socks = new_agy_command("/bin/agy", std::string("socks5h://127.0.0.1:1080"), true);
  EXPECT_EQ(socks.env.at("HTTPS_PROXY"), "socks5://127.0.0.1:1080");
  EXPECT_FALSE(socks.env.contains("NO_PROXY"));  // the program's own environment names one
  EXPECT_TRUE(socks.args.empty());
}

TEST(AgyQuotaTiers, RankThenReportOrder) {
  std::vector<std::string> tiers = {
      "agy_third_party_five_hour", "agy_gemini_five_hour",    "zeta",
      "AGY_GEMINI_WEEKLY",         "agy_gemini_argon_weekly", "agy_gemini_weekly"};
  std::ranges::stable_sort(tiers, {}, agy_quota_tier_rank);
  EXPECT_EQ(tiers, (std::vector<std::string>{"agy_gemini_five_hour", "agy_gemini_weekly",
                                             "agy_gemini_argon_weekly", "agy_third_party_five_hour",
                                             "zeta", "AGY_GEMINI_WEEKLY"}));
}

TEST(KimiDismissals, MarkerAndSignedInUserGoEveryCopy) {
  std::vector<std::string> dismissed = {"a",  "managed:kimi-code", "u1", "b",
                                        "u1", "Managed:kimi-code"};
  clear_kimi_dismissals(dismissed, "u1");
  EXPECT_EQ(dismissed, (std::vector<std::string>{"a", "b", "Managed:kimi-code"}));
}

}  // namespace
}  // namespace tallowby::services::accounts
