// Preparing a Codex Responses body for a native upstream (xAI's sanitising), the Claude Code
// identity, the scrub of foreign turn state, and the tool and item operations behind them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/forwarder/request_body.hpp"
#include "proxy/forwarder/turn_state.hpp"
#include "proxy/forwarder/vendor_ops.hpp"

namespace tallowby::proxy::forwarder {
namespace {

json::Value body_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// An xAI-bound Codex provider (its configuration's wire and host), configured for grok-code.
models::Provider xai_provider() {
  models::Provider p;
  p.id = "xai";
  p.settings_config =
      body_of(R"({"model":"grok-code","modelCatalog":{"models":[{"slug":"gpt-5"}]}})");
  p.settings_config["config"] =
      "model_provider = \"x\"\nmodel = \"grok-code\"\n[model_providers.x]\nbase_url = "
      "\"https://eu.api.x.ai/v1\"\nwire_api = \"Responses\"\n";
  return p;
}

TEST(ResponsesUpstreamBody, XaiSanitising) {
  struct Case {
    std::string_view name;
    std::string_view body;
    bool stacked;
    std::string_view after;
  };
  const Case cases[] = {
      {"grok-4.5 loses penalties and stop; private fields go",
       R"({"model":"vendor/Grok-4.5","frequency_penalty":1,"stop":["x"],"presencePenalty":1,"prompt_cache_retention":"24h","safety_identifier":"s","top_p":1})",
       false, R"({"model":"vendor/Grok-4.5","top_p":1})"},
      {"grok-4.5-mini keeps them",
       R"({"model":"grok-4.5-mini","frequency_penalty":1,"stop":["x"]})", false,
       R"({"model":"grok-4.5-mini","frequency_penalty":1,"stop":["x"]})"},
      {"include: the only entry removes it, another entry stays, an empty one stays",
       R"({"model":"grok-4","include":["output.encrypted_content"],"x":{"include":["output.encrypted_content"]}})",
       false, R"({"model":"grok-4","x":{"include":["output.encrypted_content"]}})"},
      {"include with another entry",
       R"({"model":"grok-4","include":["a","output.encrypted_content"]})", false,
       R"({"model":"grok-4","include":["a"]})"},
      {"empty include stays", R"({"model":"grok-4","include":[]})", false,
       R"({"model":"grok-4","include":[]})"},
      {"unknown model becomes the configured one", R"({"model":"gpt-4.1"})", false,
       R"({"model":"grok-code"})"},
      {"a catalogue model stays (any case)", R"({"model":"GPT-5"})", false, R"({"model":"GPT-5"})"},
      {"a grok model of another vendor stays", R"({"model":"openrouter/grok-4"})", false,
       R"({"model":"openrouter/grok-4"})"},
      {"a stack route keeps its model", R"({"model":"gpt-4.1"})", true, R"({"model":"gpt-4.1"})"},
      {"a body that is not an object has no model to correct", R"([{"model":"gpt-4.1"}])", false,
       R"([{"model":"gpt-4.1"}])"},
      {"nor has a text body", R"("gpt-4.1")", false, R"("gpt-4.1")"},
      {"tools: unsupported types go, a function choice without its tool goes",
       R"({"model":"grok-4","tools":[{"type":" function ","name":"a","parameters":{"type":"object"}},{"type":"local_shell"},7],"tool_choice":{"type":"function","name":"b"}})",
       false,
       R"({"model":"grok-4","tools":[{"type":" function ","name":"a","parameters":{"type":"object"}}]})"},
      {"no tools left removes a text tool_choice",
       R"({"model":"grok-4","tools":[{"type":"local_shell"}],"tool_choice":"auto"})", false,
       R"({"model":"grok-4"})"},
      {"tool_choice without tools array is left alone",
       R"({"model":"grok-4","tool_choice":{"type":"unknown"}})", false,
       R"({"model":"grok-4","tool_choice":{"type":"unknown"}})"},
      {"additional tools merge without duplicates; web access flags go; null reasoning content",
       R"({"model":"grok-4","tools":[{"type":"function","name":"a","parameters":{"type":"object"}}],"input":[{"type":"additional_tools","tools":[{"type":"function","name":" a ","parameters":{"type":"object"}},{"type":"web_search","external_web_access":true}]},{"type":"reasoning","content":null,"summary":[]}]})",
       false,
       R"({"model":"grok-4","tools":[{"type":"function","name":"a","parameters":{"type":"object"}},{"type":"web_search"}],"input":[{"type":"reasoning","summary":[]}]})"},
      {"automation update tool gets the canonical schema, strict off",
       R"({"model":"grok-4","tools":[{"type":"function","strict":true,"function":{"name":"mcp__codex_app__automation_update","strict":true,"parameters":{"type":"object","properties":{"x":{}}}}}]})",
       false,
       R"({"model":"grok-4","tools":[{"type":"function","strict":false,"function":{"name":"mcp__codex_app__automation_update","strict":false,"parameters":{"type":"object","properties":{},"additionalProperties":true}}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = body_of(c.body);
    auto changed = prepare_responses_upstream_body(xai_provider(), body, c.stacked);
    ASSERT_TRUE(changed);
    EXPECT_EQ(json::sort_keys(body), json::sort_keys(body_of(c.after)));
    EXPECT_EQ(*changed, c.body != c.after);
  }
  // Another upstream: nothing of the xAI steps.
  models::Provider other;
  other.id = "o";
  other.settings_config = body_of(R"({"model":"m"})");
  json::Value body = body_of(R"({"model":"gpt-4.1","prompt_cache_retention":"24h"})");
  ASSERT_TRUE(prepare_responses_upstream_body(other, body, false));
  EXPECT_TRUE(body.contains("prompt_cache_retention"));
}

TEST(ResponsesUpstreamBody, ClaudeCodeIdentity) {
  const std::string id = std::string(kClaudeCodeIdentity);
  struct Case {
    std::string body;
    std::string after;
  } cases[] = {
      {R"({"system":"be brief"})",
       R"({"system":[{"type":"text","text":")" + id + R"("},{"type":"text","text":"be brief"}]})"},
      {R"({"system":""})", R"({"system":[{"type":"text","text":")" + id + R"("}]})"},
      {R"({"system":[{"type":"text","text":")" + id + R"("},{"type":"text","text":"x"}]})",
       R"({"system":[{"type":"text","text":")" + id + R"("},{"type":"text","text":"x"}]})"},
      {R"({"system":[{"type":"text","text":"x"}]})",
       R"({"system":[{"type":"text","text":")" + id + R"("},{"type":"text","text":"x"}]})"},
      {R"({})", R"({"system":[{"type":"text","text":")" + id + R"("}]})"},
  };
  for (auto& c : cases) {
    json::Value body = body_of(c.body);
    inject_claude_code_identity(body);
    EXPECT_EQ(json::dump_compact(body), c.after);
  }
}

TEST(TurnState, ScrubForeignTurnState) {
  // "summary text" behind the proxy's own marker.
  const std::string marker = std::string(kCompactionMarkerPrefix) + "c3VtbWFyeSB0ZXh0";
  struct Case {
    std::string name;
    std::string body;
    bool changed;
    std::string after;
  };
  const Case cases[] = {
      {"no input", R"({"model":"m"})", false, R"({"model":"m"})"},
      {"input text", R"({"input":"hi"})", false, R"({"input":"hi"})"},
      {"reasoning without content survives only with store true",
       R"({"store":"true","input":[{"type":"reasoning","id":"rs_1"}]})", true,
       R"({"store":"true","input":[]})"},
      {"stored reasoning kept", R"({"store":true,"input":[{"type":"reasoning","id":"rs_1"}]})",
       false, R"({"store":true,"input":[{"type":"reasoning","id":"rs_1"}]})"},
      {"own reasoning dropped, own compaction becomes a hand-off",
       R"({"input":[{"type":"reasoning","encrypted_content":")" + marker +
           R"("},{"type":"compaction","encrypted_content":")" + marker + R"("}]})",
       true, ""},
      {"ids of a foreign form go",
       R"({"input":[{"type":"function_call","id":"fc_1"},{"type":"function_call","id":"call_1"},{"type":"function_call_output","id":"x"},{"type":"message","id":5},{"type":"reasoning","id":"r1","encrypted_content":"gAAA"}]})",
       true,
       R"({"input":[{"type":"function_call","id":"fc_1"},{"type":"function_call"},{"type":"function_call_output","id":"x"},{"type":"message"},{"type":"reasoning","encrypted_content":"gAAA"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = body_of(c.body);
    EXPECT_EQ(scrub_foreign_turn_state(body), c.changed);
    if (!c.after.empty()) {
      EXPECT_EQ(json::sort_keys(body), json::sort_keys(body_of(c.after)));
      continue;
    }
    ASSERT_EQ(body["input"].size(), 1u);
    const json::Value& handoff = body["input"][0];
    EXPECT_EQ(handoff["role"], "user");
    const std::string text = handoff["content"][0]["text"];
    EXPECT_TRUE(text.starts_with("Another language model started")) << text;
    EXPECT_TRUE(text.ends_with("analysis:\nsummary text")) << text;
  }
}

