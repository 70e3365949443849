// The sign-in centre's completion checks: the xAI answer's refresh token and subject, the
// Antigravity terminal's exit code, and whether a CodeBuddy sign-in on disk is a new one.

#include "services/accounts/signin_checks.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::accounts {
namespace {

// Each check either passes its value through or turns its absence into an error with its own text.
// The identity's second field may be missing; only the subject is required.
TEST(SigninChecksTest, XaiAnswersNeedARefreshTokenAndASubject) {
  EXPECT_EQ(*require_xai_refresh_token(std::string("rt")), "rt");
  EXPECT_EQ(require_xai_refresh_token(std::nullopt).error().display(),
            "OAuth Token 获取失败: 成功响应缺少 refresh_token");
  EXPECT_EQ(require_xai_stable_subject(codex_oauth::XaiIdentity{"sub", std::nullopt})->key, "sub");
  EXPECT_EQ(require_xai_stable_subject(std::nullopt).error().display(),
            "解析错误: xAI token 缺少稳定的 sub claim，未保存账号");
}

TEST(SigninChecksTest, TheAgyExitCodeExplainsTheEnd) {
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "exit-code";
  EXPECT_FALSE(check_agy_login_exit(file));  // nothing reported yet
  struct Case {
    std::string text;
    std::string key;
    std::string shown;
  };
  const std::string failed = "agy.account.login_command_failed";
  const std::string unfinished = "agy.account.login_not_completed";
  // A number other than 0 that fits 32 signed bits means the command failed and is named in the
  // text, with "+7" shown as 7. Zero, with blanks around it ignored, and anything unreadable mean
  // the sign-in was not completed; 2147483648 is one above the largest value and falls there too.
  // An empty file also gives this error, whereas a missing file gives none.
  const Case cases[] = {{" 0\n", unfinished, ""},       {"1", failed, "1"},
                        {"-1", failed, "-1"},           {"+7", failed, "7"},
                        {"2147483648", unfinished, ""}, {"-", unfinished, ""},
                        {"abc", unfinished, ""},        {"", unfinished, ""}};
  for (const auto& c : cases) {
    tallowby::testing::write_text(file, c.text);
    auto e = check_agy_login_exit(file);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->key, c.key) << c.text;
    if (!c.shown.empty()) {
      // The closing full stop and bracket are part of the search, so code 1 would not match a text
      // that says 10.
      EXPECT_NE(e->en.find("exited with code " + c.shown + "."), std::string::npos) << c.text;
      EXPECT_NE(e->zh.find("退出码 " + c.shown + "）"), std::string::npos) << c.text;
    }
  }
}

TEST(SigninChecksTest, ACodeBuddySignInIsNewOnlyForAnotherLogin) {
  struct Case {
    std::string name;
    CodeBuddyLoginBaseline baseline;
    std::string raw;
    CodeBuddySignIn current;
    bool changed;
  };
  const CodeBuddyLoginBaseline base{"raw-1", "u@d", "s1"};
  // Equal raw bytes settle it first: the first row is unchanged even though the uid differs.
  // Otherwise uid and domain are compared as one key, "u@d", along with the session state. A
  // missing domain leaves the part after the @ empty, so the last row's "u@" matches and counts as
  // the same login, while a baseline without a key cannot match and counts as new.
  const Case cases[] = {
      {"same bytes", base, "raw-1", {"other", std::nullopt, std::nullopt}, false},
      {"same login, other bytes", base, "raw-2", {"u", "d", "s1"}, false},
      {"new session state", base, "raw-2", {"u", "d", "s2"}, true},
      {"no session state now", base, "raw-2", {"u", "d", std::nullopt}, true},
      {"other uid", base, "raw-2", {"v", "d", "s1"}, true},
      {"other domain", base, "raw-2", {"u", "e", "s1"}, true},
      {"domain gone", base, "raw-2", {"u", std::nullopt, "s1"}, true},
      {"baseline without key", {"raw-1", std::nullopt, "s1"}, "raw-2", {"u", "d", "s1"}, true},
      {"no domain either side", {std::nullopt, "u@", "s"}, "x", {"u", std::nullopt, "s"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codebuddy_login_changed(c.baseline, c.raw, c.current), c.changed) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::services::accounts
