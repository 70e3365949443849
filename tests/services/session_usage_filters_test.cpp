/*
 * Checks two filters on parsed JSON through small tables: one reads a value as a signed 64-bit
 * integer or gives nothing, the other decides from a step's index, its model and two index sets
 * whether the step still has to be imported.
 */
#include "services/session_usage_filters.hpp"

#include <gtest/gtest.h>

namespace tallowby::services {
namespace {

TEST(SessionUsageFilters, SignedIntegers) {
  // One above INT64_MAX gives nothing rather than wrapping, and 5.0 is refused although its value
  // is whole.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-5", -5},
      {"5.0", std::nullopt},
      {"\"5\"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto v = *json::parse(text);
    EXPECT_EQ(json_signed_integer(&v), want) << text;
  }
  EXPECT_EQ(json_signed_integer(nullptr), std::nullopt);
}

TEST(SessionUsageFilters, AgyStepNeedsImport) {
  const AgyModelClasses classes{[](std::string_view m) { return m == "neon-pro"; },
                                [](std::string_view m) { return m == "worker"; }};
  const std::unordered_map<std::uint64_t, std::string> inferred = {{7, "neon-pro"}};
  const std::unordered_set<std::uint64_t> a = {2, 3}, b = {1, 3, 5};
  struct Case {
    std::string step;
    std::optional<std::uint64_t> want;
  };
  // An index in set A normally blocks the import: step 2 with model "m" is skipped. The class of
  // "neon-pro" overrides that, so the same index is imported. Step 7 is in neither set and has no
  // model of its own; the inferred map supplies "neon-pro".
  const std::vector<Case> cases = {
      {R"({"step_index":4.0,"model":"m"})", std::nullopt},
      {R"({"step_index":-1,"model":"m"})", std::nullopt},
      {R"({"step_index":1,"model":"m"})", 1},             // ordinary, only in set B
      {R"({"step_index":2,"model":"m"})", std::nullopt},  // ordinary, in set A
      {R"({"step_index":3})", std::nullopt},              // no model, in both sets
      {R"({"step_index":5,"model":"Unknown"})", 5},       // no model, only in set B
      {R"({"step_index":3,"model":"worker"})", std::nullopt},
      {R"({"step_index":7})", 7},  // inferred orchestrator model
      {R"({"step_index":2,"model":"neon-pro"})", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agy_step_needs_import(*json::parse(c.step), inferred, a, b, classes), c.want)
        << c.step;
  }
}

}  // namespace
}  // namespace tallowby::services
