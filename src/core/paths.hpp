#pragma once
// Home and default application directories. Everything that needs a per-user
// folder starts here.

#include <filesystem>

namespace tallowby::core {

// TALLOWBY_TEST_HOME trimmed, when that is not blank, else $HOME, else the
// password database entry of the current user, else the current directory
// (with a warning).
std::filesystem::path get_home_dir();

// The application directory's name under the home directory. The directory itself (with the
// user's override) is answered by `settings::app_config_dir`.
inline constexpr const char* kAppDirName = ".quillmark-tallowby";

}  // namespace tallowby::core
