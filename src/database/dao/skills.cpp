/*
 * Stores and loads skill rows and skill repository rows, with each database function taking the
 * connection lock, running one statement and turning its outcome into records or a yes/no answer.
 * Columns are matched by number: kFlagColumns drives both the row reader and the insert, so the
 * select list, the insert list and those numbers have to change together. The two functions built
 * from several calls, the skill listing and the default repository seeding, do not keep the lock
 * from one call to the next.
 */
#include "database/dao/skills.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/row_conventions.hpp"
#include "database/dao/settings_keys.hpp"

namespace tallowby::database::dao {

namespace {

using models::InstalledSkill;
using models::SkillApps;
using models::SkillRepo;

// Ties a zero-based column number to the flag it fills. The same number serves as an index into
// the insert's parameters, where index n is bound to ?n+1: claude at 8 is read from column 8 and
// written through ?9.
struct FlagColumn {
  int position;
  bool SkillApps::*member;
};

// Positions in kSkillSelect, which is also the column order of the insert. Pi and Oh My Pi have
// no column.
constexpr std::array<FlagColumn, 15> kFlagColumns = {{
    {8, &SkillApps::claude},
    {9, &SkillApps::codex},
    {10, &SkillApps::gemini},
    {11, &SkillApps::grokbuild},
    {12, &SkillApps::opencode},
    {13, &SkillApps::hermes},
    {17, &SkillApps::mcode},
    {18, &SkillApps::agy},
    {19, &SkillApps::kimi},
    {20, &SkillApps::dsh},
    {21, &SkillApps::copilot},
    {22, &SkillApps::workbuddy},
    {24, &SkillApps::codebuddy},
    {25, &SkillApps::zcode},
    {26, &SkillApps::qoder},
}};

// The columns stand in the order of kSkillSelect, so that a value has the same index whether it is
// read or written; installed_at is column 14 and parameter ?15. A column added in the middle would
// shift the flag positions after it.
constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO skills (id, name, description, directory, repo_owner, repo_name, "
    "repo_branch, readme_url, enabled_claude, enabled_codex, enabled_gemini, enabled_grokbuild, "
    "enabled_opencode, enabled_hermes, installed_at, content_hash, updated_at, enabled_mcode, "
    "enabled_agy, enabled_kimi, enabled_dsh, enabled_copilot, enabled_workbuddy, repo_host, "
    "enabled_codebuddy, enabled_zcode, enabled_qoder) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, "
    "?27)";

// The installation time is both assigned (?8) and compared (?12) from the same record, so it never
// changes here. With a record loaded at installed_at 100 and a row since reinstalled at 200, the
// condition matches nothing and the newer row stays as it is.
constexpr std::string_view kUpdateSql =
    "UPDATE skills SET name = ?1, description = ?2, directory = ?3, repo_owner = ?4, "
    "repo_name = ?5, repo_branch = ?6, readme_url = ?7, installed_at = ?8, content_hash = ?9, "
    "updated_at = ?10 WHERE id = ?11 AND installed_at = ?12";

// The id is ?7, between the first six flags and the other nine, so the flags from enabled_mcode on
// are numbered from ?8. The argument list in set_skill_apps has to follow this numbering, not the
// order of the text.
constexpr std::string_view kSetAppsSql =
    "UPDATE skills SET enabled_claude = ?1, enabled_codex = ?2, enabled_gemini = ?3, "
    "enabled_grokbuild = ?4, enabled_opencode = ?5, enabled_hermes = ?6, enabled_mcode = ?8, "
    "enabled_agy = ?9, enabled_kimi = ?10, enabled_dsh = ?11, enabled_copilot = ?12, "
    "enabled_workbuddy = ?13, enabled_codebuddy = ?14, enabled_zcode = ?15, enabled_qoder = ?16 "
    "WHERE id = ?7";

// skill_repo_from_row reads these columns by position, with the host last at 4.
constexpr std::string_view kRepoSelect =
    "SELECT owner, name, branch, enabled, host FROM skill_repos ORDER BY owner ASC, name ASC";

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for callers.
const std::string& select_by_id_sql() {
  static const std::string sql = fmt::format("{} WHERE id = ?1", kSkillSelect);
  return sql;
}

// The order of the listing comes from this clause: get_all_skills fills its map in row order and
// does no sorting of its own.
const std::string& select_by_name_sql() {
  static const std::string sql = fmt::format("{} ORDER BY name ASC", kSkillSelect);
  return sql;
}

// A required signed integer: INTEGER only, NULL refused.
Result<std::int64_t> required_i64(const Row& row, int i) {
  auto v = row.get_i64(i);
  if (!v) {
    return fail(as_database_error(std::move(v.error())));
  }
  return *v;
}

// A root that is none, a missing path and a file system error all give false, because the
// error_code overload reports instead of throwing. A symbolic link to a directory counts as one.
// Joining an absolute name would discard the root altogether, so the caller has to check the name
// first.
bool holds_directory(const std::optional<std::filesystem::path>& root, std::string_view name) {
  if (!root) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::is_directory(*root / std::filesystem::path(std::string(name)), ec);
}

}  // namespace

// Expects the exact column order of kSkillSelect. The first column that cannot be read ends the
// conversion, so no partly filled record is returned. The pi and omp flags have no column and are
// not set here; list_installed_skills fills them in.
Result<InstalledSkill> installed_skill_from_row(const Row& row) {
  InstalledSkill s;
  s.id = TRY(column(read_required_text(row, 0)));
  s.name = TRY(column(read_required_text(row, 1)));
  s.description = TRY(column(read_optional_text(row, 2)));
  s.directory = TRY(column(read_required_text(row, 3)));
  s.repo_host = TRY(column(read_optional_text(row, 23)));
  s.repo_owner = TRY(column(read_optional_text(row, 4)));
  s.repo_name = TRY(column(read_optional_text(row, 5)));
  s.repo_branch = TRY(column(read_optional_text(row, 6)));
  s.readme_url = TRY(column(read_optional_text(row, 7)));
  // One loop fills the fifteen stored flags through their member pointers; the entry {17, mcode},
  // for example, reads column 17 into apps.mcode. A tool with a new column needs an entry here as
  // well as in the SQL texts.
  for (const FlagColumn& c : kFlagColumns) {
    s.apps.*c.member = TRY(column(read_flag(row, c.position)));
  }
  s.installed_at = TRY(required_i64(row, 14));
  s.content_hash = TRY(column(read_optional_text(row, 15)));
  s.updated_at = TRY(required_i64(row, 16));
  return s;
}

Result<SkillRepo> skill_repo_from_row(const Row& row) {
  SkillRepo r;
  r.host = TRY(column(read_required_text(row, 4)));
  r.owner = TRY(column(read_required_text(row, 0)));
  r.name = TRY(column(read_required_text(row, 1)));
  r.branch = TRY(column(read_required_text(row, 2)));
  r.enabled = TRY(column(read_flag(row, 3)));
  return r;
}

// --- skills --------------------------------------------------------------------------------

Status save_skill(const Database& db, const InstalledSkill& skill) {
  // Twelve slots are filled by hand and the other fifteen by the flag loop, which together cover
  // all 27. The array is prepared before the lock is taken, so the connection is held only for the
  // statement.
  std::array<SqlValue, 27> params;
  params[0] = SqlValue(skill.id);
  params[1] = SqlValue(skill.name);
  params[2] = SqlValue(skill.description);
  params[3] = SqlValue(skill.directory);
  params[4] = SqlValue(skill.repo_owner);
  params[5] = SqlValue(skill.repo_name);
  params[6] = SqlValue(skill.repo_branch);
  params[7] = SqlValue(skill.readme_url);
  params[14] = SqlValue(skill.installed_at);
  params[15] = SqlValue(skill.content_hash);
  params[16] = SqlValue(skill.updated_at);
  params[23] = SqlValue(skill.repo_host);
  for (const FlagColumn& c : kFlagColumns) {
    params[static_cast<std::size_t>(c.position)] = SqlValue(skill.apps.*c.member);
  }
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(kInsertSql, std::span<const SqlValue>(params)));
  return {};
}

// The last two arguments identify the row, the earlier ten are the new values; installed_at is
// therefore passed twice.
Result<bool> update_skill(const Database& db, const InstalledSkill& skill) {
  auto guard = TRY(db.lock_conn());
  const std::int64_t changed = TRY(guard->execute(
      kUpdateSql, {skill.name, skill.description, skill.directory, skill.repo_owner,
                   skill.repo_name, skill.repo_branch, skill.readme_url, skill.installed_at,
                   skill.content_hash, skill.updated_at, skill.id, skill.installed_at}));
  // SQLite counts a matched row as changed even when the new values equal the old ones, so true
  // means that the row was found, not that something differs.
  return changed != 0;
}

// The pi and omp members of the argument are ignored, as they have no column.
Result<bool> set_skill_apps(const Database& db, std::string_view id, const SkillApps& apps) {
  auto guard = TRY(db.lock_conn());
  const std::int64_t changed = TRY(guard->execute(
      kSetAppsSql, {apps.claude, apps.codex, apps.gemini, apps.grokbuild, apps.opencode,
                    apps.hermes, id, apps.mcode, apps.agy, apps.kimi, apps.dsh, apps.copilot,
                    apps.workbuddy, apps.codebuddy, apps.zcode, apps.qoder}));
  return changed != 0;
}

// Leaves the other columns alone and does not compare the installation time, unlike update_skill.
// The caller supplies the update time.
Result<bool> set_skill_content_hash(const Database& db, std::string_view id,
                                    std::string_view content_hash, std::int64_t updated_at) {
  auto guard = TRY(db.lock_conn());
  const std::int64_t changed =
      TRY(guard->execute("UPDATE skills SET content_hash = ?1, updated_at = ?2 WHERE id = ?3",
                         {content_hash, updated_at, id}));
  return changed != 0;
}

// Two kinds of "nothing" are kept apart: an unknown id is a successful empty optional, while a
// failed query or an unreadable row is an error.
Result<std::optional<InstalledSkill>> get_skill(const Database& db, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  auto skill = guard->query_row_optional(select_by_id_sql(), {id}, installed_skill_from_row);
  if (!skill) {
    return fail(as_database_error(std::move(skill.error())));
  }
  return std::move(*skill);
}

Result<models::OrderedMap<InstalledSkill>> get_all_skills(const Database& db) {
  auto guard = TRY(db.lock_conn());
  auto rows = guard->query_map(select_by_name_sql(), {}, installed_skill_from_row);
  if (!rows) {
    return fail(as_database_error(std::move(rows.error())));
  }
  models::OrderedMap<InstalledSkill> out;
  for (InstalledSkill& s : *rows) {
    // The key is a copy, so the skill moved into the map still carries its own id.
    std::string key = s.id;
    out[std::move(key)] = std::move(s);
  }
  return out;
}

Result<bool> delete_skill_row(const Database& db, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  const std::int64_t changed = TRY(guard->execute("DELETE FROM skills WHERE id = ?1", {id}));
  return changed != 0;
}

// Emptying a table that is already empty succeeds too, and the number of rows removed is not
// reported.
Status delete_all_skills(const Database& db) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute("DELETE FROM skills"));
  return {};
}

