/*
 * Serialises edits of configuration files and puts a file back when a step after its write fails.
 * A caller first obtains a FileLockGuard and keeps it for the whole edit, because the snapshot,
 * write and restore functions here take no lock themselves. The earlier bytes are read before the
 * write and carried in a snapshot or roll-back record, and the restore functions decide from that
 * record whether to rewrite the file, remove it or refuse. The runners ending in after_panic wrap
 * the same restore steps for use inside a catch block. An exception that unwinds past a guard
 * leaves a mark on its lock, which the next holder treats according to the lock's policy.
 */
#include "core/guarded_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "core/lock_wait.hpp"
#include "core/log.hpp"

namespace tallowby::core::fs {
namespace {

constexpr std::string_view kSyncTarget = "tallowby_lib::sync_utils";

std::error_code guarded_write_last_error() { return {errno, std::generic_category()}; }

// A target with no case of its own gets TakeOver, so a new FileTarget needs an entry here only
// when a failed holder must block later ones or be passed over silently.
LockPoison policy_of(FileTarget target) {
  switch (target) {
    case FileTarget::QoderSettings:
    case FileTarget::QoderSettingsCn:
    case FileTarget::CodebuddyMcp:
      return LockPoison::Fail;
    case FileTarget::ZCodeConfig:
      return LockPoison::Ignore;
    default:
      return LockPoison::TakeOver;
  }
}

// What each target's lock guards, in the order of FileTarget, for the error of a wait that
// gave up.
constexpr std::array<std::string_view, kFileTargetCount> kTargetNames = {
    "the Hermes configuration",                           // HermesConfig
    "the model-pricing file",                             // ModelPricing
    "the Pi prompt files",                                // PiPrompts
    "the Pi configuration (settings.json, models.json)",  // PiConfig
    "the OpenClaw configuration",                         // OpenClawConfig
    "the Oh My OpenAgent configuration",                  // OmoConfig
    "the Oh My OpenAgent slim configuration",             // OmoSlimConfig
    "the OpenCode configuration",                         // OpenCodeConfig
    "the Pi MCP file",                                    // PiMcp
    "the Antigravity MCP file",                           // AgyMcp
    "the Copilot CLI MCP file",                           // CopilotMcp
    "the WorkBuddy MCP file",                             // WorkBuddyMcp
    "the Oh My Pi configuration (models.yml)",            // OmpConfig
    "the Oh My Pi MCP file",                              // OmpMcpOuter
    "the Oh My Pi MCP file",                              // OmpMcpInner
    "the database backups",                               // DatabaseBackups
    "the Kimi configuration (config.toml)",               // KimiConfig
    "the Copilot CLI configuration",                      // CopilotConfig
    "the Kimi accounts store",                            // KimiAccounts
    "the MiniMax Code prompt files",                      // McodePrompts
    "the MiniMax Code MCP file",                          // McodeMcp
    "the Kimi Code MCP file",                             // KimiMcp
    "the Qoder settings",                                 // QoderSettings
    "the Qoder CN settings",                              // QoderSettingsCn
    "the CodeBuddy MCP file",                             // CodebuddyMcp
    "the ZCode configuration",                            // ZCodeConfig
};

// The lock's mutex, or the Lock error when its holder keeps it past the limit.
Result<std::unique_lock<std::timed_mutex>> wait_for_mutex(std::timed_mutex& mutex,
                                                          std::string_view name) {
  // Constructing the unique_lock with a duration makes a timed attempt, so the constructor can
  // return without the mutex; owns_lock() tells the two outcomes apart.
  std::unique_lock held(mutex, kLockWaitLimit);
  if (!held.owns_lock()) {
    return fail(lock_wait_expired(name));
  }
  return held;
}

// With missing_is_ok a file that is already gone counts as removed, so a restore can be repeated;
// without it the absence is reported like any other failure.
Status remove_file(const Path& path, bool missing_is_ok) {
  if (::unlink(path.c_str()) == 0 || (missing_is_ok && errno == ENOENT)) {
    return {};
  }
  return fail(AppError::io(path.string(), guarded_write_last_error()));
}

}  // namespace

// ---- locks ----------------------------------------------------------------------------------

FileLockGuard::FileLockGuard(FileLock& lock, std::unique_lock<std::timed_mutex> held)
    : lock_(&lock), held_(std::move(held)), uncaught_at_start_(std::uncaught_exceptions()) {}

// The exception count is taken over from the source rather than read again, so the guard still
// measures from the moment the lock was taken.
FileLockGuard::FileLockGuard(FileLockGuard&& other) noexcept
    : lock_(other.lock_),
      held_(std::move(other.held_)),
      uncaught_at_start_(other.uncaught_at_start_) {
  // The emptied guard must not mark the lock when it is destroyed; the null pointer makes its
  // destructor do nothing.
  other.lock_ = nullptr;
}

FileLockGuard::~FileLockGuard() {
  // Comparing with the count at the start, instead of testing for any exception, lets a guard be
  // used in cleanup code that already runs during unwinding. Such a guard starts at 1 and marks
  // the lock only if the count reaches 2. The mark is stored before held_ is destroyed and frees
  // the mutex, so the next holder sees it.
  if (lock_ != nullptr && held_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
    lock_->poisoned_.store(true, std::memory_order_release);
  }
}

FileLock& file_lock(FileTarget target) {
  // A function-local static is initialised once even when several threads arrive together. The
  // locks sit behind unique_ptr because a FileLock can be neither copied nor moved.
  static std::array<std::unique_ptr<FileLock>, kFileTargetCount> locks = [] {
    std::array<std::unique_ptr<FileLock>, kFileTargetCount> out;
    for (std::size_t i = 0; i < kFileTargetCount; ++i) {
      out[i] =
          std::make_unique<FileLock>(policy_of(static_cast<FileTarget>(i)), kTargetNames.at(i));
    }
    return out;
  }();
  return *locks.at(static_cast<std::size_t>(target));
}

Result<FileLockGuard> lock_file_operations(FileLock& lock) {
  auto held = TRY(wait_for_mutex(lock.mutex_, lock.name_));
  // The exchange comes first in the condition, so the mark is cleared under every policy and the
  // policy only decides about the warning. Going through here therefore also resets a Fail lock,
  // after which lock_file() accepts it again.
  if (lock.poisoned_.exchange(false, std::memory_order_acq_rel) &&
      lock.policy_ != LockPoison::Ignore) {
    TLOG_WARN(kSyncTarget, "Recovered file operation lock after a panic");
  }
  return FileLockGuard(lock, std::move(held));
}

Result<FileLockGuard> lock_file_operations(FileTarget target) {
  return lock_file_operations(file_lock(target));
}

Result<FileLockGuard> lock_file(FileLock& lock) {
  if (lock.policy_ != LockPoison::Fail) {
    return lock_file_operations(lock);
  }
  auto held = TRY(wait_for_mutex(lock.mutex_, lock.name_));
  // The mark is read but not cleared, so later calls here keep being refused until
  // lock_file_operations() takes the lock. Returning the error drops held and frees the mutex.
  if (lock.poisoned_.load(std::memory_order_acquire)) {
    return fail(AppError::message("poisoned lock: another task failed inside"));
  }
  return FileLockGuard(lock, std::move(held));
}

Result<FileLockGuard> lock_file(FileTarget target) { return lock_file(file_lock(target)); }

// ---- snapshots ------------------------------------------------------------------------------

Result<FileSnapshot> read_file_snapshot_capped(const Path& path, std::size_t max_bytes,
                                               std::string_view too_large_text) {
  auto r = read_file_limited(path, max_bytes);
  if (!r) {
    if (r.error().is_not_found()) {
      return FileSnapshot{};
    }
    return fail(std::move(r.error()));
  }
  // The read itself succeeded, but the empty inner optional means the file is larger than the cap.
  // It must not be passed on as an empty snapshot, which would mean that the file is missing.
  if (!*r) {
    return fail(AppError::config(std::string(too_large_text)));
  }
  return FileSnapshot(std::move(**r));
}

Result<FileSnapshot> read_file_snapshot(const Path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return FileSnapshot{};
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  return FileSnapshot(std::move(*bytes));
}

Status restore_file_snapshot(const ConfigWriteSnapshot& snapshot) {
  // There are two layers of optional here. An unset written means the content was never read back,
  // so the restore goes ahead unchecked; a set one holding nullopt means the file was absent after
  // the write, and it must still be absent now.
  if (snapshot.written) {
    FileSnapshot current = TRY(read_file_snapshot(snapshot.path));
    if (current != *snapshot.written) {
      return fail(AppError::conflict(
          fmt::format("Config changed after Tallowby wrote it; refusing to roll back {}",
                      snapshot.path.string())));
    }
  }
  // The file did not exist before, so undoing means deleting it. Unlinking the resolved target
  // leaves a symbolic link at path in place, since unlink() on the link would remove the link
  // itself.
  if (!snapshot.previous) {
    return remove_file(snapshot.resolved_target, /*missing_is_ok=*/true);
  }
  return write_file_atomic(snapshot.path, *snapshot.previous);
}

// Nothing may escape from here: an exception leaving this function would replace the one the
// caller's catch block is about to re-throw.
void run_rollback_after_panic(const std::function<Status()>& step) {
  try {
    Status done = step();
    if (!done) {
      TLOG_ERROR(kSyncTarget, "Rollback after panic failed: {}", done.error().display());
    }
  } catch (...) {
    // The first fault is the one that matters; the caller re-throws it.
  }
}

void rollback_after_panic(const ConfigWriteSnapshot& snapshot) {
  run_rollback_after_panic([&] { return restore_file_snapshot(snapshot); });
}

namespace detail {

// A successful restore leaves the caller's error as it was. Otherwise both texts are joined, so a
// refused roll-back is reported together with the failure that led to it.
AppError finish_failed_guarded_write(const ConfigWriteSnapshot& snapshot, AppError error) {
  Status restored = restore_file_snapshot(snapshot);
  if (restored) {
    return error;
  }
  return AppError::message(fmt::format("Config update failed ({}); restoring {} also failed: {}",
                                       error.display(), snapshot.path.string(),
                                       restored.error().display()));
}

}  // namespace detail

// ---- Oh My Pi -------------------------------------------------------------------------------

Result<FileSnapshot> read_omp_config_file(const Path& path) {
  return read_file_snapshot_capped(path, kOmpMaxFileBytes, "omp.errors.fileTooLarge");
}

Status rollback_file_if_unchanged(const OmpFileRollback& rollback) {
  FileSnapshot current = TRY(read_omp_config_file(rollback.path));
  // A missing file counts as changed here, because written is always real content. This is
  // stricter than restore_file_snapshot(), which accepts an absence it has recorded.
  if (!current || *current != rollback.written) {
    return fail(AppError::conflict("omp.errors.rollbackConflict"));
  }
  if (rollback.previous) {
    return write_file_atomic(rollback.path, *rollback.previous);
  }
  // The file was read just above, so its absence at this point is an error and not a finished
  // removal.
  return remove_file(rollback.path, /*missing_is_ok=*/false);
}

void rollback_omp_after_panic(const OmpFileRollback& rollback) {
  run_rollback_after_panic([&] { return rollback_file_if_unchanged(rollback); });
}

Status write_omp_file_checked(const Path& path, const FileSnapshot& expected,
                              std::string_view content, const std::function<Status()>& follow_up,
                              const WriteOptions& options) {
  // The size is checked before the file is touched. Content of exactly 1048576 bytes passes and
  // one byte more is refused, which keeps the written file within the cap of the reader that the
  // roll-back uses.
  if (content.size() > kOmpMaxFileBytes) {
    return fail(AppError::config("omp.errors.fileTooLarge"));
  }
  FileSnapshot current = TRY(read_omp_config_file(path));
  // An expected value of nullopt demands that the file does not exist yet. Once this check has
  // passed, expected equals the content on disk and can serve as the roll-back's previous content.
  if (current != expected) {
    return fail(AppError::conflict("omp.errors.externalChange"));
  }
  TRY_VOID(write_file_atomic(path, content, options));
  if (!follow_up) {
    return {};
  }
  OmpFileRollback rollback{path, std::string(content), expected};
  Status followed;
  try {
    followed = follow_up();
  } catch (...) {
    // The roll-back must finish before the exception goes on, and its own failure is only logged.
    rollback_omp_after_panic(rollback);
    throw;
  }
  if (followed) {
    return {};
  }
  // If the roll-back fails, its error is returned in place of the one from follow_up; the latter
  // reaches the caller only when the file has been put back.
  TRY_VOID(rollback_file_if_unchanged(rollback));
  return followed;
}

// ---- other roll-back runners ----------------------------------------------------------------

Status restore_saved_snapshot(const Path& path, const FileSnapshot& saved) {
  if (saved) {
    return write_file_atomic(path, *saved);
  }
  return remove_file(path, /*missing_is_ok=*/true);
}

void restore_snapshot_after_panic(const Path& path, const FileSnapshot& saved) {
  run_rollback_after_panic([&] { return restore_saved_snapshot(path, saved); });
}

Status rename_back(const Path& new_path, const Path& old_path) {
  if (::rename(new_path.c_str(), old_path.c_str()) != 0) {
    return fail(AppError::io(new_path.string(), guarded_write_last_error()));
  }
  return {};
}

void rename_back_after_panic(const Path& new_path, const Path& old_path) {
  run_rollback_after_panic([&] { return rename_back(new_path, old_path); });
}

}  // namespace tallowby::core::fs
