// The visible-apps record: defaults, alternative Claude Desktop keys, written order.

#include "settings/visible_apps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_json.hpp"

namespace tallowby::settings {
namespace {

std::vector<std::string> hidden(const VisibleApps& v) {
  std::vector<std::string> out;
  for (auto id : kVisibleAppsKeys) {
    if (!*v.flag(id)) {
      out.emplace_back(id);
    }
  }
  return out;
}

TEST(VisibleApps, ReadsMissingKeysAsShownAndAcceptsClaudeDesktopAliases) {
  struct Case {
    const char* input;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"codex":false})", {"codex"}},
      {R"({"claudeDesktop":false})", {"claude-desktop"}},
      {R"({"claude_desktop":false})", {"claude-desktop"}},
      {R"({"Claude":false,"cursor":false})", {}},
      {R"({"omp":false})", {"omp"}},
      {"[true,false]", {"claude-desktop"}},
  };
  for (const auto& c : cases) {
    for (bool text : {true, false}) {
      auto read = text ? models::from_text<VisibleApps>(c.input)
                       : models::from_value<VisibleApps>(parse_json(c.input));
      ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error().display();
      EXPECT_EQ(hidden(*read), c.hidden) << c.input;
    }
  }
}

TEST(VisibleApps, RefusesRepeatedFlagsAndNonBooleans) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"claude_desktop":false,"claude-desktop":true})", "duplicate field `claude-desktop`"},
      {R"({"claudeDesktop":false,"claude_desktop":true})", "duplicate field `claude-desktop`"},
      {R"({"kimi":"false"})", "invalid type: string \"false\", expected a boolean"},
      {R"({"kimi":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto read = models::from_text<VisibleApps>(c.input);
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_EQ(read.error().message, c.error) << c.input;
  }
  auto too_long = models::from_value<VisibleApps>(json::Value(std::vector<bool>(20, true)));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "invalid length 20, expected fewer elements in array");
}

TEST(VisibleApps, WritesAllNineteenKeysInRecordOrder) {
  auto read = models::from_text<VisibleApps>(R"({"qoder":false,"claudeDesktop":false})");
  ASSERT_TRUE(read.has_value());
  json::Value written = models::to_value(*read);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_EQ(it.value().get<bool>(), it.key() != "qoder" && it.key() != "claude-desktop");
  }
  EXPECT_EQ(keys, std::vector<std::string>(kVisibleAppsKeys.begin(), kVisibleAppsKeys.end()));
  EXPECT_EQ(keys[9], "omp");  // follows "pi", unlike the tool list
}

TEST(VisibleApps, VisibilityGoesByToolId) {
  VisibleApps v;
  v.omp = false;
  EXPECT_FALSE(is_app_visible(v, "omp"));
  EXPECT_TRUE(is_app_visible(v, "mcode"));
  EXPECT_FALSE(is_app_visible(v, models::AppType::Omp));
  EXPECT_TRUE(is_app_visible(v, models::AppType::Mcode));
  EXPECT_TRUE(is_app_visible(v, "no-such-tool"));
  EXPECT_TRUE(is_app_visible(std::nullopt, "omp"));
}

}  // namespace
}  // namespace tallowby::settings
