/*
 * Feeds hand-written Chat Completions SSE transcripts to the streaming converter and checks the
 * Anthropic events that come out. A body is built from data lines, cut into pieces and run through
 * two converters, one drained as an event list at the end and one drained as text after each
 * piece. The event grammar checker then accepts or rejects the result, and a test compares
 * payloads, event types, short sketches or whole frames. Tests that call run directly feed their
 * own pieces, while run_all_ways repeats the transcript under many cuts and demands the same
 * events each time.
 */
#include "proxy/converters/chat_stream_to_anthropic.hpp"

#include <gtest/gtest.h>

#include "anthropic_event_checker.hpp"
#include "convert_cases.hpp"
#include "cut_short_streams.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/sse.hpp"
#include "stream_cuts.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::check_anthropic_events;

// One data line; JSON fixtures written over several lines are made compact first.
std::string data_line(std::string_view payload) {
  // The [DONE] marker is not valid JSON, so it fails the parse and goes out unchanged. Anything
  // that parses is written again in compact form, which loses the original spacing, so tests that
  // depend on the exact bytes of a chunk must build their line by hand.
  auto parsed = json::parse(payload);
  return "data: " + (parsed ? json::dump_compact(*parsed) : std::string(payload)) + "\n\n";
}

// End closes the input with end(), as when the upstream finishes its body. Fail closes it with
// fail(), as when the transport breaks, and should lead to an error event.
enum class Ending { End, Fail };

// The events one by one; the same stream taken as one text after each piece (as the byte stream
// takes it) must be those events joined.
std::vector<std::string> run(const std::vector<std::string>& pieces, Ending ending = Ending::End) {
  // Two converters get the same pieces because draining is part of what is tested: s keeps its
  // events until the end, while joined is emptied after every piece. No requested model is given,
  // so message_start carries the upstream's model name.
  ChatToAnthropicStream s(std::nullopt);
  ChatToAnthropicStream joined(std::nullopt);
  std::string text;
  for (const auto& p : pieces) {
    s.feed(p);
    joined.feed(p);
    text += joined.take_output();
  }
  if (ending == Ending::Fail) {
    s.fail("connection reset");
    joined.fail("connection reset");
  } else {
    s.end();
    joined.end();
  }
  // A last drain is needed after end() or fail(), since closing the input can itself produce
  // events, such as the closing message_delta and message_stop, or the error event.
  text += joined.take_output();
  std::vector<std::string> events = s.take_events();
  std::string expected;
  for (const auto& e : events) {
    expected += e;
  }
  // Text taken piecemeal must not lose, repeat or reorder anything compared with the event list,
  // whatever the moments at which it was taken.
  EXPECT_EQ(text, expected);
  return events;
}

// The transcript fed whole, byte by byte and at seeded random cuts gives one output, which is
// a well-formed Anthropic event sequence.
std::vector<std::string> run_all_ways(const std::string& body, Ending ending = Ending::End,
                                      std::size_t longest = 9) {
  // The lambda is run once for each way of cutting the body, and the results must agree. Large
  // bodies pass a bigger longest so that the random cuts do not break them into a huge number of
  // tiny pieces.
  const auto whole = testing::same_for_every_cut<std::vector<std::string>>(
      body, [&](const std::vector<std::string>& pieces) { return run(pieces, ending); }, 7,
      longest);
  // The checker answers with an empty string when the sequence is well formed and with a
  // description otherwise, so comparing with "" prints the reason on failure.
  EXPECT_EQ(check_anthropic_events(whole), "");
  return whole;
}

// Event names with their compact payloads, for readable expectations.
std::vector<std::string> payloads(const std::vector<std::string>& events) {
  std::vector<json::Value> parsed;
  // The checker also hands back the JSON payload of each event through its second argument, in
  // event order, so a position in parsed is the position of the event.
  EXPECT_EQ(check_anthropic_events(events, &parsed), "");
  std::vector<std::string> out;
  for (const auto& p : parsed) {
    out.push_back(json::dump_compact(p));
  }
  return out;
}

// Usage comes in a chunk of its own after the finish chunk, so message_start has to go out with
// zero counts. The message_delta is held back past the finish until it can report the real
// figures, here 10 input and 2 output tokens.
TEST(ChatStreamToAnthropic, PlainAnswerWithLateUsage) {
  const std::string body =
      data_line(
          R"({"id":"c1","model":"m","choices":[{"delta":{"role":"assistant","content":"Hel"}}]})") +
      data_line(R"({"id":"c1","choices":[{"delta":{"content":"lo"}}]})") +
      data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
      data_line(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})") +
      data_line("[DONE]");
  EXPECT_EQ(
      payloads(run_all_ways(body)),
      (std::vector<std::string>{
          R"({"type":"message_start","message":{"id":"c1","type":"message","role":"assistant","model":"m","usage":{"input_tokens":0,"output_tokens":0}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
          R"({"type":"content_block_stop","index":0})",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":10,"output_tokens":2}})",
          R"({"type":"message_stop"})"}));
}

