/*
 * Searches a folder tree depth-first for a skill's directory, and runs that search twice so that a
 * match under ordinary folders wins over one inside dot-directories.
 */
#include "services/provider/skill_lookup.hpp"

#include <system_error>

#include "core/unicode.hpp"

namespace tallowby::services::provider {

namespace fs = std::filesystem;

std::optional<fs::path> find_skill_dir(const fs::path& start, std::string_view skill_name,
                                       int depth, bool include_dot_dirs) {
  // The start folder is listed at depth 0 and the last listing happens at depth 3, so a match lies
  // at most four levels below the start.
  if (depth >= kSkillSearchMaxDepth) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::directory_iterator it(start, ec);
  if (ec) {
    return std::nullopt;
  }
  const std::string wanted = core::ascii_lower(skill_name);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::nullopt;
    }
    // A link is never a directory here, whatever it points at.
    std::error_code type_ec;
    if (!fs::is_directory(it->symlink_status(type_ec))) {
      continue;
    }
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') && (!include_dot_dirs || name == ".git")) {
      continue;
    }
    // A folder with the right name but no SKILL.md is still searched below: for the skill foo,
    // foo/foo/SKILL.md yields the inner folder.
    if (core::ascii_lower(name) == wanted) {
      std::error_code file_ec;
      if (fs::exists(it->path() / "SKILL.md", file_ec)) {
        return it->path();
      }
    }
    if (auto found = find_skill_dir(it->path(), skill_name, depth + 1, include_dot_dirs)) {
      return found;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_skill_in_download(const fs::path& root, std::string_view skill_name) {
  if (auto found = find_skill_dir(root, skill_name, 0, false)) {
    return found;
  }
  return find_skill_dir(root, skill_name, 0, true);
}

}  // namespace tallowby::services::provider
