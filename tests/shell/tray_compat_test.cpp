#include "shell/tray_compat.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {
namespace {

TEST(RightClickDebounce, OneClickPerBurstMeasuredFromTheLastClick) {
  using std::chrono::milliseconds;
  // Far from any earlier stamp of this process-wide debounce.
  auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
  struct Step {
    milliseconds at;
    bool handled;
  };
  const Step steps[] = {
      {milliseconds(0), true},    {milliseconds(100), false},  // 100 ms after the first
      {milliseconds(450), true},   // 350 ms after the second, which restamped
      {milliseconds(749), false},  // 299 ms
      {milliseconds(1049), true},  // exactly 300 ms
  };
  for (const auto& s : steps) {
    EXPECT_EQ(right_click_debounce_at(t0 + s.at), s.handled) << s.at.count();
  }
}

TEST(TrayCompat, ClicksBeforeInstallationAreDropped) {
  ASSERT_EQ(tray_compat_app_handle(), nullptr);
  bool called = false;
  dispatch_tray_click(true, 1, 2,
                      [&](Application&, bool, std::int32_t, std::int32_t) { called = true; });
  EXPECT_FALSE(called);
}

// The record is no owner: an application is destroyed with its runtime still there, and a
// later one can be recorded.
TEST(TrayCompat, RecordedHandleDoesNotOutliveItsApplication) {
  runtime::Runtime rt(1, 1);
  auto first = std::make_shared<Application>(rt);
  install_tray_window_subclass(first);
  EXPECT_EQ(tray_compat_app_handle(), first);
  auto second = std::make_shared<Application>(rt);
  install_tray_window_subclass(second);
  EXPECT_EQ(tray_compat_app_handle(), first);
  std::weak_ptr<Application> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(tray_compat_app_handle(), nullptr);
  install_tray_window_subclass(second);
  EXPECT_EQ(tray_compat_app_handle(), second);
}

// The menu kept is the one installed last; the one it replaced is released.
TEST(TrayCompat, TheLastInstalledMenuIsKeptAndThePreviousReleased) {
  auto first = std::make_shared<const json::Value>(json::Value{{"id", "first"}});
  std::weak_ptr<const json::Value> first_kept = first;
  remember_tray_menu(std::move(first));
  ASSERT_NE(remembered_tray_menu(), nullptr);
  EXPECT_EQ((*remembered_tray_menu())["id"], "first");
  remember_tray_menu(std::make_shared<const json::Value>(json::Value{{"id", "second"}}));
  EXPECT_TRUE(first_kept.expired());
  EXPECT_EQ((*remembered_tray_menu())["id"], "second");
}

}  // namespace
}  // namespace tallowby::shell
