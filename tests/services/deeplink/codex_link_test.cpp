// The Codex provider of a link: the link's config.toml read for its active provider and a fixed
// set of model settings, and rewritten around the link's endpoint and key.

#include "services/deeplink/codex_link.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "link_request.hpp"
#include "test_source_dir.hpp"

namespace tallowby::services::deeplink {
namespace {

using testing::b64;
using testing::provider_request;

// Reads a whole fixture from the source tree, so the test does not depend on its working
// directory. A file that cannot be opened gives an empty string here and shows up later as a
// failed comparison.
std::string fixture(const char* name) {
  std::ifstream in(std::string(tallowby::testing::source_dir()) + "/tests/services/deeplink/fixtures/" +
                   name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the two steps a link goes through, parsing and then rendering, with fixed link values. An
// error from either step comes back as text starting with "error: ", so callers can compare one
// string.
std::string rendered(std::string_view text, std::string_view endpoint = "https://api.acme.test/v1") {
  auto parsed = parse_codex_link_config(text);
  if (!parsed) {
    return "error: " + parsed.error().display();
  }
  auto out = render_codex_link_config(*parsed, "Link Name", endpoint, "gpt-link", "sk-link");
  return out ? *out : "error: " + out.error().display();
}

TEST(CodexLink, LinkFileIsRewrittenKeepingOnlyTheAllowedKeys) {
  // The output must match the second fixture byte for byte. A change to the allowed keys or to the
  // layout needs both fixture files looked at together.
  EXPECT_EQ(rendered(fixture("codex_link_in.toml")), fixture("codex_link_out.toml"));
}

TEST(CodexLink, TemplateWithoutConfiguration) {
  // Control characters are removed from the name, which joins "Tab" and "Name", and its quotes are
  // escaped for TOML. Both trailing slashes of the endpoint go, but the model keeps its spaces.
  // With no key in the link, OPENAI_API_KEY is written as null.
  auto s = build_codex_settings(provider_request(
      {{"name", "Tab\tName \"q\"\n"}, {"endpoint", "https://e.test//"}, {"model", " m "}}));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["auth"].dump(), R"({"OPENAI_API_KEY":null})");
  EXPECT_EQ((*s)["config"].get<std::string>(),
            "model_provider = \"custom\"\nmodel = \" m \"\nmodel_reasoning_effort = \"high\"\n\n"
            "[model_providers.custom]\nname = \"TabName \\\"q\\\"\"\nbase_url = \"https://e.test\"\n"
            "wire_api = \"responses\"\nrequires_openai_auth = true\n");
  // Removing the two control characters leaves a single space, which counts as blank, so the name
  // falls back to "custom". The missing model becomes gpt-5-codex.
  auto bare = build_codex_settings(provider_request({{"name", "\x01 \x7f"}}));
  EXPECT_NE(bare.value()["config"].get<std::string>().find("name = \"custom\""), std::string::npos);
  EXPECT_NE(bare.value()["config"].get<std::string>().find("model = \"gpt-5-codex\""),
            std::string::npos);
  // A configuration holding only an auth object keeps the template.
  auto auth_only = build_codex_settings(provider_request(
      {{"apiKey", "k"}, {"config", b64(R"({"auth":{"OPENAI_API_KEY":"x"}})")}}));
  // The reasoning effort line is not in the link, so finding it shows that the template was used.
  EXPECT_NE(auth_only.value()["config"].get<std::string>().find("model_reasoning_effort"),
            std::string::npos);
}

TEST(CodexLink, ProviderSelectionAndRefusals) {
  struct Case {
    const char* text;
    const char* want;  // "error: ..." or a fragment the rendered file holds
  };
  // A single provider is taken even when model_provider is absent. With two providers and no
  // choice, or a choice that names no table, none is active, so their auth and aws tables cause no
  // refusal. In an active provider, auth or gateway_oauth is refused. Values of allowed keys keep
  // their TOML type, hence wire_api = 5. A catalogue URL must share the endpoint's origin: port
  // 443 is the https default and matches, while 8443 or plain http does not.
  const Case cases[] = {
      {"[model_providers.only]\nbase_url = \"https://x\"\nname = \"   \"\n",
       "name = \"Link Name\""},
      {"[model_providers.a]\nauth = {}\n[model_providers.b]\naws = {}\n",
       "[model_providers.custom]\nname = \"Link Name\""},
      {"model_provider = \"missing\"\n[model_providers.a]\nauth = {}\n", "wire_api = \"responses\""},
      {"[model_providers.p]\nenv_http_headers = {}\n[model_providers.p.auth]\ncommand = \"x\"\n",
       "error: 无效输入: The Codex config uses 'auth', which makes Codex run a command or read "
       "credentials from this computer; it cannot be imported from a link. Add the provider "
       "manually instead."},
      {"[model_providers.p]\ngateway_oauth = true\n",
       "error: 无效输入: The Codex config uses 'gateway_oauth', which makes Codex run a command "
       "or read credentials from this computer; it cannot be imported from a link. Add the "
       "provider manually instead."},
      {"[model_providers.p]\nwire_api = 5\nrequires_openai_auth = false\n",
       "wire_api = 5\nrequires_openai_auth = false\n"},
      {"[model_providers.p]\nmodel_catalog_url = \"https://api.acme.test:443/m\"\n",
       "model_catalog_url = \"https://api.acme.test:443/m\""},
      {"[model_providers.p]\nmodel_catalog_url = \" http://api.acme.test/m\"\n",
       "error: 无效输入: 'model_catalog_url' must be on the same origin as the endpoint "
       "'https://api.acme.test/v1', got ' http://api.acme.test/m'"},
      {"[model_providers.p]\nmodel_catalog_url = \"https://api.acme.test:8443/m\"\n",
       "error: 无效输入: 'model_catalog_url' must be on the same origin as the endpoint "
       "'https://api.acme.test/v1', got 'https://api.acme.test:8443/m'"},
      {"x = ", "error: 无效输入: Invalid Codex config.toml: "},
  };
  for (const auto& c : cases) {
    const std::string got = rendered(c.text);
    const std::string want = c.want;
    // Errors are matched by their beginning, because the parser's own message follows "Invalid
    // Codex config.toml: ". Other rows look for a fragment anywhere in the rendered file.
    if (want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(want)) << c.text << "\n" << got;
    } else {
      EXPECT_NE(got.find(want), std::string::npos) << c.text << "\n" << got;
    }
  }
  // Unlike auth, env_key does not make parsing fail; it is recorded in a flag that the caller can
  // read.
  const auto env_key = parse_codex_link_config("[model_providers.p]\nenv_key = \"K\"\n").value();
  EXPECT_TRUE(env_key.uses_env_key);
  EXPECT_FALSE(codex_link_base_url(parse_codex_link_config("model = 5\n").value()));
  // A model that is not a string counts as no model, and so does a blank one. A usable one is
  // trimmed, so " g " gives "g", whereas the template above keeps the spaces of a model given in
  // the link itself.
  EXPECT_FALSE(codex_link_model(parse_codex_link_config("model = 5\n").value()));
  EXPECT_FALSE(codex_link_model(parse_codex_link_config("model = \"  \"\n").value()));
  EXPECT_EQ(codex_link_model(parse_codex_link_config("model = \" g \"\n").value()), "g");
}

}  // namespace
}  // namespace tallowby::services::deeplink
