// The API formats and the shared link operations: wire names, the expandable-value screen, the
// primary endpoint, the inline configuration.

#include "services/deeplink/formats.hpp"

#include <gtest/gtest.h>

#include "link_request.hpp"

namespace tallowby::services::deeplink {
namespace {

using testing::b64;
using testing::Params;
using testing::provider_request;

// Pins down how a link's API format, endpoint, model, expandable values and inline configuration
// are read, one test per function or small group. Most tests walk a table of inputs and expected
// results, and many put the row's input or tool into the failure message. Requests are built from
// parameter pairs by `provider_request`, so they pass through the same builder that takes a link's
// parameters. The tests share no state and can run in any order. Many error texts are compared
// whole, so rewording a message breaks them.
TEST(LinkApiFormats, ParseTrimsButComparesExactly) {
  EXPECT_EQ(parse_api_format("  openai_chat\t").value(), LinkApiFormat::OpenAiChat);
  // Only surrounding blanks are forgiven: different case, a hyphen for the underscore and an empty
  // text each fail.
  for (const char* bad : {"OpenAI_Chat", "openai-chat", ""}) {
    auto r = parse_api_format(bad);
    ASSERT_FALSE(r) << bad;
    // Just the tail is compared, because the message begins with the rejected text, which differs
    // per row.
    EXPECT_TRUE(r.error().display().ends_with(
        "; use one of: anthropic, openai_chat, openai_responses, gemini_native"));
  }
}

TEST(LinkApiFormats, WireNamesAndDefaults) {
  struct Case {
    AppType tool;
    std::optional<LinkApiFormat> format;
    const char* wire;
  };
  // The wire name depends on the tool and the format together: GeminiNative gives
  // "chat_completions" for Hermes but "@ai-sdk/google" for OpenCode. A row with `nullopt` stands
  // for a link that names no format and expects the tool's default, which for Codebuddy is an
  // empty text.
  const Case cases[] = {
      {AppType::Pi, std::nullopt, "openai-completions"},
      {AppType::Kimi, LinkApiFormat::OpenAiResponses, "openai_responses"},
      {AppType::Hermes, LinkApiFormat::GeminiNative, "chat_completions"},
      {AppType::WorkBuddy, LinkApiFormat::Anthropic, "openai-completions"},
      {AppType::Codebuddy, std::nullopt, ""},
      {AppType::Agy, std::nullopt, "genai"},
      {AppType::OpenCode, LinkApiFormat::GeminiNative, "@ai-sdk/google"},
      {AppType::Copilot, std::nullopt, "completions"},
      {AppType::Codex, std::nullopt, "openai_responses"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_wire_format(c.tool, c.format), c.wire) << models::app_type_id(c.tool);
  }
  // This lookup has no default to fall back on: a format the tool has no name for yields no value.
  EXPECT_FALSE(api_format_wire_name(LinkApiFormat::Anthropic, AppType::Agy));
  EXPECT_FALSE(api_format_wire_name(LinkApiFormat::GeminiNative, AppType::Copilot));
  for (auto f : {LinkApiFormat::Anthropic, LinkApiFormat::OpenAiChat,
                 LinkApiFormat::OpenAiResponses, LinkApiFormat::GeminiNative}) {
    EXPECT_FALSE(api_format_wire_name(f, AppType::Codebuddy));
  }
}

TEST(LinkApiFormats, ValidationNamesWhatFailed) {
  EXPECT_TRUE(validate_link_api_format("antigravity", "openai_chat"));
  // The message quotes the format after trimming, so " anthropic " appears without its blanks.
  EXPECT_EQ(validate_link_api_format("agy", " anthropic ").error().display(),
            "无效输入: apiFormat 'anthropic' is not supported for app 'agy'");
  // An unknown format is reported as such before the question of whether the app supports it
  // arises. The check stops at the quoted input because more text follows it.
  EXPECT_TRUE(validate_link_api_format("agy", "OPENAI_CHAT")
                  .error()
                  .display()
                  .starts_with("无效输入: Unsupported apiFormat 'OPENAI_CHAT'"));
  EXPECT_EQ(validate_link_api_format("Nope", "anthropic").error().display(),
            "无效输入: Invalid app type: Nope");
}

TEST(LinkValues, ExpandableSyntaxAndUrls) {
  struct Case {
    const char* text;
    bool plain;
    bool with_dollar_names;
  };
  // "${", "{file:" and "{env:" count wherever they stand in the text. A bare dollar name counts
  // only when the second argument is true, and the dollar needs a letter or underscore after it:
  // "x$_y" matches, while "$1", "$ " and a final "$" do not.
  const Case cases[] = {
      {"${HOME}", true, true},    {"{file:~/.key}", true, true}, {"a{env:X}", true, true},
      {"$KEY", false, true},      {"x$_y", false, true},          {"$1", false, false},
      {"$ ", false, false},       {"end$", false, false},         {"plain", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_expandable_syntax(c.text, false), c.plain) << c.text;
    EXPECT_EQ(has_expandable_syntax(c.text, true), c.with_dollar_names) << c.text;
  }
  // Every trailing slash goes, not just one, so "///" is reduced to nothing.
  EXPECT_EQ(normalize_link_url("  https://a.example//  "), "https://a.example");
  EXPECT_EQ(normalize_link_url("///"), "");
  // The endpoint parameter is a comma-separated list whose first non-blank entry wins. Entries are
  // trimmed but keep their trailing slash, unlike the result of `normalize_link_url`.
  EXPECT_EQ(primary_link_endpoint(provider_request({{"endpoint", " https://a/ , https://b"}})),
            "https://a/");
  EXPECT_EQ(primary_link_endpoint(provider_request({{"endpoint", ",https://b"}})), "https://b");
  // A list with blank entries only gives the same empty text as an absent parameter, so callers
  // have one case to test.
  EXPECT_EQ(primary_link_endpoint(provider_request({{"endpoint", " , "}})), "");
  EXPECT_EQ(primary_link_endpoint(provider_request({})), "");
  // A model made of blanks counts as absent, and the error names the parameter to add.
  EXPECT_EQ(require_link_model(AppType::Pi, provider_request({{"model", "   "}})).error().display(),
            "无效输入: pi providers need a model; add 'model' to the link");
  EXPECT_EQ(require_link_model(AppType::Pi, provider_request({{"model", " m "}})).value(), "m");
}

TEST(LinkValues, ExpandableValuesPerTool) {
  // Changes one value and returns the others as they came, which is what sets the Omp row
  // "aliased" apart from "my_key_1".
  auto resolver = [](std::string_view v) -> std::string {
    return v == "aliased" ? "resolved" : std::string(v);
  };
  struct Case {
    AppType tool;
    Params params;
    const char* field;  // nullptr: passes
  };
  // Each tool has its own rules. Codex accepts both forms shown, OpenCode refuses "{env:M}" yet
  // accepts "$KEY", and Pi refuses "$KEY" and a leading "!" even after blanks. Omp refuses an
  // upper-case name such as "MY_KEY_1" but takes it in lower case. In the Hermes row both values
  // are expandable, and the error names just one field.
  const Case cases[] = {
      {AppType::Codex, {{"apiKey", "${KEY}"}, {"model", "{env:M}"}}, nullptr},
      {AppType::OpenCode, {{"model", "x{env:M}"}}, "model"},
      {AppType::OpenCode, {{"apiKey", "$KEY"}}, nullptr},
      {AppType::Pi, {{"apiKey", "$KEY"}}, "apiKey"},
      {AppType::Pi, {{"apiKey", "  !cat key"}}, "apiKey"},
      {AppType::Omp, {{"apiKey", "MY_KEY_1"}}, "apiKey"},
      {AppType::Omp, {{"apiKey", "my_key_1"}}, nullptr},
      {AppType::Omp, {{"apiKey", "aliased"}}, "apiKey"},
      {AppType::Omp, {{"apiKey", " !cmd"}}, "apiKey"},
      {AppType::Hermes, {{"name", "${N}"}, {"apiKey", "${K}"}}, "name"},
  };
  for (const auto& c : cases) {
    // The unary plus turns the captureless lambda into a plain function pointer.
    auto st = reject_expandable_link_values(c.tool, provider_request(c.params), +resolver);
    if (c.field == nullptr) {
      EXPECT_TRUE(st) << models::app_type_id(c.tool);
    } else {
      ASSERT_FALSE(st) << models::app_type_id(c.tool);
      EXPECT_EQ(st.error().display(),
                fmt::format("无效输入: The link's '{}' uses syntax that {} would expand into a "
                            "command, an environment variable or a local file; it cannot be "
                            "imported from a link. Add the provider manually instead.",
                            c.field, models::app_type_id(c.tool)));
    }
  }
}

TEST(LinkConfig, DecodesJsonOrTomlAndRefusesTheRest) {
  struct Case {
    Params params;
    const char* result;  // compact JSON, "none", or the error display
  };
  // Without `configFormat` the text is read as JSON. An array is accepted at this stage, so
  // callers that need an object must check for it. The format name is compared exactly, hence the
  // refusal of "JSON".
  const Case cases[] = {
      {{}, "none"},
      {{{"configUrl", "https://x"}},
       "无效输入: Remote config URL is not yet supported. Use inline config instead."},
      {{{"config", b64("[1,2]")}}, "[1,2]"},
      {{{"config", b64("[tbl]\nn = 5\n")}, {"configFormat", "toml"}}, R"({"tbl":{"n":5}})"},
      {{{"config", b64("{}")}, {"configFormat", "JSON"}},
       "无效输入: Unsupported config format: JSON"},
      {{{"config", b64("{\"a\":1,}")}}, "prefix:无效输入: Invalid JSON config: "},
      {{{"config", b64("a = ")}, {"configFormat", "toml"}}, "prefix:无效输入: Invalid TOML config: "},
      {{{"config", b64("\xff")}}, "prefix:无效输入: Invalid UTF-8 in config: "},
  };
  for (const auto& c : cases) {
    auto r = decode_link_config(provider_request(c.params));
    // The result wraps an optional: `*r` asks whether the link had a configuration at all, and
    // `**r` is the decoded value.
    std::string got = !r ? r.error().display() : *r ? json::dump_compact(**r) : "none";
    const std::string want = c.result;
    if (want.starts_with("prefix:")) {
      EXPECT_TRUE(got.starts_with(want.substr(7))) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(LinkConfig, ConfigTomlTextsForCodexAndGrok) {
  auto v = [](const char* text) { return json::parse(text).value(); };
  // `value()` unwraps the result, so these expect success with no text, not an error.
  EXPECT_FALSE(codex_config_text_from_link(v(R"({"auth":{"OPENAI_API_KEY":"k"}})")).value());
  EXPECT_FALSE(codex_config_text_from_link(v(R"({"config":5})")).value());
  EXPECT_FALSE(codex_config_text_from_link(v("{}")).value());
  EXPECT_FALSE(codex_config_text_from_link(v("[1]")).value());
  // A string under "config" is handed on untouched, leading blank included; without that member
  // the object itself is written as TOML.
  EXPECT_EQ(codex_config_text_from_link(v(R"({"config":" x = 1"})")).value(), " x = 1");
  EXPECT_EQ(codex_config_text_from_link(v(R"({"model_provider":"p"})")).value(),
            "model_provider = \"p\"\n");
  // Here a "config" that is not a string is an ordinary key, and an empty object gives an empty
  // text where Codex gives none.
  EXPECT_EQ(grok_config_text_from_link(v(R"({"config":5,"a":1})")).value(), "config = 5\na = 1\n");
  EXPECT_EQ(grok_config_text_from_link(v("{}")).value(), "");
  EXPECT_TRUE(grok_config_text_from_link(v(R"("text")"))
                  .error()
                  .display()
                  .starts_with("无效输入: Invalid Grok Build config: "));
}

TEST(LinkRoutes, OneRoutePerDistinctModel) {
  // Three entries with one repeated give two routes, keyed by model name.
  auto routes = claude_desktop_routes_for_models({"claude-sonnet-5", "claude-sonnet-5", "x"});
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes.at("x").model, "x");
  EXPECT_FALSE(routes.at("x").label_override);
}

}  // namespace
}  // namespace tallowby::services::deeplink
