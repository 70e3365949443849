/*
 * Pins the exact bytes of the server-sent event frames for a Responses stream, so member order and
 * escaping count as much as values. Expected frames come from literals, or from JSON trees run
 * through format_sse_event and json::dump_compact, which holds builders that splice text to what
 * the general writer gives. The closing and response tests also compare entry points with one
 * another: raw text, text already quoted, and a size with a writing callback. The tests share no
 * state, so each can run alone.
 */
#include "proxy/converters/codex_responses_sse.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

// Cuts the JSON out of one frame. The frame must have its data line after another line and end in
// exactly two newlines, because both are removed by fixed counts: 7 characters for the matched
// prefix and 2 for the ending, hence the 9. For "event: x\ndata: {}\n\n" the match is at 8 and the
// size is 19, so 2 characters are taken from 15, giving {}.
std::string data_of(const std::string& event) {
  const auto at = event.find("\ndata: ");
  return event.substr(at + 7, event.size() - at - 9);
}

TEST(ResponsesEventBuilders, WriteExactFramesWithMembersInOrder) {
  // The whole frame is spelled out here, event line and closing blank line included; the checks
  // below go through data_of and so cover the JSON alone.
  EXPECT_EQ(output_text_delta_event(1, "msg_a", "Hel"),
            "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
            "\"item_id\":\"msg_a\",\"output_index\":1,\"content_index\":0,\"delta\":\"Hel\"}\n\n");
  EXPECT_EQ(data_of(message_item_added_event(0, "msg_a")),
            R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_a",)"
            R"("type":"message","status":"in_progress","role":"assistant","content":[]}})");
  EXPECT_EQ(data_of(reasoning_summary_part_added_event(2, "rs_x")),
            R"({"type":"response.reasoning_summary_part.added","item_id":"rs_x",)"
            R"("output_index":2,"summary_index":0,"part":{"type":"summary_text","text":""}})");
  // The arguments travel as a JSON string, so {} arrives in quotes and not as an object.
  EXPECT_EQ(data_of(function_arguments_done_event(3, "fc_1", "{}")),
            R"({"type":"response.function_call_arguments.done","item_id":"fc_1",)"
            R"("output_index":3,"arguments":"{}"})");
}

// The opening events of an item, written from fixed texts, are their trees written.
TEST(ResponsesEventBuilders, OpeningEventsEqualTheirTreesWritten) {
  // The second id holds quotes, a backslash, a two-byte character and a newline, so a builder that
  // pasted the id in unescaped would break the JSON or the frame.
  for (const std::string_view id : {"msg_a", "rs_\"q\"\\\u00e9\n"}) {
    const json::Value message =
        testing::J(R"({"type":"message","status":"in_progress","role":"assistant","content":[]})");
    const json::Value reasoning =
        testing::J(R"({"type":"reasoning","status":"in_progress","summary":[]})");
    const auto added = [&](std::uint32_t n, const json::Value& rest) {
      // The id goes in first and the fixture's members follow in their own order, since the
      // comparison is between texts and a different order would fail.
      json::Value item{{"id", std::string(id)}};
      for (const auto& [k, v] : rest.items()) {
        item[k] = v;
      }
      json::Value e{{"type", "response.output_item.added"}};
      e["output_index"] = n;
      e["item"] = item;
      return format_sse_event("response.output_item.added", e);
    };
    // Text parts and summary parts differ in the name of their index member, which is why the key
    // is passed in; the index itself is 0 for both.
    const auto part = [&](std::string_view name, std::string_view index_key, std::uint32_t n,
                          const char* part_json) {
      json::Value e{{"type", std::string(name)}};
      e["item_id"] = std::string(id);
      e["output_index"] = n;
      e[std::string(index_key)] = 0;
      e["part"] = testing::J(part_json);
      return format_sse_event(name, e);
    };
    EXPECT_EQ(message_item_added_event(12, id), added(12, message));
    EXPECT_EQ(reasoning_item_added_event(3, id), added(3, reasoning));
    EXPECT_EQ(content_part_added_event(12, id),
              part("response.content_part.added", "content_index", 12,
                   R"({"type":"output_text","text":"","annotations":[]})"));
    EXPECT_EQ(reasoning_summary_part_added_event(3, id),
              part("response.reasoning_summary_part.added", "summary_index", 3,
                   R"({"type":"summary_text","text":""})"));
  }
}

