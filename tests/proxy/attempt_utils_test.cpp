// The attempt's small operations: the media fallback switch, the model sent upstream, the
// provider settings read as codes, and dropping a member for the resend, from the tree and
// from the text that left.

#include "proxy/forwarder/attempt_utils.hpp"

#include <gtest/gtest.h>

#include "proxy/forwarder/forward.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/forwarder/resend.hpp"

namespace tallowby::proxy::forwarder {
namespace {

TEST(AttemptUtils, MediaFallbackFollowsTheRectifierSwitches) {
  models::Provider p;
  p.id = "p";
  p.settings_config = *json::parse(R"({"models":[{"id":"m","input":["text"]}]})");
  const std::string body_text =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":"https://x"},{"type":"file","file":{}}]}]})";
  struct Case {
    models::RectifierConfig rectifier;
    std::size_t replaced;
  } cases[] = {
      {{}, 2},
      {{.enabled = false}, 0},
      {{.request_media_fallback = false}, 0},
  };
  for (const auto& c : cases) {
    json::Value body = *json::parse(body_text);
    EXPECT_EQ(replace_unsupported_media(c.rectifier, body, p), c.replaced);
  }
}

TEST(AttemptUtils, PrivacyPassesFollowTheFilterSwitch) {
  RequestForwarder f;
  f.app_id = "claude";
  const json::Value original =
      *json::parse(R"({"messages":[{"role":"user","content":"write to a@x.io"}]})");
  json::Value off = original;
  EXPECT_EQ(apply_privacy_filter(f, off, "client"), 0u);
  EXPECT_EQ(off, original);
  EXPECT_EQ(filter_override_body(f, original), original);

  f.privacy_filter.enabled = true;
  json::Value on = original;
  EXPECT_EQ(apply_privacy_filter(f, on, "client"), 1u);
  EXPECT_NE(on, original);
  // The override is filtered as a copy; the provider's own value stays as it was.
  const std::optional<json::Value> override_body = original;
  EXPECT_NE(filter_override_body(f, override_body), original);
  EXPECT_EQ(override_body, original);
}

TEST(AttemptUtils, CopilotRewritesPassTheFilterAgainWhenTheyMoveText) {
  RequestForwarder f;
  f.privacy_filter = {.enabled = true, .filter_tool_results = false};
  // An orphan tool result becomes user text, so its address is masked although tool results
  // are not filtered.
  const json::Value body = *json::parse(R"({"messages":[{"role":"user","content":"q"},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"a@x.io"}]}]})");
  json::Value out = filter_copilot_body(f, models::CopilotOptimizerConfig{}, body);
  const std::string text = out["messages"][1]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("[Tool result for x]: ")) << text;
  EXPECT_EQ(text.find("a@x.io"), std::string::npos) << text;
}

TEST(AttemptUtils, SettingsCodesAndMembers) {
  auto meta_with = [](std::optional<std::string> format) {
    models::ProviderMeta m;
    m.codex_copilot_api_format = std::move(format);
    return std::optional<models::ProviderMeta>(std::move(m));
  };
  EXPECT_EQ(codex_copilot_api_format(meta_with("openai_responses")), 1);
  EXPECT_EQ(codex_copilot_api_format(meta_with("openai_chat")), 2);
  EXPECT_EQ(codex_copilot_api_format(meta_with("openai_chat ")), 0);
  EXPECT_EQ(codex_copilot_api_format(std::nullopt), 0);

  json::Value body = *json::parse(R"({"temperature":1,"top_p":1})");
  EXPECT_EQ(remove_body_member("temperature", body), "temperature");
  EXPECT_EQ(remove_body_member("temperature", body), std::nullopt);
  json::Value list = *json::parse(R"([{"temperature":1}])");
  EXPECT_EQ(remove_body_member("temperature", list), std::nullopt);
  EXPECT_EQ(list.dump(), R"([{"temperature":1}])");

  UpstreamModelCell cell;
  set_upstream_model(cell, *json::parse(R"({"model":"m1"})"));
  EXPECT_EQ(read_upstream_model(cell), "m1");
  set_upstream_model(cell, *json::parse(R"({"model":""})"));
  EXPECT_EQ(read_upstream_model(cell), std::nullopt);
}

// The resend drops the rejected member from the text that left; the bytes are those the tree
// gives once the member is removed from it (the last member moving into its place) and dumped.
TEST(AttemptUtils, ResendTextWithoutAMemberIsTheTreesDump) {
  const std::string bodies[] = {
      // The Responses body as the proxy sends it, keys sorted: each parameter in the middle or
      // at the end, with long members around it.
      R"({"input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
      R"("instructions":"be brief","max_output_tokens":64,"model":"gpt-5","stream":true,)"
      R"("temperature":0.2,"tools":[{"type":"function","name":"f","parameters":{}}],"top_p":0.9})",
      R"({"model":"m","temperature":1})",
      R"({"temperature":1})",
      // Not sorted (an override's members come after the sorted ones), the parameter first.
      R"({"top_p":1e-7,"model":"m","temperature":-0.5,"zz":{"a":[1,2,{"b":null}]},"aa":false})",
      // The names inside strings, nested objects and longer keys are not the member.
      R"({"input":[{"temperature":2,"top_p":3}],"text":"\"temperature\":1,\"top_p\":{[",)"
      R"("temperature_x":1,"x":{"top_p":[]}})",
      R"({"note":"caf\u00e9 \u2028 \\\" \"}","temperature":{"a":"}"},"top_p":[1,"]"]})",
      // Every kind of value for the parameter.
      R"({"a":1,"temperature":null,"top_p":"high","z":[]})",
      R"({"a":1,"temperature":[0.1],"top_p":true,"z":""})",
      R"({})",
      R"([{"temperature":1}])",
      R"("temperature")",
  };
  for (const std::string& text : bodies) {
    for (const std::string_view param : {"temperature", "top_p"}) {
      SCOPED_TRACE(std::string(param) + " from " + text);
      auto parsed = json::parse(text);
      ASSERT_TRUE(parsed) << parsed.error().display();
      json::Value tree = std::move(*parsed);
      const std::string sent = json::dump_compact(tree);
      std::optional<std::string> from_tree;
      if (remove_body_member(param, tree)) {
        from_tree = json::dump_compact(tree);
      }
      EXPECT_EQ(object_text_without_member(sent, param), from_tree);
    }
  }
  // The proxy's own body, sorted as it leaves.
  json::Value sorted = finalize_upstream_body(json::parse(bodies[3]).value());
  json::Value tree = sorted;
  ASSERT_TRUE(remove_body_member("top_p", tree));
  EXPECT_EQ(object_text_without_member(json::dump_compact(sorted), "top_p"),
            json::dump_compact(tree));
  EXPECT_EQ(object_text_without_member(R"({"a":1,"temperature":)", "temperature"), std::nullopt);
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
