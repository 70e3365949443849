#pragma once
// The C library allocator's arena count. By default glibc gives each thread that allocates
// under contention an arena of its own (up to eight per core), and every arena keeps freed
// memory for reuse; with many I/O and worker threads that is most of the resident size.

namespace tallowby::platform {

// Caps the arenas at `arenas` (mallopt M_ARENA_MAX); call before threads start. False when the
// allocator refused.
bool limit_malloc_arenas(int arenas = 2);

// Fixes the allocator's give-back thresholds. By default glibc returns the top of its heap to
// the system whenever more than 128 KiB lie free there and serves blocks above a moving
// threshold by their own mappings; a server that allocates and frees a request's buffers many
// times a second then shrinks and regrows its heap on every request, and each give-back makes
// the kernel flush the address translations of every core the process runs on. Here blocks up
// to 4 MiB come from the heap and the heap keeps up to 4 MiB free at its top. Call at start-up.
bool steady_malloc_thresholds();

}  // namespace tallowby::platform
