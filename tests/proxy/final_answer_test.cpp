/*
 * Checks when a model's answer counts as finished, both for a stream seen event by event and for a
 * whole response body. The stream tests feed event lists through `completions`, which keeps one
 * state per stream and collects the indexes at which the detector reports completion. Anthropic,
 * Chat Completions and Responses shapes run through the same detector, and an answer has to have
 * text and a normal finish without a tool call. The last test covers the helpers for item text,
 * incomplete reasons and blank values.
 */
#include "proxy/final_answer.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy {
namespace {

// One stream event. `name` is empty for streams that send data lines alone, as Chat Completions
// does; the detector then has to go by the data.
struct Ev {
  std::optional<std::string> name;
  std::string data;
};

// The index of every event at which the answer was complete.
std::vector<int> completions(const std::vector<Ev>& events) {
  // The state must live across the whole list, because the text, the stop reason and the end
  // marker arrive in different events.
  StreamTerminalState st;
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    if (observe_stream_terminal_event(st, events[i].name, events[i].data)) {
      out.push_back(i);
    }
  }
  return out;
}

const Ev kStart{"message_start", R"({"type":"message_start","message":{}})"};
const Ev kEmptyText{"content_block_start",
                    R"({"type":"content_block_start","content_block":{"type":"text","text":""}})"};
const Ev kHi{"content_block_delta",
             R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})"};
const Ev kTool{"content_block_start",
               R"({"type":"content_block_start","content_block":{"type":"tool_use"}})"};
const Ev kEndTurn{"message_delta",
                  R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"};
const Ev kMaxTokens{"message_delta",
                    R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"};
const Ev kStop{"message_stop", R"({"type":"message_stop"})"};

TEST(FinalAnswer, StreamSequences) {
  struct Case {
    const char* what;
    // Fed in order to one fresh state.
    std::vector<Ev> events;
    // Indexes into `events`. For the plain Anthropic text this is `{4}`: `message_stop` completes
    // the answer, not the `end_turn` at index 3. The second `[DONE]` adds nothing, so completion
    // is reported once. A tool call spoils the answer even if the finish reason is normal, and an
    // earlier `error` event spoils a later `response.completed`.
    std::vector<int> expected;
  } cases[] = {
      {"anthropic text", {kStart, kEmptyText, kHi, kEndTurn, kStop}, {4}},
      {"anthropic tool use", {kStart, kHi, kTool, kEndTurn, kStop}, {}},
      {"anthropic max tokens", {kStart, kHi, kMaxTokens, kStop}, {}},
      {"chat text then done twice",
       {{std::nullopt, R"({"choices":[{"delta":{"content":"Hello"}}]})"},
        {std::nullopt, R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
        {std::nullopt, "[DONE]"},
        {std::nullopt, "[DONE]"}},
       {2}},
      {"chat tool calls",
       {{std::nullopt, R"({"choices":[{"delta":{"tool_calls":[{"id":"1"}]}}]})"},
        {std::nullopt, R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
        {std::nullopt, "[DONE]"}},
       {}},
      {"responses error then completed",
       {{"error", R"({"message":"x"})"},
        {"response.completed",
         R"({"response":{"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Done"}]}]}})"}},
       {}},
      {"responses incomplete status",
       {{"response.completed",
         R"({"response":{"status":"incomplete","output":[{"type":"message","content":[{"type":"output_text","text":"Done"}]}]}})"}},
       {}},
      {"responses function call only",
       {{"response.completed",
         R"({"response":{"status":"completed","output":[{"type":"function_call"}]}})"}},
       {}},
      {"responses text without a name",
       {{std::nullopt,
         R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Done"}]}]}})"}},
       {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completions(c.events), c.expected) << c.what;
  }
}

TEST(FinalAnswer, WholeAnswers) {
  struct Case {
    const char* json;
    // True needs both a normal finish and text that is not blank: a single space fails, and so
    // does a finish reason of `length`. A Responses body without `status` is not taken as
    // complete.
    bool expected;
  } cases[] = {
      {R"({"stop_reason":"end_turn","content":[{"type":"text","text":"ok"}]})", true},
      {R"({"stop_reason":"tool_use","content":[{"type":"text","text":"ok"}]})", false},
      {R"({"stop_reason":"end_turn","content":[{"type":"text","text":" "}]})", false},
      {R"({"choices":[{"finish_reason":"stop","message":{"content":"hi"}}]})", true},
      {R"({"choices":[{"finish_reason":"length","message":{"content":"hi"}}]})", false},
      {R"({"choices":[]})", false},
      {R"({"type":"error","error":{"message":"x"}})", false},
      {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"a"}]}]})",
       true},
      {R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a"}]}]})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_final_answer_response(*json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(FinalAnswer, ItemTextAndReasons) {
  auto items = *json::parse(
      R"([{"type":"message","content":[{"type":"output_text","text":" a "},{"type":"output_text","text":" "},{"type":"input_text","text":"x"}]},{"type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"b"}]}])");
  // The parts are trimmed and joined by a blank line. The blank part, the `input_text` and the
  // reasoning item add neither text nor an extra separator.
  EXPECT_EQ(collect_message_text(items), "a\n\nb");
  EXPECT_EQ(item_output_text(nullptr), "");
  // The reason is trimmed and lower-cased before it is looked up, so `" LENGTH "` matches
  // `length`.
  EXPECT_EQ(incomplete_reason_for(" LENGTH "), "max_output_tokens");
  EXPECT_EQ(incomplete_reason_for("refusal"), "content_filter");
  // A normal end is no reason for being incomplete, so nothing is returned.
  EXPECT_EQ(incomplete_reason_for("end_turn"), std::nullopt);
  // An unknown reason is passed on in its cleaned form instead of being dropped.
  EXPECT_EQ(incomplete_reason_for(" Other "), "other");
  EXPECT_EQ(incomplete_reason_for(" "), std::nullopt);
  EXPECT_TRUE(is_blank_value(*json::parse(R"(" ")")));
  EXPECT_TRUE(is_blank_value(*json::parse("{}")));
  // Zero and false are real values. Treating them as blank would lose data that was sent on
  // purpose.
  EXPECT_FALSE(is_blank_value(*json::parse("0")));
  EXPECT_FALSE(is_blank_value(*json::parse("false")));
}

}  // namespace
}  // namespace tallowby::proxy
