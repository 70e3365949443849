// Anthropic event streams as Responses event streams: transcripts fed whole, byte by byte and in
// random pieces give the same events, every output passes the Responses event checker, and a
// complete stream ends listing the same items as the replay of the message it streamed.

#include "proxy/converters/codex_anthropic_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "convert_cases.hpp"
#include "core/json_doc.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_to_responses.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/rewriters/codex_compaction.hpp"
#include "responses_event_checker.hpp"
#include "stream_cuts.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

std::string ev(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

const std::string kStart = ev(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],"usage":{"input_tokens":7,"output_tokens":1}}})");
const std::string kStop = ev("message_stop", R"({"type":"message_stop"})");
std::string block_start(int i, std::string_view block) {
  return ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                       R"(,"content_block":)" + std::string(block) + "}");
}
std::string delta(int i, std::string_view d) {
  return ev("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                       R"(,"delta":)" + std::string(d) + "}");
}
std::string block_stop(int i) {
  return ev("content_block_stop",
            R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
}
std::string message_delta(std::string_view stop) {
  return ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" +
                                 std::string(stop) + R"("},"usage":{"output_tokens":12}})");
}
std::string text_delta(int i, std::string_view t) {
  return delta(i, R"({"type":"text_delta","text":")" + std::string(t) + R"("})");
}
std::string args_delta(int i, std::string_view t) {
  return delta(i,
               json::dump_compact(json::Value{{"type", "input_json_delta"}, {"partial_json", t}}));
}

const ToolContext& tools() {
  static const ToolContext t = build_tool_context(J(R"({"tools":[
      {"type":"function","name":"shell"},{"type":"custom","name":"apply_patch"},{"type":"tool_search"},
      {"type":"namespace","name":"ns","tools":[{"type":"function","name":"x"}]}]})"));
  return t;
}

struct RunOptions {
  const ToolContext* tools = nullptr;  // tools() when null
  std::size_t limit = kConversionStateLimit;
  std::optional<std::string> failure = std::nullopt;  // the upstream fails with it at the end
  testing::ResponsesCheckOptions check = {};
};

// The events one by one; the same stream taken as one text after each piece (as the byte stream
// takes it) must be those events joined.
std::vector<std::string> run(const std::vector<std::string>& pieces, const RunOptions& o) {
  AnthropicToResponsesStream s(o.tools != nullptr ? *o.tools : tools(), o.limit);
  AnthropicToResponsesStream joined(o.tools != nullptr ? *o.tools : tools(), o.limit);
  std::vector<std::string> events;
  std::string text;
  auto take = [&] {
    for (auto& e : s.take_events()) {
      events.push_back(std::move(e));
    }
    for (std::string c; !(c = joined.take_output()).empty();) {
      text += c;
    }
  };
  for (const auto& p : pieces) {
    s.feed(p);
    joined.feed(p);
    take();
  }
  if (o.failure) {
    s.fail(*o.failure);
    joined.fail(*o.failure);
  } else {
    s.end();
    joined.end();
  }
  take();
  std::string expected;
  std::vector<std::string> out;
  for (auto& e : events) {
    expected += e;
    out.push_back(testing::blank_compaction_id(std::move(e)));
  }
  EXPECT_EQ(testing::blank_compaction_id(text), testing::blank_compaction_id(expected));
  return out;
}

// Fed whole, byte by byte and at seeded random cuts, the transcript gives one output, which is a
// well-ordered Responses stream.
std::vector<std::string> run_all_ways(const std::string& body, const RunOptions& o = {}) {
  const auto whole = testing::same_for_every_cut<std::vector<std::string>>(
      body, [&](const std::vector<std::string>& pieces) { return run(pieces, o); }, 1, 40);
  EXPECT_EQ(testing::check_responses_events(whole, nullptr, o.check), "");
  return whole;
}

std::vector<json::Value> datas(const std::vector<std::string>& events) {
  std::vector<json::Value> out;
  for (const auto& e : events) {
    out.push_back(J(sse_fields(std::string_view(e).substr(0, e.size() - 2)).joined_data()));
  }
  return out;
}

std::string types(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& d : datas(events)) {
    out += (out.empty() ? "" : " ") + d["type"].get<std::string>();
  }
  return out;
}

const json::Value& terminal_response(const std::vector<std::string>& events) {
  static json::Value last;
  last = datas(events).back()["response"];
  return last;
}

struct Transcript {
  const char* name;
  std::string body;
  const char* terminal;  // event type, then the response's status
  bool complete;         // ends with message_stop: compare with the replay of the aggregate
  // Thinking without a signature: its reasoning item is finished without a replay, and it keeps
  // its output index in the stream, so the ids after it differ from the whole answer's
  // conversion.
  bool unsigned_thinking = false;
};

