#include "core/language_tag.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tallowby::core {
namespace {

struct TagCase {
  std::string_view tag;
  std::optional<std::string_view> language;
};

TEST(LanguageTag, TagsNameTheInterfaceLanguages) {
  const TagCase cases[] = {
      {"de", "de"},
      {"de-AT", "de"},
      {"DE_ch", "de"},
      {"zh-CN", "zh"},
      {"zh", "zh"},
      {"zh-Hant", "zh-TW"},
      {"zh_HK", "zh-TW"},
      {"zh-Hant-MO", "zh-TW"},
      {"zh-TW", "zh-TW"},
      {"ja-JP", "ja"},
      {"ko", "ko"},
      {"ru-RU", "ru"},
      {"tr", "tr"},
      {"en-GB", "en"},
      {"fr-FR", std::nullopt},
      {"deu", std::nullopt},
      {"", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interface_language_of_tag(c.tag), c.language) << c.tag;
  }
}

TEST(LanguageTag, AcceptLanguageByQuality) {
  const TagCase cases[] = {
      {"de-DE,de;q=0.9,en;q=0.8", "de"},
      {"fr-FR,fr;q=0.9,de;q=0.8,en;q=0.7", "de"},
      {"en;q=0.5, ru;q=0.9", "ru"},
      {"zh-TW,zh;q=0.9", "zh-TW"},
      {"  ja ", "ja"},
      {"de;q=0, tr", "tr"},
      {"de;q=2, ko", "ko"},
      {"de;q=abc,en", "en"},
      {"fr-FR,es", std::nullopt},
      {"", std::nullopt},
      {",,;", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interface_language_of_accept_language(c.tag), c.language) << c.tag;
  }
}

}  // namespace
}  // namespace tallowby::core
