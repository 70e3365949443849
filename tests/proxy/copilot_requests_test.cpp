// Requests to GitHub Copilot: the header set fitted to the request, the wire format and
// endpoint a catalogue model offers, the Codex endpoint choice and its errors, the path tests,
// the prompt summary for the automatic model choice and the Responses initiator.

#include <gtest/gtest.h>

#include "proxy/forwarder/copilot.hpp"
#include "proxy/forwarder/initiator.hpp"

namespace tallowby::proxy::forwarder {
namespace {

using providers::CopilotEndpointKind;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

HeaderList copilot_set() {
  return {{"authorization", "Bearer t"},
          {"x-initiator", "user"},
          {"x-request-id", "r0"},
          {"x-agent-task-id", "r0"},
          {"x-interaction-type", "conversation-panel"}};
}

std::string value_of(const HeaderList& h, std::string_view name) {
  auto v = header_value(h, name);
  return v ? std::string(*v) : std::string("<absent>");
}

TEST(ApplyCopilotRequestHeaders, FitsTheSetToTheRequest) {
  HeaderList h = copilot_set();
  CopilotRequestContext ctx{"req-1", "int-1", "agent", true};
  ASSERT_FALSE(apply_copilot_request_headers(ctx, h, true));
  EXPECT_EQ(value_of(h, "x-initiator"), "agent");
  EXPECT_EQ(value_of(h, "x-request-id"), "req-1");
  EXPECT_EQ(value_of(h, "x-agent-task-id"), "req-1");
  EXPECT_EQ(value_of(h, "x-interaction-type"), "conversation-subagent");
  EXPECT_EQ(value_of(h, "x-interaction-id"), "int-1");

  // Without request classification the initiator stays as the set has it.
  HeaderList plain = copilot_set();
  ASSERT_FALSE(apply_copilot_request_headers({std::nullopt, std::nullopt, "agent", false}, plain,
                                             false));
  EXPECT_EQ(plain, copilot_set());
}

TEST(ApplyCopilotRequestHeaders, RefusesIdsThatCannotBeHeaderValues) {
  HeaderList h = copilot_set();
  auto e = apply_copilot_request_headers({"a\nb", std::nullopt, "user", false}, h, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ProxyErrorKind::ConfigError);
  EXPECT_EQ(e->message, "Invalid Copilot request ID");
  e = apply_copilot_request_headers({std::nullopt, "x\ry", "user", false}, h, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Invalid Copilot interaction ID");
}

TEST(CopilotModelFormats, Table) {
  struct Case {
    const char* vendor;
    std::vector<std::string> endpoints;
    std::string_view format;
    std::optional<providers::CopilotModelEndpoint> endpoint;
  };
  const Case cases[] = {
      {"Anthropic", {"/v1/messages/", "/chat/completions"}, "anthropic",
       providers::CopilotModelEndpoint{"/v1/messages", CopilotEndpointKind::Messages}},
      {"anthropic", {"/chat/completions"}, "openai_chat",
       providers::CopilotModelEndpoint{"/chat/completions", CopilotEndpointKind::ChatCompletions}},
      {"OpenAI", {"/chat/completions"}, "openai_responses",
       providers::CopilotModelEndpoint{"/chat/completions", CopilotEndpointKind::ChatCompletions}},
      {"Google", {"/chat/completions", "/responses"}, "openai_chat",
       providers::CopilotModelEndpoint{"/responses", CopilotEndpointKind::Responses}},
      {"xAI", {"/responses"}, "openai_responses",
       providers::CopilotModelEndpoint{"/responses", CopilotEndpointKind::Responses}},
      {"xAI", {}, "openai_chat", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copilot_api_format_for_model(c.vendor, c.endpoints), c.format) << c.vendor;
    EXPECT_EQ(copilot_endpoint_for_model(c.vendor, c.endpoints), c.endpoint) << c.vendor;
  }
}

TEST(ResolveCopilotEndpointModel, ChoosesByTheRequestedFormatOrFailsNamingIt) {
  providers::CopilotModel chat_only;
  chat_only.id = "gpt-4.1";
  chat_only.supported_endpoints = {"/chat/completions"};
  json::Value body = {{"model", "GPT-4.1"}};
  auto any = resolve_copilot_endpoint_model(body, &chat_only, 0);
  ASSERT_TRUE(any) << any.error().display();
  EXPECT_EQ(any->path, "/chat/completions");
  EXPECT_EQ(any->kind, CopilotEndpointKind::ChatCompletions);
  EXPECT_EQ(body["model"], "gpt-4.1");

  json::Value again = {{"model", "gpt-4.1"}};
  auto refused = resolve_copilot_endpoint_model(again, &chat_only, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProxyErrorKind::ConfigError);
  EXPECT_EQ(refused.error().message,
            "GitHub Copilot model gpt-4.1 does not advertise the requested Responses endpoint "
            "(codexCopilotApiFormat=openai_responses)");

  json::Value missing = {{"model", "nope"}};
  auto absent = resolve_copilot_endpoint_model(missing, nullptr, 2);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message,
            "GitHub Copilot model nope is unavailable for the requested Chat Completions endpoint "
            "(codexCopilotApiFormat=openai_chat) in this provider's catalogue");
}

TEST(CopilotCapabilitiesError, KindFollowsTheFailure) {
  const std::pair<CopilotFailure, ProxyErrorKind> cases[] = {
      {CopilotFailure::Auth, ProxyErrorKind::AuthError},
      {CopilotFailure::Network, ProxyErrorKind::ForwardFailed},
      {CopilotFailure::Config, ProxyErrorKind::ConfigError},
  };
  for (auto [failure, kind] : cases) {
    ProxyError e = copilot_capabilities_error("m", "boom", failure);
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, "Failed to resolve GitHub Copilot capabilities for model m: boom");
  }
}

TEST(CopilotPathTests, Table) {
  for (std::string_view p : {"/chat/completions", "/v1/chat/completions?x=1",
                             "/v1/v1/chat/completions", "/codex/v1/chat/completions"}) {
    EXPECT_TRUE(is_chat_completions_path(p)) << p;
    EXPECT_FALSE(is_messages_path(p)) << p;
  }
  for (std::string_view p : {"/v1/messages", "/claude/v1/messages?beta=true",
                             "/claude-desktop/v1/messages"}) {
    EXPECT_TRUE(is_messages_path(p)) << p;
    EXPECT_FALSE(is_chat_completions_path(p)) << p;
  }
  EXPECT_FALSE(is_messages_path("/v1/messages/count_tokens"));
  EXPECT_FALSE(is_chat_completions_path("/responses"));
}

TEST(SummarizePromptForAutoModel, NewestTurnFirstWithinFourThousandBytes) {
  json::Value body = {{"messages", json::Value::array()}};
  for (char c : {'a', 'b', 'c'}) {
    body["messages"].push_back({{"role", "user"}, {"content", std::string(3000, c)}});
    body["messages"].push_back({{"role", "assistant"}, {"content", "ok"}});
  }
  PromptSummary s = summarize_prompt_for_auto_model(body, models::AppType::Claude, "/v1/messages");
  EXPECT_EQ(s.text.size(), 4000u);
  EXPECT_EQ(s.text, std::string(999, 'b') + "\n" + std::string(3000, 'c'));
  EXPECT_FALSE(s.has_image);
}

TEST(SummarizePromptForAutoModel, CutsOnCharacterBoundaries) {
  // A newest turn over the budget, of two-byte characters, is cut before a split character.
  std::string wide;
  for (int i = 0; i < 2500; ++i) {
    wide += "é";
  }
  json::Value body = {{"messages", {{{"role", "user"}, {"content", "x" + wide}}}}};
  PromptSummary s = summarize_prompt_for_auto_model(body, models::AppType::Claude, "/v1/messages");
  EXPECT_EQ(s.text.size(), 3999u);
  EXPECT_EQ(s.text.substr(0, 3), "x\xC3\xA9");
}

TEST(SummarizePromptForAutoModel, TurnsAndImagesByRequestFormat) {
  const json::Value no_user = parse(R"({"messages":[{"role":"assistant","content":"x"}]})");
  EXPECT_EQ(summarize_prompt_for_auto_model(no_user, models::AppType::Claude, "/v1/messages").text,
            "Assist with coding task");
  const json::Value reminders = parse(
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>r</system-reminder> fix it "},{"type":"image","source":{}}]}]})");
  PromptSummary s =
      summarize_prompt_for_auto_model(reminders, models::AppType::Claude, "/v1/messages");
  EXPECT_EQ(s.text, "fix it");
  EXPECT_TRUE(s.has_image);
  const json::Value responses = parse(
      R"({"input":[{"type":"input_text","text":"one"},{"type":"message","content":[{"type":"input_text","text":"two"},{"type":"input_image"}]},{"role":"assistant","content":"no"},{"role":"user","content":"three"}]})");
  s = summarize_prompt_for_auto_model(responses, models::AppType::Codex, "/v1/responses");
  EXPECT_EQ(s.text, "one\ntwo\nthree");
  EXPECT_TRUE(s.has_image);
}

TEST(CopilotAutoTrigger, ModelNameAndTimeOuts) {
  for (std::string_view m : {"copilot-fusion-auto", "copilot-fusion-auto[1m]",
                             "copilot-fusion-auto[1M]"}) {
    EXPECT_TRUE(is_copilot_auto_model(m)) << m;
  }
  for (std::string_view m : {"copilot-fusion-auto-1m", "Copilot-Fusion-Auto", "[1m]", ""}) {
    EXPECT_FALSE(is_copilot_auto_model(m)) << m;
  }
  using std::chrono::seconds;
  EXPECT_EQ(copilot_auto_timeout(false, 30, 0), seconds(600));
  EXPECT_EQ(copilot_auto_timeout(false, 30, 90), seconds(90));
  EXPECT_EQ(copilot_auto_timeout(true, 30, 90), seconds(30));
  EXPECT_EQ(copilot_auto_timeout(true, 0, 90), seconds(90));
  EXPECT_EQ(copilot_auto_timeout(true, 0, 0), seconds(600));
}

TEST(ResponsesInitiator, Endings) {
  const std::pair<const char*, std::string_view> cases[] = {
      {R"({"input":[{"role":"user","content":"x"},{"type":"function_call_output","call_id":"c"},{"type":"reasoning"}]})",
       "agent"},
      {R"({"input":[{"type":"function_call_output"},{"role":"user","content":"x"}]})", "user"},
      {R"({"input":{"type":"custom_tool_call_output"}})", "agent"},
      {R"({"input":[{"role":"assistant","content":"x"}]})", "user"},
      {R"({"input":"text"})", "user"},
  };
  for (auto [body, initiator] : cases) {
    const rewriters::CopilotClassification c = responses_initiator(parse(body));
    EXPECT_EQ(c.initiator, initiator) << body;
    EXPECT_FALSE(c.is_warmup || c.is_compact || c.is_subagent) << body;
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
