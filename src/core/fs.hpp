#pragma once
// The file-system layer under every file the program writes: home and tilde paths, symlink
// resolution, the atomic replace (temp file beside the real target, fsync, rename, fsync of the
// folder), and the small shared file helpers (JSON files, account stores set aside when broken,
// checked copies, path containment, SHA-256). Only this module writes files to disk; the guarded
// configuration writes in core/guarded_write.hpp build on it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::core::fs {

using Path = std::filesystem::path;

// Log target of the warnings written here.
inline constexpr std::string_view kLogTarget = "tallowby_lib::config";
// Links followed before a write falls back to the path it was given.
inline constexpr int kMaxSymlinkHops = 40;
// Temporary names tried by one staged write.
inline constexpr int kMaxTempNames = 16;

// ---- home and paths -------------------------------------------------------------------------

// TALLOWBY_TEST_HOME trimmed of white space, when that leaves something.
std::optional<Path> test_home_override();
// The user's home directory, worked out again on every call; never fails.
Path get_home_dir();
// "~" alone, "~/..." and "~\..." are expanded against the home directory (empty pieces skipped,
// "." and ".." kept as they are); every other text comes back unchanged.
Path expand_tilde_path(std::string_view text);
// The file a write to `path` really reaches: follows a chain of up to 39 symbolic links; at 40
// links (or a loop) logs a warning and answers `path` itself. Never fails.
Path resolve_symlink_target(const Path& path);
// Sets the path's modification (and access) time to now, so that a lock's age (a file or a
// directory) starts at its acquisition. Every failure is ignored.
void touch_path(const Path& path);

// ---- atomic writes --------------------------------------------------------------------------

struct WriteOptions {
  // Permission bits for the new file, whatever the old one had.
  std::optional<mode_t> file_mode;
  // Permission bits when the target does not exist yet (an existing file keeps its own mode).
  // Without it a new file gets 0666 less the umask. Owner-only bits here mark a file that may
  // hold a secret: an existing one that group or others can read, into which these bytes put a
  // key or token (`text_assigns_secret`), is narrowed to 0600 with a warning in the log.
  std::optional<mode_t> new_file_mode;
  // The file holds a secret (key, token, account store, a backup of one): it is written 0600,
  // and any folder the write has to create is made 0700. Existing folders are left alone.
  bool secret = false;
  // Permission bits of the folders the write has to create (existing folders are left alone).
  // Without it they get 0777 less the umask (0700 for a secret).
  std::optional<mode_t> new_dir_mode;
  // fsync the temporary file before it replaces the target.
  bool flush_to_disk = true;
  // The temporary file's name, taken from next_temp_path() beforehand so that a journal can
  // record it before it exists; created exclusively, no other name is tried.
  std::optional<Path> temp_path;
  // A target with more than one name gets the new text in every name (see
  // replace_file_with_retry). Off for the files a program install lays down: a new program
  // replaces its name, so that another name of the old file (a copy linked elsewhere) keeps
  // its bytes and a running executable is never written into.
  bool keep_hard_links = true;
};

// A fully written, closed temporary file waiting to replace its target. Move-only; a staged file
// that is neither committed nor discarded deletes its temporary file when it goes away.
class StagedFile {
 public:
  StagedFile(Path temp_path, Path target_path, bool keep_hard_links = true)
      : temp_path_(std::move(temp_path)),
        target_path_(std::move(target_path)),
        keep_hard_links_(keep_hard_links) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const Path& temp_path() const { return temp_path_; }
  const Path& target_path() const { return target_path_; }

 private:
  friend Status commit_temp_file(StagedFile staged);
  friend void discard_temp_file(StagedFile staged);
  friend Path keep_temp_file(StagedFile staged);
  void release() { temp_path_.clear(); }

  Path temp_path_;
  Path target_path_;
  bool keep_hard_links_ = true;
};

// Writes `bytes` into a new temporary file beside the link-resolved target:
// "<name>.tmp.<pid>.<nanos>.<counter>", created exclusively, at most 16 names tried.
// Missing parent folders are created. Errors: Config "无效的路径" (no parent),
// Config "无效的文件名" (no final name), Io naming the folder or the temporary file, a
// Localized refusal naming the target when it exists read-only, and the ReadRefusal of `path`
// when the target is a FIFO, a device or a socket (nothing is written).
Result<StagedFile> atomic_write_file(const Path& path, std::string_view bytes,
                                     const WriteOptions& options = {});
