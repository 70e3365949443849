#pragma once
// Handing an address, a file or a folder to the desktop: `xdg-open` started detached (its own
// session, argv only, never a shell), and revealing an item in the file manager (the
// FileManager1 D-Bus service, else its folder is opened). Used by the shell's link-opening
// operations and by the commands that open folders and links.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby::shell {

// Starts argv[0] (searched on PATH) with argv detached from this process; the program's own
// outcome is not awaited. Fails when the program is not found or cannot be started.
using DetachedLauncher = std::function<Status(const std::vector<std::string>& argv)>;
Status launch_detached(const std::vector<std::string>& argv);

// `xdg-open <target>`.
Status open_with_default_handler(const std::string& target,
                                 const DetachedLauncher& launch = launch_detached);

// Shows `path` selected in its folder; a folder itself is opened.
Status reveal_in_file_manager(const std::filesystem::path& path,
                              const DetachedLauncher& launch = launch_detached);

}  // namespace tallowby::shell