// A chunk with an empty choices array is read as a document, any other by a parse: each text
// below gives the events of the same chunk written with "choices": [] (which goes to the
// parse), before the first content chunk, between two of them and after the finish chunk.
TEST(ChatStreamToAnthropic, ChunksWithoutChoicesReadAsTheirParse) {
  // Each text must contain "choices":[] written without a space, because the loop below rewrites
  // that spelling. The set covers a late id and model, cache counts under different member names,
  // counts of the wrong type, null and array usage, repeated usage and choices keys, an empty
  // choices array nested inside another member, a document missing its last brace, and an array at
  // the top level.
  const std::vector<std::string> chunks = {
      R"({"id":"c9","model":"late","choices":[],"usage":{"prompt_tokens":900,"completion_tokens":450}})",
      R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":20,"cache_write_tokens":7}}})",
      R"({"choices":[],"usage":{"prompt_tokens":50,"cache_read_input_tokens":4,"cache_creation_input_tokens":3,"prompt_cache_hit_tokens":9}})",
      R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"input_tokens_details":{"cache_write_tokens":"x"}}})",
      R"({"choices":[],"usage":null,"id":7,"model":["m"]})",
      R"({"choices":[],"usage":[{"prompt_tokens":3}]})",
      R"({"choices":[],"usage":{"prompt_tokens":1},"usage":{"completion_tokens":6}})",
      R"({"choices":[],"choices":[{"delta":{"content":"late"},"finish_reason":"length"}],"usage":{"prompt_tokens":8}})",
      R"({"choices":[{"delta":{"content":"x"}}],"extra":{"choices":[]},"usage":{"prompt_tokens":8}})",
      R"({"choices":[],"id":"é \u00e9","usage":{"prompt_tokens":8,"details":{"choices":[]}}})",
      R"({"choices":[],"usage":{"prompt_tokens":8})",
      R"([{"choices":[]}])",
  };
  const std::string content =
      data_line(R"({"id":"c1","model":"m","choices":[{"delta":{"content":"Hi"}}]})");
  const std::string finish = data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  for (const std::string& chunk : chunks) {
    SCOPED_TRACE(chunk);
    std::string parsed = chunk;
    // The search text is 12 characters long, and only its first occurrence gets the extra space. A
    // chunk without it would make find return npos and replace throw, so a new entry in the list
    // has to keep the exact spelling.
    parsed.replace(parsed.find(R"("choices":[])"), 12, R"("choices": [])");
    // Guards the comparison itself: if the rewrite changed nothing, both streams would be
    // identical and the test would pass without testing anything.
    ASSERT_NE(parsed, chunk);
    for (const int at : {0, 1, 2}) {
      const auto stream = [&](const std::string& c) {
        // The line is joined by hand because data_line would write the chunk compactly, removing
        // the very space that tells the two spellings apart and any repeated keys with it.
        const std::string line = "data: " + c + "\n\n";
        // Usage seen before, which a chunk without usage must leave as it is.
        return data_line(R"({"choices":[],"usage":{"prompt_tokens":77,"completion_tokens":1}})") +
               (at == 0 ? line : "") + content + (at == 1 ? line : "") + content + finish +
               (at == 2 ? line : "") + data_line("[DONE]");
      };
      // Only equality between the two readings is asked for, so an odd or broken chunk may have
      // any effect as long as both spellings have the same one.
      EXPECT_EQ(run({stream(chunk)}), run({stream(parsed)})) << "at " << at;
    }
  }
}

