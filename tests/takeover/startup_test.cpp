// The mode controller's start-up steps: Gemini's `.env` clean-up, the one-time removal of
// credentials from Gemini's common snippet (with the owner-only copy of the rows it changes), the
// export of legacy takeover backups into owner-only files, the restore decisions per tool, and
// the one-shot lists the interface takes.

#include "takeover/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <iterator>

#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/live_backups.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "mode/journal.hpp"
#include "services/app_context.hpp"
#include "services/provider/fake_tool.hpp"
#include "services/proxy/service.hpp"
#include "settings/settings_store.hpp"
#include "takeover/codex_models.hpp"
#include "takeover/takeover_fixture.hpp"
#include "tools/codex/login_support.hpp"

namespace tallowby::takeover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using models::AppType;
using models::Provider;

// Reads the bytes unchanged, so line ends can be compared exactly. A file that cannot be opened
// gives an empty string, not a failure.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns just the permission bits, without the file type. If stat fails the result is 0, next to
// the recorded failure.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(GeminiEnvCleanup, DropsOnlyExactAssignmentsOfTheGivenPairs) {
  tallowby::testing::TempDir dir;
  const fs::path env = dir.path() / ".env";
  // One line for each way to match or miss. The export form and the padded form count as
  // assignments of the given pair; a different value and a commented line do not. The last line
  // has no newline, to show that none is added.
  std::ofstream(env) << "export GEMINI_API_KEY=PROXY_MANAGED\n"
                        "GEMINI_API_KEY=real-key\n"
                        "# GEMINI_API_KEY=PROXY_MANAGED\n"
                        "  GOOGLE_API_KEY = PROXY_MANAGED  \n"
                        "GEMINI_MODEL=gemini-pro";
  auto changed = remove_gemini_env_entries(
      env, {{"GEMINI_API_KEY", "PROXY_MANAGED"}, {"GOOGLE_API_KEY", "PROXY_MANAGED"}});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(read_text(env),
            "GEMINI_API_KEY=real-key\n# GEMINI_API_KEY=PROXY_MANAGED\nGEMINI_MODEL=gemini-pro");

  // Nothing to drop: the file keeps its bytes and time.
  const auto before = fs::last_write_time(env);
  auto again = remove_gemini_env_entries(env, {{"GEMINI_API_KEY", "PROXY_MANAGED"}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // An equal time shows that the file was not written again with the same text.
  EXPECT_EQ(fs::last_write_time(env), before);
  // No file means nothing to remove, which is a success with no change, not an error.
  auto missing = remove_gemini_env_entries(dir.path() / "none", {{"A", "b"}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

class StartupTest : public testing::TakeoverFixture {
 protected:
  // The list of failures is shared by the whole process and emptied by taking it, so anything an
  // earlier test left behind is thrown away first.
  StartupTest() { (void)take_startup_attach_failures(); }
  fs::path backups() const { return home_.path() / "backups"; }
};

TEST_F(StartupTest, LegacyBackupGoesToAnOwnerOnlyFileThenLeavesTheDatabase) {
  // One row holds valid JSON and the other does not, because the export must save both.
  ASSERT_TRUE(database::dao::save_live_backup(ctx_->db, AppType::Claude,
                                              R"({"env": {"ANTHROPIC_AUTH_TOKEN": "k"}})"));
  ASSERT_TRUE(database::dao::save_live_backup(ctx_->db, AppType::Gemini, "not json"));
  EXPECT_TRUE(export_legacy_takeover_backup(*ctx_, AppType::Claude, backups()));
  EXPECT_TRUE(export_legacy_takeover_backup(*ctx_, AppType::Gemini, backups()));
  // False means there was no row to export. It is not the sign of a failed write, as the blocked
  // case at the end shows.
  EXPECT_FALSE(export_legacy_takeover_backup(*ctx_, AppType::Codex, backups()));

  const fs::path folder = backups() / "proxy-live-backup";
  // The permissions are checked on both folder levels and on the files, since the backups hold
  // credentials.
  EXPECT_EQ(mode_of(backups()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    auto doc = json::parse(read_text(entry.path()));
    ASSERT_TRUE(doc);
    // Text that does not parse is stored as a plain string, so nothing is lost. The Claude row
    // parsed, so its fields can be read directly inside the document.
    if ((*doc)["app"] == "gemini") {
      EXPECT_EQ((*doc)["originalConfig"], "not json");
    } else {
      EXPECT_EQ((*doc)["originalConfig"]["env"]["ANTHROPIC_AUTH_TOKEN"], "k");
    }
  }
  EXPECT_EQ(files, 2);
  // The row leaves the database once its file exists.
  EXPECT_FALSE(*database::dao::get_live_backup(ctx_->db, AppType::Claude));

  // A file that cannot be written keeps the row for the next start.
  ASSERT_TRUE(database::dao::save_live_backup(ctx_->db, AppType::Codex, "{}"));
  // A plain file stands where the backup folder should be, so the folder inside it cannot be
  // created.
  std::ofstream(home_.path() / "blocked") << "x";
  // Still true, because a row was found; whether it was exported shows in the row being kept.
  EXPECT_TRUE(export_legacy_takeover_backup(*ctx_, AppType::Codex, home_.path() / "blocked"));
  EXPECT_TRUE(*database::dao::get_live_backup(ctx_->db, AppType::Codex));
}

TEST_F(StartupTest, GeminiScrubKeepsAnOwnerOnlyCopyOfTheRowsItChanges) {
  // The snippet mixes a credential with an ordinary setting, so the test can tell removing the key
  // from clearing the whole snippet.
  ASSERT_TRUE(database::dao::set_common_config(
      ctx_->db, AppType::Gemini,
      std::string_view(R"({"GEMINI_API_KEY": "shared-key", "GOOGLE_CLOUD_PROJECT": "p"})")));
  Provider same;
  same.id = "same";
  same.name = "Same";
  same.settings_config = *json::parse(R"({"env": {"GEMINI_API_KEY": "shared-key"}})");
  Provider other = same;
  other.id = "other";
  // Same field but a different value: this key belongs to the provider itself and must survive, so
  // the scrub has to compare values and not just names.
  other.settings_config = *json::parse(R"({"env": {"GEMINI_API_KEY": "own-key"}})");
  ASSERT_TRUE(database::dao::save_provider(ctx_->db, AppType::Gemini, same));
  ASSERT_TRUE(database::dao::save_provider(ctx_->db, AppType::Gemini, other));
  const fs::path env = home_.path() / ".gemini" / ".env";
  fs::create_directories(env.parent_path());
  std::ofstream(env) << "GEMINI_API_KEY=shared-key\nOTHER=1\n";

  ASSERT_TRUE(scrub_gemini_common_config_credentials(*ctx_, env, backups()));

  auto rows = *database::dao::list_providers(ctx_->db, AppType::Gemini);
  // The row loses its key because the value is the one in the snippet.
  EXPECT_FALSE(rows.at("same").settings_config["env"].contains("GEMINI_API_KEY"));
  EXPECT_EQ(rows.at("other").settings_config["env"]["GEMINI_API_KEY"], "own-key");
  auto snippet = *database::dao::get_common_config(ctx_->db, AppType::Gemini);
  ASSERT_TRUE(snippet);
  // Both sides are parsed, so the spacing of the stored text does not matter.
  EXPECT_EQ(*json::parse(*snippet), *json::parse(R"({"GOOGLE_CLOUD_PROJECT": "p"})"));
  // The shared key's line goes from the file as well, and the unrelated line stays.
  EXPECT_EQ(read_text(env), "OTHER=1\n");

  // The copy holds the changed row's key as it was, and only that row.
  int copies = 0;
  // A row is copied with the key it had before the change. Without this copy the key would be gone
  // from the row, the snippet and the file at once.
  for (const auto& entry : fs::directory_iterator(backups())) {
    ++copies;
    EXPECT_EQ(mode_of(entry.path()), 0600u);
    auto doc = *json::parse(read_text(entry.path()));
    EXPECT_EQ(doc["same"]["env"]["GEMINI_API_KEY"], "shared-key");
    EXPECT_FALSE(doc.contains("other"));
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(mode_of(backups()), 0700u);

  // Done once: a second run changes nothing.
  ASSERT_TRUE(database::dao::save_provider(ctx_->db, AppType::Gemini, same));
  ASSERT_TRUE(scrub_gemini_common_config_credentials(*ctx_, env, backups()));
  rows = *database::dao::list_providers(ctx_->db, AppType::Gemini);
  EXPECT_TRUE(rows.at("same").settings_config["env"].contains("GEMINI_API_KEY"));
}

// Stored mode × proxy switch × placeholder × legacy row: what the restore makes of the tool.
TEST_F(StartupTest, RestoreDecidesFromModeSwitchPlaceholderAndLegacyRow) {
  struct Case {
    const char* name;
    std::optional<mode::Mode> stored;
    bool switch_on;
    bool legacy_row;
    std::optional<mode::Mode> expected;
    bool attached;
  };
  // A stored mode outweighs the switch: direct stays direct though the switch is on, and proxy
  // re-attaches though it is off. The switch counts when no mode is stored, and also when a legacy
  // row exists, where it overrides even a stored direct mode. With neither mode nor switch the
  // mode stays unset and is not turned into direct.
  const Case cases[] = {
      {"stored proxy re-attaches", mode::Mode::Proxy, false, false, mode::Mode::Proxy, true},
      {"stored direct stays", mode::Mode::Direct, true, false, mode::Mode::Direct, false},
      {"no mode, switch on", std::nullopt, true, false, mode::Mode::Proxy, true},
      {"no mode, switch off", std::nullopt, false, false, std::nullopt, false},
      {"legacy row: the switch decides", mode::Mode::Direct, true, true, mode::Mode::Proxy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTool tool(ctx_->db, home_.path(), AppType::Gemini);
    // The fake tool's writers stand in for Gemini's own and are registered anew in each pass, as
    // the tool lives for one pass.
    ctx_->tool_writers[AppType::Gemini] = tool.switched_writers();
    Provider g;
    g.id = "g";
    g.name = "G";
    g.settings_config = *json::parse(R"({"env": {"GEMINI_API_KEY": "k"}})");
    store_current(AppType::Gemini, g);
    mode::ModeState state;
    state.mode = c.stored;
    mode::PendingTarget target = mode::new_mode_write_context(state);
    // Stores the mode as an earlier run would have left it, before the restore reads it.
    ASSERT_TRUE(mode::publish_target_state(live::home_app_dir(), "gemini", target));
    ASSERT_TRUE(database::dao::set_proxy_switches(ctx_->db, AppType::Gemini, c.switch_on, false));
    if (c.legacy_row) {
      ASSERT_TRUE(database::dao::save_live_backup(ctx_->db, AppType::Gemini, "{}"));
    }
    auto restored = run(restore_app_mode_at_startup(*ctx_, AppType::Gemini, backups(), nullptr));
    ASSERT_TRUE(restored) << restored.error().display();
    const mode::ModeState after = mode::app_mode_state(live::home_app_dir(), AppType::Gemini);
    // Read again from the state on disk, so the check covers what was saved and not just the value
    // returned.
    EXPECT_EQ(after.mode, c.expected);
    EXPECT_EQ(after.attached, c.attached);
    (void)run(ctx_->proxy_service->stop_proxy_service());
    // Clears the stored mode, so nothing from this pass decides the next one.
    ASSERT_TRUE(mode::publish_target_state(live::home_app_dir(), "gemini",
                                           mode::new_mode_write_context({})));
  }
  // Taken after the loop, so a failed attach in any of the cases would show here.
  EXPECT_TRUE(take_startup_attach_failures().empty());
}

TEST_F(StartupTest, AFailedAttachFallsBackToDirectAndIsTakenOnce) {
  testing::FakeTool tool(ctx_->db, home_.path(), AppType::Claude);
  ctx_->tool_writers[AppType::Claude] = tool.switched_writers();
  // Proxy mode is stored, but no provider was made current, so the attach has nothing to route to.
  mode::ModeState state;
  state.mode = mode::Mode::Proxy;
  ASSERT_TRUE(mode::publish_target_state(live::home_app_dir(), "claude",
                                         mode::new_mode_write_context(state)));
  auto restored = run(restore_app_mode_at_startup(*ctx_, AppType::Claude, backups(), nullptr));
  const std::string text =
      "claude 没有当前供应商，无法进入代理模式 (No current provider for claude)";
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().display(), text);
  // The stored mode is changed to direct, so the next start does not try the same attach again.
  EXPECT_EQ(mode::app_mode_state(live::home_app_dir(), AppType::Claude).mode, mode::Mode::Direct);
  // The entry carries the same text as the returned error, in both languages. Taking the list
  // empties it, so the message is shown once.
  EXPECT_EQ(take_startup_attach_failures(),
            (std::vector<StartupAttachFailure>{{"claude", false, text}}));
  EXPECT_TRUE(take_startup_attach_failures().empty());
}

// Older versions served Claude Desktop through a proxy-mode card made current: without a stored
// mode that card becomes the route and the official card the current one.
TEST_F(StartupTest, ClaudeDesktopMappingCardBecomesTheRoute) {
  struct Case {
    const char* name;
    std::optional<mode::Mode> stored;
    models::ClaudeDesktopMode card_mode;
    bool migrated;
  };
  // Each later case changes one thing in the first. A direct card gives no reason to move, and a
  // stored mode ends the matter even when it is direct and the card is a proxy one.
  const Case cases[] = {
      {"proxy card, no mode", std::nullopt, models::ClaudeDesktopMode::Proxy, true},
      {"direct card", std::nullopt, models::ClaudeDesktopMode::Direct, false},
      {"mode already stored", mode::Mode::Direct, models::ClaudeDesktopMode::Proxy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTool tool(ctx_->db, home_.path(), AppType::ClaudeDesktop);
    ctx_->tool_writers[AppType::ClaudeDesktop] = tool.switched_writers();
    Provider card;
    card.id = "mapped";
    card.name = "Mapped";
    // A card local routing can serve: an upstream, a key and one Claude name mapped.
    card.settings_config = *json::parse(
        R"({"env": {"ANTHROPIC_BASE_URL": "https://m.test", "ANTHROPIC_AUTH_TOKEN": "k"}})");
    models::ProviderMeta meta;
    meta.claude_desktop_mode = c.card_mode;
    meta.claude_desktop_model_routes["claude-sonnet-5"] = {"glm-5", std::nullopt, std::nullopt};
    card.meta = meta;
    // Needed in each pass, because the migrated case leaves the official card as the current one.
    store_current(AppType::ClaudeDesktop, card);
    mode::ModeState stored;
    stored.mode = c.stored;
    ASSERT_TRUE(mode::publish_target_state(live::home_app_dir(), "claude-desktop",
                                           mode::new_mode_write_context(stored)));

    auto restored =
        run(restore_app_mode_at_startup(*ctx_, AppType::ClaudeDesktop, backups(), nullptr));
    ASSERT_TRUE(restored) << restored.error().display();
    const mode::ModeState after =
        mode::app_mode_state(live::home_app_dir(), AppType::ClaudeDesktop);
    const auto current = settings::current_provider_setting(AppType::ClaudeDesktop);
    if (c.migrated) {
      EXPECT_EQ(after.mode, mode::Mode::Proxy);
      EXPECT_TRUE(after.attached);
      EXPECT_EQ(after.proxy_route, "mapped");
      // Two roles are split here: the mapped card goes on serving requests as the route, while the
      // current card becomes the official one.
      EXPECT_EQ(current, kClaudeDesktopOfficialId);
      // The official card must also have a row, or the current setting would point to nothing.
      EXPECT_TRUE(*database::dao::fetch_provider_by_id(ctx_->db, kClaudeDesktopOfficialId,
                                                       AppType::ClaudeDesktop));
    } else {
      // Without the migration the mode stays as stored, unset included, and the current card is
      // left alone.
      EXPECT_EQ(after.mode, c.stored);
      EXPECT_FALSE(after.attached);
      EXPECT_EQ(current, "mapped");
    }
    (void)run(ctx_->proxy_service->stop_proxy_service());
    // An empty state, so the next case starts without a mode, a route or an attached tool.
    ASSERT_TRUE(mode::publish_target_state(live::home_app_dir(), "claude-desktop",
                                           mode::new_mode_write_context({})));
  }
  EXPECT_TRUE(take_startup_attach_failures().empty());
}

TEST_F(StartupTest, AntigravityPinnedModelIsRemovedKeepingTheRest) {
  const fs::path settings_file = home_.path() / "agy" / "settings.json";
  fs::create_directories(settings_file.parent_path());
  // The file has a comment in it, which plain JSON does not allow, so the removal must cope with
  // text that a strict parser refuses.
  std::ofstream(settings_file)
      << "{\n  // mine\n  \"model\": \"pinned\",\n  \"theme\": \"dark\"\n}\n";
  auto cleared = clear_agy_settings_model(*ctx_, settings_file);
  ASSERT_TRUE(cleared) << cleared.error().display();
  // Looks at the text and not at parsed values, because the comment and the spacing have to
  // survive as well.
  const std::string after = read_text(settings_file);
  EXPECT_EQ(after.find("pinned"), std::string::npos) << after;
  EXPECT_NE(after.find("// mine"), std::string::npos) << after;
  EXPECT_NE(after.find("\"theme\": \"dark\""), std::string::npos) << after;

  const fs::path missing = home_.path() / "agy" / "none.json";
  // A missing file is a success and must not be created as a side effect.
  ASSERT_TRUE(clear_agy_settings_model(*ctx_, missing));
  EXPECT_FALSE(fs::exists(missing));
}

// The official list is refreshed for the login Codex's proxied requests would use: only while
// Codex is routed to an official card with stack members.
TEST_F(StartupTest, CodexOfficialLoginIsPredictedOnlyForARoutedOfficialStack) {
  set_port(15721);
  const fs::path codex = home_.path() / ".codex";
  fs::create_directories(codex);
  json::Value login = tools::codex::testing::chatgpt_login("user-1", "ws-1");
  // Stamped with the current time, so the login counts as just refreshed.
  login["last_refresh"] = core::format_rfc3339_utc(std::chrono::system_clock::now());
  std::ofstream(codex / "auth.json") << json::dump_pretty(login);

  Provider official;
  official.id = "codex-official";
  official.name = "OpenAI Official";
  official.category = "official";
  // The card holds no login of its own; the one to be predicted is in auth.json.
  official.settings_config = *json::parse(R"({"auth": {}, "config": ""})");
  Provider member;
  // An ordinary provider with its own key, used as the second member and, in the last case, as the
  // route that is not official.
  member.id = "m2";
  member.name = "Member";
  member.settings_config = *json::parse(
      R"({"auth": {"OPENAI_API_KEY": "k"}, "config": "model_provider = \"m2\"\nmodel = \"gpt-x\"\n[model_providers.m2]\nbase_url = \"https://m2.example/v1\"\n"})");
  ASSERT_TRUE(database::dao::save_provider(ctx_->db, AppType::Codex, official));
  ASSERT_TRUE(database::dao::save_provider(ctx_->db, AppType::Codex, member));

  struct Case {
    const char* name;
    std::string route;
    bool stack_on;
    bool predicted;
  };
  // The first case meets the conditions and each of the others breaks one: the stack is off, or
  // the route is another card. The members are the same throughout, so the difference cannot come
  // from them.
  const Case cases[] = {
      {"official route with members", "codex-official", true, true},
      {"stack off", "codex-official", false, false},
      {"route not official", "m2", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    mode::ModeState state;
    state.mode = mode::Mode::Proxy;
    // Set by hand in place of a real attach, since the prediction is made from the stored state.
    state.attached = true;
    state.proxy_route = k.route;
    mode::StackState stack;
    stack.enabled = k.stack_on;
    stack.members = {"codex-official", "m2"};
    stack.keys = {{"official", "codex-official"}, {"m2", "m2"}};
    mode::PendingTarget target = mode::new_mode_write_context(state);
    target.stack = stack;
    ASSERT_TRUE(mode::publish_target_state(live::home_app_dir(), "codex", target));

    auto predicted = run(predict_codex_official_login(*ctx_));
    // Having nothing to predict is a success that holds an empty optional, so the call and its
    // content are checked separately.
    ASSERT_TRUE(predicted) << predicted.error().display();
    ASSERT_EQ(predicted->has_value(), k.predicted);
    if (k.predicted) {
      // The start of the cache key and the account id are the workspace from the login above,
      // ws-1, and not the user. The rest of the key is left open.
      EXPECT_TRUE((*predicted)->cache_key.starts_with("ws-1|")) << (*predicted)->cache_key;
      EXPECT_EQ((*predicted)->account_id, "ws-1");
    }
  }
}

TEST(TrayNavigation, IsTakenOnce) {
  store_tray_navigation(json::Value("providers"));
  EXPECT_EQ(take_tray_navigation_state(), json::Value("providers"));
  // Taking the value clears it, so the interface does not navigate a second time for the same
  // click.
  EXPECT_FALSE(take_tray_navigation_state());
}

}  // namespace
}  // namespace tallowby::takeover
