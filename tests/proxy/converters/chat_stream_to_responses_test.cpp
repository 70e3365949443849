/*
 * Feeds Chat Completions event streams to ChatToResponsesStream and compares the Responses events
 * that come out with expected ones. Small helpers write the stream bodies as text; convert replays
 * a body under many different splits through run, then hands the agreed events to the shared order
 * checker and returns them parsed. run feeds two converters piece by piece and drains both after
 * each piece, then ends or fails them and drains again, because some streams produce events only
 * at that point. Tests that compare exact event text call run directly and hold its output against
 * the event writer functions.
 */
#include "proxy/converters/chat_stream_to_responses.hpp"

#include <gtest/gtest.h>

#include <map>

#include "convert_cases.hpp"
#include "cut_short_streams.hpp"
#include "proxy/converters/chat_to_responses.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/rewriters/codex_compaction.hpp"
#include "responses_event_checker.hpp"
#include "stream_cuts.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::blank_compaction_id;
using testing::check_responses_events;
using testing::J;

// One tool of each kind: a plain function, a custom tool, the search tool and a function inside a
// namespace, which the chat side calls mcp__read. The static is built on first use and lives until
// the program ends, so the returned reference stays valid for every converter.
const ToolContext& tools() {
  static const ToolContext ctx = build_tool_context(J(R"({"tools":[
    {"type":"function","name":"shell","parameters":{"type":"object"}},
    {"type":"custom","name":"apply_patch"},
    {"type":"tool_search"},
    {"type":"namespace","name":"mcp","tools":[{"type":"function","name":"read"}]}]})"));
  return ctx;
}

// A request whose input holds a compaction trigger and no tools. It is returned by value, so at
// the call sites it lives only until the surrounding statement ends; the parsed events that
// convert returns are values of their own.
ToolContext compaction_tools() {
  return build_tool_context(J(R"({"input":[{"type":"compaction_trigger"}]})"));
}

// Wraps a payload as one event. Parsing and dumping removes spacing, so {"a": 1} is sent as
// {"a":1}, and also replaces the payload's own escape spelling with the writer's. A test that
// depends on the exact bytes of an escape has to build its line another way. A payload that does
// not parse is sent as it stands.
std::string frame(std::string_view payload) {
  auto parsed = json::parse(payload);
  return "data: " + (parsed ? json::dump_compact(*parsed) : std::string(payload)) + "\n\n";
}

// Puts the delta into a chunk with a fixed id, model and creation time, which the tests expect
// back in ids such as resp_chatcmpl-1. The extra text, when given, must be whole members without a
// leading comma; they land beside choices, not inside the delta.
std::string chunk(std::string_view delta, std::string_view extra = "") {
  std::string s = R"({"id":"chatcmpl-1","model":"m1","created":7,"choices":[{"delta":)" +
                  std::string(delta) + "}]";
  if (!extra.empty()) {
    s += "," + std::string(extra);
  }
  return frame(s + "}");
}

// Carries the same id as chunk but no model or creation time, so those values must be remembered
// from an earlier chunk to appear in the terminal response.
std::string finish(std::string_view reason) {
  return frame(R"({"id":"chatcmpl-1","choices":[{"delta":{},"finish_reason":")" +
               std::string(reason) + R"("}]})");
}

const std::string kDone = "data: [DONE]\n\n";

// End means the upstream closed its body, with or without [DONE] before it; Fail means the
// connection broke.
enum class Ending { End, Fail };

// The events one by one; the same stream taken in chunks after each piece (as the byte stream
// takes it) must be those events joined.
std::vector<std::string> run(const ToolContext& ctx, const std::vector<std::string>& pieces,
                             Ending ending) {
  // Both converters receive the same pieces and the same ending, so a difference in the joined
  // text can only come from how the output is drained.
  ChatToResponsesStream s(ctx);
  ChatToResponsesStream chunked(ctx);
  std::vector<std::string> out;
  std::string events_text, chunks_text;
  const auto take = [&](bool blank_ids) {
    for (auto& e : s.take_events()) {
      // The text has to be copied before the next line moves the string away. It is kept with its
      // ids as written; they are blanked on both sides just before the comparison.
      events_text += e;
      out.push_back(blank_ids ? blank_compaction_id(std::move(e)) : std::move(e));
    }
    for (auto& c : chunked.take_chunks()) {
      chunks_text += c;
    }
  };
  // Draining after every piece lets output leave in small portions, as a live client would see it,
  // so a split that disturbs an event boundary shows up in the result.
  for (const auto& p : pieces) {
    s.feed(p);
    chunked.feed(p);
    take(true);
  }
  if (ending == Ending::Fail) {
    s.fail("connection reset");
    chunked.fail("connection reset");
  } else {
    s.end();
    chunked.end();
  }
  take(false);
  // Compaction ids are blanked in both texts because each converter writes its own.
  EXPECT_EQ(blank_compaction_id(chunks_text), blank_compaction_id(events_text));
  // Must hold after either ending, even when nothing was fed.
  EXPECT_TRUE(s.finished());
  return out;
}