TEST(VendorOps, ToolIdentityAndNames) {
  auto key = [](std::string_view t) { return tool_identity_key(body_of(t)); };
  EXPECT_EQ(key(R"({"type":"function","name":"a"})"), key(R"({"type":" function","name":" a "})"));
  EXPECT_EQ(key(R"({"type":"function","name":""})"), R"(json:{"type":"function","name":""})");
  EXPECT_EQ(key(R"({"type":"mcp","server_label":"s","x":1})"),
            key(R"({"type":"mcp","server_label":"s"})"));
  EXPECT_NE(key(R"({"type":"mcp","a":1,"b":2})"), key(R"({"type":"mcp","b":2,"a":1})"));
  EXPECT_EQ(tool_function_name(body_of(R"({"name":5,"function":{"name":" f "}})")), "f");
  EXPECT_TRUE(is_xai_supported_tool(body_of(R"({"type":" function "})")));
  EXPECT_FALSE(is_xai_supported_tool(body_of(R"({"type":"custom"})")));
  EXPECT_TRUE(is_automation_update_tool_name("x__automation_update"));
  EXPECT_TRUE(is_automation_update_tool_name("codex_app__automation_update"));
  EXPECT_FALSE(is_automation_update_tool_name("automation_update"));
  EXPECT_TRUE(is_automation_update_tool_name("__automation_update"));
  EXPECT_FALSE(is_automation_update_tool_name("_automation_update"));
}