// Covers block numbering as well as parsing. The null id becomes an empty string, and
// reasoning_content wins over reasoning in the same delta. The text inside the think tags joins
// the thinking block already open at index 0, and the line breaks after the closing tag are
// dropped, so the text block starts with "ok".
TEST(ChatStreamToAnthropic, ReasoningThinkTagsAndTools) {
  // reasoning_content, think tags split across deltas, interleaved parallel calls, arguments
  // before id and name, an ill-typed chunk member, no [DONE].
  const std::string body =
      data_line(
          R"({"id":null,"choices":[{"delta":{"reasoning_content":"r1","reasoning":"ignored"}}],
               "usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":30},"completion_tokens":5}})") +
      data_line(R"({"choices":[{"delta":{"content":"<thi"}}]})") +
      data_line(R"({"choices":[{"delta":{"content":"nk>plan</think>\n\nok"}}]})") +
      data_line(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"b\""}}]}}]})") +
      data_line(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t0","function":{"name":"A","arguments":""}}]}}]})") +
      data_line(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"t1","function":{"name":"B","arguments":":2}"}},
                                                   {"index":0,"function":{"arguments":"{}"}}]}}]})") +
      data_line(R"({"choices":[{"finish_reason":"tool_calls"}]})");
  // Usage came with the first chunk, so message_start already shows 100 - 30 = 70 input tokens and
  // 30 cache reads, with output held at 0 until message_delta. Upstream call 1 sends arguments
  // first but has no id or name, so they are held; call 0 is named earlier and takes block 2, and
  // call 1 takes block 3 and then releases its held part. With no [DONE], end() closes the message
  // because a finish reason was seen.
  EXPECT_EQ(
      payloads(run_all_ways(body)),
      (std::vector<std::string>{
          R"({"type":"message_start","message":{"id":"","type":"message","role":"assistant","model":"","usage":{"input_tokens":70,"output_tokens":0,"cache_read_input_tokens":30}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"r1"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"plan"}})",
          R"({"type":"content_block_stop","index":0})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"ok"}})",
          R"({"type":"content_block_stop","index":1})",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t0","name":"A"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t1","name":"B"}})",
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"b\""}})",
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":":2}"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
          R"({"type":"content_block_stop","index":2})",
          R"({"type":"content_block_stop","index":3})",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":70,"output_tokens":5,"cache_read_input_tokens":30}})",
          R"({"type":"message_stop"})"}));
}

