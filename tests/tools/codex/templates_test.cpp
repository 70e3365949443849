#include "tools/codex/templates.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = json::Value;

// Has the fields a template needs to pass normalize_template_models; an entry with nothing but a
// slug does not pass.
J model(std::string_view slug) {
  return J{{"slug", std::string(slug)},
           {"base_instructions", "x"},
           {"supports_reasoning_summaries", true},
           {"supports_parallel_tool_calls", false}};
}

// "gpt-5.5-mini" starts with both slugs and takes the longer one. Matching is case-sensitive. A
// single vendor prefix such as "my_vendor/" is skipped, but one that is empty, contains a dot or
// has a second slash finds nothing.
TEST(CodexTemplates, FindByLongestSlugPrefix) {
  const std::vector<J> templates = {model("gpt-5"), model("gpt-5.5")};
  struct Case {
    const char* name;
    const char* slug;  // nullptr: none
  } cases[] = {
      {"gpt-5.5-mini", "gpt-5.5"},      {"gpt-5-nano", "gpt-5"},        {"GPT-5.5", nullptr},
      {"my_vendor/gpt-5.5", "gpt-5.5"}, {"my.vendor/gpt-5.5", nullptr}, {"/gpt-5.5", nullptr},
      {"a/b/gpt-5.5", nullptr},         {"gpt-5.5-codex", "gpt-5.5"},
  };
  for (const auto& c : cases) {
    const J* found = find_template_model(c.name, templates);
    if (c.slug == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ((*found)["slug"], c.slug) << c.name;
    }
  }
}

// The position is added to 1000, so 3 gives 1003. The template's display name is kept only for the
// template's own slug; "gpt-5.5-fast" is shown under its slug. A given window of 64000 fills both
// window fields.
TEST(CodexTemplates, DerivedModelsResetPromotionsAndKeepTheirPlace) {
  const J classic = classic_tool_template();
  J same = derive_model_from_template(classic, "gpt-5.5", 0, mode::CodexRouteKind::Responses,
                                      std::nullopt, std::nullopt);
  EXPECT_EQ(same["display_name"], "GPT-5.5");
  EXPECT_EQ(same["priority"], 1000);
  EXPECT_EQ(same["service_tiers"], J::array());
  EXPECT_EQ(same["additional_speed_tiers"], J::array());
  EXPECT_TRUE(same["availability_nux"].is_null());
  EXPECT_EQ(same["use_responses_lite"], false);
  EXPECT_EQ(same["supports_image_detail_original"], true);
  EXPECT_EQ(same.begin().key(), "slug");  // keys keep the template's order

  J other = derive_model_from_template(classic, "gpt-5.5-fast", 3, mode::CodexRouteKind::Chat,
                                       64000u, std::nullopt);
  EXPECT_EQ(other["display_name"], "gpt-5.5-fast");
  EXPECT_EQ(other["priority"], 1003);
  EXPECT_EQ(other["context_window"], 64000u);
  EXPECT_EQ(other["max_context_window"], 64000u);
  EXPECT_EQ(other["supports_image_detail_original"], false);
  // A template that is not an object yields an empty object.
  EXPECT_EQ(
      derive_model_from_template(J::array(), "x", 0, mode::CodexRouteKind::Chat, std::nullopt, "X"),
      J::object());
}

TEST(CodexTemplates, NormalisingFillsFlagsPromotesInstructionsAndRejectsIncompleteLists) {
  // Lacks base_instructions, which is filled from the message template "T".
  J promoted = {{"slug", "m"}, {"model_messages", {{"instructions_template", "T"}}}};
  auto ok = normalize_template_models({promoted});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0]["base_instructions"], "T");
  EXPECT_EQ((*ok)[0]["supports_parallel_tool_calls"], true);  // from the classic template
  // One incomplete entry rejects the whole list, not just itself.
  EXPECT_FALSE(normalize_template_models({model("a"), J{{"slug", "bare"}}}));
  EXPECT_FALSE(normalize_template_models({}));
  EXPECT_TRUE(normalize_template_models({classic_tool_template(), native_responses_template()}));
  auto deepseek = deepseek_official_catalog_document();
  EXPECT_TRUE(normalize_template_models({deepseek["models"].begin(), deepseek["models"].end()}));
}

