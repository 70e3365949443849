// Small helpers other subsystems call: member copies for the account code, the MiMo balance
// reply, the reasoning-token sum and the WSL shell command variants.

#include <gtest/gtest.h>

#include "models/json_copy.hpp"
#include "models/usage_helpers.hpp"
#include "models/wsl_shell.hpp"

namespace tallowby::models {
namespace {

// Turns a literal into a value for the tests below; the literal must be valid JSON, as value() has
// nothing to return otherwise.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(CopyNonAccountMembers, KeepsMachineMembersInOrder) {
  struct Case {
    const char* source;
    const char* expected;
  };
  // Names are compared with exact case and only at the top level, so ClaudeAiOauth stays, and so
  // does the designOauth nested inside a.
  const Case cases[] = {
      {R"({"claudeAiOauth":{},"organizationUuid":"o","designOauth":1})", R"({})"},
      {R"({"b":1,"ClaudeAiOauth":2,"claudeAiOauth":3,"a":{"designOauth":4}})",
       R"({"b":1,"ClaudeAiOauth":2,"a":{"designOauth":4}})"},
      {R"({})", R"({})"},
  };
  for (const Case& c : cases) {
    json::Value out = json::Value::object();
    copy_non_account_members(parse(c.source), out);
    // Comparing the dumped text makes the order of the members part of the check.
    EXPECT_EQ(json::dump_compact(out), json::dump_compact(parse(c.expected))) << c.source;
  }
}

TEST(CopyMembersExcept, SkipsExcludedKeysAndReplacesOthers) {
  json::Value target = parse(R"({"a":1})");
  // A null exclude pointer means that nothing is excluded, and a member already in the target is
  // replaced.
  copy_members_except("a", 2, nullptr, target);
  EXPECT_EQ(target, parse(R"({"a":2})"));
  const json::Value exclude = parse(R"({"a":0})");
  // Only the excluded object's key matters, not its value: the 0 is not copied, and the target
  // keeps its 2 instead of taking the 3.
  copy_members_except("a", 3, &exclude, target);
  EXPECT_EQ(target, parse(R"({"a":2})"));
}

TEST(MimoBalance, ReadsNumbersAndNumericStrings) {
  auto a = mimo_balance_from_response(parse(R"({"total_available":10.5})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->remaining, 10.5);
  // The reply named no currency, so this is the default; the second reply shows that a given one
  // replaces it.
  EXPECT_EQ(a->unit, "CNY");
  EXPECT_EQ(a->plan_name, "Xiaomi MiMo");
  EXPECT_EQ(a->is_valid, true);
  EXPECT_FALSE(a->total);
  auto b = mimo_balance_from_response(
      parse(R"({"total_available":"10.5","frozen_balance":2.5,"currency":"USD"})"));
  ASSERT_TRUE(b);
  // The frozen part is subtracted: the text "10.5" reads as 10.5, less 2.5 leaves 8.0.
  EXPECT_EQ(b->remaining, 8.0);
  EXPECT_EQ(b->unit, "USD");
  // A frozen balance alone gives no result, and neither does an available balance that is not a
  // number.
  EXPECT_FALSE(mimo_balance_from_response(parse(R"({"frozen_balance":1})")));
  EXPECT_FALSE(mimo_balance_from_response(parse(R"({"total_available":"ten"})")));
}

TEST(SumReasoningTokens, AddsOnlyUnsignedCounts) {
  const json::Value a = parse(R"({"reasoning_tokens":3})");
  const json::Value b = parse(R"({"other":1})");
  const json::Value c = parse(R"({"reasoning_tokens":-1})");
  // The start value 10 plus 3 twice gives 16, since the same object listed twice counts twice. The
  // null pointer, the missing member and the negative count add nothing.
  EXPECT_EQ(sum_reasoning_tokens({&a, nullptr, &b, &c, &a}, 10), 16u);
  EXPECT_EQ(sum_reasoning_tokens({&b}, 7), 7u);
}

TEST(ShellCommandVariants, QuietsAllButTheLastAttempt) {
  std::vector<std::string> out;
  // The 2 is the position of the last flag. The attempts before it have their error output
  // discarded, and the last keeps it so that a final failure stays visible. The command is passed
  // to the shell as one single-quoted argument.
  shell_command_variants({"-lic", "-lc", "-c"}, "tool --version", 2, out);
  EXPECT_EQ(out, (std::vector<std::string>{R"("${SHELL:-sh}" -lic 'tool --version' 2>/dev/null)",
                                           R"("${SHELL:-sh}" -lc 'tool --version' 2>/dev/null)",
                                           R"("${SHELL:-sh}" -c 'tool --version')"}));
  out.clear();
  shell_command_variants({"-lic"}, "dash", 0, out);
  EXPECT_EQ(out, (std::vector<std::string>{R"("${SHELL:-sh}" -lic 'dash')"}));
}

}  // namespace
}  // namespace tallowby::models
