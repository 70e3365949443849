// The standard publish step: current provider in the device settings and the database, the
// mode fields in live-state.json, the change counter and the tool's proxy switch.

#include "mode/live_publish.hpp"

#include <gtest/gtest.h>

#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "mode/live_state.hpp"
#include "mode_db_fixture.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::mode {
namespace {

// Adds a provider "p1" for Claude, so that a pointer or route in a target has a stored card to
// refer to.
class LivePublish : public testing::ModeDbTest {
 protected:
  // The base setup has to run first because `add` saves into the database it opens.
  void SetUp() override {
    ModeDbTest::SetUp();
    add(models::AppType::Claude, "p1");
  }
};

// `target.state` stays unset, so this covers a switch of provider without any change of mode.
TEST_F(LivePublish, PointerBecomesCurrentInSettingsAndDatabase) {
  mode::PendingTarget target;
  target.pointer = "p1";
  ASSERT_TRUE(publish_target(*db_, home(), "claude", target));
  EXPECT_EQ(settings::current_provider_setting(models::AppType::Claude), "p1");
  auto current = database::dao::current_provider_id(*db_, models::AppType::Claude);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, "p1");
  // Nothing but the pointer: live-state.json is not touched.
  EXPECT_FALSE(std::filesystem::exists(home() / "live-state.json"));
}

TEST_F(LivePublish, ModeChangeFlipsTheProxySwitchAndCountsTheChange) {
  // Compared with "greater than" later, so the test does not depend on how many steps one publish
  // adds.
  const auto before = db_->app_change_counter(models::AppType::Claude).load();
  mode::PendingTarget target;
  mode::ModeState state;
  state.mode = mode::Mode::Proxy;
  state.proxy_route = "p1";
  target.state = state;
  ASSERT_TRUE(publish_target(*db_, home(), "claude", target));
  EXPECT_TRUE(database::dao::get_proxy_switches(*db_, models::AppType::Claude).first);
  EXPECT_GT(db_->app_change_counter(models::AppType::Claude).load(), before);

  // The route is cleared along with the mode, as direct mode uses none. `target.state` holds its
  // own copy, so it must be assigned again after the edit.
  state.mode = mode::Mode::Direct;
  state.proxy_route.reset();
  target.state = state;
  ASSERT_TRUE(publish_target(*db_, home(), "claude", target));
  EXPECT_FALSE(database::dao::get_proxy_switches(*db_, models::AppType::Claude).first);
}

// A pointer needs a known tool to be stored under, so an unknown name must give an error instead
// of being skipped.
TEST_F(LivePublish, UnknownToolWithAPointerFails) {
  mode::PendingTarget target;
  target.pointer = "p1";
  EXPECT_FALSE(publish_target(*db_, home(), "not-a-tool", target));
}

}  // namespace
}  // namespace tallowby::mode
