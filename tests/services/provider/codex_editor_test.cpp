/*
 * Checks how an edited Codex card is split when it is saved: part goes back into the stored card,
 * part becomes edits for the live configuration file. The fixture keeps the stored card, the view
 * the editor started from and the origin document, and its save helper hands them to
 * merge_codex_editor_save with the edited card. A test that needs other inputs must assign those
 * members before it calls save. The last two tests call the origin and extras helpers directly,
 * without the fixture.
 */
#include "services/provider/codex_editor.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::provider {
namespace {

using JsonValue = json::Value;

// The view has three things that kStored lacks: approval_policy, model_verbosity and the docs MCP
// server. It also leaves out model_providers.other. The merge tests rest on these differences, so
// change both texts together.
constexpr const char* kView =
    "model = \"m\"\n"
    "model_provider = \"custom\"\n"
    "approval_policy = \"on-request\"\n"
    "model_verbosity = \"low\"\n\n"
    "[model_providers.custom]\nname = \"P\"\nbase_url = \"https://p/v1\"\n\n"
    "[mcp_servers.docs]\ncommand = \"npx\"\n";

constexpr const char* kStored =
    "model = \"m\"\nmodel_provider = \"custom\"\n\n"
    "[model_providers.custom]\nname = \"P\"\nbase_url = \"https://p/v1\"\n\n"
    "[model_providers.other]\nname = \"O\"\n";

JsonValue card(std::string_view config, JsonValue auth = JsonValue{{"OPENAI_API_KEY", "sk-1"}}) {
  return JsonValue{{"auth", std::move(auth)}, {"config", std::string(config)}};
}

// Replaces the first match. The searched text must occur: otherwise find gives npos and
// std::string::replace throws std::out_of_range, so a case that no longer fits kView stops instead
// of testing an unchanged view.
std::string replaced_text(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class CodexEditorMerge : public ::testing::Test {
 protected:
  Result<CodexEditorSave> save(const JsonValue& edited, bool official = false,
                               live::ConflictPolicy policy = live::ConflictPolicy::Refuse) {
    return merge_codex_editor_save({.stored = &stored_,
                                    .edited = edited,
                                    .base = base_,
                                    .origin = origin_,
                                    .official = official,
                                    .managed_login = false,
                                    .policy = policy});
  }
  // Flattens each live edit to its path plus "=set" or "=removed"; an edit without an item is a
  // removal. Values are not part of the text, but the order of the edits is, since the vectors are
  // compared element by element.
  static std::vector<std::string> edit_paths(const CodexEditorSave& s) {
    std::vector<std::string> out;
    for (const auto& e : s.live_edits.edits) {
      out.push_back(live::key_path_display(e.path) + (e.item ? "=set" : "=removed"));
    }
    return out;
  }

  JsonValue stored_ = card(kStored);
  JsonValue base_ = card(kView);
  // The parse result is dereferenced unchecked, so kStored has to stay valid TOML.
  CodexEditorOrigin origin_ = *toml::parse(kStored);
};

TEST_F(CodexEditorMerge, UnchangedViewSavesTheCardAloneAndNoLiveEdits) {
  auto s = save(card(kView));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(s->live_edits.edits.empty());
  const std::string config = s->settings["config"];
  EXPECT_EQ(config.find("approval_policy"), std::string::npos);
  EXPECT_EQ(config.find("model_verbosity"), std::string::npos);            // global, untouched
  EXPECT_EQ(config.find("experimental_bearer_token"), std::string::npos);  // the key stays in auth
  // Neither the base nor the edited text mentions this provider, so it can survive only by being
  // taken over from the stored card.
  EXPECT_NE(config.find("[model_providers.other]"), std::string::npos);
  EXPECT_NE(config.find("[model_providers.custom]"), std::string::npos);
  EXPECT_TRUE(toml::parse(config));
}

TEST_F(CodexEditorMerge, SplitsUserKeysFromCardKeys) {
  struct Case {
    const char* what;
    std::string edited;
    std::vector<std::string> edits;
    bool card_has_verbosity;
  } cases[] = {
      {"a root key no card owns goes to the live file",
       replaced_text(kView, "\"on-request\"", "\"never\""),
       {"approval_policy=set"},
       false},
      {"deleting a global value removes it from the live file",
       replaced_text(kView, "model_verbosity = \"low\"\n", ""),
       {"model_verbosity=removed"},
       false},
      {"changing a global value makes it the card's",
       replaced_text(kView, "\"low\"", "\"high\""),
       {},
       true},
      {"a new MCP server",
       std::string(kView) + "\n[mcp_servers.web]\nurl = \"u\"\n",
       {"mcp_servers.web=set"},
       false},
  };
  // Verbosity shows the split best: deleting "low" yields the live edit model_verbosity=removed,
  // while changing it to "high" yields no live edit and puts the key into the card.
  for (const auto& c : cases) {
    auto s = save(card(c.edited));
    ASSERT_TRUE(s) << c.what << ": " << s.error().display();
    EXPECT_EQ(edit_paths(*s), c.edits) << c.what;
    const std::string config = s->settings["config"];
    EXPECT_EQ(config.find("model_verbosity") != std::string::npos, c.card_has_verbosity) << c.what;
  }
}

TEST_F(CodexEditorMerge, OfficialCardKeepsItsStoredAuthAndBadTomlIsNamed) {
  const std::string official = "model = \"gpt-5.5\"\n";
  stored_ = card(official, JsonValue::object());
  // The base shows tokens that the stored card does not have. Saving that same view must leave the
  // stored auth an empty object, so shown tokens do not end up in the card.
  base_ = card(official, JsonValue{{"tokens", {{"access_token", "shown"}}}});
  origin_ = *toml::parse(official);
  auto s = save(base_, true);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->settings["auth"], JsonValue::object());

  auto bad = save(card("model = ["));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "provider.codex.editor.invalid_toml");
  EXPECT_NE(bad.error().en.find("(edited)"), std::string::npos);
}

