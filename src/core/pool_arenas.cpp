#include "core/pool_arenas.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

// jemalloc's control interface, present only when jemalloc is linked in (the program and the
// benchmarks); null otherwise.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace tallowby::core {

namespace {

constexpr unsigned kMaxPoolArenas = 16;

const std::vector<unsigned>& pool_arena_ids() {
  static const std::vector<unsigned> ids = [] {
    std::vector<unsigned> made;
    if (!jemalloc_present()) {
      return made;
    }
    const unsigned want = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxPoolArenas);
    for (unsigned i = 0; i < want; ++i) {
      unsigned id = 0;
      std::size_t len = sizeof id;
      if (mallctl("arenas.create", &id, &len, nullptr, 0) != 0) {
        break;  // fewer arenas: the threads share those made
      }
      made.push_back(id);
    }
    return made;
  }();
  return ids;
}

std::atomic<unsigned> g_next_pool_arena{0};

}  // namespace

int malloc_ctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
               std::size_t newlen) {
  if (!jemalloc_present()) {
    return ENOENT;
  }
  return mallctl(name, oldp, oldlenp, newp, newlen);
}

bool jemalloc_present() { return mallctl != nullptr; }

std::optional<unsigned> enter_pool_arena() {
  const auto& ids = pool_arena_ids();
  if (ids.empty()) {
    return std::nullopt;
  }
  unsigned id = ids[g_next_pool_arena.fetch_add(1, std::memory_order_relaxed) % ids.size()];
  if (mallctl("thread.arena", nullptr, nullptr, &id, sizeof id) != 0) {
    return std::nullopt;
  }
  return id;
}

std::optional<unsigned> current_arena() {
  unsigned id = 0;
  std::size_t len = sizeof id;
  if (malloc_ctl("thread.arena", &id, &len, nullptr, 0) != 0) {
    return std::nullopt;
  }
  return id;
}

void return_to_arena(unsigned id) {
  (void)malloc_ctl("thread.arena", nullptr, nullptr, &id, sizeof id);
}

void release_pool_arena_pages() {
  for (unsigned id : pool_arena_ids()) {
    const std::string name = fmt::format("arena.{}.purge", id);
    (void)mallctl(name.c_str(), nullptr, nullptr, nullptr, 0);
  }
}

void release_unused_pages() {
  if (!jemalloc_present()) {
    ::malloc_trim(0);
    return;
  }
  // 4096 is jemalloc's MALLCTL_ARENAS_ALL: every arena at once.
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace tallowby::core
