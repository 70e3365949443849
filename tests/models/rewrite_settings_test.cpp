/*
 * Checks that the settings records read from JSON text or from parsed values, and write back,
 * under the same rules. Absent keys take their defaults, whether the record comes as an object or
 * as an array filled by position. Values of the wrong type, repeated keys and arrays that are too
 * long are refused, mostly with the exact message checked. The log configuration cases are tables,
 * and the valid ones run through both from_text and from_value.
 */
#include "models/rewrite_settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

TEST(RewriteSettings, DefaultsApplyOnlyToAbsentKeys) {
  // The defaults are not all false: enabled starts off while the two features under it start on.
  EXPECT_EQ(to_compact(*from_text<OptimizerConfig>("{}")),
            R"({"enabled":false,"thinkingOptimizer":true,"cacheInjection":true})");
  EXPECT_EQ(*from_text<RectifierConfig>("{}"), RectifierConfig{});
  EXPECT_EQ(to_compact(*from_text<PrivacyFilterConfig>("{}")),
            R"({"enabled":false,"filterToolResults":false})");

  // Giving one key must not reset the others; the two flags checked here stay true.
  auto rect = from_text<RectifierConfig>(R"({"enabled":true})");
  ASSERT_TRUE(rect);
  EXPECT_TRUE(rect->request_media_heuristic && rect->request_thinking_budget);
  // The unknown key is skipped whatever its value, and it does not come back on writing.
  auto opt = from_text<OptimizerConfig>(R"({"enabled":true,"unknown":[1,2]})");
  ASSERT_TRUE(opt);
  EXPECT_EQ(to_compact(*opt), R"({"enabled":true,"thinkingOptimizer":true,"cacheInjection":true})");

  // A null counts as a present value, so it is refused instead of falling back to the default.
  auto null = from_text<OptimizerConfig>(R"({"enabled":null})");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "invalid type: null, expected a boolean");
}

// Elements fill the members in order, and members past the end of the array keep their defaults.
// Even [] is a full default record.
TEST(RewriteSettings, ArrayFormFillsInOrderAndNeverFailsShort) {
  // The result equals the default record because the first member is true by default as well.
  auto r = from_text<RectifierConfig>("[true]");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, RectifierConfig{});
  auto p = from_value<PrivacyFilterConfig>(*json::parse("[false,false]"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->enabled || p->filter_tool_results);
  auto empty = from_text<OptimizerConfig>("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, OptimizerConfig{});

  // Three members cannot take four elements. The message is checked for the parsed value; for the
  // text only the refusal is.
  EXPECT_EQ(from_value<OptimizerConfig>(*json::parse("[true,true,true,true]")).error().message,
            "invalid length 4, expected fewer elements in array");
  EXPECT_FALSE(from_text<OptimizerConfig>("[true,true,true,true]"));
  // Numbers are not converted to booleans, not even 1.
  EXPECT_EQ(from_text<PrivacyFilterConfig>("[1]").error().message,
            "invalid type: integer `1`, expected a boolean");
}

// The stored log configuration ("log_config") and the settings command's argument.
TEST(LogConfigRecord, ReadsObjectsAndArraysWithDefaults) {
  struct Case {
    const char* json;
    core::LogConfig expected;
  };
  // The level is kept exactly as given, so "WARN" stays in capitals. Unknown keys are skipped even
  // when their value is nested.
  const Case cases[] = {
      {R"({})", {true, "info"}},
      {R"({"enabled":false})", {false, "info"}},
      {R"({"level":"WARN","other":{"nested":[1,2]}})", {true, "WARN"}},
      {R"({"level":"trace","enabled":false})", {false, "trace"}},
      {R"([])", {true, "info"}},
      {R"([false])", {false, "info"}},
      {R"([false,"debug"])", {false, "debug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = from_text<core::LogConfig>(c.json);
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(*config, c.expected);
    // The same input as a parsed value must give the same record as the text did.
    EXPECT_EQ(from_value<core::LogConfig>(*json::parse(c.json)).value(), c.expected);
  }
  EXPECT_EQ(to_compact(core::LogConfig{}), R"({"enabled":true,"level":"info"})");
}

// A repeated key is refused even when both values agree, as with enabled given twice as true. A
// null is refused both for a member and for the whole record.
TEST(LogConfigRecord, WrongTypesAndRepeatedKeysAreRefused) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"level":"trace","level":"error"})", "duplicate field `level`"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"level":5})", "invalid type: integer `5`, expected a string"},
      {R"({"level":["info"]})", "invalid type: sequence, expected a string"},
      {R"("info")", "invalid type: string \"info\", expected struct LogConfig"},
      {R"(null)", "invalid type: null, expected struct LogConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = from_text<core::LogConfig>(c.json);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.error);
  }
  // Two members, three elements: the extra one is an error even though the first two are valid.
  EXPECT_FALSE(from_text<core::LogConfig>(R"([true,"info",1])"));
}

}  // namespace
}  // namespace tallowby::models
