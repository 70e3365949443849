/*
 * Tests the model catalogue built for a stack: a base, either a list of official models or a lead
 * provider, followed by the models of each member under route names. The fixture supplies a fixed
 * template list, so no outside source is asked. The plain tests at the end cover the route names
 * and descriptions on their own.
 */
#include "tools/codex/stack_catalog.hpp"

#include <gtest/gtest.h>

#include "tools/stack_members.hpp"

namespace tallowby::tools::codex {
namespace {

using J = json::Value;
using Kind = mode::CodexRouteKind;

class CodexStackCatalog : public ::testing::Test {
 protected:
  // Must be declared before sources_, which stores its address.
  OfficialTemplates official_{[] { return J::array({classic_tool_template()}); }};
  CatalogSources sources_{&official_, {}};

  // The catalogue text must be valid JSON, since the parse result is used unchecked.
  static StackMember member(std::string key, std::string label, std::string_view catalog,
                            std::string config = "") {
    return {std::move(key), std::move(label),
            StackProviderInput{*json::parse(catalog), std::move(config), Kind::Anthropic}};
  }
};

// Base models are sorted by priority with a missing one last: b1, b5, bn. Member k3 offers no
// model and adds nothing, while k4 has no catalogue and falls back to the model and window in its
// config.
TEST_F(CodexStackCatalog, MemberModelsUnderRouteNamesAfterSortedBaseModels) {
  StackOfficialBase base{
      {J{{"slug", "b5"}, {"priority", 5}}, J{{"slug", "bn"}}, J{{"slug", "b1"}, {"priority", 1}}},
      ""};
  std::vector<StackMember> members = {
      member("k2", "Vendor",
             R"({"modelCatalog":{"models":[{"model":"m1","displayName":"Model One",
                 "contextWindow":1048576},{"model":"m2","contextWindow":2000000}]}})"),
      member("k3", "Empty", R"({"auth":{}})"),
      member("k4", "Configured", R"({"auth":{}})", "model = \"small\"\nmodel_context_window = 800"),
  };
  J doc = build_stack_codex_model_catalog(base, members, true, sources_);
  std::vector<std::string> slugs;
  for (const J& m : doc["models"]) {
    slugs.push_back(m["slug"]);
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"b1", "b5", "bn", "tallowby-k2/m1", "tallowby-k2/m2",
                                             "tallowby-k4/small"}));
  const J& m1 = doc["models"][3];
  EXPECT_EQ(m1["display_name"], "Model One（Vendor）");
  // Windows are rounded to thousands: 1048576 becomes 1049K. 2000000 becomes 2M, and 800 is too
  // small for a unit.
  EXPECT_EQ(m1["description"], "m1 · 1049K");
  // Three base models come first, so the first member model gets 4.
  EXPECT_EQ(m1["priority"], 4);
  EXPECT_EQ(m1["multi_agent_version"], "v1");
  EXPECT_EQ(m1["comp_hash"], "tallowby");
  EXPECT_EQ(doc["models"][4]["description"], "m2 · 2M");
  EXPECT_EQ(doc["models"][5]["description"], "small · 800");
  EXPECT_EQ(doc["models"][5]["display_name"], "small（Configured）");
  EXPECT_FALSE(doc.contains("tallowby_official_speed_tiers"));

  J plain = build_stack_codex_model_catalog(base, {}, false, sources_);
  EXPECT_FALSE(plain["models"][0].contains("multi_agent_version"));
}

// With a provider as the base, its own models lead the list and priorities start at 1.
TEST_F(CodexStackCatalog, LeadProviderFormAndOneModelCatalogue) {
  StackProviderInput lead{
      *json::parse(R"({"modelCatalog":{"officialSpeedTiers":true,"models":[{"model":"a"}]}})"), "",
      Kind::Anthropic};
  J doc = build_stack_codex_model_catalog(lead, {}, true, sources_);
  EXPECT_EQ(doc["tallowby_official_speed_tiers"], true);
  EXPECT_EQ(doc["models"][0]["priority"], 1);

  J one = single_model_catalog("gpt-5.5-mini", "", Kind::Responses, sources_);
  ASSERT_EQ(one["models"].size(), 1u);
  EXPECT_EQ(one["models"][0]["slug"], "gpt-5.5-mini");
  EXPECT_EQ(one["models"][0]["use_responses_lite"], false);
}

TEST(StackModelNames, RouteNamesAndDescriptions) {
  EXPECT_EQ(codex_stack_model_route_name("k2", "m1"), "tallowby-k2/m1");
  EXPECT_TRUE(is_codex_stack_route_name("tallowby-k2/m1"));
  // Both the member key and the model name must be non-empty.
  EXPECT_FALSE(is_codex_stack_route_name("tallowby-/m1"));
  EXPECT_FALSE(is_codex_stack_route_name("tallowby-k2/"));
  EXPECT_FALSE(is_codex_stack_route_name("gpt-5"));
  // A window of 0 leaves out the size part.
  EXPECT_EQ(stack_model_description("s", 0), "s");
}

}  // namespace
}  // namespace tallowby::tools::codex
