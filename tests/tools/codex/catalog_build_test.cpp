#include "tools/codex/catalog_build.hpp"

#include <gtest/gtest.h>

#include "core/warning_capture.hpp"

namespace tallowby::tools::codex {
namespace {

using J = json::Value;
using Kind = mode::CodexRouteKind;

J settings(std::string_view catalog) {
  J s = J::object();
  s["auth"] = J::object();
  if (!catalog.empty()) {
    s["modelCatalog"] = *json::parse(catalog);
  }
  return s;
}

// Official templates that hold one "gpt-5.5" model with speed tiers.
class CodexCatalogBuild : public ::testing::Test {
 protected:
  OfficialTemplates official_{[] { return J::array({classic_tool_template()}); }};
  CatalogSources sources_{&official_, {}};

  std::optional<J> build(std::string_view catalog, std::string_view config, Kind kind) {
    return build_codex_model_catalog(settings(catalog), config, kind, sources_);
  }
};

TEST_F(CodexCatalogBuild, NothingWithoutEntriesOrConfiguredModel) {
  EXPECT_FALSE(build("", "", Kind::Chat));
  EXPECT_FALSE(build(R"({"models":[]})", "model_provider = \"x\"", Kind::Responses));
}

TEST_F(CodexCatalogBuild, CopilotConfiguredModelAndAutoModel) {
  auto doc = build("", "model = \"m1\"", Kind::Copilot);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["models"].size(), 1u);
  const J& m = (*doc)["models"][0];
  EXPECT_EQ(m["slug"], "m1");
  EXPECT_EQ(m["display_name"], "m1");
  EXPECT_EQ(m["description"], "m1");
  EXPECT_EQ(m["supports_parallel_tool_calls"], false);
  EXPECT_EQ(m["supports_image_detail_original"], false);

  auto chat =
      build(R"({"models":[{"model":"other"}]})", "model = \"copilot-fusion-auto\"", Kind::Chat);
  ASSERT_TRUE(chat);
  ASSERT_EQ((*chat)["models"].size(), 2u);
  EXPECT_EQ((*chat)["models"][0]["slug"], "copilot-fusion-auto");
  EXPECT_EQ((*chat)["models"][0]["display_name"], "GitHub Copilot Auto");
  EXPECT_EQ((*chat)["models"][1]["priority"], 1001);
}

TEST_F(CodexCatalogBuild, ContextWindowsAndCompactionLimits) {
  struct Case {
    const char* what;
    const char* catalog;
    const char* config;
    Kind kind;
    J window;
    J limit;  // null: no key
  } cases[] = {
      {"configured window", R"({"models":[{"model":"x1"}]})", "model_context_window = 200000",
       Kind::Anthropic, 200000, 180000},
      {"configured limit", R"({"models":[{"model":"x1"}]})",
       "model_context_window = 200000\nmodel_auto_compact_token_limit = 5", Kind::Anthropic, 200000,
       5},
      {"default window, no limit", R"({"models":[{"model":"x1"}]})", "", Kind::Anthropic, 128000,
       nullptr},
      {"entry window", R"({"models":[{"model":"x1","contextWindow":100001}]})", "", Kind::Anthropic,
       100001, 90000},
      {"official template window", R"({"models":[{"model":"gpt-5.5-mini"}]})", "", Kind::Chat,
       272000, nullptr},
  };
  for (const auto& c : cases) {
    auto doc = build(c.catalog, c.config, c.kind);
    ASSERT_TRUE(doc) << c.what;
    const J& m = (*doc)["models"][0];
    EXPECT_EQ(m["context_window"], c.window) << c.what;
    EXPECT_EQ(m.contains("auto_compact_token_limit") ? m["auto_compact_token_limit"] : J(), c.limit)
        << c.what;
  }
}

TEST_F(CodexCatalogBuild, ReasoningLevelsCanonicalOrder) {
  auto doc = build(R"({"models":[{"model":"x1","reasoningLevels":["high","low","turbo"]}]})", "",
                   Kind::Chat);
  ASSERT_TRUE(doc);
  const J& m = (*doc)["models"][0];
  EXPECT_EQ(m["supported_reasoning_levels"], canonical_effort_levels({"low", "high"}));
  EXPECT_EQ(m["default_reasoning_level"], "high");  // the template's "medium" is not offered
}

TEST_F(CodexCatalogBuild, SpeedTiersReviewModelAndFallbackWarning) {
  tallowby::testing::Warnings warnings;
  auto doc = build(
      R"({"models":[{"model":"gpt-5.5","fast":false},{"model":"gpt-x-1","fast":true,"lite":true}],
          "officialSpeedTiers":true,"autoReviewModel":"nope"})",
      "", Kind::Responses);
  ASSERT_TRUE(doc);
  const J& models = (*doc)["models"];
  EXPECT_EQ(models[0]["service_tiers"], J::array());
  EXPECT_EQ(models[0]["tallowby_fast"], false);
  EXPECT_EQ(
      models[1]["service_tiers"],
      J::array({J{{"id", "priority"}, {"name", "Fast"}, {"description", "Faster responses"}}}));
  EXPECT_EQ(models[1]["additional_speed_tiers"], J::array({"fast"}));
  EXPECT_EQ(models[1]["use_responses_lite"], true);
  EXPECT_EQ((*doc)["tallowby_official_speed_tiers"], true);
  EXPECT_FALSE(models[0].contains("auto_review_model_override"));
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_NE(warnings.lines()[0].find("gpt-x-1"), std::string::npos);

  J review = *build(R"({"models":[{"model":"a"},{"model":"b"}],"autoReviewModel":"b"})", "",
                    Kind::Anthropic);
  EXPECT_EQ(review["models"][0]["auto_review_model_override"], "b");
}

