#include "app/lightweight_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_fixture.hpp"
#include "core/scoped_temp_home.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::app {
namespace {

namespace fs = std::filesystem;

class LightweightMode : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    settings::testing::reset_settings_cell();
    settings::testing::set_read_retry_pause(std::chrono::milliseconds(1));
    app::testing::reset_lightweight_mode();
    log::set_capture([this](log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(message);
      if (level == log::Level::Warn) {
        warnings_.emplace_back(message);
      }
    });
    hooks_.rebuild_tray_menu = [this](shell::Application&) { ++tray_rebuilds_; };
    app_->manage(installed_);
    *installed_ = hooks_;
  }
  void TearDown() override {
    app::testing::reset_lightweight_mode();
    settings::testing::reset_settings_cell();
    settings::testing::set_read_retry_pause(std::chrono::milliseconds(200));
    ShellFixture::TearDown();
  }

  fs::path settings_file() const { return home_ / ".quillmark-tallowby" / "settings.json"; }
  std::optional<bool> stored_flag() const {
    if (!fs::exists(settings_file())) {
      return std::nullopt;
    }
    auto v = json::parse(tallowby::testing::read_file(settings_file()));
    if (!v || !v->contains("lightweightMode")) {
      return std::nullopt;
    }
    return (*v)["lightweightMode"].get<bool>();
  }
  std::vector<std::string> warnings() const {
    std::lock_guard lk(mu_);
    return warnings_;
  }
  void install(LightweightModeHooks h) {
    h.rebuild_tray_menu = hooks_.rebuild_tray_menu;
    *installed_ = std::move(h);
  }

  LightweightModeHooks hooks_;
  // The hooks the application holds; the tests replace what it points at.
  std::shared_ptr<LightweightModeHooks> installed_ = std::make_shared<LightweightModeHooks>();
  std::atomic<int> tray_rebuilds_{0};
  std::vector<std::string> warnings_;  // guarded by mu_
};

TEST_F(LightweightMode, EnteringDestroysTheWindowsAndPersistsTheMode) {
  ASSERT_TRUE(main_window()->show());
  auto& cache = session_message_cache();
  ASSERT_TRUE(cache.insert("s1", json::Value::array(), 10));

  ASSERT_TRUE(enter_lightweight_mode(*app_));
  EXPECT_EQ(main_window(), nullptr);
  EXPECT_TRUE(lightweight_mode_active());
  EXPECT_FALSE(cache.enabled());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(stored_flag(), true);
  EXPECT_TRUE(settings::settings_snapshot().lightweight_mode);
  EXPECT_EQ(tray_rebuilds_.load(), 1);
  EXPECT_TRUE(logged("进入轻量模式"));
  // The window was visible, so its geometry was saved before it went away.
  EXPECT_TRUE(logged("已在退出前保存窗口状态"));
  // The hidden tray panel is released on the main executor.
  std::thread interface_thread([this] { rt_->run_main(); });
  EXPECT_TRUE(eventually([&] { return app_->window(shell::kTrayPanelWindow) == nullptr; }));
  rt_->stop_main();
  interface_thread.join();
}

