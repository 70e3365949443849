#pragma once
// Guarded edits of configuration files that belong to other tools: the per-target file locks,
// the guarded write that puts a file back when the step after it fails (unless someone changed
// the file meanwhile), the size-capped checked write of the Oh My Pi files, and the roll-back
// runners used when a guarded operation throws. Callers: MCP, provider, prompt, skill and
// pricing writers.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace tallowby::core::fs {

// ---- file-operation locks -------------------------------------------------------------------

// What a lock does when a previous holder threw while holding it.
enum class LockPoison : std::uint8_t {
  TakeOver,  // take it, clear the mark, warn "Recovered file operation lock after a panic"
  Fail,      // refuse with Message "poisoned lock: another task failed inside"
  Ignore,    // take it silently
};

// The configuration targets that each have one process-wide lock.
enum class FileTarget : std::uint8_t {
  HermesConfig,
  ModelPricing,
  PiPrompts,
  PiConfig,  // settings.json and models.json
  OpenClawConfig,
  OmoConfig,
  OmoSlimConfig,
  OpenCodeConfig,
  PiMcp,
  AgyMcp,
  CopilotMcp,
  WorkBuddyMcp,
  OmpConfig,    // models.yml
  OmpMcpOuter,  // the MCP service's operations on the Oh My Pi MCP file
  OmpMcpInner,  // the edit step inside them
  DatabaseBackups,
  KimiConfig,
  CopilotConfig,
  KimiAccounts,
  McodePrompts,
  McodeMcp,
  KimiMcp,
  QoderSettings,
  QoderSettingsCn,
  CodebuddyMcp,
  ZCodeConfig,
};
inline constexpr std::size_t kFileTargetCount = 26;
static_assert(static_cast<std::size_t>(FileTarget::ZCodeConfig) + 1 == kFileTargetCount);

class FileLockGuard;

// A mutex that guards the right to read, change and write one target. Not re-entrant. `name`
// (static text) says what it guards in the error of a wait that gave up.
class FileLock {
 public:
  explicit FileLock(LockPoison policy, std::string_view name = "the file")
      : policy_(policy), name_(name) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  LockPoison policy() const { return policy_; }
  std::string_view name() const { return name_; }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class FileLockGuard;
  friend Result<FileLockGuard> lock_file_operations(FileLock& lock);
  friend Result<FileLockGuard> lock_file(FileLock& lock);

  std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  LockPoison policy_;
  std::string_view name_;
};

// The held lock. Released when it goes away; going away while an exception unwinds through
// its holder marks the lock poisoned.
class FileLockGuard {
 public:
  FileLockGuard(FileLockGuard&& other) noexcept;
  FileLockGuard& operator=(FileLockGuard&&) = delete;
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  ~FileLockGuard();

 private:
  friend Result<FileLockGuard> lock_file_operations(FileLock& lock);
  friend Result<FileLockGuard> lock_file(FileLock& lock);
  FileLockGuard(FileLock& lock, std::unique_lock<std::timed_mutex> held);

  FileLock* lock_;
  std::unique_lock<std::timed_mutex> held_;
  int uncaught_at_start_;
};

// The process-wide lock of a target, created on first use.
FileLock& file_lock(FileTarget target);
// Takes the lock, taking over a poisoned one (warning unless its policy is Ignore). Fails only
// when an earlier holder has not let it go within kLockWaitLimit (core/lock_wait.hpp): the Lock
// error naming what the lock guards; the caller then changes nothing.
Result<FileLockGuard> lock_file_operations(FileLock& lock);
Result<FileLockGuard> lock_file_operations(FileTarget target);
// Takes the lock under its own policy: a Fail lock that is poisoned answers the Message error.
// The wait is bounded as above.
Result<FileLockGuard> lock_file(FileLock& lock);
Result<FileLockGuard> lock_file(FileTarget target);

// ---- snapshots and the guarded write --------------------------------------------------------

// A whole file's bytes, or nullopt when it did not exist.
using FileSnapshot = std::optional<std::string>;

// Reads a whole file through the guarded reader; a missing file is nullopt, any other failure
// (a FIFO or device, a file over 64 MiB included) an error naming it.
Result<FileSnapshot> read_file_snapshot(const Path& path);
// The same with a size cap: over `max_bytes` is Config `too_large_text`.
Result<FileSnapshot> read_file_snapshot_capped(const Path& path, std::size_t max_bytes,
                                               std::string_view too_large_text);

// What one guarded write knows about its file.
struct ConfigWriteSnapshot {
  // The content read back right after the apply step; nullopt while not captured.
  std::optional<FileSnapshot> written;
  Path path;  // as the caller passed it
  FileSnapshot previous;
  Path resolved_target;
};

