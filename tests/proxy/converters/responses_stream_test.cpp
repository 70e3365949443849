/*
 * Tests the conversion of Responses API streams, or of one whole JSON response, into Anthropic
 * message events. Transcripts are fed to ResponsesToAnthropicStream at many cuts, drained as
 * frames and as text, passed through the Anthropic event checker and compared as one short line
 * per frame. Other tests drive the event handlers directly over a stream state, or work on the
 * records of streamed and held text alone. Where an event can be read as a built value or from a
 * compact document, both readings start from copies of one state and must give the same frames.
 */
#include "proxy/converters/responses_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

#include "anthropic_event_checker.hpp"
#include "core/json_doc.hpp"
#include "core/unicode.hpp"
#include "convert_cases.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_stream_handlers.hpp"
#include "stream_cuts.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::check_anthropic_events;
using testing::J;

// "event: {type}\ndata: {compact}\n\n" of a JSON event written as text.
std::string ev(std::string_view json_text) {
  // The event name is taken from the payload, so the two agree by construction. The text is parsed
  // and written again compactly, so its own spacing does not reach the stream; a test that depends
  // on the raw text has to frame its data lines itself.
  json::Value v = J(json_text);
  return fmt::format("event: {}\ndata: {}\n\n", v.value("type", ""), json::dump_compact(v));
}
// The same without the event line.
std::string data_only(std::string_view json_text) {
  return fmt::format("data: {}\n\n", json::dump_compact(J(json_text)));
}

// The settings a conversion is built with, in the order the stream's constructor takes them.
struct Options {
  // Name of the web search tool the request declared. With it set, frames that follow a search
  // wait until the search's result block has gone out.
  std::optional<std::string> tool_name = std::nullopt;
  // Number of searches allowed. The search after the last allowed one gets a max_uses_exceeded
  // result and ends the stream.
  std::optional<std::uint64_t> max_uses = std::nullopt;
  // Bytes of text and frames a stream may hold back. Passing it ends the stream with a
  // stream_error.
  std::optional<std::size_t> held_limit = std::nullopt;
};

// End is the upstream closing normally, with or without a terminal event. Fail is a broken
// transport, whose message ends up in the error frame.
enum class Ending { End, Fail };

// The frames one string each; the same pieces fed to a second conversion whose output is taken
// as text (as the proxy takes it) must give the frames joined.
std::vector<std::string> run(const std::vector<std::string>& pieces, const Options& o,
                             Ending ending = Ending::End) {
  // Taking output removes it from a conversion, so each of the two is drained in one way only.
  // Both get the same settings and the same pieces, and a difference between them can only come
  // from the way the output is taken.
  ResponsesToAnthropicStream s(o.tool_name, o.max_uses, o.held_limit);
  ResponsesToAnthropicStream as_text(o.tool_name, o.max_uses, o.held_limit);
  std::vector<std::string> out;
  std::string joined;
  std::string text;
  // Output is drained after each piece, not once at the end, so frames that must wait for later
  // input (a stop, or anything behind a search) are tested across separate reads.
  const auto take = [&] {
    for (auto& f : s.take_events()) {
      // The frame is added to joined first, because the move on the next line gives its contents
      // away.
      joined += f;
      out.push_back(std::move(f));
    }
    // One call may return only part of what is ready, for example a large frame alone, so the
    // calls go on until an empty string comes back. Empty means that nothing is ready now, not
    // that the stream is over.
    for (std::string t; !(t = as_text.take_output()).empty();) {
      text += t;
    }
  };
  for (const auto& p : pieces) {
    s.feed(p);
    as_text.feed(p);
    take();
  }
  if (ending == Ending::Fail) {
    s.fail("connection reset");
    as_text.fail("connection reset");
  } else {
    s.end();
    as_text.end();
  }
  // The end itself produces frames: waiting stops, the closing message_delta and message_stop, or
  // an error. Without this last drain they would be missing from the result.
  take();
  // A conversion counts as finished after end as well as after fail, also when no terminal event
  // arrived.
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(text, joined);
  return out;
}

// The transcript fed whole, byte by byte and at seeded random cuts gives one output, which
// passes the Anthropic event checker.
std::vector<std::string> run_all_ways(const std::string& body, const Options& o = {},
                                      Ending ending = Ending::End) {
  // run makes its own checks, so the agreement of frames and text is tested at each cut too, not
  // just for the body in one piece. The list returned stands for all cuts, since they must give
  // the same one.
  const auto whole = testing::same_for_every_cut<std::vector<std::string>>(
      body, [&](const std::vector<std::string>& pieces) { return run(pieces, o, ending); }, 11, 40);
  // Streams that end in an error frame go through the same check, so the checker has to accept an
  // error as an ending with a block left open.
  EXPECT_EQ(check_anthropic_events(whole), "");
  return whole;
}

// One short line per frame, for readable expectations.
std::vector<std::string> sketch(const std::vector<std::string>& frames) {
  return testing::sketch_anthropic_events(frames);
}

// A frame ends in a blank line. Its last two characters are cut off before the fields are split,
// so the frame passed in must be a complete one.
json::Value frame_data(const std::string& frame) {
  return J(sse_fields(std::string_view(frame).substr(0, frame.size() - 2)).joined_data());
}

// The text a client assembles: every text delta in order.
std::string assembled_text(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& f : frames) {
    // Thinking, signature and argument deltas are content_block_delta frames as well, so the inner
    // type is tested too. Block boundaries leave no trace in the result: text spread over two
    // blocks reads as one string.
    json::Value d = frame_data(f);
    if (d.value("type", "") == "content_block_delta" &&
        d["delta"].value("type", "") == "text_delta") {
      out += d["delta"]["text"].get<std::string>();
    }
  }
  return out;
}

// Converts a finished response with no stream at all, for comparison with what streaming the same
// response gave. The tool name falls back to web_search when the options have none, and the tally
// of dropped items is not looked at.
std::vector<std::string> replay(const json::Value& response, const Options& o = {}) {
  DropTally dropped;
  return responses_stream::replay_response_as_anthropic_events(
      response, o.tool_name.value_or("web_search"), o.max_uses, dropped);
}

// ---- transcripts ----

const std::string kCreated =
    ev(R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5","status":"in_progress"}})") +
    ev(R"({"type":"response.in_progress","response":{"id":"resp_1"}})");

// This item stands in the done event, in the final response and in the expected signature, which
// must be computed from the same members to match. Its summary equals the deltas Think and ing put
// together, so the done event has no text left to add.
constexpr std::string_view kReasoningItem =
    R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Thinking"}],"encrypted_content":"enc"})";
// The text equals the deltas Hel and lo joined. A test that streams only Hel can therefore expect
// lo from the done event.
constexpr std::string_view kMessageItem =
    R"({"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]})";

// A reasoning item at output index 0 and a message at 1, each with its added event, two deltas, a
// text done event and an item done event. The same text thus reaches the converter several times
// over and must be sent once.
std::string reasoning_and_text_events() {
  return ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[]}})") +
         ev(R"({"type":"response.reasoning_summary_part.added","item_id":"rs_1","output_index":0,"summary_index":0})") +
         ev(R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"Think"})") +
         ev(R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"ing"})") +
         ev(R"({"type":"response.reasoning_summary_text.done","item_id":"rs_1","output_index":0,"summary_index":0,"text":"Thinking"})") +
         ev(fmt::format(R"({{"type":"response.output_item.done","output_index":0,"item":{}}})",
                        kReasoningItem)) +
         ev(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})") +
         ev(R"({"type":"response.content_part.added","item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":""}})") +
         ev(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"Hel"})") +
         ev(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"lo"})") +
         ev(R"({"type":"response.output_text.done","item_id":"msg_1","output_index":1,"content_index":0,"text":"Hello"})") +
         ev(R"({"type":"response.content_part.done","item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":"Hello"}})") +
         ev(fmt::format(R"({{"type":"response.output_item.done","output_index":1,"item":{}}})",
                        kMessageItem));
}

// The output is pasted in as raw JSON; the doubled braces are literal braces to fmt. The usage is
// 10 and 5 tokens, which matters for an incomplete response: one with zero usage and no output is
// treated as a rejection.
json::Value final_response(std::string_view output, std::string_view status = "completed") {
  return J(fmt::format(
      R"({{"id":"resp_1","object":"response","model":"gpt-5","status":"{}","output":{},"usage":{{"input_tokens":10,"output_tokens":5}}}})",
      status, output));
}

// The event's type and the response's status are set separately, which lets a case send
// response.completed around a response whose status is failed.
std::string terminal(std::string_view type, const json::Value& response) {
  json::Value e = json::Value::object();
  e["type"] = std::string(type);
  e["response"] = response;
  return ev(json::dump_compact(e));
}

// The signature can be sent only with the done item, as encrypted_content is missing from the
// added one. It goes after the thinking text and before stop 0. The done events repeat text
// already streamed and so add no text of their own.
TEST(ResponsesStream, ReasoningSummariesAndTextBecomeThinkingAndTextBlocks) {
  const json::Value response = final_response(fmt::format("[{},{}]", kReasoningItem, kMessageItem));
  const std::string body =
      kCreated + reasoning_and_text_events() + terminal("response.completed", response);
  const auto frames = run_all_ways(body);
  const auto signature = reasoning_item_signature(J(kReasoningItem));
  ASSERT_TRUE(signature);
  EXPECT_EQ(sketch(frames), (std::vector<std::string>{
                                "message_start",
                                "start 0 thinking",
                                "0 thinking_delta: Think",
                                "0 thinking_delta: ing",
                                "0 signature_delta: " + *signature,
                                "stop 0",
                                "start 1 text",
                                "1 text_delta: Hel",
                                "1 text_delta: lo",
                                "stop 1",
                                "message_delta \"end_turn\"",
                                "message_stop",
                            }));
  // response.created carries no usage here, so the opening message reports zeros instead of
  // leaving usage out. The id and model come from the same event.
  EXPECT_EQ(
      json::dump_compact(frame_data(frames.front())),
      R"({"type":"message_start","message":{"id":"resp_1","type":"message","role":"assistant","model":"gpt-5","usage":{"input_tokens":0,"output_tokens":0}}})");
  // The final response replayed whole gives the same text and the same signature.
  const auto replayed = replay(response);
  EXPECT_EQ(check_anthropic_events(replayed), "");
  EXPECT_EQ(assembled_text(frames), assembled_text(replayed));
  // Replay sends the thinking in one delta, so the signature is at position 3, after
  // message_start, start 0 and one thinking_delta. In the streamed frames it is at position 4.
  EXPECT_EQ(sketch(replayed)[3], "0 signature_delta: " + *signature);

  // Events without "event:" lines, and a closing [DONE], give the same frames.
  std::string bare;
  // Walks the body block by block. Compact JSON writes a line break inside a string as an escape,
  // so a blank line can only be the end of an event. Six is the length of "data: " with its space.
  for (std::size_t at = 0; at < body.size();) {
    const auto end = body.find("\n\n", at);
    const std::string block = body.substr(at, end - at);
    bare += data_only(block.substr(block.find("data: ") + 6));
    at = end + 2;
  }
  EXPECT_EQ(run_all_ways(bare + "data: [DONE]\n\n"), frames);
}

// Arguments of an ordinary tool are passed on as they arrive. Those of Read are kept back until
// complete and sent once, with the empty pages member taken out. That can be done only on whole
// JSON: pages arrives in the second delta, and a piece already sent could not be recalled.
TEST(ResponsesStream, FunctionCallArgumentsStreamInPiecesAndReadArrivesRepairedInOne) {
  const std::string weather =
      R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":1}"})";
  const std::string read =
      R"({"type":"function_call","id":"fc_2","call_id":"call_2","name":"Read","arguments":"{\"file_path\":\"/a\",\"pages\":\"\"}"})";
  // The added event for this call has no arguments and no delta follows, so the text first appears
  // in the arguments done event. The item done event then repeats it and must add nothing.
  const std::string shell =
      R"({"type":"function_call","id":"fc_3","call_id":"call_3","name":"shell","arguments":"{\"cmd\":\"ls\"}"})";
  // Three calls in a row, each closed before the next is added, take blocks 0, 1 and 2. The same
  // arguments are present in the final response as well, where they must not be sent again.
  const std::string body =
      kCreated +
      ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":""}})") +
      ev(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{\"ci"})") +
      ev(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"ty\":1}"})") +
      ev(R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":"{\"city\":1}"})") +
      ev(fmt::format(R"({{"type":"response.output_item.done","output_index":0,"item":{}}})",
                     weather)) +
      ev(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"Read","arguments":""}})") +
      ev(R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","output_index":1,"delta":"{\"file_path\":\"/a\","})") +
      ev(R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","output_index":1,"delta":"\"pages\":\"\"}"})") +
      ev(R"({"type":"response.function_call_arguments.done","item_id":"fc_2","output_index":1,"arguments":"{\"file_path\":\"/a\",\"pages\":\"\"}"})") +
      ev(fmt::format(R"({{"type":"response.output_item.done","output_index":1,"item":{}}})",
                     read)) +
      // Arguments only the done event carries go in one piece.
      ev(R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","id":"fc_3","call_id":"call_3","name":"shell"}})") +
      ev(R"({"type":"response.function_call_arguments.done","item_id":"fc_3","output_index":2,"arguments":"{\"cmd\":\"ls\"}"})") +
      ev(fmt::format(R"({{"type":"response.output_item.done","output_index":2,"item":{}}})",
                     shell)) +
      terminal("response.completed",
               final_response(fmt::format("[{},{},{}]", weather, read, shell)));
  // The stop reason is tool_use although the upstream status is completed: the calls seen during
  // the stream decide it.
  EXPECT_EQ(sketch(run_all_ways(body)), (std::vector<std::string>{
                                            "message_start",
                                            "start 0 tool_use call_1 get_weather",
                                            "0 input_json_delta: {\"ci",
                                            "0 input_json_delta: ty\":1}",
                                            "stop 0",
                                            "start 1 tool_use call_2 Read",
                                            "1 input_json_delta: {\"file_path\":\"/a\"}",
                                            "stop 1",
                                            "start 2 tool_use call_3 shell",
                                            "2 input_json_delta: {\"cmd\":\"ls\"}",
                                            "stop 2",
                                            "message_delta \"tool_use\"",
                                            "message_stop",
                                        }));
}

