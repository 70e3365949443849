#pragma once
// The `skills` table (one row per installed skill with the tools it is on for) and the
// `skill_repos` table (the repositories skills are discovered in), with the seeding of the
// default repositories at start-up. Skill reads are strict: any unreadable row fails the read.
// Callers: the skills service and commands, start-up, the guarded configuration writes, the
// profile commands and the deep-link import.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"
#include "models/installed_skill.hpp"
#include "models/record.hpp"

namespace tallowby::database::dao {

inline constexpr std::string_view kSkillsLogTarget = "tallowby_lib::database::dao::skills";

// The shared column list of the skill reads; callers append their condition.
inline constexpr std::string_view kSkillSelect =
    "SELECT id, name, description, directory, repo_owner, repo_name, repo_branch,\n"
    "readme_url, enabled_claude, enabled_codex, enabled_gemini, enabled_grokbuild, "
    "enabled_opencode, enabled_hermes, installed_at, content_hash, updated_at, enabled_mcode, "
    "enabled_agy, enabled_kimi, enabled_dsh, enabled_copilot, enabled_workbuddy, repo_host, "
    "enabled_codebuddy, enabled_zcode, enabled_qoder\n"
    "FROM skills";

// One row of kSkillSelect; the first failure (any kind) is a database error.
Result<models::InstalledSkill> installed_skill_from_row(const Row& row);
// One row of "SELECT owner, name, branch, enabled, host".
Result<models::SkillRepo> skill_repo_from_row(const Row& row);

// --- skills ------------------------------------------------------------------------------

// Inserts the skill or wholly replaces the row with its id (Pi and Oh My Pi flags not stored).
Status save_skill(const Database& db, const models::InstalledSkill& skill);
// Updates the descriptive columns while the row still has the skill's installation time; false
// when no such row (a skill reinstalled in between is left alone). Flags and repo_host stay.
Result<bool> update_skill(const Database& db, const models::InstalledSkill& skill);
// Stores the fifteen tool flags; false when no row has the id.
Result<bool> set_skill_apps(const Database& db, std::string_view id, const models::SkillApps& apps);
Result<bool> set_skill_content_hash(const Database& db, std::string_view id,
                                    std::string_view content_hash, std::int64_t updated_at);
Result<std::optional<models::InstalledSkill>> get_skill(const Database& db, std::string_view id);
// Every skill by name.
Result<models::OrderedMap<models::InstalledSkill>> get_all_skills(const Database& db);
Result<bool> delete_skill_row(const Database& db, std::string_view id);
Status delete_all_skills(const Database& db);

// The skills directory of a tool, or none when it cannot be determined.
using ToolSkillsDir = std::function<std::optional<std::filesystem::path>(models::AppType)>;
// Whether a skill's directory name is one safe single name inside a skills directory.
using SkillNameCheck = std::function<bool(std::string_view)>;

// One plain path component: not empty, no white space at either end, no '/' or '\\', not
// beginning with '.' (so neither "." nor "..").
bool is_plain_skill_directory_name(std::string_view name);

// Every skill by name with its Pi and Oh My Pi flags set from whether that tool's skills
// directory holds the skill's directory. A failure is passed on as a general error with the same
// display text.
Result<std::vector<models::InstalledSkill>> list_installed_skills(
    const Database& db, const ToolSkillsDir& skills_dir,
    const SkillNameCheck& name_ok = is_plain_skill_directory_name);

// --- repositories ------------------------------------------------------------------------

// By owner, then name.
Result<std::vector<models::SkillRepo>> get_skill_repos(const Database& db);
// Owner and name are the key: a repository stored under another host is replaced.
Status save_skill_repo(const Database& db, const models::SkillRepo& repo);
// Whatever the host.
Status delete_skill_repo_row(const Database& db, std::string_view owner, std::string_view name);
// Changes only an enabled repository still on `current_branch`; false otherwise.
Result<bool> update_skill_repo_branch(const Database& db, std::string_view host,
                                      std::string_view owner, std::string_view name,
                                      std::string_view current_branch, std::string_view new_branch);

// Start-up: seeds the default repositories once, on a database that has none. The number
// inserted (0 when already done or when repositories exist).
Result<int> init_default_skill_repos(const Database& db);

}  // namespace tallowby::database::dao