// Shows what each kind of ending adds. [DONE] stops open blocks and sends message_stop, but
// without a finish reason there is no message_delta. A plain end() without a finish adds nothing,
// so the client can tell that the answer was cut. A failure first releases the held blanks as a
// text delta, then sends the error with no block stop in between.
TEST(ChatStreamToAnthropic, Endings) {
  struct Case {
    const char* name;
    std::string body;
    Ending ending;
    std::vector<std::string> types;
  } cases[] = {
      {"[DONE] first", data_line("[DONE]"), Ending::End, {"message_stop"}},
      {"[DONE] without finish",
       data_line(R"({"choices":[{"delta":{"content":"a"}}]})") + data_line("[DONE]"),
       Ending::End,
       {"message_start", "content_block_start", "content_block_delta", "content_block_stop",
        "message_stop"}},
      {"end without finish leaves the message open",
       data_line(R"({"choices":[{"delta":{"content":"a"}}]})"),
       Ending::End,
       {"message_start", "content_block_start", "content_block_delta"}},
      {"upstream error after held text",
       data_line(R"({"choices":[{"delta":{"content":"  "}}]})"),
       Ending::Fail,
       {"message_start", "content_block_start", "content_block_delta", "error"}},
      {"force-started call without id and name",
       data_line(
           R"({"choices":[{"delta":{"tool_calls":[{"index":4,"function":{"arguments":"{}"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
           data_line("[DONE]"),
       Ending::End,
       {"message_start", "content_block_start", "content_block_delta", "content_block_stop",
        "message_delta", "message_stop"}},
  };
  for (const auto& c : cases) {
    std::vector<json::Value> parsed;
    const auto events = run_all_ways(c.body, c.ending);
    // run_all_ways has already checked the sequence; this second call is there to fill parsed,
    // from which the event types are read.
    EXPECT_EQ(check_anthropic_events(events, &parsed), "") << c.name;
    std::vector<std::string> types;
    for (const auto& p : parsed) {
      types.push_back(p.at("type").get<std::string>());
    }
    EXPECT_EQ(types, c.types) << c.name;
  }
  // A call that reaches the finish without an id or a name is still started, with a made-up id
  // built from its upstream index, 4 giving tool_call_4, and a fixed tool name. Position 1 is its
  // block start, right after message_start.
  const auto forced = run_all_ways(
      data_line(
          R"({"choices":[{"delta":{"tool_calls":[{"index":4,"function":{"arguments":"{}"}}]}}]})") +
      data_line(R"({"choices":[{"finish_reason":"tool_calls"}]})"));
  EXPECT_NE(forced[1].find(R"("id":"tool_call_4","name":"unknown_tool")"), std::string::npos);
  const auto failed =
      run_all_ways(data_line(R"({"choices":[{"delta":{"content":"x"}}]})"), Ending::Fail);
  // The reason given to fail() in run reaches the client behind a fixed prefix, in the last event
  // of the stream.
  EXPECT_NE(failed.back().find(R"("message":"Stream error: connection reset")"), std::string::npos);
}

// Upstreams that repeat, reorder or outlive their events: the client still gets one well-formed
// message, whatever the cuts.
// Whatever ends the stream, every block opened is stopped before the message ends (run_all_ways
// checks it).
TEST(ChatStreamToAnthropic, StreamsCutShortStopTheirOpenBlocksBeforeTheEnd) {
  for (const auto& c : testing::chat_streams_cut_short()) {
    SCOPED_TRACE(c.name);
    // The shared cases state whether the transport itself breaks, and that decides between fail()
    // and end().
    const auto events = run_all_ways(c.body, c.transport_fails ? Ending::Fail : Ending::End);
    ASSERT_FALSE(events.empty());
  }
}

// Rests on two rules: the finish chunk closes the open blocks at once, but message_delta waits for
// [DONE] or the end of input. Content that arrives in between can therefore still open a block
// under the next free index, and the first stop reason is the one that is sent.
TEST(ChatStreamToAnthropic, OutOfOrderUpstreamsKeepTheClientGrammar) {
  const std::string first = data_line(
      R"({"id":"c1","model":"m","choices":[{"delta":{"role":"assistant","content":"a"}}]})");
  const std::string text_b = data_line(R"({"choices":[{"delta":{"content":"b"}}]})");
  const std::string call = data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t0","function":{"name":"A","arguments":"{\"x\":"}}]}}]})");
  // Carries no id or name, so it can only continue upstream call 0. Once the finish has closed
  // that call, the part has no open block to go to and is dropped, leaving the client with the
  // unfinished arguments {"x":.
  const std::string more_args = data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})");
  const std::string late_call = data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"t1","function":{"name":"B","arguments":"{}"}}]}}]})");
  const std::string stop = data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const std::string tool_stop =
      data_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  const std::string done = data_line("[DONE]");
  // The expected lists use the short sketch form of events, such as "0 text_delta: a" for a delta
  // in block 0. In the last case no blank line stands between the data lines, so [DONE] sits
  // inside a single SSE event: the line before it must still be converted, and the lines after it
  // ignored.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  } cases[] = {
      {"a repeated first chunk starts the message once",
       first + first + stop + done,
       {"message_start", "start 0 text", "0 text_delta: a", "0 text_delta: a", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
      {"arguments after the finish closed their call are dropped",
       call + tool_stop + more_args + done,
       {"message_start", "start 0 tool_use t0 A", "0 input_json_delta: {\"x\":", "stop 0",
        "message_delta \"tool_use\"", "message_stop"}},
      {"text after the finish opens a block of its own",
       first + stop + text_b + done,
       {"message_start", "start 0 text", "0 text_delta: a", "stop 0", "start 1 text",
        "1 text_delta: b", "stop 1", "message_delta \"end_turn\"", "message_stop"}},
      {"a call named after the finish gets the next block",
       call + tool_stop + late_call + done,
       {"message_start", "start 0 tool_use t0 A", "0 input_json_delta: {\"x\":", "stop 0",
        "start 1 tool_use t1 B", "1 input_json_delta: {}", "stop 1", "message_delta \"tool_use\"",
        "message_stop"}},
      {"a second finish keeps the first stop reason",
       first + stop + tool_stop + done,
       {"message_start", "start 0 text", "0 text_delta: a", "stop 0", "message_delta \"end_turn\"",
        "message_stop"}},
      {"chunks after [DONE] in the same read are not read",
       first + done + text_b + stop,
       {"message_start", "start 0 text", "0 text_delta: a", "stop 0", "message_stop"}},
      {"[DONE] between the data lines of one event",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: [DONE]\n" + text_b + stop,
       {"message_start", "start 0 text", "0 text_delta: a", "stop 0", "message_stop"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::sketch_anthropic_events(run_all_ways(c.body)), c.expected) << c.name;
  }
}

// A model can get stuck writing blanks inside tool arguments. The converter counts white-space
// characters in a row for a call and drops the call's further arguments once the run reaches 500.
// The number of argument deltas that got through shows where it stopped; the opening "{" is the
// first of them.
TEST(ChatStreamToAnthropic, WhitespaceLoopStopsTheCall) {
  const std::string start = data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"n","arguments":"{"}}]}}]})");
  // Makes a chunk that continues call 0 with the given arguments. The text is set on the JSON
  // value, so control characters are escaped by the writer and not by the caller.
  auto args = [](std::string text) {
    json::Value chunk =
        testing::J(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{}}]}}]})");
    chunk["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = text;
    return data_line(json::dump_compact(chunk));
  };
  auto deltas = [](const std::vector<std::string>& events) {
    return std::count_if(events.begin(), events.end(), [](const std::string& e) {
      return e.find("input_json_delta") != std::string::npos;
    });
  };
  // 499 blanks keep streaming; one more aborts; a character in between resets the count.
  EXPECT_EQ(deltas(run_all_ways(start + args(std::string(499, ' ')) + args("x"), Ending::End, 400)),
            3);
  // 499 + 1 blanks reach the limit. The chunk that reaches it is not passed on, and neither is the
  // "x" after it, which leaves the "{" and the 499 blanks: two deltas.
  EXPECT_EQ(deltas(run_all_ways(start + args(std::string(499, ' ')) + args(" ") + args("x"),
                                Ending::End, 400)),
            2);
  // There are 600 blanks in total but no run longer than 300, because the "x" starts the count
  // again. All four parts arrive.
  EXPECT_EQ(deltas(run_all_ways(
                start + args(std::string(300, ' ')) + args("x") + args(std::string(300, ' ')),
                Ending::End, 400)),
            4);
  // Every white-space character counts, ASCII or not; a zero-width space is not one.
  std::string mixed = std::string(200, '\t') + std::string(200, '\n') + "\v\f\r";
  // Brings the run to 200 + 200 + 3 + 96 = 499 characters. The ideographic space takes three bytes
  // in UTF-8, so a count of bytes instead of characters would pass the limit too early and fail
  // the last check.
  for (int i = 0; i < 96; ++i) {
    mixed += "\u3000";
  }
  // The no-break space is the 500th blank and stops the call. In the check after this one the
  // zero-width space breaks the run, so the blank that follows it counts as the first of a new
  // one.
  EXPECT_EQ(
      deltas(run_all_ways(start + args(mixed) + args("\u00a0") + args("x"), Ending::End, 400)), 2);
  EXPECT_EQ(
      deltas(run_all_ways(start + args(mixed) + args("\u200b") + args(" "), Ending::End, 400)), 4);
}

