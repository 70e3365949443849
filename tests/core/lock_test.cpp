#include "core/lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tallowby::core {
namespace {

struct Logged {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const Logged&) const = default;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_capture([this](log::Level l, std::string_view t, std::string_view m) {
      logged_.push_back({l, std::string(t), std::string(m)});
    });
  }
  void TearDown() override { log::set_capture({}); }

  // Leaves `g` poisoned after a holder that updated the value, then threw.
  template <class G, class Write>
  void poison(G& g, Write write) {
    EXPECT_THROW(write(g,
                       [](auto& v) {
                         v = 5;
                         throw std::runtime_error("holder failed");
                       }),
                 std::runtime_error);
    EXPECT_TRUE(g.is_poisoned());
  }

  std::vector<Logged> logged_;
};

const auto kWriteGuarded = [](Guarded<int>& g, auto fn) { return g.with_lock(fn); };
const auto kWriteShared = [](SharedGuarded<int>& g, auto fn) { return g.with_write(fn); };

TEST_F(LockTest, TakeOverKeepsTheLastValueAndWarnsOnce) {
  Guarded<int> g(1);
  poison(g, kWriteGuarded);
  auto r = g.with_lock([](int& v) { return v; }, Poison::TakeOver, "tallowby_lib::database");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_THAT(logged_, ::testing::ElementsAre(Logged{log::Level::Warn, "tallowby_lib::database",
                                                     "lock poisoned, taking over"}));
  ASSERT_TRUE(g.with_lock([](int& v) { ++v; }));
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(LockTest, FailPolicyAnswersLockErrorUntilReset) {
  Guarded<int> g(1);
  poison(g, kWriteGuarded);
  bool ran = false;
  auto r = g.with_lock([&](int&) { ran = true; }, Poison::Fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Lock);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(g.is_poisoned());
  EXPECT_TRUE(logged_.empty());

  g.reset(0);
  EXPECT_EQ(g.with_lock([](int& v) { return v; }, Poison::Fail).value(), 0);
}

TEST_F(LockTest, TakeOverRunsTheRepairStepFirst) {
  Guarded<std::vector<std::string>> g;
  g.set_take_over_repair([](std::vector<std::string>& v) { v.push_back("rolled back"); });
  EXPECT_THROW(g.with_lock([](auto& v) {
    v.push_back("begin");
    throw std::runtime_error("x");
  }),
               std::runtime_error);
  auto seen = g.with_lock([](auto& v) { return v; });
  EXPECT_THAT(seen.value(), ::testing::ElementsAre("begin", "rolled back"));
  // Not poisoned any more: the repair does not run again.
  EXPECT_EQ(g.with_lock([](auto& v) { return v.size(); }).value(), 2u);
}

TEST_F(LockTest, SectionResultsAreNotNested) {
  Guarded<int> g(3);
  Result<int> ok = g.with_lock([](int& v) -> Result<int> { return v * 2; });
  EXPECT_EQ(ok.value(), 6);
  Result<int> err =
      g.with_lock([](int&) -> Result<int> { return fail(AppError::message("nope")); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, ErrorKind::Message);
  // An error answered by the section is not a failure of the holder.
  EXPECT_FALSE(g.is_poisoned());
  Status done = g.with_lock([](int& v) { v = 0; });
  EXPECT_TRUE(done);
}

TEST_F(LockTest, SharedLockIsPoisonedByWritersOnly) {
  SharedGuarded<int> g(1);
  EXPECT_THROW(g.with_read([](const int&) -> int { throw std::runtime_error("reader"); }),
               std::runtime_error);
  EXPECT_FALSE(g.is_poisoned());

  poison(g, kWriteShared);
  auto failed = g.with_read([](const int& v) { return v; }, Poison::Fail);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Lock);
  EXPECT_FALSE(g.with_write([](int&) {}, Poison::Fail));

  auto taken =
      g.with_read([](const int& v) { return v; }, Poison::TakeOver, "tallowby_lib::settings");
  EXPECT_EQ(taken.value(), 5);
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_THAT(logged_, ::testing::ElementsAre(Logged{log::Level::Warn, "tallowby_lib::settings",
                                                     "lock poisoned, taking over"}));
  g.with_write([](int& v) { v = 9; }).value();
  EXPECT_EQ(g.with_read([](const int& v) { return v; }, Poison::Fail).value(), 9);
}

}  // namespace
}  // namespace tallowby::core