TEST(ResponsesEventBuilders, ClosingSequencesReturnTheirItems) {
  ClosedItem message = output_text_done_events(0, "msg_a", "hi");
  ASSERT_EQ(message.events.size(), 3u);
  // The frames close from the inside out: the text, then the part holding it, then the item.
  EXPECT_TRUE(message.events[0].starts_with("event: response.output_text.done\n"));
  EXPECT_TRUE(message.events[1].starts_with("event: response.content_part.done\n"));
  EXPECT_EQ(json::dump_compact(message.item),
            R"({"id":"msg_a","type":"message","status":"completed","role":"assistant",)"
            R"("content":[{"type":"output_text","text":"hi","annotations":[]}]})");
  EXPECT_EQ(data_of(message.events[2]),
            R"({"type":"response.output_item.done","output_index":0,"item":)" +
                json::dump_compact(message.item) + "}");

  // Unlike the message, the closed reasoning item carries no status member, although its opening
  // event has "in_progress".
  ClosedItem reasoning = reasoning_item_done_events(1, "rs_r_1", "plan");
  ASSERT_EQ(reasoning.events.size(), 3u);
  EXPECT_EQ(
      json::dump_compact(reasoning.item),
      R"({"id":"rs_r_1","type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]})");
  // With false as the last argument a single frame is expected, against the three above.
  EXPECT_EQ(reasoning_summary_done_events(1, "rs_r_1", "plan", reasoning.item, false).events.size(),
            1u);
}

TEST(ResponsesEventBuilders, EscapedTextKeepsTheFrameWhole) {
  const std::string e = output_text_delta_event(0, "m", "a\"b\n\nc");
  // A blank line ends a server-sent event, so the first pair of newlines must be the frame's own
  // last two characters. The two newlines inside the delta have to be written as escapes, or the
  // event would be cut after the b.
  EXPECT_EQ(e.find("\n\n"), e.size() - 2);
  auto parsed = json::parse(data_of(e));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["delta"], "a\"b\n\nc");
}

