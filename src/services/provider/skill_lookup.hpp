#pragma once
// Finds the skill folder in an unpacked skill repository: the directory named after the skill
// (ASCII case ignored) that holds a SKILL.md, up to four levels deep. Links are never followed:
// a link inside a download cannot make a folder outside it the skill.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tallowby::services::provider {

inline constexpr int kSkillSearchMaxDepth = 4;

// One search from `start` at `depth`; dot-directories are skipped unless `include_dot_dirs`,
// which still skips ".git".
std::optional<std::filesystem::path> find_skill_dir(const std::filesystem::path& start,
                                                    std::string_view skill_name, int depth,
                                                    bool include_dot_dirs);
// The download's lookup: without dot-directories first, then with them.
std::optional<std::filesystem::path> find_skill_in_download(const std::filesystem::path& root,
                                                            std::string_view skill_name);

}  // namespace tallowby::services::provider
