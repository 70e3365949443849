// The in-place list filters and the text collector the conversions and the opaque-state
// rectifier apply to request bodies: what each removes, what it keeps, and that the kept
// elements stay in order.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/forwarder/opaque_state.hpp"

namespace tallowby::proxy {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Value j(const char* text) { return *json::parse(text); }

// The block is the only element of content, so a filter that removes it leaves the message with an
// empty array.
json::Value message_with(const char* role, json::Value block) {
  json::Value content = json::Value::array();
  content.push_back(std::move(block));
  json::Value m = json::Value::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

// A thinking block that carries a bridged reasoning item.
json::Value bridged_block() {
  std::string encoded = models::base64url_encode(R"({"type":"reasoning","id":"rs_1"})");
  // Leaves the payload without padding, whether or not the encoder added any.
  std::erase(encoded, '=');
  json::Value block = json::Value::object();
  block["type"] = "thinking";
  block["thinking"] = "";
  // The item travels only here, behind the prefix; the thinking text stays empty.
  block["signature"] = "tallowby-openai-reasoning-v1:" + encoded;
  return block;
}

// A message goes only when the cleaning itself removed its last block. One that was empty before,
// has string content or is no object stays in place.
TEST(ForeignState, MessagesEmptiedByTheCleaningGoOthersStay) {
  json::Value messages = json::Value::array();
  messages.push_back(j(R"({"role": "user", "content": []})"));     // empty to begin with: stays
  messages.push_back(message_with("assistant", bridged_block()));  // goes
  // Loses its server_tool_use block but still has text, so the message survives with one block.
  messages.push_back(j(R"({"role": "assistant", "content": [{"type": "server_tool_use", "id": "s"},
                                              {"type": "text", "text": "kept"}]})"));
  messages.push_back(j(R"({"role": "user", "content": [{"type": "text", "text": "all kept"}]})"));
  messages.push_back(j(R"({"role": "user", "content": "a string"})"));
  messages.push_back(j(R"("not an object")"));
  messages.push_back(j(R"({"role": "user", "content": [{"type": "web_search_tool_result"}]})"));
  std::uint64_t reasoning = 1;  // the counters add to what the caller holds
  std::uint64_t ids = 0;
  forwarder::strip_foreign_state_from_messages(messages, true, true, reasoning, ids);
  // The starting 1 plus the one bridged block.
  EXPECT_EQ(reasoning, 2u);
  // One for the server_tool_use block and one for the web_search_tool_result block, whose message
  // is emptied and goes too.
  EXPECT_EQ(ids, 2u);
  EXPECT_EQ(messages, j(R"([
    {"role": "user", "content": []},
    {"role": "assistant", "content": [{"type": "text", "text": "kept"}]},
    {"role": "user", "content": [{"type": "text", "text": "all kept"}]},
    {"role": "user", "content": "a string"},
    "not an object"])"));
}

TEST(ForeignState, FlagsOffKeepEverything) {
  json::Value messages = json::Value::array();
  messages.push_back(message_with("assistant", bridged_block()));
  messages.push_back(j(R"({"role": "assistant", "content": [{"type": "server_tool_use"}]})"));
  // The filter edits messages in place, so the comparison needs a copy taken before the call.
  const json::Value before = messages;
  std::uint64_t reasoning = 0;
  std::uint64_t ids = 0;
  forwarder::strip_foreign_state_from_messages(messages, false, false, reasoning, ids);
  EXPECT_EQ(messages, before);
  EXPECT_EQ(reasoning + ids, 0u);
}

// The type must be a string equal to tool_result, with case and trailing space counting. Of nine
// elements the first and the last go, and the other seven keep their order.
TEST(ToolResultItems, OnlyTheExactTypeGoes) {
  json::Value items = j(R"([{"type": "tool_result", "tool_use_id": "a"}, {"type": "Tool_Result"},
                            {"type": "tool_result "}, "tool_result", 5, {"type": 1}, {},
                            {"type": "text", "text": "t"}, {"type": "tool_result"}])");
  converters::drop_tool_result_items(items);
  EXPECT_EQ(items, j(R"([{"type": "Tool_Result"}, {"type": "tool_result "}, "tool_result", 5,
                         {"type": 1}, {}, {"type": "text", "text": "t"}])"));
  // A value that is no array is left alone, even when its own type would match.
  json::Value not_array = j(R"({"type": "tool_result"})");
  converters::drop_tool_result_items(not_array);
  EXPECT_EQ(not_array, j(R"({"type": "tool_result"})"));
}

// An empty string, a missing content member and an element that is itself an empty array do not
// count as empty content, so five of the seven elements stay.
TEST(EmptyContentMessages, OnlyAnEmptyArrayGoes) {
  json::Value messages = j(R"([{"role": "user", "content": []}, {"role": "user", "content": ""},
                               {"role": "user"}, {"role": "user", "content": [1]},
                               {"role": "assistant", "content": []}, "x", []])");
  converters::drop_empty_content_messages(messages);
  EXPECT_EQ(messages, j(R"([{"role": "user", "content": ""}, {"role": "user"},
                            {"role": "user", "content": [1]}, "x", []])"));
}

TEST(TextParts, TextThenContentThenTheStringItself) {
  const json::Value parts =
      j(R"([{"text": "a"}, {"content": "b"}, "c", {"text": "", "content": "d"},
                                  5, {"text": 3, "content": "e"}, ""])");
  // An empty text string still wins over content, so "d" is not taken and the part adds nothing. A
  // text that is no string falls through to content, which gives "e". The number 5 and the empty
  // string add nothing.
  EXPECT_EQ(converters::summary_part_texts(parts), (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_TRUE(converters::summary_part_texts(j(R"([{}, 1, null])")).empty());
}

}  // namespace
}  // namespace tallowby::proxy