// Fed whole, byte by byte and at seeded random cuts, the transcript gives one output, which
// must be a well-ordered Responses stream. Returns the parsed events.
std::vector<json::Value> convert(const std::string& body, const ToolContext& ctx = tools(),
                                 Ending ending = Ending::End) {
  // Each split gets a fresh pair of converters. The results compared are lists of events, so the
  // boundaries between events must agree as well as the text.
  const auto whole = testing::same_for_every_cut<std::vector<std::string>>(
      body, [&](const std::vector<std::string>& pieces) { return run(ctx, pieces, ending); }, 11);
  std::vector<json::Value> parsed;
  EXPECT_EQ(check_responses_events(whole, &parsed), "");
  // Events written straight into their frames read as the compact writer writes them.
  for (const auto& e : whole) {
    // The seven characters of the marker are skipped, and nine come off the length: those seven
    // and the two newlines that end the event. For "event: x\ndata: {}\n\n" the marker is at 8 and
    // the size is 19, so substr(15, 2) gives {}. An event without a data line is parsed whole, so
    // that the failure message shows it.
    const auto at = e.find("\ndata: ");
    const std::string data = at != std::string::npos ? e.substr(at + 7, e.size() - at - 9) : e;
    auto value = json::parse(data);
    EXPECT_TRUE(value) << data;
    // Comparing the bytes after a round trip catches stray spaces and escapes spelled differently,
    // which a comparison of parsed values would let through.
    EXPECT_EQ(value ? json::dump_compact(*value) : std::string(), data);
  }
  return parsed;
}

std::vector<std::string> types(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e["type"].get<std::string>());
  }
  return out;
}

// Needs at least one event, and the last one must carry a response. The reference points into the
// vector, so the caller has to keep that vector alive and unchanged while using it.
const json::Value& terminal(const std::vector<json::Value>& events) {
  return events.back()["response"];
}

// Usage arrives in a frame of its own after the finish reason, yet the terminal response reports
// it. The finish reason therefore cannot complete the response by itself; completion waits for
// [DONE] or the end of the stream.
TEST(ChatStreamToResponses, TextAnswerFollowsTheEventOrder) {
  const auto events =
      convert(chunk(R"({"content":"Hel"})") + chunk(R"({"content":"lo"})") + finish("stop") +
              frame(R"({"usage":{"prompt_tokens":3,"completion_tokens":2}})") + kDone);
  EXPECT_EQ(types(events),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  EXPECT_EQ(events[2]["item"]["id"], "msg_chatcmpl-1");
  EXPECT_EQ(events[6]["text"], "Hello");
  const json::Value& r = terminal(events);
  EXPECT_EQ(r["id"], "resp_chatcmpl-1");
  EXPECT_EQ(r["model"], "m1");
  EXPECT_EQ(r["created_at"], 7);
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["usage"]["input_tokens"], 3);
  // The upstream sent no total, so it is the sum 3 + 2 = 5.
  EXPECT_EQ(r["usage"]["total_tokens"], 5);
  EXPECT_EQ(events[0]["response"]["status"], "in_progress");
}

// A chunk's data cut over several data lines, with other fields and CRLF line ends, is read as
// the one-line chunk: the same events come out.
TEST(ChatStreamToResponses, DataLinesOfAnEventAreJoined) {
  // The cuts fall between members. Data lines are joined with a newline, which JSON accepts there
  // as white space; a cut inside a string would break the payload.
  const std::string head = R"({"id":"chatcmpl-1",)";
  const std::string model = R"("model":"m1",)";
  const std::string choices = R"("choices":[{"delta":{"content":"Hi"}}]})";
  const std::string tail = finish("stop") + kDone;
  const auto one_line =
      run(tools(), {"data: " + head + model + choices + "\n\n" + tail}, Ending::End);
  // The first block has CRLF line ends and an event field, the second a comment line and an id
  // field between data lines. Both mix "data: " and "data:", since one space after the colon is
  // optional and not part of the value.
  for (const std::string& block :
       {"event: message\r\ndata: " + head + "\r\ndata:" + model + choices + "\r\n\r\n",
        ": note\ndata:" + head + "\ndata: " + model + "\nid: 1\ndata: " + choices + "\n\n"}) {
    EXPECT_EQ(run(tools(), {block + tail}, Ending::End), one_line) << block;
  }
}

// Reasoning reaches the converter in two ways, as a reasoning member or inside think tags at the
// start of the content. Both must give the same two items, with the tags removed from the answer.
TEST(ChatStreamToResponses, ReasoningClosesBeforeTheAnswer) {
  for (const std::string& body :
       {chunk(R"({"reasoning_content":"plan"})") + chunk(R"({"content":"Answer"})") +
            finish("stop") + kDone,
        chunk(R"({"content":"<think>plan</think>Answer"})") + finish("stop") + kDone}) {
    const auto events = convert(body);
    const json::Value& output = terminal(events)["output"];
    ASSERT_EQ(output.size(), 2u) << body;
    // Built from the response id and the item's position: rs_, then resp_chatcmpl-1, then _0.
    EXPECT_EQ(output[0]["id"], "rs_resp_chatcmpl-1_0");
    EXPECT_EQ(output[0]["summary"][0]["text"], "plan");
    EXPECT_EQ(output[1]["content"][0]["text"], "Answer");
    const auto t = types(events);
    // The iterators compare by position. If the reasoning event were absent, its iterator would be
    // the end and the comparison below would fail.
    const auto reasoning_done = std::ranges::find(t, "response.reasoning_summary_part.done");
    const auto message_added = std::ranges::find(t, "response.content_part.added");
    EXPECT_LT(reasoning_done, message_added) << body;
  }
}

