#pragma once
// Home and default application directories. Everything that needs a per-user
// folder starts here; the application-directory override is layered on top of
// `default_app_dir` by the app module.

#include <filesystem>

namespace tallowby::core {

// TALLOWBY_TEST_HOME trimmed, when that is not blank, else $HOME, else the
// password database entry of the current user, else the current directory
// (with a warning).
std::filesystem::path get_home_dir();

// ".quillmark-tallowby" in the home directory.
std::filesystem::path default_app_dir();

}  // namespace tallowby::core