// The first delta has what a block start needs, call_id and name, so the block can open without
// the added event. The delta has no output_index, so the done item that comes with index 0 must be
// matched by its id fc_9 and open no second block.
TEST(ResponsesStream, CallWithoutAddedEventOpensItsBlockOnTheFirstDelta) {
  const std::string item =
      R"({"type":"function_call","id":"fc_9","call_id":"c9","name":"get_time","arguments":"{}"})";
  const std::string body =
      kCreated +
      ev(R"({"type":"response.function_call_arguments.delta","item_id":"fc_9","call_id":"c9","name":"get_time","delta":"{}"})") +
      ev(R"({"type":"response.function_call_arguments.done","item_id":"fc_9","arguments":"{}"})") +
      ev(fmt::format(R"({{"type":"response.output_item.done","output_index":0,"item":{}}})",
                     item)) +
      terminal("response.completed", final_response(fmt::format("[{}]", item)));
  EXPECT_EQ(sketch(run_all_ways(body)),
            (std::vector<std::string>{"message_start", "start 0 tool_use c9 get_time",
                                      "0 input_json_delta: {}", "stop 0",
                                      "message_delta \"tool_use\"", "message_stop"}));
}

// A hosted search with the answer text held back until the result block, then sent with its
// citation as a link.
std::string search_transcript(const json::Value& response) {
  // The message's done event is cut out of the response passed in, so the stream and its terminal
  // event cannot disagree on the text. The citation spans characters 6 up to 11 of "It is sunny.",
  // which is the word sunny.
  return kCreated +
         ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"in_progress"}})") +
         ev(R"({"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_1"})") +
         ev(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"weather","sources":[{"type":"url","url":"https://a.example/x"}]}}})") +
         ev(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})") +
         ev(R"({"type":"response.content_part.added","item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":""}})") +
         ev(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"It is "})") +
         ev(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"sunny."})") +
         ev(R"({"type":"response.output_text.annotation.added","item_id":"msg_1","output_index":1,"content_index":0,"annotation":{"type":"url_citation","url":"https://a.example/x","title":"A","start_index":6,"end_index":11}})") +
         ev(R"({"type":"response.output_text.done","item_id":"msg_1","output_index":1,"content_index":0,"text":"It is sunny."})") +
         ev(fmt::format(R"({{"type":"response.output_item.done","output_index":1,"item":{}}})",
                        json::dump_compact(response["output"][1]))) +
         terminal("response.completed", response);
}

const json::Value kSearchResponse = final_response(
    R"([{"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"weather","sources":[{"type":"url","url":"https://a.example/x"}]}},{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"It is sunny.","annotations":[{"type":"url_citation","url":"https://a.example/x","title":"A","start_index":6,"end_index":11}]}]}])");

// Text that follows a search cannot go out as it arrives, because its citation comes after it and
// a delta once sent cannot be changed to hold a link. Held frames are kept until the result block
// for ws_1 is out, and pings go to the client meanwhile.
TEST(ResponsesStream, HostedSearchHoldsLaterFramesUntilItsResultAndCitesInText) {
  const Options o{.tool_name = "web_search"};
  const auto frames = run_all_ways(search_transcript(kSearchResponse), o);
  const auto s = sketch(frames);
  // The iterator arithmetic below, begin plus 4 and end minus 2, needs a list of some length, so a
  // short one stops the test here.
  ASSERT_GE(s.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4),
            (std::vector<std::string>{"message_start", "start 0 server_tool_use ws_1 web_search",
                                      "0 input_json_delta: {\"query\":\"weather\"}", "stop 0"}));
  // Every held frame was replaced by a ping, and the result block precedes the text.
  const auto result = std::ranges::find_if(
      s, [](const std::string& l) { return l.starts_with("start 1 web_search_tool_result ws_1"); });
  ASSERT_NE(result, s.end());
  EXPECT_NE(result->find("https://a.example/x"), std::string::npos);
  // The search and its result take indexes 0 and 1, so the text starts at 2 although it is output
  // item 1 upstream.
  const auto text_start = std::ranges::find(s, std::string("start 2 text"));
  ASSERT_NE(text_start, s.end());
  // Both iterators point into the same list, so the comparison is one of positions.
  EXPECT_LT(result, text_start);
  EXPECT_GE(std::ranges::count(s, std::string("ping")), 3);
  EXPECT_EQ(s.back(), "message_stop");
  EXPECT_EQ(*(s.end() - 2), "message_delta \"end_turn\"");
  // The last frame but one is message_delta, the place where the number of searches is reported to
  // the client.
  const json::Value delta = frame_data(*(frames.end() - 2));
  EXPECT_EQ(json::dump_compact(delta["usage"]["server_tool_use"]), R"({"web_search_requests":1})");
  // Stream and replay both carry the cited URL, once linked in the text.
  const std::string streamed = assembled_text(frames);
  // Only the closing half of the link is matched: the URL in round brackets directly after a
  // square one.
  EXPECT_NE(streamed.find("](https://a.example/x)"), std::string::npos) << streamed;
  EXPECT_NE(assembled_text(replay(kSearchResponse, o)).find("https://a.example/x"),
            std::string::npos);
  // The link stands inside the sentence, so the sentence must not appear unbroken. If it did, the
  // plain text would have gone out besides the linked one.
  EXPECT_EQ(streamed.find("It is sunny."), std::string::npos) << "text sent twice: " << streamed;
}

// Both allowed searches give a call and an empty result. The third is refused as soon as it is
// added: its input is {} because q3 arrives only with the done event, and its result block holds
// the error. The stream then closes with end_turn, and the text delta after it is not sent.
TEST(ResponsesStream, SearchBeyondMaxUsesEndsTheStreamWithEveryResultBlock) {
  // n names the search and its query, out is the output index. The item completes without sources,
  // which is why the result blocks expected below are empty lists.
  auto search = [](int n, int out) {
    return ev(fmt::format(
               R"({{"type":"response.output_item.added","output_index":{},"item":{{"type":"web_search_call","id":"ws_{}","status":"in_progress"}}}})",
               out, n)) +
           ev(fmt::format(
               R"({{"type":"response.output_item.done","output_index":{},"item":{{"type":"web_search_call","id":"ws_{}","status":"completed","action":{{"type":"search","query":"q{}"}}}}}})",
               out, n, n));
  };
  const std::string body = kCreated + search(1, 0) + search(2, 1) + search(3, 2) +
                           ev(R"({"type":"response.output_text.delta","delta":"never"})");
  const auto frames = run_all_ways(body, Options{.tool_name = "web_search", .max_uses = 2});
  std::vector<std::string> s;
  // How many pings stand in for held frames is not fixed by this test, so they are taken out and
  // the rest is compared exactly.
  for (auto& l : sketch(frames)) {
    if (l != "ping") {
      s.push_back(l);
    }
  }
  EXPECT_EQ(s,
            (std::vector<std::string>{
                "message_start",
                "start 0 server_tool_use ws_1 web_search",
                "0 input_json_delta: {\"query\":\"q1\"}",
                "stop 0",
                "start 1 web_search_tool_result ws_1 []",
                "stop 1",
                "start 2 server_tool_use ws_2 web_search",
                "2 input_json_delta: {\"query\":\"q2\"}",
                "stop 2",
                "start 3 web_search_tool_result ws_2 []",
                "stop 3",
                "start 4 server_tool_use ws_3 web_search",
                "4 input_json_delta: {}",
                "stop 4",
                "start 5 web_search_tool_result ws_3 "
                "{\"type\":\"web_search_tool_result_error\",\"error_code\":\"max_uses_exceeded\"}",
                "stop 5",
                "message_delta \"end_turn\"",
                "message_stop",
            }));
  // The refused search is not counted: three were asked for, two were made. Tokens stay at zero,
  // since no terminal event brought a usage.
  const json::Value delta = frame_data(*(frames.end() - 2));
  EXPECT_EQ(json::dump_compact(delta["usage"]),
            R"({"input_tokens":0,"output_tokens":0,"server_tool_use":{"web_search_requests":2}})");
}

// Streams that end in an error frame, and replays of whole responses.
struct EndingCase {
  std::string name;
  std::string body;
  Ending ending;
  // Sketch lines of the complete output; for the JSON body that does not parse, only the start of
  // the one error line.
  std::vector<std::string> expected;
};

