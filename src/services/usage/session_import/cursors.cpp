/*
 * Keeps track of how far each session log has been imported and reads what lies beyond that point.
 * A run loads the cursor rows into one map; a log's size and time, and the fingerprint of the
 * bytes before its stored offset, can then be compared with its row. LogLineReader hands out lines
 * from one growing buffer and advances its position only past terminated lines, so that position
 * can be stored as the next byte offset. The writers replace a row by its path, on a held
 * connection or under a lock they take themselves.
 */
#include "services/usage/session_import/cursors.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <chrono>
#include <cstring>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"

namespace tallowby::services::usage::session_import {
namespace {

// 1 MiB: the most that one read asks for, both for whole logs and for the line reader's refills.
constexpr std::size_t kReadBlock = 1u << 20;

AppError cursor_write_error(const AppError& e) {
  return AppError::database("更新同步状态失败: " + e.text);
}

// The last `kTailWindowBytes` of `a` followed by `b`.
std::string tail_of(std::string_view a, std::string_view b) {
  // When b alone fills the window nothing of a survives. Otherwise a gives only what b leaves
  // free: with 4000 bytes in a and 200 in b, from_a is 3896, so the first 104 bytes of a drop out
  // and the result is exactly 4096 long.
  if (b.size() >= kTailWindowBytes) {
    return std::string(b.substr(b.size() - kTailWindowBytes));
  }
  const std::size_t from_a = std::min(a.size(), kTailWindowBytes - b.size());
  std::string out(a.substr(a.size() - from_a));
  out.append(b);
  return out;
}

}  // namespace

Result<CursorSnapshot> load_sync_cursors(const database::Database& db) {
  auto guard = TRY(db.lock_conn());
  CursorSnapshot out;
  // The statement runs inside a lambda so that each TRY in it returns here, where one prefix is
  // put on the error; the lock's TRY above leaves the function directly and keeps its own text.
  auto read = [&]() -> Status {
    auto stmt = TRY(guard->prepare_cached(
        "SELECT file_path, last_modified, last_line_offset, last_synced_at, last_byte_offset,\n"
        "                    last_tail_fingerprint, parser_state\n"
        "             FROM session_log_sync"));
    return stmt->for_each([&](const database::Row& row) -> Status {
      SessionLogCursor c;
      c.file_path = TRY(row.get_text(0));
      c.last_modified = TRY(row.get_i64(1));
      c.last_line_offset = TRY(row.get_i64(2));
      c.last_synced_at = TRY(row.get_i64(3));
      // The last three columns may be NULL, since a writer that does not name them leaves them so;
      // an empty optional is therefore a normal value, not a damaged row.
      c.last_byte_offset = TRY(row.get_opt_i64(4));
      c.last_tail_fingerprint = TRY(row.get_opt_i64(5));
      c.parser_state = TRY(row.get_opt_text(6));
      // The key is copied out first because c, its file_path included, is moved into the map in
      // the same call.
      std::string key = c.file_path;
      out.insert_or_assign(std::move(key), std::move(c));
      return {};
    });
  };
  if (auto st = read(); !st) {
    return fail(AppError::database("预取同步游标失败: " + st.error().text));
  }
  return out;
}

std::expected<LogFileStat, std::error_code> stat_log_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  LogFileStat out;
  out.size = static_cast<std::int64_t>(st.st_size);
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  // A time before the epoch leaves mtime_ns at its default 0, while the size already set is still
  // returned.
  if (sec < 0) {
    return out;
  }
  // Both steps are checked because signed overflow is undefined. The limit is 9223372036 s plus
  // 854775807 ns; anything later is pinned to the largest value and so still compares as newest.
  if (__builtin_mul_overflow(sec, std::int64_t{1000000000}, &out.mtime_ns) ||
      __builtin_add_overflow(out.mtime_ns, nsec, &out.mtime_ns)) {
    out.mtime_ns = std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

std::expected<std::optional<std::string>, std::error_code> read_whole_log(
    const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  if (!*opened) {
    return std::optional<std::string>();
  }
  std::string out;
  for (;;) {
    const std::size_t have = out.size();
    // One byte more than the limit may be read, which is how a file that is too long shows itself.
    // With max_bytes 10, the first read asks for 11: a 10-byte file then asks for 1 more, gets 0
    // and is returned, while an 11-byte file fails the check below.
    const std::size_t room = std::min<std::size_t>(kReadBlock, max_bytes + 1 - have);
    out.resize(have + room);
    auto got = (*opened)->read(out.data() + have, room);
    if (!got) {
      return std::unexpected(got.error());
    }
    // The buffer was grown before the read, so it is cut back to the bytes that really arrived;
    // otherwise zero padding would count as content and towards the limit.
    out.resize(have + *got);
    if (out.size() > max_bytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    // Only a read of nothing ends the loop; a short read merely leads to another one.
    if (*got == 0) {
      return std::optional<std::string>(std::move(out));
    }
  }
}

std::int64_t current_unix_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs > 0 ? static_cast<std::int64_t>(secs) : 0;
}

Status save_line_cursor(database::Connection& conn, std::string_view file_path,
                        std::int64_t last_modified, std::int64_t line_offset,
                        std::optional<std::int64_t> byte_offset) {
  auto done = conn.execute(
      "INSERT OR REPLACE INTO session_log_sync (file_path, last_modified, last_line_offset, "
      "last_synced_at, last_byte_offset)\n         VALUES (?1, ?2, ?3, ?4, ?5)",
      {file_path, last_modified, line_offset, current_unix_secs(), byte_offset});
  if (!done) {
    return fail(cursor_write_error(done.error()));
  }
  return {};
}

Status save_byte_cursor_with_fingerprint(database::Connection& conn, std::string_view file_path,
                                         std::int64_t last_modified, std::int64_t byte_offset,
                                         std::uint32_t fingerprint) {
  auto done = conn.execute(
      "INSERT OR REPLACE INTO session_log_sync\n"
      "             (file_path, last_modified, last_line_offset, last_synced_at, "
      "last_byte_offset,\n"
      "              last_tail_fingerprint)\n"
      "         VALUES (?1, ?2, 0, ?3, ?4, ?5)",
      {file_path, last_modified, current_unix_secs(), byte_offset,
       static_cast<std::int64_t>(fingerprint)});
  if (!done) {
    return fail(cursor_write_error(done.error()));
  }
  return {};
}

Status save_line_cursor_locked(const database::Database& db, std::string_view file_path,
                               std::int64_t last_modified, std::int64_t line_offset) {
  auto guard = TRY(db.lock_conn());
  return save_line_cursor(*guard, file_path, last_modified, line_offset);
}

Status save_byte_cursor(const database::Database& db, std::string_view file_path,
                        std::int64_t last_modified, std::int64_t byte_offset) {
  auto guard = TRY(db.lock_conn());
  auto done = guard->execute(
      "INSERT OR REPLACE INTO session_log_sync\n"
      "         (file_path, last_modified, last_line_offset, last_synced_at, last_byte_offset)\n"
      "         VALUES (?1, ?2, 0, ?3, ?4)",
      {file_path, last_modified, current_unix_secs(), byte_offset});
  if (!done) {
    return fail(cursor_write_error(done.error()));
  }
  return {};
}

// Reads by position, ending exactly at offset: for 10000 it takes 4096 bytes from 5904, for 100 it
// takes 100 bytes from 0.
Result<std::string> read_tail_before(core::fs::ReadFile& file, std::int64_t offset) {
  if (offset <= 0) {
    return std::string();
  }
  const auto n = static_cast<std::size_t>(
      std::min<std::int64_t>(offset, static_cast<std::int64_t>(kTailWindowBytes)));
  std::string out(n, '\0');
  auto got = file.read_at(out.data(), n, static_cast<std::uint64_t>(offset) - n);
  if (!got) {
    return fail(AppError::config("无法读取游标边界尾部: " + got.error().message()));
  }
  // Fewer bytes than asked for is an error, so no caller fingerprints a partial window as if it
  // were the full one.
  if (*got != n) {
    return fail(AppError::config("无法读取游标边界尾部: unexpected end of file"));
  }
  return out;
}

std::uint32_t tail_fingerprint(std::string_view bytes) {
  const auto d = core::crypto::sha256({"claude-session-tail-v1", bytes});
  // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit a
  // signed int. Digest bytes 01 02 03 04 give 0x01020304. Stored cursors hold this value, so
  // changing the prefix or byte order makes them all mismatch.
  return (static_cast<std::uint32_t>(d[0]) << 24) | (static_cast<std::uint32_t>(d[1]) << 16) |
         (static_cast<std::uint32_t>(d[2]) << 8) | static_cast<std::uint32_t>(d[3]);
}

TailWindow::TailWindow(std::string bytes) : bytes_(tail_of({}, bytes)) {}

void TailWindow::push(std::string_view bytes) {
  if (bytes_.size() + bytes.size() <= kTailWindowBytes) {
    bytes_.append(bytes);
    return;
  }
  bytes_ = tail_of(bytes_, bytes);
}

// Nothing here seeks: start only sets the count behind position(), so the file must already stand
// at that byte.
LogLineReader::LogLineReader(core::fs::ReadFile& file, std::uint64_t start, std::size_t max_line)
    : file_(file), consumed_(start), max_line_(max_line) {}

// Makes room for a full block, then reads once. Unfinished bytes are first moved to the front,
// with end_ and scan_ shifted by the same amount, which keeps begin_ <= scan_ <= end_. This move
// is what invalidates the view given out by the previous next().
std::expected<std::size_t, std::error_code> LogLineReader::fill() {
  if (buf_.size() - end_ < kReadBlock && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ -= begin_;
    begin_ = 0;
  }
  // Still too little room means the pending line itself fills the buffer, so the buffer grows by
  // up to one block per refill.
  if (buf_.size() - end_ < kReadBlock) {
    buf_.resize(end_ + kReadBlock);
  }
  auto got = file_.read(buf_.data() + end_, kReadBlock);
  if (got) {
    end_ += *got;
  }
  return got;
}

std::expected<std::optional<LogLine>, std::error_code> LogLineReader::next() {
  using Out = std::optional<LogLine>;
  if (done_) {
    return Out();
  }
  for (;;) {
    // The search resumes at scan_, not begin_, so a line spread over many blocks is not searched
    // again from its start after each refill.
    if (scan_ < end_) {
      const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_);
      if (nl != nullptr) {
        const std::size_t stop =
            static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
        LogLine line{std::string_view(buf_.data() + begin_, stop - begin_), stop - begin_, true,
                     false};
        // A line can pass the limit and still end within the last block read. The length includes
        // the "\n": with a limit of 10, nine characters and "\n" are kept, ten and "\n" are
        // oversized.
        if (line.length > max_line_) {
          oversized_tail_ = tail_of({}, line.text);
          line.text = oversized_tail_;
          line.oversized = true;
        }
        begin_ = scan_ = stop;
        consumed_ += line.length;
        return Out(line);
      }
      scan_ = end_;
    }
    if (end_ - begin_ > max_line_) {
      break;  // an oversized line: read past it below
    }
    auto got = fill();
    if (!got) {
      done_ = true;
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      done_ = true;
      // Bytes left without a "\n" are returned, but consumed_ stays before them, so a cursor saved
      // from position() makes the next run read that line from its beginning.
      if (end_ > begin_) {
        return Out(LogLine{std::string_view(buf_.data() + begin_, end_ - begin_), end_ - begin_,
                           false, false});
      }
      return Out();
    }
  }
  // Only the line's length and its last bytes are kept from here on.
  std::uint64_t length = end_ - begin_;
  // The tail must be copied before the buffer is reset, as the view points into it.
  oversized_tail_ = tail_of({}, std::string_view(buf_.data() + begin_, end_ - begin_));
  begin_ = end_ = scan_ = 0;
  // Gives back the memory the long line had taken; from here one block, overwritten by each read,
  // is enough.
  buf_.assign(kReadBlock, '\0');
  buf_.shrink_to_fit();
  for (;;) {
    auto got = file_.read(buf_.data(), kReadBlock);
    if (!got) {
      done_ = true;
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      done_ = true;
      return Out(LogLine{oversized_tail_, length, false, true});
    }
    const void* nl = std::memchr(buf_.data(), '\n', *got);
    const std::size_t part =
        nl == nullptr ? *got
                      : static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
    length += part;
    oversized_tail_ = tail_of(oversized_tail_, std::string_view(buf_.data(), part));
    if (nl != nullptr) {
      // The block may hold the start of following lines. If "\n" is byte 99 of 5000 read, part is
      // 100 and bytes 100 to 4999 stay buffered for the next call.
      begin_ = scan_ = part;
      end_ = *got;
      consumed_ += length;
      return Out(LogLine{oversized_tail_, length, true, true});
    }
  }
}

Status for_each_object_line(LogLineReader& reader, const std::filesystem::path& path,
                            const std::function<void(const json::Value&)>& each) {
  for (;;) {
    auto next = reader.next();
    if (!next) {
      return fail(AppError::io(path.string(), next.error()));
    }
    // Both a true end and an unfinished last line finish with success; the reader's position then
    // tells the caller where to resume.
    if (!*next || !(*next)->terminated) {
      return {};
    }
    if ((*next)->oversized) {
      // The reader has already moved its position past this line, so skipping it does not bring it
      // back in a later run.
      continue;
    }
    auto doc = json::parse((*next)->text);
    if (doc && doc->is_object()) {
      each(*doc);
    }
  }
}

}  // namespace tallowby::services::usage::session_import
