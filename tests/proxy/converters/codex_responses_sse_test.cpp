#include "proxy/converters/codex_responses_sse.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::converters {
namespace {

std::string data_of(const std::string& event) {
  const auto at = event.find("\ndata: ");
  return event.substr(at + 7, event.size() - at - 9);
}

TEST(ResponsesEventBuilders, WriteExactFramesWithMembersInOrder) {
  EXPECT_EQ(output_text_delta_event(1, "msg_a", "Hel"),
            "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
            "\"item_id\":\"msg_a\",\"output_index\":1,\"content_index\":0,\"delta\":\"Hel\"}\n\n");
  EXPECT_EQ(data_of(message_item_added_event(0, "msg_a")),
            R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_a",)"
            R"("type":"message","status":"in_progress","role":"assistant","content":[]}})");
  EXPECT_EQ(data_of(reasoning_summary_part_added_event(2, "rs_x")),
            R"({"type":"response.reasoning_summary_part.added","item_id":"rs_x",)"
            R"("output_index":2,"summary_index":0,"part":{"type":"summary_text","text":""}})");
  EXPECT_EQ(data_of(function_arguments_done_event(3, "fc_1", "{}")),
            R"({"type":"response.function_call_arguments.done","item_id":"fc_1",)"
            R"("output_index":3,"arguments":"{}"})");
}

TEST(ResponsesEventBuilders, ClosingSequencesReturnTheirItems) {
  ClosedItem message = output_text_done_events(0, "msg_a", "hi");
  ASSERT_EQ(message.events.size(), 3u);
  EXPECT_TRUE(message.events[0].starts_with("event: response.output_text.done\n"));
  EXPECT_TRUE(message.events[1].starts_with("event: response.content_part.done\n"));
  EXPECT_EQ(json::dump_compact(message.item),
            R"({"id":"msg_a","type":"message","status":"completed","role":"assistant",)"
            R"("content":[{"type":"output_text","text":"hi","annotations":[]}]})");
  EXPECT_EQ(data_of(message.events[2]),
            R"({"type":"response.output_item.done","output_index":0,"item":)" +
                json::dump_compact(message.item) + "}");

  ClosedItem reasoning = reasoning_item_done_events(1, "rs_r_1", "plan");
  ASSERT_EQ(reasoning.events.size(), 3u);
  EXPECT_EQ(
      json::dump_compact(reasoning.item),
      R"({"id":"rs_r_1","type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]})");
  EXPECT_EQ(reasoning_summary_done_events(1, "rs_r_1", "plan", reasoning.item, false).events.size(),
            1u);
}

TEST(ResponsesEventBuilders, EscapedTextKeepsTheFrameWhole) {
  const std::string e = output_text_delta_event(0, "m", "a\"b\n\nc");
  EXPECT_EQ(e.find("\n\n"), e.size() - 2);
  auto parsed = json::parse(data_of(e));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["delta"], "a\"b\n\nc");
}

}  // namespace
}  // namespace tallowby::proxy::converters