TEST_F(CodexCatalogBuild, DeepSeekCatalogueEntries) {
  const char* config =
      "model_provider = \"ds\"\n[model_providers.ds]\nbase_url = \"https://api.deepseek.com\"\n";
  auto doc = build(R"({"models":[{"model":"DeepSeek-V4-Pro"},{"model":"my-model"}]})", config,
                   Kind::Responses);
  ASSERT_TRUE(doc);
  const J& models = (*doc)["models"];
  EXPECT_EQ(models[0]["slug"], "deepseek-v4-pro");
  EXPECT_EQ(models[0]["priority"], 2);
  EXPECT_EQ(models[1]["slug"], "my-model");
  EXPECT_EQ(models[1]["display_name"], "my-model");
  EXPECT_EQ(models[1]["description"], "my-model");
  EXPECT_EQ(models[1]["priority"], 1001);
}

TEST(CodexImageCapability, ModalitiesThenTextOnlyList) {
  CatalogSources sources{nullptr, [](std::string_view m) { return m == "text-model"; }};
  using V = std::vector<std::string>;
  EXPECT_EQ(image_capability("x", V{" IMAGE "}, sources), ImageCapability::Accepted);
  EXPECT_EQ(image_capability("x", V{"text"}, sources), ImageCapability::TextOnly);
  EXPECT_EQ(image_capability("text-model", std::nullopt, sources), ImageCapability::TextOnly);
  EXPECT_EQ(image_capability("other", std::nullopt, sources), ImageCapability::Undecided);
}

}  // namespace
}  // namespace tallowby::tools::codex

namespace tallowby::tools::codex {
namespace {

TEST(CodexCatalogFile, WrittenCatalogueParsesAndListsEveryEntry) {
  OfficialTemplates official{[] { return json::Value::array({classic_tool_template()}); }};
  const json::Value provider = *json::parse(R"({"auth":{},"modelCatalog":{"models":[
      {"model":"gpt-5.5"},{"model":"kimi-k2","displayName":"Kimi"},{"model":"glm-4.6","fast":true}]}})");
  for (auto kind : {mode::CodexRouteKind::Chat, mode::CodexRouteKind::Copilot,
                    mode::CodexRouteKind::Responses, mode::CodexRouteKind::Anthropic}) {
    auto doc = build_codex_model_catalog(provider, "", kind, {&official, {}});
    ASSERT_TRUE(doc);
    auto reread = json::parse(json::dump_pretty(*doc));
    ASSERT_TRUE(reread);
    for (const auto& entry : parse_model_catalog_entries(provider)) {
      EXPECT_TRUE(std::ranges::any_of((*reread)["models"], [&](const json::Value& m) {
        return m["slug"] == entry.model;
      })) << entry.model;
    }
  }
}

}  // namespace
}  // namespace tallowby::tools::codex
