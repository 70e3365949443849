// A provider card from a link: metadata (usage script, API format, Claude Desktop routes), the
// id forms, and the import's checks, which refuse before anything is stored.

#include "services/deeplink/provider.hpp"

#include <gtest/gtest.h>

#include <set>

#include "database/dao/providers.hpp"
#include "link_request.hpp"
#include "models/record.hpp"
#include "services/test_app_context.hpp"

namespace tallowby::services::deeplink {
namespace {

using testing::b64;
using testing::Params;
using testing::provider_request;

// Turns link parameters into provider metadata, ids and import results and compares them with
// exact texts. Small helpers reduce each outcome to one string, which is compact JSON, "none" or,
// where failures are told apart, "error: " with its text, so key order in the JSON counts as well.
// Parameters pass through the shared request builder to the function under test. The full import
// runs against one test application context, whose provider lists must still be empty after the
// refusals.
const core::ServiceEndpoints kEndpoints;

// Builds the whole provider but reports just its metadata; "none" means that the build succeeded
// without any.
std::string meta_of(AppType tool, Params params) {
  auto p = build_provider_from_deeplink(kEndpoints, tool, provider_request(std::move(params)));
  if (!p) {
    return "error: " + p.error().display();
  }
  return p->meta ? models::to_compact(*p->meta) : "none";
}

// In the first case " k " trimmed equals the provider's key, and the usage address equals the
// endpoint but for its last slash, so neither is stored a second time. The user id keeps its
// spaces, "7" becomes a number, and the timeout is 10 though the link gives none.
TEST(LinkMeta, UsageScriptsFromLinksAreStoredDisabled) {
  const std::string script = b64("({ request: {} })");
  auto usage = [](AppType tool, Params params) {
    auto s = link_usage_script(kEndpoints, tool, provider_request(std::move(params)));
    // Two layers are unpacked: the outer one tells failure from success, the inner one whether
    // there is a usage script.
    return s ? (*s ? models::to_compact(**s) : std::string("none")) : "error: " + s.error().display();
  };
  // Even when the link asks for it, a script from a link starts disabled.
  EXPECT_EQ((usage(AppType::Claude, {{"usageScript", script}, {"usageEnabled", "true"},
                                    {"usageApiKey", " k "}, {"apiKey", "k"},
                                    {"usageBaseUrl", "https://e.test/"}, {"endpoint", "https://e.test"},
                                    {"usageAutoInterval", "7"}, {"usageUserId", " u "}})),
            R"j({"enabled":false,"language":"javascript","code":"({ request: {} })","timeout":10,"userId":" u ","autoQueryInterval":7})j");
  // A usage key that repeats no provider key is kept, and it is enough to create the entry even
  // with empty code.
  EXPECT_EQ((usage(AppType::Claude, {{"usageApiKey", "other"}})),
            R"({"enabled":false,"language":"javascript","code":"","timeout":10,"apiKey":"other"})");
  EXPECT_EQ((usage(AppType::Claude, {})), "none");
  EXPECT_EQ((usage(AppType::Claude, {{"usageScript", b64("\xff")}})),
            "error: 无效输入: Invalid UTF-8 in usage_script: invalid utf-8 sequence of 1 bytes "
            "from index 0");
}

// No usage parameter is given here: the endpoint's host alone selects the template. Unlike a
// script carried by a link, this entry starts enabled.
TEST(LinkMeta, CodingPlanEndpointsGetTheVendorTemplate) {
  core::ServiceEndpoints ep;
  auto usage = [&ep](AppType tool, Params params) {
    auto s = link_usage_script(ep, tool, provider_request(std::move(params)));
    // A failure and an absent script both read "none" here, so the first check below prints the
    // text it got.
    return s && *s ? models::to_compact(**s) : std::string("none");
  };
  const std::string kimi = "https://" + ep.kimi_global_host + "/coding";
  const auto kimi_usage = usage(AppType::Claude, {{"endpoint", kimi}});
  EXPECT_NE(kimi_usage.find(R"("enabled":true)"), std::string::npos) << kimi_usage;
  EXPECT_NE(kimi_usage.find(R"("templateType":"token_plan")"), std::string::npos);
  EXPECT_NE(kimi_usage.find(R"("autoQueryInterval":5)"), std::string::npos);
  EXPECT_NE(kimi_usage.find(R"("codingPlanProvider":"kimi")"), std::string::npos);
}

TEST(LinkMeta, ApiFormatAndClaudeDesktopRoutes) {
  EXPECT_EQ((meta_of(AppType::Claude, {{"apiFormat", "openai_responses"}})),
            R"({"apiFormat":"openai_responses"})");
  EXPECT_EQ((meta_of(AppType::Codex, {{"apiFormat", "gemini_native"}})),
            "error: 无效输入: apiFormat 'gemini_native' is not supported for app 'codex'");
  // For this tool the format leaves no metadata and raises no error.
  EXPECT_EQ((meta_of(AppType::OpenCode, {{"apiFormat", "anthropic"}})), "none");
  // The opus route takes its own model, trimmed to "big", while a route without one falls back to
  // the general model, "gpt-5".
  const auto routes = meta_of(AppType::ClaudeDesktop, {{"model", "gpt-5"}, {"opusModel", " big "}});
  EXPECT_NE(routes.find(R"("claude-opus-5":{"model":"big","labelOverride":"big"})"),
            std::string::npos)
      << routes;
  EXPECT_NE(routes.find(R"("claude-fable-5":{"model":"gpt-5","labelOverride":"gpt-5"})"),
            std::string::npos);
  EXPECT_NE(routes.find(R"("apiFormat":"anthropic")"), std::string::npos);
  // A model that already has a Claude name gets a single route under that name, with no label.
  EXPECT_EQ((meta_of(AppType::ClaudeDesktop, {{"model", "claude-sonnet-5-2"}})),
            R"({"claudeDesktopModelRoutes":{"claude-sonnet-5-2":{"model":"claude-sonnet-5-2"}},"apiFormat":"anthropic"})");
  EXPECT_EQ((meta_of(AppType::ClaudeDesktop, {{"apiFormat", "openai_chat"}})),
            "error: 无效输入: Claude Desktop links that use a non-Anthropic apiFormat need a "
            "model; add 'model' to the link");
  EXPECT_EQ((meta_of(AppType::Codebuddy, {{"model", "m"}})),
            "error: 无效输入: Add CodeBuddy models from the CodeBuddy page");
}

TEST(LinkIds, SlugsNameKeysAndCopilotKeys) {
  // A run of spaces becomes one dash, and the closing punctuation leaves no dash at the end.
  EXPECT_EQ(link_slug("My  GPT-5 (fast)!"), "my-gpt-5-fast");
  // None of these characters survives in a slug, so a fixed word stands in for the empty result.
  EXPECT_EQ(link_slug("全部中文"), "provider");
  // The name key differs from the slug: it keeps accented letters and underscores, drops spaces,
  // and stays empty when nothing is left.
  EXPECT_EQ(link_name_key("Ünï Cödé_1-x!"), "ünïcödé_1-x");
  EXPECT_EQ(link_name_key("!!"), "");
  EXPECT_EQ(random_hex32().size(), 32u);
  std::set<std::string> taken = {"acme", "acme-2"};
  auto is_taken = [&taken](const std::string& id) -> Result<bool> { return taken.contains(id); };
  // Numbering starts at 2, so with "acme" and "acme-2" taken the next free id is "acme-3".
  EXPECT_EQ(copilot_link_provider_id("Acme", is_taken).value(), "acme-3");
  // The id is cut to 56 characters. With 55 letters before "-b" the cut falls just after the dash,
  // which is then dropped too, leaving 55.
  EXPECT_EQ(copilot_link_provider_id(std::string(60, 'a') + "-b", is_taken).value(),
            std::string(56, 'a'));
  EXPECT_EQ(copilot_link_provider_id(std::string(55, 'a') + "-b", is_taken).value(),
            std::string(55, 'a'));
  json::Value kimi = json::parse(R"({"models":{"m1":{"a":1},"m0":{}}})").value();
  prefix_kimi_model_keys(kimi, "kimi-x");
  // Only the keys change: each entry keeps its value and its place.
  EXPECT_EQ(json::dump_compact(kimi), R"({"models":{"kimi-x/m1":{"a":1},"kimi-x/m0":{}}})");
}

TEST(LinkImport, RefusalsStoreNothing) {
  tallowby::testing::TestAppContext ctx;
  // Accepts one fixed text as received, so the script in the last case counts as unknown and is
  // refused.
  ProviderImportEnv env{.script_received = [](std::string_view s) { return s == "c2hvd24="; }};
  struct Case {
    Params params;
    const char* error;
  };
  // A missing field and an empty one have different texts. " , " is a list holding only blanks, so
  // it counts as empty, and "nohost" gives no homepage. The case with a name alone also lacks a
  // key and an endpoint, yet reports the app, which shows the order of the checks.
  const Case cases[] = {
      {{{"app", "claude"}, {"name", "n"}, {"endpoint", "https://e.test"}},
       "无效输入: API key is required (either in URL or config file)"},
      {{{"app", "claude"}, {"name", "n"}, {"apiKey", ""}, {"endpoint", "https://e.test"}},
       "无效输入: API key cannot be empty"},
      {{{"app", "claude"}, {"name", "n"}, {"apiKey", "k"}},
       "无效输入: Endpoint is required (either in URL or config file)"},
      {{{"app", "claude"}, {"name", "n"}, {"apiKey", "k"}, {"endpoint", " , "}},
       "无效输入: Endpoint cannot be empty"},
      {{{"app", "claude"}, {"name", "n"}, {"apiKey", "k"}, {"endpoint", "nohost"}},
       "无效输入: Homepage is required (either in URL or config file)"},
      {{{"app", "claude"}, {"apiKey", "k"}, {"endpoint", "https://e.test"}},
       "无效输入: Missing 'name' field for provider"},
      {{{"name", "n"}}, "无效输入: Missing 'app' field for provider"},
      {{{"app", "nope"}, {"name", "n"}, {"apiKey", "k"}, {"endpoint", "https://e.test"}},
       "prefix:无效输入: Invalid app type: "},
      {{{"app", "claude"}, {"name", "n"}, {"apiKey", "k"}, {"endpoint", "https://e.test"},
        {"usageScript", b64("changed")}},
       "无效输入: The usage script does not come from a received link; add it in the "
       "usage-query editor instead"},
  };
  for (const auto& c : cases) {
    auto r = import_provider_from_deeplink(*ctx, provider_request(c.params), env);
    ASSERT_FALSE(r) << c.error;
    const std::string want = c.error;
    // The marker is 7 characters long and is cut off before comparing; it stands where only the
    // start of the text is fixed.
    if (want.starts_with("prefix:")) {
      EXPECT_TRUE(r.error().display().starts_with(want.substr(7))) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), want);
    }
  }
  // App and name are missing too, so this text shows that the resource is checked before them.
  auto other = provider_request({});
  other.resource = "mcp";
  EXPECT_EQ(import_provider_from_deeplink(*ctx, other, env).error().display(),
            "无效输入: Expected provider resource, got 'mcp'");
  // The cases share one context, so a single pass over the tools' lists covers the refusals above.
  for (AppType tool : models::kAllAppTypes) {
    EXPECT_TRUE(database::dao::list_providers(ctx->db, tool).value().empty());
  }
}

}  // namespace
}  // namespace tallowby::services::deeplink
