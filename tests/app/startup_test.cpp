/*
 * Runs setup_app from beginning to end with its outer effects replaced by hooks, then reads the
 * result from the captured log, the registered states and the main window. The fixture's hooks
 * answer dialogs from a queue, record exit codes and open an in-memory database; a test swaps the
 * hooks it cares about before it calls setup_app. Files and settings that a start should find must
 * also be in place before that call. Sync workers, the hand-off to the proxy and the start-up
 * records are process-wide, so they are reset or taken between starts, and a test that starts
 * twice gives the second start a new application.
 */
#include "app/startup.hpp"

#include <sys/stat.h>

#include <fstream>

#include "app/app_state.hpp"
#include "app/deeplink_entry.hpp"
#include "app/lightweight_mode.hpp"
#include "app/shell_fixture.hpp"
#include "app/sync_workers.hpp"
#include "commands/tray.hpp"
#include "database/damaged_file.hpp"
#include "database/dao/mcp_servers.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/usage_rollups.hpp"
#include "live/engine.hpp"
#include "mode/journal.hpp"
#include "services/accounts/agy_account_store.hpp"
#include "services/app_context.hpp"
#include "services/deeplink/pending_deeplink.hpp"
#include "services/provider/live.hpp"
#include "services/startup_records.hpp"
#include "services/tray/model.hpp"
#include "settings/app_paths.hpp"
#include "shell/tray.hpp"
#include "takeover/startup.hpp"

namespace tallowby::app {
namespace {

using testing::ShellFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A test that sets a hook replaces the one from SetUp, along with its bookkeeping: `db_opens_`
// counts nothing once a test has its own open hook.
class Startup : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The start-up hand-off is process-wide: an earlier start in this process finished it.
    takeover::reset_startup_handoff_for_test();
    // The migration flag is process-wide: an earlier start that migrated leaves it set.
    (void)services::take_legacy_migration_succeeded();
    // True means retry and false means exit, for this dialog and the database one.
    options_.hooks.migration_dialog = [this](const std::string& text) {
      dialog_texts_.push_back(text);
      return next_answer();
    };
    options_.hooks.database_dialog = [this](const std::string& text, const std::string& path) {
      // Text and path are joined with a bar, so a test can look for "|" followed by the path and
      // know that it came in as the path argument.
      dialog_texts_.push_back(text + "|" + path);
      return next_answer();
    };
    // Records the code and returns, so setup_app carries on past the point where the process would
    // have ended. That is why tests of the exit path still expect it to succeed.
    options_.hooks.exit_process = [this](int code) { exit_codes_.push_back(code); };
    // Counted, not run: the migrations would write this test's settings file meanwhile.
    options_.hooks.start_codex_history_migration = [this](const database::Database&) {
      ++history_migration_starts_;
    };
    options_.hooks.start_common_config_migration = [this](const database::Database&,
                                                          const tools::ToolWriterTable& writers) {
      // The size alone is kept, to be compared with the writer table of the finished application
      // context.
      common_config_writers_.push_back(writers.size());
    };
    options_.hooks.open_database =
        [this](const fs::path&, database::DatabaseHooks hooks) -> Result<database::Database> {
      ++db_opens_;
      return database::Database::open_in_memory(std::move(hooks));
    };
  }

  void TearDown() override {
    // A started sync worker waits on this test's runtime; the next test must not post to it.
    app::testing::reset_sync_worker_slots();
    ShellFixture::TearDown();
  }

  // Takes the answers from the front: {true, false} means retry once, then exit. An empty queue
  // answers exit, so a dialog no test expected cannot keep a start retrying for ever.
  bool next_answer() {
    if (answers_.empty()) {
      return false;
    }
    bool a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }

  fs::path app_dir() const { return settings::app_config_dir(); }

  // Makes the folder first, because it is used before setup_app has run. Empty text leaves a file
  // of zero bytes, which still counts as existing.
  void write_app_file(const char* name, const std::string& text) {
    fs::create_directories(app_dir());
    std::ofstream(app_dir() / name) << text;
  }

  // Kept across several starts in one test, so hooks and arguments from the first start apply to
  // the second unless they are changed.
  StartupOptions options_;
  std::vector<bool> answers_;  // the user's answers to the dialogs, in order
  std::vector<std::string> dialog_texts_;
  std::vector<int> exit_codes_;
  int db_opens_ = 0;
  int history_migration_starts_ = 0;
  std::vector<std::size_t> common_config_writers_;  // the table size of each start
};