TEST(ResponsesStream, EndingsAndReplays) {
  const std::string text_delta = ev(
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hi"})");
  // Used where nothing was streamed before, so the whole text comes out in one delta.
  const json::Value text_response = final_response(
      R"([{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hi there","annotations":[]}]}])");
  // The response's status outweighs the event name: completed with status failed gives an error.
  // An error frame is the last one sent, so the text block open at that moment gets no stop and
  // the delta after the failure is dropped. Without a terminal event the outcome depends on what
  // is open: plain text is closed with max_tokens, as if cut short, while an unfinished tool call
  // is an error.
  const std::vector<EndingCase> cases = {
      {"failed terminal keeps its type and message",
       kCreated + text_delta +
           terminal("response.completed",
                    J(R"({"status":"failed","error":{"type":"server_error","message":"boom"}})")) +
           text_delta,
       Ending::End,
       {"message_start", "start 0 text", "0 text_delta: Hi", "error server_error: boom"}},
      {"cancelled terminal without a message",
       kCreated + text_delta + terminal("response.incomplete", J(R"({"status":"cancelled"})")),
       Ending::End,
       {"message_start", "start 0 text", "0 text_delta: Hi",
        "error upstream_error: Responses upstream returned a failed terminal response"}},
      {"error event",
       kCreated + ev(R"({"type":"error","error":{"message":"  ","code":"rate_limited"}})"),
       Ending::End,
       {"message_start", "error rate_limited: Responses upstream emitted an error event"}},
      {"zero-usage rejection",
       kCreated +
           terminal(
               "response.incomplete",
               J(R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[],"usage":{"input_tokens":0,"output_tokens":0}})")),
       Ending::End,
       {"message_start", "error api_error: " + std::string(responses_stream::kRejectionMessage)}},
      {"text only, no terminal event: closed as cut off",
       kCreated + text_delta,
       Ending::End,
       {"message_start", "start 0 text", "0 text_delta: Hi", "stop 0",
        "message_delta \"max_tokens\"", "message_stop"}},
      {"tool call open, no terminal event",
       kCreated +
           ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"c1","name":"f"}})"),
       Ending::End,
       {"message_start", "start 0 tool_use c1 f",
        "error stream_truncated: Responses upstream stream ended before a terminal event"}},
      {"transport failure",
       kCreated + text_delta,
       Ending::Fail,
       {"message_start", "start 0 text", "0 text_delta: Hi",
        "error stream_error: Stream error: connection reset"}},
      {"terminal only: the response is replayed",
       kCreated + terminal("response.completed", text_response),
       Ending::End,
       {"message_start", "start 0 text", "0 text_delta: Hi there", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
      {"plain JSON body",
       "\xEF\xBB\xBF  " + json::dump_compact(text_response) + "\n",
       Ending::End,
       {"message_start", "start 0 text", "0 text_delta: Hi there", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
      {"plain JSON body that does not parse",
       "{\"id\":",
       Ending::End,
       {"error response_parse_error: Invalid JSON response from Responses upstream: "}},
      {"JSON body without output",
       R"({"id":"r","status":"completed"})",
       Ending::End,
       {"error response_transform_error: 格式转换错误: No output in response"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain JSON body starts with a byte order mark and spaces, which must be passed over
    // before the brace shows that this is one response and not events. Feeding it byte by byte
    // also splits the three-byte mark itself.
    auto s = sketch(run_all_ways(c.body, {}, c.ending));
    // What follows the colon in this message is not pinned down, so only the fixed beginning is
    // compared. The size is checked before s[0] is read.
    if (c.name == "plain JSON body that does not parse") {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_TRUE(s[0].starts_with(c.expected[0])) << s[0];
      continue;
    }
    EXPECT_EQ(s, c.expected);
  }
}

// Upstreams that repeat, reorder or outlive their events: the client still gets one well-formed
// message, whatever the cuts.
TEST(ResponsesStream, OutOfOrderUpstreamsKeepTheClientGrammar) {
  const std::string fc_added = ev(
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":""}})");
  // The members say how the delta names its call: by id and place, or by nothing the converter can
  // use. The doubled braces leave {} as the delta after formatting.
  auto args_delta = [](std::string_view members) {
    return ev(fmt::format(
        R"({{"type":"response.function_call_arguments.delta",{},"delta":"{{}}"}})", members));
  };
  const std::string args_done = ev(
      R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":"{}"})");
  const std::string fc_item =
      R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{}"})";
  const std::string fc_done = ev(
      fmt::format(R"({{"type":"response.output_item.done","output_index":0,"item":{}}})", fc_item));
  const std::string call_end =
      terminal("response.completed", final_response(fmt::format("[{}]", fc_item)));
  // The text is pasted in unescaped, so it must contain no quote or backslash.
  auto text = [](std::string_view delta) {
    return ev(fmt::format(
        R"({{"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"{}"}})",
        delta));
  };
  // Ends the part after Hel. Text that comes later for the same item, place and content index then
  // needs a new block, as a stopped block cannot take more deltas.
  const std::string text_done = ev(
      R"({"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,"text":"Hel"})");
  const std::string part_added = ev(
      R"({"type":"response.content_part.added","item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":""}})");
  // The final text is Hel and lo joined. It matches what two separate blocks received, so the
  // terminal event adds nothing, which shows that streamed text is recorded across blocks.
  const std::string text_end = terminal(
      "response.completed",
      final_response(
          R"([{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}])"));
  auto summary = [](std::string_view delta) {
    return ev(fmt::format(
        R"({{"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"{}"}})",
        delta));
  };
  const std::string reasoning_done = ev(fmt::format(
      R"({{"type":"response.output_item.done","output_index":0,"item":{}}})", kReasoningItem));
  // The message in this output was not streamed in the cases that use it, so its text comes out of
  // the terminal event, after the reasoning.
  const std::string reasoning_end = terminal(
      "response.completed", final_response(fmt::format("[{},{}]", kReasoningItem, kMessageItem)));
  const std::string signature = *reasoning_item_signature(J(kReasoningItem));
  // Shared by the three cases about late call events: each must come out exactly as an undisturbed
  // call would.
  const std::vector<std::string> call_frames = {
      "message_start", "start 0 tool_use call_1 f",  "0 input_json_delta: {}",
      "stop 0",        "message_delta \"tool_use\"", "message_stop"};
  // In the case of summary text after the done event, the done item adds the missing ing, the
  // signature and stop 0. The late delta then opens block 1, the terminal response brings Hello as
  // block 2, and block 1, still open, is stopped last, so blocks may stop in another order than
  // they started. In the last case the body is already known to be events, so a JSON text in the
  // middle does not turn it into a whole response.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  } cases[] = {
      {"a repeated response.created starts the message once",
       kCreated + ev(R"({"type":"response.created","response":{"id":"resp_2","model":"gpt-5"}})") +
           text("Hello") + text_end,
       {"message_start", "start 0 text", "0 text_delta: Hello", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
      {"arguments after the call's done are dropped",
       kCreated + fc_added + args_delta(R"("item_id":"fc_1","output_index":0)") + args_done +
           args_delta(R"("item_id":"fc_1","output_index":0)") + fc_done + call_end,
       call_frames},
      {"arguments without keys after the call's done are dropped",
       kCreated + fc_added + args_delta(R"("item_id":"fc_1","output_index":0)") + args_done +
           args_delta(R"("x":0)") + fc_done + call_end,
       call_frames},
      {"a call added again after its done opens nothing",
       kCreated + fc_added + args_delta(R"("item_id":"fc_1","output_index":0)") + args_done +
           fc_added + fc_done + call_end,
       call_frames},
      {"text after its part was done opens a block of its own",
       kCreated + text("Hel") + text_done + text("lo") + text_end,
       {"message_start", "start 0 text", "0 text_delta: Hel", "stop 0", "start 1 text",
        "1 text_delta: lo", "stop 1", "message_delta \"end_turn\"", "message_stop"}},
      {"a part added again after its text was done opens a block of its own",
       kCreated + part_added + text("Hel") + text_done + part_added + text("lo") + text_end,
       {"message_start", "start 0 text", "0 text_delta: Hel", "stop 0", "start 1 text",
        "1 text_delta: lo", "stop 1", "message_delta \"end_turn\"", "message_stop"}},
      {"summary text after its reasoning item was done opens a block of its own",
       kCreated + summary("Think") + reasoning_done + summary("ing") + reasoning_end,
       {"message_start", "start 0 thinking", "0 thinking_delta: Think", "0 thinking_delta: ing",
        "0 signature_delta: " + signature, "stop 0", "start 1 thinking", "1 thinking_delta: ing",
        "start 2 text", "2 text_delta: Hello", "stop 2", "stop 1", "message_delta \"end_turn\"",
        "message_stop"}},
      {"a reasoning item done twice is sent once",
       kCreated + summary("Thinking") + reasoning_done + reasoning_done + reasoning_end,
       {"message_start", "start 0 thinking", "0 thinking_delta: Thinking",
        "0 signature_delta: " + signature, "stop 0", "start 1 text", "1 text_delta: Hello",
        "stop 1", "message_delta \"end_turn\"", "message_stop"}},
      {"events after the terminal one are not sent",
       kCreated + text("Hello") + text_end + text(" again") + text_end,
       {"message_start", "start 0 text", "0 text_delta: Hello", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
      {"[DONE] in the middle of a read is passed over",
       kCreated + "data: [DONE]\n\n" + text("Hello") + text_end,
       {"message_start", "start 0 text", "0 text_delta: Hello", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
      {"a body that began as events stays events when a JSON text follows",
       kCreated + json::dump_compact(final_response(fmt::format("[{}]", kMessageItem))) + "\n\n",
       {"message_start",
        "error stream_truncated: Responses upstream stream ended before a terminal event"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sketch(run_all_ways(c.body)), c.expected) << c.name;
  }
}

// Items the upstream announces and never fills take no block index: the client's blocks are
// counted from 0 in the order they start, whatever the upstream sends before them.
TEST(ResponsesStream, BlockIndexesStartAtZeroWithNoGap) {
  // The item is announced with an empty summary and gets neither a delta nor a done event.
  // Starting its block here would use up index 0 for a block with no content.
  const std::string reasoning_added = ev(
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[]}})");
  // A search known only from its done event still gives start, query and stop.
  const std::string search_done = ev(
      R"({"type":"response.output_item.done","output_index":1,"item":{"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q"}}})");
  // Upstream this text is at output index 1, yet its block must be 0: output indexes are not block
  // indexes.
  const std::string text_delta = ev(
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"Hi"})");
  const std::string text_end = terminal(
      "response.completed",
      final_response(
          R"([{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]}])"));
  // In the first case the reset comes before the search's result has been sent. The call's block
  // is closed, but no result block follows, only the error.
  const struct {
    const char* name;
    std::string body;
    Ending ending;
    std::vector<std::string> expected;
  } cases[] = {
      {"a reasoning item never done, a search done, then a reset",
       kCreated + reasoning_added + search_done,
       Ending::Fail,
       {"message_start", "start 0 server_tool_use ws_1 web_search", "0 input_json_delta: {\"query\":\"q\"}",
        "stop 0", "error stream_error: Stream error: connection reset"}},
      {"a reasoning item that stays empty, then text",
       kCreated + reasoning_added + text_delta + text_end,
       Ending::End,
       {"message_start", "start 0 text", "0 text_delta: Hi", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sketch(run_all_ways(c.body, {}, c.ending)), c.expected) << c.name;
  }
}

// A stop is kept back until another frame follows it. The first read ends after the text was done
// but has no stop 0; the frames of the next event begin with it. A test that looks at the output
// right after a done event has to allow for this.
TEST(ResponsesStream, StopFramesWaitForTheNextFrame) {
  const std::string text =
      kCreated +
      ev(R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"a"})") +
      ev(R"({"type":"response.output_text.done","item_id":"m","output_index":0,"content_index":0,"text":"a"})");
  const std::string thinking = ev(
      R"({"type":"response.reasoning_text.delta","item_id":"r","output_index":1,"content_index":0,"delta":"t"})");
  // The conversion is driven by hand, since what each single read returns is the point; run gives
  // only the whole list.
  ResponsesToAnthropicStream s(std::nullopt, std::nullopt);
  s.feed(text);
  EXPECT_EQ(sketch(s.take_events()),
            (std::vector<std::string>{"message_start", "start 0 text", "0 text_delta: a"}));
  s.feed(thinking);
  EXPECT_EQ(sketch(s.take_events()),
            (std::vector<std::string>{"stop 0", "start 1 thinking", "1 thinking_delta: t"}));
  // A delta to a block still open goes after the stop waiting before it.
  const std::string more =
      ev(R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":1,"delta":"b"})") +
      ev(R"({"type":"response.output_text.done","item_id":"m","output_index":0,"content_index":1,"text":"b"})") +
      ev(R"({"type":"response.reasoning_text.delta","item_id":"r","output_index":1,"content_index":0,"delta":"u"})");
  // Content part 1 opens block 2, since thinking has taken block 1 and is still open. The stop of
  // block 2 waits, and must leave before the next delta to block 1: otherwise the client would see
  // block 2 end later than it did.
  s.feed(more);
  EXPECT_EQ(sketch(s.take_events()), (std::vector<std::string>{"start 2 text", "2 text_delta: b",
                                                               "stop 2", "1 thinking_delta: u"}));
  // So does a frame large enough to be handed out on its own.
  const std::string large(70000, 'x');
  const std::string last =
      ev(R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":2,"delta":"c"})") +
      ev(R"({"type":"response.output_text.done","item_id":"m","output_index":0,"content_index":2,"text":"c"})") +
      ev(R"({"type":"response.reasoning_text.delta","item_id":"r","output_index":1,"content_index":0,"delta":")" +
         large + R"("})");
  // The delta of 70000 characters is handed out separately from the small frames, and must not
  // overtake the waiting stop 3.
  s.feed(last);
  EXPECT_EQ(sketch(s.take_events()),
            (std::vector<std::string>{"start 3 text", "3 text_delta: c", "stop 3",
                                      "1 thinking_delta: " + large}));
  // The same input once more at all cuts, for the checks inside the helper; the frames it returns
  // are not needed.
  run_all_ways(text + thinking + more + last);
}

// A text delta naming another item at the place of the text being streamed is sent, but not
// recorded as that text's: the finished message then sends what the client lacks of it.
TEST(ResponsesStream, ADeltaOfAnotherItemAtTheSamePlaceIsNotRecordedAsTheText) {
  // Hel is recorded for msg_1, X is sent but left out of that record, and the done item's Hello
  // begins with Hel, so lo is sent. Had X been recorded, HelX would not be a beginning of Hello,
  // and a final text that contradicts the record sends nothing, so lo would be missing.
  const std::string body =
      kCreated +
      ev(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hel"})") +
      ev(R"({"type":"response.output_text.delta","item_id":"other","output_index":0,"content_index":0,"delta":"X"})") +
      ev(fmt::format(R"({{"type":"response.output_item.done","output_index":0,"item":{}}})",
                     kMessageItem));
  EXPECT_EQ(assembled_text(run_all_ways(body)), "HelXlo");
}

// Frames held behind a search leave in order once its result has passed, a large one (past the
// output's own-chunk size) whole and on its own chunk, as it would without the search.
TEST(ResponsesStream, HeldFramesLeaveInOrderAndALargeOneOnItsOwnChunk) {
  const std::string big(70000, 'x');
  // The arguments are themselves JSON, sent in three pieces: the opening, 70000 characters and the
  // end. Joined they must equal this string exactly.
  const std::string args = "{\"a\":\"" + big + "\"}";
  // Dumping the string as a JSON value adds the quotes and escapes it needs inside the item. The
  // doubled braces are literal, and the single pair takes the result.
  const json::Value response = final_response(fmt::format(
      R"([{{"type":"web_search_call","id":"ws_1","status":"completed","action":{{"type":"search","query":"q"}}}},{{"type":"function_call","id":"fc","call_id":"c","name":"f","arguments":{}}}])",
      json::dump_compact(json::Value(args))));
  std::string body =
      kCreated +
      ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"in_progress"}})") +
      ev(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q"}}})") +
      ev(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc","call_id":"c","name":"f"}})");
  // The small pieces before and after the large one show whether it keeps its place in the queue.
  for (const std::string& piece : {std::string("{\"a\":\""), big, std::string("\"}")}) {
    body += ev(fmt::format(
        R"({{"type":"response.function_call_arguments.delta","item_id":"fc","output_index":1,"delta":{}}})",
        json::dump_compact(json::Value(piece))));
  }
  body += ev(fmt::format(
      R"({{"type":"response.output_item.done","output_index":1,"item":{}}})",
      json::dump_compact(response["output"][1])));
  body += terminal("response.completed", response);

  const Options o{.tool_name = "web_search"};
  const auto frames = run_all_ways(body, o);
  const auto s = sketch(frames);
  // Gives the first line that begins with head, or the end iterator, which is why both positions
  // are asserted before they are compared.
  const auto at = [&](std::string_view head) {
    return std::ranges::find_if(s, [&](const std::string& l) { return l.starts_with(head); });
  };
  ASSERT_NE(at("start 1 web_search_tool_result ws_1"), s.end());
  ASSERT_NE(at("start 2 tool_use"), s.end());
  EXPECT_LT(at("start 1 web_search_tool_result ws_1"), at("start 2 tool_use"));
  std::string sent;
  for (const auto& f : frames) {
    const json::Value d = frame_data(f);
    // The call is block 2, after the search and its result. A frame without an index reads as 0
    // and is passed over.
    if (d.value("type", "") == "content_block_delta" && d.value("index", 0) == 2) {
      sent += d["delta"]["partial_json"].get<std::string>();
    }
  }
  EXPECT_EQ(sent, args);

  // Taken as text, the large frame is one output of its own.
  ResponsesToAnthropicStream stream(o.tool_name, o.max_uses);
  // Fed in one piece and drained only after the end, so small frames have the chance to be joined
  // into one output.
  stream.feed(body);
  stream.end();
  std::vector<std::string> outputs;
  for (std::string t; !(t = stream.take_output()).empty();) {
    outputs.push_back(std::move(t));
  }
  const auto large = std::ranges::find_if(
      frames, [&](const std::string& f) { return f.find(big) != std::string::npos; });
  ASSERT_NE(large, frames.end());
  // An output equal to the whole frame, found once, means the frame was neither split nor sent
  // together with its neighbours.
  EXPECT_EQ(std::ranges::count(outputs, *large), 1);
}

