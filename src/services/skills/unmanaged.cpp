/*
 * Finds skill folders that have no row in the database and brings chosen ones under management.
 * The scan takes the read side of the skills lock and only lists candidates. The import takes the
 * write side and, per selection, makes sure there is a store copy, places it into the enabled
 * tools and saves the row last. Both walk the same ordered list of source folders, so the first
 * folder holding a name supplies the scanned details and is the one the import copies from.
 */
#include "services/skills/unmanaged.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <system_error>

#include "core/log.hpp"
#include "database/dao/skills.hpp"
#include "services/skills/agents_lock.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"

namespace tallowby::services::skills {

using models::AppType;

namespace {

// The label is what a scanned row reports in `found_in`: a tool's id, "agents" or "tallowby".
struct Source {
  std::string label;
  fs::path dir;
};

// The order is a rule, since earlier entries win: tool folders, then the shared folder, then the
// store. A folder that cannot be determined is left out without an error.
std::vector<Source> skill_sources() {
  std::vector<Source> out;
  for (AppType app : models::kAllAppTypes) {
    if (auto dir = app_skills_dir(app)) {
      out.push_back({std::string(models::app_type_id(app)), *dir});
    }
  }
  std::error_code ec;
  if (fs::exists(unified_skills_dir(), ec)) {
    out.push_back({"agents", unified_skills_dir()});
  }
  if (auto store = skills_store_dir()) {
    out.push_back({"tallowby", *store});
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<std::vector<models::UnmanagedSkill>> scan_unmanaged(const SkillEnv& env) {
  auto guard = env.lock.read();
  const auto installed = TRY(database::dao::get_all_skills(env.db));
  std::set<std::string> owned;
  for (const auto& [id, skill] : installed) {
    owned.insert(skill.directory);
  }
  std::vector<models::UnmanagedSkill> rows;
  for (const Source& source : skill_sources()) {
    std::error_code ec;
    fs::directory_iterator it(source.dir, ec);
    // A source that cannot be opened, such as a missing skills folder, adds nothing and does not
    // fail the scan.
    if (ec) {
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code dec;
      // Links are followed here, so a link to a folder counts as a skill folder and a dangling one
      // is passed over.
      if (!fs::is_directory(it->path(), dec)) {
        continue;
      }
      const std::string name = it->path().filename().string();
      if (name.empty() || name.front() == '.' || owned.contains(name) ||
          !fs::exists(it->path() / "SKILL.md", dec)) {
        continue;
      }
      auto row = std::find_if(rows.begin(), rows.end(),
                              [&](const auto& r) { return r.directory == name; });
      // One row per directory name: "foo" in two sources gives a single row with two labels,
      // keeping the name, description and path of the first.
      if (row != rows.end()) {
        row->found_in.push_back(source.label);
        continue;
      }
      auto meta = read_skill_meta_or_default(it->path() / "SKILL.md", name);
      rows.push_back({name,
                      std::move(meta.name),
                      std::move(meta.description),
                      {source.label},
                      path_text(it->path())});
    }
  }
  return rows;
}

namespace {

// For these a refused or failed entry drops the whole selection; for `kOtherTools` it only clears
// that tool's flag.
constexpr std::array<AppType, 8> kAdoptingTools = {
    AppType::Mcode,   AppType::Agy,       AppType::Kimi,      AppType::Dsh,
    AppType::Copilot, AppType::WorkBuddy, AppType::Codebuddy, AppType::Qoder,
};
constexpr std::array<AppType, 9> kOtherTools = {
    AppType::Claude,   AppType::ClaudeDesktop, AppType::Codex,  AppType::Gemini, AppType::GrokBuild,
    AppType::OpenCode, AppType::OpenClaw,      AppType::Hermes, AppType::ZCode,
};

// One adopting tool of one selection; the failure abandons the selection.
Status adopt_into_tool(const SkillEnv& env, const fs::path& store, const std::string& dir,
                       AppType app) {
  const fs::path store_copy = store / dir;
  const fs::path tool_dir = TRY(app_skills_dir_checked(store, app));
  const fs::path entry = tool_dir / dir;
  // A link leading elsewhere than the store copy, for example into the shared folder, may be
  // replaced only if both trees hash the same. Otherwise the tool would silently get different
  // content.
  if (is_dir_link(entry) && !same_directory(entry, store_copy)) {
    const std::string mine = TRY(skill_tree_hash(entry));
    const std::string theirs = TRY(skill_tree_hash(store_copy));
    if (mine != theirs) {
      return fail(
          AppError::message(fmt::format("Skill 与托管副本内容不同，拒绝替换链接: {}", dir)));
    }
    // The entry is passed as both store copy and target, because the link is to be recorded as it
    // stands; the hashes above have already matched it to the store copy.
    const SkillTargetState state = TRY(inspect_skill_target(entry, entry, dir, app));
    if (!std::holds_alternative<TargetAbsent>(state)) {
      TRY_VOID(refresh_managed_target(env, store_copy, entry, dir, state, app));
    }
  } else {
    TRY_VOID(check_target_before_install(store_copy, dir, app));
  }
  // An entry that passed the checks stays as it is; only a vacant place is filled.
  if (!exists_or_link(entry)) {
    TRY_VOID(sync_skill_to_app(env, dir, app));
  }
  return {};
}

}  // namespace

// The write lock is held to the end, as `sync_skill_to_app` expects of its callers. An error
// result does not mean nothing happened: rows saved before it stay.
Result<std::vector<models::InstalledSkill>> import_from_apps(
    const SkillEnv& env, const std::vector<models::ImportSkillSelection>& selections,
    std::vector<models::SkillMovedAside>* moved_aside) {
  auto guard = env.lock.write();
  const fs::path store = TRY(skills_store_dir());
  const AgentsLockMap lock = read_agents_lock();
  std::vector<std::string> names;
  for (const auto& s : selections) {
    names.push_back(s.directory);
  }
  register_lock_repositories(env.db, lock, names);
  const std::vector<Source> sources = skill_sources();

  std::vector<models::InstalledSkill> written;
  std::vector<std::string> skipped;
  std::vector<std::string> not_enabled;
  for (const auto& selection : selections) {
    auto checked = validate_skill_directory(selection.directory);
    if (!checked) {
      TLOG_WARN(kSkillLogTarget, "跳过导入：{}", checked.error().display());
      continue;
    }
    const std::string dir = *checked;
    const Source* source = nullptr;
    // The first match is kept; the loop runs on only to log the others.
    for (const Source& s : sources) {
      std::error_code ec;
      if (fs::exists(s.dir / dir, ec)) {
        TLOG_DEBUG(kSkillLogTarget, "Skill '{}' found in source '{}'", dir, s.label);
        if (source == nullptr) {
          source = &s;
        }
      }
    }
    if (source == nullptr) {
      continue;
    }
    std::error_code ec;
    if (!fs::exists(source->dir / dir / "SKILL.md", ec)) {
      TLOG_WARN(kSkillLogTarget, "Skip importing '{}' because source '{}' has no SKILL.md", dir,
                path_text(source->dir / dir));
      continue;
    }
    // An existing store copy is never overwritten, so its content, not the source's, is what gets
    // installed.
    if (!exists_or_link(store / dir)) {
      TRY_VOID(copy_dir_recursive(source->dir / dir, store / dir));
    }
    models::SkillApps apps = selection.apps;
    // These two tools are in neither table: their flags follow what is on disk, whatever the
    // selection says.
    apps.pi = skill_present_in_app(dir, AppType::Pi);
    apps.omp = skill_present_in_app(dir, AppType::Omp);

    bool abandoned = false;
    // Runs before the other tools, so a refusal here leaves those untouched and no row is written.
    for (AppType app : kAdoptingTools) {
      const bool* flag = apps.flag(models::app_type_id(app));
      if (flag == nullptr || !*flag) {
        continue;
      }
      if (auto adopted = adopt_into_tool(env, store, dir, app); !adopted) {
        skipped.push_back(fmt::format("{}: {}", dir, error_chain(adopted.error())));
        abandoned = true;
        break;
      }
    }
    if (abandoned) {
      continue;
    }
    for (AppType app : kOtherTools) {
      bool* flag = apps.flag(models::app_type_id(app));
      // A skill already present in the tool keeps its flag and its entry is not rewritten.
      if (flag == nullptr || !*flag || skill_present_in_app(dir, app)) {
        continue;
      }
      if (auto synced = sync_skill_to_app(env, dir, app, moved_aside); !synced) {
        const std::string text = error_chain(synced.error());
        // Clearing the flag keeps the row from claiming a tool that did not get the skill; the row
        // is still saved.
        TLOG_WARN(kSkillLogTarget, "导入 Skill {} 时同步到 {} 失败: {}", dir,
                  tool_variant_name(app), text);
        *flag = false;
        not_enabled.push_back(fmt::format("{} ({}): {}", dir, models::app_type_id(app), text));
      }
    }
    const LockIdentity identity = lock_skill_identity(lock, dir);
    // Read from the store copy, which may differ from the source found above.
    auto meta = read_skill_meta_or_default(store / dir / "SKILL.md", dir);
    models::InstalledSkill record;
    record.id = identity.id;
    record.name = std::move(meta.name);
    record.description = std::move(meta.description);
    record.directory = dir;
    record.repo_owner = identity.repo_owner;
    record.repo_name = identity.repo_name;
    record.repo_branch = identity.repo_branch;
    record.readme_url = identity.readme_url;
    record.apps = apps;
    record.installed_at = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // A failed hash leaves the field empty and does not stop the import.
    auto hash = compute_skill_content_hash(store / dir, true);
    record.content_hash = hash ? std::optional<std::string>(*hash) : std::nullopt;
    TRY_VOID(database::dao::save_skill(env.db, record));
    written.push_back(std::move(record));
  }
  TLOG_INFO(kSkillLogTarget, "成功导入 {} 个 Skills", written.size());
  // Partial success is returned as an error: with a, b and c selected and b refused by an adopting
  // tool, a and c are saved and the message begins "Imported 2 Skills" and gives b's reason.
  if (skipped.empty() && not_enabled.empty()) {
    return written;
  }
  std::vector<std::string> parts;
  if (!skipped.empty()) {
    parts.push_back("skipped MiniMax Code entries: " + join(skipped, "; "));
  }
  if (!not_enabled.empty()) {
    parts.push_back("could not enable: " + join(not_enabled, "; "));
  }
  return fail(
      AppError::message(fmt::format("Imported {} Skills; {}", written.size(), join(parts, "; "))));
}

}  // namespace tallowby::services::skills
