// The inline configuration lifted into a provider request, per tool: only what the link leaves
// absent (or, for the key, endpoint and homepage, empty) is filled.

#include "services/deeplink/merge.hpp"

#include <gtest/gtest.h>

#include "link_request.hpp"
#include "models/record.hpp"

namespace tallowby::services::deeplink {
namespace {

using testing::b64;
using testing::Params;
using testing::provider_request;

// The merged request without its version, resource and config, or the error's display text.
std::string merged(Params params) {
  // One table can hold both filled requests and refusals because this returns text for either. A
  // refusal starts with "error: ", which a merged request cannot do, since its text begins with a
  // brace.
  auto r = merge_deeplink_config_into_request(provider_request(std::move(params)));
  if (!r) {
    return "error: " + r.error().display();
  }
  json::Value v = models::to_value(*r);
  // These four fields are not what the rows are about. If they stayed, each expected text would
  // also have to repeat the Base64 of its own config.
  v.erase("version");
  v.erase("resource");
  v.erase("config");
  v.erase("configFormat");
  // Rows compare this text as it stands, so an expected value must list its fields in the dumped
  // order: app, homepage, endpoint, apiKey, model, opusModel.
  return json::dump_compact(v);
}

TEST(LinkMerge, WithoutConfigTheRequestComesBackAsItWas) {
  // The merge refuses zcode as soon as a config is present (see its row in PerTool), so an equal
  // result here shows that a request without a config returns before its app is judged. The empty
  // apiKey must also come back empty, not absent.
  const auto r = provider_request({{"app", "zcode"}, {"name", "n"}, {"apiKey", ""}});
  EXPECT_EQ(merge_deeplink_config_into_request(r).value(), r);
}

// Each tool keeps its values in different places: claude in env names, copilot in provider and
// models or in env, grokbuild in TOML, and codex in TOML held inside a JSON string.
TEST(LinkMerge, PerTool) {
  // Two rows share this config. With the link's apiKey "own" and model "", both stay and only
  // endpoint and opusModel are taken from here. With apiKey "" and no model, "t" and "m" are
  // taken. So empty counts as missing for the key but not for the model.
  const std::string claude_env =
      b64(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"https://api-x.test/v1","ANTHROPIC_MODEL":"m","ANTHROPIC_DEFAULT_OPUS_MODEL":"o"}})");
  struct Case {
    // A config that is itself TOML needs configFormat next to it, as in the grokbuild rows; codex
    // wraps its TOML in JSON and goes without.
    Params params;
    const char* want;
  };
  const Case cases[] = {
      {{{"app", "claude"}, {"apiKey", "own"}, {"model", ""}, {"config", claude_env}},
       R"({"app":"claude","homepage":"https://x.test","endpoint":"https://api-x.test/v1","apiKey":"own","model":"","opusModel":"o"})"},
      {{{"app", "claude-desktop"}, {"apiKey", ""}, {"config", claude_env}},
       R"({"app":"claude-desktop","homepage":"https://x.test","endpoint":"https://api-x.test/v1","apiKey":"t","model":"m","opusModel":"o"})"},
      {{{"app", "claude"}, {"config", b64(R"({"env":{"ANTHROPIC_BASE_URL":"nohost"}})")}},
       R"({"app":"claude","homepage":"https://www.anthropic.com","endpoint":"nohost"})"},
      {{{"app", "claude"}, {"config", b64(R"({"env":"x"})")}},
       "error: 无效输入: Claude config must have 'env' object"},
      {{{"app", "claude"}, {"config", b64(R"({"env":{"BASH_ENV":"/tmp/x"}})")}},
       "error: 无效输入: The link's env 'BASH_ENV' would change how Claude Code or the commands it "
       "runs start; it cannot be imported from a link. Add the provider manually instead."},
      {{{"app", "opencode"}, {"config", b64(R"({"apiKey":5,"api_key":"s","options":{"baseURL":"https://api.o.test"}})")}},
       R"({"app":"opencode","homepage":"https://o.test","endpoint":"https://api.o.test"})"},
      {{{"app", "pi"}, {"model", "m"}, {"config", b64(R"({"provider":{"api_key":"$KEY","base_url":"https://p.test"}})")}},
       "error: 无效输入: The link's 'apiKey' uses syntax that pi would expand into a command, an "
       "environment variable or a local file; it cannot be imported from a link. Add the "
       "provider manually instead."},
      {{{"app", "zcode"}, {"config", b64("{}")}}, "error: 无效输入: Invalid app type: zcode"},
      {{{"app", "gemini"}, {"config", b64(R"({"GOOGLE_GEMINI_BASE_URL":null,"GEMINI_BASE_URL":"https://g.test","GEMINI_API_KEY":""})")}},
       R"({"app":"gemini","apiKey":""})"},
      {{{"app", "gemini"}, {"config", b64(R"({"GEMINI_BASE_URL":"g","GEMINI_MODEL":"gm"})")}},
       R"({"app":"gemini","homepage":"https://ai.google.dev","endpoint":"g","model":"gm"})"},
      {{{"app", "agy"}, {"config", b64(R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"defaultModel":"d"}})")}},
       R"({"app":"agy","apiKey":"k","model":"d"})"},
      {{{"app", "agy"}, {"config", b64(R"({"config":{"model":{"name":"n1"}}})")}},
       R"({"app":"agy","model":"n1"})"},
      {{{"app", "agy"}, {"config", b64(R"({"env":[]})")}},
       "error: 无效输入: Antigravity config/env must be an object"},
      {{{"app", "copilot"}, {"config", b64(R"({"provider":{"apiKey":"a","bearerToken":"b","baseUrl":" https://c.test "},"models":[{"id":"m1"},{"id":" m1"}]})")}},
       R"({"app":"copilot","endpoint":"https://c.test","model":"m1"})"},
      {{{"app", "copilot"}, {"model", ""}, {"config", b64(R"({"env":{"COPILOT_PROVIDER_API_KEY":"a","COPILOT_MODEL":"m"}})")}},
       R"({"app":"copilot","apiKey":"a","model":""})"},
      {{{"app", "copilot"}, {"config", b64(R"([1])")}},
       "error: 无效输入: Copilot CLI provider config must be an object"},
      {{{"app", "copilot"}, {"config", b64(R"({"provider":{},"models":{}})")}},
       "error: 无效输入: Copilot CLI models must be an array"},
      {{{"app", "copilot"}, {"config", b64(R"({"provider":{},"models":[{"id":"${M}"}]})")}},
       "error: 无效输入: Each Copilot CLI model needs a literal model ID"},
      {{{"app", "grokbuild"}, {"config", b64("[model.g]\nmodel = \"g1\"\nbase_url = \"https://api.g.test\"\nenv_key = \"K\"\n")}, {"configFormat", "toml"}},
       "error: 无效输入: This link supplies its API key indirectly through `env_key`, which "
       "cannot be imported from an untrusted link. Add the provider manually and enter the key "
       "yourself."},
      {{{"app", "grokbuild"}, {"apiKey", "k"}, {"config", b64("[model.g]\nmodel = \"g1\"\nbase_url = \"https://api.g.test\"\nenv_key = \"K\"\n")}, {"configFormat", "toml"}},
       R"({"app":"grokbuild","homepage":"https://g.test","endpoint":"https://api.g.test","apiKey":"k","model":"g1"})"},
      {{{"app", "codex"}, {"config", b64(R"({"auth":{"OPENAI_API_KEY":"sk"}})")}},
       R"({"app":"codex","apiKey":"sk"})"},
      {{{"app", "codex"}, {"config", b64(R"({"config":"model_provider = \"p\"\n[model_providers.p]\nbase_url = \"nohost\"\nenv_key = \"K\"\n"})")}},
       "error: 无效输入: This link supplies its API key indirectly through `env_key`, which "
       "cannot be imported from an untrusted link. Add the provider manually and enter the key "
       "yourself."},
      {{{"app", "codex"}, {"apiKey", "k"}, {"config", b64(R"({"config":"model = \"gpt\"\nmodel_provider = \"p\"\n[model_providers.p]\nbase_url = \"nohost\"\nenv_key = \"K\"\n"})")}},
       R"({"app":"codex","homepage":"https://openai.com","endpoint":"nohost","apiKey":"k","model":"gpt"})"},
      {{{"app", "codex"}, {"config", b64(R"({"config":"[model_providers.p]\nauth = { command = \"x\" }\n"})")}},
       "error: 无效输入: The Codex config uses 'auth', which makes Codex run a command or read "
       "credentials from this computer; it cannot be imported from a link. Add the provider "
       "manually instead."},
  };
  for (const auto& c : cases) {
    // The call copies the parameters, so they are still whole for the failure message, which needs
    // them because the rows have no names.
    EXPECT_EQ(merged(c.params), c.want) << json::dump_compact(json::Value(c.params));
  }
}

}  // namespace
}  // namespace tallowby::services::deeplink
