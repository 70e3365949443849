// The parsing pools' threads allocate in arenas of their own, away from the arena the runtime's
// threads (the proxy's connections among them) share. This test executable runs with the
// program's allocator and its settings.

#include "core/pool_arenas.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/file_pipeline.hpp"
#include "core/runtime.hpp"

namespace tallowby::core {
namespace {

std::optional<unsigned> arena_on(boost::asio::any_io_executor ex) {
  std::promise<std::optional<unsigned>> seen;
  boost::asio::post(ex, [&] { seen.set_value(current_arena()); });
  return seen.get_future().get();
}

TEST(PoolArenas, PipelineWorkersAllocateOutsideTheRuntimeThreadsArena) {
  ASSERT_TRUE(jemalloc_present());
  runtime::Runtime rt(2, 2);
  const auto io_arena = arena_on(rt.io_executor());
  const auto blocking_arena = arena_on(rt.blocking_pool().get_executor());
  ASSERT_TRUE(io_arena.has_value());
  EXPECT_EQ(io_arena, blocking_arena);

  std::mutex mu;  // guards `pool_arenas`
  std::set<unsigned> pool_arenas;
  std::vector<int> written;
  run_file_pipeline<int>(
      64, FilePipelineOptions{.workers = 4, .window = 8, .linger = std::chrono::milliseconds(0)},
      [&](std::size_t i) {
        const auto arena = current_arena();
        std::lock_guard lk(mu);
        pool_arenas.insert(arena.value_or(*io_arena));
        return static_cast<int>(i);
      },
      [](std::size_t i) { return -static_cast<int>(i); },
      [](int) { return std::size_t{1}; },
      [&](std::size_t, std::vector<int>& batch) {
        written.insert(written.end(), batch.begin(), batch.end());
      });

  ASSERT_EQ(written.size(), 64u);
  ASSERT_FALSE(pool_arenas.empty());
  EXPECT_EQ(pool_arenas.count(*io_arena), 0u);
  // The owner that ran the pool stays where it was.
  EXPECT_EQ(current_arena(), io_arena);
  // And so do the runtime's threads after a pool ran.
  EXPECT_EQ(arena_on(rt.io_executor()), io_arena);
}

}  // namespace
}  // namespace tallowby::core