TEST(ChatStreamToResponses, ToolCallsOpenInChatIndexOrderOnceNamed) {
  // Index 0 learns its id and name after its first fragment; index 2 arrives with 1 missing and
  // only opens at completion.
  const auto events = convert(
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"shell"}}]})") +
      chunk(
          R"({"tool_calls":[{"index":2,"id":"call_c","function":{"name":"mcp__read","arguments":"{}"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]})") +
      finish("tool_calls") + kDone);
  std::vector<json::Value> deltas;
  for (const auto& e : events) {
    if (e["type"] == "response.function_call_arguments.delta") {
      deltas.push_back(e["delta"]);
    }
  }
  // The first fragment of index 0 is held until the call has a name, then comes out as a delta,
  // followed by the later fragment. The {} of index 2 gives no delta, because that call opens only
  // when the stream completes.
  EXPECT_EQ(deltas, (std::vector<json::Value>{"{\"cmd\":", "\"ls\"}"}));
  const json::Value& output = terminal(events)["output"];
  // The missing index 1 leaves no gap: the call with chat index 2 becomes the second output item.
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["id"], "fc_call_a");
  EXPECT_EQ(output[0]["arguments"], R"({"cmd":"ls"})");
  // The chat name mcp__read is taken apart again into the namespace and the tool's own name, as
  // the request declared them.
  EXPECT_EQ(output[1]["name"], "read");
  EXPECT_EQ(output[1]["namespace"], "mcp");
}

// With no index, a fragment goes to the call with its id, and one without an id goes to the call
// seen last. Here {"a" opens call_a, {"b":1} follows call_b, and :1} returns to call_a by its id,
// which completes {"a":1} although another call came between.
TEST(ChatStreamToResponses, CallsWithoutIndexFollowTheirIds) {
  const auto events = convert(
      chunk(
          R"({"tool_calls":[{"id":"call_a","function":{"name":"shell","arguments":"{\"a\""}}]})") +
      chunk(R"({"tool_calls":[{"id":"call_b","function":{"name":"shell"}}]})") +
      chunk(R"({"tool_calls":[{"function":{"arguments":"{\"b\":1}"}}]})") +
      chunk(R"({"tool_calls":[{"id":"call_a","function":{"arguments":":1}"}}]})") +
      finish("tool_calls") + kDone);
  const json::Value& output = terminal(events)["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["arguments"], R"({"a":1})");
  EXPECT_EQ(output[1]["arguments"], R"({"b":1})");
}

// A custom tool is offered to the chat model as a function with one input member. On the way back
// that wrapper is taken off, so {"input":"*** Begin"} becomes the bare text *** Begin, and the
// item id gets the prefix ctc_ where a function call has fc_.
TEST(ChatStreamToResponses, CustomAndSearchToolsComeBackInTheirOwnForm) {
  const auto events = convert(
      chunk(
          R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin\"}"}}]})") +
      chunk(
          R"({"tool_calls":[{"index":1,"id":"c2","function":{"name":"tool_search","arguments":"find files"}}]})") +
      finish("tool_calls") + kDone);
  const auto t = types(events);
  EXPECT_EQ(std::ranges::count(t, "response.function_call_arguments.delta"), 1) << "search only";
  EXPECT_EQ(std::ranges::count(t, "response.custom_tool_call_input.delta"), 1);
  const json::Value& output = terminal(events)["output"];
  EXPECT_EQ(output[0]["type"], "custom_tool_call");
  EXPECT_EQ(output[0]["id"], "ctc_c1");
  EXPECT_EQ(output[0]["input"], "*** Begin");
  EXPECT_EQ(output[1]["type"], "tool_search_call");
  // The model's arguments were plain text and not JSON, so the whole text becomes the query.
  EXPECT_EQ(output[1]["arguments"], J(R"({"query":"find files"})"));
  EXPECT_FALSE(output[1].contains("id"));
}