// Called before setup_app by tests that look at background work, so that no worker slot filled by
// an earlier start is left over.
void testing_sync_reset() { app::testing::reset_sync_worker_slots(); }

// Gives the permission bits alone; the mask drops the file type. If stat fails, the test is marked
// as failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(Startup, FirstStartLogsRegistersStateAndTrayAndWaitsForThePage) {
  // Start-up sets the level to info; the bridge step comes right after.
  options_.hooks.start_bridge = [](shell::Application&) -> Status {
    log::set_max_level(log::Level::Debug);
    return {};
  };
  ASSERT_TRUE(setup_app(*app_, options_));

  // The folder and the log file must be open to their owner alone.
  EXPECT_EQ(mode_of(app_dir()), 0700u);
  auto log_file = app_dir() / "logs" / "tallowby.log";
  EXPECT_EQ(mode_of(log_file), 0600u);
  log::shutdown();  // flush
  std::ifstream in(log_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("=== Tallowby v4.0.50 started ==="), std::string::npos) << text;

  EXPECT_NE(app_->state<store::AppState>(), nullptr);
  auto tray = app_->state<shell::TrayRegistry>();
  ASSERT_NE(tray, nullptr);
  auto icon = tray->get("tallowby");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->tooltip, "Quillmark Tallowby");
  // The native menu setting is off by default, so the icon is registered without a menu.
  EXPECT_FALSE(icon->menu.has_value());

  EXPECT_EQ(db_opens_, 1);
  // Start-up leaves the window hidden; the page-load handler shows it later.
  EXPECT_FALSE(main_window()->is_visible());
  EXPECT_FALSE(main_window()->decorations());
  EXPECT_TRUE(main_window()->shadow());
  EXPECT_TRUE(logged("正常启动模式：等待主页面加载完成后显示主窗口"));
  // The database's own log configuration took over the level.
  EXPECT_TRUE(logged("已加载日志配置: enabled=true, level=info"));
}

TEST_F(Startup, TooNewDatabaseShowsTheWindowAndStopsBeforeAnyState) {
  // The version check runs before the open. It reports 32 while this build supports 31, so the
  // open hook must not be reached at all.
  options_.hooks.db_file_user_version = [](const fs::path&) -> Result<DbVersionCheck> {
    return DbVersionCheck{32, true};
  };
  ASSERT_TRUE(setup_app(*app_, options_));

  auto record = services::read_init_error();
  ASSERT_TRUE(record.has_value());
  // Comparing the whole record as JSON also catches a field that was added or left out.
  EXPECT_EQ(json::dump_compact(to_json(*record)),
            json::dump_compact(json::Value{
                {"path", (app_dir() / "tallowby.db").string()},
                {"error", "数据库版本过新（32），当前应用仅支持 31，请升级应用后再尝试。"},
                {"kind", "db_version_too_new"},
                {"db_version", 32},
                {"supported_version", 31}}));
  EXPECT_TRUE(main_window()->is_visible());
  EXPECT_TRUE(main_window()->is_focused());
  EXPECT_EQ(db_opens_, 0);
  EXPECT_EQ(app_->state<store::AppState>(), nullptr);
  auto tray = app_->state<shell::TrayRegistry>();
  // Both outcomes are fine: no registry at all, or a registry without the icon.
  EXPECT_TRUE(tray == nullptr || !tray->get("tallowby").has_value());
}

TEST_F(Startup, NativeMenuModeGivesTheLogicalIconItsFirstMenu) {
  fs::create_directories(home_ / ".quillmark-tallowby");
  // Written by hand because set_settings covers the window preferences only and the menu text also
  // depends on the language.
  std::ofstream(home_ / ".quillmark-tallowby" / "settings.json")
      << R"({"nativeTrayMenu": true, "language": "en"})";
  ASSERT_TRUE(setup_app(*app_, options_));
  auto tray = app_->state<shell::TrayRegistry>();
  ASSERT_NE(tray, nullptr);
  auto icon = tray->get("tallowby");
  ASSERT_TRUE(icon.has_value());
  ASSERT_TRUE(icon->menu.has_value());
  const json::Value& menu = *icon->menu;
  ASSERT_TRUE(menu.is_array());
  // The first and last entries are pinned; what lies between them may change without breaking this
  // test.
  EXPECT_EQ(menu.at(0).at("id"), "show_main");
  EXPECT_EQ(menu.at(0).at("text"), "Open Quillmark Tallowby");
  EXPECT_EQ(menu.back().at("id"), "quit");
  EXPECT_EQ(icon->tooltip, "Quillmark Tallowby");
}

