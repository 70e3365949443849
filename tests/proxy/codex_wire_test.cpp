// The Codex-family wire questions and body edits, the road flags of a request and the rewrites
// of the converted and native roads.

#include "proxy/forwarder/codex_wire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy/forwarder/codex_rewrites.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/providers/adapter.hpp"

namespace tallowby::proxy::forwarder {
namespace {

// Checks the Codex request rules by calling them directly, with cards and bodies built from JSON
// text and no server involved. The body functions edit a JSON tree in place and report what they
// did, so a test looks at both the result and the tree. For a conversion, codex_route first turns
// app, endpoint and card into flags; these go into a context with the card and host list, and the
// rewrite functions read them from there. This helper fails the test on bad JSON and then returns
// null, because an ASSERT cannot be used in a function that returns a value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Builds a card with a fixed id and name; tests that depend on either set it afterwards. Without
// the second argument the card has no metadata at all, which is a different case from metadata
// with an empty format.
models::Provider provider(std::string_view settings,
                          std::optional<models::ProviderMeta> meta = {}) {
  models::Provider p;
  p.id = "p";
  p.name = "card";
  p.settings_config = parse(settings);
  p.meta = std::move(meta);
  return p;
}

// Puts the format in the card's metadata, which the tests set against a format or URL in the
// settings.
models::ProviderMeta meta_format(std::string format) {
  models::ProviderMeta m;
  m.api_format = std::move(format);
  return m;
}

TEST(CodexWire, ChatWireByFormatThenUrl) {
  struct Case {
    models::Provider p;
    bool chat;
  };
  // The rows show what decides. A format is trimmed and compared without regard to case; a URL
  // counts if its path ends in /chat/completions, even with a slash behind it; a "responses"
  // format in the metadata wins over such a URL. The TOML of the selected model provider can
  // decide by wire_api or by its base_url. A path ending in just "/chat" is not enough.
  const Case cases[] = {
      {provider(R"({"apiFormat":"  Chat_Completions "})"), true},
      {provider(R"({"base_url":"https://h/v1/chat/completions/"})"), true},
      {provider(R"({"base_url":"https://h/v1/chat/completions/"})", meta_format("responses")),
       false},
      {provider(
           R"({"config":"model_provider = \"x\"\n[model_providers.x]\nwire_api = \"chat\"\n"})"),
       true},
      {provider(
           R"({"config":"model_provider = \"x\"\n[model_providers.x]\nbase_url = \"https://h/chat/completions\"\n"})"),
       true},
      {provider(R"({"base_url":"https://h/v1/chat"})"), false},
      {provider(R"({})"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex_uses_chat_wire(c.p), c.chat) << c.p.settings_config.dump();
  }
  // The query is ignored and the compact form counts as a Responses endpoint. A path that still
  // has its "/codex" prefix does not.
  EXPECT_TRUE(is_responses_endpoint("/v1/responses/compact?x=1"));
  EXPECT_FALSE(is_responses_endpoint("/codex/v1/responses"));
}

TEST(CodexWire, ConfiguredModelAndCatalogue) {
  // The card's own "model" comes before the one in the TOML text, and both are trimmed. A blank
  // value counts as absent, so " " falls through to "m2". TOML that does not parse gives no model
  // instead of an error.
  EXPECT_EQ(codex_configured_model(provider(R"({"model":"  m1 ","config":"model = \"m2\""})")),
            "m1");
  EXPECT_EQ(codex_configured_model(provider(R"({"model":" ","config":"model = \" m2 \""})")), "m2");
  EXPECT_FALSE(codex_configured_model(provider(R"({"config":"[[broken"})")));

  // A model listed in the catalogue is kept, another is replaced by the configured one. Names are
  // trimmed but compared by case: "gpt-5" does not match " GPT-5 " and becomes "conf", while "
  // kept " matches "kept".
  const models::Provider cat = provider(
      R"({"model":"conf","modelCatalog":{"models":[{"model":" GPT-5 "},{"model":"kept"}]}})");
  json::Value body = parse(R"({"model":"gpt-5"})");
  EXPECT_EQ(apply_configured_model(cat, body), "conf");
  EXPECT_EQ(body["model"], "conf");
  body = parse(R"({"model":" kept "})");
  // The returned name is trimmed, but the body keeps the tool's spelling, spaces included, as
  // nothing had to be replaced.
  EXPECT_EQ(apply_configured_model(cat, body), "kept");
  EXPECT_EQ(body["model"], " kept ");
  body = parse(R"({"model":"x"})");
  EXPECT_FALSE(apply_configured_model(provider("{}"), body));
  EXPECT_EQ(body["model"], "x");
  // The Chat variant gives no model here, although the card has a configured one and its catalogue
  // does not list "x".
  EXPECT_FALSE(apply_configured_model_for_chat(cat, body));
}

TEST(CodexWire, StripOpenAiOnlyFields) {
  struct Case {
    std::string_view in, out;
    bool changed;
  };
  // A container emptied by the removal goes too, so "stream_options" and "include" vanish with
  // their last entry, but an "include" that was empty on arrival stays and counts as unchanged.
  // Within "input", the configuration item is dropped whole and a function call loses its
  // encrypted members, while a reasoning item keeps its encrypted_content.
  const Case cases[] = {
      {R"({"stream_options":{"reasoning_summary_delivery":"x"}})", R"({})", true},
      {R"({"stream_options":{"reasoning_summary_delivery":"x","include_usage":true}})",
       R"({"stream_options":{"include_usage":true}})", true},
      {R"({"include":["output.encrypted_content"],"access_programs":[1]})", R"({})", true},
      {R"({"include":["a","output.encrypted_content"]})", R"({"include":["a"]})", true},
      {R"({"include":[]})", R"({"include":[]})", false},
      {R"({"input":[{"type":"configuration_update"},{"type":"function_call","encrypted_content":"e","encrypted_function_args":"a","internal_chat_message_metadata_passthrough":1},{"type":"reasoning","encrypted_content":"kept"}]})",
       R"({"input":[{"type":"function_call"},{"type":"reasoning","encrypted_content":"kept"}]})",
       true},
      {R"({"model":"m"})", R"({"model":"m"})", false},
  };
  for (const Case& c : cases) {
    json::Value body = parse(c.in);
    // The call edits the body, so it must come before the comparison with the expected tree.
    EXPECT_EQ(strip_openai_only_fields(body), c.changed) << c.in;
    EXPECT_EQ(body, parse(c.out)) << c.in;
  }
}

TEST(CodexWire, HostedWebSearch) {
  // A vendor prefix, letter case and leading spaces do not hide the model name. The match is
  // narrower than the family name: "qwen3-coder-plus" is without hosted search, "qwen3" is not.
  for (auto [model, want] : {std::pair{"vendor/GLM-4.6", true},
                             {" MiniMax-M2", true},
                             {"gpt-5", false},
                             {"qwen3-coder-plus", true},
                             {"qwen3", false}}) {
    EXPECT_EQ(model_is_without_hosted_search(model), want) << model;
  }
  const core::CodexUpstreamHosts hosts;
  // Any one of three signs is enough: the host of the configured base URL, even with "gpt-5" as
  // the model; web_search disabled in the TOML, even with no model given; or the model name alone.
  EXPECT_TRUE(stacked_model_lacks_web_search(
      provider(
          R"({"config":"model_provider = \"z\"\n[model_providers.z]\nbase_url = \"https://sub.api.z.ai/v4\"\n"})"),
      "gpt-5", hosts));
  EXPECT_TRUE(stacked_model_lacks_web_search(
      provider(R"({"config":"web_search = \"disabled\"\n"})"), std::nullopt, hosts));
  EXPECT_TRUE(stacked_model_lacks_web_search(provider("{}"), "glm-4.6", hosts));
  EXPECT_FALSE(stacked_model_lacks_web_search(provider("{}"), "gpt-5", hosts));

  struct Case {
    std::string_view in, out;
    bool changed;
  };
  // When web_search was the only tool, the empty list and "tool_choice" both go, since a choice
  // without tools has no meaning. With another tool left, the choice that named web_search goes
  // but the list stays. If nothing was removed, even "auto" is left as it was.
  const Case cases[] = {
      {R"({"tools":[{"type":"web_search"}],"tool_choice":"auto"})", R"({})", true},
      {R"({"tools":[{"type":"web_search"},{"type":"function","name":"f"}],"tool_choice":{"type":"web_search"}})",
       R"({"tools":[{"type":"function","name":"f"}]})", true},
      {R"({"tools":[{"type":"function","name":"f"}],"tool_choice":"auto"})",
       R"({"tools":[{"type":"function","name":"f"}],"tool_choice":"auto"})", false},
  };
  for (const Case& c : cases) {
    json::Value body = parse(c.in);
    EXPECT_EQ(drop_hosted_web_search(body), c.changed) << c.in;
    EXPECT_EQ(body, parse(c.out)) << c.in;
  }
}

TEST(CodexWire, PromptCacheRouting) {
  const core::CodexUpstreamHosts hosts;
  models::ProviderMeta enabled;
  enabled.prompt_cache_routing = "enabled";
  models::ProviderMeta disabled;
  disabled.prompt_cache_routing = "disabled";
  struct Case {
    models::Provider p;
    std::optional<std::string_view> first, second;
    std::optional<std::string_view> key;
  };
  // The first candidate is used unless it is blank, then the second, trimmed: "  " and "s1" give
  // "s1", " k " gives "k". The card's "enabled" or "disabled" overrides the host; without either,
  // the host decides. The path is matched by whole segment, so "/coding/" qualifies and "/codingx"
  // does not.
  const Case cases[] = {
      {provider(R"({"base_url":"https://elsewhere/v1"})", enabled), "  ", "s1", "s1"},
      {provider(R"({"base_url":"https://elsewhere/v1"})"), "k", std::nullopt, std::nullopt},
      {provider(R"({"base_url":"https://api.openai.com/v1"})"), " k ", "s", "k"},
      {provider(R"({"base_url":"https://api.kimi.com/coding/"})"), "k", std::nullopt, "k"},
      {provider(R"({"base_url":"https://api.kimi.com/codingx"})"), "k", std::nullopt, std::nullopt},
      {provider(R"({"base_url":"https://api.openai.com/v1"})", disabled), "k", std::nullopt,
       std::nullopt},
      {provider(R"({"base_url":"https://api.openai.com/v1"})"), std::nullopt, " ", std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value body = json::Value::object();
    // The return value must agree with the body: true exactly when a key was written.
    EXPECT_EQ(apply_prompt_cache_key(c.p, body, c.first, c.second, hosts), c.key.has_value())
        << c.p.settings_config.dump();
    if (c.key) {
      EXPECT_EQ(body["prompt_cache_key"], *c.key);
    } else {
      EXPECT_FALSE(body.contains("prompt_cache_key"));
    }
  }
}

TEST(CodexWire, ChatReasoningSettings) {
  models::ProviderMeta m;
  m.codex_chat_reasoning = models::CodexChatReasoningConfig{};
  m.codex_chat_reasoning->supports_effort = true;
  m.codex_chat_reasoning->effort_param = "NONE";
  m.codex_chat_reasoning->effort_value_mode = "zen";
  // The request's " big " finds the catalogue's "Big", so this lookup ignores case as well as
  // spaces, unlike the plain model mapping. The level 3 is not a string and is left out, giving
  // "low" and "high". The resolved parameter is "reasoning_effort" in spite of the card's "NONE".
  auto r = resolve_codex_chat_reasoning(
      provider(
          R"({"modelCatalog":{"models":[{"model":"Big","reasoningLevels":["low","high",3]}]}})", m),
      parse(R"({"model":" big "})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.effort_param, "reasoning_effort");
  EXPECT_EQ(r->config.supports_thinking, true);
  EXPECT_EQ(r->allowed_efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_FALSE(resolve_codex_chat_reasoning(provider("{}"), parse("{}")));
}

TEST(CodexRewrites, RoadFlagsAndUrls) {
  const models::Provider chat = provider(R"({"base_url":"https://h/v1/chat/completions"})");
  const models::Provider anthropic =
      provider(R"({"base_url":"https://h/v1/messages"})", meta_format("anthropic"));
  const models::Provider native = provider(R"({"base_url":"https://h/v1"})");

  // The same Chat card takes the Chat road for one app and not for another, and only on a
  // Responses endpoint. The last argument comes back as the stacked flag.
  auto route = codex_route(models::AppType::GrokBuild, "/v1/responses", chat, false, false);
  EXPECT_TRUE(route.to_chat);
  EXPECT_FALSE(route.to_anthropic);
  EXPECT_FALSE(codex_route(models::AppType::Gemini, "/v1/responses", chat, false, false).to_chat);
  EXPECT_FALSE(codex_route(models::AppType::Codex, "/codex/x", chat, false, false).to_chat);
  auto to_messages = codex_route(models::AppType::Codex, "/responses", anthropic, false, true);
  EXPECT_TRUE(to_messages.to_anthropic);
  EXPECT_TRUE(to_messages.stacked);

  const auto& adapter = providers::kCodexAdapter;
  struct Case {
    models::Provider p;
    std::string_view endpoint;
    std::string_view url;
  };
  const Case cases[] = {
      // The base already names the converted road's path: it is used as it is.
      {chat, "/v1/responses?x=1", "https://h/v1/chat/completions?x=1"},
      {anthropic, "/v1/responses", "https://h/v1/messages"},
      {native, "/v1/responses?x=1", "https://h/v1/responses?x=1"},
      {provider(R"({"base_url":"https://h/api"})", meta_format("chat")), "/responses",
       "https://h/api/chat/completions"},
  };
  for (const Case& c : cases) {
    CodexRoute r = codex_route(models::AppType::Codex, c.endpoint, c.p, false, false);
    // The order is fixed: the route is worked out first, it selects the upstream endpoint, and
    // both are needed to build the URL. For the native card, "/v1" in base and endpoint is merged
    // into one.
    auto url = family_upstream_url(adapter, models::AppType::Codex, c.p, *adapter.base_url(c.p, {}),
                                   codex_upstream_endpoint(c.endpoint, r), r);
    ASSERT_TRUE(url) << c.endpoint;
    EXPECT_EQ(*url, c.url) << c.endpoint;
  }
  models::ProviderMeta full;
  // With this flag the card's URL is used exactly, and of the tool's endpoint only the query
  // "?q=1" is carried over.
  full.is_full_url = true;
  const models::Provider full_card = provider(R"({"base_url":"https://h/exact/path"})", full);
  EXPECT_EQ(*family_upstream_url(adapter, models::AppType::Codex, full_card, "https://h/exact/path",
                                 codex_upstream_endpoint("/v1/responses?q=1", {}), {}),
            "https://h/exact/path?q=1");
}

TEST(CodexRewrites, ConvertedRoadsAndNativeEdits) {
  const core::CodexUpstreamHosts hosts;
  models::ProviderMeta m = meta_format("anthropic");
  m.max_output_tokens = 0;
  const models::Provider anthropic = provider(R"({"base_url":"https://h","model":"conf"})", m);
  // The context stores plain pointers to the card and the host list, so both must outlive its use.
  // When the card changes, the route has to be worked out again unless the new card leads to the
  // same one.
  CodexRewriteContext ctx;
  ctx.app = models::AppType::Codex;
  ctx.provider = &anthropic;
  ctx.route = codex_route(ctx.app, "/v1/responses", anthropic, false, false);
  ctx.hosts = &hosts;
  json::Value body = parse(R"({"model":"gpt-5","max_output_tokens":100,"input":"hi"})");
  auto converted = convert_codex_request(body, ctx);
  ASSERT_TRUE(converted);
  EXPECT_TRUE(converted->converted);
  EXPECT_FALSE(converted->one_m_stripped);
  // The configured model; a limit of 0 leaves the request's own.
  EXPECT_EQ(body, parse(R"({"model":"conf","messages":[{"role":"user","content":[
      {"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}],"max_tokens":100})"));

  // A request that cannot be converted is the client's error; the card's limit and identity
  // apply, and the model's "[1m]" suffix is taken off.
  body = parse(R"({"model":"gpt-5","input":[]})");
  // An empty input list gives no messages, and the conversion returns an error of the
  // InvalidRequest kind.
  converted = convert_codex_request(body, ctx);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().kind, ProxyErrorKind::InvalidRequest);
  EXPECT_EQ(converted.error().message, "cannot convert Codex request: empty messages");
  m.max_output_tokens = 2048;
  m.impersonate_claude_code = true;
  const models::Provider claude = provider(R"({"base_url":"https://h","model":"opus[1M]"})", m);
  // The route is kept, because this card has the same format and URL as the one before.
  ctx.provider = &claude;
  // Turned off for this one conversion and turned on again below, because the context is reused.
  ctx.cache_injection = false;
  body = parse(R"({"model":"gpt-5","input":"hi"})");
  converted = convert_codex_request(body, ctx);
  ASSERT_TRUE(converted);
  // The suffix is recognised in capitals too: "opus[1M]" is sent as "opus", and the flag tells the
  // caller that it was there. The request sets no limit of its own, so the card's 2048 is used.
  EXPECT_TRUE(converted->one_m_stripped);
  EXPECT_EQ(body["model"], "opus");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["system"][0]["text"], kClaudeCodeIdentity);
  ctx.cache_injection = true;

  // Native third-party upstream: OpenAI-only fields go; a stacked model without hosted search
  // loses the web_search tool.
  const models::Provider glm = provider(R"({"base_url":"https://open.bigmodel.cn/api"})");
  ctx.provider = &glm;
  ctx.route = codex_route(ctx.app, "/v1/responses", glm, false, true);
  body = parse(
      R"({"model":"glm-4.6","include":["output.encrypted_content"],"tools":[{"type":"web_search"}]})");
  // On a native route this step must succeed too, and the native edits then follow as a second
  // call. "include" and "tools" both end up empty and are removed, which leaves the model alone.
  ASSERT_TRUE(convert_codex_request(body, ctx));
  rewrite_codex_native_request(body, ctx);
  EXPECT_EQ(body, parse(R"({"model":"glm-4.6"})"));

  // The official login keeps its fields.
  models::Provider official = provider(R"({"auth":{"tokens":{"access_token":"t"}}})");
  official.id = "codex-official";
  ctx.provider = &official;
  ctx.route = codex_route(ctx.app, "/v1/responses", official, false, false);
  // With the official flag set, the native rewrite leaves the same "include" entry in place that
  // it removed for the card before.
  EXPECT_TRUE(ctx.route.official);
  body = parse(R"({"include":["output.encrypted_content"]})");
  rewrite_codex_native_request(body, ctx);
  EXPECT_EQ(body, parse(R"({"include":["output.encrypted_content"]})"));
}

TEST(CodexRewrites, ChatRoadConvertsWithTheVendorsSettings) {
  const core::CodexUpstreamHosts hosts;
  CodexRewriteContext ctx;
  ctx.app = models::AppType::Codex;
  ctx.hosts = &hosts;
  // One request serves the four vendors. It has reasoning and a tool call to be joined in one
  // assistant message, a cache key, and a schema where "$ref" has a "description" beside it.
  const char* request = R"({"model":"M","reasoning":{"effort":"high"},"prompt_cache_key":"k",
    "input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"why"}]},
             {"type":"function_call","call_id":"c","name":"f","arguments":"{}"},
             {"type":"function_call_output","call_id":"c","output":"ok"}],
    "tools":[{"type":"function","name":"f","parameters":{"type":"object","properties":{
      "p":{"$ref":"#/$defs/p","description":"d"}}}}]})";
  struct Case {
    const char* name;
    const char* base_url;
    const char* model;
    // Only the listed members are compared. An empty object compares none, so those vendors are
    // covered by the checks on the assistant message further down.
    const char* want;  // members of the Chat body that show the vendor's treatment
  } cases[] = {
      {"Kimi", "https://api.moonshot.cn/v1", "kimi-k2",
       R"({"thinking":{"type":"enabled"},
           "tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{
             "p":{"description":"d","allOf":[{"$ref":"#/$defs/p"}]}}}}}]})"},
      {"DeepSeek", "https://api.deepseek.com", "deepseek-chat",
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
      {"Mistral", "https://api.mistral.ai/v1", "mistral-large", "{}"},
      {"Relay", "https://relay.example/v1", "gemini-3-pro", "{}"},
  };
  for (const auto& c : cases) {
    models::Provider card =
        provider(fmt::format(R"({{"base_url":"{}","apiFormat":"openai_chat"}})", c.base_url));
    card.name = c.name;
    ctx.provider = &card;
    ctx.route = codex_route(ctx.app, "/v1/responses", card, false, false);
    ctx.upstream_url = std::string(c.base_url) + "/chat/completions";
    ASSERT_TRUE(ctx.route.to_chat) << c.name;
    json::Value body = parse(request);
    body["model"] = c.model;
    auto converted = convert_codex_request(body, ctx);
    ASSERT_TRUE(converted) << c.name;
    EXPECT_TRUE(converted->converted);
    // For the first vendor the expected schema moves "$ref" into an "allOf" list, so that it no
    // longer stands beside "description".
    const json::Value want = parse(c.want);
    for (const auto& [key, value] : want.items()) {
      EXPECT_EQ(body[key], value) << c.name << " " << key;
    }
    const json::Value& assistant = body["messages"][0];
    EXPECT_EQ(assistant["role"], "assistant") << c.name;
    // The reasoning text is passed on to three of the vendors and left out for Mistral. In the
    // same way, "extra_content" on the tool call appears only for the card whose model is
    // "gemini-3-pro".
    EXPECT_EQ(assistant.contains("reasoning_content"), std::string_view(c.name) != "Mistral")
        << c.name;
    EXPECT_EQ(assistant["tool_calls"][0].contains("extra_content"),
              std::string_view(c.name) == "Relay")
        << c.name;
    EXPECT_FALSE(body.contains("prompt_cache_key")) << c.name;
  }
}

TEST(CodexRewrites, NativeUpstreamsGetToolOutputsRegrouped) {
  CodexRewriteContext ctx;
  ctx.app = models::AppType::Codex;
  const models::Provider native = provider(R"({"base_url":"https://h/v1"})");
  ctx.provider = &native;
  ctx.route = codex_route(ctx.app, "/v1/responses", native, false, false);
  // The developer message stands between a call and its output. The repair moves the output up to
  // index 1, directly behind the call with the same call_id.
  const char* input =
      R"({"input":[{"type":"function_call","call_id":"c"},{"role":"developer","content":"D"},
                                   {"type":"function_call_output","call_id":"c"}]})";
  json::Value body = parse(input);
  repair_codex_native_history(body, ctx);
  EXPECT_EQ(body["input"][1]["type"], "function_call_output");
  // Only the flag changes, with the same card and input, and now the order must stay as the tool
  // sent it.
  ctx.route.official = true;
  body = parse(input);
  repair_codex_native_history(body, ctx);
  EXPECT_EQ(body, parse(input));
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
