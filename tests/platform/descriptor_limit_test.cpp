#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tallowby::platform {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = raise_descriptor_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(raised.has_value()) << raised.error().display();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(saved.rlim_max));
}

TEST(DescriptorLimit, ReadsTheSoftLimitInForce) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 300);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t read = descriptor_limit();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(read, static_cast<std::uint64_t>(lowered.rlim_cur));
}

TEST(DescriptorLimit, ListenersShareWhatTheReserveLeaves) {
  struct Case {
    std::uint64_t limit;
    std::size_t proxy;
    std::size_t bridge;
  };
  const Case cases[] = {
      {64, 4, 4},             // nothing beyond the reserve: the floor
      {256, 72, 48},          // a low hard limit
      {1024, 288, 192},       // the usual soft limit
      {1u << 20, 4096, 256},  // a raised limit: the ceilings
  };
  for (const Case& c : cases) {
    const std::size_t proxy = connection_cap(Listener::Proxy, c.limit);
    const std::size_t bridge = connection_cap(Listener::Bridge, c.limit);
    EXPECT_EQ(proxy, c.proxy) << c.limit;
    EXPECT_EQ(bridge, c.bridge) << c.limit;
    if (c.limit > 64) {
      // Two descriptors per proxy connection, one per bridge connection, and room left over.
      EXPECT_LE(2 * proxy + bridge + 64, c.limit) << c.limit;
    }
  }
}

}  // namespace
}  // namespace tallowby::platform