// The check ahead of the open is only advisory: when it cannot read the version, the normal open
// still runs and decides.
TEST_F(Startup, FailedVersionCheckIsOnlyAWarning) {
  options_.hooks.db_file_user_version = [](const fs::path&) -> Result<DbVersionCheck> {
    return fail(AppError::database("file is not a database"));
  };
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_TRUE(logged("预检数据库版本失败，继续正常初始化流程: "));
  EXPECT_EQ(db_opens_, 1);
  EXPECT_NE(app_->state<store::AppState>(), nullptr);
}

TEST_F(Startup, BrokenLegacyConfigAsksRetryOrExit) {
  write_app_file("config.json", "{ broken");
  // The file is read again after the retry, is still broken and brings up the second dialog, where
  // the exit is chosen. The database is not opened on the way.
  answers_ = {true, false};
  ASSERT_TRUE(setup_app(*app_, options_));
  ASSERT_EQ(dialog_texts_.size(), 2u);
  EXPECT_NE(dialog_texts_[0].find("config.json"), std::string::npos) << dialog_texts_[0];
  EXPECT_TRUE(logged("用户选择重试加载配置文件"));
  EXPECT_TRUE(logged("用户选择退出程序"));
  EXPECT_EQ(exit_codes_, std::vector<int>{1});
  EXPECT_EQ(db_opens_, 0);
}

TEST_F(Startup, LegacyConfigIsIgnoredOnceADatabaseExists) {
  write_app_file("config.json", "{ broken");
  // The file's existence is enough, even with no content. If the broken config.json were still
  // read, a dialog would appear.
  write_app_file("tallowby.db", "");
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_TRUE(dialog_texts_.empty());
  EXPECT_FALSE(logged("检测到旧版配置文件"));
  EXPECT_EQ(db_opens_, 1);
}

