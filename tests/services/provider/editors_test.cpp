// The Claude and Gemini provider editors: what is stored after an edit, which changes reach the
// user's own settings, and the view of the live files with the provider written.

#include <gtest/gtest.h>

#include "database/dao/providers.hpp"
#include "mode/live_state.hpp"
#include "models/provider.hpp"
#include "services/provider/claude_editor.hpp"
#include "services/provider/gemini_editor.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_home.hpp"
#include "json_text.hpp"

namespace tallowby::services::provider {
namespace {

namespace fs = std::filesystem;

// Changes as one compact text: [["path.to.key", base or "-", edited or "-"], ...].
std::string changes_text(const std::vector<live::JsonEditChange>& changes) {
  json::Value out = json::Value::array();
  for (const auto& c : changes) {
    out.push_back(
        json::Value::array({live::key_path_display(c.key_path), c.base ? *c.base : json::Value("-"),
                            c.edited ? *c.edited : json::Value("-")}));
  }
  return json::dump_compact(out);
}

TEST(ClaudeEditorMergeTest, StoredPartAndUserChanges) {
  struct Case {
    const char* name;
    const char* stored;  // "" for none
    const char* edited;
    const char* base;
    const char* merged;
    const char* changes;
  };
  const Case cases[] = {
      {"live-only flag left unchanged is neither stored nor changed", "",
       R"({"env":{"ANTHROPIC_BASE_URL":"b","ENABLE_TOOL_SEARCH":"true"}})",
       R"({"env":{"ANTHROPIC_BASE_URL":"a","ENABLE_TOOL_SEARCH":"true"}})",
       R"({"env":{"ANTHROPIC_BASE_URL":"b"}})", "[]"},
      {"live-only flag deleted becomes a removal", "", R"({"env":{"ANTHROPIC_BASE_URL":"b"}})",
       R"({"env":{"ANTHROPIC_BASE_URL":"b","ENABLE_TOOL_SEARCH":"true"}})",
       R"({"env":{"ANTHROPIC_BASE_URL":"b"}})", R"([["env.ENABLE_TOOL_SEARCH","true","-"]])"},
      {"live-only flag changed stays with the provider", "",
       R"({"env":{"ENABLE_TOOL_SEARCH":"false"}})", R"({"env":{"ENABLE_TOOL_SEARCH":"true"}})",
       R"({"env":{"ENABLE_TOOL_SEARCH":"false"}})", "[]"},
      {"user keys become changes, provider and program keys do not",
       R"({"apiFormat":"anthropic","model":"a","env":{"U":"1"}})",
       R"({"apiFormat":"openai","model":"b","permissions":{"allow":["Bash"]},"env":{"U":"2"}})",
       R"({"apiFormat":"anthropic","model":"a","env":{"U":"1"}})",
       R"({"apiFormat":"anthropic","model":"b","env":{"U":"1"}})",
       R"([["permissions","-",{"allow":["Bash"]}],["env.U","1","2"]])"},
  };
  for (const auto& c : cases) {
    const json::Value stored = *c.stored ? parse_json(c.stored) : json::Value();
    auto merge =
        merge_claude_editor_settings(*c.stored ? &stored : nullptr, parse_json(c.edited), parse_json(c.base));
    ASSERT_TRUE(merge) << c.name << ": " << merge.error().display();
    EXPECT_TRUE(json::equal(merge->merged, parse_json(c.merged)))
        << c.name << ": " << json::dump_compact(merge->merged);
    EXPECT_EQ(changes_text(merge->changes), c.changes) << c.name;
  }
}

TEST(ClaudeEditorMergeTest, ShapeRefusalNamesTheFirstBadSide) {
  auto base_bad = merge_claude_editor_settings(nullptr, parse_json("{}"), parse_json(R"({"env":"x"})"));
  ASSERT_FALSE(base_bad);
  EXPECT_EQ(base_bad.error().key, "provider.claude.editor.invalid_shape");
  EXPECT_NE(base_bad.error().display().find("(base)"), std::string::npos);
  auto edited_bad = merge_claude_editor_settings(nullptr, parse_json("[]"), parse_json(R"({"env":"x"})"));
  ASSERT_FALSE(edited_bad);
  EXPECT_NE(edited_bad.error().display().find("(edited)"), std::string::npos);
}

class EditorViews : public tools::testing::ToolHomeTest {};

TEST_F(EditorViews, ClaudeViewProjectsTheProviderOverTheCurrentOne) {
  const fs::path settings = home() / ".claude" / "settings.json";
  write(settings, R"({"permissions":{"allow":[]},"model":"a",)"
                  R"("env":{"ANTHROPIC_BASE_URL":"a","CLAUDE_CODE_EXTRA_BODY":"{}","U":"1"}})");
  models::Provider current;
  current.id = "a";
  current.name = "A";
  current.settings_config =
      parse_json(R"({"model":"a","env":{"ANTHROPIC_BASE_URL":"a","CLAUDE_CODE_EXTRA_BODY":"{}"}})");
  ASSERT_TRUE(database::dao::save_provider(deps().db, models::AppType::Claude, current));
  ASSERT_TRUE(database::dao::set_current_provider_row(deps().db, models::AppType::Claude, "a"));

  auto view = claude_editor_view(
      deps(), parse_json(R"({"apiFormat":"openai","model":"b","permissions":{"allow":["Bash"]},)"
                R"("env":{"ANTHROPIC_BASE_URL":"b","U":"2","CLAUDE_CODE_DISABLE_THINKING":"1"}})"));
  ASSERT_TRUE(view) << view.error().display();
  std::vector<std::string> listed;
  for (const auto& [path, value] : view->first) {
    listed.push_back(live::key_path_display(path));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"permissions", "env.U"}));
  // The current provider's flag went with it; the new provider's part is in place.
  EXPECT_EQ(json::dump_compact(view->second),
            R"({"permissions":{"allow":[]},"model":"b","env":{"ANTHROPIC_BASE_URL":"b","U":"1",)"
            R"("CLAUDE_CODE_DISABLE_THINKING":"1"}})");

