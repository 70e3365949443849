#pragma once
// The application directory: the cached override of the app store when there is one,
// else ".quillmark-tallowby" under the home directory. Every module that keeps files in
// the application directory asks here.

#include <filesystem>

#include "core/result.hpp"

namespace tallowby::app {

// Never fails and does not check that the folder exists.
std::filesystem::path app_config_dir();
// `app_config_dir()`, created (mode 0700) when missing.
Result<std::filesystem::path> ensure_app_dir();

}  // namespace tallowby::app