// Loading the file and moving it into the database are separate steps. When the second fails, the
// start goes on, config.json stays where it was and the success flag is not set.
TEST_F(Startup, ReadableLegacyConfigStaysWhenItCannotBeMigrated) {
  write_app_file("config.json",
                 R"({"version": 2, "claude": {"providers": {"p1": {"id": "p1", "name": "P",)"
                 R"( "settingsConfig": {}}}, "current": "p1"}})");
  // A database whose providers table is gone makes the move fail part-way.
  options_.hooks.open_database = [](const fs::path&,
                                    database::DatabaseHooks) -> Result<database::Database> {
    auto db = TRY(database::Database::open_in_memory());
    auto conn = TRY(db.lock_conn());
    // Foreign keys are switched off first, because SQLite checks references from other tables when
    // a table is dropped.
    TRY_VOID(conn->execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE providers;"));
    return db;
  };
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_TRUE(logged("配置迁移失败: "));
  EXPECT_TRUE(logged("✓ 配置文件加载成功"));
  EXPECT_TRUE(logged("开始执行数据迁移..."));
  EXPECT_TRUE(fs::exists(app_dir() / "config.json"));
  EXPECT_FALSE(services::take_legacy_migration_succeeded());
}

TEST_F(Startup, DatabaseOpenRetriesUntilItWorksOrTheUserExits) {
  struct Case {
    const char* name;
    std::vector<bool> answers;
    int failures;  // how often the open fails before it works
    int opens;
    std::vector<int> exits;
  };
  // In the first case open 1 fails, the answer is retry and open 2 works: two opens, no exit. In
  // the second, open 1 fails and the answer is exit: one open and exit code 1, so the other four
  // failures are not used.
  const Case cases[] = {
      {"retry then success", {true}, 1, 2, {}},
      {"exit", {false}, 5, 1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_ = c.answers;
    exit_codes_.clear();
    dialog_texts_.clear();
    int opens = 0;
    // The hook refers to locals of this round of the loop, so each round has to set its own before
    // it calls setup_app.
    options_.hooks.open_database = [&](const fs::path&,
                                       database::DatabaseHooks) -> Result<database::Database> {
      if (++opens <= c.failures) {
        return fail(AppError::database("disk I/O error"));
      }
      return database::Database::open_in_memory();
    };
    // A new application for each case; a state registered by the first case would otherwise spoil
    // the check for AppState in the second.
    app_ = std::make_shared<shell::Application>(*rt_);
    app_->create_window(shell::kMainWindow);
    ASSERT_TRUE(setup_app(*app_, options_));
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(exit_codes_, c.exits);
    ASSERT_FALSE(dialog_texts_.empty());
    EXPECT_NE(dialog_texts_[0].find("|" + (app_dir() / "tallowby.db").string()), std::string::npos);
    EXPECT_TRUE(logged("Failed to init database: "));
    // AppState must be there exactly when the user was not led to exit.
    EXPECT_EQ(app_->state<store::AppState>() != nullptr, c.exits.empty());
  }
}

// A damaged file never gets past the database dialog: "Retry" checks it again, "Exit" ends the
// process, and not one byte of the file changes on the way.
TEST_F(Startup, DamagedDatabaseAsksRetryOrExitAndIsNeverWritten) {
  // The real open is needed here, since the in-memory database of the fixture would not touch the
  // file.
  options_.hooks.open_database = default_startup_hooks().open_database;
  const fs::path file = app_dir() / "tallowby.db";
  for (const char* table : {"settings", "providers"}) {
    SCOPED_TRACE(table);
    // The database made here is a temporary that is gone at the end of the statement, so it no
    // longer holds the file when the damage is done.
    ASSERT_TRUE(database::Database::init({.file = file}).has_value());
    const std::string damaged = ::tallowby::testing::damage_root_page(file, table);
    // Retry, then exit: the same damage has to be reported twice, which shows that the file really
    // is checked again.
    answers_ = {true, false};
    exit_codes_.clear();
    dialog_texts_.clear();
    app_ = std::make_shared<shell::Application>(*rt_);
    app_->create_window(shell::kMainWindow);
    ASSERT_TRUE(setup_app(*app_, options_));

    ASSERT_EQ(dialog_texts_.size(), 2u);
    for (const auto& text : dialog_texts_) {
      EXPECT_NE(text.find("database disk image is malformed"), std::string::npos) << text;
    }
    EXPECT_EQ(exit_codes_, std::vector<int>{1});
    EXPECT_EQ(app_->state<store::AppState>(), nullptr);
    // Compared with the bytes taken right after the damage, so even a small write by either
    // attempt would show.
    EXPECT_EQ(::tallowby::testing::file_bytes(file), damaged);
    // Lets the next table start from a newly created file instead of the damaged one.
    fs::remove(file);
  }
}

// Damage that shows only when a later step reads the file takes the same path.
TEST_F(Startup, DamageFoundAfterTheOpenAsksRetryOrExit) {
  int opens = 0;
  options_.hooks.open_database = [&](const fs::path& path,
                                     database::DatabaseHooks hooks) -> Result<database::Database> {
    // Counted before anything can fail. The changed root page is stored in the file, so the retry
    // meets the damage as well, whether in the open itself or in a later read.
    ++opens;
    auto db = TRY(database::Database::init({.file = path, .hooks = std::move(hooks)}));
    auto conn = TRY(db.lock_conn());
    // Points the settings table at a page past the end of the file.
    TRY_VOID(
        conn->execute_batch("PRAGMA writable_schema = ON;"
                            "UPDATE sqlite_schema SET rootpage = 100000 WHERE name = 'settings';"
                            "PRAGMA writable_schema = RESET;"));
    return db;
  };
  answers_ = {true, false};
  ASSERT_TRUE(setup_app(*app_, options_));
  // Two opens for one retry show that damage found after a successful open leads back to the
  // dialog and a new open, not on with the handle already held.
  EXPECT_EQ(opens, 2);
  ASSERT_EQ(dialog_texts_.size(), 2u);
  for (const auto& text : dialog_texts_) {
    EXPECT_NE(text.find("malformed"), std::string::npos) << text;
  }
  EXPECT_EQ(exit_codes_, std::vector<int>{1});
  EXPECT_EQ(app_->state<store::AppState>(), nullptr);
}

// A zero-length file is set up as a new database, and the user is told so.
TEST_F(Startup, ZeroLengthDatabaseIsSetUpAfreshAndReported) {
  // The real open, because the size of the file on disk is what is being tested.
  options_.hooks.open_database = default_startup_hooks().open_database;
  (void)services::take_startup_notices();
  write_app_file("tallowby.db", "");
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_TRUE(dialog_texts_.empty());
  EXPECT_NE(app_->state<store::AppState>(), nullptr);
  EXPECT_GT(fs::file_size(app_dir() / "tallowby.db"), 0u);
  EXPECT_TRUE(logged("数据库文件为空（0 字节），已按新数据库初始化: "));
  // Taking the notices also empties the list, so the check after the second start sees that
  // start's notices alone.
  auto notices = services::take_startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, services::kEmptyDatabaseNotice);
  EXPECT_EQ(notices[0].path, (app_dir() / "tallowby.db").string());

  // The next start finds a database with content and has nothing to report.
  app_ = std::make_shared<shell::Application>(*rt_);
  app_->create_window(shell::kMainWindow);
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_TRUE(services::take_startup_notices().empty());
}

TEST_F(Startup, StartLinkIsParkedAndOverridesLightweightRestore) {
  // Restoring lightweight mode would remove the main window, but the link needs it. The link wins:
  // the window exists, is visible, and the mode is not active.
  set_settings(ShellSettings{.lightweight_mode = true});
  // The first argument is not a link and is passed over.
  options_.start_args = {"--headless", "tallowby://v1/import?resource=skill"};
  ASSERT_TRUE(setup_app(*app_, options_));
  // Peeking leaves the link parked for the interface to collect.
  auto entry = pending_deeplinks(*app_)->peek();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->to_json()["link"]["url"], "tallowby://v1/import?resource=skill");
  ASSERT_NE(main_window(), nullptr);
  EXPECT_TRUE(main_window()->is_visible());
  EXPECT_FALSE(lightweight_mode_active());
  EXPECT_TRUE(logged("✓ Deep link URL detected from get_current: "));
}