std::vector<Transcript> transcripts() {
  const std::string thinking = block_start(0, R"({"type":"thinking","thinking":""})") +
                               delta(0, R"({"type":"thinking_delta","thinking":"Let me "})") +
                               delta(0, R"({"type":"thinking_delta","thinking":"think ☃"})") +
                               delta(0, R"({"type":"signature_delta","signature":"sig"})") +
                               block_stop(0);
  return {
      {"text",
       kStart + block_start(0, R"({"type":"text","text":""})") + text_delta(0, "Hel") +
           ev("ping", R"({"type":"ping"})") + text_delta(0, "lo") + block_stop(0) +
           message_delta("end_turn") + kStop,
       "response.completed completed", true},
      {"thinking then text",
       kStart + thinking + block_start(1, R"({"type":"text","text":""})") + text_delta(1, "Done") +
           block_stop(1) + message_delta("end_turn") + kStop,
       "response.completed completed", true},
      {"tools",
       kStart + block_start(0, R"({"type":"tool_use","id":"t1","name":"shell","input":{}})") +
           args_delta(0, R"({"cmd":)") + args_delta(0, R"( ["ls"], "b": 1.0})") + block_stop(0) +
           block_start(1, R"({"type":"tool_use","id":"t2","name":"apply_patch","input":{}})") +
           args_delta(1, R"({"input":"*** Begin\n"})") + block_stop(1) +
           block_start(2, R"({"type":"tool_use","id":"t3","name":"Read","input":{}})") +
           args_delta(2, R"({"pages":"","file":"a"})") + block_stop(2) +
           block_start(3, R"({"type":"tool_use","id":"t4","name":"ns__x","input":{"q":1}})") +
           block_stop(3) +
           block_start(4, R"({"type":"tool_use","id":"t5","name":"tool_search","input":{}})") +
           args_delta(4, R"({"query":"git"})") + block_stop(4) +
           block_start(5, R"({"type":"tool_use","id":"t6","name":"unknown","input":{}})") +
           args_delta(5, "   ") + block_stop(5) + message_delta("tool_use") + kStop,
       "response.completed completed", true},
      {"hosted search",
       kStart +
           block_start(0, R"({"type":"server_tool_use","id":"s","name":"web_search","input":{}})") +
           block_stop(0) +
           block_start(1, R"({"type":"web_search_tool_result","tool_use_id":"s","content":[]})") +
           block_stop(1) + block_start(2, R"({"type":"text","text":""})") + text_delta(2, "Found") +
           delta(2, R"({"type":"citations_delta","citation":{"url":"u"}})") + block_stop(2) +
           message_delta("end_turn") + kStop,
       "response.completed completed", true},
      {"token limit after text",
       kStart + block_start(0, R"({"type":"text","text":""})") + text_delta(0, "Hi") +
           block_stop(0) + message_delta("max_tokens") + kStop,
       "response.completed incomplete", true},
      {"token limit after thinking only", kStart + thinking + message_delta("max_tokens") + kStop,
       "response.incomplete incomplete", true},
      {"cut after text",
       kStart + block_start(0, R"({"type":"text","text":""})") + text_delta(0, "Hi"),
       "response.completed incomplete", false},
      {"cut inside arguments",
       kStart + block_start(0, R"({"type":"tool_use","id":"t1","name":"shell","input":{}})") +
           args_delta(0, R"({"cmd":)"),
       "response.completed incomplete", false},
      {"cut after start", kStart, "response.failed failed", false},
      {"delta without stop",
       kStart + block_start(0, R"({"type":"text","text":""})") + text_delta(0, "Hi") +
           block_stop(0) + message_delta("end_turn"),
       "response.completed completed", false},
      {"error event",
       kStart + block_start(0, R"({"type":"text","text":""})") + text_delta(0, "Hi") +
           block_stop(0) +
           ev("error",
              R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
           text_delta(0, "ignored"),
       "response.failed failed", false},
      {"unsigned thinking",
       kStart + block_start(0, R"({"type":"thinking","thinking":""})") +
           delta(0, R"({"type":"thinking_delta","thinking":"hm"})") + block_stop(0) +
           block_start(1, R"({"type":"text","text":""})") + text_delta(1, "ok") + block_stop(1) +
           message_delta("end_turn") + kStop,
       "response.completed completed", true, true},
      {"event name without type in data",
       kStart +
           "event: content_block_start\ndata: "
           "{\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n" +
           "data: {\"type\":\"content_block_delta\",\"index\":0,\n" +
           "data: \"delta\":{\"type\":\"text_delta\",\"text\":\"two lines\"}}\n\n" +
           "data: not json\n\n" + block_stop(0) + kStop,
       "response.completed completed", false},
  };
}

TEST(CodexAnthropicStream, SplitsGiveIdenticalCheckedEvents) {
  for (const auto& t : transcripts()) {
    const auto whole =
        run_all_ways(t.body);
    const auto data = datas(whole);
    ASSERT_FALSE(data.empty()) << t.name;
    EXPECT_EQ(data.back()["type"].get<std::string>() + " " +
                  data.back()["response"]["status"].get<std::string>(),
              t.terminal)
        << t.name;
  }
}

// Every item the client is told of is done before the response ends and listed in it, in every
// order the upstream opens and stops its blocks (or leaves them open), however the stream ends.
TEST(CodexAnthropicStream, EveryItemAddedIsDoneBeforeTheEndInEveryOrder) {
  // The reported case: thinking opened at index 1 and never stopped (nor signed), then a call,
  // then the upstream ends.
  {
    const auto events = run_all_ways(
        kStart + block_start(1, R"({"type":"thinking","thinking":""})") +
        delta(1, R"({"type":"thinking_delta","thinking":"hm"})") +
        block_start(2, R"({"type":"tool_use","id":"t1","name":"shell","input":{}})") +
        args_delta(2, R"({"cmd":"ls"})"));
    const json::Value& output = terminal_response(events)["output"];
    ASSERT_EQ(output.size(), 2u) << json::dump_compact(output);
    EXPECT_EQ(output[0]["type"], "reasoning");
    EXPECT_FALSE(output[0].contains("encrypted_content"));
    EXPECT_EQ(output[1]["type"], "function_call");
  }
  // Three blocks (text, unsigned thinking, a call), their Anthropic indexes fixed, in every
  // order of starts and stops, each stop present or missing, and three endings.
  const std::string starts[] = {
      block_start(0, R"({"type":"text","text":""})") + text_delta(0, "Hi"),
      block_start(1, R"({"type":"thinking","thinking":""})") +
          delta(1, R"({"type":"thinking_delta","thinking":"hm"})"),
      block_start(2, R"({"type":"tool_use","id":"t1","name":"shell","input":{}})") +
          args_delta(2, R"({"cmd":"ls"})")};
  const std::string endings[] = {
      message_delta("end_turn") + kStop, "",
      ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})")};
  for (int stopped = 0; stopped < 8; ++stopped) {
    // Events 0..2 start block k, 3..5 stop block k - 3.
    std::vector<int> order = {0, 1, 2};
    for (int k = 0; k < 3; ++k) {
      if ((stopped & (1 << k)) != 0) {
        order.push_back(3 + k);
      }
    }
    std::sort(order.begin(), order.end());
    do {
      bool valid = true;
      for (std::size_t i = 0; i < order.size() && valid; ++i) {
        if (order[i] >= 3) {
          valid = std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i),
                            order[i] - 3) != order.begin() + static_cast<std::ptrdiff_t>(i);
        }
      }
      if (!valid) {
        continue;
      }
      std::string body = kStart;
      for (const int e : order) {
        body += e < 3 ? starts[e] : block_stop(e - 3);
      }
      for (const std::string& end : endings) {
        const auto events = run({body + end}, {});
        EXPECT_EQ(testing::check_responses_events(events), "") << body + end;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(CodexAnthropicStream, CompleteStreamsListTheItemsOfTheirReplay) {
  for (const auto& t : transcripts()) {
    if (!t.complete) {
      continue;
    }
    auto message = aggregate_anthropic_sse(t.body);
    ASSERT_TRUE(message) << t.name << ": " << message.error();
    const auto replayed = anthropic_message_to_responses_events(*message, tools());
    EXPECT_EQ(testing::check_responses_events(replayed),
              "")
        << t.name;
    const auto streamed =
        run_all_ways(t.body);
    EXPECT_EQ(json::dump_compact(terminal_response(streamed)["output"]),
              json::dump_compact(terminal_response(replayed)["output"]))
        << t.name;
    if (t.unsigned_thinking) {
      continue;
    }
    // The whole answer names the same items as well.
    DropTally dropped;
    auto whole = anthropic_response_to_responses(*message, tools(), dropped);
    ASSERT_TRUE(whole);
    EXPECT_EQ(json::dump_compact((*whole)["output"]),
              json::dump_compact(terminal_response(streamed)["output"]))
        << t.name;
  }
}

TEST(CodexAnthropicStream, TextOnlyEventsInOrder) {
  const auto events = run_all_ways(transcripts()[0].body);
  EXPECT_EQ(types(events),
            "response.created response.in_progress response.output_item.added "
            "response.content_part.added response.output_text.delta response.output_text.delta "
            "response.output_text.done response.content_part.done response.output_item.done "
            "response.completed");
  EXPECT_EQ(json::dump_compact(terminal_response(events)),
            ordered(R"({"id":"resp_msg_1","object":"response","created_at":0,"status":"completed",
                "model":"claude-x","output":[{"id":"msg_msg_1_0","type":"message","status":"completed",
                "role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}],
                "usage":{"input_tokens":7,"output_tokens":12,"total_tokens":19,
                         "output_tokens_details":{"reasoning_tokens":0}}})"));
}

TEST(CodexAnthropicStream, ToolItemsAndArguments) {
  const auto events = run_all_ways(transcripts()[2].body);
  std::vector<std::string> argument_events;
  for (const auto& d : datas(events)) {
    const std::string type = d["type"];
    if (type.find("arguments") != std::string::npos ||
        type.find("custom_tool_call_input") != std::string::npos) {
      argument_events.push_back(type + " " + d["item_id"].get<std::string>());
    }
  }
  // No deltas for the custom tool and for Read; their done events still come.
  EXPECT_EQ(argument_events, (std::vector<std::string>{
                                 "response.function_call_arguments.delta fc_t1",
                                 "response.function_call_arguments.delta fc_t1",
                                 "response.function_call_arguments.done fc_t1",
                                 "response.custom_tool_call_input.done ctc_t2",
                                 "response.function_call_arguments.done fc_t3",
                                 "response.function_call_arguments.done fc_t4",
                                 "response.function_call_arguments.delta fc_t5",
                                 "response.function_call_arguments.done fc_t5",
                                 "response.function_call_arguments.delta fc_t6",
                                 "response.function_call_arguments.done fc_t6",
                             }));
  EXPECT_EQ(json::dump_compact(terminal_response(events)["output"]), ordered(R"([
      {"id":"fc_t1","type":"function_call","status":"completed","call_id":"t1","name":"shell","arguments":"{\"b\":1.0,\"cmd\":[\"ls\"]}"},
      {"id":"ctc_t2","type":"custom_tool_call","status":"completed","call_id":"t2","name":"apply_patch","input":"*** Begin\n"},
      {"id":"fc_t3","type":"function_call","status":"completed","call_id":"t3","name":"Read","arguments":"{\"file\":\"a\"}"},
      {"id":"fc_t4","type":"function_call","status":"completed","call_id":"t4","name":"x","arguments":"{\"q\":1}","namespace":"ns"},
      {"type":"tool_search_call","call_id":"t5","status":"completed","execution":"client","arguments":{"query":"git"}},
      {"id":"fc_t6","type":"function_call","status":"completed","call_id":"t6","name":"unknown","arguments":"{}"}])"));
}

TEST(CodexAnthropicStream, EarlyEndsAndFailures) {
  auto transcript = [](std::string_view name) {
    for (auto& t : transcripts()) {
      if (t.name == name) {
        return t.body;
      }
    }
    return std::string();
  };
  {
    const auto events = run_all_ways(transcript("cut inside arguments"));
    const json::Value& r = terminal_response(events);
    EXPECT_EQ(r["output"][0]["status"], "incomplete");
    EXPECT_EQ(r["incomplete_details"]["reason"], "max_output_tokens");
    EXPECT_EQ(types(events).find("function_call_arguments.done"), std::string::npos);
  }
  {
    const auto events = run_all_ways(transcript("cut after start"));
    EXPECT_EQ(types(events), "response.created response.in_progress response.failed");
    EXPECT_EQ(
        json::dump_compact(terminal_response(events)["error"]),
        ordered(
            R"({"message":"Upstream Anthropic stream ended before message_stop","type":"stream_truncated"})"));
  }
  {
    const auto events = run_all_ways(transcript("error event"));
    const json::Value& r = terminal_response(events);
    EXPECT_EQ(json::dump_compact(r["error"]),
              ordered(R"({"message":"Overloaded","type":"overloaded_error"})"));
    EXPECT_EQ(r["output"][0]["content"][0]["text"], "Hi");
  }
  {
    const auto events =
        run_all_ways(kStart + block_start(0, R"({"type":"text"})") + text_delta(0, "x"),
                     {.failure = "connection reset"});
    EXPECT_EQ(json::dump_compact(terminal_response(events)["error"]),
              ordered(R"({"message":"Stream error: connection reset","type":"stream_error"})"));
  }
  {
    // Text held for open blocks beyond the limit fails the stream instead of growing.
    std::string body = kStart + block_start(0, R"({"type":"text","text":""})");
    for (int i = 0; i < 20; ++i) {
      body += text_delta(0, std::string(100, 'a'));
    }
    const auto events = run_all_ways(body, {.limit = 1000});
    EXPECT_EQ(
        json::dump_compact(terminal_response(events)["error"]),
        ordered(
            R"({"message":"Upstream stream exceeds 1000 bytes of conversion state","type":"stream_error"})"));
  }
}

TEST(CodexAnthropicStream, JsonBodiesAreReplayed) {
  const std::string message = R"({"id":"msg_9","type":"message","model":"m","content":[
      {"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"Hi"},
      {"type":"tool_use","id":"c","name":"shell","input":{}}],"stop_reason":"tool_use",
      "usage":{"input_tokens":3,"output_tokens":4}})";
  const auto streamed = run_all_ways("\n  " + std::string(message));
  EXPECT_EQ(streamed, anthropic_message_to_responses_events(J(message), tools()));
  EXPECT_EQ(types(streamed),
            "response.created response.in_progress response.output_item.added "
            "response.reasoning_summary_part.added response.reasoning_summary_text.delta "
            "response.reasoning_summary_text.done response.reasoning_summary_part.done "
            "response.output_item.done response.output_item.added response.content_part.added "
            "response.output_text.delta response.output_text.done response.content_part.done "
            "response.output_item.done response.output_item.added "
            "response.function_call_arguments.done response.output_item.done response.completed");
  EXPECT_EQ(terminal_response(streamed)["output"][2]["arguments"], "{}");

  const auto error =
      run_all_ways(R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})");
  EXPECT_EQ(types(error), "response.failed");
  EXPECT_EQ(json::dump_compact(terminal_response(error)["error"]),
            ordered(R"({"message":"bad","type":"invalid_request_error"})"));
  EXPECT_EQ(types(anthropic_message_to_responses_events(J("[1]"), tools())), "response.failed");
}

// Upstreams that repeat, reorder or outlive their events: the client still gets one well-formed
// response listing every item it was shown, whatever the cuts.
TEST(CodexAnthropicStream, OutOfOrderUpstreamsKeepTheClientGrammar) {
  const std::string text0 = block_start(0, R"({"type":"text","text":""})");
  const std::string end = message_delta("end_turn") + kStop;
  const struct {
    const char* name;
    std::string body;
    std::string types;
    std::vector<std::string> texts;  // of the terminal response's message items
  } cases[] = {
      {"a repeated message_start opens the response once",
       kStart + kStart + text0 + text_delta(0, "a") + block_stop(0) + end,
       "response.created response.in_progress response.output_item.added "
       "response.content_part.added response.output_text.delta response.output_text.done "
       "response.content_part.done response.output_item.done response.completed",
       {"a"}},
      {"an index started again finishes the block it held first",
       kStart + text0 + text_delta(0, "a") + text0 + text_delta(0, "b") + block_stop(0) + end,
       "response.created response.in_progress response.output_item.added "
       "response.content_part.added response.output_text.delta response.output_text.done "
       "response.content_part.done response.output_item.done response.output_item.added "
       "response.content_part.added response.output_text.delta response.output_text.done "
       "response.content_part.done response.output_item.done response.completed",
       {"a", "b"}},
      {"deltas after a block's stop are dropped",
       kStart + text0 + text_delta(0, "a") + block_stop(0) + text_delta(0, "b") + end,
       "response.created response.in_progress response.output_item.added "
       "response.content_part.added response.output_text.delta response.output_text.done "
       "response.content_part.done response.output_item.done response.completed",
       {"a"}},
      {"events after message_stop are not read",
       kStart + text0 + text_delta(0, "a") + block_stop(0) + end +
           block_start(1, R"({"type":"text","text":""})") + text_delta(1, "late") + block_stop(1) +
           kStop,
       "response.created response.in_progress response.output_item.added "
       "response.content_part.added response.output_text.delta response.output_text.done "
       "response.content_part.done response.output_item.done response.completed",
       {"a"}},
      {"[DONE] in the middle of the events is passed over",
       kStart + text0 + "data: [DONE]\n\n" + text_delta(0, "a") + block_stop(0) + end,
       "response.created response.in_progress response.output_item.added "
       "response.content_part.added response.output_text.delta response.output_text.done "
       "response.content_part.done response.output_item.done response.completed",
       {"a"}},
      {"a body that began as events stays events when a JSON text follows",
       "data:1\n\n{}\n\n",
       "response.failed",
       {}},
  };
  for (const auto& c : cases) {
    const auto events = run_all_ways(c.body);
    EXPECT_EQ(types(events), c.types) << c.name;
    std::vector<std::string> texts;
    for (const auto& d : datas(events)) {
      if (d.contains("response")) {
        texts.clear();
        for (const auto& item : d["response"]["output"]) {
          texts.push_back(item["content"][0]["text"].get<std::string>());
        }
      }
    }
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

TEST(CodexAnthropicStream, CompactionTurnEndsWithASummaryItem) {
  const ToolContext compaction =
      build_tool_context(J(R"({"input":[{"type":"compaction_trigger"}]})"));
  const std::string text = kStart + block_start(0, R"({"type":"text","text":""})") +
                           text_delta(0, "  summary  ") + block_stop(0) +
                           message_delta("end_turn") + kStop;
  auto events = run_all_ways(text, {.tools = &compaction});
  const json::Value& r = terminal_response(events);
  ASSERT_EQ(r["output"].size(), 2u);
  EXPECT_EQ(r["output"][1]["type"], "compaction");

  events = run_all_ways(kStart + message_delta("end_turn") + kStop, {.tools = &compaction});
  EXPECT_EQ(terminal_response(events)["error"]["type"], "compaction_summary_empty");

  events = run_all_ways(kStart + block_start(0, R"({"type":"text","text":"x"})") + block_stop(0) +
                            message_delta("max_tokens") + kStop,
                        {.tools = &compaction});
  EXPECT_EQ(types(events).ends_with("response.incomplete"), true);
}

// A tool block's input is written as text from the compact document the event is read into: the
// events are those the block's parsed tree gives.
// The tool items' done events and the final response are written from each item's one text:
// every event is byte for byte what the value writer gives of its data, for the transcripts and
// for a tool input of more than a megabyte (whole and in 64 KB reads, through the event
// buffer's giving back of its room).
TEST(CodexAnthropicStream, EventsWrittenFromItemTextsAreThoseOfTheValueWriter) {
  const auto by_value_writer = [](const std::vector<std::string>& events) {
    for (const auto& e : events) {
      const SseFields f = sse_fields(std::string_view(e).substr(0, e.size() - 2));
      ASSERT_TRUE(f.event.has_value());
      EXPECT_EQ(e, format_sse_event(*f.event, J(f.joined_data())));
    }
  };
  for (const auto& t : transcripts()) {
    SCOPED_TRACE(t.name);
    by_value_writer(run({t.body}, {}));
  }
  std::string big = R"({"cmd":[)";
  for (int i = 0; big.size() < (1500u << 10); ++i) {
    big += (i != 0 ? "," : "") + json::dump_compact(json::Value{{"k", i}, {"q", "a\"b\u00e9"}});
  }
  big += "]}";
  for (const std::string_view name : {"shell", "Read", "apply_patch"}) {
    SCOPED_TRACE(name);
    const std::string body =
        kStart + block_start(0, R"({"type":"text","text":"hi"})") + block_stop(0) +
        block_start(1, R"({"type":"tool_use","id":"t1","name":")" + std::string(name) +
                           R"(","input":)" + big + "}") +
        block_stop(1) + message_delta("tool_use") + kStop;
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < body.size(); at += 64u << 10) {
      reads.push_back(body.substr(at, 64u << 10));
    }
    const auto whole = run({body}, {});
    EXPECT_EQ(run(reads, {}), whole);
    EXPECT_EQ(testing::check_responses_events(whole, nullptr, {}), "");
    by_value_writer(whole);
    const json::Value done = datas(whole).back();
    ASSERT_EQ(done["response"]["output"].size(), 2u);
  }
}