TEST_F(LightweightMode, EnteringAgainOnlyRepeatsTheBookkeepingWithoutRewritingSettings) {
  ASSERT_TRUE(enter_lightweight_mode(*app_));
  struct stat first {};
  ASSERT_EQ(::stat(settings_file().c_str(), &first), 0);

  ASSERT_TRUE(enter_lightweight_mode(*app_));
  struct stat second {};
  ASSERT_EQ(::stat(settings_file().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_TRUE(lightweight_mode_active());
  EXPECT_EQ(tray_rebuilds_.load(), 2);
}

TEST_F(LightweightMode, FailedDestroyLeavesEverythingAsItWas) {
  LightweightModeHooks h;
  h.destroy_window = [](shell::Application&, std::string_view) -> Status {
    return fail(AppError::message("window busy"));
  };
  install(h);
  auto st = enter_lightweight_mode(*app_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "销毁主窗口失败: window busy");
  ASSERT_NE(main_window(), nullptr);
  EXPECT_TRUE(main_window()->skip_taskbar());  // the taskbar entry was already removed
  EXPECT_FALSE(lightweight_mode_active());
  EXPECT_TRUE(session_message_cache().enabled());
  EXPECT_EQ(stored_flag(), std::nullopt);
  EXPECT_EQ(tray_rebuilds_.load(), 0);
}

TEST_F(LightweightMode, LeavingRebuildsAndShowsTheMainWindow) {
  ASSERT_TRUE(enter_lightweight_mode(*app_));
  ASSERT_TRUE(exit_lightweight_mode(*app_));
  auto main = main_window();
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(main->is_focused());
  EXPECT_FALSE(main->skip_taskbar());
  EXPECT_FALSE(main->decorations());
  EXPECT_EQ(main->geometry().width, 1100u);  // the configured size: nothing was saved
  EXPECT_EQ(main->geometry().height, 650u);
  EXPECT_FALSE(lightweight_mode_active());
  EXPECT_TRUE(session_message_cache().enabled());
  EXPECT_EQ(stored_flag(), false);
  EXPECT_EQ(tray_rebuilds_.load(), 2);
  EXPECT_TRUE(logged("退出轻量模式"));
}

TEST_F(LightweightMode, LeavingWithAnExistingWindowBuildsNothing) {
  int builds = 0;
  LightweightModeHooks h;
  h.build_window = [&](shell::Application& a, const shell::WindowConfigEntry& e) -> Status {
    ++builds;
    a.create_window(e.label);
    return {};
  };
  install(h);
  ASSERT_TRUE(enter_lightweight_mode(*app_));
  app_->create_window(shell::kMainWindow);  // someone else brought it back
  ASSERT_TRUE(exit_lightweight_mode(*app_));
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(main_window()->is_visible());
  EXPECT_FALSE(lightweight_mode_active());
}

TEST_F(LightweightMode, FailedRebuildKeepsTheMode) {
  struct Case {
    const char* name;
    std::vector<shell::WindowConfigEntry> configs;
    bool prepare_fails;
    bool build_fails;
    const char* error;
  };
  const Case cases[] = {
      {"no entry labelled exactly main",
       {{"Main", 1100, 650, {}, {}}, {"tray-panel", 300, 400, {}, {}}},
       false,
       false,
       "主窗口配置未找到"},
      {"empty window list", {}, false, false, "主窗口配置未找到"},
      {"entry cannot be prepared",
       {{"main", 1100, 650, {}, {}}},
       true,
       false,
       "加载主窗口配置失败: bad entry"},
      {"window cannot be built",
       {{"main", 1100, 650, {}, {}}},
       false,
       true,
       "创建主窗口失败: no display"},
  };
  for (const auto& c : cases) {
    LightweightModeHooks h;
    h.window_configs = [&] { return c.configs; };
    h.prepare_window = [&](const shell::WindowConfigEntry& e) -> Result<shell::WindowConfigEntry> {
      if (c.prepare_fails) {
        return fail(AppError::message("bad entry"));
      }
      return e;
    };
    h.build_window = [&](shell::Application&, const shell::WindowConfigEntry&) -> Status {
      if (c.build_fails) {
        return fail(AppError::message("no display"));
      }
      return {};
    };
    install(h);
    ASSERT_TRUE(enter_lightweight_mode(*app_)) << c.name;
    const int rebuilds = tray_rebuilds_.load();
    auto st = exit_lightweight_mode(*app_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().display(), c.error) << c.name;
    EXPECT_TRUE(lightweight_mode_active()) << c.name;
    EXPECT_FALSE(session_message_cache().enabled()) << c.name;
    EXPECT_EQ(stored_flag(), true) << c.name;
    EXPECT_EQ(tray_rebuilds_.load(), rebuilds) << c.name;
    EXPECT_EQ(main_window(), nullptr) << c.name;
  }
}

TEST_F(LightweightMode, FailedSaveIsLoggedOnceAndTheModeIsEnteredAnyway) {
  ASSERT_FALSE(settings::settings_snapshot().lightweight_mode);  // loaded before the folder breaks
  fs::remove_all(home_ / ".quillmark-tallowby");
  std::ofstream(home_ / ".quillmark-tallowby") << "not a folder";

  ASSERT_TRUE(enter_lightweight_mode(*app_));
  EXPECT_TRUE(lightweight_mode_active());
  EXPECT_FALSE(settings::settings_snapshot().lightweight_mode);
  auto warns = warnings();
  int save_warnings = 0;
  for (const auto& w : warns) {
    save_warnings += w.starts_with("保存轻量模式状态失败: ") ? 1 : 0;
  }
  EXPECT_EQ(save_warnings, 1);
}

TEST_F(LightweightMode, ToggleFollowsTheFlagAtTheMomentOfTheClick) {
  toggle_lightweight_mode(*app_);
  EXPECT_TRUE(lightweight_mode_active());
  EXPECT_EQ(main_window(), nullptr);
  toggle_lightweight_mode(*app_);
  EXPECT_FALSE(lightweight_mode_active());
  EXPECT_NE(main_window(), nullptr);

  LightweightModeHooks h;
  h.destroy_window = [](shell::Application&, std::string_view) -> Status {
    return fail(AppError::message("busy"));
  };
  install(h);
  toggle_lightweight_mode(*app_);
  EXPECT_TRUE(logged("进入轻量模式失败: 销毁主窗口失败: busy"));
}

TEST_F(LightweightMode, StoringAnUnchangedFlagWritesNoFile) {
  ASSERT_TRUE(set_lightweight_mode_flag(false));
  EXPECT_FALSE(fs::exists(settings_file()));
  ASSERT_TRUE(set_lightweight_mode_flag(true));
  EXPECT_EQ(stored_flag(), true);
}

TEST_F(LightweightMode, SettingChangedAsAWholeDoesNotSwitchTheMode) {
  settings::AppSettings s = settings::settings_snapshot();
  s.lightweight_mode = true;
  ASSERT_TRUE(settings::update_settings(s));
  EXPECT_FALSE(lightweight_mode_active());
  EXPECT_NE(main_window(), nullptr);
}

TEST(SessionMessageCache, HoldsNothingWhileOffAndResumesEmpty) {
  SessionMessageCache cache;
  ASSERT_TRUE(cache.insert("a", json::Value(1), 1));
  set_session_cache_enabled(cache, false);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.insert("b", json::Value(2), 1));
  EXPECT_FALSE(cache.get("a").has_value());
  set_session_cache_enabled(cache, true);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.insert("b", json::Value(2), 1));
  EXPECT_EQ(cache.get("b"), json::Value(2));
}

