/*
 * Drives GenerationCache through get_or_load, lookup and advance, using loaders whose run counts
 * or returned values show whether an answer came from the cache or from a fresh load. The
 * single-threaded tests cover absent answers, changes during a load, loader errors, the clearing
 * of old or excess entries, exact keys and a failed insertion. The last one races four readers
 * against one writer, so its verdict is gathered in an atomic flag and checked after the joins.
 */
#include "core/generation_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tallowby::core {
namespace {

using CurrentProviderCache = GenerationCache<std::optional<std::string>>;

// Counts loader runs and answers what the "database" holds right now.
struct FakeDb {
  std::optional<std::string> current;
  int queries = 0;
  Result<std::optional<std::string>> load() {
    ++queries;
    return current;
  }
};

TEST(GenerationCache, CachesAnAbsentAnswerAndReloadsAfterAChange) {
  CurrentProviderCache cache;
  FakeDb db;  // the tool has no current provider
  auto load = [&] { return db.load(); };

  auto first = cache.get_or_load("claude", load);
  ASSERT_TRUE(first);
  // The outer result says the load succeeded, the inner nullopt says there is no provider. That
  // absence must count as a cached answer, or the second call would push queries to 2.
  EXPECT_EQ(*first, std::nullopt);
  auto second = cache.get_or_load("claude", load);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(db.queries, 1);

  // Another provider made current: the database advances the counter.
  db.current = "p2";
  cache.advance();
  // lookup wraps the value in another optional, so this nullopt means a miss. A cached absent
  // answer would be an engaged outer optional holding an empty one.
  EXPECT_EQ(cache.lookup("claude"), std::nullopt);
  auto third = cache.get_or_load("claude", load);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, std::optional<std::string>("p2"));
  EXPECT_EQ(db.queries, 2);
  ASSERT_TRUE(cache.lookup("claude").has_value());
  EXPECT_EQ(*cache.lookup("claude"), std::optional<std::string>("p2"));
}

TEST(GenerationCache, ChangeDuringLoadIsAnsweredButNotCached) {
  CurrentProviderCache cache;
  int queries = 0;
  auto racing_load = [&]() -> Result<std::optional<std::string>> {
    ++queries;
    // The loader calls back into the same cache, so get_or_load must not hold a lock that advance
    // needs while the loader runs.
    cache.advance();  // a row changed while the query ran
    return std::optional<std::string>("stale");
  };
  auto got = cache.get_or_load("codex", racing_load);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("stale"));
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_FALSE(cache.lookup("codex").has_value());
  (void)cache.get_or_load("codex", racing_load);
  EXPECT_EQ(queries, 2);
}

