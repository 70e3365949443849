#pragma once
// A VFS over SQLite's default one that writes a transaction's write-ahead-log frames with one
// system call instead of two per page. SQLite writes each frame as its 24-byte header and then
// its page, each with its own pwrite; a one-row insert that touches the log's table, its eight
// indexes and a derived table writes some twenty of them per commit. Here the consecutive writes
// to a -wal file gather in memory and go to the file together, before anything can read them:
// - when the frame that commits the transaction is complete (its header carries the database
//   size, which only a commit frame does), so the file holds every committed frame before
//   SQLite publishes the commit to other connections;
// - before any read, sync, truncate, size query or file control on that file, and before a
//   write that does not continue the gathered bytes;
// - when the gathered bytes reach the buffer's size, and on close.
// A write before the furthest point written since the log last started again (a frame's page
// written a second time, the checksums rewritten at a commit) goes to the file at once, as does
// a write that cannot be placed within the frame layout (the log's header not readable, a
// header cut by the end of a write). Nothing else differs from the default VFS: the same files,
// bytes and syncs, in the same order relative to each sync and each read.

#include <cstddef>

namespace tallowby::database {

// The name under which the VFS is registered (once, on first use; not as the default).
const char* wal_write_buffer_vfs();

// Bytes a -wal file may gather before they are written (the default VFS writes less than
// 128 KiB per call).
inline constexpr std::size_t kWalWriteBufferBytes = 120 * 1024;

}  // namespace tallowby::database