TEST(ChatStreamToAnthropic, HostileStringsTravelExactly) {
  // Mixes characters that JSON must escape (quote, backslash, control characters) with a line
  // separator and an emoji outside the basic plane, then adds 1 MiB of filler so that long strings
  // are handled too.
  const std::string hostile =
      std::string("q\"b\\c\x01\x1f\u2028 emoji \U0001F600 ") + std::string(1 << 20, 'z');
  json::Value chunk = testing::J(
      R"({"choices":[{"delta":{"content":"","tool_calls":[{"index":0,"function":{}}]}}]})");
  chunk["id"] = hostile;
  chunk["choices"][0]["delta"]["content"] = hostile;
  chunk["choices"][0]["delta"]["tool_calls"][0]["id"] = hostile;
  chunk["choices"][0]["delta"]["tool_calls"][0]["function"]["name"] = hostile;
  chunk["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = hostile;
  std::vector<json::Value> parsed;
  // Large pieces: the body is over 5 MB.
  const auto events = run_all_ways(data_line(json::dump_compact(chunk)) + data_line("[DONE]"),
                                   Ending::End, 1 << 16);
  ASSERT_EQ(check_anthropic_events(events, &parsed), "");
  // One chunk holds both text and a call, so the positions are fixed: 0 is message_start, 1 to 3
  // are the text block's start, delta and stop, 4 is the tool block's start and 5 its arguments.
  EXPECT_EQ(parsed[0]["message"]["id"], hostile);
  EXPECT_EQ(parsed[2]["delta"]["text"], hostile);
  EXPECT_EQ(parsed[4]["content_block"]["id"], hostile);
  EXPECT_EQ(parsed[4]["content_block"]["name"], hostile);
  EXPECT_EQ(parsed[5]["delta"]["partial_json"], hostile);
}

// Content chunks that repeat one shape (read with their escapes left as they stand) give the
// events of the same texts in chunks of other shapes (each read and decoded in full): texts
// copied as they stand, texts with \/ written again, texts the think-tag splitter reads.
TEST(ChatStreamToAnthropic, RepeatedChunksGiveTheEventsOfChunksReadInFull) {
  // These are the insides of JSON strings, still escaped, and not decoded texts. Several streams
  // split a think tag over two chunks or put blanks around it, so that the tag splitter has to
  // work on escaped input.
  const std::vector<std::vector<std::string>> streams = {
      {R"(plain)", R"(a \"q\" b\\c\nd\te)", R"(\b\f\r)", "", R"(x \/ y)", R"(é 模型 \"\/\")",
       R"(end\n)"},
      {R"(<thi)", R"(nk>\"deep\"\n)", R"(thought \/ more</th)", R"(ink>\n\nanswer \"a\")",
       R"(tail \\ \/)"},
      {R"(<think>)", R"(\t)", R"(</think>)", R"(\n)", R"(ok)"},
      {R"(\n\n  )", R"(<think>x</think>)", R"(y\"z)"},
  };
  for (const auto& texts : streams) {
    std::string repeated, varied;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Pasted together as raw text, because data_line would rewrite escapes such as \/ before the
      // converter saw them.
      const std::string tail = R"(","choices":[{"index":0,"delta":{"content":")" + texts[i] +
                               R"("}}]})";
      repeated += "data: {\"id\":\"c1" + tail + "\n\n";
      // The growing id gives every chunk a different beginning, so none repeats the shape of the
      // one before it. The first chunk adds no "x", so both streams start with id "c1", and the
      // later ids do not show in the events.
      varied += "data: {\"id\":\"c1" + std::string(i, 'x') + tail + "\n\n";
    }
    const std::string end = data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
                            data_line("[DONE]");
    EXPECT_EQ(run_all_ways(repeated + end), run_all_ways(varied + end)) << texts[1];
  }
}

