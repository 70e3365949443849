// The small record rules the session-usage sources share: epoch numbers, the Kimi sub-agent
// state, the Antigravity planner-step filter and token reading, the incremental skip and the
// Copilot CLI event logs.

#include <gtest/gtest.h>

#include "core/json_members.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "tools/antigravity/sessions.hpp"
#include "tools/kimi/wire_timing.hpp"

namespace tallowby::services::usage::session_import {
namespace {

// Feeds literal JSON and plain values to the shared helpers and compares what they return. No
// database, file or state is involved, so each test stands alone.
TEST(SessionLogHelpers, EpochNumbers) {
  // Numbers below 1000000000000 are read as seconds and multiplied by 1000, and from there on as
  // milliseconds: 999999999999.5 becomes 999999999999500, while 1000000000000 stays as it is.
  // Text, zero, negatives and a number too large for 64 bits give no time.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"1773136800", 1773136800000},       {"1773136800.5", 1773136800500},
      {"1773136800000", 1773136800000},    {"999999999999.5", 999999999999500},
      {"1000000000000", 1000000000000},    {"\"1773136800\"", std::nullopt},
      {"0", std::nullopt},                 {"-5", std::nullopt},
      {"null", std::nullopt},              {"[1]", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const json::Value v = *json::parse(text);
    EXPECT_EQ(json::json_epoch_number_ms(&v), want) << text;
  }
  EXPECT_EQ(json::json_epoch_number_ms(nullptr), std::nullopt);
}

TEST(SessionLogHelpers, KimiAgentStateStartsEmptyWithItsId) {
  const auto s = tools::kimi::new_kimi_agent_state("sub-a");
  EXPECT_EQ(s.agent_id, "sub-a");
  EXPECT_FALSE(s.open_step);
  EXPECT_TRUE(s.timings.empty());
}

TEST(SessionLogHelpers, AntigravityPlannerStepsAndTokenCounts) {
  std::vector<json::Value> records;
  for (const char* r : {R"({"type":"PLANNER_RESPONSE","status":"DONE","step_index":3})",
                        R"({"type":"PLANNER_RESPONSE","status":"done","step_index":4})",
                        R"({"type":"TOOL","status":"DONE","step_index":5})",
                        R"({"type":"PLANNER_RESPONSE","status":"DONE","step_index":"6"})",
                        R"({"type":"PLANNER_RESPONSE","status":"DONE","step_index":1})"}) {
    records.push_back(*json::parse(r));
  }
  // Status is matched with its case, the step index must be a JSON number, and the order of the
  // records is kept, not sorted.
  EXPECT_EQ(tools::antigravity::agy_completed_planner_steps(records),
            (std::vector<std::uint64_t>{3, 1}));
  const auto counts = tools::antigravity::agy_step_token_counts(
      *json::parse(R"({"a":7,"b":-1,"c":2.5,"d":"4"})"), {"a", "b", "c", "d"});
  // A negative, fractional or text count becomes 0 and keeps its place, so the results still line
  // up with the names.
  EXPECT_EQ(counts, (std::array<std::uint64_t, 4>{7, 0, 0, 0}));
}

TEST(SessionLogHelpers, IncrementalReadsSkipEntriesBeforeTheCursor) {
  const std::vector<int> times = {5, 10, 3, 12};
  auto same = [](int t) { return t; };
  // An entry exactly at the cursor is kept, and the 3 after it is still dropped: each entry is
  // tested by itself, without relying on sorted times.
  EXPECT_EQ(skip_entries_before_cursor(times, true, 10, same), (std::vector<int>{10, 12}));
  EXPECT_EQ(skip_entries_before_cursor(times, false, 10, same), times);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
