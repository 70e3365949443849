/*
 * Gathers SQLite's consecutive appends to the write-ahead log in memory and passes them to the
 * default VFS in fewer, larger writes. wal_write_buffer_vfs registers a copy of the default VFS
 * whose xOpen wraps log files only; other files are opened by the default VFS directly.
 * buffered_write appends to the buffer while offsets follow on, and reads the frame headers
 * passing through to notice a commit. Calls that depend on the file's content or size flush the
 * buffer first, so within one handle the file looks as if nothing had been held back.
 */
#include "database/wal_write_buffer.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tallowby::database {
namespace {

constexpr std::int64_t kWalHeaderBytes = 32;
constexpr std::int64_t kFrameHeaderBytes = 24;
// Bytes 4 to 7 of a frame header: the database size after the commit, zero unless the frame
// commits a transaction.
constexpr std::int64_t kCommitFieldEnd = 8;

struct WalBufferFile {
  sqlite3_file base;   // pMethods: kWalBufferMethods once open
  sqlite3_file* real;  // the default VFS's file, in the same allocation after this one
  unsigned char* buf;  // kWalWriteBufferBytes, taken at the first gathered write
  std::int64_t buf_off;
  std::int64_t buf_len;
  // The end of a commit frame whose header is gathered (-1: none): reaching it writes all.
  std::int64_t commit_end;
  // The end of the furthest write since the log last started again: a write before it
  // rewrites frames (checksums, a page written twice) and goes to the file at once.
  std::int64_t high_water;
  std::int64_t page_size;  // 0 until known from the log's header
};

// The wrapper's size rounded up to a multiple of 16, so that the default VFS's file behind it is
// aligned: 64 stays 64, 72 would become 80.
constexpr std::size_t kRealOffset = (sizeof(WalBufferFile) + 15) & ~static_cast<std::size_t>(15);

sqlite3_vfs* g_default = nullptr;
sqlite3_vfs g_vfs;

WalBufferFile* as_buffered(sqlite3_file* f) { return reinterpret_cast<WalBufferFile*>(f); }

// Reads the big-endian page size at bytes 8 to 11 of the log's header: 00 00 10 00 gives 4096.
// Anything but a power of two from 512 to 65536 gives 0, which turns gathering off in
// buffered_write.
std::int64_t page_size_of_header(const unsigned char* h) {
  const std::uint32_t v = (static_cast<std::uint32_t>(h[8]) << 24) |
                          (static_cast<std::uint32_t>(h[9]) << 16) |
                          (static_cast<std::uint32_t>(h[10]) << 8) | h[11];
  const std::int64_t size = v == 1 ? 65536 : static_cast<std::int64_t>(v);
  const bool power_of_two = size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
  return power_of_two ? size : 0;
}

int flush(WalBufferFile* f) {
  if (f->buf_len == 0) {
    return SQLITE_OK;
  }
  const int rc =
      f->real->pMethods->xWrite(f->real, f->buf, static_cast<int>(f->buf_len), f->buf_off);
  f->buf_len = 0;
  f->commit_end = -1;
  return rc;
}

// Flushes first, so that writes reach the file in the order SQLite made them.
int write_through(WalBufferFile* f, const void* data, int n, sqlite3_int64 off) {
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  return f->real->pMethods->xWrite(f->real, data, n, off);
}

// The file is closed and the buffer freed even when the flush fails; the flush's error is then the
// one reported.
int buffered_close(sqlite3_file* file) {
  WalBufferFile* f = as_buffered(file);
  const int flushed = flush(f);
  const int closed = f->real->pMethods->xClose(f->real);
  std::free(f->buf);
  f->buf = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

int buffered_read(sqlite3_file* file, void* out, int n, sqlite3_int64 off) {
  WalBufferFile* f = as_buffered(file);
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  return f->real->pMethods->xRead(f->real, out, n, off);
}

int buffered_write(sqlite3_file* file, const void* data, int n, sqlite3_int64 off) {
  WalBufferFile* f = as_buffered(file);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::int64_t end = off + n;
  if (off == 0 && n >= kWalHeaderBytes) {
    // The log starts again: frames follow from its header on.
    f->page_size = page_size_of_header(bytes);
    f->high_water = 0;
  }
  // A log that already had content when it was opened: its header is read back from the file. If
  // that fails, the size stays 0 and this write goes straight through.
  if (f->page_size == 0 && off > 0) {
    unsigned char header[kWalHeaderBytes];
    if (buffered_read(file, header, sizeof header, 0) == SQLITE_OK) {
      f->page_size = page_size_of_header(header);
    }
  }
  // Decided before high_water is raised below; afterwards every non-empty write would start before
  // it and count as a rewrite.
  const bool rewrite = off < f->high_water;
  if (end > f->high_water) {
    f->high_water = end;
  }
  if (f->page_size == 0 || rewrite || n > static_cast<int>(kWalWriteBufferBytes)) {
    return write_through(f, data, n, off);
  }
  // The buffer holds one unbroken range, so a gap, a step back or a lack of room empties it first.
  if (f->buf_len > 0 && (off != f->buf_off + f->buf_len ||
                         f->buf_len + n > static_cast<std::int64_t>(kWalWriteBufferBytes))) {
    if (const int rc = flush(f); rc != SQLITE_OK) {
      return rc;
    }
  }
  if (f->buf == nullptr) {
    f->buf = static_cast<unsigned char*>(std::malloc(kWalWriteBufferBytes));
    // Without memory for the buffer the write still succeeds, only ungathered.
    if (f->buf == nullptr) {
      return write_through(f, data, n, off);
    }
  }
  if (f->buf_len == 0) {
    f->buf_off = off;
  }
  std::memcpy(f->buf + f->buf_len, data, static_cast<std::size_t>(n));
  f->buf_len += n;
  // Frame headers whose first eight bytes this write touches: a commit field it holds whole is
  // read; one it holds only in part cannot be read, and everything goes to the file now.
  const std::int64_t frame = kFrameHeaderBytes + f->page_size;
  bool unsure = false;
  if (end > kWalHeaderBytes) {
    // The lowest header start whose first eight bytes can still reach into this write; the loop
    // begins at the first header at or after it. With 4096-byte pages a frame takes 4120 bytes, so
    // a write at 4152 gives from = 4145, which rounds up to one whole frame and h = 4152, the
    // second header.
    const std::int64_t from = off - kCommitFieldEnd + 1;
    std::int64_t h = kWalHeaderBytes;
    if (from > kWalHeaderBytes) {
      h += (from - kWalHeaderBytes + frame - 1) / frame * frame;
    }
    for (; h < end; h += frame) {
      if (h < off || h + kCommitFieldEnd > end) {
        unsure = true;
        continue;
      }
      const unsigned char* field = bytes + (h - off) + 4;
      // Any non-zero byte marks a commit; the byte order does not matter for that. A commit header
      // at 4152 sets commit_end to 8272, the end of its page.
      if ((field[0] | field[1] | field[2] | field[3]) != 0) {
        f->commit_end = h + frame;
      }
    }
  }
  // A gathered commit frame is written as soon as its last byte is here, since other connections
  // read the file and not this buffer. In the example, the page written at 4176 with 4096 bytes
  // ends at 8272 and triggers the flush.
  if (unsure || (f->commit_end >= 0 && f->buf_off + f->buf_len >= f->commit_end)) {
    return flush(f);
  }
  return SQLITE_OK;
}

int buffered_truncate(sqlite3_file* file, sqlite3_int64 size) {
  WalBufferFile* f = as_buffered(file);
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  // Bytes past the new end no longer exist, so later writes there are appends again and may be
  // gathered.
  if (f->high_water > size) {
    f->high_water = size;
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int buffered_sync(sqlite3_file* file, int flags) {
  WalBufferFile* f = as_buffered(file);
  // The gathered bytes must be in the file before the sync, or it would not cover them.
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  return f->real->pMethods->xSync(f->real, flags);
}

int buffered_file_size(sqlite3_file* file, sqlite3_int64* size) {
  WalBufferFile* f = as_buffered(file);
  // Gathered bytes count towards the size SQLite is told.
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  return f->real->pMethods->xFileSize(f->real, size);
}

int buffered_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = as_buffered(file)->real;
  return real->pMethods->xLock(real, level);
}

int buffered_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = as_buffered(file)->real;
  return real->pMethods->xUnlock(real, level);
}

int buffered_check_reserved(sqlite3_file* file, int* out) {
  sqlite3_file* real = as_buffered(file)->real;
  return real->pMethods->xCheckReservedLock(real, out);
}

int buffered_file_control(sqlite3_file* file, int op, void* arg) {
  WalBufferFile* f = as_buffered(file);
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int buffered_sector_size(sqlite3_file* file) {
  sqlite3_file* real = as_buffered(file)->real;
  return real->pMethods->xSectorSize(real);
}

int buffered_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = as_buffered(file)->real;
  return real->pMethods->xDeviceCharacteristics(real);
}

// The log file itself has no shared memory (its database file has); these forward all the same.
int buffered_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = as_buffered(file)->real;
  // Version 1 method tables end before the shared-memory members, so the version is checked before
  // the pointer is read; the same holds for the functions below.
  if (real->pMethods->iVersion < 2) {
    return SQLITE_IOERR_SHMMAP;
  }
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int buffered_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = as_buffered(file)->real;
  if (real->pMethods->iVersion < 2) {
    return SQLITE_IOERR_SHMLOCK;
  }
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void buffered_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = as_buffered(file)->real;
  if (real->pMethods->iVersion >= 2) {
    real->pMethods->xShmBarrier(real);
  }
}

int buffered_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* real = as_buffered(file)->real;
  if (real->pMethods->iVersion < 2) {
    return SQLITE_OK;
  }
  return real->pMethods->xShmUnmap(real, remove);
}

