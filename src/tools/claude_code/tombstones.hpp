#pragma once
// The `env` entries a Claude Code switch blanked ("" instead of removed, so that a variable
// exported in the user's shell cannot take the provider's place) are removed about ten seconds
// later by a background sweep, as long as they still hold "". Their names wait in
// `claude-tombstones.json` (the program's home folder), so that an early exit or a crash leaves
// nothing behind: the exit clean-up and the next start sweep them. One sweeper serves the Claude
// writer record; its switch generation lets a newer write take over an older write's sweep.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "live/json_edit.hpp"

namespace tallowby::tools::claude_code {

using Path = std::filesystem::path;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kTombstonesFile = "claude-tombstones.json";

// `claude-tombstones.json`: {"keys": [...], "writtenAtMs": <ms since the epoch>}, both required.
struct TombstoneMarker {
  std::vector<std::string> keys;
  std::uint64_t written_at_ms = 0;
  friend bool operator==(const TombstoneMarker&, const TombstoneMarker&) = default;
};

// None for a missing or unreadable file; a file that does not parse as a marker is logged and
// counts as none.
std::optional<TombstoneMarker> read_claude_tombstones(const Path& dir);
// Sorted keys, two-space indent, no final line break, atomic replacement.
Status write_claude_tombstones(const Path& dir, const TombstoneMarker& marker);
// A failure other than "not found" is logged.
void delete_claude_tombstones(const Path& dir);

struct TombstoneTiming {
  // From a write to its sweep.
  std::chrono::milliseconds sweep_delay{10000};
  // The exit sweep waits until the marker is at least this old.
  std::chrono::milliseconds exit_min_age{3000};
  // Milliseconds since the Unix epoch (empty: the system clock).
  std::function<std::uint64_t()> now_ms;
  // The deadlines' clock (empty: the steady clock).
  std::function<SteadyTime()> now_steady;
};

// What is left of `delay` after a marker written at `written_at_ms` (start-up's wait before its
// sweep, the exit's wait for the minimum age): nothing when it has passed; a time stamp in the
// future counts as written now.
std::chrono::milliseconds rest_of_delay(std::uint64_t written_at_ms, std::uint64_t now_ms,
                                        std::chrono::milliseconds delay);

// One scheduled sweep.
struct TombstoneSweepJob {
  std::uint64_t id = 0;
  bool check_generation = true;
  std::uint64_t generation = 0;
  Path settings_path;
  std::vector<std::string> keys;
  SteadyTime deadline;
};

class TombstoneSweeper {
 public:
  // `home`: the user's home (Claude Code's folder lies below it); `app_dir`: the program's home
  // folder, where the marker and the journals live.
  TombstoneSweeper(Path home, Path app_dir, TombstoneTiming timing = {});
  // Wakes and joins the sweep threads; a sweep not yet due is left to the marker.
  ~TombstoneSweeper();
  TombstoneSweeper(const TombstoneSweeper&) = delete;
  TombstoneSweeper& operator=(const TombstoneSweeper&) = delete;

  // Before a settings write: the `env` names `operation` blanks in the file as it is now (when
  // `blanks_owned_env`), merged after the marker's, without the names the operation sets. The
  // marker is rewritten (deleted when the list ends empty). None without an operation or keys.
  std::optional<std::vector<std::string>> record(const live::JsonPatchSet* operation,
                                                 bool blanks_owned_env);
  // After the write: a failure bumps the generation; a write with a key filter that moved a file
  // bumps it and, with keys, schedules their sweep after the delay.
  void schedule(bool write_succeeded, bool had_key_filter, bool moved_any,
                const std::optional<std::vector<std::string>>& keys);

  // Removes the marker's entries that still hold "" (the job's keys when the marker cannot be
  // read) under Claude Code's write lock; does nothing while a newer write owns the sweep or a
  // journal of Claude Code waits.
  Status sweep(const TombstoneSweepJob& job);
  // Start-up, after the journals were recovered: schedules the sweep of a marker left behind for
  // the rest of its delay.
  void cleanup_at_startup();
  // Exit: sweeps the marker now, once it is old enough; the caller waits.
  void sweep_before_exit();

  std::uint64_t generation() const { return generation_.load(); }
  // Jobs scheduled and not yet taken by their thread.
  std::size_t pending_jobs() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::uint64_t now_ms() const;
  SteadyTime now_steady() const;
  Path settings_path() const;
  void spawn(TombstoneSweepJob job);
  void run_job(std::uint64_t id, SteadyTime deadline);

  const Path home_;
  const Path app_dir_;
  const TombstoneTiming timing_;
  std::atomic<std::uint64_t> generation_{0};

  mutable std::mutex mu_;  // guards jobs_, workers_, next_job_id_ and stopping_
  std::condition_variable wake_;
  std::vector<TombstoneSweepJob> jobs_;
  std::list<Worker> workers_;
  std::uint64_t next_job_id_ = 0;
  bool stopping_ = false;
};

}  // namespace tallowby::tools::claude_code