// Puts the previous content back unless the file no longer holds what was written
// (Conflict "Config changed after Tallowby wrote it; refusing to roll back {}").
Status restore_file_snapshot(const ConfigWriteSnapshot& snapshot);

// Runs a roll-back step after a fault: its error is logged ("Rollback after panic failed: {}"),
// a second fault inside it is swallowed. The caller re-throws the first fault afterwards.
void run_rollback_after_panic(const std::function<Status()>& step);
void rollback_after_panic(const ConfigWriteSnapshot& snapshot);

namespace detail {
AppError finish_failed_guarded_write(const ConfigWriteSnapshot& snapshot, AppError error);

template <class T>
struct CommitResult {
  using type = Result<T>;
};
template <class T>
struct CommitResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// The guarded configuration write. `apply()` edits and writes the file (returns Status; it
// writes through write_file_atomic, so a failure leaves the file as it was). `commit()` is
// what must also succeed (returns Result<T> or Status). When anything after the apply step
// fails, the file is put back as it was, unless it changed meanwhile. A throw from either step
// restores the file the same way and is re-thrown. The caller holds the target's lock.
template <class Apply, class Commit>
auto guarded_config_write(const Path& path, Apply&& apply, Commit&& commit) ->
    typename detail::CommitResult<std::invoke_result_t<Commit>>::type {
  using Out = typename detail::CommitResult<std::invoke_result_t<Commit>>::type;
  ConfigWriteSnapshot snapshot;
  snapshot.path = path;
  snapshot.resolved_target = resolve_symlink_target(path);
  {
    auto previous = read_file_snapshot(path);
    if (!previous) {
      return fail(std::move(previous.error()));
    }
    snapshot.previous = std::move(*previous);
  }
  std::optional<AppError> error;
  try {
    Status applied = std::invoke(std::forward<Apply>(apply));
    if (!applied) {
      return fail(std::move(applied.error()));  // never rolled back
    }
    auto read_back = read_file_snapshot(path);
    if (!read_back) {
      error = std::move(read_back.error());
    } else {
      snapshot.written = std::move(*read_back);
      Out committed = std::invoke(std::forward<Commit>(commit));
      if (committed) {
        return committed;
      }
      error = std::move(committed.error());
    }
  } catch (...) {
    rollback_after_panic(snapshot);
    throw;
  }
  return fail(detail::finish_failed_guarded_write(snapshot, std::move(*error)));
}

// The name the lock table's callers use for the same routine.
template <class Apply, class Commit>
auto write_with_rollback(const Path& path, Apply&& apply, Commit&& commit) {
  return guarded_config_write(path, std::forward<Apply>(apply), std::forward<Commit>(commit));
}

// A file written together with a database transaction: `write()` writes the file atomically,
// then `commit()` commits the caller's transaction. When either fails, the file is put back as
// it was (removed when it did not exist; not when someone changed it since) and the failure is
// returned; the transaction, dropped uncommitted, rolls back. The caller holds the file's lock
// and the database lock.
template <class Write, class Commit>
Status write_with_db_transaction(const Path& path, Write&& write, Commit&& commit) {
  return guarded_config_write(path, std::forward<Write>(write), std::forward<Commit>(commit));
}

// ---- Oh My Pi checked writes ----------------------------------------------------------------

inline constexpr std::size_t kOmpMaxFileBytes = 1024 * 1024;

struct OmpFileRollback {
  Path path;
  std::string written;
  FileSnapshot previous;
};

// Reads an Oh My Pi file: nullopt when missing, Config "omp.errors.fileTooLarge" over 1 MiB.
Result<FileSnapshot> read_omp_config_file(const Path& path);
// Restores `previous` only when the file still holds `written`
// (else Conflict "omp.errors.rollbackConflict").
Status rollback_file_if_unchanged(const OmpFileRollback& rollback);
void rollback_omp_after_panic(const OmpFileRollback& rollback);
// Writes `content` only when the file still holds `expected` (else Conflict
// "omp.errors.externalChange"), then runs `follow_up`; its failure rolls the file back.
// `options` apply to the write (a new file holding keys is created owner-only).
Status write_omp_file_checked(const Path& path, const FileSnapshot& expected,
                              std::string_view content,
                              const std::function<Status()>& follow_up = {},
                              const WriteOptions& options = {});

// ---- other roll-back runners ----------------------------------------------------------------

// Writes `saved` back to `path`, or removes the file when it was absent; no change check.
Status restore_saved_snapshot(const Path& path, const FileSnapshot& saved);
void restore_snapshot_after_panic(const Path& path, const FileSnapshot& saved);
// Moves the file at `new_path` back to `old_path`; Io naming `new_path` on failure.
Status rename_back(const Path& new_path, const Path& old_path);
void rename_back_after_panic(const Path& new_path, const Path& old_path);

}  // namespace tallowby::core::fs
