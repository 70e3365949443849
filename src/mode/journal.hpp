#pragma once
// The journaled live-configuration write: a tool's new file contents are staged beside their
// targets, recorded as the tool's `pending` journal in live-state.json, moved into place one by
// one, the new state is published, and only then is the journal cleared. A journal left behind
// by a crash is rolled forward or discarded by the next write of that tool and at start-up.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "live/engine.hpp"
#include "mode/live_state.hpp"

namespace tallowby::mode {

// One file a caller wants written: path, owner-only flag and the writer of its new content.
using PlannedFile = live::LiveEdit;
using FilePlan = live::PlannedLiveWrite;

struct Recovery {
  enum class Kind : std::uint8_t { Discarded, RolledForward, RolledForwardExcept, Abandoned };
  Kind kind = Kind::Discarded;
  std::vector<std::string> paths;  // RolledForwardExcept and Abandoned

  std::string_view name() const;
  // The variant name, followed by the paths for the variants that carry them.
  std::string display() const;
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

struct LiveWriteOutcome {
  std::optional<Recovery> recovery;
  std::vector<std::string> moved;  // in the order moved
};

// Records the new state once the files are in place (the current provider, the mode fields).
using PublishStep =
    std::function<Status(const Path& home, std::string_view app, const PendingTarget& target)>;

// The part of the standard publish step that lives in live-state.json: applies the target's
// state, written and stack to the tool's entry. Answers whether the mode changed through
// `changed` when given.
Status publish_target_state(const Path& home, std::string_view app, const PendingTarget& target,
                            bool* changed = nullptr);

struct LiveWriteGuard {
  Path home;
  std::string app;
  live::LivePathLock lock;
};

// Takes the tool's write lock and finishes any journal left behind. When that rolled a journal
// forward the state has changed under the caller: the lock is released and the write refused
// with "live.recovered_before_write".
Result<LiveWriteGuard> begin_live_write(const Path& home, std::string app,
                                        const PublishStep& publish);

Result<LiveWriteOutcome> run_live_write(LiveWriteGuard& guard, std::string_view op,
                                        std::vector<PlannedFile> files, PendingTarget target,
                                        const PublishStep& publish);

// The caller holds the tool's write lock.
Result<std::optional<Recovery>> recover_pending_write(const Path& home, std::string_view app,
                                                      const PublishStep& publish);
// The same, taking and releasing the tool's write lock around it.
Result<std::optional<Recovery>> recover_app_write(const Path& home, std::string_view app,
                                                  const PublishStep& publish);
// Start-up: every tool holding a journal, in id order, each under its write lock; results and
// failures are logged, never returned. Then the temporary files killed writers left in `home`
// are swept (sweep_app_temp_files).
void recover_live_writes_at_startup(const Path& home, const PublishStep& publish);

// Folders of the app searched for temporary files below the folder itself.
inline constexpr int kAppSweepDepth = 3;
// Deletes the temporary files of killed writers in `dir` and its sub-folders, keeping every
// staged file a journal in `home` still names. Removals are logged.
void sweep_app_temp_files(const Path& home, const Path& dir);

// None without a journal, else whether it is published.
Result<std::optional<bool>> pending_write_state(const Path& home, std::string_view app);
// Removes the staged files and clears the journal; a failure to save is only logged.
void clear_pending_write(const Path& home, std::string_view app,
                         const std::vector<PendingFile>& files);

}  // namespace tallowby::mode
