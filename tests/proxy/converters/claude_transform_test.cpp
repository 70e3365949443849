#include "proxy/converters/claude_transform.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

TEST(ClaudeTransform, VendorThinkingReplayRepair) {
  const std::vector<std::string> deepseek_base = {"https://api.deepseek.com/anthropic/"};
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> urls;
    const char* format;
    const char* expected;
    bool changed;
  } cases[] = {
      {"tool_use without thinking gets a leading placeholder",
       R"({"model":"deepseek-v4","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t"}]}]})",
       {},
       " anthropic ",
       R"({"model":"deepseek-v4","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},{"type":"tool_use","id":"t"}]}]})",
       true},
      {"redacted replaced, signatures dropped, empty text filled",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"},{"type":"thinking","thinking":"","signature":"s"},{"type":"tool_use"}]}]})",
       {"https://mimo.example/v1"},
       "anthropic",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"[redacted thinking]"},{"type":"thinking","thinking":"tool call"},{"type":"tool_use"}]}]})",
       true},
      {"a message without tool_use is left alone",
       R"({"model":"deepseek-v4","messages":[{"role":"assistant","content":[{"type":"text","text":"x"}]}]})",
       {},
       "anthropic",
       R"({"model":"deepseek-v4","messages":[{"role":"assistant","content":[{"type":"text","text":"x"}]}]})",
       false},
      {"no vendor, no change",
       R"({"model":"claude","messages":[{"role":"assistant","content":[{"type":"tool_use"}]}]})",
       {"https://api.example.com"},
       "anthropic",
       R"({"model":"claude","messages":[{"role":"assistant","content":[{"type":"tool_use"}]}]})",
       false},
      {"other formats do nothing",
       R"({"model":"deepseek-v4","messages":[{"role":"assistant","content":[{"type":"tool_use"}]}]})",
       {},
       "openai_chat",
       R"({"model":"deepseek-v4","messages":[{"role":"assistant","content":[{"type":"tool_use"}]}]})",
       false},
      {"DeepSeek's Anthropic base with thinking off loses the effort",
       R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"},"reasoning_effort":"low","model":"x"})",
       deepseek_base, "anthropic", R"({"thinking":{"type":"disabled"},"model":"x"})", true},
      {"keeps other output_config members",
       R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high","format":1},"model":"x"})",
       deepseek_base, "anthropic",
       R"({"thinking":{"type":"disabled"},"output_config":{"format":1},"model":"x"})", true},
  };
  for (const auto& c : cases) {
    json::Value body = J(c.body);
    EXPECT_EQ(repair_vendor_thinking_replay(body, c.urls, c.format), c.changed) << c.name;
    EXPECT_EQ(json::dump_compact(body), ordered(c.expected)) << c.name;
  }
}

TEST(ClaudeTransform, ResponsesPrefixCacheKey) {
  auto key = [](std::string_view model, std::string developer, bool tools) {
    json::Value r{{"model", std::string(model)}};
    if (!developer.empty()) {
      r["input"] = json::Value::array(
          {json::Value{{"role", "developer"}, {"content", std::move(developer)}}});
    }
    if (tools) {
      r["tools"] = J(R"([{"type":"function","name":"f","parameters":{"b":1,"a":2}}])");
    }
    return responses_prefix_cache_key(r);
  };
  EXPECT_EQ(key("gpt-6.2-sol", "hi", false), "tallowby-pck-2c26419b88ea4fc8f0f096b6fc10c023");
  EXPECT_EQ(key("gpt-6.2", "hi", true), std::nullopt);
  EXPECT_EQ(key("gpt-6.2-astra", "", false), std::nullopt);
  ASSERT_TRUE(key("gpt-6.2-astra", "", true));
  EXPECT_NE(key("gpt-6.2-astra", "", true), key("gpt-6.2-sol", "", true));
  // The developer text counts up to 4096 bytes, cut back to a character start.
  EXPECT_EQ(key("gpt-6.2-sol", std::string(5000, 'a'), false),
            key("gpt-6.2-sol", std::string(4096, 'a'), false));
  EXPECT_NE(key("gpt-6.2-sol", std::string(4096, 'a'), false),
            key("gpt-6.2-sol", std::string(4095, 'a'), false));
  EXPECT_EQ(key("gpt-6.2-sol", std::string(4095, 'a') + "\xC3\xA9" + "tail", false),
            key("gpt-6.2-sol", std::string(4095, 'a'), false));

  json::Value parts = J(
      R"({"model":"gpt-6.2-sol","input":[{"role":"developer","content":[{"text":"h"},{"text":""},{"type":"x"},{"text":"i"}]}]})");
  EXPECT_EQ(responses_prefix_cache_key(parts), key("gpt-6.2-sol", "h\ni", false));
  json::Value chained = J(
      R"({"model":"gpt-6.2-sol","previous_response_id":"r1","input":[{"role":"developer","content":"hi"}]})");
  EXPECT_EQ(responses_prefix_cache_key(chained), std::nullopt);
}

