// The checker other stream tests lean on must refuse the orderings it exists to catch.
#include "responses_event_checker.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::converters {
namespace {

using testing::check_responses_events;

// Frames one event with type as the first member, as the checker demands. The members are pasted
// in as raw JSON: type t with "x":1 gives the data {"type":"t","x":1}. With no members the comma
// is left out too.
std::string ev(std::string_view type, std::string_view members = "") {
  std::string data = "{\"type\":\"" + std::string(type) + "\"";
  if (!members.empty()) {
    data += "," + std::string(members);
  }
  return "event: " + std::string(type) + "\ndata: " + data + "}\n\n";
}

const std::string kCreated = ev("response.created", R"("response":{"output":[]})");
const std::string kProgress = ev("response.in_progress", R"("response":{"output":[]})");
const std::string kMsgAdded =
    ev("response.output_item.added", R"("output_index":0,"item":{"id":"msg_1","type":"message"})");
const std::string kPartAdded =
    ev("response.content_part.added", R"("item_id":"msg_1","output_index":0,"content_index":0)");
const std::string kDelta =
    ev("response.output_text.delta",
       R"("item_id":"msg_1","output_index":0,"content_index":0,"delta":"a")");
const std::string kPartDone =
    ev("response.content_part.done", R"("item_id":"msg_1","output_index":0,"content_index":0)");
// The done item has an x the added one lacks. The checker compares type and id with the added
// item, but the whole done item with the terminal output, so kCompleted must repeat x.
const std::string kMsgDone = ev("response.output_item.done",
                                R"("output_index":0,"item":{"id":"msg_1","type":"message","x":1})");
const std::string kCompleted =
    ev("response.completed", R"("response":{"output":[{"id":"msg_1","type":"message","x":1}]})");
// Ends a stream that has no items, and serves as the wrong ending where an item is open or was
// done.
const std::string kEmptyCompleted = ev("response.completed", R"("response":{"output":[]})");

TEST(ResponsesEventChecker, AcceptsWellOrderedStreams) {
  EXPECT_EQ(check_responses_events({kCreated, kProgress, kMsgAdded, kPartAdded, kDelta, kPartDone,
                                    kMsgDone, kCompleted}),
            "");
  EXPECT_EQ(check_responses_events({ev("response.failed", R"("response":{"output":[]})")}), "");
  // No added event comes before it. The checker lets this pass for the compaction type when the
  // index is the next one due, here 0, and still wants the item in the output.
  const std::string compaction =
      ev("response.output_item.done", R"("output_index":0,"item":{"type":"compaction"})");
  EXPECT_EQ(check_responses_events(
                {kCreated, kProgress, compaction,
                 ev("response.completed", R"("response":{"output":[{"type":"compaction"}]})")}),
            "");
}

TEST(ResponsesEventChecker, RefusesFaultyStreams) {
  // After the message at index 0 the next index due is 1, so 2 leaves a gap.
  const std::string second_added =
      ev("response.output_item.added",
         R"("output_index":2,"item":{"id":"fc_1","type":"function_call"})");
  const std::string failed = ev("response.failed", R"("response":{"output":[]})");
  // The delta case adds the message but no content part, so the text has no open part to belong
  // to. The frame whose name differs from its type is written by hand, because ev puts the same
  // type in both places.
  const struct {
    const char* what;
    std::vector<std::string> events;
  } cases[] = {
      {"no envelope first", {kMsgAdded, kCreated, kProgress, kEmptyCompleted}},
      {"in_progress missing", {kCreated, kMsgAdded, kMsgDone, kCompleted}},
      {"no terminal", {kCreated, kProgress}},
      {"two terminals", {kCreated, kProgress, kEmptyCompleted, failed}},
      {"event after lone failure", {failed, kCreated}},
      {"index gap", {kCreated, kProgress, kMsgAdded, kMsgDone, second_added}},
      {"done before added", {kCreated, kProgress, kMsgDone, kCompleted}},
      {"delta outside part", {kCreated, kProgress, kMsgAdded, kDelta, kMsgDone, kCompleted}},
      {"done twice", {kCreated, kProgress, kMsgAdded, kMsgDone, kMsgDone, kCompleted}},
      {"item open at completion", {kCreated, kProgress, kMsgAdded, kEmptyCompleted}},
      {"item open at failure", {kCreated, kProgress, kMsgAdded, failed}},
      {"output differs", {kCreated, kProgress, kMsgAdded, kMsgDone, kEmptyCompleted}},
      {"name differs from type",
       {kCreated, kProgress, "event: response.completed\ndata: {\"type\":\"x\"}\n\n"}},
      {"sequence number",
       {kCreated, kProgress, ev("response.completed", R"("sequence_number":3,"response":{})")}},
  };
  for (const auto& c : cases) {
    // The test asks for a description of some fault and does not compare its wording.
    EXPECT_NE(check_responses_events(c.events), "") << c.what;
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