// The empty test comes first because front() needs at least one character. White space inside a
// name is allowed: "my skill" passes, while " skill", ".skill" and "a/b" do not.
bool is_plain_skill_directory_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || core::trim_white_space(name) != name) {
    return false;
  }
  return name.find_first_of("/\\") == std::string_view::npos;
}

// The lock is released when get_all_skills returns, so the directory lookups below do not hold up
// other users of the connection.
Result<std::vector<InstalledSkill>> list_installed_skills(const Database& db,
                                                          const ToolSkillsDir& skills_dir,
                                                          const SkillNameCheck& name_ok) {
  auto all = get_all_skills(db);
  if (!all) {
    return fail(AppError::message(all.error().display()));
  }
  // Each tool's directory is asked for once, not per skill. An empty callback is treated as "no
  // directory", since calling an empty std::function would throw.
  const std::optional<std::filesystem::path> pi_dir =
      skills_dir ? skills_dir(models::AppType::Pi) : std::nullopt;
  const std::optional<std::filesystem::path> omp_dir =
      skills_dir ? skills_dir(models::AppType::Omp) : std::nullopt;
  std::vector<InstalledSkill> out;
  out.reserve(all->size());
  for (auto& [id, skill] : *all) {
    // The name has to pass the check before it is joined to a root. Without a check function, or
    // with a name it refuses, both flags become false and the skill is still listed.
    const bool safe = name_ok && name_ok(skill.directory);
    skill.apps.pi = safe && holds_directory(pi_dir, skill.directory);
    skill.apps.omp = safe && holds_directory(omp_dir, skill.directory);
    out.push_back(std::move(skill));
  }
  return out;
}