int buffered_fetch(sqlite3_file* file, sqlite3_int64 off, int n, void** out) {
  WalBufferFile* f = as_buffered(file);
  *out = nullptr;
  // The null left in out tells SQLite to use xRead instead of a mapping.
  if (f->real->pMethods->iVersion < 3) {
    return SQLITE_OK;
  }
  // A mapping shows the file's content, so the gathered bytes have to be there first.
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  return f->real->pMethods->xFetch(f->real, off, n, out);
}

int buffered_unfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  sqlite3_file* real = as_buffered(file)->real;
  if (real->pMethods->iVersion < 3) {
    return SQLITE_OK;
  }
  return real->pMethods->xUnfetch(real, off, p);
}

// Offers version 3 whatever the real file supports; the shared-memory and fetch functions check
// the real version themselves.
const sqlite3_io_methods kWalBufferMethods = {
    3,
    &buffered_close,
    &buffered_read,
    &buffered_write,
    &buffered_truncate,
    &buffered_sync,
    &buffered_file_size,
    &buffered_lock,
    &buffered_unlock,
    &buffered_check_reserved,
    &buffered_file_control,
    &buffered_sector_size,
    &buffered_device_characteristics,
    &buffered_shm_map,
    &buffered_shm_lock,
    &buffered_shm_barrier,
    &buffered_shm_unmap,
    &buffered_fetch,
    &buffered_unfetch,
};