TEST(SessionMessageCache, KeepsBothLimitsDroppingTheOldestFirst) {
  SessionMessageCache cache;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(cache.insert("s" + std::to_string(i), json::Value(i), 1));
  }
  ASSERT_TRUE(cache.get("s0").has_value());  // s0 becomes the most recent
  ASSERT_TRUE(cache.insert("s8", json::Value(8), 1));
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_TRUE(cache.get("s0").has_value());
  EXPECT_FALSE(cache.get("s1").has_value());

  const std::size_t half = SessionMessageCache::kMaxBytes / 2;
  ASSERT_TRUE(cache.insert("big1", json::Value(), half));
  ASSERT_TRUE(cache.insert("big2", json::Value(), half));
  EXPECT_LE(cache.bytes(), SessionMessageCache::kMaxBytes);
  EXPECT_TRUE(cache.get("big1").has_value());
  EXPECT_TRUE(cache.get("big2").has_value());
  EXPECT_FALSE(cache.insert("huge", json::Value(), SessionMessageCache::kMaxBytes + 1));
  EXPECT_TRUE(cache.get("big2").has_value());
}

TEST(SessionMessageCache, APoisonedLockIsTakenOverByEmptyingTheCache) {
  SessionMessageCache cache;
  ASSERT_TRUE(cache.insert("a", json::Value(1), 1));
  EXPECT_THROW(cache.with_lock_for_test([] { throw std::runtime_error("reader failed"); }),
               std::runtime_error);
  set_session_cache_enabled(cache, false);
  set_session_cache_enabled(cache, true);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.insert("b", json::Value(2), 1));
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tallowby::app
