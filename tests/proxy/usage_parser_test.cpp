#include <gtest/gtest.h>

#include "proxy/usage/parser.hpp"

namespace tallowby::proxy::usage {
namespace {

json::Value j(std::string_view text) { return *json::parse(text); }
Events events(std::initializer_list<std::string_view> texts) {
  Events out;
  for (auto t : texts) {
    out.push_back(j(t));
  }
  return out;
}

TEST(UsageParser, CacheCounts) {
  EXPECT_EQ(cache_read_tokens_of(j(
                R"({"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":300}})")),
            300u);
  EXPECT_EQ(
      cache_creation_tokens_of(j(
          R"({"cache_creation_input_tokens":null,"input_tokens_details":{"cache_write_tokens":7}})")),
      0u);
  EXPECT_EQ(cache_creation_tokens_of(j(R"({"input_tokens_details":{"cache_write_tokens":7}})")),
            7u);
  EXPECT_EQ(cache_creation_1h_tokens_of(j(R"({"cache_creation":{"ephemeral_1h_input_tokens":4}})")),
            4u);
}

TEST(UsageParser, Bodies) {
  EXPECT_FALSE(parse_codex_usage(j(R"({"usage":{"input_tokens":5}})")));
  auto codex = parse_codex_usage(j(
      R"({"id":"r1","model":"m","usage":{"input_tokens":5,"output_tokens":2,"input_tokens_details":{"cached_tokens":3}}})"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (TokenUsage{"m", "r1", 5, 2, 3, 0, 0}));

  auto gemini = parse_gemini_response_usage(j(
      R"({"modelVersion":"g","responseId":"x","usageMetadata":{"promptTokenCount":" +120 ","totalTokenCount":150}})"));
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->input_tokens, 120u);
  EXPECT_EQ(gemini->output_tokens, 30u);
  auto gemini_low = parse_gemini_response_usage(
      j(R"({"usageMetadata":{"promptTokenCount":120,"totalTokenCount":100}})"));
  EXPECT_EQ(gemini_low->output_tokens, 0u);
  EXPECT_FALSE(parse_gemini_response_usage(
      j(R"({"usageMetadata":{"promptTokenCount":"1x","totalTokenCount":100}})")));

  auto anthropic = parse_anthropic_response_usage(j(
      R"({"id":"msg","model":"c","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2,"cache_creation_input_tokens":4,"cache_creation":{"ephemeral_1h_input_tokens":1}}})"));
  EXPECT_EQ(*anthropic, (TokenUsage{"c", "msg", 10, 5, 2, 4, 1}));
  EXPECT_FALSE(
      parse_anthropic_response_usage(j(R"({"usage":{"input_tokens":1.5,"output_tokens":1}})")));
  EXPECT_FALSE(
      parse_anthropic_response_usage(j(R"({"usage":{"input_tokens":-1,"output_tokens":1}})")));

  auto chat = parse_response_usage_auto(
      j(R"({"data":{"model":"o","usage":{"prompt_tokens":9,"completion_tokens":1}}})"));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->input_tokens, 9u);
  EXPECT_EQ(chat->model, "o");
}

TEST(UsageParser, AnthropicStreamInputRules) {
  auto run = [](int start, int delta) {
    return parse_anthropic_usage(events(
        {fmt::format(
             R"({{"type":"message_start","message":{{"id":"m1","model":"c","usage":{{"input_tokens":{}}}}}}})",
             start),
         fmt::format(
             R"({{"type":"message_delta","usage":{{"input_tokens":{},"output_tokens":7}}}})",
             delta)}));
  };
  EXPECT_EQ(run(0, 2000)->input_tokens, 2000u);
  EXPECT_EQ(run(5000, 2000)->input_tokens, 2000u);
  EXPECT_EQ(run(2000, 5000)->input_tokens, 2000u);
  EXPECT_EQ(run(2000, 5000)->message_id, "m1");
  EXPECT_FALSE(parse_anthropic_usage(
      events({R"({"type":"message_start","message":{"usage":{"input_tokens":0}}})",
              R"({"type":"message_delta","usage":{"output_tokens":0}})"})));
  auto final_delta = parse_anthropic_usage_final_delta(events(
      {R"({"type":"message_start","message":{"usage":{"input_tokens":3,"cache_read_input_tokens":9}}})",
       R"({"type":"message_delta","usage":{"input_tokens":50,"output_tokens":6}})"}));
  EXPECT_EQ(final_delta->input_tokens, 50u);
  EXPECT_EQ(final_delta->cache_read_tokens, 0u);
}

