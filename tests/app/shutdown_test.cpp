/*
 * Drives the window-close, exit-request and end-of-loop handlers and checks which of them hide the
 * window, which clean up and which exit. Small cases call a handler directly; the full paths go
 * through run_loop, where the exit hook ends the event loop in place of the process. Most of the
 * evidence is in the captured log, whose order shows the order of the clean-up steps. How far a
 * clean-up gets depends on the states a test has registered with `manage` beforehand, AppState
 * above all.
 */
#include "app/shutdown.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/shell_fixture.hpp"
#include "services/app_context.hpp"
#include "services/startup_records.hpp"
#include "shell/tray.hpp"
#include "shell/window_state.hpp"

namespace tallowby::app {
namespace {

namespace asio = boost::asio;
using testing::ShellFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVisibility = "main-window-visibility-changed";

class Shutdown : public ShellFixture {
 protected:
  // Runs the event loop on this thread with the program's handlers until it
  // ends (the exit hook ends it); `kick` runs on the interface thread first.
  int run_loop(std::function<void()> kick) {
    app_->set_run_event_handler(handle_run_event);
    // The handler's answer becomes `prevent_close`: true keeps the window alive (it was hidden
    // instead), false lets the close go on.
    app_->set_window_event_handler([this](shell::Window& w, shell::WindowEvent& ev) {
      ev.prevent_close = handle_window_close(*app_, w);
    });
    // Takes the place of ending the process, which would end the test program too. Ending the loop
    // here is what lets run_event_loop return the code to the test.
    set_process_exit_hook([this](int code) {
      exit_codes_.push_back(code);
      app_->end_event_loop(code);
    });
    app_->set_setup_hook([kick](shell::Application&) -> Status {
      kick();
      return {};
    });
    return app_->run_event_loop();
  }

  // A clean-up that records that it ran.
  void count_cleanups() {
    set_exit_cleanup_for_test([this](std::shared_ptr<shell::Application>) -> asio::awaitable<void> {
      cleanups_++;
      co_return;
    });
  }

