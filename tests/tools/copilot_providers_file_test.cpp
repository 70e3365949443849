/*
 * Checks how the Copilot CLI's providers.json and settings.json are located, read and interpreted.
 * Most tests start from the sample that file() parses through the real reader, then ask for its
 * provider names, its cards or the owner of the default model. The guard test joins the two sides:
 * a default model written as provider/model must not lose its card or its entry in that card.
 * Tests that need files or environment variables hold them in scoped objects.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "tools/copilot/providers_file.hpp"
#include "json_text.hpp"

namespace tallowby::tools::copilot {
namespace {

json::Value document(std::string_view text) {
  auto parsed = parse_copilot_providers_text(text, "providers.json");
  // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
  // function that returns one. A failed parse therefore yields a null value instead of
  // dereferencing an error.
  EXPECT_TRUE(parsed) << parsed.error().display();
  return parsed ? *parsed : json::Value();
}

// Three of the five provider entries have no usable name, yet the text parses, so the later
// functions have to skip them. m1 states a prompt limit of 800, exactly 1000 - 200, while m2
// states 700, which cannot be derived.
json::Value file() {
  return document(R"({
  "providers": [{"name": "k", "type": "openai"}, {"type": "orphan"}, "text", {"name": 5},
                {"name": "other"}],
  "models": [
    {"provider": "k", "id": "m1", "maxContextWindowTokens": 1000, "maxOutputTokens": 200,
     "maxPromptTokens": 800},
    {"provider": "k", "id": "m2", "maxContextWindowTokens": 1000, "maxOutputTokens": 200,
     "maxPromptTokens": 700},
    {"provider": "other", "id": "o1"}
  ]
})");
}

struct GuardCase {
  const char* name;
  std::optional<std::string> default_model;
  std::string key;
  std::optional<json::Value> new_settings;  // none: the card is removed
  std::string refusal_key;                  // "" when allowed
  std::string english;
};

// The text before the slash names the owner card, so "k/m1" protects model m1 on card k only. An
// edit passes if m1 is still listed, in whatever position. Settings with no models list count as
// dropping it. A default without a slash, or one whose provider is not in the file, blocks
// nothing.
TEST(CopilotDefaultModelGuard, KeepsTheDefaultModelOnItsOwnerCard) {
  const json::Value keeps_m1 = parse_json(R"({"models": [{"id": "m2"}, {"id": "m1"}]})");
  const json::Value drops_m1 = parse_json(R"({"models": [{"id": "m2"}]})");
  const std::vector<GuardCase> cases = {
      {"edit keeps the model", "k/m1", "k", keeps_m1, "", ""},
      {"edit drops the model", "k/m1", "k", drops_m1, "copilot.provider.default_model_cannot_drop",
       "\"k/m1\" is GitHub Copilot CLI's current default model and cannot be dropped from this "
       "card. Select another model with /model in Copilot first"},
      {"settings without models", "k/m1", "k", json::Value("x"),
       "copilot.provider.default_model_cannot_drop", ""},
      {"removal of the owner", "k/m1", "k", std::nullopt, "copilot.provider.default_cannot_remove",
       "\"k\" is GitHub Copilot CLI's current default model. Select another model with /model in "
       "Copilot before removing it"},
      {"another card", "k/m1", "other", std::nullopt, "", ""},
      {"no slash never blocks", "k", "k", std::nullopt, "", ""},
      {"empty key never blocks", "/m1", "", std::nullopt, "", ""},
      {"key not in the file never blocks", "gone/m1", "gone", std::nullopt, "", ""},
      {"no default model", std::nullopt, "k", std::nullopt, "", ""},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer tells the guard that the card is being removed and not edited.
    const json::Value* settings = c.new_settings ? &*c.new_settings : nullptr;
    auto st = ensure_copilot_default_model_kept(c.default_model, file(), c.key, settings);
    if (c.refusal_key.empty()) {
      EXPECT_TRUE(st) << st.error().display();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().key, c.refusal_key);
    if (!c.english.empty()) {
      EXPECT_EQ(st.error().en, c.english);
    }
  }
  EXPECT_EQ(copilot_default_model_owner("other/o1", file()), "other");
  // "orphan" occurs in the file only as a type, never as a name, so it owns nothing.
  EXPECT_EQ(copilot_default_model_owner("orphan/x", file()), std::nullopt);
}

TEST(CopilotProvidersFile, LiveConfigsSkipNamelessEntriesAndImpliedPromptLimits) {
  // The 800 of m1 is left out because it equals the window less the output, while the 700 of m2
  // stays. A provider with nothing but a name still gets an empty provider object.
  const json::Value configs = copilot_live_provider_configs(file());
  EXPECT_EQ(configs, parse_json(R"({
    "k": {"provider": {"type": "openai"},
          "models": [{"id": "m1", "maxContextWindowTokens": 1000, "maxOutputTokens": 200},
                     {"id": "m2", "maxContextWindowTokens": 1000, "maxOutputTokens": 200,
                      "maxPromptTokens": 700}]},
    "other": {"provider": {}, "models": [{"id": "o1"}]}
  })"));
  EXPECT_EQ(copilot_provider_names(file()), (std::vector<std::string>{"k", "other"}));
}

// A missing file and blank text both read as an empty object. Broken JSON and a wrong shape are
// errors with separate keys, and a list that is present but null counts as a wrong shape.
TEST(CopilotProvidersFile, ReadingRules) {
  tallowby::testing::TempDir dir;
  auto missing = parse_copilot_providers_file(dir.path() / "providers.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, json::Value::object());
  EXPECT_EQ(copilot_live_provider_configs(*missing), json::Value::object());
  EXPECT_EQ(document(" \n\t"), json::Value::object());

  struct Bad {
    std::string text;
    std::string key;
  };
  for (const Bad& bad : std::vector<Bad>{
           {"{", "copilot.providers.invalid_json"},
           {"\xff{}", "copilot.providers.invalid_json"},
           {"[]", "copilot.providers.invalid_shape"},
           {R"({"providers": null})", "copilot.providers.invalid_shape"},
           {R"({"models": {}})", "copilot.providers.invalid_shape"},
       }) {
    auto parsed = parse_copilot_providers_text(bad.text, "/p/providers.json");
    ASSERT_FALSE(parsed) << bad.text;
    EXPECT_EQ(parsed.error().key, bad.key);
  }
}

TEST(CopilotProvidersFile, HomeAndPaths) {
  tallowby::testing::ScopedEnv no_home{"COPILOT_HOME", ""};
  tallowby::testing::ScopedEnv no_providers{"COPILOT_PROVIDERS_CONFIG", std::nullopt};
  EXPECT_EQ(copilot_home("/h", std::nullopt), Path("/h/.copilot"));
  {
    tallowby::testing::ScopedEnv home{"COPILOT_HOME", " /c "};
    // The variable's value is used as it stands, spaces included; an explicit override still goes
    // before it.
    EXPECT_EQ(copilot_home("/h", std::nullopt), Path(" /c "));
    EXPECT_EQ(copilot_home("/h", std::string("/override")), Path("/override"));
  }
  // This variable moves only the providers file; the settings path still follows the home
  // directory.
  tallowby::testing::ScopedEnv providers{"COPILOT_PROVIDERS_CONFIG", "/elsewhere/p.json"};
  EXPECT_EQ(copilot_providers_path("/h/.copilot"), Path("/elsewhere/p.json"));
  EXPECT_EQ(copilot_settings_path("/h/.copilot"), Path("/h/.copilot/settings.json"));
}

// Having no default model is a normal result, whether the file is missing or the name is blank.
// Only text that cannot be parsed is an error. Each unnamed stream truncates the file and closes
// it before the next read.
TEST(CopilotProvidersFile, DefaultModelFromTheCliSettings) {
  tallowby::testing::TempDir dir;
  const Path settings = dir.path() / "settings.json";
  EXPECT_EQ(read_copilot_default_model(settings).value(), std::nullopt);
  std::ofstream(settings) << R"({"model": "  k/m  "})";
  EXPECT_EQ(read_copilot_default_model(settings).value(), "k/m");
  std::ofstream(settings) << R"({"model": " "})";
  EXPECT_EQ(read_copilot_default_model(settings).value(), std::nullopt);
  std::ofstream(settings) << "{";
  EXPECT_FALSE(read_copilot_default_model(settings));
}

TEST(CopilotModelSelection, TrimmedAndAbsentWhenBlank) {
  const auto pick = [](std::string_view text) { return copilot_model_selection(parse_json(text)); };
  EXPECT_EQ(pick(R"({"env": {"COPILOT_MODEL": " k/m "}, "reasoningEffort": "high"})"),
            (CopilotModelSelection{"k/m", "high"}));
  EXPECT_EQ(pick(R"({"env": {"COPILOT_MODEL": "  "}, "reasoningEffort": " "})"),
            CopilotModelSelection{});
  // Values of the wrong type are treated as absent and do not raise an error.
  EXPECT_EQ(pick(R"({"env": "COPILOT_MODEL", "reasoningEffort": 3})"), CopilotModelSelection{});
  EXPECT_FALSE(copilot_settings_name_model(parse_json(R"({"env": {}})")));
  EXPECT_EQ(copilot_reasoning_effort(parse_json(R"({"reasoningEffort": "low"})")), "low");
}

}  // namespace
}  // namespace tallowby::tools::copilot