int buffered_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    // Every other file is the default VFS's own, in place.
    return g_default->xOpen(g_default, name, file, flags, out_flags);
  }
  WalBufferFile* f = as_buffered(file);
  std::memset(f, 0, sizeof *f);
  // The real file lives in the tail of the block SQLite allocated, for which szOsFile is enlarged
  // at registration.
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->commit_end = -1;
  const int rc = g_default->xOpen(g_default, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // An open that failed may still have set the methods, and SQLite's VFS contract then asks for
    // xClose. It is done here because clearing the wrapper's own pMethods keeps SQLite from
    // closing the wrapper.
    if (f->real->pMethods != nullptr) {
      f->real->pMethods->xClose(f->real);
    }
    f->base.pMethods = nullptr;
    return rc;
  }
  f->base.pMethods = &kWalBufferMethods;
  return SQLITE_OK;
}

}  // namespace

const char* wal_write_buffer_vfs() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    g_default = sqlite3_vfs_find(nullptr);
    if (g_default == nullptr) {
      return;
    }
    // Copying keeps the default's other methods and its application data; only the fields set
    // below differ.
    g_vfs = *g_default;
    g_vfs.pNext = nullptr;
    // SQLite allocates this many bytes for each file, enough for the wrapper and the real file
    // behind it.
    g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_default->szOsFile;
    g_vfs.zName = "tallowby-wal-buffer";
    g_vfs.xOpen = &buffered_open;
    // The 0 leaves the default VFS as it is: a connection uses this one only when opened with its
    // name. If registration fails, the name stays null.
    if (sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK) {
      name = g_vfs.zName;
    }
  });
  return name;  // none: the default VFS
}

}  // namespace tallowby::database
