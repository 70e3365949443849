/*
 * Takes a live file from its current bytes to a staged replacement. plan_live_edit reads the file
 * and passes the bytes to replan_live_edit, which runs the edit's transform and keeps the new text
 * with the digests of both sides; stage_planned_write then writes that text to a temporary file. A
 * caller that already has the bytes can enter at replan_live_edit. Path locks share one
 * process-wide set, which acquire_live_path_lock fills and a lock's destructor empties.
 */
#include "live/engine.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/lock_wait.hpp"

namespace tallowby::live {
namespace fs = core::fs;

namespace {

// The keys being written and the thread holding each, guarded by `mutex`.
struct LockSet {
  std::mutex mutex;
  // One condition serves all keys, so a wake-up says only that some key was released, and a waiter
  // must look for its own key again.
  std::condition_variable released;
  std::map<std::string, std::thread::id> held;
};

LockSet& lock_set() {
  static LockSet set;
  return set;
}

}  // namespace

Path home_app_dir() { return fs::get_home_dir() / ".quillmark-tallowby"; }

Path live_first_write_dir(const Path& dir) { return dir / "backups" / "live-first-write"; }

LiveResult<OptBytes> read_live_text(const Path& path) {
  auto bytes = fs::read_file_bytes(path);
  if (!bytes) {
    // Absence is a result, not an error, and differs from an empty file: it has no digest, while
    // an empty file has the digest of zero bytes. Creating an empty file is therefore not a no-op
    // to planned_write_is_noop.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return OptBytes{};
    }
    return std::unexpected(LiveError::io(path.string(), bytes.error()));
  }
  return OptBytes(std::move(*bytes));
}

std::optional<std::string> live_file_digest(const OptBytes& bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  return fs::sha256_hex(*bytes);
}

LiveResult<PlannedLiveWrite> plan_live_edit(const LiveEdit& edit) {
  auto current = read_live_text(edit.path);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  return replan_live_edit(edit, std::move(*current));
}

LiveResult<PlannedLiveWrite> replan_live_edit(const LiveEdit& edit, OptBytes current) {
  auto after = edit.transform(edit.path, current);
  if (!after) {
    return std::unexpected(std::move(after.error()));
  }
  PlannedLiveWrite plan;
  plan.path = edit.path;
  plan.is_private = edit.is_private;
  plan.may_hold_secret = edit.may_hold_secret;
  plan.before_digest = live_file_digest(current);
  plan.after_digest = live_file_digest(*after);
  // Moved last, because the digest above still reads it.
  plan.after = std::move(*after);
  return plan;
}

bool planned_write_is_noop(const PlannedLiveWrite& plan) {
  return plan.before_digest == plan.after_digest;
}

Result<std::optional<fs::StagedFile>> stage_planned_write(const PlannedLiveWrite& plan,
                                                          const std::optional<Path>& temp_path) {
  if (!plan.after) {
    return std::optional<fs::StagedFile>{};
  }
  fs::WriteOptions options;
  options.flush_to_disk = true;
  options.temp_path = temp_path;
  if (plan.is_private) {
    options.file_mode = 0600;
  } else if (plan.may_hold_secret) {
    options.new_file_mode = 0600;
  }
  if (plan.is_private || plan.may_hold_secret) {
    options.new_dir_mode = 0700;
  }
  auto staged = TRY(fs::atomic_write_file(plan.path, *plan.after, options));
  return std::optional<fs::StagedFile>(std::move(staged));
}

Status backup_before_first_write(const Path& home, const Path& target, const OptBytes& current) {
  const Path dir = live_first_write_dir(home);
  // std::filesystem paths are bytes on Linux; the text is the path as given.
  const std::string text = target.string();
  // Twelve hexadecimal digits (48 bits) of the full path's digest keep files of the same name in
  // different folders apart.
  const std::string prefix = fs::sha256_hex(text).substr(0, 12);
  std::string name = target.filename().string();
  if (name.empty()) {
    name = "file";
  }
  const Path copy = dir / fmt::format("{}-{}", prefix, name);
  const Path marker = dir / fmt::format("{}-{}.source", prefix, name);
  std::error_code ec;
  (void)std::filesystem::symlink_status(marker, ec);
  if (!ec && std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) {
    return {};
  }
  fs::WriteOptions options;
  options.flush_to_disk = false;
  options.secret = true;
  // The copy goes first and the marker last, so a failure in between leaves no marker and the next
  // call tries again. With no current bytes only the marker is written, which records that there
  // was nothing to keep.
  if (current) {
    TRY_VOID(fs::write_file_atomic(copy, *current, options));
  }
  fs::WriteOptions marker_options;
  marker_options.flush_to_disk = false;
  marker_options.new_dir_mode = 0700;
  return fs::write_file_atomic(marker, text, marker_options);
}

LivePathLock::~LivePathLock() {
  // A moved-from lock has no key and must not release the one its successor holds.
  if (!key_) {
    return;
  }
  LockSet& set = lock_set();
  {
    std::lock_guard guard(set.mutex);
    set.held.erase(*key_);
  }
  // Waiters for different keys share the condition; waking just one could pick a thread whose key
  // is still held.
  set.released.notify_all();
}

Result<LivePathLock> acquire_live_path_lock(std::string key) {
  LockSet& set = lock_set();
  const auto me = std::this_thread::get_id();
  // The deadline is fixed before the loop, so wake-ups for other keys do not lengthen the wait.
  const auto give_up_at = std::chrono::steady_clock::now() + core::kLockWaitLimit;
  std::unique_lock guard(set.mutex);
  for (;;) {
    auto it = set.held.find(key);
    if (it == set.held.end()) {
      break;
    }
    if (it->second == me) {
      // Waiting here would never end: the holder is this very thread.
      return fail(AppError::lock(
          fmt::format("live write lock for {} is already held by this thread", key)));
    }
    // A key released just as the time runs out is still taken: the error needs both the timeout
    // and the key still being held.
    if (set.released.wait_until(guard, give_up_at) == std::cv_status::timeout &&
        set.held.contains(key)) {
      return fail(core::lock_wait_expired(fmt::format("the live configuration of {}", key)));
    }
  }
  set.held.emplace(key, me);
  return LivePathLock(std::move(key));
}

}  // namespace tallowby::live
