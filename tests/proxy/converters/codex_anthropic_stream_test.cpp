// Anthropic event streams as Responses event streams: transcripts fed whole, byte by byte and in
// random pieces give the same events, every output passes the Responses event checker, and a
// complete stream ends listing the same items as the replay of the message it streamed.

#include "proxy/converters/codex_anthropic_stream.hpp"

#include <gtest/gtest.h>

#include <random>

#include "convert_cases.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "responses_event_checker.hpp"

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

enum class Split { Whole, Bytes, Random };

std::vector<std::string> run(const std::string& body, Split split, unsigned seed = 1,
                             std::size_t limit = kConversionStateLimit,
                             std::optional<std::string> failure = std::nullopt) {
  AnthropicToResponsesStream s(tools(), limit);
  std::vector<std::string> out;
  auto take = [&] {
    for (auto& e : s.take_events()) {
      out.push_back(std::move(e));
    }
  };
  std::mt19937 rng(seed);
  std::size_t at = 0;
  while (at < body.size() && !s.finished()) {
    std::size_t n = body.size() - at;
    if (split == Split::Bytes) {
      n = 1;
    } else if (split == Split::Random) {
      n = std::min<std::size_t>(n, 1 + rng() % 40);
    }
    s.feed(std::string_view(body).substr(at, n));
    at += n;
    take();
  }
  if (failure) {
    s.fail(*failure);
  } else {
    s.end();
  }
  take();
  return out;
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
  // The stream's answer passes the event checker and its items match the whole answer's
  // conversion (an unsigned thinking block keeps its output index in the stream, so the ids
  // after it differ).
  bool checker = true;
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
       "response.completed completed", true, false},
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
    const auto whole = run(t.body, Split::Whole);
    EXPECT_EQ(run(t.body, Split::Bytes), whole) << t.name;
    for (unsigned seed = 1; seed <= 5; ++seed) {
      EXPECT_EQ(run(t.body, Split::Random, seed), whole) << t.name << " seed " << seed;
    }
    if (t.checker) {
      EXPECT_EQ(testing::check_responses_events(whole), "") << t.name;
    }
    const auto data = datas(whole);
    ASSERT_FALSE(data.empty()) << t.name;
    EXPECT_EQ(data.back()["type"].get<std::string>() + " " +
                  data.back()["response"]["status"].get<std::string>(),
              t.terminal)
        << t.name;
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
    if (t.checker) {
      EXPECT_EQ(testing::check_responses_events(replayed), "") << t.name;
    }
    const auto streamed = run(t.body, Split::Whole);
    EXPECT_EQ(json::dump_compact(terminal_response(streamed)["output"]),
              json::dump_compact(terminal_response(replayed)["output"]))
        << t.name;
    if (!t.checker) {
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
  const auto events = run(transcripts()[0].body, Split::Whole);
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
  const auto events = run(transcripts()[2].body, Split::Whole);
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
    const auto events = run(transcript("cut inside arguments"), Split::Whole);
    const json::Value& r = terminal_response(events);
    EXPECT_EQ(r["output"][0]["status"], "incomplete");
    EXPECT_EQ(r["incomplete_details"]["reason"], "max_output_tokens");
    EXPECT_EQ(types(events).find("function_call_arguments.done"), std::string::npos);
  }
  {
    const auto events = run(transcript("cut after start"), Split::Whole);
    EXPECT_EQ(types(events), "response.created response.in_progress response.failed");
    EXPECT_EQ(
        json::dump_compact(terminal_response(events)["error"]),
        ordered(
            R"({"message":"Upstream Anthropic stream ended before message_stop","type":"stream_truncated"})"));
  }
  {
    const auto events = run(transcript("error event"), Split::Whole);
    const json::Value& r = terminal_response(events);
    EXPECT_EQ(json::dump_compact(r["error"]),
              ordered(R"({"message":"Overloaded","type":"overloaded_error"})"));
    EXPECT_EQ(r["output"][0]["content"][0]["text"], "Hi");
  }
  {
    const auto events = run(kStart + block_start(0, R"({"type":"text"})") + text_delta(0, "x"),
                            Split::Random, 3, kConversionStateLimit, "connection reset");
    EXPECT_EQ(json::dump_compact(terminal_response(events)["error"]),
              ordered(R"({"message":"Stream error: connection reset","type":"stream_error"})"));
  }
  {
    // Text held for open blocks beyond the limit fails the stream instead of growing.
    std::string body = kStart + block_start(0, R"({"type":"text","text":""})");
    for (int i = 0; i < 20; ++i) {
      body += text_delta(0, std::string(100, 'a'));
    }
    const auto events = run(body, Split::Whole, 1, 1000);
    EXPECT_EQ(testing::check_responses_events(events), "");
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
  const auto streamed = run("\n  " + std::string(message), Split::Bytes);
  EXPECT_EQ(streamed, anthropic_message_to_responses_events(J(message), tools()));
  EXPECT_EQ(testing::check_responses_events(streamed), "");
  EXPECT_EQ(types(streamed),
            "response.created response.in_progress response.output_item.added "
            "response.reasoning_summary_part.added response.reasoning_summary_text.delta "
            "response.reasoning_summary_text.done response.reasoning_summary_part.done "
            "response.output_item.done response.output_item.added response.content_part.added "
            "response.output_text.delta response.output_text.done response.content_part.done "
            "response.output_item.done response.output_item.added "
            "response.function_call_arguments.done response.output_item.done response.completed");
  EXPECT_EQ(terminal_response(streamed)["output"][2]["arguments"], "{}");

  const auto error = run(
      R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})", Split::Whole);
  EXPECT_EQ(types(error), "response.failed");
  EXPECT_EQ(json::dump_compact(terminal_response(error)["error"]),
            ordered(R"({"message":"bad","type":"invalid_request_error"})"));
  EXPECT_EQ(types(anthropic_message_to_responses_events(J("[1]"), tools())), "response.failed");
}

TEST(CodexAnthropicStream, CompactionTurnEndsWithASummaryItem) {
  const ToolContext compaction =
      build_tool_context(J(R"({"input":[{"type":"compaction_trigger"}]})"));
  const std::string text = kStart + block_start(0, R"({"type":"text","text":""})") +
                           text_delta(0, "  summary  ") + block_stop(0) +
                           message_delta("end_turn") + kStop;
  AnthropicToResponsesStream s(compaction);
  s.feed(text);
  s.end();
  auto events = s.take_events();
  EXPECT_EQ(testing::check_responses_events(events), "");
  const json::Value& r = terminal_response(events);
  ASSERT_EQ(r["output"].size(), 2u);
  EXPECT_EQ(r["output"][1]["type"], "compaction");

  AnthropicToResponsesStream empty(compaction);
  empty.feed(kStart + message_delta("end_turn") + kStop);
  events = empty.take_events();
  EXPECT_EQ(terminal_response(events)["error"]["type"], "compaction_summary_empty");

  AnthropicToResponsesStream cut(compaction);
  cut.feed(kStart + block_start(0, R"({"type":"text","text":"x"})") + block_stop(0) +
           message_delta("max_tokens") + kStop);
  events = cut.take_events();
  EXPECT_EQ(types(events).ends_with("response.incomplete"), true);
}

}  // namespace
}  // namespace tallowby::proxy::converters
