#pragma once
// The atomic replace that the shell's own per-user files (key-value store, window state,
// .desktop entries) use. A thin front for core/fs: an existing file keeps its mode, a new one
// gets `new_mode`.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::platform {

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         mode_t new_mode = 0644);

}  // namespace tallowby::platform