TEST_F(CodexEditorMerge, KeylessCardIsCheckedWithThePlaceholderThatNeverLands) {
  const std::string text =
      "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\nrequires_openai_auth = true\n";
  stored_ = card(text, JsonValue::object());
  base_ = stored_;
  origin_ = *toml::parse(text);
  auto s = save(card(text, JsonValue::object()));
  ASSERT_TRUE(s) << s.error().display();
  // Dumps the whole settings value, so a placeholder left in either auth or config would be found.
  EXPECT_EQ(json::dump_compact(s->settings).find(kCodexEditorPlaceholderKey), std::string::npos);
  // Settings that are not an object, or whose auth is a number, give nullopt.
  EXPECT_EQ(with_pending_editor_key(JsonValue::array()), std::nullopt);
  EXPECT_EQ(with_pending_editor_key(JsonValue{{"auth", 3}}), std::nullopt);
}

TEST(CodexEditorOrigin, LiveGlobalsLessTheSelectionsOwnFields) {
  auto live = toml::parse("model_verbosity = \"low\"\nweb_search = \"disabled\"\nmodel = \"m\"\n");
  ASSERT_TRUE(live);
  // web_search equals the selection's value and drops out. model_verbosity is "low" live but
  // "high" in the selection, so it stays. model drops out although the selection list does not
  // name it.
  auto origin =
      codex_editor_origin_from_live(*live, {{"web_search", toml::Value::string("disabled")},
                                            {"model_verbosity", toml::Value::string("high")}});
  const auto& list = std::get<std::vector<live::TomlEntry>>(origin);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, live::KeyPath{"model_verbosity"});
  auto bad = codex_editor_origin_from_card(card("x = ["));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().en.find("(origin)"), std::string::npos);
}

TEST(CodexEditorExtras, LiveOwnedEntries) {
  auto doc = toml::parse(
      "model = \"m\"\napproval_policy = \"x\"\n[agents]\ndefault_subagent_model = \"s\"\n"
      "max_threads = 3\n[model_providers.custom]\nname = \"c\"\n[model_providers.mine]\n"
      "name = \"m\"\n[model_providers.tallowby-official]\nname = \"o\"\n"
      "[model_providers.skip]\nname = \"s\"\n[empty]\n");
  ASSERT_TRUE(doc);
  std::vector<std::string> paths;
  // Of the four provider tables only mine is left: custom and tallowby-official drop out without
  // being named here, and skip through the second argument. The empty table adds no entry.
  for (const auto& e : codex_config_extras(*doc, {"skip"})) {
    paths.push_back(live::key_path_display(e.path));
  }
  // The sub-agent limit is the card's own, beside its sub-agent model.
  EXPECT_EQ(paths, (std::vector<std::string>{"approval_policy", "model_providers.mine"}));
}

}  // namespace
}  // namespace tallowby::services::provider
