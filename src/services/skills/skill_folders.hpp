#pragma once
// What the skill code knows of skill folders (folders holding SKILL.md): the front matter of
// SKILL.md, the skill folders under a root, relative folder texts, and finding a skill's folder
// in an extracted repository.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tallowby::services::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kZipInstallLogTarget =
    "tallowby_lib::services::skill::zip_install";
inline constexpr std::string_view kDownloadLogTarget = "tallowby_lib::services::skill::download";

struct SkillMetadata {
  std::optional<std::string> name;
  std::optional<std::string> description;
  friend bool operator==(const SkillMetadata&, const SkillMetadata&) = default;
};

// Never fails: unreadable front matter gives both fields absent.
SkillMetadata parse_skill_front_matter(std::string_view text);
Result<SkillMetadata> read_skill_metadata(const fs::path& skill_md);
// The root too; depth first in listing order; hidden folders are not entered.
std::vector<fs::path> collect_skill_dirs(const fs::path& root);
std::optional<fs::path> split_relative_skill_path(std::string_view text);
std::optional<fs::path> resolve_skill_dir_in_repo(const fs::path& root, std::string_view folder);

struct SkillNameAndDescription {
  std::string name;
  std::optional<std::string> description;
};
// The front matter's name (else `fallback`) and description; never fails.
SkillNameAndDescription read_skill_meta_or_default(const fs::path& skill_md,
                                                   std::string_view fallback);

}  // namespace tallowby::services::skills