TEST(ResponsesStream, HeldFramesAndHeldTextAreBoundedPerStream) {
  // The search is added and gets no done event, so what follows it stays held until the stream
  // ends.
  const std::string search_started =
      kCreated +
      ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws_1"}})");
  const std::string big(3000, 'x');
  // Frames of a tool call queue behind the search that has no result yet.
  std::string frames_body =
      search_started +
      ev(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc","call_id":"c","name":"f"}})");
  // Text after the search is held in the text records.
  std::string text_body = search_started;
  // Three deltas of 3000 characters are 9000, more than the limit of 8000 set below. The first
  // body holds them as queued frames, the second as text, and both must count toward the limit.
  for (int i = 0; i < 3; ++i) {
    frames_body += ev(fmt::format(
        R"({{"type":"response.function_call_arguments.delta","item_id":"fc","delta":"{}"}})", big));
    text_body += ev(fmt::format(
        R"({{"type":"response.output_text.delta","item_id":"m","output_index":1,"content_index":0,"delta":"{}"}})",
        big));
  }
  // The search tool is declared so that holding takes place at all.
  const Options o{.tool_name = "web_search", .held_limit = 8000};
  for (const auto& body : {frames_body, text_body}) {
    const auto s = sketch(run_all_ways(body, o));
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(),
              "error stream_error: Upstream stream exceeds 8000 bytes of conversion state");
    // The stream is over at the first error: end, called by run afterwards, must not add the
    // truncation error that a stream without a terminal event gets.
    EXPECT_EQ(std::ranges::count_if(s, [](const std::string& l) { return l.starts_with("error"); }),
              1);
    // Nothing held leaves after the error.
    EXPECT_EQ(
        std::ranges::count_if(s, [](const std::string& l) { return l.find("xxx") != l.npos; }), 0);
  }
  // Under the cap the same stream goes on.
  EXPECT_EQ(sketch(run_all_ways(text_body, Options{.tool_name = "web_search"})).back(),
            "error stream_truncated: Responses upstream stream ended before a terminal event");
}

// The added and the done event name the same item, and the count must be one, not two. The
// converter has no frames for this kind of item, so the tally is the only sign that something was
// left out.
TEST(ResponsesStream, UnknownOutputItemsAreCounted) {
  const std::string body =
      kCreated +
      ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"image_generation_call","id":"ig"}})") +
      ev(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"image_generation_call","id":"ig"}})");
  ResponsesToAnthropicStream s(std::nullopt, std::nullopt);
  s.feed(body);
  EXPECT_EQ(s.dropped().summary(), "image_generation_call x1");
  // The output must still be well formed after the skipped item, although the stream has no
  // terminal event.
  run_all_ways(body);
}

// An event's name is read with the white space around it trimmed, whatever the spacing.
TEST(ResponsesStream, EventNamesReadWithTheirWhiteSpaceTrimmed) {
  const std::string body = kCreated + reasoning_and_text_events() +
                           terminal("response.completed", final_response(fmt::format(
                                                              "[{},{}]", kReasoningItem, kMessageItem)));
  // The reference comes from the normal spacing of one space before the name. The body is fed
  // whole, as this test is about the event line and not about cuts.
  const auto plain = run({body}, {});
  // Pairs of what goes before and after the name. Besides nothing, spaces and tabs they use
  // U+00A0, U+2003 and U+3000, which take two or three bytes in UTF-8, so the trimming has to go
  // by character.
  const std::pair<std::string_view, std::string_view> spacings[] = {
      {"", ""}, {"  ", ""}, {"\t", " "}, {" \xC2\xA0", "\xE2\x80\x83"}, {"\xE3\x80\x80", "\t "}};
  for (const auto& [before, after] : spacings) {
    SCOPED_TRACE(fmt::format("[{}] [{}]", before, after));
    std::string respaced;
    // Copies the body and rewrites just the event lines. The old marker with its space has 7
    // characters; the new one is written without the space, so the first pair tests a name that
    // directly follows the colon.
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t next = body.find("event: ", at);
      if (next == std::string::npos) {
        respaced.append(body, at);
        break;
      }
      const std::size_t lf = body.find('\n', next);
      respaced.append(body, at, next - at).append("event:").append(before);
      respaced.append(body, next + 7, lf - next - 7).append(after).append("\n");
      at = lf + 1;
    }
    EXPECT_EQ(run({respaced}, {}), plain);
  }
}

// ---- event handlers, one event list at a time (frames before ordering) ----

struct DispatchCase {
  std::string name;
  // Payloads handled one after another on the same state, without event framing.
  std::vector<std::string> events;
  // Sketch of the handlers' own frames: a stop appears where it is made, without waiting for the
  // next frame.
  std::vector<std::string> expected;
  // Declares the web search tool, which turns on the holding of text behind a search.
  bool search_declared = false;
};

// The driver is left out, so the expectations show what the handlers emit before stops are delayed
// and frames are held behind a search result. An error event here gives its frame directly, with
// no message_start when none was sent.
TEST(ResponsesStreamHandlers, EventsGiveTheirFrames) {
  const std::string text0 =
      R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"a"})";
  const std::string fc_added =
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather"}})";
  // The second argument is pasted in behind the summary and has to start with a comma when it is
  // not empty.
  auto reasoning_done = [](std::string_view summary, std::string_view extra) {
    return fmt::format(
        R"({{"type":"response.output_item.done","output_index":0,"item":{{"type":"reasoning","id":"rs","summary":[{{"type":"summary_text","text":"{}"}}]{}}}}})",
        summary, extra);
  };
  auto summary_delta = [](std::string_view text) {
    return fmt::format(
        R"({{"type":"response.reasoning_summary_text.delta","item_id":"rs","output_index":0,"delta":"{}"}})",
        text);
  };
  // In the search case block 1 is kept for the result still to come, so the text starts at 2, and
  // the item without an id is given ws_stream_0. A finished summary abc after streamed ab sends c,
  // but after streamed xy it contradicts what the client has and sends nothing. A thinking delta
  // that is a number still starts the message, without opening a block.
  const std::vector<DispatchCase> cases = {
      {"unknown types change nothing", {R"({"type":"response.in_progress"})"}, {}},
      {"text parts without a done event share one block",
       {text0,
        R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":1,"delta":"b"})"},
       {"message_start", "start 0 text", "0 text_delta: a", "0 text_delta: b"}},
      {"summary parts of one item share one thinking block",
       {summary_delta("x"),
        R"({"type":"response.reasoning_summary_text.delta","item_id":"rs","output_index":0,"summary_index":1,"delta":"y"})",
        R"({"type":"response.reasoning_summary_text.done","item_id":"rs","text":"xy"})"},
       {"message_start", "start 0 thinking", "0 thinking_delta: x", "0 thinking_delta: y"}},
      {"a reasoning delta stops the current text block; text leaves thinking open and goes on in "
       "a block of its own",
       {text0, R"({"type":"response.reasoning_text.delta","item_id":"r2","text":"t"})", text0},
       {"message_start", "start 0 text", "0 text_delta: a", "stop 0", "start 1 thinking",
        "1 thinking_delta: t", "start 2 text", "2 text_delta: a"}},
      {"a thinking delta that is a number is ignored",
       {R"({"type":"response.reasoning.delta","item_id":"r","delta":5,"text":"t"})"},
       {"message_start"}},
      {"summary done without deltas sends the whole text",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs"}})",
        R"({"type":"response.reasoning_summary_text.done","item_id":"rs","text":"whole"})"},
       {"message_start", "start 0 thinking", "0 thinking_delta: whole"}},
      {"a second created event starts no second message",
       {R"({"type":"response.created","response":{"id":"a"}})",
        R"({"type":"response.created","response":{"id":"b"}})"},
       {"message_start"}},
      {"refusal done without key stops the keyless block",
       {R"({"type":"response.refusal.delta","delta":"no"})",
        R"({"type":"response.output_text.done","text":"no"})",
        R"({"type":"response.refusal.delta","delta":"!"})", R"({"type":"response.refusal.done"})"},
       {"message_start", "start 0 text", "0 text_delta: no", "stop 0", "start 1 text",
        "1 text_delta: !", "stop 1"}},
      {"a repeated added event opens nothing twice; text open before is stopped",
       {text0, fc_added, fc_added},
       {"message_start", "start 0 text", "0 text_delta: a", "stop 0",
        "start 1 tool_use call_1 get_weather"}},
      {"arguments never streamed go with the done item; a second done adds nothing",
       {fc_added,
        R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","id":"fc_1","arguments":"{\"a\":1}"}})",
        R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{}"})"},
       {"message_start", "start 0 tool_use call_1 get_weather", "0 input_json_delta: {\"a\":1}",
        "stop 0"}},
      {"done arguments read from the item when the event has none",
       {fc_added,
        R"({"type":"response.function_call_arguments.done","item_id":"fc_1","item":{"arguments":"{\"b\":2}"}})"},
       {"message_start", "start 0 tool_use call_1 get_weather", "0 input_json_delta: {\"b\":2}",
        "stop 0"}},
      {"a delta before the added event opens its own block, the added event a second",
       {R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","call_id":"call_2","name":"get_time","delta":"{"})",
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"get_time"}})"},
       {"message_start", "start 0 tool_use call_2 get_time", "0 input_json_delta: {",
        "start 1 tool_use call_2 get_time"}},
      {"summary extending the streamed thinking sends the rest, then the signature",
       {summary_delta("ab"), reasoning_done("abc", R"(,"encrypted_content":"e")")},
       {"message_start", "start 0 thinking", "0 thinking_delta: ab", "0 thinking_delta: c",
        "0 signature_delta: " +
            *reasoning_item_signature(J(
                R"({"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"abc"}],"encrypted_content":"e"})")),
        "stop 0"}},
      {"summary contradicting the streamed thinking sends nothing more",
       {summary_delta("xy"), reasoning_done("abc", "")},
       {"message_start", "start 0 thinking", "0 thinking_delta: xy", "stop 0"}},
      {"reasoning done without deltas or encrypted content",
       {reasoning_done("abc", "")},
       {"start 0 thinking", "0 thinking_delta: abc", "stop 0"}},
      {"a search holds later message text; a function call first releases it",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call"}})",
        R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"m"}})",
        R"({"type":"response.output_text.delta","item_id":"m","output_index":1,"content_index":0,"delta":"held"})",
        R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","id":"f","call_id":"c","name":"n"}})"},
       {"message_start", "start 0 server_tool_use ws_stream_0 web_search", "ping", "start 2 text",
        "2 text_delta: held", "stop 2", "start 3 tool_use c n"},
       true},
      {"an error event whose error is a plain string",
       {R"({"type":"error","error":"quota"})"},
       {"error upstream_error: quota"}},
      {"items of other kinds send nothing",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"image_generation_call"}})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"image_generation_call"}})"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search limit is the first argument and the tool name the second, the reverse of the
    // stream class used above.
    auto s = responses_stream::new_stream_state(
        std::nullopt, c.search_declared ? std::optional<std::string>("web_search") : std::nullopt);
    responses_stream::Frames out;
    for (const auto& e : c.events) {
      const json::Value event = J(e);
      responses_stream::dispatch_responses_event(s, event.value("type", ""), event, out);
    }
    EXPECT_EQ(sketch(out), c.expected);
  }
}

