/*
 * Checks how the start-up dialogs choose their language, fill their texts and answer when no
 * display is available. The language rule is tested through a function that takes the three
 * variables as arguments, then once through the real environment. ScopedEnv changes last for one
 * test, so that tests do not see each other's locale or display.
 */
#include "app/startup_dialogs.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"

namespace tallowby::app {
namespace {

using tallowby::testing::ScopedEnv;

TEST(LocalePrefersChinese, FirstSetVariableDecides) {
  using O = std::optional<std::string_view>;
  // An empty optional stands for a variable that is not set, which differs from one set to an
  // empty string: the first passes the choice on, the second settles it as not Chinese.
  struct Case {
    O lang, lc_all, lc_messages;
    bool chinese;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", {}, {}, true},
      {"ZH-tw", {}, {}, true},
      {"zh", {}, {}, true},
      {"zh@stroke", {}, {}, true},
      {"en_US.UTF-8", "zh_CN", {}, false},  // LC_ALL only when LANG is not set
      {{}, "zh_CN", "en", true},
      {{}, {}, "zh_HK", true},
      {"", "zh_CN", {}, false},     // set but empty still decides
      {"\xff", "zh_CN", {}, true},  // not valid text: the next variable decides
      {"zhx", {}, {}, false},
      {"C", {}, {}, false},
      {{}, {}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locale_prefers_chinese_from(c.lang, c.lc_all, c.lc_messages), c.chinese)
        << c.lang.value_or("<unset>") << " / " << c.lc_all.value_or("<unset>");
  }
}

TEST(LocalePrefersChinese, ReadsTheProcessEnvironment) {
  // LANG has to be removed, since it would decide before LC_ALL is looked at.
  ScopedEnv lang("LANG", std::nullopt);
  ScopedEnv all("LC_ALL", "zh_CN.UTF-8");
  ScopedEnv msg("LC_MESSAGES", std::nullopt);
  EXPECT_TRUE(locale_prefers_chinese());
}

TEST(StartupDialogTexts, FillTheTemplatesInBothLanguages) {
  auto zh = migration_failure_texts("坏了", true);
  EXPECT_EQ(zh.title, "配置迁移失败");
  EXPECT_TRUE(zh.body.starts_with("从旧版本迁移配置时发生错误：\n\n坏了\n\n您的数据尚未丢失"));
  EXPECT_EQ(zh.retry_label, "重试");
  EXPECT_EQ(zh.exit_label, "退出");

  // The braces in the error text must come out unchanged: inserted text is not searched for
  // placeholders again.
  auto en = database_failure_texts("disk {full}", "/h/.quillmark-tallowby/tallowby.db", false);
  EXPECT_EQ(en.title, "Database Initialization Failed");
  EXPECT_TRUE(en.body.starts_with(
      "An error occurred while initializing or migrating the database:\n\ndisk {full}\n\n"
      "Database file path:\n/h/.quillmark-tallowby/tallowby.db\n\nYour data is NOT lost"));
  EXPECT_TRUE(en.body.ends_with("Click 'Exit' to close the program"));
  EXPECT_EQ(en.retry_label, "Retry");
  EXPECT_EQ(en.exit_label, "Exit");

  auto dbzh = database_failure_texts("e", "/p", true);
  EXPECT_NE(dbzh.body.find("2) 如果提示“数据库版本过新”，请升级到更新版本\n"), std::string::npos);
  EXPECT_EQ(migration_failure_texts("e", false).title, "Migration Failed");
}

// With neither display variable set, the text goes to standard error and the answer is false, the
// same as choosing Exit. LANG is fixed so that the English title can be looked for.
TEST(StartupDialogs, WithoutADisplayTheAnswerIsExit) {
  ScopedEnv d("DISPLAY", std::nullopt);
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv lang("LANG", "en_US.UTF-8");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(show_database_failure_dialog("broken", "/db"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Database Initialization Failed"), std::string::npos);
  EXPECT_NE(err.find("broken"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::app
