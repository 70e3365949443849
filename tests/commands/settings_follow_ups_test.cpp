// The settings page's remaining commands against a real temporary database and home, called
// through their registered runners: the log level, the request rewriters' switches, Codex's
// session settings, the tools' configuration folders and the desktop-application checks.

#include <gtest/gtest.h>

#include <mutex>

#include "commands/codex_features.hpp"
#include "commands/config_folders.hpp"
#include "commands/fake_invocation.hpp"
#include "commands/settings.hpp"
#include "core/log.hpp"
#include "database/dao/settings_keys.hpp"
#include "services/provider/service_fixture.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::commands {
namespace {

namespace fs = std::filesystem;
using cmdtest::Answer;
using cmdtest::FakeShell;

using tallowby::testing::put_file;

class SettingsFollowUpsTest : public services::provider::testing::ServiceTest {
 public:
  SettingsFollowUpsTest() {
    shell_.app->manage(std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &ctx()));
  }
  ~SettingsFollowUpsTest() override {
    log::set_capture(nullptr);
    log::set_max_level(level_before_);
  }

  template <TaskRunner Runner>
  Answer call(std::string command, json::Value payload = json::Value::object()) {
    return shell_.call<Runner>(std::move(command), std::move(payload));
  }
  void settings_json(std::string_view text) {
    put_file(home() / ".quillmark-tallowby" / "settings.json", text);
    ASSERT_TRUE(settings::reload_settings());
  }
  std::string stored(std::string_view key) {
    return database::dao::get_setting(ctx().db, key).value().value_or("<none>");
  }

  FakeShell shell_;
  log::Level level_before_ = log::max_level();
};

// ---- log configuration ------------------------------------------------------------------

