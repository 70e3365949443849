// The interface language the system locale asks for.

#include "settings/ui_language.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"

namespace tallowby::settings {
namespace {

TEST(SystemUiLanguage, ReadsPosixLocaleNames) {
  struct Case {
    std::optional<std::string> lang;
    const char* expected;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", "zh"}, {"zh_TW.UTF-8", "zh-TW"},
      {"zh_HK", "zh-TW"},    {"zh-Hant-TW", "zh-TW"},
      {"ja_JP.UTF-8", "ja"}, {"tr_TR", "tr"},
      {"de_DE@euro", "de"},  {"en_US.UTF-8", "en"},
      {"C", "en"},           {"fr_FR.UTF-8", "en"},
      {"zhx", "en"},         {std::nullopt, "zh"},
      {"zh-Hant", "zh-TW"},  {"zh-Hans-CN", "zh"},
      {"de_AT", "de"},       {"pt_BR", "en"},
      {"zh", "zh"},          {"x", "en"},
  };
  tallowby::testing::ScopedEnv all("LC_ALL", std::nullopt);
  tallowby::testing::ScopedEnv messages("LC_MESSAGES", std::nullopt);
  for (const Case& c : cases) {
    tallowby::testing::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(system_ui_language(), c.expected) << c.lang.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tallowby::settings