// The finish reason alone does not decide the ending; what the client was already shown counts
// too. Length after text ends in response.completed, length after reasoning alone in
// response.incomplete, and a content filter in response.incomplete even after text. A stream that
// stops without a finish reason is treated as cut by length if it has text and fails if it has
// nothing. A transport error overrides a finish reason that came before it.
TEST(ChatStreamToResponses, EndingsChooseOneTerminalEvent) {
  const std::string text = chunk(R"({"content":"partial"})");
  const std::string reasoning = chunk(R"({"reasoning_content":"hmm"})");
  // Event type and status are separate columns because they can differ: a response.completed event
  // may carry a response whose status is incomplete.
  const struct {
    const char* what;
    std::string body;
    Ending ending;
    const char* last_type;
    const char* status;
    const char* detail;  // incomplete reason or error type
  } cases[] = {
      {"length with text", text + finish("length") + kDone, Ending::End, "response.completed",
       "incomplete", "max_output_tokens"},
      {"length, reasoning only", reasoning + finish("length") + kDone, Ending::End,
       "response.incomplete", "incomplete", "max_output_tokens"},
      {"content filter", text + finish("content_filter") + kDone, Ending::End,
       "response.incomplete", "incomplete", "content_filter"},
      {"no finish reason, text", text, Ending::End, "response.completed", "incomplete",
       "max_output_tokens"},
      {"no finish reason, nothing", "", Ending::End, "response.failed", "failed",
       "stream_truncated"},
      {"reasoning only", reasoning + finish("stop") + kDone, Ending::End, "response.failed",
       "failed", "upstream_reasoning_only_turn"},
      {"unnamed call only",
       chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"arguments":"{}"}}]})") +
           finish("tool_calls") + kDone,
       Ending::End, "response.failed", "failed", "upstream_tool_call_dropped"},
      {"transport error after finish", text + finish("stop"), Ending::Fail, "response.failed",
       "failed", "stream_error"},
      {"empty stop", finish("stop") + kDone, Ending::End, "response.completed", "completed", ""},
  };
  for (const auto& c : cases) {
    const auto events = convert(c.body, tools(), c.ending);
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_EQ(events.back()["type"], c.last_type) << c.what;
    const json::Value& r = terminal(events);
    EXPECT_EQ(r["status"], c.status) << c.what;
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address. The status also tells where the detail is found: in error for failed, in
    // incomplete_details for incomplete, and nowhere for completed.
    if (std::string_view(c.status) == "failed") {
      EXPECT_EQ(r["error"]["type"], c.detail) << c.what;
    } else if (std::string_view(c.status) == "incomplete") {
      EXPECT_EQ(r["incomplete_details"]["reason"], c.detail) << c.what;
    } else {
      EXPECT_FALSE(r.contains("incomplete_details")) << c.what;
    }
  }
}

TEST(ChatStreamToResponses, StreamThatEndsAtOnceFailsWithoutEnvelope) {
  const auto events = convert("");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "response.failed");
  // A lone [DONE] counts as a regular end, so the response is opened and completed with nothing in
  // it, whereas an empty body gives a single failure and is never opened.
  EXPECT_EQ(convert(kDone).size(), 3u) << "created, in_progress, completed";
}

// The error closes the message that is open and ends the response there. The later chunk with "b"
// is not read, so the listed text stays "a".
TEST(ChatStreamToResponses, UpstreamErrorChunkEndsTheStream) {
  const auto events =
      convert(chunk(R"({"content":"a"})") + frame(R"({"error":{"message":"boom","code":500}})") +
              chunk(R"({"content":"b"})") + kDone);
  const json::Value& r = terminal(events);
  EXPECT_EQ(events.back()["type"], "response.failed");
  EXPECT_EQ(r["error"]["message"], "boom");
  // The upstream sent the code as the number 500; the response carries it as a string.
  EXPECT_EQ(r["error"]["code"], "500");
  ASSERT_EQ(r["output"].size(), 1u) << "the open message is finished and listed";
  EXPECT_EQ(r["output"][0]["content"][0]["text"], "a");
  // A named error event fails too, whatever its payload.
  EXPECT_EQ(
      convert("event: error\ndata: {\"detail\":\"x\"}\n\n").back()["response"]["error"]["message"],
      "x");
}

// Whatever ends the stream, every item the client was told of is done before the terminal
// event, and the terminal response lists it (convert checks both).
TEST(ChatStreamToResponses, StreamsCutShortFinishTheirOpenItemsBeforeTheTerminalEvent) {
  for (const auto& c : testing::chat_streams_cut_short()) {
    SCOPED_TRACE(c.name);
    // Each case says whether its connection broke, which chooses between fail and end in run.
    const auto events = convert(c.body, tools(), c.transport_fails ? Ending::Fail : Ending::End);
    ASSERT_FALSE(events.empty());
    const std::string last = events.back()["type"].get<std::string>();
    // Which of the three endings a case gets is left open here; the order and the completeness of
    // the items are what matter.
    EXPECT_TRUE(last == "response.failed" || last == "response.completed" ||
                last == "response.incomplete")
        << last;
  }
}

