/*
 * Covers how a Claude request's thinking settings turn into a reasoning effort for another
 * provider. The first tests take the steps one at a time: finding a vendor profile, recognising
 * the Mistral host, mapping effort words, deciding a plan and writing that plan into a request
 * body. The last test runs whole requests through the chat conversion, where effort, replayed
 * thinking and provider quirks meet. The tests are tables of literal cases and share no state.
 */
#include "proxy/converters/claude_reasoning.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using Kind = EffortPlan::Kind;

// A vendor word may come from the name, the URL or the model, in either case. The Mistral host
// outranks the model: with "deepseek" as the model, the profile still has no value mode and no
// effort support. For StepFun the model decides, so step-3 gets no effort while step-3.7-flash
// does.
TEST(ClaudeReasoning, VendorProfiles) {
  struct Case {
    const char* name;
    const char* url;
    const char* model;
    std::optional<std::string> mode;  // "-" for no profile
    bool supports_effort;
  } cases[] = {
      {"My OpenRouter", "https://x", "deepseek-r1", "openrouter", true},
      {"p", "https://unknown.example", "deepseek-chat", "deepseek", true},
      {"StepFun", "https://x", "step-3.5-flash-2603", "low_high", true},
      {"StepFun", "https://x", "step-3", "passthrough", false},
      {"stepfun", "https://x", "step-3.7-flash", "passthrough", true},
      {"kimi mimo", "https://x", "m", std::nullopt, false},
      {"p", "https://api.mistral.ai/v1", "deepseek", std::nullopt, false},
      {"P", "HTTPS://API.DeepSeek.COM", "x", "deepseek", true},
      {"p", "https://x", "Step-3.5-FLASH-2603", "low_high", true},
      {"p", "https://API.Mistral.AI:443/v1", "DeepSeek", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto p = vendor_reasoning_profile(c.name, c.url, c.model);
    // Every row must yield a profile. A nullopt mode therefore means a profile without a value
    // mode, not a missing profile. The test stops here because p is dereferenced next.
    ASSERT_TRUE(p) << c.name << " " << c.model;
    EXPECT_EQ(p->effort_value_mode, c.mode) << c.name << " " << c.model;
    EXPECT_EQ(p->supports_effort, c.supports_effort) << c.name << " " << c.model;
  }
  // The names here and on the next line hold two vendor words each but get a single profile, so
  // these checks pin the outcome.
  EXPECT_EQ(vendor_reasoning_profile("kimi mimo", "", "")->output_format, "reasoning_content");
  EXPECT_EQ(vendor_reasoning_profile("qwen minimax", "", "")->thinking_param, "enable_thinking");
  // With no known vendor word in name, URL or model there is no profile at all.
  EXPECT_FALSE(vendor_reasoning_profile("Acme", "https://acme.example/v1", "acme-1"));
  // Name, URL and model are tested one by one: no vendor name is made across two of them.
  EXPECT_FALSE(vendor_reasoning_profile("open", "router", "deep"));
  EXPECT_FALSE(vendor_reasoning_profile("mi", "mo", "seek"));
}

TEST(ClaudeReasoning, MistralIsTheHostOfTheUrlsAuthority) {
  struct Case {
    const char* url;
    bool mistral;
  } cases[] = {
      {"https://api.mistral.ai/v1", true},
      {"https://API.Mistral.AI:443/v1", true},
      {"https://user:pw@api.mistral.ai/v1", true},
      {"https://api.mistral.ai?x=1", true},
      {"https://api.mistral.ai#top", true},
      {"https://api.mistral.ai", true},
      {"a://api.mistral.ai", true},
      {"api.mistral.ai", false},
      {"://api.mistral.ai", false},
      {"https:/api.mistral.ai", false},
      {"https://api.mistral.ai.example.com/v1", false},
      {"https://example.com/@api.mistral.ai", false},
      {"https://api.mistral.ai@example.com", false},
      {"a://b://api.mistral.ai", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_mistral_base_url(c.url), c.mistral) << c.url;
  }
}

// Words are trimmed and compared without regard to case. The off words give no effort under the
// modes shown, and so does a mode that is not known, even for "high". The same word can map
// differently by mode: "ultra" becomes xhigh for openrouter but max for deepseek, which also
// raises medium to high.
TEST(ClaudeReasoning, EffortWordsUnderEachValueMode) {
  struct Case {
    const char* effort;
    std::optional<std::string> mode;
    std::optional<std::string> want;
  } cases[] = {
      {" Off ", std::nullopt, std::nullopt},
      {"none", "deepseek", std::nullopt},
      {"disabled", "openrouter", std::nullopt},
      {"ULTRA", "openrouter", "xhigh"},
      {"max", "openrouter", "xhigh"},
      {"Minimal", "openrouter", "minimal"},
      {"turbo", "openrouter", std::nullopt},
      {"low", "deepseek", "low"},
      {"minimal", "deepseek", "low"},
      {"ultra", "deepseek", "max"},
      {"medium", "deepseek", "high"},
      {"low", "low_high", "low"},
      {"xhigh", "low_high", "high"},
      {"XHigh", std::nullopt, "xhigh"},
      {"medium", "passthrough", "medium"},
      {"turbo", "passthrough", std::nullopt},
      {"high", "zen", std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty result means that no effort is to be sent, so it is compared as an optional and not
    // as an empty string.
    EXPECT_EQ(map_reasoning_effort(c.effort, c.mode), c.want)
        << c.effort << " " << c.mode.value_or("(none)");
  }
}

// Provider fields a row does not name keep their defaults, and a plan written as {} is the default
// plan. Adaptive thinking without an explicit effort gives high for an unknown model, while a
// budget of 4000 tokens gives medium. An explicit effort still goes through the vendor's mapping,
// so deepseek gets high for medium.
TEST(ClaudeReasoning, EffortPlans) {
  struct Case {
    const char* name;
    const char* request;
    EffortPolicyInput provider;
    EffortPlan plan;
  } cases[] = {
      {"override off with spaces",
       R"({"model":"m"})",
       {.reasoning_override = " off "},
       {Kind::Omit}},
      {"override OFF ignored",
       R"({"model":"llama-3"})",
       {.reasoning_override = "OFF"},
       {Kind::Omit}},
      {"passthrough without thinking",
       R"({"model":"m"})",
       {.reasoning_override = "passthrough"},
       {Kind::Omit}},
      {"reasoning model", R"({"model":"gpt-5","thinking":{"type":"adaptive"}})", {}, {}},
      {"managed upstream",
       R"({"model":"x","thinking":{"type":"adaptive"}})",
       {.managed = true},
       {}},
      {"vendor prefix gpt-4",
       R"({"model":"openai/gpt-4o","thinking":{"type":"adaptive"}})",
       {},
       {Kind::Omit}},
      {"mistral",
       R"({"model":"mistral-large","thinking":{"type":"adaptive"}})",
       {.base_url = "https://api.mistral.ai/v1"},
       {Kind::Omit}},
      {"thinking off", R"({"model":"m","thinking":{"type":"disabled"}})", {}, {Kind::Omit}},
      {"conservative",
       R"({"model":"acme","thinking":{"type":"adaptive"}})",
       {},
       {Kind::Send, "high"}},
      {"conservative keeps medium",
       R"({"model":"acme","thinking":{"type":"enabled","budget_tokens":4000}})",
       {},
       {Kind::Send, "medium"}},
      {"vendor without effort",
       R"({"model":"kimi-k2","thinking":{"type":"adaptive"}})",
       {},
       {Kind::Omit}},
      {"deepseek maps max",
       R"({"model":"deepseek-chat","thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})",
       {},
       {Kind::Send, "max"}},
      {"deepseek maps medium up",
       R"({"model":"deepseek-chat","thinking":{"type":"adaptive"},"output_config":{"effort":"medium"}})",
       {},
       {Kind::Send, "high"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_effort_plan(J(c.request), c.provider), c.plan) << c.name;
  }
}

// The format decides where the effort lives: inside the reasoning object for openai_responses, at
// the top level for openai_chat. Leaving it out also removes a reasoning object that would be left
// empty, but keeps one that still has a summary. A reasoning member that is not an object is
// replaced. For gemini_native the body stays as it was, even under Omit.
TEST(ClaudeReasoning, ApplyPlan) {
  struct Case {
    const char* before;
    const char* format;
    EffortPlan plan;
    const char* after;
  } cases[] = {
      {R"({"reasoning":{"effort":"high"},"x":1})", "openai_responses", {Kind::Omit}, R"({"x":1})"},
      {R"({"reasoning":{"effort":"high","summary":"auto"}})",
       "openai_responses",
       {Kind::Omit},
       R"({"reasoning":{"summary":"auto"}})"},
      {R"({"reasoning":"x"})",
       "openai_responses",
       {Kind::Send, "low"},
       R"({"reasoning":{"effort":"low"}})"},
      {R"({"reasoning_effort":"high","a":1,"b":2})",
       "openai_chat",
       {Kind::Omit},
       R"({"b":2,"a":1})"},
      {R"({"a":1})", "openai_chat", {Kind::Send, "low"}, R"({"a":1,"reasoning_effort":"low"})"},
      {R"({"reasoning_effort":"high"})",
       "gemini_native",
       {Kind::Omit},
       R"({"reasoning_effort":"high"})"},
  };
  for (const auto& c : cases) {
    // The plan is applied in place, so each row parses its own body.
    json::Value body = J(c.before);
    apply_effort_plan(body, c.format, c.plan);
    // In the row with a and b, the expected text has b first: it fits a removal that moves the
    // last member into the freed slot.
    EXPECT_EQ(json::dump_compact(body), testing::ordered(c.after)) << c.before;
  }
  EXPECT_EQ(map_reasoning_effort(" HIGH ", "passthrough"), "high");
  EXPECT_EQ(map_reasoning_effort("Off", "deepseek"), std::nullopt);
  EXPECT_EQ(map_reasoning_effort("ultra", "openrouter"), "xhigh");
  // Under low_high an unknown word still gives high, while openrouter and passthrough give nothing
  // for one.
  EXPECT_EQ(map_reasoning_effort("whatever", "low_high"), "high");
}

}  // namespace
}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {
namespace {

// In the deepseek row the host alone selects the vendor, as the model is just "chat". Its tool
// call has no thinking to replay, so the text "tool call" fills reasoning_content, and a budget of
// 2000 tokens ends up as low. In the Mistral row the host wins over the deepseek model name, so
// neither reasoning nor effort is written.
TEST(ClaudeRequestToChat, ProviderAdjustments) {
  struct Case {
    const char* name;
    const char* request;
    ClaudeChatTarget target;
    // Streaming adds stream_options with include_usage, which the request itself never asked for.
    // The system text comes first in messages, although the Gemini request lists it after them.
    const char* expected;
  } cases[] = {
      {"deepseek host replays thinking, maps effort, keeps the cache key",
       R"({"model":"chat","stream":true,"thinking":{"type":"enabled","budget_tokens":2000},
           "messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{}}]}]})",
       {.base_url_texts = {"https://api.deepseek.com/anthropic"}, .explicit_cache_key = "k"},
       R"({"model":"chat","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c",
           "type":"function","function":{"name":"n","arguments":"{}"}}],"reasoning_content":"tool call"}],
           "stream":true,"prompt_cache_key":"k","stream_options":{"include_usage":true},
           "reasoning_effort":"low"})"},
      {"mistral host never replays, copilot drops stop",
       R"({"model":"deepseek-x","stop_sequences":["a"],"thinking":{"type":"adaptive"},
           "messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{}}]}]})",
       {.policy = {.base_url = "https://api.mistral.ai/v1"}, .copilot = true},
       R"({"model":"deepseek-x","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c",
           "type":"function","function":{"name":"n","arguments":"{}"}}]}]})"},
      {"gemini moves late system messages",
       R"({"model":"Gemini-3","messages":[{"role":"user","content":"u"}],"system":"s"})",
       {},
       R"({"model":"Gemini-3","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})"},
  };
  for (const auto& c : cases) {
    // A fresh tally for each row keeps counts from carrying over. Only the converted request is
    // compared, not the tally.
    DropTally dropped;
    EXPECT_EQ(json::dump_compact(claude_request_to_chat(testing::J(c.request), c.target, dropped)),
              testing::ordered(c.expected))
        << c.name;
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
