#pragma once
// Allocation arenas of their own for the threads of the pools that read and parse in parallel
// (the file pipeline and its kind). The program runs jemalloc with one arena, which keeps the
// proxy's thread-per-connection memory low; a pool as wide as the machine parsing into that one
// arena spends more time waiting for the arena's locks than parsing. A pool thread moves itself
// to one of a few arenas made for the pools, the proxy's threads stay on the first, and the
// pool's owner hands the pools' unused pages back once its job is done.
// Without jemalloc (the tests' glibc malloc, which gives contending threads arenas of their
// own anyway) every call here does nothing.

#include <cstddef>
#include <optional>

namespace tallowby::core {

// jemalloc's control call (mallctl) when jemalloc serves this process; ENOENT otherwise.
int malloc_ctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
               std::size_t newlen);
bool jemalloc_present();

// Moves the calling thread's allocations to one of the pool arenas (made on first use, one per
// core up to 16, shared round robin by the pools' threads). The arena's number, or none when
// there is no jemalloc or it refused (the thread then stays where it was).
std::optional<unsigned> enter_pool_arena();

// The arena the calling thread allocates from; none without jemalloc.
std::optional<unsigned> current_arena();
// Moves the calling thread back to an arena it allocated from before (`current_arena`).
void return_to_arena(unsigned id);

// Gives the pool arenas' unused pages back to the system at once (the pool's blocks still in
// use stay). For the owner of a pool once its workers have ended.
void release_pool_arena_pages();

// Gives every arena's unused pages back to the system at once (glibc's malloc_trim without
// jemalloc): for a large answer or body once it is gone, whose pages would otherwise stay
// resident until the allocator's own decay reaches them.
void release_unused_pages();

}  // namespace tallowby::core