// The closing events splice one escaped copy of the text into three frames: each must be the
// frame the compact writer gives for the event's value built as a tree.
TEST(ResponsesEventBuilders, ClosingEventsEqualTheirTreesWritten) {
  // Members are added in the order the builders write them: type, item_id, output_index, the index
  // member, then the payload.
  const auto tree_event = [](std::string_view name, std::uint32_t n, std::string_view id,
                             std::string_view index_key, std::string_view key, json::Value v) {
    json::Value e = json::Value::object();
    e["type"] = std::string(name);
    if (!index_key.empty()) {
      e["item_id"] = std::string(id);
    }
    e["output_index"] = n;
    if (!index_key.empty()) {
      e[std::string(index_key)] = 0;
    }
    e[std::string(key)] = std::move(v);
    return format_sse_event(name, e);
  };
  // The texts cover the empty string, short and numeric escapes, characters of two to four bytes,
  // invalid UTF-8, and 5301 bytes that grow to about twice that once the newlines are escaped.
  for (const std::string& text :
       {std::string(), std::string("plain"), std::string("q\"b\\s/\n\r\t\x01\x1f\x7f"),
        std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 mixed"), std::string("bad \xff\xc3 utf8"),
        std::string(300, 'x') + "\"" + std::string(5000, '\n')}) {
    SCOPED_TRACE(json::dump_compact(json::Value(text)));
    for (const std::string id : {"msg_1", "id \"q\" \xc3\xa9"}) {
      const std::string quoted = quoted_text(text);
      // The quoted form includes its surrounding quotes and must match the writer even for invalid
      // UTF-8, because the size and closing functions below take it as finished JSON.
      EXPECT_EQ(quoted, json::dump_compact(json::Value(text)));
      ClosedItem m = output_text_done_events(4, id, text);
      ASSERT_EQ(m.events.size(), 3u);
      EXPECT_EQ(m.item_json, json::dump_compact(m.item));
      // The size is worked out from a raw id and a quoted text, so the id's escapes must be
      // counted too: the second id is 9 bytes but takes 11 between its quotes.
      EXPECT_EQ(message_item_size(id, quoted), m.item_json.size());
      EXPECT_EQ(message_closing_events(4, id, quoted), m.events);
      EXPECT_EQ(m.events[0], tree_event("response.output_text.done", 4, id, "content_index", "text",
                                        json::Value(text)));
      // The expected part is taken from the returned item, which ties the part frame and the item
      // to the same content.
      EXPECT_EQ(m.events[1], tree_event("response.content_part.done", 4, id, "content_index",
                                        "part", m.item["content"][0]));
      EXPECT_EQ(m.events[2], output_item_done_event(4, m.item));

      ClosedItem r = reasoning_item_done_events(2, id, text);
      ASSERT_EQ(r.events.size(), 3u);
      EXPECT_EQ(r.item_json, json::dump_compact(r.item));
      EXPECT_EQ(reasoning_item_size(id, quoted), r.item_json.size());
      EXPECT_EQ(reasoning_closing_events(2, id, quoted), r.events);
      EXPECT_EQ(r.events[0], tree_event("response.reasoning_summary_text.done", 2, id,
                                        "summary_index", "text", json::Value(text)));
      EXPECT_EQ(r.events[1], tree_event("response.reasoning_summary_part.done", 2, id,
                                        "summary_index", "part", r.item["summary"][0]));
      EXPECT_EQ(r.events[2], output_item_done_event(2, r.item));
    }
  }
}

TEST(ResponsesEventBuilders, SplicedOutputEqualsTheResponseWritten) {
  // The source spells one character as a six-character escape that the writer puts out as two
  // bytes, so lengths must come from the dumped text and not from this literal.
  auto parsed_items = json::parse(
      R"([{"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"p\u00e9"}]},)"
      R"({"id":"msg_1","type":"message","content":[{"type":"output_text","text":"a\"\n"}]}])");
  ASSERT_TRUE(parsed_items);
  for (const json::Value& items : {json::Value::array(), *parsed_items}) {
    // The head keeps an empty output between status and usage; the items have to land at that
    // place, not at the end, to equal the full response.
    json::Value head = json::Value::object();
    head["id"] = "resp_\"x\"";
    head["status"] = "completed";
    head["output"] = json::Value::array();
    head["usage"] = json::Value{{"input_tokens", 3}};
    json::Value full = head;
    full["output"] = items;
    EXPECT_EQ(response_event_with_output("response.completed", head, json::dump_compact(items)),
              response_completed_event(full));
    const std::string items_text = json::dump_compact(items);
    // This form is told the length beforehand and has the callback append the array's text,
    // brackets included; the callback must add exactly that many bytes, 2 for the empty array.
    EXPECT_EQ(response_event_with_output("response.completed", head, items_text.size(),
                                         [&](std::string& out) { out += items_text; }),
              response_completed_event(full));
    // Both values gain the member after usage, so their order still agrees when the texts are
    // compared.
    full["incomplete_details"] = json::Value{{"reason", "max_output_tokens"}};
    head["incomplete_details"] = full["incomplete_details"];
    EXPECT_EQ(response_event_with_output("response.incomplete", head, json::dump_compact(items)),
              response_incomplete_event(full));
    // The opening pair, its response written once.
    EXPECT_EQ(response_opening_events(full),
              (std::vector<std::string>{response_created_event(full),
                                        response_in_progress_event(full)}));
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