// Renames the temporary file over its target and syncs the folder. On failure the temporary
// file is deleted and the error is IoContext "原子替换失败: {temp} -> {target}".
Status commit_temp_file(StagedFile staged);
// Deletes the temporary file, ignoring a failure to do so.
void discard_temp_file(StagedFile staged);
// Leaves the temporary file on disk and answers its path; whoever keeps the path owns the file
// (the journaled live write records it and moves or deletes it later).
Path keep_temp_file(StagedFile staged);
// Renames `temp` over the link-resolved `target` (three attempts); never deletes `temp` when it
// fails. A FIFO, device or socket at the target is refused (the ReadRefusal of `target`). A target with more than one name (a hard link) keeps all of them: its old text is saved
// first beside it as "<name>.hardlink-backup" (removed once the write is through), then the new
// text is written into the file itself and synced, and `temp` is deleted. Where that cannot be
// done the rename runs as for any file, and the notice saying that the other names kept the old
// text goes to the thread's ScopedWriteNotices.
Status replace_file_with_retry(const Path& temp, const Path& target);

// Collects, on the calling thread and while it lives, what the writes here had to do otherwise
// than asked without failing (a hard link that could not be kept). Scopes nest: the innermost
// one collects.
class ScopedWriteNotices {
 public:
  ScopedWriteNotices();
  ~ScopedWriteNotices();
  ScopedWriteNotices(const ScopedWriteNotices&) = delete;
  ScopedWriteNotices& operator=(const ScopedWriteNotices&) = delete;
  std::vector<std::string> take() { return std::move(notices_); }

 private:
  friend void add_write_notice(std::string notice);
  std::vector<std::string> notices_;
  ScopedWriteNotices* outer_ = nullptr;
};
// Adds a notice to the innermost scope of this thread; logged as a warning either way.
void add_write_notice(std::string notice);
// Stage and commit in one call; the first error is returned.
Status write_file_atomic(const Path& path, std::string_view bytes,
                         const WriteOptions& options = {});

// ---- temporary files left by a killed writer --------------------------------------------------

// The next temporary name beside the link-resolved target, not created: a write that must be
// able to find its temporary file after a crash records this name first and then passes it as
// `WriteOptions::temp_path`.
Path next_temp_path(const Path& path);

// What a file name of the form "<name>.tmp.<pid>.<nanos>.<counter>" (decimal numbers, a
// non-empty name) says; none for any other name.
struct TempName {
  std::string target_name;
  pid_t pid = 0;
};
std::optional<TempName> parse_temp_name(std::string_view file_name);

struct SweepOptions {
  // Only the temporary files of this target name; every name when empty.
  std::string target_name;
  // Levels of sub-folders searched below the folder (links are not followed).
  int depth = 0;
  // File names left alone whatever their process (a journal still needs them).
  std::vector<std::string> keep_names;
};
// Deletes the regular files in `dir` named by our temporary pattern whose writing process is
// gone (this process and any live process keep theirs). Answers the paths removed; an
// unreadable folder removes nothing.
std::vector<Path> sweep_dead_temp_files(const Path& dir, const SweepOptions& options = {});

// ---- small shared operations ----------------------------------------------------------------

// Creates the folder and its missing ancestors; Io naming the path on failure. The folders made
// here get `mode` when it is given (the umask does not apply), else 0777 less the umask.
Status create_dir_all_checked(const Path& path, std::optional<mode_t> mode = std::nullopt);
// Removes a file; a missing file counts as removed; Io naming the path on failure.
Status remove_file_if_exists(const Path& path);
// Removes a folder with everything in it (links inside are removed, never followed); a missing
// folder counts as removed; Io naming the folder on failure.
Status remove_dir_all_if_exists(const Path& path);
// Renames `from` to `to` (replacing a file there); the system's error on failure.
std::error_code rename_path(const Path& from, const Path& to);
// Appends `bytes` to the file (created with `mode` when missing) in one O_APPEND write, so
// lines another program appends meanwhile never interleave, and with `sync` waits until they
// are on the disk; the system's error on failure. An owner-only `mode` marks a file holding
// secrets: an existing file with wider bits is narrowed to it (with a log line) before the write,
// and nothing is written when that fails.
std::error_code append_file_once(const Path& path, std::string_view bytes, mode_t mode = 0644,
                                 bool sync = false);