// A terminal response read from its compact document (items of every kind, repeated keys, the
// request's tools) gives the frames and the state of the whole value.
TEST(ResponsesStreamHandlers, TerminalReadFromTheDocumentGivesTheFramesOfTheWholeValue) {
  // Apart from well-formed items the list has what a reader must get past without losing its
  // place: a type that is a number, a plain string, an object without a type, a repeated type
  // member, and an item kind that gives no frame.
  const std::string items =
      R"([{"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"e"},)"
      R"({"type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}"},)"
      R"({"type":"image_generation_call","result":"x"},{"type":"message","id":"m2","content":[{"type":"output_text","text":"dup"}],"type":"reasoning"},)"
      R"({"type":7},"not an item",{"id":"no type"},)"
      R"({"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello there","annotations":[{"type":"url_citation","url":"https://b.example","title":"B"}]}]},)"
      R"({"type":"output_text","text":"t","annotations":[{"type":"url_citation","url":"https://c.example"}]},)"
      R"({"type":"web_search_call","id":"ws_9","status":"completed","action":{"type":"search","query":"q","sources":[{"type":"url","url":"https://d.example"}]}}])";
  // The first terminal carries the request's tools, which add nothing to the frames; the second is
  // cut off by the token limit; the third has an output that is not a list.
  const std::vector<std::string> terminals = {
      fmt::format(R"({{"type":"response.completed","response":{{"id":"r","status":"completed","tools":[{{"type":"web_search"}}],"output":{},"usage":{{"input_tokens":3,"output_tokens":2}}}}}})", items),
      fmt::format(R"({{"type":"response.incomplete","response":{{"status":"incomplete","incomplete_details":{{"reason":"max_output_tokens"}},"output":{}}}}})", items),
      R"({"type":"response.completed","response":{"status":"completed","output":"not a list"}})",
  };
  // Each event leaves something half done for the terminal to complete: Hel is the beginning of
  // Hello there, and search ws_9 is finished only in the output.
  const std::vector<std::string> prefixes = {
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":6,"content_index":0,"delta":"Hel"})",
      R"({"type":"response.output_item.added","output_index":9,"item":{"type":"web_search_call","id":"ws_9"}})",
  };
  // Two search settings, two beginnings and three endings give twelve runs.
  for (const bool search : {false, true}) {
    for (const auto& prefix : prefixes) {
      for (const auto& terminal : terminals) {
        SCOPED_TRACE(fmt::format("{} {} {}", search, prefix, terminal));
        auto state = responses_stream::new_stream_state(
            std::nullopt, search ? std::optional<std::string>("web_search") : std::nullopt);
        responses_stream::Frames frames;
        const json::Value first = J(prefix);
        responses_stream::dispatch_responses_event(state, first.value("type", ""), first, frames);
        const auto doc = json::Document::parse(terminal);
        ASSERT_TRUE(doc.has_value());
        const auto outcome = [&](bool from_document) {
          // State and frames are copied, because handling the terminal changes both and the second
          // call must start from the same point.
          auto s = state;
          responses_stream::Frames out = frames;
          const json::Value event = J(terminal);
          if (from_document) {
            responses_stream::dispatch_responses_event(s, event.value("type", ""), doc->root(),
                                                       out);
          } else {
            responses_stream::dispatch_responses_event(s, event.value("type", ""), event, out);
          }
          // The closing message_delta is left in the state, not in the frames. It is added by hand
          // so that stop reason and usage are compared as well.
          if (s.pending_message_delta) {
            out.push_back(responses_stream::message_delta_event(*s.pending_message_delta));
          }
          return out;
        };
        const auto whole = outcome(false);
        EXPECT_EQ(outcome(true), whole);
        // Guards against two readings that agree because both did nothing.
        EXPECT_GT(whole.size(), frames.size());
      }
    }
  }
}

TEST(ResponsesStreamHandlers, TerminalMergesWhatTheStreamDidNotShow) {
  // After streamed text, a search only the final output holds, and open blocks stopped in
  // ascending order.
  auto s = responses_stream::new_stream_state(std::nullopt, std::nullopt);
  responses_stream::Frames out;
  auto dispatch = [&](std::string_view text) {
    const json::Value event = J(text);
    responses_stream::dispatch_responses_event(s, event.value("type", ""), event, out);
  };
  dispatch(
      R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"Hi"})");
  // The thinking delta stops text block 0 and leaves block 1 open, so the terminal event finds one
  // stopped and one open block.
  dispatch(
      R"({"type":"response.reasoning_text.delta","item_id":"r","output_index":1,"delta":"t"})");
  // Only the terminal event's own frames are compared from here on.
  out.clear();
  dispatch(
      R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message","id":"m","content":[{"type":"output_text","text":"Hi all"}]},{"type":"reasoning","id":"r"},{"type":"web_search_call","status":"completed","action":{"query":"q"}}],"usage":{"input_tokens":3,"output_tokens":2}}})");
  // The search was not streamed, so its call and result take blocks 2 and 3, with an id made up
  // for it. The final Hi all begins with the streamed Hi, so the rest, with its space, goes into a
  // new block 4, as block 0 is already stopped. Thinking block 1 is stopped last.
  EXPECT_EQ(sketch(out), (std::vector<std::string>{
                             "start 2 server_tool_use ws_terminal_2 web_search",
                             "2 input_json_delta: {\"query\":\"q\"}",
                             "stop 2",
                             "start 3 web_search_tool_result ws_terminal_2 []",
                             "stop 3",
                             "start 4 text",
                             "4 text_delta:  all",
                             "stop 4",
                             "stop 1",
                         }));
  // The message_delta is kept in the state, so the sketch above ends without it. The assertion
  // must come before the reads through it.
  ASSERT_TRUE(s.pending_message_delta);
  EXPECT_EQ(s.pending_message_delta->stop_reason, "end_turn");
  EXPECT_EQ(s.pending_message_delta->web_search_requests, 1u);
  // A second terminal event is not dispatched by the driver; the state says it is finished.
  EXPECT_TRUE(s.finished);
}

// ---- text records ----

TEST(StreamedTextRows, KeysMergeRowsAndConflictsAreRefused) {
  responses_stream::StreamedText st;
  // Each of the first two events has half of a part's key, an item id or an output index. Nothing
  // yet links the halves, so two rows are made, with the texts Hel and lo.
  responses_stream::append_streamed_text(st, J(R"({"item_id":"a","content_index":0})"), "Hel");
  responses_stream::append_streamed_text(st, J(R"({"output_index":0,"content_index":0})"), "lo");
  ASSERT_EQ(st.rows.size(), 2u);
  // One event naming both halves shows the two rows are one part: the earlier row keeps both.
  responses_stream::append_streamed_text(
      st, J(R"({"item_id":"a","output_index":0,"content_index":0})"), "!");
  // The rows are joined in order, Hel then lo, and the new ! comes after them. Row 1 is marked
  // closed and not removed, so row numbers do not shift.
  EXPECT_EQ(st.rows[0].text, "Hello!");
  EXPECT_TRUE(st.rows[1].closed);
  // The position that used to lead to row 1 now leads to row 0.
  EXPECT_EQ(st.find_by_position({0, 0}), 0u);
  // A position half naming a row with another id is a conflict: the text is dropped.
  responses_stream::append_streamed_text(
      st, J(R"({"item_id":"b","output_index":0,"content_index":0})"), "zz");
  // Position (0, 0) belongs to the row of item a. Text filed there for b would spoil the
  // comparison with a's final text, so the row must be unchanged.
  EXPECT_EQ(st.rows[0].text, "Hello!");
}

struct SuffixCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> deltas;  // (event JSON, text)
  std::string final_text;
  // What is still to be sent. An empty string covers a result list that is empty as well.
  std::string expected;
};