TEST(ClaudeTransform, CacheKeyChoiceAndFormats) {
  EXPECT_EQ(caller_session_key("  s1 "), "s1");
  EXPECT_EQ(caller_session_key(" \t"), std::nullopt);
  auto chosen = choose_cache_key(std::string("explicit-k"), std::string("s1"));
  EXPECT_EQ(chosen.key, "explicit-k");
  EXPECT_EQ(cache_key_source_label(chosen.source), "explicit");
  EXPECT_EQ(cache_key_source_label(choose_cache_key(std::nullopt, "s1").source), "session");
  EXPECT_EQ(cache_key_source_label(choose_cache_key(std::nullopt, std::nullopt).source), "none");

  ClaudeTransformTarget target;
  target.chat.explicit_cache_key = "k";
  DropTally dropped;
  const json::Value request =
      J(R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
  auto anthropic = transform_claude_request(request, target, "anthropic", dropped);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(*anthropic, request);
  auto chat = transform_claude_request(request, target, "openai_chat", dropped);
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["prompt_cache_key"], "k");
  auto responses = transform_claude_request(request, target, "openai_responses", dropped);
  ASSERT_TRUE(responses);
  EXPECT_TRUE(responses->contains("input"));
  auto gemini = transform_claude_request(request, target, "gemini_native", dropped);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(json::dump_compact(*gemini), R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
                                         R"("generationConfig":{"maxOutputTokens":5}})");
  EXPECT_TRUE(requests_gemini_model(J(R"({"model":"Google/Gemini-3"})")));
  EXPECT_FALSE(requests_gemini_model(J(R"({"model":["gemini"]})")));
}

TEST(ClaudeTransform, ResponsesRoad) {
  const json::Value request = J(R"({"model":"gpt-6.2-sol","system":"S",
    "thinking":{"type":"enabled","budget_tokens":20000},
    "tools":[{"name":"Bash","input_schema":{}},{"type":"web_search","name":"web_search"}],
    "tool_choice":{"type":"tool","name":"web_search"},
    "messages":[{"role":"user","content":"hi"},{"role":"system","content":"late"}]})");
  auto run = [&](const ClaudeTransformTarget& target, json::Value body) {
    DropTally dropped;
    auto out = transform_claude_request(std::move(body), target, "openai_responses", dropped);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? std::move(*out) : json::Value();
  };
  ClaudeTransformTarget plain;
  plain.session_key = "session-1";
  const json::Value converted = run(plain, request);
  const std::string key = converted["prompt_cache_key"].get<std::string>();
  EXPECT_TRUE(key.starts_with("tallowby-pck-")) << "a prefix key replaces the session key";
  EXPECT_EQ(key.size(), 45u);
  EXPECT_EQ(json::dump_compact(converted["tool_choice"]), R"({"type":"web_search"})");

  ClaudeTransformTarget pinned = plain;
  pinned.chat.explicit_cache_key = "mine";
  EXPECT_EQ(run(pinned, request)["prompt_cache_key"], "mine");

  // xAI: the forced search keeps only web_search tools, and its sign-in asks for encrypted
  // reasoning; no prefix key.
  ClaudeTransformTarget xai = plain;
  xai.xai_oauth = xai.xai_upstream = true;
  const json::Value for_xai = run(xai, request);
  EXPECT_EQ(for_xai["prompt_cache_key"], "session-1");
  EXPECT_EQ(for_xai["tool_choice"], "required");
  EXPECT_EQ(json::dump_compact(for_xai["tools"]), R"([{"type":"web_search"}])");
  EXPECT_EQ(json::dump_compact(for_xai["include"]),
            R"(["web_search_call.action.sources","reasoning.encrypted_content"])");

  // Gemini models take system items only in front.
  json::Value gemini = request;
  gemini["model"] = "gemini-3-pro";
  const json::Value for_gemini = run(plain, gemini);
  EXPECT_EQ(for_gemini["input"][0]["role"], "user");
  EXPECT_EQ(for_gemini["input"][0]["content"][0]["text"], "hi");
  EXPECT_EQ(for_gemini["input"][1]["role"], "user");
  EXPECT_EQ(for_gemini["input"][1]["content"][0]["text"], "late");

  // The effort plan: a provider that turns reasoning off removes it after the conversion.
  ClaudeTransformTarget off = plain;
  off.chat.policy.reasoning_override = "off";
  EXPECT_TRUE(run(plain, request).contains("reasoning"));
  EXPECT_FALSE(run(off, request).contains("reasoning"));

  // A web search the Responses API cannot express is the client's error.
  DropTally dropped;
  auto refused = transform_claude_request(J(R"({"tools":[{"type":"web_search","max_uses":0}]})"),
                                          plain, "openai_responses", dropped);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().invalid_request);
  EXPECT_EQ(refused.error().message, "Anthropic WebSearch max_uses must be a positive integer");
}

}  // namespace
}  // namespace tallowby::proxy::converters
