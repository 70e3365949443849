/*
 * Builds a whole application around each test and takes it down afterwards, so that a test can
 * drive start-up or shutdown and then ask what was logged and which events were sent. Log lines
 * and main-window events come in through callbacks and are stored under one mutex; the query
 * helpers work on copies taken under it. Settings, log capture and exit hooks are process-wide and
 * are put back around each test, so a derived fixture that overrides SetUp or TearDown has to call
 * the base version too.
 */
#pragma once
// A running application for the start-up, shutdown and deep-link tests: a
// small runtime, the two windows, a temp home, captured log lines and the
// events the application emitted.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_settings.hpp"
#include "app/shutdown.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "eventually.hpp"
#include "settings/settings_store.hpp"
#include "shell/application.hpp"

namespace tallowby::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tallowby-shell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp fills in the X's in place, so `tmpl` holds the real folder name only after the call.
    home_ = tmpl;
    ::setenv("TALLOWBY_TEST_HOME", home_.c_str(), 1);
    ::setenv("TALLOWBY_NO_SCHEME_REGISTRATION", "1", 1);
    log::set_max_level(log::Level::Debug);
    log::set_capture([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(message);
    });
    rt_ = std::make_unique<runtime::Runtime>(2, 2);
    runtime::Runtime::set_global(rt_.get());
    app_ = std::make_shared<shell::Application>(*rt_);
    app_->create_window(shell::kMainWindow);
    app_->create_window(shell::kTrayPanelWindow);
    app_->subscribe([this](std::string_view label, const shell::EventMessage& msg) {
      std::lock_guard lk(mu_);
      // Messages come labelled per window; taking the main window's alone keeps an event sent to
      // both windows from counting twice.
      if (label == shell::kMainWindow) {
        events_.push_back(msg.name);
      }
    });
    reset_shutdown_state_for_test();
    settings::testing::reset_settings_cell();
    // The window preferences start from the plain defaults of `ShellSettings` (in memory only).
    settings::write_settings()->minimize_to_tray_on_close =
        ShellSettings{}.minimize_to_tray_on_close;
  }

  // The order matters: the hooks and the log capture go first because they may hold `this`, the
  // runtime stops before the application it works for is destroyed, and the runtime object goes
  // last because the application was built on a reference to it.
  void TearDown() override {
    settings::testing::reset_settings_cell();
    set_exit_cleanup_for_test(nullptr);
    set_process_exit_hook(nullptr);
    log::set_capture(nullptr);
    log::shutdown();
    rt_->stop();
    app_.reset();
    rt_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Saves the window preferences into the settings file of the temporary home.
  void set_settings(ShellSettings s) {
    // Starts from the current settings so that the fields not named here survive. All five window
    // preferences are written each time: one the caller leaves out goes back to its
    // `ShellSettings` default.
    settings::AppSettings all = settings::settings_snapshot();
    all.native_tray_menu = s.native_tray_menu;
    all.first_run_notice_confirmed = s.first_run_notice_confirmed;
    all.lightweight_mode = s.lightweight_mode;
    all.silent_startup = s.silent_startup;
    all.minimize_to_tray_on_close = s.minimize_to_tray_on_close;
    ASSERT_TRUE(settings::update_settings(all));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool logged(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Index of the first line containing `text`, or -1.
  long line_index(std::string_view text) const {
    auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  long event_count(std::string_view name) const {
    long n = 0;
    for (const auto& e : events()) {
      n += e == name ? 1 : 0;
    }
    return n;
  }

  template <class Pred>
  static bool eventually(Pred pred) {
    return tallowby::testing::eventually(pred);
  }

  // Looks the window up on each call, so it follows a replaced `app_` and gives null once the
  // window is gone.
  std::shared_ptr<shell::Window> main_window() const { return app_->window(shell::kMainWindow); }

  fs::path home_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<shell::Application> app_;
  mutable std::mutex mu_;  // guards the two fields below
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

}  // namespace tallowby::app::testing