// A final text that begins with what was streamed sends the rest, and one that does not sends
// nothing, because sent text cannot be taken back. For Hello world after Hel and lo, the rest is a
// space and world.
TEST(TerminalReconciliation, SendsOnlyWhatTheClientHasNotReceived) {
  const std::string keyed = R"({"item_id":"msg_1","output_index":0,"content_index":0})";
  // The keyless case has no item or place to match, yet its Hello and space are counted as the
  // start of the message, which leaves world.
  const std::vector<SuffixCase> cases = {
      {"extends the streamed text", {{keyed, "Hel"}, {keyed, "lo"}}, "Hello world", " world"},
      {"equal to the streamed text", {{keyed, "Hello"}}, "Hello", ""},
      {"shorter than the streamed text", {{keyed, "Hello"}}, "Hel", ""},
      {"contradicts the streamed text", {{keyed, "Hello"}}, "Goodbye", ""},
      {"nothing streamed", {}, "Hello", "Hello"},
      {"keyless delta covers the start", {{"{}", "Hello "}}, "Hello world", "world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    responses_stream::StreamedText st;
    for (const auto& [event, text] : c.deltas) {
      responses_stream::append_streamed_text(st, J(event), text);
    }
    const json::Value item = J(fmt::format(
        R"({{"type":"message","id":"msg_1","content":[{{"type":"output_text","text":"{}"}}]}})",
        c.final_text));
    // Reconciling also records in st what it returns. The second call below relies on that: with
    // the first result counted as sent, nothing is left.
    const auto texts = responses_stream::reconcile_terminal_message(item, 0, st, nullptr);
    EXPECT_EQ(texts.empty() ? std::string() : texts[0], c.expected);
    // A second delivery of the same message sends nothing more.
    EXPECT_TRUE(responses_stream::reconcile_terminal_message(item, 0, st, nullptr).empty());
  }
}

TEST(BufferedTextParts, MergeFlushAndReconcile) {
  using responses_stream::BufferedText;
  using responses_stream::TextPartKey;
  BufferedText b;
  // Two parts found to be one: the earlier text first.
  const auto by_pos = b.push_part(TextPartKey{.position = {{1, 0}}}, false);
  // One part is known by its position, output 1 and content 0, the other by item m and content 0.
  // The flag is false because both have a key.
  const auto by_id = b.push_part(TextPartKey{.id = {{"m", 0}}}, false);
  b.parts[by_pos].text = "Hello";
  b.parts[by_pos].has_delta = true;
  b.parts[by_id].text = " world";
  b.parts[by_id].has_delta = true;
  // The later part is made current, so the merge has to move the mark to the part that survives.
  b.current_part = by_id;
  // Asking with both halves shows the parts to be one. resolve returns the earlier index and
  // merges as it does so; the later part stays in the list, marked absorbed, so indexes do not
  // shift.
  EXPECT_EQ(b.resolve(TextPartKey{.position = {{1, 0}}, .id = {{"m", 0}}}), by_pos);
  EXPECT_EQ(b.parts[by_pos].text, "Hello world");
  EXPECT_TRUE(b.parts[by_id].absorbed);
  EXPECT_EQ(b.current_part, by_pos);
  // Partly sent: the rest goes, then nothing.
  b.parts[by_pos].emitted_len = 5;
  // Five characters, Hello, count as sent, so flushing gives the text from offset 5 and records
  // the part's position as finished. The second flush has nothing left and gives nullopt, not an
  // empty string.
  EXPECT_EQ(b.flush_part(by_pos), " world");
  EXPECT_EQ(b.flush_part(by_pos), std::nullopt);
  EXPECT_TRUE(b.finished_positions.contains({1, 0}));

  // A final text replaces held text only where it does not contradict what was sent.
  responses_stream::BufferedTextPart p;
  // Five of the ten digits, 01234, are sent and fixed. The first final text differs at the fourth
  // character and is refused. The second keeps those five and replaces the unsent rest, 56789. The
  // third holds no more than was sent, and leaves the held text alone.
  p.text = "0123456789";
  p.emitted_len = 5;
  responses_stream::reconcile_text(p, "012X4567890");
  EXPECT_EQ(p.text, "0123456789");
  responses_stream::reconcile_text(p, "01234-extended");
  EXPECT_EQ(p.text, "01234-extended");
  responses_stream::reconcile_text(p, "01234");
  EXPECT_EQ(p.text, "01234-extended");

  // Keyless parts sent are remembered for a later final text without keys.
  BufferedText k;
  // With no key there is no position or id to mark as finished. The text is kept in
  // unmatched_final_text instead, where a later final text can be compared with it.
  const auto keyless = k.push_part(TextPartKey{}, true);
  k.parts[keyless].text = "Sunny";
  EXPECT_EQ(k.flush_part(keyless), "Sunny");
  EXPECT_EQ(k.unmatched_final_text, "Sunny");
}

// Everything a held-text record holds, for comparing two of them.
std::string held_state(const responses_stream::BufferedText& b) {
  // An absent part index is printed as -1, which no real index can be. Annotations are printed as
  // counts here, not by content.
  std::string out = fmt::format("current {} keyless {} unmatched '{}' {}\n",
                                b.current_part ? static_cast<long>(*b.current_part) : -1L,
                                b.last_keyless_part ? static_cast<long>(*b.last_keyless_part) : -1L,
                                b.unmatched_final_text, b.unmatched_annotations.size());
  // Absorbed parts are printed as well, since they stay in the list and can differ between two
  // records like the others.
  for (const auto& p : b.parts) {
    out += fmt::format("'{}' sent {} absorbed {} keyless {} delta {} notes {} pos", p.text,
                       p.emitted_len, p.absorbed, p.keyless, p.has_delta, p.annotations.size());
    for (const auto& [o, c] : p.position_keys) {
      out += fmt::format(" {}/{}", o, c);
    }
    out += " ids";
    for (const auto& [i, c] : p.id_keys) {
      out += fmt::format(" {}/{}", i, c);
    }
    out += "\n";
  }
  // Two records with the same parts may still differ in the keys marked as finished.
  for (const auto& [o, c] : b.finished_positions) {
    out += fmt::format("finished {}/{}\n", o, c);
  }
  for (const auto& [i, c] : b.finished_ids) {
    out += fmt::format("finished {}/{}\n", i, c);
  }
  return out;
}

// The shortcut for a held delta to the current part leaves the record as the full road does,
// or declines and leaves it untouched.
TEST(BufferedTextParts, DeltaToTheCurrentPartMatchesTheFullRoad) {
  using responses_stream::BufferedText;
  using responses_stream::EventPlace;
  using responses_stream::TextPartKey;
  // A part keyed by both halves of (msg, output 1, content 0), current and last.
  const auto keyed = [] {
    BufferedText b;
    // The part just pushed is the only one, so it is both current and last, as the shortcut
    // requires.
    b.current_part = b.push_part(TextPartKey{.position = {{1, 0}}, .id = {{"msg", 0}}}, false);
    b.parts[0].text = "Hel";
    return b;
  };
  const auto by_position = [] {
    BufferedText b;
    // The same place, but without an id and with no text yet.
    b.current_part = b.push_part(TextPartKey{.position = {{1, 0}}}, false);
    return b;
  };
  const EventPlace both{.content_index = 0, .output_index = 1, .item_id = "msg"};
  struct Case {
    const char* name;
    BufferedText held;
    EventPlace place;
    bool shortcut;
  };
  std::vector<Case> cases;
  // The shortcut applies where the event names the current part by keys the part already has. One
  // half is enough, so long as the content index agrees.
  cases.push_back({"both halves held", keyed(), both, true});
  cases.push_back({"position only", keyed(), {.content_index = 0, .output_index = 1}, true});
  cases.push_back({"id only", keyed(), {.content_index = 0, .item_id = "msg"}, true});
  cases.push_back({"a part keyed by position alone", by_position(),
                   {.content_index = 0, .output_index = 1}, true});
  // Here the event has a key the part does not hold. A plain append would leave that key
  // unrecorded, so the full road has to be taken.
  cases.push_back({"an id the part lacks", by_position(), both, false});
  // The position agrees but the id does not; this is a conflict in which the text must not simply
  // be appended.
  cases.push_back({"another item at the same place", keyed(),
                   {.content_index = 0, .output_index = 1, .item_id = "other"}, false});
  cases.push_back({"another content index", keyed(),
                   {.content_index = 1, .output_index = 1, .item_id = "msg"}, false});
  // Item and output index are right, but without a content index the event does not say which part
  // it means.
  cases.push_back({"no content index", keyed(), {.output_index = 1, .item_id = "msg"}, false});
  {
    BufferedText b = keyed();
    b.parts[0].emitted_len = 3;  // sent: the full road marks its keys finished
    cases.push_back({"a part that has sent text", std::move(b), both, false});
  }
  {
    BufferedText b = keyed();
    // None of the text is sent, emitted_len is still 0; the sent citation alone is enough to
    // decline.
    b.parts[0].annotations.push_back({.value = J(R"({"url":"u"})"), .char_offset = 0, .sent = true});
    cases.push_back({"a part that has sent a citation", std::move(b), both, false});
  }
  {
    BufferedText b = keyed();
    // The part exists and its keys match, but without a current part the shortcut has nothing to
    // append to.
    b.current_part.reset();
    cases.push_back({"no current part", std::move(b), both, false});
  }
  {
    BufferedText b = keyed();
    b.push_part(TextPartKey{.id = {{"msg", 0}}}, false);  // a later part holds the id half
    cases.push_back({"the current part is not the last", std::move(b), both, false});
  }
  {
    BufferedText b = keyed();
    // The text of an absorbed part lives on in another part, so an append here would go to the
    // wrong place.
    b.parts[0].absorbed = true;
    cases.push_back({"an absorbed part", std::move(b), both, false});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both copies are taken before the shortcut runs: full for the other way of handling the
    // delta, before for the proof that a refusal changed nothing.
    BufferedText full = c.held;
    const std::string before = held_state(c.held);
    ASSERT_EQ(c.held.append_to_current(c.place, "lo"), c.shortcut);
    if (c.shortcut) {
      // text_part_key_of turns the same place into the key the full road takes, so both sides
      // handle the same event.
      responses_stream::buffer_text_delta(full, responses_stream::text_part_key_of(c.place), "lo");
      EXPECT_EQ(held_state(c.held), held_state(full));
    } else {
      // If a refusal had already added the text, taking the full road afterwards would add it
      // twice.
      EXPECT_EQ(held_state(c.held), before);
    }
  }
}

TEST(BufferedTextParts, CharactersAreCountedAsCodePoints) {
  // Multi-byte characters on either side of each sixteen-byte step.
  std::string text;
  for (const std::string_view piece :
       {"a", "\xC3\xA9", "\xDF\xBF", "\xE2\x82\xAC", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80"}) {
    // Runs of 0 to 11 plain characters between the pieces shift where a multi-byte character falls
    // in a step, so that its bytes can lie across a boundary.
    for (int i = 0; i < 12; ++i) {
      text += piece;
      text += std::string(static_cast<std::size_t>(i), 'x');
    }
  }
  // The first 78 bytes are ASCII, so the short slices of 0, 15, 16, 17 and 33 bytes test the steps
  // and what is left after them. The slice up to the end, byte 576, takes in the multi-byte
  // characters, and moving its start by one byte moves each of them by one within its step. Twenty
  // starts cover the sixteen offsets.
  for (std::size_t from = 0; from < 20; ++from) {
    for (const std::size_t to : {from, from + 15, from + 16, from + 17, from + 33, text.size()}) {
      const std::string_view s = std::string_view(text).substr(from, to - from);
      ASSERT_EQ(responses_stream::text_chars(s), core::code_point_count(s)) << from << " " << to;
    }
  }
  // Past 255 steps of sixteen bytes, and every byte one character or none.
  for (const std::string_view piece : {"\xE2\x82\xAC", "a", "\xDF\xBF"}) {
    // 9600 bytes are 600 steps, more than a one-byte count per step could hold. The expected
    // numbers of characters are 3200, 9600 and 4800.
    std::string many;
    while (many.size() < 16 * 600) {
      many += piece;
    }
    EXPECT_EQ(responses_stream::text_chars(many), core::code_point_count(many));
  }
}

// Events are read into the compact document and built without the request's tools a response
// repeats: the frames are those of the same stream without them.
TEST(ResponsesStream, ToolsARepeatedResponseCarriesChangeNoFrame) {
  const std::string tools =
      R"([{"type":"function","name":"f","parameters":{"type":"object","properties":{"a":{"type":"string"}}}},{"type":"web_search"}])";
  // with_tools puts the list into the response object only; the deltas have no such object and
  // stay as they are.
  auto stream = [&](std::vector<std::string_view> events, bool with_tools) {
    std::string body;
    for (std::string_view e : events) {
      std::string text(e);
      if (const std::size_t at = text.find("\"response\":{"); with_tools && at != text.npos) {
        // Twelve is the length of "response":{ with its quotes, so the list goes in right behind
        // the brace. The comma added after it needs the object to have another member, which the
        // responses below do.
        text.insert(at + 12, R"("tools":)" + tools + ",");
      }
      body += ev(text);
    }
    return body;
  };
  // Three ways a response object is read: at the start and end of a stream, alone and replayed
  // whole, and in a failure.
  const std::vector<std::vector<std::string_view>> transcripts = {
      {R"({"type":"response.created","response":{"id":"resp_1","model":"m"}})",
       R"({"type":"response.output_text.delta","item_id":"msg","output_index":0,"content_index":0,"delta":"hi"})",
       R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[{"type":"message","id":"msg","content":[{"type":"output_text","text":"hi there"}]}],"usage":{"input_tokens":3,"output_tokens":2}}})"},
      {R"({"type":"response.completed","response":{"id":"resp_2","model":"m","status":"completed","output":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":\"x\"}"}]}})"},
      {R"({"type":"response.created","response":{"id":"resp_3","model":"m"}})",
       R"({"type":"response.failed","response":{"id":"resp_3","status":"failed","error":{"message":"no","code":"server_error"}}})"},
  };
  for (const auto& events : transcripts) {
    EXPECT_EQ(run_all_ways(stream(events, true)), run_all_ways(stream(events, false)))
        << events.back();
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// Delta events read where they stand give the frames the document road gives (a data line
// opening with a space is read by the document reader alone), for plain and escaped strings,
// every kind of member value, and texts that are not the flat form or not JSON at all.
TEST(ResponsesStream, DeltasReadInPlaceGiveTheFramesOfTheDocumentRoad) {
  const std::string_view head[] = {
      R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5","status":"in_progress"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[]}})",
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})",
      R"({"type":"response.content_part.added","item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":""}})",
  };
  // The list departs from the plain form in many ways. Some texts repeat a member, even type,
  // where both roads must pick the same one; some give the output index as 01, 1.0, -1 or
  // 18446744073709551616, which is one more than 64 bits hold; others have white space, nested
  // values, an incomplete UTF-8 character or a missing end. The reading in place must arrive at
  // the frames of the document reader for each of them.
  const std::string_view deltas[] = {
      R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"think \"q\""})",
      R"({"type":"response.reasoning_text.delta","item_id":"rs_1","output_index":0,"text":"by text"})",
      R"({"type":"response.reasoning.delta","item_id":"rs_1","output_index":0,"delta":null,"text":"null delta"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"plain","logprobs":[],"obfuscation":"x"})",
      R"({"type":"response.output_text.delta","sequence_number":12,"item_id":"msg_1","output_index":1,"content_index":0,"delta":" \\ \n\t\/\u00e9\ud83d\ude00"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":" 模型 naïve"})",
      "{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"delta\":\"bad \xc3\"}",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":01,"content_index":0,"delta":"zero"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1.0,"content_index":0,"delta":"float"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":18446744073709551616,"content_index":0,"delta":"big"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":-1,"content_index":0,"delta":"negative"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"dup","delta":"licate"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"x","delta":null})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"content_index":3,"delta":"moved"})",
      R"({"type":"response.output_text.delta","item_id":"other","output_index":1,"content_index":0,"item_id":"msg_1","delta":"id"})",
      R"({"type":"response.output_text.done","type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"typed"})",
      R"({"type":"response.output_text.delta","type":"response.reasoning_text.delta","item_id":"rs_1","output_index":0,"delta":"retyped"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":7})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"x","logprobs":[1]})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"x","extra":{"a":1}})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"x","t":true,"f":false})",
      R"({"type":"response.output_text.delta", "item_id":"msg_1","output_index":1,"content_index":0,"delta":"spaced"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"open)",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"x"}})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"output_index":1,"content_index":0,"delta":"many"})",
      R"({"type":"response.output_text.delta","item_id":"other","content_index":0,"delta":"no place"})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":2,"call_id":"call_1","name":"shell","delta":"{\"cmd\":"})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":2,"delta":"\"ls\"}"})",
      R"({})",
      R"({"type":"response.output_text.delta"})",
  };
  // Strings with every short escape (copied as they stand or decoded), the escapes the writer
  // writes otherwise, and strings only the full reader may take or refuse; and the end of a text
  // part, read in place too.
  const std::string_view escapes[] = {
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"\b\f\r\"\\ \/ a\\/b"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"\\u0041 \\"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"\u0041\u00e9 and \/"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"bad \x escape"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"lone \ud800"})",
      "{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"delta\":\"raw\ttab\"}",
      R"({"type":"response.output_text.delta","item_id":"msg_\u0031","output_index":1,"content_index":0,"delta":"escaped id"})",
      R"({"type":"response.output_text.delta","item_id":"msg\"1","output_index":1,"content_index":0,"delta":"other id"})",
      R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"delta":"\"why\"\n\\ \u00e9"})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":2,"delta":"{\"p\":\"a\/b\",\"q\":\"\\\\\"}"})",
      R"({"type":"response.output_text.done","item_id":"msg_1","output_index":1,"content_index":0,"text":"done \"text\" \/"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"after done"})",
      R"({"type":"response.output_text.done","output_index":1,"content_index":0,"text":7})",
      R"({"type":"response.output_text.done","item_id":"msg_1","output_index":1,"content_index":0,"text":"","part":null})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":2,"delta":"part 2"})",
      R"({"type":"response.output_text.done","item_id":"msg_1","output_index":1,"content_index":2,"text":"part 2 énd"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":3,"delta":"part 3"})",
      R"({"type":"response.output_text.done","item_id":"msg_1","output_index":1,"content_index":3})",
      R"({"type":"response.output_text.delta","delta":"keyless"})",
      R"({"type":"response.output_text.done","text":"keyless end"})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":1,"delta":"part 1"})",
      R"({"type":"response.output_text.done","item_id":"msg_1","output_index":1,"content_index":1,"text":"part 1","annotations":[]})",
      R"({"type":"response.output_item.added","output_index":4,"item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"Read"}})",
      R"({"type":"response.function_call_arguments.done","item_id":"fc_2","output_index":4,"arguments":"{\"file_path\":\"\/tmp\/a\",\"limit\":\"5\"}"})",
      R"({"type":"response.output_item.added","output_index":5,"item":{"type":"function_call","id":"fc_3","call_id":"call_3","name":"shell"}})",
      R"({"type":"response.function_call_arguments.done","item_id":"fc_3","output_index":5,"arguments":null,"name":"shell"})",
      R"({"type":"response.output_item.added","output_index":6,"item":{"type":"function_call","id":"fc_4","call_id":"call_4","name":"shell"}})",
      R"({"type":"response.function_call_arguments.done","item_id":"fc_4","output_index":6,"arguments":"{\"cmd\":\"a\\\"b\"}"})",
      R"({"type":"response.function_call_arguments.done","item_id":"fc_4","output_index":6,"arguments":"{}"})",
  };
  // A search declared and started holds text and frames: the same reading with text held.
  const std::string search_head =
      R"({"type":"response.output_item.added","output_index":3,"item":{"type":"web_search_call","id":"ws_1","status":"in_progress"}})";
  const std::string_view search_tail[] = {
      R"({"type":"response.output_item.done","output_index":3,"item":{"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q"}}})",
      R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[]}})",
  };
  // With a search the text is held, so the same deltas also pass through the held-text records
  // instead of going straight out.
  for (const bool searching : {false, true}) {
    SCOPED_TRACE(searching ? "with a search" : "without a search");
    std::string fast;
    std::string by_document;
    for (const std::string_view h : head) {
      fast += "data: " + std::string(h) + "\n\n";
      by_document += "data: " + std::string(h) + "\n\n";
    }
    if (searching) {
      fast += "data: " + search_head + "\n\n";
      by_document += "data: " + search_head + "\n\n";
    }
    // Both lists go into one stream, so state is carried from one event to the next: a delta read
    // differently would change not only its own frame but possibly also what follows, such as the
    // text found missing at a done event.
    for (const auto& list : {std::span<const std::string_view>(deltas),
                             std::span<const std::string_view>(escapes)}) {
      for (const std::string_view d : list) {
        // The lines are framed by hand, not with ev, which would parse and rewrite the text and so
        // remove the differences under test.
        fast += "data: " + std::string(d) + "\n\n";
        // SSE takes one space off after the colon, so the second space here becomes part of the
        // data. It changes nothing in the meaning of the JSON, only the road on which the event is
        // read.
        by_document += "data:  " + std::string(d) + "\n\n";
      }
    }
    if (searching) {
      // The search's result and the terminal event let the held text go.
      for (const std::string_view e : search_tail) {
        fast += "data: " + std::string(e) + "\n\n";
        by_document += "data: " + std::string(e) + "\n\n";
      }
    }
    const Options o{.tool_name = searching ? std::optional<std::string>("web_search")
                                           : std::nullopt};
    const auto frames = run({fast}, o);
    EXPECT_EQ(frames, run({by_document}, o));
    // Two conversions that failed at the first event would agree as well; the count shows that the
    // stream went on.
    EXPECT_GT(frames.size(), 30u);
    std::string joined;
    for (const auto& f : frames) {
      joined += f;
    }
    if (searching) {
      // The held text's ends went out with the text they end.
      EXPECT_NE(joined.find("keyless end"), std::string::npos) << joined;
    }
  }
}