TEST_F(SettingsFollowUpsTest, LogConfigIsStoredThenAppliedAtOnce) {
  auto get = [&] { return call<&run_task<&get_log_config, "state">>("get_log_config").body; };
  auto set = [&](json::Value config) {
    return call<&run_task<&set_log_config, "state", "config">>("set_log_config",
                                                               {{"config", std::move(config)}});
  };
  EXPECT_EQ(get(), R"({"enabled":true,"level":"info"})");

  std::mutex mu;
  std::vector<std::string> lines;
  log::set_capture([&](log::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  });
  auto confirmed = [&](std::string_view level) {
    std::lock_guard lock(mu);
    const std::string want = fmt::format("日志配置已更新: enabled=true, level={}", level);
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  struct Case {
    const char* config;
    const char* stored;
    log::Level level;
    bool line;
  };
  const Case cases[] = {
      {R"({"level":"DEBUG"})", R"({"enabled":true,"level":"DEBUG"})", log::Level::Debug, true},
      {R"({"level":"verbose"})", R"({"enabled":true,"level":"verbose"})", log::Level::Info, true},
      {R"({"level":"warn"})", R"({"enabled":true,"level":"warn"})", log::Level::Warn, false},
      {R"({"enabled":false,"level":"trace"})", R"({"enabled":false,"level":"trace"})",
       log::Level::Off, false},
      {R"({})", R"({"enabled":true,"level":"info"})", log::Level::Info, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto answer = set(json::parse(c.config).value());
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "true");
    EXPECT_EQ(stored("log_config"), c.stored);
    EXPECT_EQ(get(), c.stored);
    EXPECT_EQ(log::max_level(), c.level);
    const auto parsed = json::parse(c.stored).value();
    if (parsed["enabled"].get<bool>()) {
      EXPECT_EQ(confirmed(parsed["level"].get<std::string>()), c.line);
    }
  }

  // A record the reader refuses changes nothing.
  log::set_max_level(log::Level::Debug);
  auto refused = set({{"level", 5}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.body.starts_with("invalid args `config` for command `set_log_config`"))
      << refused.body;
  EXPECT_EQ(log::max_level(), log::Level::Debug);
  EXPECT_EQ(stored("log_config"), R"({"enabled":true,"level":"info"})");
}

TEST_F(SettingsFollowUpsTest, StoredLogConfigWithARepeatedKeyIsRefused) {
  ASSERT_TRUE(
      database::dao::set_setting(ctx().db, "log_config", R"({"level":"trace","level":"error"})"));
  auto answer = call<&run_task<&get_log_config, "state">>("get_log_config");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body,
            "数据库错误: 解析日志配置失败: duplicate field `level` at line 1 column 24");
}

// ---- launch at login --------------------------------------------------------------------

// The autostart layer names the failed step itself; the command's answer says it once.
TEST_F(SettingsFollowUpsTest, LaunchAtLoginFailuresNameTheStepOnce) {
  // A file where the autostart folder belongs: enabling cannot create the folder.
  put_file(home() / ".config" / "autostart", "not a folder");
  struct Case {
    bool enabled;
    const char* text;
  };
  const Case cases[] = {
      {true, "启用开机自启失败: Not a directory (os error 20)"},
      {false, "禁用开机自启失败: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enabled);
    auto answer =
        call<&run_task<&set_auto_launch, "enabled">>("set_auto_launch", {{"enabled", c.enabled}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, c.text);
  }
}

// ---- rewriter switches ------------------------------------------------------------------

TEST_F(SettingsFollowUpsTest, RewriterRecordsReadTheirStoredForms) {
  auto optimizer = [&] {
    return call<&run_task<&get_optimizer_config, "state">>("get_optimizer_config");
  };
  auto rectifier = [&] {
    return call<&run_task<&get_rectifier_config, "state">>("get_rectifier_config");
  };
  EXPECT_EQ(optimizer().body, R"({"enabled":false,"thinkingOptimizer":true,"cacheInjection":true})");
  EXPECT_EQ(rectifier().body,
            R"({"enabled":true,"requestThinkingSignature":true,"requestThinkingBudget":true,)"
            R"("requestMediaFallback":true,"requestMediaHeuristic":true})");
  struct Case {
    const char* stored;
    const char* answer;  // "" when the read fails
  };
  const Case cases[] = {
      {"{}", R"({"enabled":false,"thinkingOptimizer":true,"cacheInjection":true})"},
      {R"({"enabled":true})", R"({"enabled":true,"thinkingOptimizer":true,"cacheInjection":true})"},
      {"[true,false]", R"({"enabled":true,"thinkingOptimizer":false,"cacheInjection":true})"},
      {R"({"cacheInjection":false,"other":1})",
       R"({"enabled":false,"thinkingOptimizer":true,"cacheInjection":false})"},
      {R"({"enabled":true,"enabled":false})", ""},
      {R"({"enabled":"yes"})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(database::dao::set_setting(ctx().db, "optimizer_config", c.stored));
    auto answer = optimizer();
    if (*c.answer == '\0') {
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(answer.body.starts_with("数据库错误: 解析优化器配置失败: ")) << answer.body;
    } else {
      EXPECT_TRUE(answer.ok) << answer.body;
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  ASSERT_TRUE(database::dao::set_setting(ctx().db, "rectifier_config", "[1]"));
  EXPECT_TRUE(rectifier().body.starts_with("数据库错误: 解析整流器配置失败: ")) << rectifier().body;
}

TEST_F(SettingsFollowUpsTest, RewriterSettersStoreTheWholeRecord) {
  auto set_optimizer = [&](json::Value config) {
    return call<&run_task<&set_optimizer_config, "state", "config">>(
        "set_optimizer_config", {{"config", std::move(config)}});
  };
  auto set_rectifier = [&](json::Value config) {
    return call<&run_task<&set_rectifier_config, "state", "config">>(
        "set_rectifier_config", {{"config", std::move(config)}});
  };
  EXPECT_EQ(set_optimizer({{"enabled", true}}).body, "true");
  EXPECT_EQ(stored("optimizer_config"),
            R"({"enabled":true,"thinkingOptimizer":true,"cacheInjection":true})");
  EXPECT_EQ(set_optimizer(json::parse("[false,false]").value()).body, "true");
  EXPECT_EQ(stored("optimizer_config"),
            R"({"enabled":false,"thinkingOptimizer":false,"cacheInjection":true})");
  EXPECT_EQ(set_rectifier({{"requestMediaHeuristic", false}}).body, "true");
  EXPECT_EQ(stored("rectifier_config"),
            R"({"enabled":true,"requestThinkingSignature":true,"requestThinkingBudget":true,)"
            R"("requestMediaFallback":true,"requestMediaHeuristic":false})");
  auto refused = set_rectifier("on");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.body.starts_with("invalid args `config` for command `set_rectifier_config`"))
      << refused.body;
  EXPECT_NE(stored("rectifier_config").find("\"requestMediaHeuristic\":false"), std::string::npos);
}

// ---- Codex ------------------------------------------------------------------------------

TEST_F(SettingsFollowUpsTest, CodexFeatureFlagsReadConfigToml) {
  auto compression = [&] {
    return call<&run_task<&get_codex_session_compression>>("get_codex_session_compression").body;
  };
  auto multi_agent = [&] {
    return call<&run_task<&codex_forces_multi_agent_v2>>("codex_forces_multi_agent_v2").body;
  };
  EXPECT_EQ(compression(), "false");  // no config.toml
  EXPECT_EQ(multi_agent(), "false");
  struct Case {
    const char* text;
    const char* compression;
    const char* multi_agent;
  };
  const Case cases[] = {
      {"[features]\nlocal_thread_store_compression = true\nmulti_agent_v2 = \"true\"\n", "true",
       "false"},
      {"[features.multi_agent_v2]\nenabled = true\n", "false", "true"},
      {"multi_agent_v2 = true\n[other]\nlocal_thread_store_compression = true\n", "false", "false"},
      {"[features\nmulti_agent_v2 = true\n", "false", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put_file(home() / ".codex" / "config.toml", c.text);
    EXPECT_EQ(compression(), c.compression);
    EXPECT_EQ(multi_agent(), c.multi_agent);
  }
}

TEST_F(SettingsFollowUpsTest, SessionDiskUseCountsALinkByItsOwnSize) {
  auto usage = [&] {
    return call<&run_task<&get_codex_sessions_disk_usage>>("get_codex_sessions_disk_usage").body;
  };
  EXPECT_EQ(usage(), "0");  // neither folder exists
  put_file(home() / ".codex" / "sessions" / "2025" / "a.jsonl", std::string(1000, 'a'));
  put_file(home() / ".codex" / "archived_sessions" / "b.jsonl", std::string(24, 'b'));
  put_file(home() / "big" / "blob", std::string(100000, 'x'));
  const fs::path target = home() / "big";
  fs::create_directory_symlink(target, home() / ".codex" / "sessions" / "linked");
  const auto link_size = target.string().size();
  EXPECT_EQ(usage(), std::to_string(1000 + 24 + link_size));
}

TEST_F(SettingsFollowUpsTest, UnifyBackupCountsOnlyLedgersOfThisCodexFolder) {
  auto has_backup = [&] {
    return call<&run_task<&has_codex_unify_history_backup>>("has_codex_unify_history_backup").body;
  };
  const fs::path root = home() / ".quillmark-tallowby" / "backups" / "codex-official-history-unify-v1";
  fs::create_directories(home() / ".codex");
  EXPECT_EQ(has_backup(), "false");  // no backup folder
  put_file(root / "stray-file", "x");
  EXPECT_EQ(has_backup(), "false");  // a plain file is no backup
  put_file(root / "20250101_000000" / "meta.json", R"({"codexConfigDir":"/elsewhere/.codex"})");
  EXPECT_EQ(has_backup(), "false");
  put_file(root / "20250102_000000" / "meta.json",
      json::dump_compact(json::Value{{"codexConfigDir", fs::canonical(home() / ".codex").string()}}));
  EXPECT_EQ(has_backup(), "true");
  fs::remove_all(root / "20250102_000000");
  fs::create_directories(root / "20250103_000000");  // no ledger: counts
  EXPECT_EQ(has_backup(), "true");
}

TEST_F(SettingsFollowUpsTest, RestoreIsRefusedWhileUnificationIsOn) {
  settings_json(R"({"unifyCodexSessionHistory":true})");
  auto answer = call<&run_task<&restore_codex_unified_history>>("restore_codex_unified_history");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"restoredJsonlFiles":0,"restoredStateRows":0,"skippedReason":"unify_toggle_on"})");
}

// ---- configuration folders ----------------------------------------------------------------

TEST_F(SettingsFollowUpsTest, ConfigDirFollowsOverridesVariablesAndTheQoderEdition) {
  auto dir = [&](json::Value payload) {
    return call<&run_task<&get_config_dir, "app", "qoderEdition">>("get_config_dir",
                                                                   std::move(payload));
  };
  auto text = [](const fs::path& p) { return json::dump_compact(json::Value(p.string())); };
  settings_json(R"({"language":"en","claudeConfigDir":"~/my-claude","kimiConfigDir":"/opt/kimi"})");
  tallowby::testing::ScopedEnv dsh("DSH_HOME", (home() / "dsh-home").string());
  tallowby::testing::ScopedEnv qcn("QODERCN_CONFIG_DIR", std::nullopt);
  tallowby::testing::ScopedEnv qg("QODER_CONFIG_DIR", std::nullopt);
  struct Case {
    json::Value payload;
    fs::path expected;
  };
  const Case cases[] = {
      {{{"app", "claude"}}, home() / "my-claude"},
      {{{"app", "kimi"}}, "/opt/kimi"},
      {{{"app", "dsh"}}, home() / "dsh-home"},
      {{{"app", "grok"}}, home() / ".grok"},
      {{{"app", "codex"}}, home() / ".codex"},
      {{{"app", "qoder"}}, home() / ".qoder"},
      {{{"app", "qoder"}, {"qoderEdition", "cn"}}, home() / ".qoder-cn"},
      {{{"app", "Qoder"}, {"qoderEdition", "cn"}}, home() / ".qoder"},
      {{{"app", "agy"}}, home() / ".gemini" / "config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dump_compact(c.payload));
    auto answer = dir(c.payload);
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, text(c.expected));
  }
  settings_json(R"({"language":"zh"})");
  EXPECT_EQ(dir({{"app", "qoder"}}).body, text(home() / ".qoder-cn"));
  EXPECT_EQ(dir({{"app", "qoder"}, {"qoderEdition", "global"}}).body, text(home() / ".qoder"));
  EXPECT_FALSE(dir({{"app", "nope"}}).ok);
  EXPECT_FALSE(dir({{"app", "qoder"}, {"qoderEdition", "both"}}).ok);
}

TEST_F(SettingsFollowUpsTest, AntigravityFolderAndStatus) {
  auto status = [&] {
    return call<&run_task<&get_config_status, "state", "app">>("get_config_status",
                                                               {{"app", "agy"}});
  };
  auto expect = [&](const fs::path& path, bool exists) {
    return json::dump_compact(json::Value{{"exists", exists}, {"path", path.string()}});
  };
  const fs::path root = home() / ".gemini";
  EXPECT_EQ(status().body, expect(root / "config", false));  // nothing at all
  put_file(root / "config" / "skills", "");                       // a file named skills
  EXPECT_EQ(status().body, expect(root / "config", false));
  fs::remove(root / "config" / "skills");
  fs::create_directories(root / "config" / "skills");
  EXPECT_EQ(status().body, expect(root / "config", true));
  fs::remove_all(root / "config");
  fs::create_directories(root / "antigravity-cli");
  EXPECT_EQ(status().body, expect(root / "antigravity-cli", false));
  fs::create_directories(root / "antigravity");
  EXPECT_EQ(status().body, expect(root / "antigravity", true));  // only the data folder
  fs::create_directories(root / "config");
  EXPECT_EQ(status().body, expect(root / "config", true));
  put_file(root / "antigravity-cli" / "settings.json", "{}");
  EXPECT_EQ(status().body, expect(root / "antigravity-cli", true));

  auto desktop = call<&run_task<&get_agy_desktop_status>>("get_agy_desktop_status");
  EXPECT_EQ(desktop.body, R"({"supported":true,"installed":false,"version":null,)"
                          R"("installPath":null,"dataDirExists":true})");
}

TEST_F(SettingsFollowUpsTest, AdminGatewayNeedsABooleanTrue) {
  auto gateway = [&] {
    return call<&run_task<&get_agy_admin_gateway_path>>("get_agy_admin_gateway_path").body;
  };
  const fs::path file = home() / "etc" / "xdg" / "Antigravity" / "admin_settings.json";
  EXPECT_EQ(gateway(), "null");
  put_file(file, R"({"gateway":{"enabled":"true"}})");
  EXPECT_EQ(gateway(), "null");
  put_file(file, "not json");
  EXPECT_EQ(gateway(), "null");
  put_file(file, R"({"gateway":{"enabled":true}})");
  EXPECT_EQ(gateway(), json::dump_compact(json::Value(file.string())));
}

TEST_F(SettingsFollowUpsTest, DesktopAppsAreFoundByTheirEntryNames) {
  auto installed = [&](std::string app) {
    return call<&run_task<&is_desktop_app_installed, "app">>("is_desktop_app_installed",
                                                             {{"app", std::move(app)}});
  };
  const fs::path apps = home() / "usr" / "share" / "applications";
  EXPECT_EQ(installed("workbuddy").body, "false");
  struct Case {
    const char* name;
    bool counts;
  };
  const Case cases[] = {{"WorkBuddy", true},       {"workbuddy 2.1", true},
                        {"  WorkBuddy v3 ", true}, {"WorkBuddy Helper", false},
                        {"WorkBuddyX", false},     {"WorkBuddy v", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(apps / "workbuddy.desktop",
        fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec=wb\n", c.name));
    EXPECT_EQ(installed("workbuddy").body, c.counts ? "true" : "false");
    EXPECT_EQ(installed("work-buddy").body, c.counts ? "true" : "false");
  }
  put_file(apps / "z.desktop", "[Desktop Entry]\nName=zcode 1.0\n");
  EXPECT_EQ(installed("zcode").body, "true");
  auto refused = installed("claude");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "claude 不支持桌面应用检测");
  EXPECT_FALSE(installed("nope").ok);
}

}  // namespace
}  // namespace tallowby::commands