// Copies a file, overwriting the destination; IoContext "复制文件失败 ({} -> {})" on failure.
Status copy_file_checked(const Path& from, const Path& to);
// Reads and parses a JSON file: Config "文件不存在: {}" when it cannot be found, Io when it cannot
// be read or is not UTF-8, Json when it does not parse.
Result<json::Value> read_json_file(const Path& path);
// Object members ordered by the keys' UTF-8 bytes, recursively; arrays keep their order.
json::Value sort_json_keys(const json::Value& value);
// Writes `value` with sorted keys as two-space pretty JSON without a final newline.
Status write_json_file(const Path& path, const json::Value& value,
                       const WriteOptions& options = {});

// The lexical comparison key of a path: ".", ".." folded, trailing separators dropped.
// Case is kept: Linux file names are case-sensitive.
std::string path_compare_key(const Path& path);
// Whether `candidate` is `base` or lies inside it, compared lexically (links not followed).
bool is_path_within(const Path& base, const Path& candidate);

// 0 when this process may write the existing file at `path` (access(2) with W_OK), else the
// errno that refuses it; a test's refusal (testing::ScopedWriteRefusalForTest) counts.
int write_refusal(const Path& path);
// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// "<app_dir>/config.json".
Path legacy_config_path(const Path& app_dir);
// Whether `text` names "<app_dir>/claude-accounts/<32 hex>/config" (after trimming).
bool is_managed_claude_config_dir(const Path& app_dir, std::string_view text);
// The same for a JSON value; anything but a string gives false.
bool is_managed_claude_config_dir_value(const Path& app_dir, const json::Value& value);

// The most a plain read takes in: far above any store, settings or configuration file a tool or
// the program keeps. A larger file is refused with its size named, never read.
inline constexpr std::size_t kPlainReadLimit = 64u * 1024 * 1024;

// Why a read refused a file before taking in any of its bytes (the category below). The codes
// compare equal to std::errc::file_too_large (TooLarge), std::errc::is_a_directory (Directory)
// and std::errc::invalid_argument (the other kinds that are not regular files), so callers that
// test for those keep working.
enum class ReadRefusal : int { Fifo = 1, CharDevice, BlockDevice, Socket, Directory, TooLarge };
const std::error_category& read_refusal_category();
// The error for a file that is not a regular file; `st_mode` as fstat gives it (a folder's gives
// Directory).
std::error_code not_regular_error(unsigned st_mode);
// The error for a file of `size` bytes over a read's `bound` (the size travels in the code).
std::error_code too_large_error(std::uint64_t size, std::size_t bound);
// The text a refusal shows, whole: "<path> is not a regular file (FIFO); nothing was changed", or
// "<path> is 200.0 MiB, above the 64 MiB limit for a file the program reads; nothing was
// changed" (a read with a bound of its own: "... too large to read here ..."). None for any
// other error.
std::optional<std::string> read_refusal_text(std::string_view path, std::error_code ec);

// Reads a whole file with the system's error on failure (`no_such_file_or_directory` for a
// missing one). The guarded reader of every file the program does not own: the open never
// waits (a FIFO, a device, a socket or a folder at the path is refused at once with a
// ReadRefusal, a link is followed), and a file of more than `max_bytes` bytes is refused with
// TooLarge before anything is read. Costs the file's size once. With `room_to_rewrite` the
// text's storage has room (untouched until written) for a new text somewhat longer than the
// file, written into it once the old one is done with: a large file's new text then takes the
// pages the old one left rather than pages of its own beside them.
std::expected<std::string, std::error_code> read_file_bytes(
    const Path& path, std::size_t max_bytes = kPlainReadLimit, bool room_to_rewrite = false);
// The room read_file_bytes leaves for a new text written over a file of `size` bytes.
std::size_t rewrite_room(std::size_t size);

// Reads a whole file; none when it holds more than `max_bytes` bytes. A missing file is
// an Io error (`is_not_found()`).
Result<std::optional<std::string>> read_file_limited(const Path& path, std::size_t max_bytes);