TEST(CodexAnthropicStream, ToolInputReadAsTextGivesTheEventsOfItsTree) {
  const std::string_view inputs[] = {
      R"({"cmd":["ls",{"deep":{"a":[1,2.50,-0,1e300,123456789012345678901234]}}]})",
      R"({"b":"\u00e9\n\"q\"","b":{"x":[]},"a":null})",  // escapes, a repeated key
      R"({"only":{}})",
      R"({})",
      R"("text")",
  };
  for (const std::string_view name : {"shell", "Read", "apply_patch"}) {
    for (const std::string_view input : inputs) {
      const std::string start =
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":")" +
          std::string(name) + R"(","input":)" + std::string(input) + "}}";
      const std::string stop = R"({"type":"content_block_stop","index":0})";
      AnthropicStreamConverter by_text(tools());
      AnthropicStreamConverter by_tree(tools());
      EventList read;
      for (const std::string& data : {start, stop}) {
        for (auto& e : process_anthropic_sse_block(by_text, "data: " + data).first) {
          read.push_back(std::move(e));
        }
      }
      EventList built = by_tree.on_content_block_start(J(start));
      for (auto& e : by_tree.on_content_block_stop(J(stop))) {
        built.push_back(std::move(e));
      }
      EXPECT_EQ(read, built) << name << " " << input;
      EXPECT_EQ(by_text.finish_response(), by_tree.finish_response()) << name << " " << input;
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// Deltas read straight from their text give what the event's tree gives, and a text that is not
// JSON (or not the plain form) is read the way the tree road reads it.
TEST(CodexAnthropicStream, DeltasReadInPlaceGiveTheEventsOfTheirTree) {
  const std::string blocks[] = {
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"shell","input":{}}})",
  };
  const std::string_view deltas[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"plain"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"q\"\\\n\t\/ \u00e9\ud83d\ude00"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"模型 naïve →"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\/b \/ c"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"
"\"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"é\/"}})",
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"bad \xff\"}}",
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"raw \x01\"}}",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
      R"({"type":"content_block_delta","index":00,"delta":{"type":"text_delta","text":"zero"}})",
      R"({"type":"content_block_delta","index":18446744073709551616,"delta":{"type":"text_delta","text":"big"}})",
      R"({"type":"content_block_delta","index":9,"delta":{"type":"text_delta","text":"no block"}})",
      R"({"type":"content_block_delta", "index":0,"delta":{"type":"text_delta","text":"spaced"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"trailing"}} )",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","more":1}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"open)",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"wrong block"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":"c"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"think \"on\""}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"sig"}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":"}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"ls\"}"}})",
  };
  AnthropicStreamConverter in_place(tools());
  AnthropicStreamConverter by_tree(tools());
  for (const std::string& b : blocks) {
    EXPECT_EQ(process_anthropic_sse_block(in_place, "data: " + b).first,
              by_tree.on_content_block_start(J(b)));
  }
  for (const std::string_view d : deltas) {
    const auto tree = json::parse(d);
    const EventList built = tree ? by_tree.on_content_block_delta(*tree) : EventList{};
    EXPECT_EQ(process_anthropic_sse_block(in_place, "data: " + std::string(d)).first, built) << d;
  }
  EXPECT_EQ(in_place.finish_response(), by_tree.finish_response());
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// A text or thinking block is closed from its deltas' texts as their events wrote them: its
// closing events must be the ones written from its whole text, whichever way each delta was
// read (in place and copied, in place and escaped again, from the document or from a tree).
TEST(CodexAnthropicStream, ClosedBlocksAreTheirWholeTextsWritten) {
  const std::string_view pieces[] = {
      "plain ", R"(q\"\\\n\t\u0001)", R"(a\/b \/)", R"(\u00e9\ud83d\ude00)", "模型 naïve →", "",
      R"(end\\)",
  };
  const std::string starts[] = {
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"start \/\"s\""}})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":"t\u00e9"}})",
  };
  std::vector<std::string> deltas;
  std::string texts[2] = {"start /\"s\"", "t\u00e9"};
  for (int block = 0; block < 2; ++block) {
    const std::string kind = block == 0 ? "text" : "thinking";
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
      // Every third delta has one more member: not the plain form, read from the document.
      deltas.push_back(R"({"type":"content_block_delta","index":)" + std::to_string(block) +
                       R"(,"delta":{"type":")" + kind + R"(_delta",")" + kind + R"(":")" +
                       std::string(pieces[i]) + "\"" + (i % 3 == 2 ? R"(,"more":1)" : "") +
                       "}}");
      texts[block] += J("\"" + std::string(pieces[i]) + "\"").get<std::string>();
    }
  }
  // Signed thinking is kept as an item.
  deltas.push_back(
      R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"sig"}})");
  AnthropicStreamConverter in_place(tools());
  AnthropicStreamConverter by_tree(tools());
  for (const std::string& b : starts) {
    (void)process_anthropic_sse_block(in_place, "data: " + b);
    (void)by_tree.on_content_block_start(J(b));
  }
  for (const std::string& d : deltas) {
    (void)process_anthropic_sse_block(in_place, "data: " + d);
    (void)by_tree.on_content_block_delta(J(d));
  }
  for (AnthropicStreamConverter* conv : {&in_place, &by_tree}) {
    const EventList text_close = conv->on_content_block_stop(J(R"({"index":0})"));
    const ClosedItem text =
        output_text_done_events(0, datas(text_close)[0]["item_id"].get<std::string>(), texts[0]);
    EXPECT_EQ(text_close, text.events);
    const EventList thinking_close = conv->on_content_block_stop(J(R"({"index":1})"));
    ASSERT_EQ(thinking_close.size(), 3u);
    const ClosedItem thinking = reasoning_summary_done_events(
        1, datas(thinking_close)[0]["item_id"].get<std::string>(), texts[1], J("{}"), true);
    EXPECT_EQ(thinking_close[0], thinking.events[0]);
    EXPECT_EQ(thinking_close[1], thinking.events[1]);
    EXPECT_EQ(datas(thinking_close)[2]["item"]["summary"][0]["text"], texts[1]);
  }
}

