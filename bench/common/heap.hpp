#pragma once
// Heap figures of the running benchmark from glibc's allocator: the memory a piece of work holds
// as a multiple of the body it works on.

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tallowby::bench {

// Bytes the allocator holds for the program (small blocks and mapped ones).
inline std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The most heap `work(body, mark)` holds at any call of `mark()`, over the body's size.
template <class Work>
double factor_of(std::string_view body, Work work) {
  malloc_trim(0);
  const std::size_t before = heap_in_use();
  std::size_t peak = 0;
  work(body, [&] {
    const std::size_t now = heap_in_use();
    peak = std::max(peak, now > before ? now - before : 0);
  });
  return static_cast<double>(peak) / static_cast<double>(body.size());
}

}  // namespace tallowby::bench
