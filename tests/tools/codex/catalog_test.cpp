#include "tools/codex/catalog.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "core/warning_capture.hpp"
#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;

json::Value with_catalog(std::string_view catalog_json) {
  json::Value v = json::Value::object();
  v["modelCatalog"] = *json::parse(catalog_json);
  return v;
}

TEST(CodexModelCatalogEntries, FieldRules) {
  auto entries = parse_model_catalog_entries(with_catalog(R"({"models":[
    {"model":"  m1 ","contextWindow":"+2048","display_name":" M One ","lite":true},
    {"model":"m1","contextWindow":4096},
    {"model":"m2","contextWindow":"0"},
    {"model":"m3","contextWindow":"2048 tokens","context_window":9},
    {"model":"m4","contextWindow":"-5"},
    {"model":"m5","contextWindow":0,"context_window":7},
    {"model":"m6","context_window":7,"inputModalities":["text", "", 3],
     "reasoning_levels":[" low ", "", 5, "high"],"fast":"yes"},
    {"model":"m7","inputModalities":[1],"reasoningLevels":[" "],"supports_parallel_tool_calls":false},
    {"model":"   "}, 5, "m8"
  ]})"));
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].model, "m1");
  EXPECT_EQ(entries[0].context_window, 2048u);
  EXPECT_EQ(entries[0].display_name, "M One");
  EXPECT_EQ(entries[0].lite, true);
  for (std::size_t i : {1, 2, 3, 4}) {  // m2..m5: no context window
    EXPECT_EQ(entries[i].context_window, std::nullopt) << entries[i].model;
  }
  EXPECT_EQ(entries[5].context_window, 7u);
  EXPECT_EQ(entries[5].input_modalities, (std::vector<std::string>{"text", ""}));
  EXPECT_EQ(entries[5].reasoning_levels, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(entries[5].fast, std::nullopt);
  EXPECT_EQ(entries[6].input_modalities, std::nullopt);
  EXPECT_EQ(entries[6].reasoning_levels, std::nullopt);
  EXPECT_EQ(entries[6].supports_parallel_tool_calls, false);

  EXPECT_TRUE(parse_model_catalog_entries(json::Value::array()).empty());
  EXPECT_TRUE(parse_model_catalog_entries(with_catalog(R"({"models":{}})")).empty());
  EXPECT_TRUE(model_catalog_official_speed_tiers(with_catalog(R"({"officialSpeedTiers":true})")));
  EXPECT_FALSE(
      model_catalog_official_speed_tiers(with_catalog(R"({"officialSpeedTiers":"true"})")));
  EXPECT_EQ(model_catalog_auto_review_model(with_catalog(R"({"autoReviewModel":" r "})")), "r");
  EXPECT_EQ(model_catalog_auto_review_model(with_catalog(R"({"autoReviewModel":" "})")),
            std::nullopt);
}

TEST(CodexModelCatalogGuard, PathsInsideTheFolderOnly) {
  tallowby::testing::TempDir tmp;
  fs::path dir = tmp.path() / "codex";
  fs::create_directories(dir);
  testing::put(tmp.path() / "outside" / "tallowby-model-catalog.json", "{}");
  fs::create_directories(dir / "links");
  fs::create_symlink(tmp.path() / "outside" / "tallowby-model-catalog.json",
                     dir / "links" / "tallowby-model-catalog.json");
  testing::put(dir / "tallowby-model-catalog.json", "{}");
  const std::string catalog = (dir / "tallowby-model-catalog.json").string();

  struct Case {
    std::string value;
    std::optional<fs::path> expected;
    const char* warning;  // start of the warning, or nullptr for none
  } cases[] = {
      {"tallowby-model-catalog.json", fs::canonical(catalog), nullptr},
      {catalog, fs::canonical(catalog), nullptr},
      {"sub/tallowby-model-catalog.json", dir / "sub/tallowby-model-catalog.json", nullptr},
      {"../tallowby-model-catalog.json", std::nullopt, "Codex model_catalog_json 指向配置目录外"},
      {"links/tallowby-model-catalog.json", std::nullopt,
       "Codex model_catalog_json 经符号链接解析到配置目录外"},
      {"models.json", std::nullopt, nullptr},
      {"Tallowby-Model-Catalog.json", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    tallowby::testing::Warnings warnings;
    std::string text = "model_catalog_json = \"" + c.value + "\"\n";
    EXPECT_EQ(guard_codex_model_catalog_path(text, dir), c.expected) << c.value;
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.lines().empty()) << c.value;
    } else {
      ASSERT_EQ(warnings.lines().size(), 1u) << c.value;
      EXPECT_TRUE(warnings.lines()[0].starts_with(c.warning)) << warnings.lines()[0];
    }
  }
  EXPECT_EQ(guard_codex_model_catalog_path("   ", dir), std::nullopt);
  EXPECT_EQ(guard_codex_model_catalog_path("model_catalog_json = [", dir), std::nullopt);
}

TEST(CodexConfigPositiveInt, OnlyIntegersAboveZero) {
  EXPECT_EQ(read_codex_config_positive_int("model_context_window = 200000", "model_context_window"),
            200000);
  EXPECT_EQ(read_codex_config_positive_int("model_context_window = 0", "model_context_window"),
            std::nullopt);
  EXPECT_EQ(read_codex_config_positive_int("model_context_window = \"5\"", "model_context_window"),
            std::nullopt);
  EXPECT_EQ(read_codex_config_positive_int("broken = [", "broken"), std::nullopt);
}

}  // namespace
}  // namespace tallowby::tools::codex