  std::vector<int> exit_codes_;
  // Atomic because the clean-up is a coroutine that may run on a runtime thread while the test
  // thread reads the count.
  std::atomic<int> cleanups_{0};
};

// Showing the window is a one-time step: the first finished load of a real page uses it up, so a
// later reload leaves a window alone that was hidden in the meantime.
TEST_F(Shutdown, OnlyTheFirstFinishedRealPageLoadOfMainShowsIt) {
  struct Load {
    const char* label;
    const char* url;
    PageLoadStage stage;
  };
  // Each entry differs from the accepted load below in one property: the window label, the address
  // or the stage.
  const Load ignored[] = {
      {"tray-panel", "http://127.0.0.1:1/tray-panel.html", PageLoadStage::Finished},
      {"main", "about:blank", PageLoadStage::Finished},
      {"main", "http://127.0.0.1:1/", PageLoadStage::Started},
  };
  for (const auto& l : ignored) {
    show_main_window_on_page_load(*app_, l.label, l.url, l.stage);
    EXPECT_FALSE(main_window()->is_visible()) << l.label << " " << l.url;
  }
  show_main_window_on_page_load(*app_, "main", "http://127.0.0.1:1/", PageLoadStage::Finished);
  EXPECT_TRUE(main_window()->is_visible());
  EXPECT_EQ(event_count(kVisibility), 1);
  EXPECT_TRUE(logged("主页面加载完成，主窗口已显示"));

  ASSERT_TRUE(main_window()->hide());
  show_main_window_on_page_load(*app_, "main", "http://127.0.0.1:1/", PageLoadStage::Finished);
  EXPECT_FALSE(main_window()->is_visible());
}

// The first finished load counts as used even though the silent start kept the window hidden.
// Switching the setting off before the second load therefore changes nothing, and no visibility
// event is sent.
TEST_F(Shutdown, SilentStartKeepsMainHiddenAcrossReloads) {
  set_settings(ShellSettings{.silent_startup = true});
  show_main_window_on_page_load(*app_, "main", "http://127.0.0.1:1/", PageLoadStage::Finished);
  set_settings(ShellSettings{});
  show_main_window_on_page_load(*app_, "main", "http://127.0.0.1:1/", PageLoadStage::Finished);
  EXPECT_FALSE(main_window()->is_visible());
  EXPECT_EQ(event_count(kVisibility), 0);
}

TEST_F(Shutdown, ClosingWithMinimizeToTrayHidesAndKeepsRunning) {
  set_settings(ShellSettings{.minimize_to_tray_on_close = true});
  ASSERT_TRUE(main_window()->show());
  // True means the close was dealt with by hiding, so the caller has to prevent the real close.
  EXPECT_TRUE(handle_window_close(*app_, *main_window()));
  EXPECT_FALSE(main_window()->is_visible());
  EXPECT_TRUE(main_window()->skip_taskbar());
  EXPECT_EQ(event_count(kVisibility), 1);
  EXPECT_TRUE(logged("关闭请求已处理：最小化到托盘"));
  // Closing the tray panel is not ours to handle.
  EXPECT_FALSE(handle_window_close(*app_, *app_->window(shell::kTrayPanelWindow)));
}

TEST_F(Shutdown, CloseButtonRunsTheFullCleanUpThenExitsZero) {
  // The clean-up needs AppState to get past its early steps; without it the lines about the proxy
  // and the tray icon would be missing from the log.
  app_->manage(std::make_shared<store::AppState>());
  auto tray = std::make_shared<shell::TrayRegistry>();
  ASSERT_TRUE(tray->add(shell::TrayIcon{"tallowby", "Quillmark Tallowby", std::nullopt, true}));
  app_->manage(tray);
  // A hidden main window is skipped when the window state is saved, so it has to be visible for
  // the state file checked below to appear.
  ASSERT_TRUE(main_window()->show());

  int code = run_loop([this] { app_->request_close(shell::kMainWindow); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_FALSE(main_window()->is_visible());
  EXPECT_FALSE(tray->get("tallowby").has_value());
  EXPECT_TRUE(fs::exists(shell::window_state_path()));

  // In order, and the forced clean-up does not run again when the loop ends.
  const char* order[] = {"收到窗口关闭请求: label=main",
                         "关闭请求已处理：退出应用",
                         "已在退出前保存窗口状态",
                         "收到用户主动退出请求 (code=0)，开始清理...",
                         "退出清理完成：客户端已指回直连，代理已停止",
                         "已显式从系统托盘移除图标",
                         "清理完成，退出应用"};
  // line_index gives -1 for a missing line, and -1 is not greater than the starting -1, so this
  // loop catches absent lines as well as misplaced ones. Lines found at 3, 5 and 9 pass; 3, 9 and
  // 5 fail at the third.
  long last = -1;
  for (const char* text : order) {
    long at = line_index(text);
    EXPECT_GT(at, last) << text;
    last = at;
  }
  EXPECT_FALSE(logged("系统终止应用"));
}

// The tools' leftover work (Claude Code's blanked entries) runs in the clean-up, which waits for
// it before it reports that it is done.
TEST_F(Shutdown, ExitCleanUpWaitsForTheToolsLeftoverWork) {
  app_->manage(std::make_shared<store::AppState>());
  std::atomic<bool> ran{false};
  tools::ToolWriters claude;
  // The sleep gives a clean-up that does not wait enough time to log its final line first, which
  // the comparison of line numbers below would then show.
  claude.before_exit = [&] {
    std::this_thread::sleep_for(50ms);
    TLOG_INFO("tallowby_lib", "leftover work done");
    ran = true;
  };
  app_->manage(services::make_app_context(
      {.db = *database::Database::open_in_memory(),
       .credentials = std::make_shared<platform::FakeCredentialStore>(),
       .settings = nullptr,
       .runtime = app_->runtime(),
       .emit = [](std::string_view, std::optional<json::Value>) -> Status { return {}; },
       .tool_writers = {{models::AppType::Claude, claude}},
       .switch_locks = nullptr,
       .provider_hooks = nullptr}));
  forced_exit_cleanup(*app_);
  // Also covers the comparison that follows: a missing leftover line has index -1, which would
  // count as earlier.
  EXPECT_TRUE(ran);
  EXPECT_LT(line_index("leftover work done"),
            line_index("退出清理完成：客户端已指回直连，代理已停止"));
}

// With a start-up error recorded, closing the window quits even though minimizing to the tray is
// switched on. The exit code is still 0, and the clean-up copes with having neither AppState nor a
// tray.
TEST_F(Shutdown, TooNewDatabaseCloseExitsWithoutAppStateOrTray) {
  services::InitError e;
  e.path = "/x/tallowby.db";
  e.error = "too new";
  e.kind = "db_version_too_new";
  services::set_init_error(e);
  set_settings(ShellSettings{.minimize_to_tray_on_close = true});
  int code = run_loop([this] { app_->request_close(shell::kMainWindow); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(logged("清理完成，退出应用"));
  // Without AppState the clean-up stops after the sign-in flows.
  EXPECT_FALSE(logged("退出清理完成"));
  EXPECT_FALSE(logged("已显式从系统托盘移除图标"));
  EXPECT_FALSE(logged("最小化到托盘"));
}

// The handler answers through the event itself. A request without an exit code is held back so
// that the program lives on in the tray; one with the restart code goes through and marks a
// restart as in progress.
TEST_F(Shutdown, ExitRequestsByKind) {
  count_cleanups();
  shell::RunEvent no_window{shell::RunEvent::Kind::ExitRequested, std::nullopt};
  handle_run_event(*app_, no_window);
  EXPECT_TRUE(no_window.prevent_exit);
  EXPECT_TRUE(logged("阻止退出以保持托盘后台运行"));

  shell::RunEvent restart{shell::RunEvent::Kind::ExitRequested, shell::kRestartExitCode};
  handle_run_event(*app_, restart);
  EXPECT_FALSE(restart.prevent_exit);
  EXPECT_TRUE(restart_in_progress());

  // After a restart request the loop's end only checkpoints.
  app_->manage(std::make_shared<store::AppState>());
  // The restart mark set above is still in force, so the end of the loop skips the clean-up even
  // with AppState registered.
  shell::RunEvent exit{shell::RunEvent::Kind::Exit, shell::kRestartExitCode};
  handle_run_event(*app_, exit);
  EXPECT_EQ(cleanups_.load(), 0);
  EXPECT_FALSE(logged("系统终止应用"));
}

// The loop ends here without any exit request, so the end-of-loop handler has to run the clean-up
// itself, once. The exit hook is not called on this path; the code is simply what the loop
// returns.
TEST_F(Shutdown, EndOfLoopWithoutUserExitRunsTheForcedCleanUp) {
  count_cleanups();
  int code = run_loop([this] { app_->end_event_loop(0); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(cleanups_.load(), 1);
  EXPECT_TRUE(logged("系统终止应用，开始退出清理..."));
  EXPECT_TRUE(exit_codes_.empty());
}

TEST_F(Shutdown, ForcedCleanUpGivesUpAtItsLimit) {
  // The clean-up would take 5 s against a limit of 100 ms. The 4 s bound below leaves a slow
  // machine plenty of room and still lies under 5 s, so waiting the timer out would fail the test.
  set_exit_cleanup_for_test([](std::shared_ptr<shell::Application>) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5s);
    co_await t.async_wait(asio::use_awaitable);
  });
  auto start = std::chrono::steady_clock::now();
  forced_exit_cleanup(*app_, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(logged("退出清理 8 秒内没做完，直接退出"));
}

// The temporary home starts without a state file, so its absence after the first call shows that
// nothing was saved for the hidden window.
TEST_F(Shutdown, HiddenMainWindowKeepsItsLastSavedState) {
  save_window_state_before_exit(*app_);
  EXPECT_TRUE(logged("主窗口处于隐藏状态，跳过保存窗口状态"));
  EXPECT_FALSE(fs::exists(shell::window_state_path()));

  ASSERT_TRUE(main_window()->show());
  save_window_state_before_exit(*app_);
  EXPECT_TRUE(logged("已在退出前保存窗口状态"));
  EXPECT_TRUE(fs::exists(shell::window_state_path()));
}

}  // namespace
}  // namespace tallowby::app
