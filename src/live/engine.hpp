#pragma once
// The primitives under every write into another tool's live files: the engine's home folder,
// reading a live file as raw bytes, planning an edit with content digests, staging the new bytes
// beside the target, the one-time backup before the first write of a path, and the per-tool
// path lock. The journaled write in mode/journal drives these for every tool writer.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/fs.hpp"
#include "core/result.hpp"
#include "live/live_error.hpp"

namespace tallowby::live {

using Path = std::filesystem::path;
// A file's whole content, or none when the file does not exist (or is to be deleted).
using OptBytes = std::optional<std::string>;

// ".quillmark-tallowby" under the home directory; the application-directory override does not
// move it.
Path home_app_dir();
// "<dir>/backups/live-first-write".
Path live_first_write_dir(const Path& dir);

// The whole file as bytes, none when it does not exist, else Io naming the path as given.
LiveResult<OptBytes> read_live_text(const Path& path);
// Lower-case hexadecimal SHA-256 of the bytes; none for absent content.
std::optional<std::string> live_file_digest(const OptBytes& bytes);

// Turns the target's current bytes into the bytes it must hold (none: delete it).
using LiveTransform =
    std::function<LiveResult<OptBytes>(const Path& path, const OptBytes& current)>;

struct LiveEdit {
  Path path;
  // The file holds credentials: it is staged 0600 whatever mode it had.
  bool is_private = false;
  LiveTransform transform;
  // A tool's live file can carry a key or token, so one this write creates is owner-only (0600,
  // in folders made 0700); an existing file keeps its mode. Off only for a file that never holds
  // a secret.
  bool may_hold_secret = true;
};

// The bytes the file held when planned are known by their digest alone: the write reads the
// file again before it replaces it, and holding its text beside the new one would double what a
// large file costs.
struct PlannedLiveWrite {
  Path path;
  bool is_private = false;
  bool may_hold_secret = true;
  std::optional<std::string> before_digest;
  std::optional<std::string> after_digest;
  OptBytes after;
};

LiveResult<PlannedLiveWrite> plan_live_edit(const LiveEdit& edit);
LiveResult<PlannedLiveWrite> replan_live_edit(const LiveEdit& edit, OptBytes current);
// Both digests equal, both absent counting as equal.
bool planned_write_is_noop(const PlannedLiveWrite& plan);

// Writes `after` to a temporary file beside the link-resolved target (flushed, not moved) and
// answers the file; none for a deletion. A private plan's temporary file is 0600; otherwise an
// existing target's mode is kept, and a new one is 0600 unless the plan never holds a secret.
// Folders the write creates are 0700 for a private plan or one that may hold a secret.
// `temp_path` (from core::fs::next_temp_path) names the temporary file when the caller recorded
// the name beforehand.
Result<std::optional<core::fs::StagedFile>> stage_planned_write(
    const PlannedLiveWrite& plan, const std::optional<Path>& temp_path = std::nullopt);

// Keeps the bytes a path held before the program first wrote it, once per path: the copy
// "<prefix>-<name>" and the marker "<prefix>-<name>.source" in live_first_write_dir(home). The
// copy can hold the same keys as the tool's file, so it is 0600 in folders made 0700.
Status backup_before_first_write(const Path& home, const Path& target, const OptBytes& current);

// Holds one key of the process-wide live path lock set until destroyed.
class LivePathLock {
 public:
  explicit LivePathLock(std::string key) : key_(std::move(key)) {}
  LivePathLock(LivePathLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.reset(); }
  LivePathLock& operator=(LivePathLock&&) = delete;
  LivePathLock(const LivePathLock&) = delete;
  LivePathLock& operator=(const LivePathLock&) = delete;
  ~LivePathLock();

  const std::string& key() const { return *key_; }

 private:
  std::optional<std::string> key_;
};

// Waits until no one holds `key` (byte-for-byte comparison), then holds it. A thread that already
// holds the key gets a Lock error instead of waiting for ever, and so does one whose wait passes
// kLockWaitLimit (core/lock_wait.hpp; the holder is held in the kernel, say). Blocks the calling
// thread: call it on a blocking worker, never on the asynchronous runtime.
Result<LivePathLock> acquire_live_path_lock(std::string key);

}  // namespace tallowby::live
