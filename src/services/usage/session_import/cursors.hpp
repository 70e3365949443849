#pragma once
// Per-file cursors of the session-usage import (table `session_log_sync`): the snapshot of every
// cursor that a run loads once, the writers the importers call in their transactions, the tail
// fingerprint that tells a rewritten or shortened log from a grown one, and the reader of a
// log's lines from a byte position. Shared by every importer of this folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace tallowby::database {
class Connection;
class Database;
}  // namespace tallowby::database

namespace tallowby::services::usage::session_import {

// One `session_log_sync` row. `last_modified` is in the unit of the importer that wrote it
// (the Claude importer: nanoseconds since the epoch).
struct SessionLogCursor {
  std::string file_path;
  std::int64_t last_modified = 0;
  std::int64_t last_line_offset = 0;
  std::int64_t last_synced_at = 0;
  std::optional<std::int64_t> last_byte_offset;
  std::optional<std::int64_t> last_tail_fingerprint;
  std::optional<std::string> parser_state;
};

// Every cursor as the run found it, by `file_path`; read-only while the importers run.
using CursorSnapshot = std::unordered_map<std::string, SessionLogCursor>;

// Error "预取同步游标失败: {}" (Database) for the statement; a lock failure as it is.
Result<CursorSnapshot> load_sync_cursors(const database::Database& db);

// Whole Unix seconds now (0 for a clock before 1970).
std::int64_t current_unix_secs();

// What a log's cursor compares: its size, and its last-write time in nanoseconds since the
// epoch (0 before the epoch, the largest value when it does not fit).
struct LogFileStat {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};
// Following links.
std::expected<LogFileStat, std::error_code> stat_log_file(const std::filesystem::path& path);

// The writers replace the whole row: columns they do not name go back to NULL (byte offset,
// fingerprint, parser state) or 0 (line offset). Failure: Database "更新同步状态失败: {}".
// On a connection the caller holds (inside its transaction when it has one):
Status save_line_cursor(database::Connection& conn, std::string_view file_path,
                        std::int64_t last_modified, std::int64_t line_offset,
                        std::optional<std::int64_t> byte_offset = std::nullopt);
Status save_byte_cursor_with_fingerprint(database::Connection& conn, std::string_view file_path,
                                         std::int64_t last_modified, std::int64_t byte_offset,
                                         std::uint32_t fingerprint);
// Taking the connection lock themselves (never while it is held):
Status save_line_cursor_locked(const database::Database& db, std::string_view file_path,
                               std::int64_t last_modified, std::int64_t line_offset);
Status save_byte_cursor(const database::Database& db, std::string_view file_path,
                        std::int64_t last_modified, std::int64_t byte_offset);

// A whole log that a tool rewrites, opened as every log is (a FIFO or device under its name is
// none), read to at most `max_bytes`: a longer one fails with `errc::file_too_large`.
std::expected<std::optional<std::string>, std::error_code> read_whole_log(
    const std::filesystem::path& path, std::size_t max_bytes);

// The entries to import: on an incremental read those earlier than the cursor's time are left
// out; a full read keeps them all. `time_of` gives an entry's time in the cursor's unit.
template <class Entry, class TimeOf>
std::vector<Entry> skip_entries_before_cursor(std::vector<Entry> entries, bool incremental,
                                              std::int64_t cursor_time, TimeOf&& time_of) {
  if (incremental) {
    std::erase_if(entries, [&](const Entry& e) { return time_of(e) < cursor_time; });
  }
  return entries;
}

inline constexpr std::size_t kTailWindowBytes = 4096;

// The at most 4096 bytes just before `offset` (empty at 0 or below). Config errors
// "无法定位文件偏移: {}", "无法读取游标边界尾部: {}" (also for a file that ends early).
Result<std::string> read_tail_before(core::fs::ReadFile& file, std::int64_t offset);
// The first four bytes, big-endian, of SHA-256 over "claude-session-tail-v1" and the bytes.
std::uint32_t tail_fingerprint(std::string_view bytes);

// The last bytes consumed from a file, at most 4096.
class TailWindow {
 public:
  TailWindow() = default;
  explicit TailWindow(std::string bytes);
  void push(std::string_view bytes);
  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A line longer than this is passed over: one damaged log must not take all the memory.
inline constexpr std::size_t kMaxLogLineBytes = 64u * 1024 * 1024;

// One line as `LogLineReader` gives it.
struct LogLine {
  // The line with its "\n"; for an oversized line only its last bytes (at most 4096).
  std::string_view text;
  std::uint64_t length = 0;  // bytes in the file, "\n" included
  bool terminated = false;   // ends in "\n" (consumed); else the file's unfinished last line
  bool oversized = false;    // longer than kMaxLogLineBytes; `text` holds only its tail
};

// The lines of a file from a byte position, read in large blocks, for the import cursors: an
// unfinished last line is reported but not consumed, and an oversized one is passed over.
// (core::LineReader is the session readers' one: every line, last one included, in full.)
class LogLineReader {
 public:
  LogLineReader(core::fs::ReadFile& file, std::uint64_t start,
                std::size_t max_line = kMaxLogLineBytes);
  // The next line, or none at the end of the file. After a line without "\n" (or a read
  // error) there is nothing more. The view stays valid until the next call.
  std::expected<std::optional<LogLine>, std::error_code> next();
  // The position just after the last terminated line.
  std::uint64_t position() const { return consumed_; }

 private:
  std::expected<std::size_t, std::error_code> fill();
  core::fs::ReadFile& file_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // first byte of the next line
  std::size_t end_ = 0;    // end of the bytes read
  std::size_t scan_ = 0;   // where the search for "\n" goes on
  std::uint64_t consumed_ = 0;
  std::size_t max_line_;
  std::string oversized_tail_;
  bool done_ = false;
};

// Each terminated line from the reader's position on that parses as a JSON object, in order, to
// the end of the file or its unfinished last line (left for a later run); oversized lines and
// lines of other JSON are passed over. A read error fails as AppError::io naming `path`.
Status for_each_object_line(LogLineReader& reader, const std::filesystem::path& path,
                            const std::function<void(const nlohmann::ordered_json&)>& each);

}  // namespace tallowby::services::usage::session_import
