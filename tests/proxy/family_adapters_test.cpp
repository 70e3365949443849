// The Codex-family, Gemini and Antigravity adapters (base URL, credential, URL building, auth
// headers) and Antigravity's request rewrites: effort suffixes, routed models, the request model
// and the cascade session key.

#include <gtest/gtest.h>

#include <cstdlib>

#include "proxy/providers/adapter.hpp"
#include "proxy/providers/agy_rewrite.hpp"

namespace tallowby::proxy::providers {
namespace {

// Bad JSON in a row is recorded as a failure with its text, and an empty value is returned, so the
// test goes on instead of dereferencing a result that isn't there.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// `meta` is empty unless a test passes one, so by default the adapters have to decide from the
// settings alone. It is taken by value, so a test may go on changing its own copy afterwards.
models::Provider provider(std::string_view settings,
                          std::optional<models::ProviderMeta> meta = {}) {
  models::Provider p;
  p.id = "p";
  p.settings_config = parse(settings);
  p.meta = std::move(meta);
  return p;
}

// Addresses are compared, so an app must get the shared adapter object itself and not an equal
// copy. `Kimi` has no adapter, which means a caller must be ready for a null pointer.
TEST(FamilyAdapters, GetAdapterByApp) {
  using models::AppType;
  for (AppType app : {AppType::Codex, AppType::GrokBuild, AppType::OpenCode, AppType::OpenClaw,
                      AppType::Hermes}) {
    EXPECT_EQ(get_adapter(app), &kCodexAdapter) << models::app_type_id(app);
  }
  EXPECT_EQ(get_adapter(AppType::Gemini), &kGeminiAdapter);
  EXPECT_EQ(get_adapter(AppType::Agy), &kAntigravityAdapter);
  EXPECT_EQ(get_adapter(AppType::ClaudeDesktop), &kClaudeAdapter);
  EXPECT_EQ(get_adapter(AppType::Kimi), nullptr);
}

TEST(CodexAdapter, BaseUrlRules) {
  struct Case {
    std::string_view settings;
    std::optional<std::string_view> want;  // none: the missing-base error
  };
  const Case cases[] = {
      {R"({"base_url":"https://a/v1/","baseURL":"https://b"})", "https://a/v1"},
      {R"({"baseURL":"https://b//"})", "https://b"},
      {R"({"config":{"base_url":"https://obj/"}})", "https://obj"},
      {R"({"config":"model_provider = \"x\"\n[model_providers.x]\nbase_url = \"https://toml/v1/\"\n"})",
       "https://toml/v1"},
      // Not TOML, yet the quoted value is found, with either quote.
      {R"({"config":"[[broken\nbase_url = \"https://dq/\"\n"})", "https://dq"},
      {R"({"config":"[[broken\nbase_url = 'https://sq'\n"})", "https://sq"},
      {R"({"config":"model = \"gpt\"\n"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto base = kCodexAdapter.base_url(provider(c.settings), {});
    if (c.want) {
      // This has to stop the test, because the next line dereferences the result.
      ASSERT_TRUE(base) << c.settings;
      EXPECT_EQ(*base, *c.want) << c.settings;
    } else {
      ASSERT_FALSE(base) << c.settings;
      // The whole displayed text is compared, including the prefix that `display()` puts before
      // the message, so rewording either one fails here.
      EXPECT_EQ(base.error().display(), "配置错误: Codex Provider 缺少 base_url 配置");
    }
  }
  models::ProviderMeta xai;
  xai.provider_type = "xai_oauth";
  // The vendors' bases come from the configured service origins.
  const VendorBases bases{.chatgpt_codex = "http://127.0.0.1:1/backend-api/codex",
                          .xai_api = "http://127.0.0.1:2/v1",
                          .copilot_api = "http://127.0.0.1:3"};
  EXPECT_EQ(*kCodexAdapter.base_url(provider(R"({"base_url":"https://own"})", xai), bases),
            bases.xai_api);
  // There is no meta here. The Copilot host in `ANTHROPIC_BASE_URL` is enough to select the
  // configured Copilot base, even though `base_url` is also set.
  EXPECT_EQ(*kCodexAdapter.base_url(
                provider(
                    R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com"},"base_url":"x"})"),
                bases),
            bases.copilot_api);
}

TEST(CodexAdapter, CredentialOrderAndScheme) {
  struct Case {
    std::string_view settings;
    std::optional<std::string_view> key;
  };
  // Earlier sources win: `env` beats `auth`, `auth` beats `apiKey`, and `apiKey` beats `api_key`.
  // The chosen value is trimmed, so `" e "` becomes `e`. When `config` is TOML text, the key is
  // read from `experimental_bearer_token`.
  const Case cases[] = {
      {R"({"env":{"OPENAI_API_KEY":" e "},"auth":{"OPENAI_API_KEY":"a"}})", "e"},
      {R"({"auth":{"OPENAI_API_KEY":" a "},"apiKey":"t"})", "a"},
      {R"({"apiKey":"  t ","api_key":"u"})", "t"},
      // A present `apiKey` that is blank hides `api_key`.
      {R"({"apiKey":"","api_key":"u"})", std::nullopt},
      {R"({"config":{"apiKey":"c"}})", "c"},
      {R"({"config":"experimental_bearer_token = \"tok\"\n"})", "tok"},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto cred = kCodexAdapter.credential(provider(c.settings));
    // Checking that both sides agree on presence also guards the dereference of `c.key` below: if
    // there is a credential, the row has a key.
    ASSERT_EQ(cred.has_value(), c.key.has_value()) << c.settings;
    if (cred) {
      EXPECT_EQ(cred->key, *c.key) << c.settings;
      EXPECT_EQ(cred->scheme, AuthScheme::Bearer) << c.settings;
    }
  }
  // An Anthropic-format card sends x-api-key only when its key field says so.
  models::ProviderMeta anthropic;
  // The padding and the capital are deliberate input: the format must still be recognised for the
  // x-api-key result further down to come out.
  anthropic.api_format = " Anthropic ";
  auto bearer = kCodexAdapter.credential(provider(R"({"apiKey":"k"})", anthropic));
  EXPECT_EQ(bearer->scheme, AuthScheme::Bearer);
  // `bearer` was made from a copy of the meta, so setting the field now changes only the
  // credential built next.
  anthropic.api_key_field = "anthropic_api_key";
  auto xkey = kCodexAdapter.credential(provider(R"({"apiKey":"k"})", anthropic));
  EXPECT_EQ(xkey->scheme, AuthScheme::XApiKey);
  EXPECT_EQ((*kCodexAdapter.auth_headers(*xkey))[0].name, "x-api-key");
  EXPECT_EQ((*kCodexAdapter.auth_headers(*bearer))[0].value, "Bearer k");

  models::ProviderMeta xai;
  xai.provider_type = "xai_oauth";
  // The settings are empty, which gives no credential in the table above. With the sign-in type
  // set there is one anyway, marked by its own scheme instead of a key from the settings.
  EXPECT_EQ(kCodexAdapter.credential(provider("{}", xai))->scheme, AuthScheme::XaiLogin);
}

TEST(CodexAdapter, UpstreamUrlInsertsV1OnlyForBareHosts) {
  struct Case {
    std::string_view base, endpoint, want;
  };
  const Case cases[] = {
      {"https://h", "/responses", "https://h/v1/responses"},
      {"https://h/", "responses", "https://h/v1/responses"},
      {"https://h/api", "/responses", "https://h/api/responses"},
      {"https://h/v1", "/v1/responses", "https://h/v1/responses"},
      {"h.example", "/responses", "h.example/v1/responses"},
      {"https://h///", "/responses?x=1", "https://h/v1/responses?x=1"},
      {"https://h/v1/", "", "https://h/v1/"},
      {"https://h", "", "https://h/v1/"},
      {"https://h/a/v1/v1/v1", "/r", "https://h/a/v1/r"},
      {"https://h", "/v1/v1beta", "https://h/v1beta"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kCodexAdapter.upstream_url(c.base, c.endpoint, {}), c.want) << c.base << c.endpoint;
  }
}

TEST(GeminiAdapter, BaseUrlCredentialAndHeaders) {
  // The address in `env` wins over the top-level `base_url`, and its trailing slash is trimmed.
  auto base = kGeminiAdapter.base_url(
      provider(R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://g/"},"base_url":"https://other"})"),
      {});
  EXPECT_EQ(*base, "https://g");
  EXPECT_EQ(kGeminiAdapter.base_url(provider("{}"), {}).error().display(),
            "配置错误: Gemini Provider 缺少 base_url 配置");

  struct Case {
    std::string_view settings;
    std::optional<AuthScheme> scheme;  // none: no credential
    std::string_view authorization;    // expected bearer header for OAuth
  };
  // The form of the key decides the scheme. A key starting with `ya29.` is sent as an OAuth
  // bearer, and so is JSON text that holds a token. Text that starts like JSON but does not parse
  // falls back to being a plain API key. As with the Codex adapter, a blank `apiKey` hides
  // `api_key` and gives no credential.
  const Case cases[] = {
      {R"({"env":{"GEMINI_API_KEY":" AIza "}})", AuthScheme::GoogApiKey, ""},
      {R"({"apiKey":"ya29.token"})", AuthScheme::GoogleOAuthToken, "Bearer ya29.token"},
      // Only a refresh token: OAuth with an empty bearer.
      {R"({"apiKey":"{\"refresh_token\":\"r\"}"})", AuthScheme::GoogleOAuthToken, "Bearer "},
      {R"({"apiKey":"{not json"})", AuthScheme::GoogApiKey, ""},
      {R"({"apiKey":"","api_key":"hidden"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto cred = kGeminiAdapter.credential(provider(c.settings));
    ASSERT_EQ(cred.has_value(), c.scheme.has_value()) << c.settings;
    // A row without a credential has nothing more to check, and the lines below dereference both
    // `cred` and `c.scheme`.
    if (!cred) {
      continue;
    }
    EXPECT_EQ(cred->scheme, *c.scheme) << c.settings;
    auto headers = kGeminiAdapter.auth_headers(*cred);
    ASSERT_TRUE(headers);
    if (*c.scheme == AuthScheme::GoogleOAuthToken) {
      // The count is asserted first because the second header is read by index.
      ASSERT_EQ(headers->size(), 2u);
      EXPECT_EQ((*headers)[0].value, c.authorization) << c.settings;
      EXPECT_EQ((*headers)[1].value, "GeminiCLI/1.0");
    } else {
      EXPECT_EQ((*headers)[0].name, "x-goog-api-key");
      EXPECT_EQ((*headers)[0].value, cred->key);
    }
  }
  // The base and the endpoint both carry the version. It must appear once in the result, and the
  // slash that ends the base must not be doubled.
  EXPECT_EQ(kGeminiAdapter.upstream_url("https://g/v1beta/", "/v1beta/models/m:generateContent", {}),
            "https://g/v1beta/models/m:generateContent");
  EXPECT_EQ(kGeminiAdapter.upstream_url("https://g/v1", "/v1/models", {}), "https://g/v1/models");
}

TEST(AntigravityAdapter, BaseUrlCredentialAndHeaders) {
  struct Case {
    std::string_view settings, want;
  };
  const Case bases[] = {
      {R"({"env":{"GOOGLE_GEMINI_BASE_URL":" https://gw/v1beta/ "}})", "https://gw"},
      {R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://gw/api/v1"}})", "https://gw/api"},
      {R"({"env":{"GOOGLE_GEMINI_BASE_URL":"  "}})", "https://generativelanguage.googleapis.com"},
      {R"({})", "https://generativelanguage.googleapis.com"},
  };
  for (const Case& c : bases) {
    EXPECT_EQ(*kAntigravityAdapter.base_url(provider(c.settings), {}), c.want) << c.settings;
  }
  // A top-level `apiKey`, which the Codex and Gemini adapters accept, gives no credential here.
  EXPECT_FALSE(kAntigravityAdapter.credential(provider(R"({"apiKey":"k"})")));
  auto genai = kAntigravityAdapter.credential(provider(R"({"env":{"GEMINI_API_KEY":" k "}})"));
  ASSERT_TRUE(genai);
  auto genai_headers = *kAntigravityAdapter.auth_headers(*genai);
  // The same key goes out twice, first as a bearer token and then as `x-goog-api-key`.
  ASSERT_EQ(genai_headers.size(), 2u);
  EXPECT_EQ(genai_headers[0].value, "Bearer k");
  EXPECT_EQ(genai_headers[1].name, "x-goog-api-key");
  // With the `openai` wire protocol the same key gets the plain bearer scheme, and the Google
  // header is no longer sent.
  auto openai = kAntigravityAdapter.credential(
      provider(R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"wireProtocol":"openai"}})"));
  EXPECT_EQ(openai->scheme, AuthScheme::Bearer);
  EXPECT_EQ(kAntigravityAdapter.auth_headers(*openai)->size(), 1u);
  EXPECT_EQ(kAntigravityAdapter.upstream_url("https://gw/", "/v1/chat/completions", {}),
            "https://gw/v1/chat/completions");
}

TEST(AgyRewrite, EffortSuffixes) {
  struct Case {
    std::string_view path;
    std::string_view body;
    std::optional<std::string_view> new_path;  // none: nothing changes
    // The level as written in the suffix, without `effort-`. It can differ from what goes into the
    // body: `max` is reported as `max` but written as `HIGH` for Gemini.
    std::string_view level;
    std::string_view body_after;
  };
  // In the first row `%40` is read as `@`, the suffix leaves the path, and `thinkingLevel` takes
  // the place of the old `thinkingBudget`. In the second, a `generationConfig` of 7 is no object
  // and is replaced by one. An unknown level such as `ultra`, or a suffix with no model name
  // before it, changes nothing. A chat request has its suffix in the body's `model`, so there the
  // path comes back as it was and the level goes to `reasoning_effort`.
  const Case cases[] = {
      {"/v1beta/models/gemini-4%40effort-xhigh:streamGenerateContent",
       R"({"generationConfig":{"thinkingConfig":{"thinkingBudget":5}}})",
       "/v1beta/models/gemini-4:streamGenerateContent", "xhigh",
       R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"XHIGH"}}})"},
      {"/v1beta/models/gemini-4@max:generateContent", R"({"generationConfig":7})",
       "/v1beta/models/gemini-4:generateContent", "max",
       R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"HIGH"}}})"},
      // Other methods get the plain path only.
      {"/v1beta/models/gemini-4@low:countTokens", R"({})", "/v1beta/models/gemini-4:countTokens",
       "low", R"({})"},
      {"/v1beta/models/gemini-4@effort-ultra:generateContent", R"({})", std::nullopt, "", R"({})"},
      {"/v1beta/models/@effort-high:generateContent", R"({})", std::nullopt, "", R"({})"},
      {"/v1/chat/completions", R"({"model":"gpt-x@effort-max"})", "/v1/chat/completions", "max",
       R"({"model":"gpt-x","reasoning_effort":"max"})"},
      {"/v1/chat/completions", R"({"model":5})", std::nullopt, "", R"({"model":5})"},
      {"/v1beta/models", R"({})", std::nullopt, "", R"({})"},
  };
  for (const Case& c : cases) {
    json::Value body = parse(c.body);
    // The new path is returned, while the body is edited in place, so each row needs its own
    // parsed copy.
    auto r = rewrite_agy_request(c.path, body);
    ASSERT_EQ(r.has_value(), c.new_path.has_value()) << c.path;
    if (r) {
      EXPECT_EQ(r->path, *c.new_path);
      EXPECT_EQ(r->level, c.level);
    }
    // This runs for rows without a rewrite as well, where it proves that the body was left alone.
    // Parsed values are compared, so spacing in the text does not matter.
    EXPECT_EQ(body, parse(c.body_after)) << c.path;
  }
}

TEST(AgyRewrite, RoutedModelRequestModelAndSessionKey) {
  // The checks below share this body and depend on their order: it holds `old` until the chat path
  // writes `g` into it.
  json::Value body = parse(R"({"model":"old"})");
  EXPECT_EQ(replace_gemini_path_model("/v1beta/models/route-x:streamGenerateContent", body, "g"),
            "/v1beta/models/g:streamGenerateContent");
  EXPECT_EQ(replace_gemini_path_model("/v1beta/models/route-x", body, "g"), "/v1beta/models/g");
  // A Gemini path names the model itself, so the two calls above changed the path and left the
  // body alone.
  EXPECT_EQ(body["model"], "old");
  // A chat path has no place for the model, so the path is returned unchanged and the model is
  // written into the body.
  EXPECT_EQ(replace_gemini_path_model("/v1/chat/completions", body, "g"), "/v1/chat/completions");
  EXPECT_EQ(body["model"], "g");

  // The escape is decoded, but the effort suffix stays part of the reported name.
  EXPECT_EQ(antigravity_request_model("/v1beta/models/m%40high:generateContent", body), "m@high");
  // An empty name in a Gemini path gives nothing; it does not fall back to the `g` in the body.
  EXPECT_FALSE(antigravity_request_model("/v1beta/models/:generateContent", body));
  EXPECT_EQ(antigravity_request_model("/v1/chat/completions", body), "g");
  EXPECT_FALSE(antigravity_request_model("/v1/other", body));

  struct Case {
    std::string_view path;
    std::string_view labels;
    std::optional<std::string_view> key;
  };
  // The key is `agy:`, the cascade id and the step index plus one, so index 7 gives `agy:c1:8`.
  // The index may be a number or a string with a plus sign. An id with a colon is refused, since
  // the colon separates the parts of the key. 18446744073709551615 is the largest unsigned 64-bit
  // value, so adding one would overflow, and no key is made. `countTokens` gets no key even with
  // good labels.
  const Case cases[] = {
      {"/v1beta/models/m:streamGenerateContent", R"({"cascade_id":" c1 ","last_step_index":"+7"})",
       "agy:c1:8"},
      {"/v1beta/models/m:generateContent", R"({"cascade_id":"c1","last_step_index":7})",
       "agy:c1:8"},
      {"/v1beta/models/m:generateContent", R"({"cascade_id":"c1","last_step_index":"-7"})",
       std::nullopt},
      {"/v1beta/models/m:generateContent", R"({"cascade_id":"c1","last_step_index":"7a"})",
       std::nullopt},
      {"/v1beta/models/m:generateContent", R"({"cascade_id":"c:1","last_step_index":7})",
       std::nullopt},
      {"/v1beta/models/m:generateContent",
       R"({"cascade_id":"c1","last_step_index":18446744073709551615})", std::nullopt},
      {"/v1beta/models/m:countTokens", R"({"cascade_id":"c1","last_step_index":7})", std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value b = json::Value::object();
    b["labels"] = parse(c.labels);
    auto key = antigravity_cascade_session_key(c.path, b);
    ASSERT_EQ(key.has_value(), c.key.has_value()) << c.labels;
    if (key) {
      EXPECT_EQ(*key, *c.key);
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::providers
