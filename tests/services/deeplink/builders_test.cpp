// Each tool's card configuration from a link, compared as text (member order counts).

#include "services/deeplink/builders.hpp"

#include <gtest/gtest.h>

#include "link_request.hpp"

namespace tallowby::services::deeplink {
namespace {

using testing::b64;
using testing::Params;
using testing::provider_request;

// Turns success and failure into one string, so a table can hold both kinds of expectation. The
// compact dump leaves members in their stored order, so a builder that adds the same members in
// another order fails its test.
std::string text(const Result<json::Value>& r) {
  return r ? json::dump_compact(*r) : "error: " + r.error().display();
}

// A link that names no API format. The builders then use their own default, such as
// "openai-completions" for OpenClaw or "openai-compatible" for zcode.
const Format kNone = std::nullopt;

// Feeds the same few requests to each builder in the table, so differences in the output come from
// the tool and not from the link.
TEST(LinkBuilders, JsonConfiguredToolsShapeTheSameValues) {
  const auto full = provider_request({{"name", "Acme"},
                                      {"endpoint", ",https://api.acme.test/v1 ,https://b.test"},
                                      {"apiKey", "k"},
                                      {"model", " m1 "}});
  // The name is present but empty, while endpoint and key are missing altogether. This separates
  // tools that leave such members out, like pi, from those that write empty strings, like qoder.
  const auto bare = provider_request({{"name", ""}, {"model", "m1"}});
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  // Padding in the model survives for opencode, openclaw, hermes and gemini, but is trimmed for
  // mcode, pi, kimi, zcode and workbuddy. A missing model is an error for dsh, yet hermes just
  // omits the list; with an empty model hermes writes one entry whose id is empty. Workbuddy trims
  // key and model but keeps the vendor as " V ". Gemini writes null for a missing key and an empty
  // string for a missing endpoint. Changing a shared helper can therefore break one tool while
  // fixing another.
  const Case cases[] = {
      {"opencode", text(build_opencode_provider_config(full, LinkApiFormat::GeminiNative)),
       R"({"npm":"@ai-sdk/google","options":{"baseURL":"https://api.acme.test/v1","apiKey":"k"},"models":{" m1 ":{"name":" m1 "}}})"},
      {"opencode bare", text(build_opencode_provider_config(provider_request({}), kNone)),
       R"({"npm":"@ai-sdk/openai-compatible","options":{},"models":{}})"},
      {"openclaw", text(build_openclaw_provider_config(full, LinkApiFormat::OpenAiResponses)),
       R"({"baseUrl":"https://api.acme.test/v1","apiKey":"k","api":"openai-responses","models":[{"id":" m1 ","name":" m1 "}]})"},
      {"openclaw bare", text(build_openclaw_provider_config(provider_request({}), kNone)),
       R"({"api":"openai-completions"})"},
      {"mcode", text(build_mcode_dsh_provider_config(AppType::Mcode, full, kNone)),
       R"({"name":"Acme","kind":"custom","enabled":true,"api":"openai-completions","options":{"baseURL":"https://api.acme.test/v1","apiKey":"k"},"models":{"m1":{"name":"m1"}}})"},
      {"dsh no model", text(build_mcode_dsh_provider_config(AppType::Dsh, provider_request({}), kNone)),
       "error: 无效输入: dsh providers need a model; add 'model' to the link"},
      {"pi", text(build_pi_provider_config(full, kNone)),
       R"({"name":"Acme","baseUrl":"https://api.acme.test/v1","apiKey":"k","api":"openai-completions","models":[{"id":"m1","name":"m1"}]})"},
      {"pi bare", text(build_pi_provider_config(bare, kNone)),
       R"({"api":"openai-completions","models":[{"id":"m1","name":"m1"}]})"},
      {"omp bare", text(build_omp_provider_config(bare, LinkApiFormat::Anthropic)),
       R"({"baseUrl":"","apiKey":"","api":"anthropic-messages","models":[{"id":"m1","name":"m1"}]})"},
      {"kimi", text(build_kimi_provider_config(full, LinkApiFormat::OpenAiResponses)),
       R"({"provider":{"type":"openai_responses","base_url":"https://api.acme.test/v1","api_key":"k"},"models":{"m1":{"model":"m1","max_context_size":131072,"capabilities":["tool_use"]}}})"},
      {"qoder bare", text(build_qoder_provider_config(bare, kNone)),
       R"({"displayName":"","protocol":"openai","baseUrl":"","apiKey":"","model":"m1","models":[{"model":"m1"}]})"},
      {"zcode", text(build_zcode_provider_config(full, LinkApiFormat::Anthropic)),
       R"({"name":"Acme","kind":"anthropic","options":{"baseURL":"https://api.acme.test/v1","apiKey":"k"},"models":{"m1":{}}})"},
      {"zcode bare", text(build_zcode_provider_config(bare, kNone)),
       R"({"name":"","kind":"openai-compatible","options":{},"models":{"m1":{}}})"},
      {"hermes", text(build_hermes_provider_config(full, kNone)),
       R"({"name":"Acme","base_url":"https://api.acme.test/v1","api_key":"k","api_mode":"chat_completions","models":[{"id":" m1 ","name":" m1 "}]})"},
      {"hermes no model", text(build_hermes_provider_config(provider_request({}), kNone)),
       R"({"api_mode":"chat_completions"})"},
      {"hermes empty model", text(build_hermes_provider_config(provider_request({{"model", ""}}), kNone)),
       R"({"api_mode":"chat_completions","models":[{"id":"","name":""}]})"},
      {"workbuddy", text(build_workbuddy_provider_config(provider_request(
                        {{"name", " V "}, {"apiKey", " k "}, {"model", " w "}}))),
       R"({"vendor":" V ","url":"","apiKey":"k","models":[{"id":"w","supportsToolCall":true}]})"},
      {"gemini", text(build_gemini_settings(provider_request({}))),
       R"({"env":{"GEMINI_API_KEY":null,"GOOGLE_GEMINI_BASE_URL":""}})"},
      {"gemini full", text(build_gemini_settings(full)),
       R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"https://api.acme.test/v1","GEMINI_MODEL":" m1 "}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
}

TEST(LinkBuilders, ClaudeKeepsTheConfigurationsEnvInPlace) {
  // The unrelated EXTRA stands between the two members the link replaces, so the expected text
  // shows whether replacement keeps positions.
  const std::string cfg =
      b64(R"({"env":{"ANTHROPIC_BASE_URL":"https://old","EXTRA":"1","ANTHROPIC_AUTH_TOKEN":"old"}})");
  // Values from the link overwrite in place and EXTRA stays in the middle. ANTHROPIC_MODEL was not
  // in the configuration, so it goes to the end, and it is written even though the link's model is
  // empty.
  EXPECT_EQ(text(build_claude_settings(provider_request(
                {{"apiKey", "k"}, {"endpoint", "https://new"}, {"config", cfg}, {"model", ""}}))),
            R"({"env":{"ANTHROPIC_BASE_URL":"https://new","EXTRA":"1","ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_MODEL":""}})");
  // A TOML configuration, or one that cannot be read, is not looked at here.
  EXPECT_EQ(text(build_claude_settings(
                provider_request({{"config", cfg}, {"configFormat", "toml"}, {"sonnetModel", "s"}}))),
            R"({"env":{"ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_BASE_URL":"","ANTHROPIC_DEFAULT_SONNET_MODEL":"s"}})");
  // "%%" is not valid base64, yet the result is a success built from the link alone. With no env
  // to start from, the token comes first and the base URL second, both empty.
  EXPECT_EQ(text(build_claude_settings(provider_request({{"config", "%%"}}))),
            R"({"env":{"ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_BASE_URL":""}})");
}

// One such name refuses the whole import, and the variable is not quietly dropped: the user gets
// an error that names it and points to adding the provider by hand.
TEST(LinkBuilders, ClaudeRefusesEnvThatChangesHowProgramsStart) {
  // The lower-case "bash_env" is refused as well, so the comparison ignores case. The message
  // repeats the name in the link's own spelling.
  for (const char* name : {"NODE_OPTIONS", "bash_env", "LD_PRELOAD", "DYLD_INSERT_LIBRARIES",
                           "PATH", "HTTPS_PROXY", "SSL_CERT_FILE", "NODE_EXTRA_CA_CERTS"}) {
    // Doubled braces are fmt's escape for a literal brace, and the single {} takes the name. For
    // PATH the decoded text ends in "PATH":"v"}}.
    const std::string cfg =
        b64(fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"https://x","{}":"v"}}}})", name));
    EXPECT_EQ(text(build_claude_settings(provider_request({{"config", cfg}}))),
              fmt::format("error: 无效输入: The link's env '{}' would change how Claude Code or the "
                          "commands it runs start; it cannot be imported from a link. Add the "
                          "provider manually instead.",
                          name))
        << name;
  }
  // Near misses that must pass: NODE_ENV shares its first part with NODE_OPTIONS, and PATHS is
  // PATH plus one letter. A check by such prefixes would refuse them.
  const std::string harmless = b64(R"({"env":{"NODE_ENV":"production","PATHS":"x"}})");
  EXPECT_TRUE(build_claude_settings(provider_request({{"config", harmless}})));
}

TEST(LinkBuilders, GrokBuildTemplateAndLinkFile) {
  // With no configuration in the link, a template is filled in. The missing model becomes grok-4.7
  // and the missing name "custom", while the empty key is still written as an empty api_key. The
  // finished TOML is a string in the "config" member.
  EXPECT_EQ(build_grokbuild_settings(provider_request({{"endpoint", "https://x.test"}, {"apiKey", ""}}))
                .value()["config"],
            "[models]\ndefault = \"grok-4.7\"\n\n[model.\"grok-4.7\"]\nmodel = \"grok-4.7\"\n"
            "base_url = \"https://x.test\"\nname = \"custom\"\napi_key = \"\"\n"
            "api_backend = \"responses\"\ncontext_window = 500000\n");
  // Two model tables and no [models] default leave the choice open. The builder reports that and
  // does not pick the first.
  const std::string two = b64("[model.a]\nmodel = \"a\"\n[model.b]\nmodel = \"b\"\n");
  EXPECT_EQ(text(build_grokbuild_settings(
                provider_request({{"config", two}, {"configFormat", "toml"}}))),
            "error: 无效输入: The Grok Build config has several [model.*] tables; set [models] "
            "default to the one to import");
}

TEST(LinkBuilders, CopilotCredentialsAndModels) {
  // Holds a bearer token and three models, one of them the link's own model with spaces around it,
  // to test both credential precedence and duplicate removal.
  const std::string cfg = b64(
      R"({"provider":{"bearerToken":"tok"},"models":[{"id":"m2"},{"id":" m1 "},{"id":"m3"}]})");
  struct Case {
    Params params;
    std::optional<LinkApiFormat> format;
    const char* want;
  };
  // In the first row the link's key wins, trimmed to "k", and the bearer token is left out. The
  // models start with the link's m1, followed by m2 and m3; the configuration's " m1 " equals it
  // once trimmed and is not repeated. Without a key the bearer token is used. The anthropic type
  // has no wireApi member. COPILOT_MODEL in the configuration does not replace the link's model. A
  // key that is blank or of the form {env:K} gets a different error from a missing one.
  const Case cases[] = {
      {{{"model", "m1"}, {"apiKey", " k "}, {"config", cfg}}, std::nullopt,
       R"({"provider":{"type":"openai","wireApi":"completions","baseUrl":"","apiKey":"k"},"models":[{"id":"m1"},{"id":"m2"},{"id":"m3"}]})"},
      {{{"model", "m1"}, {"config", cfg}, {"endpoint", "https://c.test"}}, LinkApiFormat::Anthropic,
       R"({"provider":{"type":"anthropic","baseUrl":"https://c.test","bearerToken":"tok"},"models":[{"id":"m1"},{"id":"m2"},{"id":"m3"}]})"},
      {{{"model", "m1"}, {"apiKey", "k"}, {"config", b64(R"({"env":{"COPILOT_MODEL":"m9"}})")}},
       LinkApiFormat::OpenAiResponses,
       R"({"provider":{"type":"openai","wireApi":"responses","baseUrl":"","apiKey":"k"},"models":[{"id":"m1"}]})"},
      {{{"model", "m1"}}, std::nullopt, "error: 无效输入: Copilot CLI needs an API key or bearer token"},
      {{{"model", "m1"}, {"apiKey", "  "}}, std::nullopt,
       "error: 无效输入: Invalid Copilot CLI credential in link"},
      {{{"model", "m1"}, {"apiKey", "{env:K}"}}, std::nullopt,
       "error: 无效输入: Invalid Copilot CLI credential in link"},
      {{{"apiKey", "k"}}, std::nullopt,
       "error: 无效输入: copilot providers need a model; add 'model' to the link"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(build_copilot_provider_config(provider_request(c.params), c.format)), c.want);
  }
  // A dollar sign inside a key is ordinary text. This keeps the refusal of {env:K} from growing
  // into one of any key with a special character.
  EXPECT_TRUE(build_copilot_provider_config(provider_request({{"model", "m"}, {"apiKey", "a$b"}}),
                                            std::nullopt));
}

TEST(LinkBuilders, AntigravityGatewayModels) {
  // The default m0 is not in the model list, and " m1 " is padded and stands second, so the link's
  // choice of m1 has to change the default, the order and the spelling.
  const std::string cfg = b64(
      R"({"gateway":{"defaultModel":"m0","models":["m2"," m1 "]}})");
  // The link's m1 moves to the front and becomes the default, and the padded copy is dropped,
  // leaving m1 and m2. The replaced default m0 is not added to the list.
  EXPECT_EQ(text(build_agy_settings(provider_request({{"model", "m1"}, {"config", cfg}}), kNone)),
            R"({"env":{"GEMINI_API_KEY":null,"GOOGLE_GEMINI_BASE_URL":""},"gateway":{"models":["m1","m2"],"defaultModel":"m1"}})");
  // With neither a model nor a gateway in the link, the gateway member is left out entirely and
  // not written as an empty object.
  EXPECT_EQ(text(build_agy_settings(provider_request({}), kNone)),
            R"({"env":{"GEMINI_API_KEY":null,"GOOGLE_GEMINI_BASE_URL":""}})");
  // The gateway is checked before anything is built from it.
  EXPECT_EQ(build_agy_settings(provider_request({{"config", b64(R"({"gateway":{"models":["m",7]}})")}}),
                               kNone)
                .error()
                .en,
            "Invalid Antigravity gateway settings: models must be strings");
  // The OpenAI format has no endpoint to fall back on, so its absence is an error, whereas the
  // request above succeeds with an empty base URL.
  EXPECT_EQ(text(build_agy_settings(provider_request({{"model", "m"}}), LinkApiFormat::OpenAiChat)),
            "error: 无效输入: Antigravity OpenAI-compatible gateways need an 'endpoint'");
  EXPECT_EQ(text(build_agy_settings(provider_request({{"config", b64(R"({"gateway":"x"})")}}), kNone)),
            "error: 无效输入: Antigravity config/gateway must be an object");
  // A null gateway counts as none at all and gives the same result as an empty request, unlike the
  // string one line up, which is an error.
  EXPECT_EQ(text(build_agy_settings(provider_request({{"config", b64(R"({"gateway":null})")}}), kNone)),
            R"({"env":{"GEMINI_API_KEY":null,"GOOGLE_GEMINI_BASE_URL":""}})");
  // A link's own limits replace both built-in limits; the other built-in options stay.
  const json::Value gw = json::parse(
      R"({"models":["gemini-4-neon"],"modelOptions":{"gemini-4-neon":{"maxOutputTokens":100,"maxTokens":1000}}})").value();
  // No model is passed in, so the first listed one becomes the default. The limits 100 and 1000
  // come from the link; effortVariants and supportsImages are not in its text and are added from
  // the built-in options.
  EXPECT_EQ(text(build_agy_gateway_models(&gw, std::nullopt)),
            R"({"models":["gemini-4-neon"],"defaultModel":"gemini-4-neon","modelOptions":{"gemini-4-neon":{"maxOutputTokens":100,"maxTokens":1000,"effortVariants":["low","medium","high","xhigh"],"supportsImages":true}}})");
  // Limits have to come as a pair. An output limit of 100 without maxTokens is refused with an
  // error that names the model, not completed from a default.
  const json::Value bad = json::parse(R"({"modelOptions":{"m":{"maxOutputTokens":100}}})").value();
  EXPECT_EQ(build_agy_gateway_models(&bad, std::string("m")).error().en,
            "Antigravity model m: set the context window too; agy fails with an output limit alone");
}

}  // namespace
}  // namespace tallowby::services::deeplink