TEST(CodexTemplates, OfficialTemplatesCacheOnlyAUsableList) {
  int calls = 0;
  // Captured by reference, so the test can change the reply between loads.
  std::expected<J, CliModelsFailure> answer = std::unexpected(CliModelsFailure{"down"});
  OfficialTemplates templates([&] {
    ++calls;
    return answer;
  });
  auto fallback = templates.load();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["slug"], "gpt-5.5");
  // A list with one incomplete entry is not cached either, and the fallback is returned again.
  answer = J::array({model("a"), J{{"slug", "incomplete"}}});
  EXPECT_EQ(templates.load()[0]["slug"], "gpt-5.5");
  answer = J::array({model("official-1")});
  EXPECT_EQ(templates.load()[0]["slug"], "official-1");
  EXPECT_EQ(templates.load()[0]["slug"], "official-1");
  EXPECT_EQ(calls, 3);  // asked until a usable list came, then never again
}

TEST(CodexTemplates, HungCliYieldsTheClassicTemplate) {
  tallowby::testing::TempDir dir;
  fs::path bin = dir.path() / "bin";
  // exec replaces the shell with sleep, so ending the started process ends the sleep too.
  testing::put(bin / "codex", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(bin / "codex", fs::perms::owner_all);
  // Answers PATH alone, and with the temporary folder, so a codex installed on the machine is not
  // picked up.
  CliEnvironment env{[&](std::string_view name) -> std::optional<std::string> {
                       return name == "PATH" ? std::optional(bin.string()) : std::nullopt;
                     },
                     dir.path() / "home"};
  OfficialTemplates templates([&] {
    return read_codex_cli_models(env, platform::run_captured, {200ms, 200ms});
  });
  auto start = std::chrono::steady_clock::now();
  auto list = templates.load();
  // Far above the 200ms limits to allow for a slow machine, yet well below the 30 seconds of the
  // script.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["slug"], "gpt-5.5");
}

// The host is matched without regard to case, and the built-in list applies to the Responses route
// only.
TEST(CodexTemplates, DeepSeekCopilotAndEfforts) {
  const std::string deepseek =
      "model_provider = \"ds\"\n[model_providers.ds]\nbase_url = \"https://API.DeepSeek.com/v1\"\n";
  auto models = deepseek_official_catalog(deepseek, mode::CodexRouteKind::Responses);
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)[0]["slug"], "deepseek-flash");
  EXPECT_EQ((*models)[1]["input_modalities"], J::array({"text"}));
  EXPECT_FALSE(deepseek_official_catalog(deepseek, mode::CodexRouteKind::Chat));
  EXPECT_FALSE(
      deepseek_official_catalog("base_url = \"https://x.ai\"", mode::CodexRouteKind::Responses));

  EXPECT_TRUE(is_copilot_auto_model("copilot-fusion-auto"));
  // A "[1M]" suffix and trailing blanks are ignored, but letter case is not.
  EXPECT_TRUE(is_copilot_auto_model("copilot-fusion-auto [1M]  "));
  EXPECT_FALSE(is_copilot_auto_model("Copilot-Fusion-Auto"));
  EXPECT_EQ(copilot_auto_catalog_entry().display_name, "GitHub Copilot Auto");

  EXPECT_EQ(effort_description("xhigh"), "Extra high reasoning depth for complex problems");
  // Effort names are matched exactly; an unknown one has no description.
  EXPECT_EQ(effort_description("High"), std::nullopt);
  EXPECT_EQ(canonical_effort_levels({"none", "max"}),
            J::array({J{{"effort", "none"}, {"description", "Disable Thinking"}},
                      J{{"effort", "max"},
                        {"description", "Maximum reasoning depth for the hardest problems"}}}));
}

}  // namespace
}  // namespace tallowby::tools::codex