// A compaction turn streams the summary as an ordinary message and then adds a compaction item
// holding the same text in marker form. That item is announced as done directly before the
// terminal event.
TEST(ChatStreamToResponses, CompactionTurnEndsWithACompactionItem) {
  auto events =
      convert(chunk(R"({"content":"summary text"})") + finish("stop") + kDone, compaction_tools());
  const json::Value& output = terminal(events)["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[1]["type"], "compaction");
  // The fixed form that run puts in place of the id, without which two replays of the same body
  // could not be compared.
  EXPECT_EQ(output[1]["id"], "cmp_X");
  EXPECT_EQ(output[1]["encrypted_content"], rewriters::build_compaction_marker("summary text"));
  EXPECT_EQ(events[events.size() - 2]["type"], "response.output_item.done");

  // A summary cut by length must not replace the conversation, so just the message is listed. The
  // assignment also invalidates the output reference above, which is why the later checks call
  // terminal again.
  events = convert(chunk(R"({"content":"cut"})") + finish("length") + kDone, compaction_tools());
  EXPECT_EQ(events.back()["type"], "response.incomplete");
  EXPECT_EQ(terminal(events)["output"].size(), 1u) << "no compaction item";

  // A turn that stops without any text has no summary to store and ends as an error.
  events = convert(finish("stop") + kDone, compaction_tools());
  EXPECT_EQ(terminal(events)["error"]["type"], "compaction_summary_empty");
}

// Upstreams that repeat, reorder or outlive their events: the client still gets one well-formed
// response listing every item it was shown, whatever the cuts.
TEST(ChatStreamToResponses, OutOfOrderUpstreamsKeepTheClientGrammar) {
  const std::string first = chunk(R"({"role":"assistant","content":"a"})");
  const std::string text_b = chunk(R"({"content":"b"})");
  const std::string call = chunk(
      R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"shell","arguments":"{\"x\":"}}]})");
  const std::string more_args =
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})");
  // The cases with text or arguments after a finish reason rest on one rule: items stay open past
  // the finish reason and are closed by [DONE], an error or the end of the stream.
  const struct {
    const char* name;
    std::string body;
    std::string output;  // the terminal response's output, item type and text or arguments
  } cases[] = {
      {"a repeated first chunk opens the response once", first + first + finish("stop") + kDone,
       "message aa"},
      {"text after the finish reason still joins the answer",
       first + finish("stop") + text_b + kDone, "message ab"},
      {"arguments after the finish reason still join their call",
       call + finish("tool_calls") + more_args + kDone, R"(function_call {"x":1})"},
      {"a second finish reason replaces the first",
       first + finish("length") + finish("stop") + kDone, "message a"},
      {"chunks after [DONE] in the same read are not read", first + kDone + text_b + finish("stop"),
       "message a"},
      {"a chunk after an upstream error is not read",
       first + frame(R"({"error":{"message":"boom"}})") + text_b + kDone, "message a"},
  };
  for (const auto& c : cases) {
    const auto events = convert(c.body);
    // Flattens the output into one line for comparison. Messages contribute their first text part
    // and calls their arguments, so a message and its text read "message ab" and a call reads
    // function_call {"x":1}.
    std::string output;
    for (const auto& item : terminal(events)["output"]) {
      output += (output.empty() ? "" : " ") + item["type"].get<std::string>() + " " +
                (item.contains("content") ? item["content"][0]["text"].get<std::string>()
                                          : item["arguments"].get<std::string>());
    }
    EXPECT_EQ(output, c.output) << c.name;
  }
}

// The arguments are complete after the first chunk; 6 chunks of 100 blanks follow, 600 in all. By
// then the call has stopped taking arguments, so the later "junk" is dropped and the blanks do not
// show in the final text either.
TEST(ChatStreamToResponses, EndlessWhiteSpaceEndsThatCallsArguments) {
  std::string body = chunk(
      R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"shell","arguments":"{\"a\":1}"}}]})");
  const std::string spaces(100, ' ');
  for (int i = 0; i < 6; ++i) {
    body += chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + spaces + "\"}}]}");
  }
  body += chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"junk"}}]})");
  const auto events = convert(body + finish("tool_calls") + kDone);
  EXPECT_EQ(terminal(events)["output"][0]["arguments"], R"({"a":1})");
}

