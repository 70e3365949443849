#pragma once
// The last step of every staged write: a written temporary file takes its target's place in one
// rename (links followed, so the real file is replaced and the link stays), and the removal of a
// target that a write deletes. Used by the journaled live write and its recovery.

#include <filesystem>

#include "core/result.hpp"

namespace tallowby::live {

// Renames `temp` over the link-resolved `target`, retrying at once (three attempts in all) when
// the rename reports access denied or already exists. Failures are IoContext
// "原子替换失败: {temp} -> {real target}"; `temp` is then left where it is.
Status replace_file_with(const std::filesystem::path& temp, const std::filesystem::path& target);
// The same, for a staged file recorded by path.
Status replace_file_from_staged(const std::filesystem::path& staged,
                                const std::filesystem::path& target);
// Deletes the file; a missing file is no error, any other failure is Io naming the path.
Status remove_file_if_exists(const std::filesystem::path& path);

}  // namespace tallowby::live