TEST(VendorOps, RemovalsAndHosts) {
  json::Value v = body_of(
      R"({"tools":[{"type":"web_search","external_web_access":true,"filters":{"external_web_access":1}}],"a":[[{"external_web_access":0}]]})");
  EXPECT_TRUE(strip_external_web_access(v));
  EXPECT_EQ(json::dump_compact(v), R"({"tools":[{"type":"web_search","filters":{}}],"a":[[{}]]})");
  EXPECT_FALSE(strip_external_web_access(v));
}

// Both lists of domains give one answer; each URL is asked twice, after a different one, so an
// answer kept for the last URL is never another URL's.
TEST(VendorOps, HostInDomains) {
  const std::string_view views[] = {"moonshot.cn", "moonshot.ai", "Kimi.com"};
  const std::vector<std::string> texts(std::begin(views), std::end(views));
  const struct {
    std::string_view url;
    bool in;
  } cases[] = {
      {"https://API.Moonshot.cn/v1", true},
      {" https://moonshot.ai ", true},
      {"https://a.b.moonshot.ai:8443/v1?x=1", true},
      {"https://notmoonshot.cn/v1", false},
      {"https://moonshot.cn.example.com/v1", false},
      {"https://moonshot.cn@example.com/v1", false},
      {"https://api.moonshot.cn/v1#part", true},  // a fragment leaves the host as it is
      {"file:///moonshot.cn/v1", false},          // no host
      {"moonshot.cn/v1", false},
      {"mailto:someone@moonshot.cn", false},
      {"https://kimi.com/v1", false},  // the domains are lower case: "Kimi.com" matches nothing
      {"http://[::1]:8080/v1", false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      EXPECT_EQ(host_in_domains(c.url, views), c.in);
      EXPECT_EQ(host_in_domains(c.url, texts), c.in);
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
