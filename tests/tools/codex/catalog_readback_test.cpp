#include "tools/codex/catalog_readback.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "core/warning_capture.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

using J = json::Value;

class CodexCatalogReadBack : public ::testing::Test {
 protected:
  void write_catalog(const J& doc, std::string_view extra_config = "") {
    testing::put(dir() / "config.toml", "model_catalog_json = \"tallowby-model-catalog.json\"\n" +
                                            std::string(extra_config));
    testing::put(dir() / "tallowby-model-catalog.json", json::dump_pretty(doc));
  }
  Result<std::optional<J>> read() { return read_live_codex_model_catalog(dir(), sources_); }
  std::filesystem::path dir() const { return tmp_.path() / "codex"; }

  tallowby::testing::TempDir tmp_;
  OfficialTemplates official_{[] { return J::array({classic_tool_template()}); }};
  CatalogSources sources_{&official_, {}};
};

TEST_F(CodexCatalogReadBack, BuiltCatalogueReadsBackToItsEntries) {
  const J provider = *json::parse(R"({"modelCatalog":{"models":[
      {"model":"gpt-5.5","contextWindow":100000,"displayName":"Mine",
       "reasoningLevels":["high","low"],"fast":true},
      {"model":"gpt-5.5-plain"},
      {"model":"plain-x","contextWindow":64000,"inputModalities":["text"]}]}})");
  auto doc = build_codex_model_catalog(provider, "", mode::CodexRouteKind::Chat, sources_);
  ASSERT_TRUE(doc);
  write_catalog(*doc);
  auto back = read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(json::dump_compact(**back),
            R"({"models":[{"model":"gpt-5.5","contextWindow":100000,"displayName":"Mine",)"
            R"("reasoningLevels":["low","high"],"defaultReasoningLevel":"high","fast":true},)"
            R"({"model":"gpt-5.5-plain"},)"
            R"({"model":"plain-x","contextWindow":64000,"supportsParallelToolCalls":true,)"
            R"("inputModalities":["text"]}]})");
}

TEST_F(CodexCatalogReadBack, PlainModelsStackRoutesReviewModelAndSpeedTiers) {
  J doc = {{"models", J::array({J{{"slug", " m1 "},
                                  {"context_window", 128000},
                                  {"tallowby_lite", true},
                                  {"auto_review_model_override", "m1"}},
                                J{{"slug", "tallowby-k2/m9"}, {"auto_review_model_override", "m1"}},
                                J{{"slug", "m2"},
                                  {"display_name", "Two"},
                                  {"context_window", 5},
                                  {"auto_review_model_override", "m1"}}})}};
  write_catalog(doc);
  auto back = read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(json::dump_compact(**back),
            R"({"models":[{"model":"m1","lite":true},{"model":"m2","displayName":"Two",)"
            R"("contextWindow":5}],"autoReviewModel":"m1"})");

  doc["models"][2]["auto_review_model_override"] = "m2";
  doc["tallowby_official_speed_tiers"] = true;
  write_catalog(doc, "model_context_window = 5\n");
  back = read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(json::dump_compact(**back),
            R"({"models":[{"model":"m1","lite":true,"contextWindow":128000},)"
            R"({"model":"m2","displayName":"Two"}],"officialSpeedTiers":true})");
}

TEST_F(CodexCatalogReadBack, NothingToReadBack) {
  EXPECT_EQ(*read(), std::nullopt);  // no config.toml at all
  testing::put(dir() / "config.toml", "model_catalog_json = \"tallowby-model-catalog.json\"\n");
  EXPECT_EQ(*read(), std::nullopt);  // the file is missing
  write_catalog(J{{"models", J::array({J{{"slug", "tallowby-k/m"}}})}});
  EXPECT_EQ(*read(), std::nullopt);  // only stack routes
  testing::put(dir() / "tallowby-model-catalog.json", "not json");
  EXPECT_EQ(*read(), std::nullopt);

  tallowby::testing::Warnings warnings;
  testing::put(dir() / "tallowby-model-catalog.json", std::string(kCappedReadLimit + 1, ' '));
  EXPECT_EQ(*read(), std::nullopt);
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_TRUE(warnings.lines()[0].starts_with("拒绝读取越界或过大的 Codex 模型目录"));

  std::filesystem::remove(dir() / "config.toml");
  std::filesystem::create_directories(dir() / "config.toml");
  EXPECT_FALSE(read());  // an unreadable config.toml is the one error
}

}  // namespace
}  // namespace tallowby::tools::codex