TEST_F(Startup, AStartLinkThatCannotBeReadIsLoggedAndTheStartGoesOn) {
  options_.start_args = {"tallowby://v1/import?resource=skill&repo=a/b"};
  // Replaces the step that picks links out of the arguments, so the valid link above is lost to
  // the failure: nothing is parked, the reason is logged, and start-up still finishes.
  options_.hooks.start_links = [](const std::vector<std::string>&)
      -> Result<std::vector<std::string>> { return fail(AppError::message("no hand-over")); };
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_TRUE(logged("读取启动时的深链接失败: no hand-over"));
  EXPECT_FALSE(pending_deeplinks(*app_)->peek().has_value());
  EXPECT_NE(app_->state<store::AppState>(), nullptr);
}

// The account managers are announced as their states are registered, after the tray.
TEST_F(Startup, SignInStatesAreRegisteredInTheirOrderAfterTheTray) {
  ASSERT_TRUE(setup_app(*app_, options_));
  const long tray = line_index("✓ Deep-link URL handler registered");
  const long copilot = line_index("✓ CopilotAuthManager initialized");
  const long codex = line_index("✓ CodexOAuthManager initialized");
  const long xai = line_index("✓ XaiOAuthManager initialized");
  // Checking the first index is enough to prove that all the lines exist: a missing one has index
  // -1 and could not be greater than the one before it.
  ASSERT_GE(tray, 0);
  EXPECT_LT(tray, copilot);
  EXPECT_LT(copilot, codex);
  EXPECT_LT(codex, xai);
}

