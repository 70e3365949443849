#pragma once
// The program's private temporary folder: "$XDG_RUNTIME_DIR/quillmark-tallowby" when the
// runtime folder exists, else "/tmp/quillmark-tallowby-<uid>". Either is made 0700 and refused
// when it is a link or belongs to someone else. The single-instance socket, the lifecycle
// scripts and the sign-in folders of the tools live below it.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::platform {

// The folder, created when missing (0700, owner checked).
Result<std::filesystem::path> private_temp_dir();

// The owner-checked 0700 folder at `dir` (created when missing); used by `private_temp_dir`.
Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& dir);

// A fresh folder "<private temp folder>/<prefix>XXXXXX" (mkdtemp, 0700).
Result<std::filesystem::path> make_private_temp_subdir(std::string_view prefix);

}  // namespace tallowby::platform
