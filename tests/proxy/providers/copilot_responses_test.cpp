// Copilot Responses stream repair: the first id per output index wins, a changed event is
// rebuilt with one data line, an unchanged one passes byte for byte; whole, byte by byte and in
// random splits the output is the same.

#include "proxy/providers/copilot_responses.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tallowby::proxy::providers {
namespace {

json::Value data_of(const std::string& event) {
  const std::size_t at = event.find("data: ");
  const std::size_t end = event.find('\n', at);
  return json::parse(event.substr(at + 6, end - at - 6)).value();
}

TEST(RepairCopilotResponsesEvent, FirstIdPerOutputIndexWins) {
  CopilotResponsesRepairState st;
  const std::string added =
      R"(data: {"type":"response.output_item.added","output_index":0,"item":{"id":"A"}})";
  EXPECT_EQ(repair_copilot_responses_event(st, added), added + "\n\n");
  std::string delta = repair_copilot_responses_event(
      st, R"(data: {"type":"response.output_text.delta","output_index":0,"item_id":"B"})");
  EXPECT_EQ(data_of(delta)["item_id"], "A");
  std::string done = repair_copilot_responses_event(
      st, R"(data: {"type":"response.output_item.done","output_index":0,"item":{"id":"C"}})");
  EXPECT_EQ(data_of(done)["item"]["id"], "A");
  // A new response forgets the ids of the last one.
  repair_copilot_responses_event(st, R"(data: {"type":"response.created","response":{}})");
  const std::string next =
      R"(data: {"type":"response.output_item.added","output_index":0,"item":{"id":"D"}})";
  EXPECT_EQ(repair_copilot_responses_event(st, next), next + "\n\n");
}

TEST(RepairCopilotResponsesEvent, CompletedOutputListTakesKnownIdsOrTeachesThem) {
  CopilotResponsesRepairState known;
  known.ids = {{0, "A"}, {1, "B"}};
  const std::string completed =
      R"(data: {"type":"response.completed","response":{"output":[{"id":"X"},{"id":"Y"}]}})";
  std::string out = repair_copilot_responses_event(known, completed);
  EXPECT_EQ(data_of(out)["response"]["output"][0]["id"], "A");
  EXPECT_EQ(data_of(out)["response"]["output"][1]["id"], "B");
  CopilotResponsesRepairState fresh;
  EXPECT_EQ(repair_copilot_responses_event(fresh, completed), completed + "\n\n");
  EXPECT_EQ(fresh.ids.at(0), "X");
  EXPECT_EQ(fresh.ids.at(1), "Y");
}

TEST(RepairCopilotResponsesEvent, EventCases) {
  struct Case {
    const char* name;
    std::string event;
    std::string expected;  // empty: unchanged
  };
  CopilotResponsesRepairState st;
  st.ids = {{0, "A"}};
  const Case cases[] = {
      {"two data lines rebuilt as one, other lines kept, CRLF become LF",
       "event: response.output_text.delta\r\nid: 7\r\n: note\r\ndata: {\"output_index\":0,\r\n"
       "data: \"item_id\":\"B\"}",
       "event: response.output_text.delta\nid: 7\n: note\ndata: "
       "{\"output_index\":0,\"item_id\":\"A\"}\n\n"},
      {"no repair needed with several data lines: byte for byte",
       "event: x\r\ndata: {\"output_index\":0,\r\ndata: \"item_id\":\"A\"}", ""},
      {"[DONE]", "data: [DONE]", ""},
      {"no data line", "event: ping", ""},
      {"not JSON", "data: {oops", ""},
      {"string output_index", R"(data: {"output_index":"0","item_id":"B"})", ""},
      {"negative output_index", R"(data: {"output_index":-1,"item_id":"B"})", ""},
      {"float output_index", R"(data: {"output_index":0.0,"item_id":"B"})", ""},
  };
  for (const Case& c : cases) {
    const std::string want = c.expected.empty() ? c.event + "\n\n" : c.expected;
    EXPECT_EQ(repair_copilot_responses_event(st, c.event), want) << c.name;
  }
}

std::string transcript() {
  return "event: response.created\r\ndata: {\"type\":\"response.created\",\"response\":{}}\r\n\r\n"
         "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"id\":\"A\"}}\n\n"
         "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\n"
         "data: \"item_id\":\"B\",\"delta\":\"h\xC3\xA9\"}\n\n"
         ": keep-alive\n\n"
         "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"id\":\"C\"}]}}\n\n"
         "data: [DONE]\n\n"
         "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"item_id\":\"Z\"}";
}

std::string run(const std::vector<std::string>& chunks) {
  CopilotResponsesRepair repair;
  std::string out;
  for (const std::string& c : chunks) {
    repair.feed(std::string(c));
    out += repair.take_output();
  }
  repair.end();
  out += repair.take_output();
  EXPECT_TRUE(repair.finished());
  EXPECT_FALSE(repair.error());
  return out;
}

TEST(CopilotResponsesRepair, SameOutputWholeByteByByteAndInRandomSplits) {
  const std::string text = transcript();
  const std::string whole = run({text});
  // Every reference to index 0 carries "A", the unterminated tail included.
  EXPECT_EQ(whole.find("\"B\""), std::string::npos) << whole;
  EXPECT_EQ(whole.find("\"C\""), std::string::npos) << whole;
  EXPECT_EQ(whole.find("\"Z\""), std::string::npos) << whole;
  EXPECT_NE(whole.find("data: [DONE]\n\n"), std::string::npos);
  std::vector<std::string> bytes;
  for (char c : text) {
    bytes.emplace_back(1, c);
  }
  EXPECT_EQ(run(bytes), whole);
  std::mt19937 rng(86);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      parts.push_back(text.substr(at, n));
      at += n;
    }
    EXPECT_EQ(run(parts), whole) << "round " << round;
  }
}

TEST(CopilotResponsesRepair, OverflowEndsWithTheErrorAfterCompletedEvents) {
  CopilotResponsesRepair repair(64);
  repair.feed("data: {\"a\":1}\n\ndata: " + std::string(100, 'x'));
  EXPECT_EQ(repair.take_output(), "data: {\"a\":1}\n\n");
  EXPECT_TRUE(repair.finished());
  ASSERT_TRUE(repair.error());
}

}  // namespace
}  // namespace tallowby::proxy::providers