// A stored outbound proxy that cannot be used is removed, and the clients start without it.
TEST_F(Startup, AnUnusableStoredGlobalProxyIsClearedWithItsTexts) {
  options_.hooks.open_database = [](const fs::path&,
                                     database::DatabaseHooks hooks) -> Result<database::Database> {
    auto db = database::Database::open_in_memory(std::move(hooks));
    if (db) {
      // Stored while the database is being opened, so start-up finds it as if an earlier run had
      // saved it.
      EXPECT_TRUE(database::dao::set_global_proxy_url(*db, "ftp://proxy.test:21"));
    }
    return db;
  };
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_TRUE(logged("[GlobalProxy] [GP-005] Failed to initialize with saved config: Invalid "
                     "proxy scheme 'ftp'"));
  EXPECT_TRUE(logged("[GlobalProxy] [GP-006] Clearing invalid proxy config from database"));
  EXPECT_FALSE(logged("[GlobalProxy] [GP-007]"));
  EXPECT_FALSE(logged("[GlobalProxy] [GP-008]"));
  auto context = app_->state<services::AppContext>();
  ASSERT_NE(context, nullptr);
  auto stored = database::dao::load_global_proxy_url(context->db);
  // Two levels: the outer result says that the read worked, the inner optional that no address is
  // stored. Without this check a failed read could pass for a cleared value.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

TEST_F(Startup, StartsTheCodexHistoryMigrationOnceTheDatabaseIsOpen) {
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_EQ(db_opens_, 1);
  // Started once, on a start that opened the database once.
  EXPECT_EQ(history_migration_starts_, 1);
}

TEST_F(Startup, ImportsLiveConfigsAndStartsTheSnippetMigrationWithTheToolRecords) {
  // The tools' own files have to exist before the start, since the import reads them during
  // setup_app.
  fs::create_directories(home_ / ".claude");
  std::ofstream(home_ / ".claude" / "settings.json")
      << R"({"env":{"ANTHROPIC_BASE_URL":"https://x.example","ANTHROPIC_AUTH_TOKEN":"t"}})";
  fs::create_directories(home_ / ".hermes");
  std::ofstream(home_ / ".hermes" / "config.yaml")
      << "custom_providers:\n  - name: h1\n    base_url: https://h/v1\n";
  ASSERT_TRUE(setup_app(*app_, options_));

  EXPECT_TRUE(logged("✓ Imported live config for claude as default provider"));
  EXPECT_TRUE(logged("✓ Synced 1 Hermes provider(s) from live config"));
  auto context = app_->state<services::AppContext>();
  ASSERT_NE(context, nullptr);
  auto current = database::dao::current_provider_id(context->db, models::AppType::Claude);
  ASSERT_TRUE(current);
  // The imported Claude settings become a provider with the id "default", and that provider is
  // also made the current one.
  EXPECT_EQ(*current, "default");
  // One entry in the list means a single start; its value shows that the migration got as many
  // tool records as the context holds.
  EXPECT_EQ(common_config_writers_, std::vector<std::size_t>{context->tool_writers.size()});
}

TEST_F(Startup, WindowFollowsLightweightAndSilentSettings) {
  set_settings(ShellSettings{.silent_startup = true});
  options_.start_args = {"quillmark-tallowby://v1/import?resource=prompt"};
  ASSERT_TRUE(setup_app(*app_, options_));
  // The window the link showed is hidden again for a silent start.
  EXPECT_FALSE(main_window()->is_visible());
  // A silently started window is kept off the taskbar too.
  EXPECT_TRUE(main_window()->skip_taskbar());
  // At least one, because showing the window for the link and hiding it again may each send an
  // event.
  EXPECT_GE(event_count("main-window-visibility-changed"), 1);
  EXPECT_TRUE(logged("静默启动模式：主窗口已隐藏"));

  app_ = std::make_shared<shell::Application>(*rt_);
  app_->create_window(shell::kMainWindow);
  // The other preferences go back to their defaults here, so the silent start from the first half
  // is off again.
  set_settings(ShellSettings{.lightweight_mode = true});
  options_.start_args = {};
  ASSERT_TRUE(setup_app(*app_, options_));
  // Lightweight mode removes the window itself instead of hiding it, so the lookup gives null.
  EXPECT_EQ(main_window(), nullptr);
  EXPECT_TRUE(lightweight_mode_active());
  EXPECT_TRUE(logged("上次退出时在轻量模式，启动后已恢复"));
}

// Start-up builds the application context once the database is open, with the collaborators it
// was given, and every store reaches its secrets through the context's credential store.
TEST_F(Startup, BuildsTheApplicationContextWithOneCredentialStore) {
  auto credentials = std::make_shared<platform::FakeCredentialStore>();
  options_.credentials = credentials;
  database::DatabaseHooks given;
  options_.hooks.open_database = [&](const fs::path&,
                                     database::DatabaseHooks hooks) -> Result<database::Database> {
    // Copied before the move below, so the test can see which callbacks start-up passed in.
    given = hooks;
    auto db = TRY(database::Database::open_in_memory(std::move(hooks)));
    TRY_VOID(database::dao::set_log_config(db, core::LogConfig{true, "debug"}));
    return db;
  };
  testing_sync_reset();
  ASSERT_TRUE(setup_app(*app_, options_));

  auto ctx = app_->state<services::AppContext>();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->credentials, credentials);
  // The addresses are compared: the context must use the application's own runtime, not another
  // one.
  EXPECT_EQ(&ctx->runtime, &app_->runtime());
  EXPECT_FALSE(ctx->tool_writers.empty());
  EXPECT_TRUE(given.on_table_change);
  EXPECT_TRUE(given.on_usage_log_recorded);

  // Settings secrets are stored in, and read back from, the context's store.
  settings::AppSettings s = settings::settings_snapshot();
  s.webdav_sync = settings::WebDavSyncSettings{};
  s.webdav_sync->base_url = "https://dav.example.com/";
  s.webdav_sync->username = "u";
  s.webdav_sync->password = "dav-secret";
  ASSERT_TRUE(settings::update_settings(s));
  EXPECT_EQ(credentials->get(settings::kCredWebdavPassword).value(), "dav-secret");
  // Drops the settings held in memory, so the next snapshot has to be loaded again and can have
  // the password only from the credential store.
  settings::testing::reset_settings_cell();
  EXPECT_EQ(settings::settings_snapshot().webdav_sync->password, "dav-secret");

  // Account sign-ins are sealed under the key kept in the same store.
  namespace agy = services::accounts::agy_account;
  agy::StoreFile store;
  json::Value cred = *json::parse(R"({"token":{"access_token":"a"}})");
  ASSERT_TRUE(agy::take_in_signin(store, {"sub-1", std::nullopt, std::nullopt, cred}, false, 1));
  ASSERT_TRUE(agy::save_store(*ctx->credentials, agy::store_path(),
                              services::accounts::StoreFileState::Missing, store));
  // The outer value is the result of the read, the inner one shows that a key exists. Saving the
  // accounts is what put it there.
  EXPECT_TRUE(credentials->get(services::accounts::kAccountSealKeyName).value().has_value());

  // No store fell back to a private file of its own.
  EXPECT_FALSE(fs::exists(app_dir() / "credentials.json"));
  EXPECT_FALSE(fs::exists(app_dir() / "account_store_key.json"));
}

