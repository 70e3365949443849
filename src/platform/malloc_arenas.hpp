#pragma once
// The C library allocator's arena count and give-back rules, set once at start-up by the entry
// (and the benchmarks that stand in for it). The program allocates through jemalloc; the tests
// keep glibc's malloc, so each call configures whichever of the two serves this process.

namespace tallowby::platform {

// Caps glibc's arenas at `arenas` (mallopt M_ARENA_MAX); call before threads start. By default
// glibc gives each thread that allocates under contention an arena of its own (up to eight per
// core), and every arena keeps freed memory for reuse. jemalloc's arena count is part of its
// start-up settings (src/app/allocator_conf.cpp). False when the allocator refused.
bool limit_malloc_arenas(int arenas = 2);

// Fixes when freed memory goes back to the system.
// glibc: by default it returns the top of its heap whenever more than 128 KiB lie free there and
// serves blocks above a moving threshold by their own mappings; a server that allocates and frees
// a request's buffers many times a second then shrinks and regrows its heap on every request, and
// each give-back makes the kernel flush the address translations of every core the process runs
// on. Here blocks up to 4 MiB come from the heap and the heap keeps up to 4 MiB free at its top.
// jemalloc: freed pages are given back after a decay time, but without its background thread
// the decay only advances while some thread allocates, on that thread, inside a request; a proxy
// that goes idle after a burst then keeps the burst's pages for good. The background thread
// gives them back on its own time, off the request path. Call at start-up, before the threads
// that serve requests exist.
bool steady_malloc_thresholds();

}  // namespace tallowby::platform