// A closed thinking block's events and reasoning item, replay included, are those of its block
// written as a tree: the thinking member first, last or absent at the start, texts that need
// escapes, no text, a signature from the start or from a delta, other members, no signature.
TEST(CodexAnthropicStream, ThinkingItemsAreTheirBlocksWritten) {
  struct Case {
    std::string start;                  // the start event's content block
    std::vector<std::string> pieces;    // thinking delta texts, as JSON string bodies
    std::optional<std::string> signed_by;  // a signature delta's text, as a JSON string body
  };
  const Case cases[] = {
      {R"({"type":"thinking","thinking":"t\u00e9 \/","signature":""})",
       {R"(q\"\\\n\u0001)", R"(\ud83d\ude00 模型)", R"(end\\)"},
       R"(s\/g\")"},
      {R"({"type":"thinking","signature":"pre","thinking":""})", {}, std::nullopt},
      {R"({"type":"thinking","cache":{"a":[1,"\u2028",null]}})", {"a ", R"(\u2028b)"}, "sig"},
      {R"({"type":"thinking","thinking":"kept"})", {" more"}, std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value block = J(c.start);
    std::string text = block.contains("thinking") ? block["thinking"].get<std::string>() : "";
    std::vector<std::string> events = {
        R"({"type":"content_block_start","index":0,"content_block":)" + c.start + "}"};
    for (const std::string& piece : c.pieces) {
      events.push_back(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" +
          piece + "\"}}");
      text += J("\"" + piece + "\"").get<std::string>();
    }
    if (c.signed_by) {
      events.push_back(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":")" +
          *c.signed_by + "\"}}");
      block["signature"] = J("\"" + *c.signed_by + "\"");
    }
    block["thinking"] = text;
    AnthropicStreamConverter in_place(tools());
    AnthropicStreamConverter by_tree(tools());
    for (const std::string& e : events) {
      (void)process_anthropic_sse_block(in_place, "data: " + e);
      if (e.find("content_block_start") != std::string::npos) {
        (void)by_tree.on_content_block_start(J(e));
      } else {
        (void)by_tree.on_content_block_delta(J(e));
      }
    }
    for (AnthropicStreamConverter* conv : {&in_place, &by_tree}) {
      const EventList closed = conv->on_content_block_stop(J(R"({"index":0})"));
      const std::string item_id = "rs_resp_tallowby_0";
      auto item = thinking_block_to_reasoning_item(item_id, block);
      if (!item) {
        // Unsigned: finished without a replay.
        json::Value summary = json::Value::array();
        if (!text.empty()) {
          summary.push_back(json::make_object({{"type", "summary_text"}, {"text", text}}));
        }
        item = json::make_object(
            {{"id", item_id}, {"type", "reasoning"}, {"summary", std::move(summary)}});
      }
      EXPECT_EQ(closed, reasoning_summary_done_events(0, item_id, text, *item, true).events)
          << c.start;
    }
  }
}