// Both sync workers start with the open database.
TEST_F(Startup, SyncWorkersGetTheDatabase) {
  options_.hooks.open_database = [](const fs::path&,
                                    database::DatabaseHooks hooks) -> Result<database::Database> {
    auto db = TRY(database::Database::open_in_memory(std::move(hooks)));
    // Start-up takes its log level from the database, so debug has to be stored there; setting the
    // level in the test beforehand would be undone.
    TRY_VOID(database::dao::set_log_config(db, core::LogConfig{true, "debug"}));
    return db;
  };
  testing_sync_reset();
  ASSERT_TRUE(setup_app(*app_, options_));
  // The workers start in the background, so their log lines may come after setup_app has returned.
  EXPECT_TRUE(eventually([&] {
    return logged("WebDAV auto sync worker started (database open)") &&
           logged("S3 auto sync worker started (database open)");
  }));
  EXPECT_FALSE(logged("auto sync worker started (no database)"));
  // A row change reaches both workers' inboxes.
  auto ctx = app_->state<services::AppContext>();
  ASSERT_NE(ctx, nullptr);
  // Any row written will do: the change of the settings table is what the open hooks pass on to
  // both workers.
  ASSERT_TRUE(database::dao::set_setting(ctx->db, "probe", "1"));
  EXPECT_TRUE(eventually([&] {
    return logged("WebDAV auto sync: table settings changed") &&
           logged("S3 auto sync: table settings changed");
  }));
}

// Entries an earlier run blanked in Claude Code's settings and could not sweep before it ended
// are removed once the journals are recovered; the user's own entries stay.
TEST_F(Startup, LeftoverClaudeTombstonesAreSweptAfterRecovery) {
  const fs::path claude = home_ / ".claude" / "settings.json";
  fs::create_directories(claude.parent_path());
  // Two entries, of which only the blank one is named in the marker file below. The other has to
  // survive the sweep.
  std::ofstream(claude) << R"({"env": {"ANTHROPIC_MODEL": "", "MINE": "1"}})";
  const fs::path marker = home_ / ".quillmark-tallowby" / "claude-tombstones.json";
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << R"({"keys": ["ANTHROPIC_MODEL"], "writtenAtMs": 1})";
  testing_sync_reset();
  ASSERT_TRUE(setup_app(*app_, options_));
  // The sweep runs after setup_app returns. The marker's disappearance is the sign to read the
  // settings, so this test relies on the entries being removed before the marker is.
  EXPECT_TRUE(eventually([&] { return !fs::exists(marker); }));
  std::ifstream in(claude);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // Both sides are parsed, so spacing in the rewritten file does not matter.
  EXPECT_EQ(*json::parse(text), *json::parse(R"({"env": {"MINE": "1"}})"));
  EXPECT_TRUE(logged("[Claude] 上次留下的空值墓碑稍后删除: ANTHROPIC_MODEL"));
}

