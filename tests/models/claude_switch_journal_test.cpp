// The Claude account switch journal: reading, failure texts and the written form.

#include "models/claude_switch_journal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

std::string read_error(std::string_view text) {
  auto r = from_text<Journal>(text);
  return r ? std::string() : r.error().message;
}

TEST(ClaudeSwitchJournal, ReadRules) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"target":"t","targetDir":"/d","targetAccount":"a","step":"done","x":[{}]})", ""},
      {R"({"target":"t","targetAccount":"a","step":"done"})", "missing field `targetDir`"},
      {R"({"target":"t","targetDir":"/d","targetAccount":"a","step":"Done"})",
       "unknown variant `Done`, expected one of `parked`, `committed`, `done`"},
      {R"({"target":"t","targetDir":"/d","targetAccount":"a","step":"finished"})",
       "unknown variant `finished`, expected one of `parked`, `committed`, `done`"},
      {R"({"step":"done","step":"done"})", "duplicate field `step`"},
      {R"(["t","/d",null,"a"])", "invalid length 4, expected struct Journal with 7 elements"},
      {R"(["t","/d",null,"a",null,null,"parked",1])", "trailing characters"},
      {R"(["t","/d",null,"a",null,null,{"committed":null}])", ""},
      {R"("journal")", "invalid type: string \"journal\", expected struct Journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_error(c.input), c.error);
  }
  auto j =
      from_text<Journal>(R"({"target":"t","targetDir":"/d","targetAccount":"a","step":"done"})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->step, JournalStep::Done);
}

TEST(ClaudeSwitchJournal, WrittenFormRoundTrips) {
  Journal j{"acct-2",           "/home/u/.tallowby/claude/acct-2",
            std::nullopt,       "a2",
            std::nullopt,       std::nullopt,
            JournalStep::Parked};
  EXPECT_EQ(to_compact(j), R"({"target":"acct-2","targetDir":"/home/u/.tallowby/claude/acct-2",)"
                           R"("targetAccount":"a2","beforeAccount":null,"step":"parked"})");
  auto back = from_text<Journal>(to_pretty(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, j);

  j.target_org = "org";
  j.before_account = "a1";
  j.before_owner = "owner";
  j.step = JournalStep::Committed;
  back = from_text<Journal>(to_pretty(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, j);
}

}  // namespace
}  // namespace tallowby::models