// A closed function call's events are those of its item written as a tree: bound, namespaced and
// unbound names, ids and arguments that need escapes, blank arguments, complete and cut short.
TEST(CodexAnthropicStream, FunctionCallItemsAreTheirTreesWritten) {
  const std::string names[] = {"shell", "ns__x", "other\"tool"};
  const std::vector<std::string> argument_sets[] = {
      {R"({"p":"a\/b )", "\xC3\xA9 \\u0001 \\\\", R"("})"},
      {},
  };
  for (const std::string& name : names) {
    for (const auto& fragments : argument_sets) {
      for (const bool cut : {false, true}) {
        const std::string call_id = "t\"1\\";
        json::Value block = {{"type", "tool_use"}, {"id", call_id}, {"name", name},
                             {"input", json::Value::object()}};
        AnthropicStreamConverter conv(tools());
        const EventList opened = conv.on_content_block_start(
            J(R"({"type":"content_block_start","index":0,"content_block":)" +
              json::dump_compact(block) + "}"));
        const std::string item_id = tool_call_output_item_id(call_id, name, tools());
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back(),
                  output_item_added_event(0, chat_tool_call_to_output_item(
                                                 item_id, "in_progress", call_id, name, "",
                                                 std::nullopt, tools())));
        std::string arguments;
        for (const std::string& f : fragments) {
          (void)process_anthropic_sse_block(
              conv, "data: " + json::dump_compact(json::Value{
                                   {"type", "content_block_delta"},
                                   {"index", 0},
                                   {"delta", {{"type", "input_json_delta"}, {"partial_json", f}}}}));
          arguments += f;
        }
        if (cut) {
          conv.mark_truncated();
        }
        const EventList closed = conv.on_content_block_stop(J(R"({"index":0})"));
        const std::string args = fragments.empty() ? "{}" : normalize_arguments_text(arguments);
        EventList want;
        if (!cut) {
          want.push_back(function_arguments_done_event(0, item_id, args));
        }
        want.push_back(output_item_done_event(
            0, chat_tool_call_to_output_item(item_id, cut ? "incomplete" : "completed", call_id,
                                             name, args, std::nullopt, tools())));
        EXPECT_EQ(closed, want) << name << " " << fragments.size() << " " << cut;
      }
    }
  }
}