// Pruning old request-log rows through the context's database raises the interface event.
TEST_F(Startup, UsageRollupPruneRaisesUsageLogRecorded) {
  ASSERT_TRUE(setup_app(*app_, options_));
  auto ctx = app_->state<services::AppContext>();
  ASSERT_NE(ctx, nullptr);
  // Start-up's own maintenance pass prunes the rows older than 30 days at a moment of its
  // choosing; a row three days old is left for this test's one-day prune alone.
  const auto three_days_ago = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() - std::chrono::hours(72)).time_since_epoch());
  {
    // The inner block gives the connection back before rollup_and_prune works on the same
    // database.
    auto conn = ctx->db.lock_conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, "
        "status_code, created_at) VALUES ('old', 'p', 'claude', 'm', 10, 200, ?1)",
        {static_cast<std::int64_t>(three_days_ago.count())}));
  }
  ASSERT_EQ(database::dao::rollup_and_prune(ctx->db, 1).value(), 1);
  // The event is raised from the background, so the test waits for it; the exact count also shows
  // that this one prune raised it once.
  EXPECT_TRUE(eventually([&] { return event_count("usage-log-recorded") == 1; }));
}

// A tool the start-up task could not re-attach to the proxy reaches the tray as a reconnect
// notice, and the interface can still take the failure afterwards.
TEST_F(Startup, FailedReattachReachesTheTrayAndStaysForTheInterface) {
  // Published before the start, so start-up finds Claude recorded as routed through the proxy and
  // tries to re-attach it. Nothing else was set up for that here, and the attempt fails.
  mode::ModeState state;
  state.mode = mode::Mode::Proxy;
  ASSERT_TRUE(mode::publish_target_state(live::home_app_dir(), "claude",
                                         mode::new_mode_write_context(state)));
  testing_sync_reset();
  ASSERT_TRUE(setup_app(*app_, options_));
  const services::tray::TrayProblem reconnect = services::tray::ReconnectFailed{
      services::tray::ReconnectMode::Routing, models::AppType::Claude};
  EXPECT_TRUE(eventually([&] {
    // Built anew on each try, because the attach task may finish after setup_app. The model can be
    // absent, hence the check before it is used.
    auto now = commands::current_tray_model(*app_);
    return now && std::find(now->model.problems.begin(), now->model.problems.end(), reconnect) !=
                      now->model.problems.end();
  }));
  // Taken after the tray model was read: the failure is still there, so building the model looks
  // at it without using it up.
  const auto failures = takeover::take_startup_attach_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].app_type, "claude");
  EXPECT_FALSE(failures[0].stack);
}

// After the data changed wholesale (an import, a restore, a download from remote storage) every
// stored MCP server reaches every tool, even when one tool's file cannot take it.
TEST_F(Startup, WholesaleLiveSyncWritesMcpServersToEveryToolPastAFailingOne) {
  testing_sync_reset();
  ASSERT_TRUE(setup_app(*app_, options_));
  auto ctx = app_->state<services::AppContext>();
  ASSERT_NE(ctx, nullptr);
  models::McpServer server;
  server.id = "probe";
  server.name = "probe";
  server.server = *json::parse(R"({"type": "stdio", "command": "probe-mcp"})");
  *server.apps.flag("claude") = true;
  *server.apps.flag("codex") = true;
  ASSERT_TRUE(database::dao::insert_mcp_server(ctx->db, server));
  // Claude Code's file is not JSON: its write fails, the later tools are still written.
  std::ofstream(home_ / ".claude.json") << "{ not json";
  // Only the folder is made here; config.toml has to come from the sync itself.
  fs::create_directories(home_ / ".codex");

  // One failing tool does not end the loop over the tools. The call still reports an error that
  // names Claude, so a caller must not read a failure as "nothing was written".
  auto st = services::provider::sync_current_to_live(*ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("mcp: 部分应用 MCP 同步失败: claude: "), std::string::npos)
      << st.error().display();
  std::ifstream in(home_ / ".codex" / "config.toml");
  const std::string codex{std::istreambuf_iterator<char>(in), {}};
  // Codex has its entry although Claude's write failed in the same call.
  EXPECT_NE(codex.find("[mcp_servers.probe]"), std::string::npos) << codex;
  EXPECT_TRUE(logged("同步 MCP 到"));
}

// Unlike the version check or a bad start link, a bridge that cannot start is fatal: setup_app
// hands its error back unchanged, and AppState has not been registered by then.
TEST_F(Startup, BridgeFailureStopsTheStart) {
  options_.hooks.start_bridge = [](shell::Application&) -> Status {
    return fail(AppError::message("address in use"));
  };
  auto st = setup_app(*app_, options_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), AppError::message("address in use").display());
  EXPECT_EQ(app_->state<store::AppState>(), nullptr);
}

}  // namespace
}  // namespace tallowby::app