  write(settings, "{ broken");
  auto broken = claude_editor_view(deps(), parse_json("{}"));
  ASSERT_FALSE(broken);
}

// In routing mode the live file holds the routed card's part, so that card's flags are the ones
// the projection takes out; in direct mode it is the current card's.
TEST_F(EditorViews, ClaudeViewProjectsOverTheRoutedCardInRoutingMode) {
  write(home() / ".claude" / "settings.json",
        R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:15721",)"
        R"("CLAUDE_CODE_EXTRA_BODY":"{}","CLAUDE_CODE_DISABLE_THINKING":"1"}})");
  auto stored = [&](const char* id, const char* settings) {
    models::Provider p;
    p.id = id;
    p.name = id;
    p.settings_config = parse_json(settings);
    ASSERT_TRUE(database::dao::save_provider(deps().db, models::AppType::Claude, p));
  };
  stored("direct", R"({"env":{"ANTHROPIC_BASE_URL":"d","CLAUDE_CODE_DISABLE_THINKING":"1"}})");
  stored("routed", R"({"env":{"ANTHROPIC_BASE_URL":"r","CLAUDE_CODE_EXTRA_BODY":"{}"}})");
  ASSERT_TRUE(
      database::dao::set_current_provider_row(deps().db, models::AppType::Claude, "direct"));
  ASSERT_TRUE(settings::set_current_provider(models::AppType::Claude, "direct"));
  auto route_to = [&](std::optional<std::string> route) {
    auto state = mode::load_live_state(deps().app_dir);
    ASSERT_TRUE(state);
    auto& entry = state->apps["claude"];
    entry.mode = route ? std::optional(mode::Mode::Proxy) : std::nullopt;
    entry.attached = route.has_value();
    entry.proxy_route = std::move(route);
    ASSERT_TRUE(mode::save_live_state(deps().app_dir, *state));
  };
  auto projected_env = [&]() -> json::Value {
    auto view = claude_editor_view(deps(), parse_json(R"({"env":{"ANTHROPIC_BASE_URL":"n"}})"));
    EXPECT_TRUE(view) << view.error().display();
    return view ? view->second["env"] : json::Value();
  };

  route_to("routed");
  EXPECT_TRUE(json::equal(projected_env(),
                          parse_json(R"({"ANTHROPIC_BASE_URL":"n","CLAUDE_CODE_DISABLE_THINKING":"1"})")))
      << json::dump_compact(projected_env());
  route_to(std::nullopt);
  EXPECT_TRUE(json::equal(projected_env(),
                          parse_json(R"({"ANTHROPIC_BASE_URL":"n","CLAUDE_CODE_EXTRA_BODY":"{}"})")))
      << json::dump_compact(projected_env());
}

TEST(GeminiEditorPieces, StrippingTheOwnedPaths) {
  struct Case {
    live::KeyPath at;
    const char* value;
    const char* stripped;  // "none" for none
  };
  const Case cases[] = {
      {{"model"}, R"({"name":"m"})", "none"},
      {{"model"}, R"({"name":"m","maxSessionTurns":3})", R"({"maxSessionTurns":3})"},
      {{}, R"({"security":{"auth":{"selectedType":"x"}},"model":{"name":"m"}})", "none"},
      {{},
       R"({"security":{"auth":{"selectedType":"x","useExternal":true}},"ui":{}})",
       R"({"security":{"auth":{"useExternal":true}},"ui":{}})"},
      {{"model", "name"}, R"("m")", "none"},
      {{"ui"}, R"({"theme":"x"})", R"({"theme":"x"})"},
  };
  for (const auto& c : cases) {
    auto stripped = gemini_strip_owned(c.at, parse_json(c.value));
    EXPECT_EQ(stripped ? json::dump_compact(*stripped) : "none", c.stripped) << c.value;
  }
  EXPECT_EQ(json::dump_compact(gemini_shared_settings(
                parse_json(R"({"security":{"auth":{"selectedType":"x"}},"model":{"name":"m"}})"))),
            "{}");
}

