/*
 * Runs responses_input_initiator over small item lists and checks whether it answers "user",
 * "agent" or nothing.
 */
#include "proxy/forwarder/initiator.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::forwarder {
namespace {

TEST(ResponsesInitiator, NewestDecidingItemWins) {
  struct Case {
    const char* items;
    // nullopt means that no item decides, as with an empty list or one of only system and
    // developer items. In the second case the trailing reasoning and assistant items are passed
    // over, so the older user item gives "user".
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"([{"role":"user","content":"q"},{"type":"function_call"},)"
       R"({"type":"function_call_output"}])",
       "agent"},
      {R"([{"role":"user","content":"q"},{"role":"assistant"},{"type":"reasoning"}])", "user"},
      {R"([{"role":"system"},{"role":"developer"}])", std::nullopt},
      {R"([{"type":"reasoning","role":"user"}])", "user"},
      {R"([{"type":"custom_tool_call_output","role":"assistant"}])", "agent"},
      {R"([{"role":"tool"}])", "user"},
      {R"([{"role":"tool","type":"tool_search_call"}])", std::nullopt},
      {R"([{"type":"message"}])", "user"},
      {R"([{"role":"user"},"plain"])", "user"},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(responses_input_initiator(*json::parse(c.items)), c.want) << c.items;
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
