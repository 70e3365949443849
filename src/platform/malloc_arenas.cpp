#include "platform/malloc_arenas.hpp"

#include <malloc.h>

#include <cstddef>

// jemalloc's control interface, present only when jemalloc is linked in (the program and the
// benchmarks); null otherwise.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace tallowby::platform {

namespace {

bool jemalloc_present() { return mallctl != nullptr; }

bool start_jemalloc_background_purge() {
  // One purging thread is enough for the program's single arena.
  std::size_t one = 1;
  bool on = true;
  return mallctl("max_background_threads", nullptr, nullptr, &one, sizeof one) == 0 &&
         mallctl("background_thread", nullptr, nullptr, &on, sizeof on) == 0;
}

}  // namespace

bool limit_malloc_arenas(int arenas) {
  if (jemalloc_present()) {
    return true;
  }
  return mallopt(M_ARENA_MAX, arenas) == 1;
}

bool steady_malloc_thresholds() {
  if (jemalloc_present()) {
    return start_jemalloc_background_purge();
  }
  return mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024) == 1 &&
         mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024) == 1 && mallopt(M_TOP_PAD, 512 * 1024) == 1;
}

}  // namespace tallowby::platform