// The response events are written as text: each must be the event the response tree gives,
// {id, object, created_at, status, model, output, usage} and the member its ending adds, written
// with its items, for every ending and with ids, models and usage the writer escapes or maps.
TEST(CodexAnthropicStream, ResponseEventsAreTheirTreesWritten) {
  const ToolContext compaction =
      build_tool_context(J(R"({"input":[{"type":"compaction_trigger"}]})"));
  const std::string escaped_start = ev(
      "message_start",
      R"({"type":"message_start","message":{"id":"m\"1\u00e9","model":"c\\x\u2028","usage":{"input_tokens":3,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":null}}})");
  const std::string text = block_start(0, R"({"type":"text","text":""})") +
                           text_delta(0, R"(hi \"q\")") + block_stop(0);
  const struct {
    const char* what;
    std::string body;
    std::string id, model;  // the response's, as the tree holds them
    // The usage the stream has merged when it writes the opening and the terminal events.
    std::optional<std::string> opening_usage, usage;
    const ToolContext* tools;
    std::optional<std::string> failure;
  } cases[] = {
      {"completed", kStart + text + message_delta("end_turn") + kStop, "resp_msg_1", "claude-x",
       R"({"input_tokens":7,"output_tokens":1})", R"({"input_tokens":7,"output_tokens":12})",
       nullptr, std::nullopt},
      {"escaped, cached", escaped_start + text + message_delta("end_turn") + kStop,
       "resp_m\"1\xC3\xA9", "c\\x\xE2\x80\xA8",
       R"({"input_tokens":3,"cache_read_input_tokens":5,"cache_creation_input_tokens":2})",
       R"({"input_tokens":3,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":12})",
       nullptr, std::nullopt},
      {"cut by the limit, answered", kStart + text + message_delta("max_tokens") + kStop,
       "resp_msg_1", "claude-x", R"({"input_tokens":7,"output_tokens":1})",
       R"({"input_tokens":7,"output_tokens":12})", nullptr, std::nullopt},
      {"cut by the limit, unanswered", kStart + message_delta("max_tokens") + kStop, "resp_msg_1",
       "claude-x", R"({"input_tokens":7,"output_tokens":1})",
       R"({"input_tokens":7,"output_tokens":12})", nullptr, std::nullopt},
      {"truncated", kStart + text, "resp_msg_1", "claude-x",
       R"({"input_tokens":7,"output_tokens":1})", R"({"input_tokens":7,"output_tokens":1})",
       nullptr, std::nullopt},
      {"failed", kStart + text, "resp_msg_1", "claude-x", R"({"input_tokens":7,"output_tokens":1})",
       R"({"input_tokens":7,"output_tokens":1})", nullptr, "connection reset"},
      {"error event",
       kStart + ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"O"}})"),
       "resp_msg_1", "claude-x", R"({"input_tokens":7,"output_tokens":1})",
       R"({"input_tokens":7,"output_tokens":1})", nullptr, std::nullopt},
      {"no start", text + message_delta("end_turn") + kStop, "resp_tallowby", "", std::nullopt,
       R"({"output_tokens":12})", nullptr, std::nullopt},
      {"compaction", kStart + text + message_delta("end_turn") + kStop, "resp_msg_1", "claude-x",
       R"({"input_tokens":7,"output_tokens":1})", R"({"input_tokens":7,"output_tokens":12})",
       &compaction, std::nullopt},
      {"compaction cut", kStart + text + message_delta("max_tokens") + kStop, "resp_msg_1",
       "claude-x", R"({"input_tokens":7,"output_tokens":1})",
       R"({"input_tokens":7,"output_tokens":12})", &compaction, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto events = run({c.body}, {.tools = c.tools, .failure = c.failure});
    int responses = 0;
    for (const std::string& e : events) {
      const json::Value data = datas({e})[0];
      const json::Value* got = json::find_member(data, "response");
      if (got == nullptr) {
        continue;
      }
      ++responses;
      const std::string name = data["type"].get<std::string>();
      const bool opening = name == "response.created" || name == "response.in_progress";
      const std::optional<std::string>& usage = opening ? c.opening_usage : c.usage;
      const json::Value merged = usage ? J(*usage) : json::Value();
      json::Value tree = json::Value::object();
      tree["id"] = c.id;
      tree["object"] = "response";
      tree["created_at"] = 0;
      tree["status"] = (*got)["status"];
      tree["model"] = c.model;
      tree["output"] = json::Value::array();
      tree["usage"] = anthropic_usage_to_responses(usage ? &merged : nullptr);
      for (const char* extra : {"incomplete_details", "error"}) {
        if (const json::Value* v = json::find_member(*got, extra)) {
          tree[extra] = *v;
        }
      }
      EXPECT_EQ(testing::blank_compaction_id(
                    response_event_with_output(name, tree, json::dump_compact((*got)["output"]))),
                e);
    }
    EXPECT_EQ(responses, 3) << "created, in progress and one terminal event";
  }
}

