#pragma once
// Heap figures of the running benchmark from its allocator (jemalloc, linked into every
// benchmark): the memory a piece of work holds as a multiple of the body it works on.

#include <jemalloc/jemalloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallowby::bench {

// Bytes the program holds allocated (the allocator's statistics, refreshed first).
inline std::size_t heap_in_use() {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof(allocated);
  mallctl("stats.allocated", &allocated, &size, nullptr, 0);
  return allocated;
}

// The most heap `work(body, mark)` holds at any call of `mark()`, over the body's size.
template <class Work>
double factor_of(std::string_view body, Work work) {
  // Blocks kept in the thread's cache do not show in the statistics: the work runs without it.
  bool cached = true;
  bool off = false;
  std::size_t size = sizeof(cached);
  mallctl("thread.tcache.enabled", &cached, &size, &off, sizeof(off));
  const std::size_t before = heap_in_use();
  std::size_t peak = 0;
  work(body, [&] {
    const std::size_t now = heap_in_use();
    peak = std::max(peak, now > before ? now - before : 0);
  });
  mallctl("thread.tcache.enabled", nullptr, nullptr, &cached, sizeof(cached));
  return static_cast<double>(peak) / static_cast<double>(body.size());
}

}  // namespace tallowby::bench