// ---- reading other tools' files ----------------------------------------------------------------

// A file open for reading, closed when dropped. Move-only.
class ReadFile {
 public:
  explicit ReadFile(int fd) : fd_(fd) {}
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  // Up to `n` bytes from the current position; 0 at the end of the file.
  std::expected<std::size_t, std::error_code> read(char* buf, std::size_t n);
  // Up to `n` bytes from `offset` (fewer only at the end of the file); the position stays.
  std::expected<std::size_t, std::error_code> read_at(char* buf, std::size_t n,
                                                      std::uint64_t offset);
  std::expected<void, std::error_code> seek(std::uint64_t offset);
  // The descriptor, still owned by this object.
  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens an entry of another tool's folder for reading without ever waiting on it: the open is
// non-blocking, so a FIFO or device that carries a log's name cannot hold the caller, and only
// a regular file is kept (none for anything else); reads then block as usual.
std::expected<std::optional<ReadFile>, std::error_code> open_regular_file(const Path& path);
// The same for a caller that wants a refusal: a file that is not a regular one is the
// ReadRefusal error naming its kind. `size`, when given, receives the file's size.
std::expected<ReadFile, std::error_code> open_regular_file_or_refuse(
    const Path& path, std::uint64_t* size = nullptr);

// A stream on a regular file, opened as open_regular_file opens it (a FIFO or device at the path
// is refused at once, never waited on); the error, with `in` left closed, otherwise.
std::error_code open_regular_stream(const Path& path, std::ifstream& in);

// ---- lock files shared with other programs ----------------------------------------------------

// Whether a process id names a process that may hold a lock: `kill(pid, 0)` succeeds or is
// refused with EPERM. Pid 0 and pids above INT_MAX (which `kill` would take for a process group)
// count alive and are never signalled.
bool lock_holder_alive(std::uint64_t pid);

// What `take_over_stale_entry` found.
enum class TakeOver : std::uint8_t {
  Removed,   // the entry judged stale was moved aside and deleted: the name is free
  Gone,      // nothing was there any more: the name is free
  Replaced,  // another writer's entry was there; it was put back, the caller is refused
};

// Takes over a lock entry (file or folder) judged stale without a window in which two writers
// both hold it: renames it to a name of this process's own, asks `is_judged_entry` whether the
// moved entry is the one judged stale (same content and modification time), and only then
// deletes it. An entry that is not the judged one goes back under its name without replacing
// anything created there meanwhile (renameat2 RENAME_NOREPLACE, else link). Io naming the path
// when the rename fails for another reason than a missing entry.
Result<TakeOver> take_over_stale_entry(
    const Path& path, const std::function<bool(const Path& moved)>& is_judged_entry);

// Test seams: a fixed clock for temporary names, the next counter value to be taken, and refused
// writes.
namespace testing {
void set_temp_clock_override(std::optional<std::uint64_t> nanos);
std::uint64_t peek_temp_counter();

// For tests only. While one lives, the writes of this module inside `dir` (or below it) fail
// with "Permission denied", as in a read-only folder: no folder is made, no temporary file
// created, nothing renamed, removed or copied there. Tests of failed writes use it because root,
// who runs CI, writes into read-only folders anyway. Costs the normal path one atomic load.
class ScopedWriteRefusalForTest {
 public:
  explicit ScopedWriteRefusalForTest(Path dir);
  ~ScopedWriteRefusalForTest();
  ScopedWriteRefusalForTest(const ScopedWriteRefusalForTest&) = delete;
  ScopedWriteRefusalForTest& operator=(const ScopedWriteRefusalForTest&) = delete;

 private:
  Path dir_;
};
// For tests only. While one lives, the guarded reader runs `strike` once, just before it reads
// `file`: another program changing files at that very moment.
class ScopedReadHookForTest {
 public:
  ScopedReadHookForTest(Path file, std::function<void()> strike);
  ~ScopedReadHookForTest();
  ScopedReadHookForTest(const ScopedReadHookForTest&) = delete;
  ScopedReadHookForTest& operator=(const ScopedReadHookForTest&) = delete;
};
}  // namespace testing

}  // namespace tallowby::core::fs
