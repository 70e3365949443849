#pragma once
// The application directory, answered in one place: the remembered override (the folder a
// user moved it to, read from the shell's key-value store by the app module) when there is
// one, else ".quillmark-tallowby" under the home directory. Every module that keeps files in
// the application directory asks here.

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace tallowby::settings {

// Never fails and does not check that the folder exists.
std::filesystem::path app_config_dir();
// `app_config_dir()`, created (mode 0700) when missing.
Result<std::filesystem::path> ensure_app_dir();

// The override the application directory answers with; the app module replaces it each time
// it reads or stores the user's choice.
void remember_app_config_dir_override(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> cached_app_config_dir_override();

}  // namespace tallowby::settings