TEST(UsageParser, StreamsOfTheOtherFormats) {
  auto chat = parse_openai_stream_usage(events(
      {R"({"id":"c1","model":"o"})",
       R"({"id":"c1","usage":{"prompt_tokens":4,"completion_tokens":2}})", R"({"usage":null})"}));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->input_tokens, 4u);
  EXPECT_EQ(chat->message_id, "c1");
  EXPECT_FALSE(parse_codex_stream_usage(
      events({R"({"type":"x","usage":{"input_tokens":5,"output_tokens":1}})",
              R"({"type":"response.failed","response":{"status":"failed"}})"})));
  auto completed = parse_codex_stream_usage(events(
      {R"({"type":"response.completed","response":{"id":"r","usage":{"input_tokens":8,"output_tokens":3}}})"}));
  EXPECT_EQ(completed->output_tokens, 3u);
  auto gemini = parse_gemini_stream_usage(events(
      {R"({"modelVersion":"g1","usageMetadata":{"promptTokenCount":5,"totalTokenCount":6}})",
       R"({"modelVersion":"g2","usageMetadata":{"promptTokenCount":5,"totalTokenCount":9}})"}));
  EXPECT_EQ(gemini->output_tokens, 4u);
  EXPECT_EQ(gemini->model, "g1");
}

TEST(UsageParser, SharedStreamUsageFinders) {
  const auto anthropic =
      events({R"({"type":"message_start","message":{"usage":{"input_tokens":99}}})",
              R"({"type":"message_delta","usage":{"input_tokens":12,"output_tokens":1}})",
              R"({"type":"message_delta","usage":{"input_tokens":-1}})",
              R"({"type":"message_delta","usage":"x"})"});
  const auto* found = find_anthropic_stream_usage(anthropic);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &anthropic[1]["usage"]);  // the event's own object, not a copy
  EXPECT_EQ(find_anthropic_stream_usage(
                events({R"({"type":"message_start","usage":{"input_tokens":5}})"})),
            nullptr);

  auto codex = find_codex_stream_usage(events({R"({"usage":{"input_tokens":3,"output_tokens":1}})",
                                               R"({"usage":{"input_tokens":4,"output_tokens":2}})",
                                               R"({"usage":{"output_tokens":9}})"}));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->input_tokens, 4u);
  EXPECT_FALSE(find_codex_stream_usage(events({R"({"usage":{"output_tokens":9}})"})));
}

TEST(UsageParser, TablesResolveModelsAndFilterEvents) {
  EXPECT_EQ(kChatCompletionsUsage.resolve_stream_model(
                events({R"({"model":""})", R"({"model":"first"})"}), "fb"),
            "first");
  EXPECT_EQ(
      kAnthropicUsage.resolve_stream_model(events({R"({"type":"ping","model":"top"})"}), "fb"),
      "fb");
  EXPECT_EQ(kResponsesUsage.resolve_stream_model(
                events({R"({"model":"m1"})", R"({"type":"response.completed","response":{}})",
                        R"({"type":"response.completed","response":{"model":"m2"}})"}),
                "fb"),
            "m2");
  EXPECT_EQ(kResponsesUsage.resolve_stream_model(events({R"({"model":"m1"})"}), "fb"), "m1");
  EXPECT_EQ(kGeminiUsage.resolve_stream_model({}, ""), "");
  EXPECT_TRUE(kResponsesUsage.is_usage_event(R"({"usage":{}})"));
  EXPECT_FALSE(kResponsesUsage.is_usage_event("usage without quotes"));
  EXPECT_TRUE(kAnthropicUsage.is_usage_event(R"({"type":"message_delta"})"));
  EXPECT_EQ(unless_claude_app("claude", "p"), std::nullopt);
  EXPECT_EQ(unless_claude_app("claude-desktop", "p"), std::nullopt);
  EXPECT_TRUE(unless_claude_app("Claude", "p"));
}

}  // namespace
}  // namespace tallowby::proxy::usage
