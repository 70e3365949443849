#pragma once
// The DeepSeek harness's files and the write plan every change of them goes through: where the
// harness home and its profile, credentials and receipt files are, the per-file lock files the
// harness shares with us ("<file>.lock" holding "<pid>\n", taken at once or refused), and the
// plan that locks, reads, computes every new text, writes only what changed, runs the caller's
// follow-up step under the locks and puts every written file back when anything fails.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tallowby::tools::dsh {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "tallowby_lib::dsh_config";
inline constexpr std::string_view kBusy =
    "DeepSeek Harness is saving its configuration; retry shortly";
// A lock file older than this (with full sub-second precision) is left over.
inline constexpr double kStaleLockSeconds = 600.0;

// ---- where the files are ---------------------------------------------------------------------

// The settings override for the harness, else DSH_HOME when set and not empty (not trimmed),
// else ".dsh" in the home directory. Never fails, never checks the folder.
fs::path get_dsh_home();
fs::path dsh_profile_patch_path(const fs::path& home, std::string_view surface);
fs::path dsh_home_patch_path(const fs::path& home);
fs::path dsh_credentials_path(const fs::path& home);
fs::path dsh_receipt_path(const fs::path& home);
// The name of the folder holding a profile file; "profile" when there is none.
std::string dsh_profile_name(const fs::path& profile);
// web or desktop when its file exists, else the first existing surface, else web.
fs::path dsh_primary_profile_path(const fs::path& home);
// The primary profile's patch file in the harness home now: the file the status reports.
fs::path dsh_status_patch_path();
// The primary profile first, then the other existing surfaces, each once; never empty.
std::vector<fs::path> list_dsh_profile_paths(const fs::path& home);
// The position of the primary profile among `paths` (compared component by component), else 0.
std::size_t dsh_primary_profile_index(const fs::path& home, const std::vector<fs::path>& paths);

// The file as UTF-8 text without one leading U+FEFF; "" when missing; Io naming the path
// otherwise (content that is not UTF-8 included).
Result<std::string> read_text_file_or_empty(const fs::path& path);

// Runs `read` on every profile of `list_dsh_profile_paths`, in order. A failure of the primary
// profile fails the walk (a parse error naming the file); another profile's failure is logged
// and that profile skipped.
Status for_each_dsh_profile(const fs::path& home,
                            const std::function<Status(const fs::path& profile)>& read);

// ---- lock files -------------------------------------------------------------------------------

// The lock file of one target, removed (ignoring failures) when the guard goes away.
class DshLockGuard {
 public:
  explicit DshLockGuard(fs::path lock) : lock_(std::move(lock)) {}
  DshLockGuard(DshLockGuard&& other) noexcept : lock_(std::move(other.lock_)) {
    other.lock_.clear();
  }
  DshLockGuard& operator=(DshLockGuard&&) = delete;
  DshLockGuard(const DshLockGuard&) = delete;
  ~DshLockGuard();
  const fs::path& lock_path() const { return lock_; }

 private:
  fs::path lock_;
};

// Creates the target's folder, then "<target>.lock" exclusively with "<pid>\n". A lock whose
// holder has exited, or that is older than 600 s, is taken over once; otherwise Conflict
// `kBusy`.
Result<DshLockGuard> acquire_dsh_lock(const fs::path& target);

// ---- write plans ------------------------------------------------------------------------------

// A file's bytes before a plan, none when it did not exist.
using FileSnapshot = std::optional<std::string>;

// Writes a snapshot back atomically, or removes a file that had none (a missing one is fine).
Status restore_dsh_file(const fs::path& path, const FileSnapshot& snapshot);
// Restores the written positions last first, attempting all; Message "restoring DeepSeek
// Harness configuration failed: {}" with the failures joined by "; ".
Status restore_dsh_write_plan(const std::vector<std::size_t>& written,
                              const std::vector<fs::path>& targets,
                              const std::vector<FileSnapshot>& snapshots);

// Old texts in target order -> new texts in target order.
using ContentFn =
    std::function<Result<std::vector<std::string>>(const std::vector<std::string>& old_texts)>;
using FollowUp = std::function<Status()>;

// Names the first cordis.patch.yml among `targets` whose old text does not parse when `error`
// is an "Invalid DeepSeek Harness profile YAML" error; any other error unchanged.
AppError locate_dsh_yaml_error(const std::vector<fs::path>& targets,
                               const std::vector<std::string>& old_texts, AppError error);

// Locks the targets in path order, snapshots and reads them, computes all new texts, checks
// their count, writes the changed ones (new files owner-only), runs `follow_up` and restores
// every written file, last written first, when a write or the follow-up fails or throws. No
// targets: only the follow-up runs.
Status run_dsh_write_plan(const std::vector<fs::path>& targets, const ContentFn& content,
                          const FollowUp& follow_up = {});

}  // namespace tallowby::tools::dsh