// --- repositories --------------------------------------------------------------------------

Result<std::vector<SkillRepo>> get_skill_repos(const Database& db) {
  auto guard = TRY(db.lock_conn());
  auto repos = guard->query_map(kRepoSelect, {}, skill_repo_from_row);
  if (!repos) {
    return fail(as_database_error(std::move(repos.error())));
  }
  return std::move(*repos);
}

Status save_skill_repo(const Database& db, const SkillRepo& repo) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(
      "INSERT OR REPLACE INTO skill_repos (owner, name, branch, enabled, host) VALUES (?1, ?2, "
      "?3, ?4, ?5)",
      {repo.owner, repo.name, repo.branch, repo.enabled, repo.host}));
  return {};
}

// Succeeds also when no row matched, as the count is not looked at.
Status delete_skill_repo_row(const Database& db, std::string_view owner, std::string_view name) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute("DELETE FROM skill_repos WHERE owner = ?1 AND name = ?2", {owner, name}));
  return {};
}

// The current branch is part of the condition, which makes this a compare-and-set. Going from
// "main" to "master" changes nothing if the row has meanwhile been set to "dev", and the result is
// false.
Result<bool> update_skill_repo_branch(const Database& db, std::string_view host,
                                      std::string_view owner, std::string_view name,
                                      std::string_view current_branch,
                                      std::string_view new_branch) {
  auto guard = TRY(db.lock_conn());
  const std::int64_t changed = TRY(guard->execute(
      "UPDATE skill_repos SET branch = ?1 WHERE host = ?2 AND owner = ?3 AND name = ?4 AND "
      "branch = ?5 AND enabled = 1",
      {new_branch, host, owner, name, current_branch}));
  return changed != 0;
}

Result<int> init_default_skill_repos(const Database& db) {
  // The flag is tested before the list, so a user who deletes every default repository does not
  // get them back at the next start.
  if (TRY(get_flag_setting(db, kDefaultSkillReposInitializedKey))) {
    return 0;
  }
  // An existing list is never extended with the defaults.
  if (!TRY(get_skill_repos(db)).empty()) {
    // The flag is set here as well, so that a list the user empties later is not seeded.
    TRY_VOID(set_setting(db, kDefaultSkillReposInitializedKey, kFlagTrue));
    return 0;
  }
  int count = 0;
  for (const SkillRepo& repo : models::default_skill_repos()) {
    TRY_VOID(save_skill_repo(db, repo));
    ++count;
    TLOG_INFO(kSkillsLogTarget, "初始化默认 Skill 仓库: {}/{}", repo.owner, repo.name);
  }
  TRY_VOID(set_setting(db, kDefaultSkillReposInitializedKey, kFlagTrue));
  return count;
}

}  // namespace tallowby::database::dao