TEST(GeminiEditorMergeTest, StoredPartAndUserChanges) {
  struct Case {
    const char* name;
    const char* stored;
    const char* edited;
    const char* base;
    const char* merged;
    const char* env_changes;  // name:base>edited, ...
    const char* settings_changes;
  };
  const Case cases[] = {
      {"a shared variable changes in the file, the stored value stays",
       R"({"env":{"GEMINI_API_KEY":"k","MY_VAR":"a"}})",
       R"({"env":{"GEMINI_API_KEY":"k2","MY_VAR":"b","GEMINI_MODEL":5},"config":{}})",
       R"({"env":{"GEMINI_API_KEY":"k","MY_VAR":"a"},"config":{}})",
       R"({"env":{"MY_VAR":"a","GEMINI_API_KEY":"k2"}})", "MY_VAR:a>b", "[]"},
      {"deleting model.name drops it and an emptied model",
       R"({"env":{},"config":{"model":{"name":"m"},"ui":{"theme":"x"}}})",
       R"({"env":{},"config":{"ui":{"theme":"y"}}})",
       R"({"env":{},"config":{"model":{"name":"m"},"ui":{"theme":"x"}}})",
       R"({"env":{},"config":{"ui":{"theme":"x"}}})", "", R"([["ui.theme","x","y"]])"},
      {"a new model creates the config", R"({"env":{}})",
       R"({"env":{},"config":{"model":{"name":"m2"}}})", R"({"env":{},"config":{}})",
       R"({"env":{},"config":{"model":{"name":"m2"}}})", "", "[]"},
  };
  for (const auto& c : cases) {
    const json::Value stored = parse_json(c.stored);
    auto merge = merge_gemini_editor_settings(&stored, parse_json(c.edited), parse_json(c.base),
                                              live::ConflictPolicy::KeepTheirs);
    ASSERT_TRUE(merge) << c.name << ": " << merge.error().display();
    EXPECT_TRUE(json::equal(merge->merged, parse_json(c.merged)))
        << c.name << ": " << json::dump_compact(merge->merged);
    std::string env;
    for (const auto& e : merge->changes.env_changes) {
      env += (env.empty() ? "" : ",") + e.name + ":" + e.base.value_or("-") + ">" +
             e.edited.value_or("-");
    }
    EXPECT_EQ(env, c.env_changes) << c.name;
    EXPECT_EQ(changes_text(merge->changes.settings_changes), c.settings_changes) << c.name;
    EXPECT_EQ(merge->changes.on_conflict, live::ConflictPolicy::KeepTheirs);
  }
  auto bad = merge_gemini_editor_settings(nullptr, parse_json(R"({"env":[]})"), parse_json("{}"),
                                          live::ConflictPolicy::Refuse);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "provider.gemini.editor.invalid_shape");
  EXPECT_NE(bad.error().display().find("edited"), std::string::npos);
}

TEST_F(EditorViews, GeminiViewProjectsBothFiles) {
  write(home() / ".gemini" / ".env", "# mine\nGEMINI_API_KEY=old\nMY_VAR=live\n");
  write(home() / ".gemini" / "settings.json",
        R"({"ui":{"theme":"GitHub"},"model":{"name":"old","maxSessionTurns":3}})");
  auto view = gemini_editor_view(
      home(),
      parse_json(R"({"env":{"GEMINI_API_KEY":"new","MY_VAR":"stored"},"config":{"model":{"name":"m"},)"
        R"("ui":{"theme":"GitHub"},"general":{"vimMode":true}}})"),
      "");
  ASSERT_TRUE(view) << view.error().display();
  std::vector<std::string> listed;
  for (const auto& [path, value] : view->first) {
    listed.push_back(live::key_path_display(path));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"env.MY_VAR", "config.general"}));
  EXPECT_EQ(json::dump_compact(view->second["env"]), R"({"GEMINI_API_KEY":"new","MY_VAR":"live"})");
  EXPECT_EQ(json::dump_compact(view->second["config"]),
            R"({"ui":{"theme":"GitHub"},"model":{"name":"m","maxSessionTurns":3},)"
            R"("security":{"auth":{"selectedType":"gemini-api-key"}}})");
}

}  // namespace
}  // namespace tallowby::services::provider
