// Operations of one tool running at the same time: the tool's switch lock orders them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "services/provider/service.hpp"
#include "services/provider/service_fixture.hpp"

namespace tallowby::services::provider::testing {
namespace {

using namespace std::chrono_literals;
using tallowby::testing::FakeTool;

// Long enough for a waiter that is not blocked to get through; a pass never waits this long.
constexpr auto kStillBlocked = 200ms;
constexpr auto kDone = 20s;

// The operation's result; an operation that does not end waits for a lock it holds itself, and
// nothing after it could run, so the test program stops there.
template <class T>
T finish(std::future<T>& f) {
  if (f.wait_for(kDone) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not finish: it waits for a lock it holds";
    std::fflush(nullptr);
    std::abort();
  }
  return f.get();
}

TEST_F(ServiceTest, TwoSwitchesOfOneToolRunOneAfterTheOther) {
  const AppType app = AppType::Claude;
  FakeTool& tool = switched(app);
  for (const char* id : {"a", "b", "c"}) {
    store(app, card(id));
  }
  ASSERT_TRUE(switch_provider(ctx(), app, "a"));
  tool.pause_next();
  auto first = std::async(std::launch::async, [&] { return switch_provider(ctx(), app, "b"); });
  tool.wait_until_paused();
  auto second = std::async(std::launch::async, [&] { return switch_provider(ctx(), app, "c"); });
  EXPECT_EQ(second.wait_for(kStillBlocked), std::future_status::timeout);
  const int writes_while_paused = tool.writes();
  tool.resume();
  ASSERT_EQ(first.wait_for(kDone), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(writes_while_paused, 2);  // "a", then "b" paused: "c" had not started writing
  EXPECT_EQ(current_row(app), "c");
  EXPECT_EQ(pointer(app), "c");
  EXPECT_EQ(FakeTool::read(tool.config_file()), FakeTool::config_bytes(card("c")));
}

// The delete waits for the switch, then sees the card in use and refuses: the tool is never
// left on a card that no longer exists.
TEST_F(ServiceTest, DeleteRacingASwitchNeverLeavesADanglingCurrentCard) {
  const AppType app = AppType::Claude;
  FakeTool& tool = switched(app);
  store(app, card("a"));
  store(app, card("b"));
  ASSERT_TRUE(switch_provider(ctx(), app, "a"));
  tool.pause_next();
  auto switching = std::async(std::launch::async, [&] { return switch_provider(ctx(), app, "b"); });
  tool.wait_until_paused();
  auto deleting = std::async(std::launch::async, [&] { return delete_provider(ctx(), app, "b"); });
  EXPECT_EQ(deleting.wait_for(kStillBlocked), std::future_status::timeout);
  tool.resume();
  ASSERT_EQ(switching.wait_for(kDone), std::future_status::ready);
  ASSERT_EQ(deleting.wait_for(kDone), std::future_status::ready);
  EXPECT_TRUE(switching.get());
  auto deleted = deleting.get();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "无法删除当前正在使用的供应商");
  EXPECT_EQ(current_row(app), "b");
  EXPECT_TRUE(row(app, "b"));
}

// An additive tool without an account: a delete racing a switch removes the entry the switch
// wrote, instead of deleting the row first and leaving the entry in the tool's file.
TEST_F(ServiceTest, DeleteRacingAnAdditiveSwitchLeavesNoEntryBehind) {
  for (AppType app : {AppType::OpenCode, AppType::OpenClaw, AppType::Hermes, AppType::ZCode}) {
    SCOPED_TRACE(models::app_type_id(app));
    fresh();
    FakeTool& tool = additive(app);
    Provider x = card("x");
    if (app == AppType::OpenCode) {
      x.settings_config = *json::parse(R"({"npm":"@ai-sdk/openai-compatible","models":{"m":{}}})");
    }
    store(app, x);
    tool.pause_next();
    auto switching =
        std::async(std::launch::async, [&] { return switch_provider(ctx(), app, "x"); });
    tool.wait_until_paused();
    auto deleting =
        std::async(std::launch::async, [&] { return delete_provider(ctx(), app, "x"); });
    EXPECT_EQ(deleting.wait_for(kStillBlocked), std::future_status::timeout);
    tool.resume();
    ASSERT_EQ(switching.wait_for(kDone), std::future_status::ready);
    ASSERT_EQ(deleting.wait_for(kDone), std::future_status::ready);
    auto switched_result = switching.get();
    EXPECT_TRUE(switched_result) << switched_result.error().display();
    auto deleted = deleting.get();
    EXPECT_TRUE(deleted) << deleted.error().display();
    EXPECT_FALSE(row(app, "x"));
    auto entries = ctx().tool_writers[app].read_live_providers();
    ASSERT_TRUE(entries);
    EXPECT_FALSE(entries->contains("x"));
  }
}

// The stack's owner takes the tool's switch lock itself; for Antigravity the delete's account
// guard is that lock, so the member leaves the stack before the delete takes it.
TEST_F(ServiceTest, DeletingAnAntigravityStackMemberFinishes) {
  const AppType app = AppType::Agy;
  store(app, card("m"));
  set_mode(app, std::nullopt, {"m"});
  int removals = 0;
  hooks().remove_stack_member = [&](AppType tool,
                                    const std::string& id) -> std::optional<std::string> {
    auto guard = switch_lock_acquire_blocking(ctx(), tool);
    ++removals;
    set_mode(tool, std::nullopt, {});
    EXPECT_EQ(id, "m");
    return std::nullopt;
  };
  auto deleting = std::async(std::launch::async, [&] { return delete_provider(ctx(), app, "m"); });
  auto deleted = finish(deleting);
  EXPECT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(row(app, "m"));
}

}  // namespace
}  // namespace tallowby::services::provider::testing
