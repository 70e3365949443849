#pragma once
// Reads and parses a list of files on a pool of workers and writes them on the calling thread,
// in list order. Each file is prepared whole by one worker (so everything that depends on the
// order of a file's lines stays within one thread), and the writer receives the prepared files
// strictly in the order of the list, several at a time, so it can put many files into one
// transaction while the workers read on, and so every check against rows written before gives
// the same answer as a pass over the files one after the other. Used by the session-usage
// importers (Claude Code, Codex), the session list and the session content index build. The
// workers allocate in the pools' arenas (core/pool_arenas.hpp), not in the program's one.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/pool_arenas.hpp"

namespace tallowby::core {

struct FilePipelineOptions {
  // Worker threads; 0 means one per core.
  std::size_t workers = 0;
  // How many files the workers may prepare ahead of the writer (bounds the memory held).
  std::size_t window = 1024;
  // The writer takes up to this much weight (rows) at a time...
  std::size_t batch_weight = 5000;
  // ...and waits this long for more once it has some, before it writes what it has.
  std::chrono::milliseconds linger{50};
  // For a benchmark's reading-and-parsing figure: a writer that honours it counts what it
  // would write instead of writing (nothing is written).
  bool dry_run = false;
};

// The workers used for `files` files.
inline std::size_t file_pipeline_workers(const FilePipelineOptions& o, std::size_t files) {
  std::size_t n = o.workers;
  if (n == 0) {
    n = std::max<unsigned>(1, std::thread::hardware_concurrency());
  }
  return std::max<std::size_t>(1, std::min(n, files));
}

// `prepare(i)` runs on a worker for every i below `count` and must not throw (a fault there is
// turned into an item by `fault(i)`); `weight(item)` is the item's share of a batch;
// `write(first, items)` runs on the calling thread with consecutive items, the first of which
// is number `first`, in list order. Returns when every item was written.
template <class Item, class Prepare, class Fault, class Weight, class Write>
void run_file_pipeline(std::size_t count, const FilePipelineOptions& options, Prepare&& prepare,
                       Fault&& fault, Weight&& weight, Write&& write) {
  if (count == 0) {
    return;
  }
  const std::size_t window = std::max<std::size_t>(1, options.window);
  // Everything below is guarded by `mu`.
  std::mutex mu;
  std::condition_variable ready;   // a slot was filled
  std::condition_variable room;    // the writer took slots
  std::vector<std::optional<Item>> ring(window);
  std::size_t next_claim = 0;
  std::size_t next_write = 0;
  std::size_t room_waiters = 0;  // workers waiting for the writer to take slots

  auto work = [&] {
    // Parsing side by side in the program's one arena, the workers would queue for its locks.
    (void)enter_pool_arena();
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lk(mu);
        ++room_waiters;
        room.wait(lk, [&] { return next_claim >= count || next_claim < next_write + window; });
        --room_waiters;
        if (next_claim >= count) {
          return;
        }
        i = next_claim++;
      }
      std::optional<Item> item;
      try {
        item.emplace(prepare(i));
      } catch (...) {
        item.emplace(fault(i));
      }
      bool wake = false;
      {
        std::lock_guard lk(mu);
        ring[i % window] = std::move(item);
        wake = i == next_write;  // the writer waits for no other slot
      }
      if (wake) {
        ready.notify_one();
      }
    }
  };
  const std::size_t workers = file_pipeline_workers(options, count);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t t = 0; t < workers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers; the writer prepares the rest itself if none started
    }
  }
  if (threads.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<Item> one;
      try {
        one.push_back(prepare(i));
      } catch (...) {
        one.push_back(fault(i));
      }
      write(i, one);
    }
    return;
  }

  // Stops the workers and joins them however the writer leaves (a throwing `write` included).
  struct Joiner {
    std::vector<std::thread>& threads;
    std::mutex& mu;
    std::condition_variable& room;
    std::size_t& next_claim;
    std::size_t count;
    ~Joiner() {
      {
        std::lock_guard lk(mu);
        next_claim = count;
      }
      room.notify_all();
      for (auto& t : threads) {
        t.join();
      }
      release_pool_arena_pages();
    }
  } joiner{threads, mu, room, next_claim, count};

  std::vector<Item> batch;
  while (next_write < count) {
    batch.clear();
    std::size_t first = 0;
    {
      std::unique_lock lk(mu);
      first = next_write;
      ready.wait(lk, [&] { return ring[next_write % window].has_value(); });
      std::size_t taken_weight = 0;
      auto take_ready = [&] {
        while (next_write < count && ring[next_write % window].has_value() &&
               taken_weight < options.batch_weight) {
          auto& slot = ring[next_write % window];
          taken_weight += std::max<std::size_t>(1, weight(*slot));
          batch.push_back(std::move(*slot));
          slot.reset();
          ++next_write;
        }
      };
      take_ready();
      // A little patience for a fuller batch: the workers are usually just behind.
      const auto until = std::chrono::steady_clock::now() + options.linger;
      while (next_write < count && taken_weight < options.batch_weight) {
        if (room_waiters > 0) {
          room.notify_all();
        }
        if (!ready.wait_until(lk, until, [&] { return ring[next_write % window].has_value(); })) {
          break;
        }
        take_ready();
      }
    }
    bool waiters = false;
    {
      std::lock_guard lk(mu);
      waiters = room_waiters > 0;
    }
    if (waiters) {
      room.notify_all();
    }
    write(first, batch);
  }
}

}  // namespace tallowby::core
