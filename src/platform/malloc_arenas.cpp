#include "platform/malloc_arenas.hpp"

#include <malloc.h>

#include <cstddef>

#include "core/pool_arenas.hpp"

namespace tallowby::platform {

namespace {

bool start_jemalloc_background_purge() {
  // One purging thread is enough for the program's arena and the parsing pools' few.
  std::size_t one = 1;
  bool on = true;
  return core::malloc_ctl("max_background_threads", nullptr, nullptr, &one, sizeof one) == 0 &&
         core::malloc_ctl("background_thread", nullptr, nullptr, &on, sizeof on) == 0;
}

}  // namespace

bool limit_malloc_arenas(int arenas) {
  if (core::jemalloc_present()) {
    return true;
  }
  return mallopt(M_ARENA_MAX, arenas) == 1;
}

bool steady_malloc_thresholds() {
  if (core::jemalloc_present()) {
    return start_jemalloc_background_purge();
  }
  return mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024) == 1 &&
         mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024) == 1 && mallopt(M_TOP_PAD, 512 * 1024) == 1;
}

}  // namespace tallowby::platform