// The end of a function_call or message item read from the compact document against the value
// road, from the same state: the frames of the event and of what follows (late deltas to the
// same call and text, and the upstream's end), which show any record left behind or dropped.
TEST(ResponsesStreamHandlers, OutputItemDoneFromTheDocumentMatchesTheValueRoad) {
  const std::string added =
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"shell"}})";
  const std::string added_read =
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"Read"}})";
  // Without an item id the call can be found only by its place or as the current one.
  const std::string added_no_id =
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"call_1","name":"shell"}})";
  // The arguments stop short of the closing brace, and limit is a number written as a string. A
  // Read call left in this state has text that is not yet valid JSON when its done item arrives.
  const std::string delta =
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{\"file_path\":\"\/tmp\/a\",\"limit\":\"5\""})";
  const std::string args_done =
      R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":"{\"cmd\":\"ls\"}"})";
  const std::string msg_added =
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_1","content":[]}})";
  const std::string msg_delta =
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"Hel"})";
  const std::string search_added =
      R"({"type":"response.output_item.added","output_index":2,"item":{"type":"web_search_call","id":"ws_1"}})";
  // The rows vary how the done item finds its call, by id, by the event's item_id, by place or as
  // the current one, and where the arguments come from. Others repeat a member or change the
  // item's type, so the document reader must not settle on a kind at the first type it meets. The
  // message rows set the final text against the streamed Hel: as a longer text, the same text or
  // another one.
  const struct {
    const char* name;
    std::vector<std::string> before;
    std::string done;
    bool search = false;
  } rows[] = {
      {"after its arguments' end", {added, delta, args_done},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{\"cmd\":\"ls\"}"}})"},
      {"deltas, no arguments' end", {added, delta},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{\"other\":1}"}})"},
      {"no deltas, item arguments", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{\"cmd\":\"a\\\"b \u00e9\"}"}})"},
      {"no deltas, empty arguments", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":""}})"},
      {"no deltas, arguments not a string", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":{"cmd":"ls"}}})"},
      {"Read with deltas and item arguments", {added_read, delta},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{\"file_path\":\"\/b\",\"offset\":\"2\"}"}})"},
      {"Read with deltas, empty arguments", {added_read, delta},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":""}})"},
      {"item id before the event's", {added},
       R"({"type":"response.output_item.done","item_id":"fc_9","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{}"}})"},
      {"Read with deltas only", {added_read, delta},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1"}})"},
      {"id from the event", {added},
       R"({"type":"response.output_item.done","item_id":"fc_1","item":{"type":"function_call","arguments":"{}"}})"},
      {"item id not a string", {added},
       R"({"type":"response.output_item.done","item_id":"fc_1","output_index":0,"item":{"type":"function_call","id":7,"arguments":"{}"}})"},
      {"an unknown id, found by place", {added_no_id},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_9","arguments":"{}"}})"},
      {"no id, no place: the current call", {added_no_id},
       R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":"{}"}})"},
      {"never added", {},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{}"}})"},
      {"done twice",
       {added,
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{}"}})"},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{\"again\":1}"}})"},
      {"repeated arguments, the last kept", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":"{\"first\":1}","arguments":"{\"last\":1}"}})"},
      {"repeated id, the last kept", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fc_1","type":"function_call","id":"fc_9","arguments":"{}"}})"},
      {"repeated type, function_call last", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","type":"function_call","id":"fc_1","arguments":"{}"}})"},
      {"repeated type, message last", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","type":"message","id":"fc_1","content":[]}})"},
      {"a reasoning item", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[]}})"},
      {"item not an object", {added},
       R"({"type":"response.output_item.done","output_index":0,"item":"function_call"})"},
      {"message extending the streamed text", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello \"x\" é","annotations":[]}]}})"},
      {"message as streamed", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hel"}]}})"},
      {"message not extending the streamed text", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Other"}]}})"},
      {"message parts of every kind", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello"},{"type":"refusal","refusal":"No."},{"type":"output_text","text":""},{"type":"output_text","text":7},{"type":"other","text":"x"},{"text":"untyped"},"not a part",{"type":"output_text","text":"Second"},{"type":"refusal","text":"wrong member"}]}})"},
      {"message by id alone", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello"}]}})"},
      {"message by place alone", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","content":[{"type":"output_text","text":"Hello"}]}})"},
      {"message after keyless text",
       {msg_added, R"({"type":"response.output_text.delta","delta":"Hel"})"},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello"}]}})"},
      {"message never streamed", {},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello"}]}})"},
      {"message content not a list", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":{"type":"output_text","text":"Hello"}}})"},
      {"message annotations not a list", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello","annotations":"x"}]}})"},
      {"message with annotations", {msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello","annotations":[{"type":"url_citation","url":"https://a.example","title":"A"}]}]}})"},
      {"message while a search holds text", {search_added, msg_added, msg_delta},
       R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello"}]}})", true},
  };
  // Arguments for a call that may be done already; what becomes of them depends on the records the
  // done event left.
  const std::string late =
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"late"})";
  const auto by_value = [&](responses_stream::ResponsesStreamState& s, const std::string& text,
                            responses_stream::Frames& out) {
    const json::Value event = J(text);
    responses_stream::dispatch_responses_event(s, event.value("type", ""), event, out);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = responses_stream::new_stream_state(
        std::nullopt, row.search ? std::optional<std::string>("web_search") : std::nullopt);
    responses_stream::Frames before;
    // The earlier events are handled as values for both sides, so a difference can come only from
    // the done event.
    for (const auto& e : row.before) {
      by_value(start, e, before);
    }
    // The two states must share nothing: a part common to both copies would let one way of reading
    // influence the other.
    responses_stream::ResponsesStreamState s_value = start;
    responses_stream::ResponsesStreamState s_doc = start;
    responses_stream::Frames value_frames;
    responses_stream::Frames doc_frames;
    by_value(s_value, row.done, value_frames);
    auto doc = json::Document::parse(row.done);
    ASSERT_TRUE(doc.has_value());
    responses_stream::dispatch_responses_event(s_doc, "response.output_item.done", doc->root(),
                                               doc_frames);
    EXPECT_EQ(doc_frames, value_frames);
    // Compared before the later events, so that a wrong record is reported where it arises, even
    // if no frame shows it.
    const auto tool_records = [](const responses_stream::ResponsesStreamState& s) {
      return std::tuple(s.content_seen, s.next_block_index, s.current_text_block,
                        s.streamed_text.keyless_text, s.tool_use_seen, s.current_tool_block,
                        s.open_blocks, s.stopped_blocks,
                        s.tool_block_by_item_id, s.tool_name_by_block, s.tool_arguments_by_block,
                        s.tool_blocks_with_deltas);
    };
    EXPECT_EQ(tool_records(s_doc), tool_records(s_value));
    // Both states get the same later events, handled as values, and their frames are added to the
    // lists already compared. Late arguments, the call added again, more arguments and more text
    // lean on different records, so a fault in one of them can surface here.
    for (auto* s : {&s_value, &s_doc}) {
      responses_stream::Frames& out = s == &s_value ? value_frames : doc_frames;
      by_value(*s, late, out);
      by_value(*s, added, out);
      by_value(*s, late, out);
      by_value(*s, msg_delta, out);
      // The end of the upstream closes or reports what each state still has open.
      responses_stream::handle_upstream_end(*s, out);
    }
    EXPECT_EQ(doc_frames, value_frames);
  }
}


// The block starts written as text are the frames of their values.
TEST(ResponsesStreamFrames, BlockStartsWrittenDirectlyAreTheFramesOfTheirValues) {
  // The last index is the largest a 32-bit number holds, so the writer needs room for ten digits.
  for (const std::uint32_t index : {0u, 7u, 4294967295u}) {
    SCOPED_TRACE(index);
    // false gives a text block and true a thinking block. The frames are compared as strings, so
    // the order and spacing of the members count.
    EXPECT_EQ(responses_stream::empty_block_start_frame(index, false),
              responses_stream::block_start_frame(index, J(R"({"type":"text","text":""})")));
    EXPECT_EQ(responses_stream::empty_block_start_frame(index, true),
              responses_stream::block_start_frame(index, J(R"({"type":"thinking","thinking":""})")));
    // The third pair needs care: its id has a quote, a backslash, a line break, a tab and control
    // characters, and its name has multi-byte characters, U+2028 and DEL. The direct writer must
    // treat them as the JSON writer does.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"call_1", "get_weather"},
             {"", ""},
             {"a\"b\\c/\n\t\x01\x1f", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80 \x7f"}}) {
      json::Value tool = json::Value::object();
      tool["type"] = "tool_use";
      tool["id"] = id;
      tool["name"] = name;
      EXPECT_EQ(responses_stream::tool_use_start_frame(index, id, name, false),
                responses_stream::block_start_frame(index, tool));
      // The same object is turned into the server form, which has another type and, besides, an
      // empty input and a caller. The last argument true selects it.
      tool["type"] = "server_tool_use";
      tool["input"] = json::Value::object();
      tool["caller"] = J(R"({"type":"direct"})");
      EXPECT_EQ(responses_stream::tool_use_start_frame(index, id, name, true),
                responses_stream::block_start_frame(index, tool));
    }
  }
}

// What a later event can tell of a stream's state, for comparing two roads.
std::string state_record(const responses_stream::ResponsesStreamState& s) {
  // Puts the state into one JSON text, so a failed comparison prints both sides in readable form.
  // Of the text rows and held parts the keys are left out; a difference there can show only
  // through the later events the test sends.
  json::Value v = json::Value::object();
  const auto values = [](const auto& list) {
    json::Value out = json::Value::array();
    for (const auto& x : list) {
      out.push_back(x);
    }
    return out;
  };
  const auto pairs = [](const auto& map) {
    json::Value out = json::Value::array();
    for (const auto& [k, x] : map) {
      // Pairs are written as two-element lists, not as object members, because some keys are block
      // numbers and the keys of a JSON object must be strings.
      out.push_back(json::Value::array({json::Value(k), json::Value(x)}));
    }
    return out;
  };
  v["flags"] = values(std::vector<bool>{s.message_start_sent, s.tool_use_seen, s.buffer_text_mode,
                                        s.content_seen, s.finished});
  // An absent id is written as -, so absent and empty stay different.
  v["ids"] = values(std::vector<std::string>{s.message_id.value_or("-"),
                                             s.message_model.value_or("-"),
                                             s.overflow_search_id.value_or("-")});
  v["next"] = s.next_block_index;
  v["open"] = values(s.open_blocks);
  v["stopped"] = values(s.stopped_blocks);
  v["blocks"] = pairs(s.block_by_key);
  v["tools"] = json::Value::array({pairs(s.tool_block_by_item_id), pairs(s.tool_name_by_block),
                                   pairs(s.tool_arguments_by_block),
                                   values(s.tool_blocks_with_deltas)});
  v["searches"] = json::Value::array(
      {values(s.web_search_ids), pairs(s.search_block_by_id), pairs(s.search_id_by_block),
       pairs(s.result_block_by_search_id), values(s.seen_search_ids),
       values(s.completed_search_ids), s.web_search_requests});
  json::Value sources = json::Value::array();
  for (const auto& [id, list] : s.sources_by_search_id) {
    sources.push_back(json::Value::array({json::Value(id), values(list)}));
  }
  v["sources"] = json::Value::array({sources, pairs(s.result_by_search_id),
                                     values(s.citation_sources), values(s.seen_citation_urls)});
  v["reasoning"] = json::Value::array({pairs(s.reasoning_block_by_item_id),
                                       pairs(s.reasoning_item_by_block),
                                       pairs(s.thinking_text_by_block)});
  json::Value rows = json::Value::array();
  for (const auto& r : s.streamed_text.rows) {
    rows.push_back(r.text);
  }
  json::Value parts = json::Value::array();
  for (const auto& p : s.buffered_text.parts) {
    json::Value annotations = json::Value::array();
    for (const auto& a : p.annotations) {
      // A citation is recorded with its value, offset and sent mark, not just counted as in
      // held_state.
      annotations.push_back(json::Value::array({a.value, a.char_offset, a.sent}));
    }
    parts.push_back(json::Value::array({p.text, p.emitted_len, p.absorbed, annotations}));
  }
  v["text"] = json::Value::array({rows, s.streamed_text.keyless_text, parts,
                                  s.buffered_text.unmatched_final_text});
  // The member is there only when a message_delta is waiting, so a delta that one road forgot
  // shows as a missing member.
  if (s.pending_message_delta) {
    v["pending"] = responses_stream::message_delta_event(*s.pending_message_delta);
  }
  v["dropped"] = s.dropped.summary();
  return json::dump_compact(v);
}

