#pragma once
// Home and default application directories. Everything that needs a per-user
// folder starts here.

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowby::core {

// TALLOWBY_TEST_HOME trimmed, when that is not blank, else $HOME, else the
// password database entry of the current user, else the current directory
// (with a warning).
std::filesystem::path get_home_dir();

// The application directory's name under the home directory. The directory itself (with the
// user's override) is answered by `settings::app_config_dir`.
inline constexpr const char* kAppDirName = ".quillmark-tallowby";

// "${NAME}" (the whole text) gives the variable NAME's value, or the empty text when NAME is
// unset or its value is not valid UTF-8. Any other text comes back unchanged.
std::string resolve_env_placeholder(std::string_view text);

}  // namespace tallowby::core
