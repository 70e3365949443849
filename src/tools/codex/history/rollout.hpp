#pragma once
// Codex's rollout files: one conversation per JSON Lines file under `sessions` and
// `archived_sessions`, plain (`.jsonl`) or zstd-compressed (`.jsonl.zst`). Name tests,
// de-duplication of compressed twins, whole-file and streaming readers, the writer that keeps
// the modification time, the folder walk, and the check that a file is not being written by a
// running Codex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace tallowby::tools::codex::history {

using Path = std::filesystem::path;

inline constexpr std::string_view kRolloutLogTarget = "tallowby_lib::codex_rollout_file";
inline constexpr std::string_view kHistoryLogTarget = "tallowby_lib::codex_history_migration";
inline constexpr int kSessionsMaxDepth = 8;
inline constexpr int kArchivedMaxDepth = 4;
inline constexpr int kBackupJsonlMaxDepth = 10;
inline constexpr std::size_t kReaderBufferSize = 1048576;
inline constexpr int kZstdLevel = 3;
// A rollout modified this recently may belong to a session that is still running.
inline constexpr std::chrono::seconds kRolloutQuietPeriod{10};

bool is_jsonl_zst_path(const Path& path);
bool is_rollout_file_path(const Path& path);
// Whether a recorded path names a Codex session log: a "rollout-<uuid>.jsonl[.zst]" file in a
// "sessions" or "archived_sessions" folder, of `codex_dir` or of any other Codex folder (a copy
// from a backup counts too). The usage import's own test, so both agree.
bool is_codex_session_log_path(const Path& codex_dir, std::string_view path);
// The compressed file's name without ".zst"; any other path unchanged.
Path plain_twin(const Path& path);
// Drops every compressed rollout whose plain twin is also listed; order kept (a list passed
// by move is filtered in place).
std::vector<Path> dedupe_compressed_rollouts(std::vector<Path> paths);

// The whole decompressed text (must be UTF-8).
std::expected<std::string, std::error_code> read_rollout_text(const Path& path);

// One line as `RolloutReader::next_chunk` gives it.
struct RolloutChunk {
  std::string_view text;      // without its "\n"; empty for an oversized line
  std::uint64_t bytes = 0;    // decoded bytes the line took, "\n" included
  bool terminated = false;    // ended in "\n"; else the text's unfinished last line
  bool oversized = false;     // longer than the reader's line limit, passed over unread
};

// Line-by-line reader over the decompressed text with a 1 MiB buffer; zstd is decoded as a
// stream. A line longer than `max_line` bytes is still reported as a line but without its text,
// so one damaged or hostile file cannot take all the memory (the usage import sets a limit;
// the history migration, which rewrites files, reads whole lines).
// Bytes whose new part is left unset on creation and growth: a reader fills them before it
// looks at them, and zeroing a megabyte per file opened costs more than reading a small file.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t n) : data_(std::make_unique_for_overwrite<char[]>(n)), size_(n) {}
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  void resize(std::size_t n);  // keeps the first min(n, size()) bytes

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

class RolloutReader {
 public:
  static std::expected<std::unique_ptr<RolloutReader>, std::error_code> open(
      const Path& path, std::size_t max_line = SIZE_MAX);
  virtual ~RolloutReader() = default;
  // The next line without its "\n"; none at the end. A broken stream ends with `error()` set.
  std::optional<std::string> next_line();
  // The same as a view into the buffer, valid until the next call.
  std::optional<RolloutChunk> next_chunk();
  std::error_code error() const { return error_; }

 protected:
  explicit RolloutReader(std::size_t max_line) : max_line_(max_line) {}
  // Up to `n` decoded bytes into `out`; 0 at the end.
  virtual std::expected<std::size_t, std::error_code> read_some(char* out, std::size_t n) = 0;

 private:
  bool fill();
  ReadBuffer buf_{kReaderBufferSize};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t scan_ = 0;
  std::size_t max_line_;
  bool eof_ = false;
  std::error_code error_;
};

// Writes the text atomically (recompressed at level 3 for `.jsonl.zst`) and puts the old
// modification time back; a file that did not exist gets the current time.
Status write_rollout_text(const Path& path, std::string_view text);

// Appends the rollout files below `folder` (depth first, listing order) down to `max_depth`.
void collect_rollout_files(const Path& folder, std::vector<Path>& out, int depth, int max_depth);
// `<codex_dir>/sessions` (depth 8) then `<codex_dir>/archived_sessions` (depth 4).
std::vector<Path> collect_codex_rollouts(const Path& codex_dir);

// Files some process of this user holds open for writing, by device and inode; built from
// /proc/<pid>/fd and the access mode in /proc/<pid>/fdinfo.
class OpenWriters {
 public:
  static OpenWriters scan();
  bool contains(const Path& path) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids_;  // sorted (dev, ino)
};

// Whether a rollout must be left for a later run: modified within the quiet period before
// `now`, or open for writing in some process. The scan of open files is reused for up to a
// second, so a pass over thousands of files does not walk /proc for each one.
class BusyRollouts {
 public:
  bool busy(const Path& path, std::filesystem::file_time_type mtime);

 private:
  std::optional<OpenWriters> writers_;
  std::chrono::steady_clock::time_point scanned_at_{};
};

}  // namespace tallowby::tools::codex::history
