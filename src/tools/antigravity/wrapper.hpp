#pragma once
// The old shell wrapper of the Antigravity CLI: a script `bin/agy` and an `env` file in the
// CLI folder, and a block in the shell start-up files that put that `bin` first on PATH. Only
// recognised by its markers and removed; the mode controller's start-up task runs the removal.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::tools::antigravity {

inline constexpr std::string_view kWrapperMarker = "tallowby-agy-wrapper";
inline constexpr std::string_view kWrapperComment = "# tallowby agy wrapper";

// Whether `text` occurs in the first 256 bytes of the file (invalid UTF-8 replaced).
bool file_head_contains(const std::filesystem::path& path, std::string_view text);
// "\n# tallowby agy wrapper\nexport PATH='<bin>':\"$PATH\"\n".
std::string agy_wrapper_block(const std::filesystem::path& bin_dir);
// Removes every trace of the wrapper; true when the `env` file was found and removed.
Result<bool> remove_agy_shell_wrapper(const std::filesystem::path& cli_dir,
                                      const std::filesystem::path& home);

}  // namespace tallowby::tools::antigravity
