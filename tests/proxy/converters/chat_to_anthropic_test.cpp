#include "proxy/converters/chat_to_anthropic.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"
#include "proxy/converters/inline_think.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

std::string convert(std::string_view body, std::optional<std::string> model = std::nullopt) {
  DropTally dropped;
  auto r = chat_response_to_anthropic(J(body), model, dropped);
  return r ? json::dump_compact(*r) : "error: " + r.error();
}

constexpr const char* kZeroUsage = R"("usage":{"input_tokens":0,"output_tokens":0})";

TEST(ChatToAnthropic, Answers) {
  struct Case {
    const char* name;
    const char* body;
    std::string expected;
  } cases[] = {
      {"array body", "[1]", "error: No choices in response"},
      {"empty choices", R"({"choices":[]})", "error: Empty choices array"},
      {"choice without message", R"({"choices":[{"finish_reason":"stop"}]})",
       "error: No message in choice"},
      {"envelope merges outer members",
       R"({"model":"outer","data":{"id":"i","choices":[{"message":{}}]},"x":null})",
       ordered(std::string(
                   R"({"id":"i","type":"message","role":"assistant","content":[],"model":"outer",
           "stop_reason":null,"stop_sequence":null,)") +
               kZeroUsage + "}")},
      {"reasoning, text and two calls",
       R"({"id":"c","model":"m","choices":[{"finish_reason":"tool_calls","message":{
           "reasoning_content":"why","content":"do",
           "tool_calls":[{"id":"a","function":{"name":"R","arguments":"{\"p\":1}"}},
                         {"id":"b","function":{"name":"W","arguments":"not json"}},
                         {"id":"c","function":{"name":"X","arguments":{"p":2}}}]}}]})",
       ordered(std::string(R"({"id":"c","type":"message","role":"assistant","content":[
           {"type":"thinking","thinking":"why"},{"type":"text","text":"do"},
           {"type":"tool_use","id":"a","name":"R","input":{"p":1}},
           {"type":"tool_use","id":"b","name":"W","input":{}},
           {"type":"tool_use","id":"c","name":"X","input":{}}],
           "model":"m","stop_reason":"tool_use","stop_sequence":null,)") +
               kZeroUsage + "}")},
      {"think tag only in the first text part",
       R"({"choices":[{"finish_reason":"stop","message":{"content":[
           {"type":"text","text":"\n<think>\nplan\n</think>\n\nanswer"},
           {"type":"text","text":"<think>x</think>y"},{"type":"image_url","image_url":{"url":"u"}}]}}]})",
       ordered(std::string(R"({"id":"","type":"message","role":"assistant","content":[
           {"type":"thinking","thinking":"plan"},{"type":"text","text":"answer"},
           {"type":"text","text":"<think>x</think>y"}],
           "model":"","stop_reason":"end_turn","stop_sequence":null,)") +
               kZeroUsage + "}")},
      {"legacy function_call object arguments copied",
       R"({"choices":[{"message":{"function_call":{"name":"f","arguments":{"a":1}}}}]})",
       ordered(std::string(R"({"id":"","type":"message","role":"assistant","content":[
           {"type":"tool_use","id":"","name":"f","input":{"a":1}}],
           "model":"","stop_reason":"tool_use","stop_sequence":null,)") +
               kZeroUsage + "}")},
      {"unknown finish reason, refusal, requested model",
       R"({"model":"up","choices":[{"finish_reason":"weird","message":{"refusal":"no"}}]})",
       ordered(std::string(R"({"id":"","type":"message","role":"assistant","content":[
           {"type":"text","text":"no"}],"model":"claude-x","stop_reason":"end_turn","stop_sequence":null,)") +
               kZeroUsage + "}")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.body, std::string_view(c.name).find("requested") != std::string_view::npos
                                  ? std::optional<std::string>("claude-x")
                                  : std::nullopt),
              c.expected)
        << c.name;
  }
}

TEST(ChatToAnthropic, Usage) {
  struct Case {
    const char* usage;
    const char* expected;
  } cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}})",
       R"({"input_tokens":70,"output_tokens":20,"cache_read_input_tokens":30})"},
      {R"({"prompt_tokens":10,"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":4}})",
       R"({"input_tokens":6,"output_tokens":0,"cache_read_input_tokens":4})"},
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":0})",
       R"({"input_tokens":10,"output_tokens":0})"},
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":50})",
       R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":50})"},
      {R"({"prompt_tokens":100,"cache_creation_input_tokens":0,"prompt_tokens_details":{"cache_write_tokens":40}})",
       R"({"input_tokens":100,"output_tokens":0})"},
      {R"({"prompt_tokens":100,"input_tokens_details":{"cache_write_tokens":40}})",
       R"({"input_tokens":60,"output_tokens":0,"cache_creation_input_tokens":40})"},
      {R"({"prompt_tokens":-5,"completion_tokens":1.5})",
       R"({"input_tokens":0,"output_tokens":0})"},
  };
  for (const auto& c : cases) {
    const json::Value usage = J(c.usage);
    EXPECT_EQ(json::dump_compact(anthropic_usage_from_chat(&usage)), ordered(c.expected))
        << c.usage;
  }
}

TEST(InlineThink, StreamSplits) {
  using Out = std::pair<std::optional<std::string>, std::optional<std::string>>;
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::vector<Out> outputs;
  } cases[] = {
      {"tags split across deltas",
       {"<thi", "nk>Hello", " world</th", "ink>", "\n\nAnswer"},
       {{none, none}, {"Hello", none}, {" world", none}, {none, none}, {none, "Answer"}}},
      {"blank start passes through",
       {"  ", "Hi", "\nx"},
       {{none, none}, {none, "  Hi"}, {none, "\nx"}}},
      {"line breaks before the close are held",
       {"<think>abc\n", "\n</think>"},
       {{"abc", none}, {none, none}}},
      {"mixed tags", {"<think>a</thinking>b"}, {{"a", "b"}}},
      {"trailing < held", {"<think>a<", "b"}, {{"a", none}, {"<b", none}}},
      {"after close",
       {"<think>a</think>", "\n\n", "x", "\n y"},
       {{"a", none}, {none, none}, {none, "x"}, {none, "\n y"}}},
  };
  for (const auto& c : cases) {
    InlineThinkParser p;
    ASSERT_EQ(c.deltas.size(), c.outputs.size()) << c.name;
    for (std::size_t i = 0; i < c.deltas.size(); ++i) {
      auto out = p.feed(c.deltas[i]);
      EXPECT_EQ(out.reasoning, c.outputs[i].first) << c.name << " delta " << i;
      EXPECT_EQ(out.content, c.outputs[i].second) << c.name << " delta " << i;
    }
  }
  InlineThinkParser in_think;
  in_think.feed("<think>r</thi");
  EXPECT_EQ(in_think.take_buffer().reasoning, "</thi");
  InlineThinkParser detecting;
  detecting.feed("  <thi");
  EXPECT_EQ(detecting.take_buffer().content, "  <thi");
  EXPECT_EQ(detecting.feed("<think>").content, "<think>");
}

TEST(InlineThink, WholeText) {
  auto s = split_inline_think("\n\n<think>\nplan\n</think>\n\nanswer");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "plan");
  EXPECT_EQ(s->second, "answer");
  EXPECT_FALSE(split_inline_think("<think>open"));
  EXPECT_FALSE(split_inline_think("x<think>a</think>"));
}

}  // namespace
}  // namespace tallowby::proxy::converters