// Ill-formed UTF-8 from the upstream reaches the tool as the SSE buffer decodes it, in every
// kind of chunk (the repeated text chunks, a first chunk, reasoning, tool call parts), however
// the bytes are cut.
TEST(ChatStreamToAnthropic, IllFormedBytesArriveAsTheBufferDecodesThem) {
  // The four texts hold a byte that UTF-8 does not use, a lead byte without its continuation, a
  // four-byte character cut short, and a lone continuation byte followed by an encoded surrogate.
  // The first literal is split in two because the "b" would otherwise be read as another hex digit
  // of \xff.
  const std::string bad[] = {"a\xff" "b", "\xe2\x28\xa1 x", "cut \xf0\x9f\x98", "\x80 \xed\xa0\x80"};
  std::string body;
  for (const std::string& b : bad) {
    body += "data: {\"id\":\"c" + b + "\",\"model\":\"m" + b +
            "\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + b + " \\\"q\\\"\"}}]}\n\n";
  }
  for (const std::string& b : bad) {
    body += "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"" +
            b + "\"}}]}\n\n";
  }
  body += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t" + bad[0] +
          "\",\"function\":{\"name\":\"n" + bad[1] + "\",\"arguments\":\"{\\\"" + bad[2] +
          "\\\":1}\"}}]}}]}\n\n";
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
  const auto events = run_all_ways(body);
  // Decoding the whole body beforehand must change nothing. If a cut inside a broken sequence were
  // handled differently from the sequence in one piece, the two results would differ.
  EXPECT_EQ(events, run_all_ways(sse_decode(body)));
  // What the converter writes is well-formed UTF-8 (the stream monitor reads it unchecked).
  for (const std::string& e : events) {
    EXPECT_TRUE(core::is_valid_utf8(e)) << e;
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// Each chunk brings 33 MiB of arguments, 34603008 bytes. One fits under the cap of 67108864, while
// two make 69206016 and pass it, so the converter must still be open after the first feed and
// finished after the second, without end() or fail() being called.
TEST(ChatStreamToAnthropic, KeptStateIsCapped) {
  // Arguments of a call that never names itself are held back; beyond the cap the stream ends
  // with one error event.
  json::Value chunk =
      testing::J(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{}}]}}]})");
  chunk["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] =
      std::string(33u << 20, 'a');
  const std::string line = "data: " + json::dump_compact(chunk) + "\n\n";
  ChatToAnthropicStream s;
  s.feed(line);
  EXPECT_FALSE(s.finished());
  s.feed(line);
  ASSERT_TRUE(s.finished());
  const auto events = s.take_events();
  EXPECT_EQ(check_anthropic_events(events), "");
  // The error has to be the last event, and its message names the cap in bytes, so changing the
  // limit means changing this text too.
  EXPECT_NE(
      events.back().find(
          R"({"type":"error","error":{"type":"stream_error","message":"Upstream stream exceeds 67108864 bytes of conversion state"}})"),
      std::string::npos);
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// Text deltas of plain chunks copied from the chunk as they stand are the frames the writer
// writes from the text read: escapes it writes otherwise (\/, \u) included. Each chunk is sent
// twice, so that the second is read as the first one's shape.
TEST(ChatStreamToAnthropic, TextCopiedFromTheChunkIsTheWrittenFrame) {
  const std::string_view texts[] = {
      "plain words",  "",           R"(q\"b\\c)",          R"(\n\t\b\f\r)",
      R"(a\/b \/)",   R"(x\\/y)",   R"(\u00e9 \ud83d\ude00)", R"(\\u0041)",
      "模型 naïve →", R"(end\\)",
  };
  // Arguments come after a chunk that opens the call's block.
  const std::string open_call =
      R"(data: {"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f"}}]}}]})"
      "\n\n";
  for (const std::string_view text : texts) {
    for (const std::string_view member : {"content", "reasoning_content", "reasoning", "arguments"}) {
      const bool arguments = member == "arguments";
      const std::string line = testing::chat_text_event("c", member, text);
      const std::string body = (arguments ? open_call : "") + line + line + "data: [DONE]\n\n";
      // Wrapping the text in quotes makes it a JSON string, and parsing that gives the decoded
      // text from which the reference frame is written.
      const std::string decoded = json::parse("\"" + std::string(text) + "\"")->get<std::string>();
      const bool thinking = member.starts_with("reasoning");
      std::string expected;
      // Index 0 is right in every round: a body opens just one block, either the text or thinking
      // block of the member under test or the tool block started by open_call.
      append_block_delta_frame(expected, 0,
                               arguments ? "input_json_delta"
                               : thinking ? "thinking_delta"
                                          : "text_delta",
                               arguments ? "partial_json"
                               : thinking ? "thinking"
                                          : "text",
                               decoded);
      std::vector<std::string> deltas;
      for (const std::string& e : run({body})) {
        if (e.starts_with("event: content_block_delta")) {
          deltas.push_back(e);
        }
      }
      // An empty argument text is a delta of its own; an empty text is none.
      const std::size_t want = decoded.empty() && !arguments ? 0 : 2;
      ASSERT_EQ(deltas.size(), want) << member << " " << text;
      for (const std::string& d : deltas) {
        EXPECT_EQ(d, expected) << member << " " << text;
      }
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// Every frame the converter writes straight from its parts (block starts and stops, deltas) is
// "event: {type}\ndata: {compact JSON}\n\n", its data written as the compact writer writes it:
// blocks past index 9, and tool ids and names that need escapes, quoted raw or with \u and \/.
TEST(ChatStreamToAnthropic, FramesAreTheCompactTextOfTheirEvents) {
  std::string body;
  // Reasoning and text take turns, and each change of kind closes the open block and opens
  // another, so six rounds make twelve blocks with indexes 0 to 11. That takes the index into two
  // digits.
  for (int i = 0; i < 6; ++i) {
    body += testing::chat_text_event("c", "reasoning_content", R"(think \"deep\"\n)");
    body += testing::chat_text_event("c", "content", R"(say \u00e9 \/ 模型)");
  }
  const char* const calls[] = {
      R"({"index":0,"id":"call_\"q\"\\x","function":{"name":"f\u0001\/g","arguments":"{\"a\""}})",
      R"({"index":1,"id":"call_é😀\u2028","function":{"name":"t\tab","arguments":""}})",
      R"({"index":0,"function":{"arguments":":1}"}})",
  };
  for (const char* call : calls) {
    body += data_line(std::string(R"({"id":"c","choices":[{"delta":{"tool_calls":[)") + call +
                      "]}}]}");
  }
  body += data_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
          data_line("[DONE]");
  const auto events = run_all_ways(body);
  // message_start, twelve blocks of three, two calls' starts and three deltas, two stops, the end.
  ASSERT_EQ(events.size(), 1 + 12 * 3 + 2 + 3 + 2 + 2u);
  for (const std::string& e : events) {
    ASSERT_TRUE(e.starts_with("event: ") && e.ends_with("\n\n")) << e;
    const std::size_t data = e.find("\ndata: ");
    ASSERT_NE(data, std::string::npos) << e;
    // The separator "\ndata: " is 7 characters and the closing blank line adds 2, so the payload
    // starts at data + 7 and is size - data - 9 long.
    const std::string_view payload = std::string_view(e).substr(data + 7, e.size() - data - 9);
    const auto value = json::parse(payload);
    ASSERT_TRUE(value.has_value()) << e;
    EXPECT_EQ(e.substr(7, data - 7), (*value)["type"].get<std::string>()) << e;
    // Parsing the payload and writing it again must give the same bytes, which fails on any
    // difference in escapes or spacing between the frame code and the compact writer.
    EXPECT_EQ(payload, json::dump_compact(*value)) << e;
  }
  // The message's own frames: ids and model names that need escapes, a requested model, usage
  // with and without cache counts, usage that came early, late or not at all.
  const char* const names[] = {R"("c\"1\\é\u2028\/x")", R"("plain")"};
  // Each non-empty entry starts with a comma so that it can be pasted behind an earlier member.
  // The parse further down skips that comma with usage + 1.
  const char* const usages[] = {
      "",
      R"(,"usage":{"prompt_tokens":12,"completion_tokens":3})",
      R"(,"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4},"cache_creation_input_tokens":2})",
  };
  for (const char* name : names) {
    for (const char* usage : usages) {
      for (const bool early : {true, false}) {
        for (const std::optional<std::string>& requested :
             {std::optional<std::string>(), std::optional<std::string>("claude \"x\" 模型")}) {
          // The object is left open here so that choices and, for the early case, usage can follow
          // before the closing brace is added. The same name serves as id and model, so both
          // members are tested with escapes.
          const std::string head = std::string(R"({"id":)") + name + R"(,"model":)" + name;
          std::string stream = data_line(head + R"(,"choices":[{"delta":{"content":"hi"}}])" +
                                         (early ? usage : "") + "}") +
                               data_line(R"({"choices":[{"delta":{},"finish_reason":"length"}]})");
          // Late usage travels in a chunk with empty choices after the finish, the form that is
          // read without a full parse. An empty usage entry adds no chunk, so its early and late
          // rounds send the same stream.
          if (!early && *usage != '\0') {
            stream += data_line(std::string(R"({"choices":[])") + usage + "}");
          }
          stream += data_line("[DONE]");
          // The usage as the answer's own converter makes it.
          json::Value counted = json::Value{{"input_tokens", 0}, {"output_tokens", 0}};
          if (*usage != '\0') {
            const auto given = json::parse(std::string("{") + (usage + 1) + "}");
            counted = anthropic_usage_from_chat(&(*given)["usage"]);
          }
          // message_start can only report what the first chunk brought: input and cache counts if
          // usage was early, otherwise a bare zero. Its output count is 0 in both cases, even when
          // the first chunk already gave 3.
          json::Value started = early ? counted : json::Value{{"input_tokens", 0}};
          started["output_tokens"] = 0;
          ChatToAnthropicStream s(requested);
          s.feed(stream);
          s.end();
          for (const std::string& e : s.take_events()) {
            const std::size_t data = e.find("\ndata: ");
            ASSERT_NE(data, std::string::npos) << e;
            const std::string_view payload = std::string_view(e).substr(data + 7, e.size() - data - 9);
            const auto value = json::parse(payload);
            ASSERT_TRUE(value.has_value()) << e;
            EXPECT_EQ(payload, json::dump_compact(*value)) << e;
            EXPECT_EQ(e.substr(7, data - 7), (*value)["type"].get<std::string>()) << e;
            if ((*value)["type"] == "message_start") {
              // A requested model replaces the upstream's name in message_start; without one, the
              // upstream's own name must come through decoded.
              EXPECT_EQ((*value)["message"]["model"],
                        requested ? json::Value(*requested) : *json::parse(name));
              EXPECT_EQ(json::dump_compact((*value)["message"]["usage"]),
                        json::dump_compact(started));
            }
            if ((*value)["type"] == "message_delta") {
              // The final counts must not depend on when usage arrived, so early and late streams
              // are held to the same value.
              EXPECT_EQ(json::dump_compact((*value)["usage"]), json::dump_compact(counted));
            }
          }
        }
      }
    }
  }
  std::vector<json::Value> parsed;
  ASSERT_EQ(check_anthropic_events(events, &parsed), "");
  // Returns to the events of the first body. Position 0 is message_start and block k ends at
  // position 3 + 3k, so position 36 is the stop of block 11. The first call follows with its start
  // at 37 and a delta at 38, which puts the second call's start at 39.
  EXPECT_EQ(parsed[36]["index"], 11);
  EXPECT_EQ(parsed[37]["content_block"]["id"], "call_\"q\"\\x");
  EXPECT_EQ(parsed[37]["content_block"]["name"], "f\x01/g");
  EXPECT_EQ(parsed[39]["content_block"]["id"], "call_é😀\u2028");
}

}  // namespace
}  // namespace tallowby::proxy::converters