TEST(ChatStreamToResponses, TextBeyondTheCapFailsTheStream) {
  // Fed directly and not through convert, which would replay many megabytes once for each split,
  // one of them byte by byte.
  ChatToResponsesStream s(tools());
  const std::string piece = chunk(R"({"content":")" + std::string(1 << 20, 'x') + "\"}");
  bool failed = false;
  std::vector<std::string> events;
  // Each piece adds 1 MiB of text. The bound of 70 pieces keeps the loop finite if the cap never
  // takes effect; otherwise the failure itself finishes the stream and end is never called.
  for (int i = 0; i < 70 && !s.finished(); ++i) {
    s.feed(piece);
    for (auto& e : s.take_events()) {
      // The prefix has to be read before the next line moves the string away.
      failed = failed || e.starts_with("event: response.failed");
      events.push_back(std::move(e));
    }
  }
  EXPECT_TRUE(failed);
  // The message open at the failure is finished before it.
  EXPECT_EQ(check_responses_events(events), "");
  EXPECT_TRUE(s.finished());
  // The converter may hold at most 2 MiB more than the limit, the size of two pieces, so memory
  // stays bounded whatever the upstream sends.
  EXPECT_LE(s.kept_bytes(), kResponsesStreamTextLimit + (2u << 20));
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// Text deltas of plain chunks copied from the chunk as they stand are the events the writer
// writes from the text read: escapes it writes otherwise (\/, \u) included. Each chunk is sent
// twice, so that the second is read as the first one's shape; arguments come after a chunk
// that opens the call.
TEST(ChatStreamToResponses, TextCopiedFromTheChunkIsTheWrittenEvent) {
  const std::string_view texts[] = {
      "plain words",  R"(q\"b\\c)", R"(\n\t\b\f\r)", R"(a\/b \/)", R"(x\\/y)",
      R"(\u00e9 \ud83d\ude00)",     R"(\\u0041)",    "模型 naïve →", R"(end\\)",
  };
  // Gives the call its id and name but no arguments, so the fragments that follow can be passed on
  // as deltas at once and need not be held.
  const std::string open_call =
      R"(data: {"id":"chatcmpl-1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"shell"}}]}}]})"
      "\n\n";
  for (const std::string_view text : texts) {
    // Both reasoning spellings must lead to the same event type. For arguments the texts are
    // mostly not JSON; deltas are passed on without being parsed, so that makes no difference.
    for (const std::string_view member : {"content", "reasoning_content", "reasoning", "arguments"}) {
      const bool arguments = member == "arguments";
      const std::string line = testing::chat_text_event("chatcmpl-1", member, text);
      // Puts the escaped text between quotes and parses it as a JSON string to get what it stands
      // for: a\/b becomes a/b.
      const std::string decoded = json::parse("\"" + std::string(text) + "\"")->get<std::string>();
      const std::string_view type = member == "content" ? "response.output_text.delta"
                                    : arguments         ? "response.function_call_arguments.delta"
                                                        : "response.reasoning_summary_text.delta";
      const std::string body =
          (arguments ? open_call : "") + line + line + finish(arguments ? "tool_calls" : "stop") + kDone;
      int seen = 0;
      for (const std::string& e : run(tools(), {body}, Ending::End)) {
        // Takes off the two newlines that end the event, leaving its field lines to be parsed.
        const json::Value data = J(sse_fields(std::string_view(e).substr(0, e.size() - 2)).joined_data());
        if (data["type"] != type) {
          continue;
        }
        ++seen;
        // Position and id are taken from the event itself, so the comparison is about how the text
        // and its frame are written, not about numbering.
        const auto index = data["output_index"].get<std::uint32_t>();
        const auto id = data["item_id"].get<std::string>();
        EXPECT_EQ(e, member == "content" ? output_text_delta_event(index, id, decoded)
                     : arguments         ? function_arguments_delta_event(index, id, decoded)
                                         : reasoning_summary_text_delta_event(index, id, decoded))
            << member << " " << text;
      }
      // One delta for each of the two lines. This also fails if the two were merged, or if no
      // event of the expected type was found and the loop compared nothing.
      EXPECT_EQ(seen, 2) << member << " " << text;
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// The closed reasoning and message items are written from their deltas' texts joined: their
// closing events and the completed response must be the ones written from the whole text,
// whether each delta was copied from its chunk, escaped again (\/, \u) or read from a tree.
TEST(ChatStreamToResponses, ClosedTextsAreTheWholeTextsWritten) {
  const std::string_view texts[] = {
      "plain words ", R"(q\"b\\c)", R"(\n\t\b\f\r\u0001)", R"(a\/b \/)", R"(x\\/y)",
      R"(\u00e9 \ud83d\ude00)",     R"(\\u0041)",          "模型 naïve →", R"(end\\)", "",
  };
  std::string body;
  std::string reasoning, answer;
  // Counts across both members. With 10 texts each, the second round starts at 10, so the text
  // that was read as a tree in one member is read in place in the other: the first text has n = 0
  // for the reasoning and n = 10 for the answer.
  int n = 0;
  for (const std::string_view member : {"reasoning_content", "content"}) {
    for (const std::string_view text : texts) {
      const std::string delta = "{\"" + std::string(member) + "\":\"" + std::string(text) + "\"}";
      // Every third chunk is read as a tree (a usage member), the rest in place.
      body += chunk(delta, n++ % 3 == 0 ? R"("usage":{"prompt_tokens":1})" : "");
      (member == "content" ? answer : reasoning) +=
          json::parse("\"" + std::string(text) + "\"")->get<std::string>();
    }
  }
  body += finish("stop") + kDone;
  const auto parsed = convert(body);
  const auto events = run(tools(), {body}, Ending::End);
  // convert gives parsed events and run their raw text. With equal counts, the same index means
  // the same event in both lists.
  ASSERT_EQ(events.size(), parsed.size());
  // Returns three neighbouring raw events, starting at the first of the given type, together with
  // that event parsed. An item closes with its text done, part done and item done events in a row,
  // so anything between them breaks the comparison. The bound i + 2 keeps the slice inside the
  // list.
  const auto closing = [&](std::string_view first) {
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
      if (parsed[i]["type"] == first) {
        return std::pair(std::vector<std::string>(events.begin() + i, events.begin() + i + 3),
                         parsed[i]);
      }
    }
    ADD_FAILURE() << first;
    return std::pair(std::vector<std::string>(), json::Value());
  };
  const auto [reasoning_events, reasoning_done] = closing("response.reasoning_summary_text.done");
  EXPECT_EQ(reasoning_events,
            reasoning_item_done_events(reasoning_done["output_index"].get<std::uint32_t>(),
                                       reasoning_done["item_id"].get<std::string>(), reasoning)
                .events);
  const auto [message_events, message_done] = closing("response.output_text.done");
  const ClosedItem message =
      output_text_done_events(message_done["output_index"].get<std::uint32_t>(),
                              message_done["item_id"].get<std::string>(), answer);
  EXPECT_EQ(message_events, message.events);
  const json::Value& output = terminal(parsed)["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["summary"][0]["text"], reasoning);
  // The item in the completed response must have the same bytes as the one the closing writer
  // returns. Dumping the parsed item is a fair test, because convert has already shown that each
  // event survives parsing and dumping unchanged.
  EXPECT_EQ(json::dump_compact(output[1]), message.item_json);
}

// Function call items are written from their parts: every call's added, arguments done and item
// done events are those written from its item's tree (unbound and namespaced names, texts that
// need escapes, blank arguments, reasoning before and after, an extra member, a call opened only
// at the end).
TEST(ChatStreamToResponses, FunctionCallItemsAreTheirTreesWritten) {
  const std::string body =
      chunk(R"({"reasoning_content":"  why \"q\" \u00e9\u2028 "})") +
      chunk(
          R"({"tool_calls":[{"index":0,"id":"call_\"0\\","extra_content":{"google":{"sig":"s\/g"}},"function":{"name":"shell","arguments":"{\"p\":\"a\\/b \\u0001 \ud83d\ude00"}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"id":"c1","function":{"name":"mcp__read"}}]})") +
      chunk(R"({"reasoning_content":" more \\ "})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})") +
      chunk(
          R"({"tool_calls":[{"index":2,"function":{"name":"no_such_tool","arguments":"{\"x\": 1}"}}]})") +
      finish("tool_calls") + kDone;
  // Name, arguments, and reasoning when added and when done. A call takes the reasoning so far
  // when it first appears, and what follows while it is open.
  struct Call {
    std::string name, arguments, added_reasoning, done_reasoning;
  };
  // Reasoning attached to a call is trimmed at its ends, U+2028 included. The two early calls hold
  // the first part already trimmed and then add " more \". The last call appears after both parts
  // and trims them as one text, so the U+2028 and both spaces in the middle remain.
  const std::string first = "why \"q\" \xC3\xA9", later = first + " more \\";
  // Keyed by call id. The third call came without one, so its id is made from its chat index 2; it
  // opens only at the end, which is why its reasoning is the same when added and when done.
  const std::map<std::string, Call> calls = {
      {"call_\"0\\", {"shell", "{\"p\":\"a/b \\u0001 \xF0\x9F\x98\x80\"}", first, later}},
      {"c1", {"mcp__read", "", first, later}},
      {"call_2", {"no_such_tool", "{\"x\": 1}", first + "\xE2\x80\xA8  more \\", first + "\xE2\x80\xA8  more \\"}},
  };
  const auto parsed = convert(body);
  const auto events = run(tools(), {body}, Ending::End);
  ASSERT_EQ(events.size(), parsed.size());
  std::size_t added = 0, done = 0, arguments_done = 0;
  std::map<std::string, std::string> item_calls;  // item id -> call id
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const json::Value& e = parsed[i];
    const std::string type = e["type"].get<std::string>();
    if (type == "response.function_call_arguments.done") {
      // The lookup throws if the item was never announced, so it also checks that an added event
      // came before the arguments were done.
      const std::string& call_id = item_calls.at(e["item_id"].get<std::string>());
      // Expected arguments go through the same normalizing step as the converter's. The upstream
      // spelled a\/b inside the arguments, while the table has a/b.
      EXPECT_EQ(events[i], function_arguments_done_event(
                               e["output_index"].get<std::uint32_t>(), e["item_id"].get<std::string>(),
                               normalize_arguments_text(calls.at(call_id).arguments)));
      ++arguments_done;
      continue;
    }
    if (type != "response.output_item.added" && type != "response.output_item.done") {
      continue;
    }
    const json::Value& item = e["item"];
    if (item["type"] != "function_call") {
      continue;
    }
    const std::string call_id = item["call_id"].get<std::string>();
    item_calls[item["id"].get<std::string>()] = call_id;
    const Call& call = calls.at(call_id);
    const bool is_done = type == "response.output_item.done";
    // The expected item: in progress with empty arguments when added, then completed with the full
    // arguments when done.
    json::Value tree = chat_tool_call_to_output_item(
        tool_call_output_item_id(call_id, call.name, tools()),
        is_done ? "completed" : "in_progress", call_id, call.name,
        is_done ? normalize_arguments_text(call.arguments) : "",
        is_done ? call.done_reasoning : call.added_reasoning, tools());
    // Copied from the event under test, so the comparison below covers how the member is written
    // and where it stands. Its value is checked separately at the end.
    if (const json::Value* extra = json::find_member(item, "extra_content")) {
      tree["extra_content"] = *extra;
    }
    const std::uint32_t n = e["output_index"].get<std::uint32_t>();
    EXPECT_EQ(events[i], is_done ? output_item_done_event(n, tree) : output_item_added_event(n, tree));
    ++(is_done ? done : added);
  }
  // Without these counts the test would pass if the loop had matched no event at all.
  EXPECT_EQ(added, 3u);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(arguments_done, 3u);
  const json::Value& output = terminal(parsed)["output"];
  // One reasoning item and three calls: the second reasoning fragment does not start another item.
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[1]["extra_content"], J(R"({"google":{"sig":"s/g"}})"));
  EXPECT_EQ(output[2]["namespace"], "mcp");
  EXPECT_EQ(output[3]["call_id"], "call_2");
}

