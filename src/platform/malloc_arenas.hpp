#pragma once
// The C library allocator's arena count. By default glibc gives each thread that allocates
// under contention an arena of its own (up to eight per core), and every arena keeps freed
// memory for reuse; with many I/O and worker threads that is most of the resident size.

namespace tallowby::platform {

// Caps the arenas at `arenas` (mallopt M_ARENA_MAX); call before threads start. False when the
// allocator refused.
bool limit_malloc_arenas(int arenas = 2);

}  // namespace tallowby::platform
