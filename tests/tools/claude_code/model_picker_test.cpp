// The model picker the terminal launcher writes for a Claude provider.

#include "tools/claude_code/model_picker.hpp"

#include <gtest/gtest.h>

#include "json_text.hpp"

namespace tallowby::tools::claude_code {
namespace {

TEST(ClaudeModelPicker, OptionsPerFamilyInFamilyOrder) {
  struct Case {
    const char* env;
    const char* name;
    const char* picker;
  };
  // The `[1m]` suffix leaves the label and turns into "1M" at the end of the description. The
  // _NAME and _DESCRIPTION variables replace the derived texts. A blank model counts as unset, and
  // without options the built-in ones stay. A blank provider name drops its part of the
  // description. In the last case haiku is set first, yet fable comes first in the result.
  const Case cases[] = {
      {R"({"ANTHROPIC_DEFAULT_SONNET_MODEL":"glm-4.6[1m]"})", "Zhipu",
       R"({"replaceBuiltInOptions":true,"options":[{"model":"sonnet","label":"Sonnet · glm-4.6",)"
       R"("description":"Zhipu · glm-4.6 · 1M"}]})"},
      {R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"glm-5","ANTHROPIC_DEFAULT_OPUS_MODEL_NAME":"GLM Max",)"
       R"("ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"Flagship"})",
       "Zhipu",
       R"({"replaceBuiltInOptions":true,"options":[{"model":"opus","label":"Opus · GLM Max",)"
       R"("description":"Flagship"}]})"},
      {R"({})", "X", R"({"replaceBuiltInOptions":false,"options":[]})"},
      {R"({"ANTHROPIC_DEFAULT_HAIKU_MODEL":"   "})", "X",
       R"({"replaceBuiltInOptions":false,"options":[]})"},
      {R"({"ANTHROPIC_DEFAULT_HAIKU_MODEL":"h","ANTHROPIC_DEFAULT_FABLE_MODEL":"f"})", " ",
       R"({"replaceBuiltInOptions":true,"options":[)"
       R"({"model":"fable","label":"Fable · f","description":"f"},)"
       R"({"model":"haiku","label":"Haiku · h","description":"h"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_compact(build_claude_model_picker(parse_json(c.env), c.name)),
              json::dump_compact(parse_json(c.picker)))
        << c.env;
  }
}

TEST(ClaudeModelPicker, FamilyEntryForAPickedModel) {
  // The entry carries the model both without and with its suffix, here written with a capital M,
  // and the index 2 as passed. An empty env is enough for this.
  const auto entry = claude_family_model_entry(parse_json("{}"), 2, "kimi-k2[1M]");
  EXPECT_EQ(entry, (ClaudeFamilyModelEntry{"kimi-k2", "kimi-k2[1M]", 2}));
}

}  // namespace
}  // namespace tallowby::tools::claude_code