// Each event handled from its compact document gives, from the same state, the frames and the
// state its value gives, and the same frames for what follows.
TEST(ResponsesStreamHandlers, EventsReadFromTheDocumentMatchTheValueRoad) {
  // Leaves Hel in the records, the beginning of both Hello and the longer text of the message
  // below.
  const std::string text =
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"Hel"})";
  const std::string search_added =
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws_1"}})";
  const std::string reasoning_added =
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[]}})";
  const std::string summary =
      R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"delta":"Thin"})";
  // Of the six sources two repeat one URL, one has an empty URL, one a number for it and one is a
  // plain string; the last has a page_age. Both roads must keep the same ones.
  const std::string search_item =
      R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q \"x\"","queries":["a"],"url":"https://u.example","sources":[{"type":"url","url":"https://a.example","title":"A"},{"url":"https://a.example"},{"url":""},{"url":7},"x",{"url":"https://b.example","page_age":"2d"}]}})";
  const std::string failed_search =
      R"({"type":"web_search_call","id":"ws_2","status":"failed","error":{"code":"rate_limit","message":"Slow down"}})";
  // The first citation covers characters 6 up to 9, which is the [A] of the text, so brackets
  // already stand at the cited place. Its URL is also a source of ws_1, there with the title A.
  // The other annotations lack a title or a URL, are of another type or are no object at all, and
  // a refusal part follows the text.
  const std::string message =
      R"({"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello [A] and B","annotations":[{"type":"url_citation","url":"https://a.example","title":"Better A","start_index":6,"end_index":9},{"type":"url_citation","url":"https://c.example","title":""},{"type":"url_citation","url":""},{"type":"file_citation","url":"https://d.example"},"x"]},{"type":"refusal","refusal":"No."}]})";
  const auto done = [](std::string_view item, int at = 0) {
    return fmt::format(R"({{"type":"response.output_item.done","output_index":{},"item":{}}})", at,
                       item);
  };
  const auto terminal = [](std::string_view type, std::string_view response) {
    return fmt::format(R"({{"type":"{}","response":{}}})", type, response);
  };
  // The rest is pasted in behind the output and has to begin with a comma when it is not empty.
  // The response repeats a tools list, which the document reader must step over to reach the
  // output.
  const auto completed = [&](std::string_view output, std::string_view rest) {
    return terminal("response.completed",
                    fmt::format(R"({{"id":"resp_1","model":"gpt-5","status":"completed","tools":[{{"type":"function","name":"f"}}],"output":{}{}}})",
                                output, rest));
  };
  const std::string usage = R"(,"usage":{"input_tokens":12,"output_tokens":3,"input_tokens_details":{"cached_tokens":4}})";
  // Each row prepares a state, then handles one event on both roads. The malformed events matter
  // as much as the good ones: an output index of 1.5 or -1, usage that is a string or a list, a
  // response that is a number or missing. There the lookups on a value and on a document could
  // fall back differently, and the fallback decides the frames.
  const struct {
    const char* name;
    std::vector<std::string> before;
    std::string event;
    bool search = false;
    // With a limit of 1, the second search of a row is the one refused.
    std::optional<std::uint64_t> max_uses = std::nullopt;
  } rows[] = {
      {"created with usage", {},
       R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5","usage":{"input_tokens":5}}})"},
      {"created without a response", {}, R"({"type":"response.created","id":"r","model":7})"},
      {"created with usage not an object", {},
       R"({"type":"response.created","response":{"id":"r","usage":[1]}})"},
      {"created twice", {R"({"type":"response.created","response":{"id":"a"}})"},
       R"({"type":"response.created","response":{"id":"b"}})"},
      {"error event", {text},
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Too many"}})"},
      {"error event of code and blank message", {},
       R"({"type":"error","error":{"code":"server_error","message":"  "}})"},
      {"error event as a string", {}, R"({"type":"error","error":"quota"})"},
      {"error event with its message at the top", {}, R"({"type":"error","message":"boom"})"},
      {"response.failed", {text},
       R"({"type":"response.failed","response":{"status":"failed","error":{"message":"bad","code":"c"}}})"},
      {"added reasoning", {}, reasoning_added},
      {"added reasoning without id", {},
       R"({"type":"response.output_item.added","output_index":3,"item":{"type":"reasoning"}})"},
      {"added reasoning without id or place", {},
       R"({"type":"response.output_item.added","item":{"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]}})"},
      {"added function call after text", {text},
       R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","id":"fc_1","call_id":"call \"1\"","name":"shell"}})"},
      {"added function call by place", {},
       R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","name":7}})"},
      {"added function call already done",
       {R"({"type":"response.output_item.added","item_id":"fc_1","item":{"type":"function_call","call_id":"c","name":"n"}})",
        R"({"type":"response.output_item.done","item_id":"fc_1","item":{"type":"function_call","arguments":"{}"}})"},
       R"({"type":"response.output_item.added","item_id":"fc_1","item":{"type":"function_call","call_id":"c","name":"n"}})"},
      {"added search, declared", {text}, search_added, true},
      {"added search, not declared", {text}, search_added},
      {"added search beyond max uses", {search_added, done(search_item)},
       R"({"type":"response.output_item.added","output_index":1,"item":{"type":"web_search_call","id":"ws_2"}})",
       true, 1},
      {"added message while a search holds text", {search_added, text},
       R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_2"}})",
       true},
      {"added item of no type", {}, R"({"type":"response.output_item.added","item":{"type":5}})"},
      {"added function call at a fractional place", {},
       R"({"type":"response.output_item.added","output_index":1.5,"item":{"type":"function_call","name":"n"}})"},
      {"added reasoning at a negative place", {},
       R"({"type":"response.output_item.added","output_index":-1,"item":{"type":"reasoning"}})"},
      {"added without an item", {}, R"({"type":"response.output_item.added"})"},
      {"reasoning done after its deltas", {reasoning_added, summary},
       done(R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Thinking"},{"type":"reasoning_text","text":" more"},{"type":"other","text":"x"},{"text":"y"}],"encrypted_content":"enc","status":"completed"})")},
      {"reasoning done without deltas", {},
       done(R"({"encrypted_content":"e","summary":[{"type":"summary_text","text":"S \u00e9"}],"type":"reasoning","id":"rs_9"})")},
      {"reasoning done of no summary, empty encrypted content", {reasoning_added},
       done(R"({"type":"reasoning","id":"rs_1","summary":"none","encrypted_content":""})")},
      {"reasoning done twice",
       {reasoning_added, done(R"({"type":"reasoning","id":"rs_1","summary":[]})")},
       done(R"({"type":"reasoning","id":"rs_1","encrypted_content":"e"})")},
      {"search done with sources", {search_added}, done(search_item), true},
      {"search done, not declared", {search_added}, done(search_item)},
      {"search done without its added event", {text}, done(search_item, 4), true},
      {"search done that failed", {search_added}, done(failed_search, 1), true},
      {"search done with an error string and no id", {},
       done(R"({"type":"web_search_call","status":"in_progress","error":"Invalid query"})", 2), true},
      {"search done beyond max uses", {search_added, done(search_item)}, done(failed_search, 1),
       true, 1},
      {"message done while a search holds text", {search_added, done(search_item), text},
       done(message, 1), true},
      {"message done with citations, no search", {text}, done(message, 1)},
      {"message done, text held without keys",
       {search_added, R"({"type":"response.output_text.delta","delta":"Hello"})"},
       done(message, 1), true},
      {"item of another kind done", {}, done(R"({"type":"image_generation_call","result":"x"})")},
      {"terminal with usage after text", {text},
       completed(R"([{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello"}]}])",
                 usage)},
      {"terminal without usage", {text},
       completed(R"([{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello"}]}])",
                 "")},
      {"terminal with usage not an object", {text}, completed("[]", R"(,"usage":"none")")},
      {"terminal with searches and citations", {search_added, done(search_item), text},
       completed(fmt::format("[{},{},{},{}]", search_item, failed_search, message,
                             R"({"type":"web_search_call","action":{"query":"late"}})"),
                 usage),
       true},
      {"terminal with searches beyond max uses", {text},
       completed(fmt::format("[{},{},{}]", search_item, failed_search, message), usage), true, 1},
      {"terminal with citations and no search", {text}, completed(fmt::format("[{}]", message), usage)},
      {"terminal with text held without keys",
       {search_added, R"({"type":"response.output_text.delta","delta":"Hello"})"},
       completed(fmt::format("[{}]", message), usage), true},
      {"terminal after a tool call", {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"c","name":"n"}})"},
       completed(R"([{"type":"function_call","id":"fc_1","arguments":"{}"}])", usage)},
      {"terminal replayed whole", {},
       completed(fmt::format("[{},{}]", R"({"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"e"})",
                             message),
                 usage)},
      {"terminal replayed after created, without status",
       {R"({"type":"response.created","response":{"id":"resp_1"}})"},
       terminal("response.incomplete",
                R"({"id":"resp_1","output":[{"type":"message","content":[{"type":"output_text","text":"Hi"}]}],"incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":3,"output_tokens":2}})")},
      {"terminal incomplete with zero usage and no content", {reasoning_added},
       terminal("response.incomplete",
                R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[],"usage":{"input_tokens":0,"output_tokens":0}})")},
      {"terminal incomplete with usage", {text},
       terminal("response.incomplete",
                R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[],"usage":{"input_tokens":9,"output_tokens":4}})")},
      {"terminal incomplete for content filtering", {reasoning_added},
       terminal("response.incomplete",
                R"({"incomplete_details":{"reason":"content_filter"},"usage":{"input_tokens":0}})")},
      {"terminal incomplete, details not an object", {reasoning_added},
       terminal("response.incomplete", R"({"incomplete_details":["max_tokens"],"output":[]})")},
      {"terminal that failed", {text},
       terminal("response.completed", R"({"status":"failed","error":{"message":"Upstream died"}})")},
      {"terminal cancelled", {text}, terminal("response.completed", R"({"status":"cancelled"})")},
      {"terminal with an error and no status", {text},
       terminal("response.completed", R"({"error":"oops","output":[]})")},
      {"terminal with a null error", {text},
       terminal("response.completed", R"({"error":null,"status":"completed","output":[]})")},
      {"terminal of output not a list", {text},
       terminal("response.completed", R"({"status":"completed","output":{"type":"message"}})")},
      {"terminal whose response is not an object", {text}, terminal("response.completed", "7")},
      {"terminal without a response", {text},
       R"({"type":"response.completed","status":"completed","output":[],"usage":{"input_tokens":1}})"},
      {"terminal without a response, first", {},
       R"({"type":"response.incomplete","output":[{"type":"message","content":[{"type":"output_text","text":"Hi"}]}],"tools":[]})"},
  };
  // The driver sends no event to a finished state, so this helper does not either. Events after an
  // error or a terminal event are thus left out on both sides alike.
  const auto by_value = [](responses_stream::ResponsesStreamState& s, const std::string& event,
                           responses_stream::Frames& out) {
    const json::Value v = J(event);
    if (!s.finished) {
      responses_stream::dispatch_responses_event(s, v.value("type", ""), v, out);
    }
  };
  // Continues the streamed Hel to Hello more, the text the later terminal event has, so a state
  // with the right records has nothing of it left to send at the end.
  const std::string later_text =
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"lo more"})";
  const std::string later_terminal =
      completed(fmt::format("[{}]", R"({"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello more"}]})"), usage);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = responses_stream::new_stream_state(
        row.max_uses, row.search ? std::optional<std::string>("web_search") : std::nullopt);
    responses_stream::Frames before;
    for (const auto& e : row.before) {
      by_value(start, e, before);
    }
    // A finished state would get no further event in a real stream, so a row that started from one
    // would prove nothing.
    ASSERT_FALSE(start.finished);
    const json::Value event = J(row.event);
    const std::string type = event.value("type", "");
    // read_on_document tells which event types take the document road. A row of another type would
    // compare a path that the answer says is not taken.
    ASSERT_TRUE(responses_stream::read_on_document(type));
    auto doc = json::Document::parse(row.event);
    ASSERT_TRUE(doc.has_value());
    responses_stream::ResponsesStreamState s_value = start;
    responses_stream::ResponsesStreamState s_doc = start;
    responses_stream::Frames value_frames;
    responses_stream::Frames doc_frames;
    // The returned flag is kept for both roads, since the caller must be told the same as well as
    // get the same frames.
    const bool value_stop =
        responses_stream::dispatch_responses_event(s_value, type, event, value_frames);
    const bool doc_stop =
        responses_stream::dispatch_responses_event(s_doc, type, doc->root(), doc_frames);
    EXPECT_EQ(doc_stop, value_stop);
    EXPECT_EQ(doc_frames, value_frames);
    EXPECT_EQ(state_record(s_doc), state_record(s_value));
    // The later events can bring out what state_record leaves out, such as the keys of text rows.
    // Where the row's event finished the state, both are skipped and only the end of the upstream
    // is handled.
    for (auto* s : {&s_value, &s_doc}) {
      responses_stream::Frames& out = s == &s_value ? value_frames : doc_frames;
      by_value(*s, later_text, out);
      by_value(*s, later_terminal, out);
      responses_stream::handle_upstream_end(*s, out);
    }
    EXPECT_EQ(doc_frames, value_frames);
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
