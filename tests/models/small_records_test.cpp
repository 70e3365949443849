#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "models/native_status.hpp"
#include "models/yaml_pickers.hpp"

namespace tallowby::models {
namespace {

TEST(NativeStatus, ReadsTheCliStatusObject) {
  auto s = from_text<NativeStatus>(
      R"({"logged_in":true,"username":"u","email":null,"org_id":"o","extra":[1]})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(s->logged_in);
  EXPECT_EQ(s->username, "u");
  EXPECT_FALSE(s->email);
  EXPECT_EQ(s->org_id, "o");

  EXPECT_EQ(from_text<NativeStatus>(R"({"username":"u"})").error().message,
            "missing field `logged_in`");
  EXPECT_EQ(from_text<NativeStatus>("[true,null]").error().message,
            "invalid length 2, expected struct NativeStatus with 6 elements");
}

TEST(HasEntryWithId, MatchesOnlyStringIds) {
  struct Case {
    const char* yaml;
    bool want;
  };
  const Case cases[] = {
      {"- id: p1\n", true},         {"- name: p1\n- id: 'p1'\n", true},
      {"- id: !custom p1\n", true}, {"- id: 1\n", false},
      {"- name: p1\n", false},      {"- id: P1\n", false},
      {"- id: [p1]\n", false},      {"- p1\n", false},
      {"id: p1\n", false},          {"- id: !!int 1\n- id: \"p1\"\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_entry_with_id(YAML::Load(c.yaml), "p1"), c.want) << c.yaml;
  }
  EXPECT_TRUE(has_entry_with_id(YAML::Load("- id: '1'\n"), "1"));
  EXPECT_FALSE(has_entry_with_id(YAML::Load("- id: 1\n"), "1"));
  EXPECT_FALSE(has_entry_with_id(YAML::Load("- id: true\n"), "true"));
}

}  // namespace
}  // namespace tallowby::models
