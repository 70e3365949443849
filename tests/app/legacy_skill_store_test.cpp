// The legacy skill store record (skills.json and the `skills` section of config.json).

#include "app/legacy_skill_store.hpp"

#include <gtest/gtest.h>

#include "core/rfc3339.hpp"

namespace tallowby::app {
namespace {

using core::format_rfc3339_utc;
using core::parse_rfc3339;

TEST(LegacySkillStore, ReadsStoresAndRefusesIncompleteOnes) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // A store may be an array read by position, with skills first and repos second. White space
  // after the value is fine, other characters are not. A null `host` is refused, although leaving
  // the key out is allowed and gives the default.
  const Case cases[] = {
      {R"({"skills":{},"repos":[]})", nullptr},
      {R"({"skills":{},"repos":[]}  )", nullptr},
      {R"([{}, []])", nullptr},
      {R"({"repos":[]})", "missing field `skills`"},
      {R"({"skills":{}})", "missing field `repos`"},
      {R"({"skills":{"a":{"installed":true}},"repos":[]})", "missing field `installedAt`"},
      {R"({"skills":{"a":{"installed":true,"installedAt":"yesterday"}},"repos":[]})",
       "input contains invalid characters"},
      {R"({"skills":{},"repos":[{"owner":"o","name":"n","enabled":true}]})",
       "missing field `branch`"},
      {R"({"skills":{},"repos":[{"host":null,"owner":"o","name":"n","branch":"b",)"
       R"("enabled":true}]})",
       "invalid type: null, expected a string"},
      {R"({"skills":{},"repos":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = skill_store_from_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().display();
    } else {
      // Stops before the message is read, since a successful read carries no error.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
}

TEST(LegacySkillStore, NormalisesInstallTimesToUtcAndFillsTheDefaultHost) {
  // The key `s` appears twice and the later entry wins as a whole, so both its flag and its time
  // are expected. The half second `.5` is written with three digits as `.500Z`. The input has
  // `repos` first, but the output puts `skills` first.
  auto read = skill_store_from_text(
      R"({"repos":[{"owner":"o","name":"n","branch":"main","enabled":false}],)"
      R"("skills":{"s":{"installedAt":"2025-01-31T08:30:00+02:00","installed":true},)"
      R"("s":{"installed":false,"installedAt":"2025-01-31T08:30:00.5Z"}}})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_EQ(read->repos.size(), 1u);
  EXPECT_EQ(read->repos[0].host, "github.com");
  EXPECT_EQ(models::to_compact(*read),
            R"({"skills":{"s":{"installed":false,"installedAt":"2025-01-31T08:30:00.500Z"}},)"
            R"("repos":[{"host":"github.com","owner":"o","name":"n","branch":"main",)"
            R"("enabled":false}]})");

  auto shifted = parse_rfc3339("2025-01-31T08:30:00+02:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(format_rfc3339_utc(*shifted), "2025-01-31T06:30:00Z");
  // Taking off the one-hour offset crosses midnight and a month boundary. 2024 is a leap year, so
  // the day before 1 March is 29 February.
  EXPECT_EQ(format_rfc3339_utc(*parse_rfc3339("2024-03-01T00:30:00+01:00")),
            "2024-02-29T23:30:00Z");
  // A day that the month does not have is refused, not rolled over into March.
  EXPECT_FALSE(parse_rfc3339("2025-02-30T00:00:00Z").has_value());
  // A time without an offset is refused, because it could not be converted to UTC without guessing
  // the zone.
  EXPECT_FALSE(parse_rfc3339("2025-01-31T08:30:00").has_value());
}

TEST(LegacySkillStore, DefaultStoreHasNoSkillsAndEnabledRepositories) {
  SkillStore d = default_skill_store();
  EXPECT_TRUE(d.skills.empty());
  // An ASSERT, because the last check indexes the first repository and would read past the end of
  // an empty list.
  ASSERT_FALSE(d.repos.empty());
  for (const auto& r : d.repos) {
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.host, "github.com");
  }
  // The order of the default list is part of what is checked, not just its contents.
  EXPECT_EQ(d.repos[0].owner, "anthropics");
}

}  // namespace
}  // namespace tallowby::app