TEST(GenerationCache, LoaderErrorPassesThroughAndStoresNothing) {
  CurrentProviderCache cache;
  auto got = cache.get_or_load("gemini", []() -> Result<std::optional<std::string>> {
    return fail(AppError::database("database is locked"));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Database);
  EXPECT_EQ(got.error().text, "database is locked");
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(GenerationCache, StaleEntriesStayUntilTheNextInsertion) {
  GenerationCache<int> cache;
  auto one = [] { return Result<int>(1); };
  (void)cache.get_or_load("a", one);
  (void)cache.get_or_load("b", one);
  cache.advance();
  // Never returned, but still held.
  EXPECT_FALSE(cache.lookup("a").has_value());
  EXPECT_FALSE(cache.lookup("b").has_value());
  EXPECT_EQ(cache.entry_count(), 2u);
  (void)cache.get_or_load("c", one);
  // Inserting "c" drops both outdated entries first, so the count goes from 2 to 1, not 3.
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.lookup("c"), std::optional<int>(1));
}

TEST(GenerationCache, FullCacheStartsOverOnTheNextInsertion) {
  GenerationCache<int> cache;
  // Inserts k0 to k510, one short of the limit. The literals here and below assume kMaxEntries is
  // 512 and must change with it.
  for (int i = 0; i < static_cast<int>(GenerationCache<int>::kMaxEntries) - 1; ++i) {
    (void)cache.get_or_load("k" + std::to_string(i), [i] { return Result<int>(i); });
  }
  EXPECT_EQ(cache.entry_count(), 511u);
  (void)cache.get_or_load("k511", [] { return Result<int>(511); });
  EXPECT_EQ(cache.entry_count(), 512u);
  // Reaching the limit evicts nothing; only the insertion after it clears the map.
  EXPECT_EQ(cache.lookup("k0"), std::optional<int>(0));

  (void)cache.get_or_load("one-more", [] { return Result<int>(7); });
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_FALSE(cache.lookup("k0").has_value());
  EXPECT_EQ(cache.lookup("one-more"), std::optional<int>(7));
}

TEST(GenerationCache, KeysCompareExactly) {
  GenerationCache<std::string> cache;
  (void)cache.get_or_load("claude:Prov", [] { return Result<std::string>("upper"); });
  (void)cache.get_or_load("claude:prov", [] { return Result<std::string>("lower"); });
  EXPECT_EQ(cache.lookup("claude:Prov"), std::optional<std::string>("upper"));
  EXPECT_EQ(cache.lookup("claude:prov"), std::optional<std::string>("lower"));
  EXPECT_FALSE(cache.lookup("claude:PROV").has_value());
}

// A value whose copy fails on demand, to make an insertion fail inside the write lock.
struct Fragile {
  // Shared by all instances, so a test that sets it must also clear it.
  static inline bool fail_copies = false;
  int v = 0;
  explicit Fragile(int x) : v(x) {}
  Fragile(const Fragile& o) : v(o.v) {
    if (fail_copies) {
      throw std::runtime_error("copy failed");
    }
  }
  // Moves ignore the flag, so a loaded value can still reach the caller while copying it throws.
  Fragile(Fragile&&) noexcept = default;
  Fragile& operator=(const Fragile& o) {
    if (fail_copies) {
      throw std::runtime_error("copy failed");
    }
    v = o.v;
    return *this;
  }
  Fragile& operator=(Fragile&&) noexcept = default;
};

TEST(GenerationCache, FailedInsertionTurnsTheCacheOffButLoadsKeepWorking) {
  GenerationCache<Fragile> cache;
  int queries = 0;
  auto load = [&] {
    ++queries;
    return Result<Fragile>(Fragile(5));
  };
  ASSERT_TRUE(cache.get_or_load("a", load));
  Fragile::fail_copies = true;
  auto during = cache.get_or_load("b", load);
  // Cleared before the assertions, because a failing ASSERT_TRUE returns from the test and would
  // leave copies throwing.
  Fragile::fail_copies = false;
  ASSERT_TRUE(during);
  EXPECT_EQ(during->v, 5);
  EXPECT_TRUE(cache.failed());

  // "a" was cached before, yet every call now reads the database.
  EXPECT_FALSE(cache.lookup("a").has_value());
  ASSERT_TRUE(cache.get_or_load("a", load));
  ASSERT_TRUE(cache.get_or_load("a", load));
  // The loads are "a", "b", then "a" twice. A working cache would have stopped at 2.
  EXPECT_EQ(queries, 4);
}

TEST(GenerationCache, ConcurrentReadersAndInvalidationsNeverSeeAnOlderGeneration) {
  // Writers bump a version then advance; a reader that sees a value must see one loaded no
  // earlier than the generation it started from.
  GenerationCache<std::uint64_t> cache;
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> stale_seen{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // The bump must precede advance; otherwise a loader could store the old version under the
      // new generation.
      version.fetch_add(1);
      cache.advance();
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::uint64_t floor = version.load();
        auto got = cache.get_or_load("k", [&] { return Result<std::uint64_t>(version.load()); });
        // The margin of one covers a bump whose advance has not run yet. With floor 8 a cached 7
        // is still legitimate, but 6 is stale, since the single writer advanced after 7 before
        // bumping to 8.
        if (got && *got + 1 < floor) {
          stale_seen = true;
        }
      }
    });
  }
  // The writer sets stop as it ends, which lets the readers leave their loops and be joined.
  writer.join();
  for (auto& r : readers) {
    r.join();
  }
  EXPECT_FALSE(stale_seen);
}

}  // namespace
}  // namespace tallowby::core