// Messages and signed reasoning are kept as their written texts alone: whether the turn was
// answered (which ends a cut turn as completed or incomplete, and a truncated one as failed) and
// the compaction's summary read from them are what their trees give.
TEST(CodexAnthropicStream, ItemsKeptAsTextAnswerAsTheirTrees) {
  const ToolContext compaction =
      build_tool_context(J(R"({"input":[{"type":"compaction_trigger"}]})"));
  const std::string thinking =
      block_start(0, R"({"type":"thinking","thinking":""})") +
      delta(0, R"({"type":"thinking_delta","thinking":"why"})") +
      delta(0, R"({"type":"signature_delta","signature":"sig"})") + block_stop(0);
  const struct {
    const char* text;  // the text block's text (JSON), none without one
    bool answered;
  } cases[] = {
      {nullptr, false},  {R"("")", false},        {R"(" \n\t")", false},
      {R"("\u3000")", false}, {R"("\u200b")", true}, {R"(" x ")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "none");
    std::string blocks = thinking;
    if (c.text != nullptr) {
      blocks += block_start(1, R"({"type":"text","text":""})") +
                delta(1, R"({"type":"text_delta","text":)" + std::string(c.text) + "}") +
                block_stop(1);
    }
    auto events = run({kStart + blocks + message_delta("max_tokens") + kStop}, {});
    EXPECT_EQ(datas(events).back()["type"],
              c.answered ? "response.completed" : "response.incomplete");
    events = run({kStart + blocks}, {});
    EXPECT_EQ(datas(events).back()["type"], c.answered ? "response.completed" : "response.failed");
    events = run({kStart + blocks + message_delta("end_turn") + kStop}, {.tools = &compaction});
    const json::Value& r = terminal_response(events);
    if (!c.answered) {
      EXPECT_EQ(r["error"]["type"], "compaction_summary_empty");
    } else {
      ASSERT_EQ(r["output"].size(), 3u);
      const std::string t = J(c.text).get<std::string>();
      EXPECT_EQ(r["output"][2]["encrypted_content"],
                rewriters::build_compaction_marker(std::string(core::trim_white_space(t))));
    }
  }
}

// A delta in its plain form is read straight from its event block, whatever the block's fields
// look like around it: every shape gives the events its data gives through the tree (no event
// where the data is not one delta).
TEST(CodexAnthropicStream, DeltaBlocksOfEveryFieldShapeGiveTheEventsOfTheirData) {
  const std::string d =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a \"b\"\n"}})";
  const std::string blocks[] = {
      "event: content_block_delta\ndata: " + d,
      "event:content_block_delta\ndata:" + d,
      "data: " + d,
      "event: content_block_delta\r\ndata: " + d + "\r",
      "event: content_block_delta\ndata: " + d + "\r",
      ": note\ndata: " + d,
      "event: content_block_delta\ndata: " + d + "\nid: 7",
      "event: a\nevent: b\ndata: " + d,
      "data: " + d + "\ndata: " + d,
      "event: content_block_delta\ndata:  " + d,
      "event: content_block_delta\ndata: " + d + " ",
      "event: content_block_delta",
      "event: content_block_delta\n",
      "data: " + d.substr(0, d.size() - 1),
      "data: " + d + "}",
      "datum: " + d,
  };
  for (const std::string& block : blocks) {
    SCOPED_TRACE(::testing::PrintToString(block));
    AnthropicStreamConverter by_block(tools());
    AnthropicStreamConverter by_tree(tools());
    const std::string start =
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
    (void)by_block.on_content_block_start(J(start));
    (void)by_tree.on_content_block_start(J(start));
    const auto [got, ends] = process_anthropic_sse_block(by_block, block);
    EXPECT_FALSE(ends);
    EventList want;
    const std::string data = sse_fields(block).joined_data();
    if (auto v = json::parse(data); v && v->is_object()) {
      want = by_tree.on_content_block_delta(*v);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(by_block.on_content_block_stop(J(R"({"index":0})")),
              by_tree.on_content_block_stop(J(R"({"index":0})")));
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