// The response events are written as text: each must be the event the response tree gives,
// {id, object, created_at, status, model, output, usage} and the member its ending adds, written
// with its items, for every ending and with ids, models and usage the writer escapes or maps.
TEST(ChatStreamToResponses, ResponseEventsAreTheirTreesWritten) {
  const std::string usage = R"({"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4}})";
  // The id and model are passed as JSON text with their quotes, so that a case can write escapes
  // in them. The last argument is empty or starts with a comma.
  const auto text_chunk = [](std::string_view id, std::string_view model, std::string_view more) {
    return frame(R"({"id":)" + std::string(id) + R"(,"model":)" + std::string(model) +
                 R"(,"created":1700000000,"choices":[{"delta":{"content":"hi \"there\""}}])" +
                 std::string(more) + "}");
  };
  const std::string plain = text_chunk(R"("chatcmpl-1")", R"("m1")", "");
  const struct {
    const char* what;
    std::string body;
    // The decoded values, as opposed to the JSON spelling in the body.
    std::string input_id, model;
    std::optional<std::string> usage;  // the upstream's, when it sends one
    ToolContext ctx;
    Ending ending;
  } cases[] = {
      {"completed, usage", plain + finish("stop") + frame(R"({"id":"chatcmpl-1","choices":[],"usage":)" + usage + "}") + kDone,
       "chatcmpl-1", "m1", usage, tools(), Ending::End},
      {"completed, no usage", plain + finish("stop") + kDone, "chatcmpl-1", "m1", std::nullopt,
       tools(), Ending::End},
      {"escaped id and model",
       text_chunk(R"("c\"1\\\u00e9")", R"("m\u2028\"x")", R"(,"usage":null)") +
           frame(R"({"id":"c\"1\\\u00e9","choices":[{"delta":{},"finish_reason":"stop"}]})") +
           kDone,
       "c\"1\\\xC3\xA9", "m\xE2\x80\xA8\"x", std::nullopt, tools(), Ending::End},
      {"incomplete, shown", plain + finish("length") + kDone, "chatcmpl-1", "m1", std::nullopt,
       tools(), Ending::End},
      {"incomplete, filtered", plain + finish("content_filter") + kDone, "chatcmpl-1", "m1",
       std::nullopt, tools(), Ending::End},
      {"failed by the upstream",
       plain + frame(R"({"error":{"message":"boom","code":500,"param":null}})"), "chatcmpl-1",
       "m1", std::nullopt, tools(), Ending::End},
      {"failed by the transport", plain, "chatcmpl-1", "m1", std::nullopt, tools(),
       Ending::Fail},
      {"compaction", plain + finish("stop") + kDone, "chatcmpl-1", "m1", std::nullopt,
       compaction_tools(), Ending::End},
      {"compaction cut", plain + finish("length") + kDone, "chatcmpl-1", "m1", std::nullopt,
       compaction_tools(), Ending::End},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto events = run(c.ctx, {c.body}, c.ending);
    const json::Value upstream_usage = c.usage ? J(*c.usage) : json::Value();
    // The usage object written when the upstream reported none; the member is present even then.
    const json::Value no_usage = chat_usage_to_responses_usage(nullptr);
    int responses = 0;
    for (const std::string& e : events) {
      const auto at = e.find("\ndata: ");
      ASSERT_NE(at, std::string::npos);
      const auto data = json::parse(e.substr(at + 7, e.size() - at - 9));
      ASSERT_TRUE(data);
      // Item and delta events carry no response member and are passed over.
      const json::Value* got = json::find_member(*data, "response");
      if (got == nullptr) {
        continue;
      }
      ++responses;
      const std::string name = (*data)["type"].get<std::string>();
      // The tree the response was built as, its output left empty and written from its items.
      json::Value tree = json::Value::object();
      // Values come from the case table where it has them. The status and the members added by the
      // ending are copied from the event, so this test is about the written form, while the test
      // of endings checks which values are chosen.
      tree["id"] = responses_id(c.input_id);
      tree["object"] = "response";
      // The closing frames name no creation time or model, so the values of the first chunk must
      // last until the terminal event.
      tree["created_at"] = 1700000000;
      tree["status"] = (*got)["status"];
      tree["model"] = c.model;
      tree["output"] = json::Value::array();
      // The opening events are written before the upstream's usage arrives.
      const bool opening = name == "response.created" || name == "response.in_progress";
      tree["usage"] = c.usage && !opening ? chat_usage_to_responses_usage(&upstream_usage)
                                          : no_usage;
      for (const char* extra : {"incomplete_details", "error"}) {
        if (const json::Value* v = json::find_member(*got, extra)) {
          tree[extra] = *v;
        }
      }
      EXPECT_EQ(e, response_event_with_output(name, tree, json::dump_compact((*got)["output"])))
          << e;
    }
    // Guards against a loop that compared too few events, and against a second terminal event.
    EXPECT_EQ(responses, 3) << "created, in progress and one terminal event";
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
