#pragma once
// Installing a verified update and restarting into it: the installer kind saves the package
// under the application folder's "updates" and hands it to our installer command beside the
// executable; the portable kind swaps the executable for the archive's one, keeping the old one
// for roll-back. Then the program's exit sequence runs, the installer or the new executable
// starts detached, and the process ends with code 0. Reached by `install_update_and_restart`
// and the tray's update entry.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "services/updates/update_service.hpp"

namespace tallowby::services::updates {

using Path = std::filesystem::path;

inline constexpr std::string_view kInstallerProgram = "quillmark-tallowby-installer";
inline constexpr std::string_view kPortableEntry = "quillmark-tallowby";
inline constexpr std::string_view kPortableBackupDir = ".quillmark-update";
inline constexpr std::string_view kPortableBackupName = "previous";

// What the install needs of the program around it; app/ fills it.
struct InstallEnv {
  // The running executable's path.
  std::function<Result<Path>()> exe_path;
  // The application folder (its "updates" folder receives the packages).
  Path app_dir;
  // Window state, exit clean-up (awaited), WAL checkpoint, tray icon removal, release of the
  // single-instance guard, in this order.
  std::function<awaitable<void>()> exit_sequence;
  // Starts the program detached; fails when it could not be executed.
  std::function<Status(const Path& program, const std::vector<std::string>& argv)> start_detached;
  // Ends the process at once, without the shell's own exit handling.
  std::function<void(int code)> end_process;
};

// "updates/Quillmark-Tallowby-{version}.pkg.zip" under `app_dir`, written by temp, fsync and
// rename; a file of that name is replaced.
Result<Path> save_installer_package(const Path& app_dir, std::string_view data,
                                    std::string_view version);

// The installer's arguments after argv[0].
std::vector<std::string> installer_arguments(const Path& package, const Path& install_dir);

// Puts the archive's executable in place of `exe`, the old one moving to
// ".quillmark-update/previous" beside it; answers the backup's path.
Result<Path> stage_portable_swap(const Path& exe, std::string_view data);

// Moves `target` to `backup` (when given) and `replacement` to `target`; when the second move
// fails the first is undone. The system's error on failure.
Status replace_file(const Path& target, const Path& replacement, const std::optional<Path>& backup);

// The whole install. Answers success without doing anything when no newer release exists; on
// success with an update it does not return (the process ends).
awaitable<Status> install_app_update(UpdateService& updates, const InstallEnv& env,
                                     std::optional<std::string> expected_version);

}  // namespace tallowby::services::updates
