/*
 * Runs in two flows that share the host kind cache and the skills lock. The check flow groups
 * installed skills by repository and branch, downloads each group once and compares content hashes
 * under the read lock. The update flow reads one record, downloads its repository without holding
 * the lock, then takes the write lock, confirms that the record is still the same installation and
 * swaps the files. Folders are built under a staging name and moved in by rename, and the record
 * is saved after the files are in place. Tools with no part in the swap get the new version last,
 * through a sync.
 */
#include "services/skills/update.hpp"

#include <fmt/format.h>

#include <map>
#include <system_error>
#include <tuple>

#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/skills.hpp"
#include "services/skills/backup.hpp"
#include "services/skills/discovery.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/scan.hpp"
#include "services/skills/service_state.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/steps.hpp"
#include "services/skills/tree.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::skills {

namespace {

using models::AppType;

// The tools that keep a copy or link of their own that an update replaces, in their order.
constexpr std::string_view kPerAppCopyTools[] = {"pi",  "mcode",   "agy",       "kimi",     "dsh",
                                                 "omp", "copilot", "workbuddy", "codebuddy"};
// Of those, the tools whose entries change together with the store folder.
constexpr std::string_view kManagedTools[] = {"mcode",   "agy",       "kimi",     "dsh",
                                              "copilot", "workbuddy", "codebuddy"};
// The tools that receive the updated skill through a sync after the save.
constexpr std::string_view kSyncedAfterUpdate[] = {"claude",   "codex",  "gemini", "grokbuild",
                                                   "opencode", "hermes", "zcode",  "qoder"};

// Dereferences the parse result unchecked, so the id has to be one that parse_app_type knows;
// callers pass entries of the tables above or the two literals in set_pi_flags_from_disk.
AppType tool(std::string_view id) { return *models::parse_app_type(id); }

// A real folder (a link is not one).
bool is_real_dir_entry(const fs::path& p) {
  // symlink_status looks at the entry itself, so a link to a folder gives false. The error code is
  // not read: a missing or unreadable path also gives false.
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// An id without a flag in the record counts as not enabled.
bool enabled_for(const models::InstalledSkill& s, std::string_view id) {
  const bool* f = s.apps.flag(id);
  return f != nullptr && *f;
}

bool is_managed(std::string_view id) {
  return std::find(std::begin(kManagedTools), std::end(kManagedTools), id) !=
         std::end(kManagedTools);
}

// Overwrites the two flags with what is on disk, so the recorded values play no part in choosing
// targets. apply_update calls it on the record before the swap and again on the saved one, so the
// returned flags match the folders as they are then.
void set_pi_flags_from_disk(models::InstalledSkill& s) {
  for (std::string_view id : {std::string_view("pi"), std::string_view("omp")}) {
    if (bool* f = s.apps.flag(id)) {
      *f = skill_present_in_app(s.directory, tool(id));
    }
  }
}

// The message is structured JSON holding a code, the path that was looked for and a suggestion
// key, unlike the plain text errors around it.
AppError skill_dir_not_found_error(std::string_view path) {
  const std::string suggestion = "checkRepoUrl";
  return AppError::message(
      format_error_json("SKILL_DIR_NOT_FOUND", {{"path", std::string(path)}}, &suggestion));
}

AppError skill_no_longer_installed_error(std::string_view id) {
  return AppError::message(fmt::format("Skill no longer installed: {}", id));
}

// Requires repo_owner and repo_name to be set, since both are dereferenced; check_skill_updates
// and update_skill turn away records without them first. A record without a host gets the default
// host, and one without a branch gets "main".
models::SkillRepo repo_of(const models::InstalledSkill& s) {
  models::SkillRepo r;
  r.host = s.repo_host.value_or(std::string(default_skill_repo_host()));
  r.owner = *s.repo_owner;
  r.name = *s.repo_name;
  r.branch = s.repo_branch.value_or("main");
  r.enabled = true;
  return r;
}

// Makes a uniquely named folder inside `parent`. Staging next to the destination keeps the later
// moves plain renames within one parent folder, with no copying between file systems.
Result<fs::path> make_staging(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path p = parent / fmt::format("{}{}", prefix, random_alnum(6));
    std::error_code ec;
    // create_directory returns true just when this call made the folder, so a name already taken
    // is never shared. An existing folder gives false without an error and leads to another random
    // name, up to 16 tries.
    if (fs::create_directory(p, ec)) {
      return p;
    }
    // Errors other than a taken name, such as a missing permission, would fail again under a new
    // name, so they end the loop at once.
    if (ec && ec != std::errc::file_exists) {
      return fail(AppError::io(path_text(p), ec));
    }
  }
  return fail(AppError::message("Could not create a staging folder"));
}

// Fills `parent` and creates it when needed, so a tool that has no skills folder yet can still
// receive an entry. A bare relative name such as "pdf" has an empty parent and is refused, because
// staging needs a folder to live in.
Status make_parent(const fs::path& dest, fs::path& parent) {
  parent = dest.parent_path();
  if (parent.empty()) {
    return fail(AppError::message("Skill destination has no parent"));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return fail(AppError::io(path_text(parent), ec));
  }
  return {};
}

// Puts both paths in the error, so a failed swap or restore tells which move did not happen.
Status rename_checked(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return fail(AppError::io(fmt::format("{} -> {}", path_text(from), path_text(to)), ec));
  }
  return {};
}

// Ignores errors on purpose: it runs as cleanup, where a second failure must not replace the
// result that the caller is about to report.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Both paths are made canonical before they are compared, because a temporary folder reached
// through a link would otherwise not share a prefix with the resolved skill folder. If the root
// can't be resolved it is used as given; if the folder can't be, there is no documentation path
// and apply_update falls back on the found record.
std::optional<std::string> doc_path_of(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) {
    canonical_root = root;
  }
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) {
    return std::nullopt;
  }
  return skill_md_repo_path(canonical, canonical_root);
}

// What the download gives for one installed skill.
struct RemoteSkill {
  models::DiscoverableSkill entry;
  // Lies inside the extracted download, so it is valid just as long as the TempDir that owns that
  // download.
  fs::path folder;
};

// Scans the download, matches the installed skill and resolves its folder. The scan status is
// dropped because the records gathered before an unreadable folder are still usable; if the skill
// is not among them, the result is SKILL_DIR_NOT_FOUND.
Result<RemoteSkill> find_remote(HostKindCache& kinds, const fs::path& root,
                                const models::SkillRepo& repo, const models::InstalledSkill& s) {
  std::vector<models::DiscoverableSkill> found;
  (void)scan_skill_dirs(kinds, root, root, repo, found);
  auto entry = match_installed_skill(found, s.directory, s.readme_url);
  if (!entry) {
    return fail(skill_dir_not_found_error(s.directory));
  }
  auto folder = resolve_skill_dir_in_repo(root, entry->directory);
  if (!folder) {
    return fail(skill_dir_not_found_error(path_text(root / entry->directory)));
  }
  return RemoteSkill{std::move(*entry), std::move(*folder)};
}

// One destination of a joint replacement. Its staging folder holds the prepared entry as "new"
// and, once the swap has reached it, the previous entry as "old".
struct Staged {
  fs::path dest;
  // True when "new" is to be a link to the store folder and not a copy of the files.
  bool link = false;
  // Empty until the folder has been made, which is how the cleanup knows what there is to remove.
  fs::path staging;
};

// Gives text such as ["/a/s1", "/b/s2"] for the rollback error, so the folders that still hold
// previous copies can be found by hand.
std::string quoted_list(const std::vector<Staged>& staged) {
  std::string out = "[";
  for (std::size_t i = 0; i < staged.size(); ++i) {
    out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", path_text(staged[i].staging));
  }
  return out + "]";
}

// Compares one repository's installed skills with their download (under the read lock).
void compare_group(const SkillEnv& env, HostKindCache& kinds, const fs::path& store,
                   const fs::path& root, const models::SkillRepo& repo,
                   const std::vector<models::InstalledSkill>& skills,
                   std::vector<models::SkillUpdateInfo>& updates) {
  // The scan runs before the lock is taken, since it reads the download and not the store. As in
  // find_remote, a partial result is used.
  std::vector<models::DiscoverableSkill> found;
  (void)scan_skill_dirs(kinds, root, root, repo, found);
  auto guard = env.lock.read();
  for (const models::InstalledSkill& s : skills) {
    auto entry = match_installed_skill(found, s.directory, s.readme_url);
    if (!entry) {
      // A skill that the download no longer has, or whose folder can't be resolved, is left out
      // without an update or a failure being reported.
      continue;
    }
    auto folder = resolve_skill_dir_in_repo(root, entry->directory);
    if (!folder) {
      continue;
    }
    auto remote = compute_skill_content_hash(*folder, true);
    if (!remote) {
      TLOG_WARN(kUpdateLogTarget, "计算远程哈希失败 {}: {}", s.id, remote.error().display());
      continue;
    }
    auto local = local_skill_content_hash(store, s.directory, s.content_hash);
    // A hash that had to be computed now is saved for later checks, whether or not the comparison
    // then finds a difference.
    if (local && local->newly_computed) {
      (void)database::dao::set_skill_content_hash(env.db, s.id, local->hash, 0);
    }
    if (local && local->hash == *remote) {
      continue;
    }
    // Applies to a recorded hash only, as one computed just now already has the current form. If
    // the old form of the downloaded folder's hash equals the recorded one, the content is
    // unchanged and just the way of hashing differs: the new hash is stored, updated_at is passed
    // on as it was and no update is listed.
    if (local && !local->newly_computed && matches_legacy_content_hash(local->hash, *folder)) {
      (void)database::dao::set_skill_content_hash(env.db, s.id, *remote, s.updated_at);
      continue;
    }
    // Reached when the hashes differ or when no local hash could be had; in the second case the
    // current hash is left empty.
    updates.push_back({s.id, s.name,
                       local ? std::optional<std::string>(local->hash) : std::nullopt, *remote});
  }
}

}  // namespace

std::optional<models::DiscoverableSkill> match_installed_skill(
    const std::vector<models::DiscoverableSkill>& found, std::string_view directory,
    const std::optional<std::string>& readme_url) {
  // The path pass comes first because it tells apart folders with the same last name. A path that
  // matches nothing does not end the search; the weaker passes still run.
  if (auto path = repo_path_from_readme_url(readme_url)) {
    for (const auto& f : found) {
      if (repo_path_from_readme_url(f.readme_url) == path) {
        return f;
      }
    }
  }
  // Compares just the last path part: "skills/PDF" and "extra/pdf" both match the directory "pdf",
  // and the one found first wins.
  for (const auto& f : found) {
    const auto slash = f.directory.rfind('/');
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(f.directory)
                                      : std::string_view(f.directory).substr(slash + 1);
    if (core::ascii_iequals(last, directory)) {
      return f;
    }
  }
  const models::DiscoverableSkill* only = nullptr;
  for (const auto& f : found) {
    if (core::ascii_iequals(core::trim_white_space(f.name), directory)) {
      // A second record with the same name makes the match ambiguous, so the answer is none;
      // taking one of them could replace the skill with a different one.
      if (only != nullptr) {
        return std::nullopt;
      }
      only = &f;
    }
  }
  return only ? std::optional(*only) : std::nullopt;
}

Status scan_skill_dirs(HostKindCache& kinds, const fs::path& dir, const fs::path& root,
                       const models::SkillRepo& repo, std::vector<models::DiscoverableSkill>& out) {
  std::error_code ec;
  // A folder with SKILL.md ends the descent here, even when its metadata can't be read and no
  // record is added.
  if (fs::exists(dir / "SKILL.md", ec)) {
    const bool at_root = dir.lexically_normal() == root.lexically_normal();
    // The root has no relative name of its own, so the repository name stands in. For root /t/r
    // and dir /t/r/skills/pdf, `folder` is "skills/pdf" and `md` is "skills/pdf/SKILL.md";
    // backslashes become slashes so that both also fit URLs.
    std::string folder = at_root ? repo.name : path_text(dir.lexically_relative(root));
    std::replace(folder.begin(), folder.end(), '\\', '/');
    std::string md = path_text((dir / "SKILL.md").lexically_relative(root));
    std::replace(md.begin(), md.end(), '\\', '/');
    auto meta = read_skill_metadata(dir / "SKILL.md");
    if (!meta) {
      return {};
    }
    models::DiscoverableSkill probe;
    probe.repo_host = repo.host;
    out.push_back(build_discoverable_skill(*meta, folder, md, repo,
                                           host_kind_for_skill(kinds, probe)));
    return {};
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return fail(AppError::io(path_text(dir), ec));
  }
  // Subfolders are collected first, so the listing of this folder is finished before the recursion
  // opens others.
  std::vector<fs::path> subdirs;
  for (const auto& e : it) {
    if (fs::is_directory(e.path(), ec)) {
      subdirs.push_back(e.path());
    }
  }
  for (const fs::path& sub : subdirs) {
    TRY_VOID(scan_skill_dirs(kinds, sub, root, repo, out));
  }
  return {};
}

Status replace_skill_dir_staged(const fs::path& source, const fs::path& dest) {
  fs::path parent;
  TRY_VOID(make_parent(dest, parent));
  const fs::path staging = TRY(make_staging(parent, ".skill-update-"));
  // The slow and failure-prone copy is done while `dest` is still untouched; a failure up to here
  // costs just the staging folder.
  if (auto st = copy_dir_recursive(source, staging / "new"); !st) {
    remove_tree(staging);
    return st;
  }
  bool moved = false;
  if (exists_or_link(dest)) {
    // The old entry is moved aside, not deleted, so it can be renamed back if the next step fails.
    if (auto st = rename_checked(dest, staging / "old"); !st) {
      remove_tree(staging);
      return st;
    }
    moved = true;
  }
  if (auto st = rename_checked(staging / "new", dest); !st) {
    if (moved) {
      // When the restore fails too, the function returns without removing staging, because "old"
      // is then the remaining previous copy; the error names its path.
      if (auto back = rename_checked(staging / "old", dest); !back) {
        return fail(AppError::message(
            fmt::format("{}; restoring the previous skill failed: {}; previous copy kept at {}",
                        st.error().display(), back.error().display(),
                        path_text(staging / "old"))));
      }
    }
    remove_tree(staging);
    return st;
  }
  // The new version is already in place, so a leftover staging folder is logged and does not turn
  // the update into a failure.
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) {
    TLOG_WARN(kUpdateLogTarget, "Skill updated, but removing staging dir {} failed: {}",
              path_text(staging), ec.message());
  }
  return {};
}

Result<SkillTargetState> check_update_target(AppType app, const fs::path& store_copy,
                                             const fs::path& entry, std::string_view directory) {
  auto state = inspect_skill_target(store_copy, entry, directory, app);
  // For these two tools a refusal is turned into TargetAbsent, which makes apply_update leave the
  // entry alone and go on. For other tools the error is passed on and stops the update before
  // anything is replaced.
  if (!state && (app == AppType::Pi || app == AppType::Omp)) {
    TLOG_WARN(kUpdateLogTarget, "跳过更新 {} 中不受 Tallowby 管理的同名 Skill {}: {}",
              tool_variant_name(app), directory, state.error().display());
    return SkillTargetState{TargetAbsent{}};
  }
  return state;
}

// An update that changes no row means the skill was removed, and is an error. The record is then
// read back, so the caller gets what the database holds.
Result<models::InstalledSkill> save_updated_skill(const SkillEnv& env,
                                                  const models::InstalledSkill& updated) {
  const bool changed = TRY(database::dao::update_skill(env.db, updated));
  if (!changed) {
    return fail(skill_no_longer_installed_error(updated.id));
  }
  auto back = TRY(database::dao::get_skill(env.db, updated.id));
  if (!back) {
    return fail(skill_no_longer_installed_error(updated.id));
  }
  return std::move(*back);
}

Result<models::InstalledSkill> replace_managed_skill(const SkillEnv& env, const fs::path& source,
                                                     const fs::path& store_copy,
                                                     std::string_view directory,
                                                     const std::vector<UpdateToolTarget>& targets,
                                                     const std::vector<fs::path>& missing,
                                                     const models::InstalledSkill& updated) {
  TRY_VOID(check_store_skill_source(source, directory));
  const settings::SyncMethod method = settings::skill_sync_method_setting();
  std::vector<Staged> staged;
  // The store folder goes first: it is swapped in before the tools' entries and, as rollback runs
  // backwards, restored last.
  staged.push_back({store_copy, false, {}});
  for (const UpdateToolTarget& t : targets) {
    // Checks each target again right before the work begins. Nothing is staged yet, so an early
    // return here needs no cleanup.
    TRY_VOID(ensure_no_foreign_target(store_copy, t.path, directory, t.app));
    staged.push_back({t.path, std::holds_alternative<TargetManagedLink>(t.state), {}});
  }
  for (const fs::path& m : missing) {
    // An entry that has appeared since the caller looked is skipped and not overwritten. The
    // remaining ones become links unless the sync method is Copy.
    if (!exists_or_link(m)) {
      staged.push_back({m, method != settings::SyncMethod::Copy, {}});
    }
  }
  auto drop_staging = [&] {
    for (const Staged& s : staged) {
      if (!s.staging.empty()) {
        remove_tree(s.staging);
      }
    }
  };
  // Prepares "new" for each destination before the first one is moved, so a full disk or a refused
  // link shows up while the old version is still complete everywhere.
  for (Staged& s : staged) {
    fs::path parent;
    Status st = make_parent(s.dest, parent);
    if (st) {
      auto made = make_staging(parent, ".managed-skill-update-");
      if (made) {
        s.staging = *made;
      } else {
        st = fail(made.error());
      }
    }
    if (st && s.link) {
      // The link names the final store path, not the staged copy, so it stays right after the
      // renames and shows the new version once the store folder has been swapped.
      st = env.create_dir_link(store_copy, s.staging / "new");
      // A copy may take the place of a failed link unless the method is Symlink or the destination
      // is a link today; an existing link is not silently turned into a copy.
      if (!st && method != settings::SyncMethod::Symlink && !is_dir_link(s.dest)) {
        st = copy_dir_recursive(source, s.staging / "new");
      }
    } else if (st) {
      st = copy_dir_recursive(source, s.staging / "new");
    }
    if (!st) {
      drop_staging();
      return fail(st.error());
    }
  }
  // Counts destinations whose old entry is out of the way. With three, a failure moving the third
  // one's old entry leaves `reached` at 2 and that entry in place; a failure moving its new one in
  // leaves 3, so rollback restores it as well.
  std::size_t reached = 0;
  Status outcome;
  for (const Staged& s : staged) {
    if (exists_or_link(s.dest)) {
      outcome = rename_checked(s.dest, s.staging / "old");
      if (!outcome) {
        break;
      }
    }
    ++reached;
    outcome = rename_checked(s.staging / "new", s.dest);
    if (!outcome) {
      break;
    }
  }
  std::optional<models::InstalledSkill> saved;
  if (outcome) {
    // The save is the last step that can fail. An error, or no row changed because the skill was
    // removed meanwhile, leads to the same rollback as a failed rename; on success the staging
    // folders go, and the old copies with them.
    auto changed = database::dao::update_skill(env.db, updated);
    if (!changed) {
      outcome = fail(changed.error());
    } else if (!*changed) {
      outcome = fail(skill_no_longer_installed_error(updated.id));
    } else {
      drop_staging();
      return updated;
    }
  }
  std::vector<std::string> failures;
  // Walks from reached - 1 down to 0. A destination that can't be cleared is noted and skipped,
  // since "old" could not be moved back onto it, and the others are still restored.
  for (std::size_t i = reached; i-- > 0;) {
    const Staged& s = staged[i];
    if (auto st = remove_skill_entry(s.dest); !st) {
      failures.push_back(fmt::format("{}: {}", path_text(s.dest), st.error().display()));
      continue;
    }
    // Absent for a destination that was empty before the swap; removing the new entry has then
    // already restored it.
    if (exists_or_link(s.staging / "old")) {
      if (auto st = rename_checked(s.staging / "old", s.dest); !st) {
        failures.push_back(fmt::format("{}: {}", path_text(s.dest), st.error().display()));
      }
    }
  }
  // Staging is dropped only after a complete rollback. Otherwise the folders stay, as they may
  // hold the last previous copies, and the error lists them.
  if (failures.empty()) {
    drop_staging();
    return fail(outcome.error());
  }
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    joined += (i == 0 ? "" : "; ") + failures[i];
  }
  return fail(AppError::message(fmt::format("{}; MiniMax Code Skill rollback failed: {}; backups: {}",
                                            outcome.error().display(), joined,
                                            quoted_list(staged))));
}

awaitable<Result<models::SkillUpdateCheck>> check_skill_updates(RepoFetchEnv net, SkillEnv env) {
  auto read_job = runtime::erased_job([env] { return database::dao::get_all_skills(env.db); });
  auto all = co_await runtime::blocking(std::move(read_job));
  // Two layers of result: the outer one tells whether the blocking job ran, the inner one is what
  // the job returned.
  if (!all) {
    co_return fail(all.error());
  }
  if (!*all) {
    co_return fail(all->error());
  }
  std::map<std::tuple<std::string, std::string, std::string, std::string>,
           std::pair<models::SkillRepo, std::vector<models::InstalledSkill>>>
      groups;
  for (const auto& [id, s] : **all) {
    // Skills without an owner or a repository name are local and have nothing to be compared with.
    if (!s.repo_owner || !s.repo_name) {
      continue;
    }
    const models::SkillRepo repo = repo_of(s);
    // The key includes the branch: two skills from one repository on "main" share a download, a
    // third on "dev" gets its own. A record without a branch counts as "main" here.
    auto& g = groups[{repo.host, repo.owner, repo.name, repo.branch}];
    g.first = repo;
    g.second.push_back(s);
  }
  models::SkillUpdateCheck out;
  SkillServiceState* service = net.service;
  for (auto& [key, group] : groups) {
    const models::SkillRepo repo = group.first;
    auto extracted = co_await download_and_extract_repo(net, repo);
    if (!extracted) {
      TLOG_WARN(kUpdateLogTarget, "检查更新时下载 {}/{} 失败: {}", repo.owner, repo.name,
                extracted.error().display());
      // A repository that can't be downloaded or scanned is recorded as a failure and the loop
      // goes on, so the others still get their answer.
      out.failures.push_back(make_repo_failure(repo, extracted.error().display()));
      continue;
    }
    const std::vector<models::InstalledSkill> skills = group.second;
    std::shared_ptr<TempDir> dir = extracted->dir;
    models::SkillRepo scanned = repo;
    // The download reports the branch it really used, which may differ from the one asked for; the
    // scan builds its records with that one.
    scanned.branch = extracted->branch;
    // The captured `dir` keeps the extracted files alive until the job is done. `service` is a
    // plain pointer and has to outlive the job.
    auto compare = runtime::erased_job([env, service, dir, scanned,
                                        skills]() -> Result<std::vector<models::SkillUpdateInfo>> {
      const fs::path store = TRY(skills_store_dir());
      std::vector<models::SkillUpdateInfo> updates;
      compare_group(env, service->discovery.host_kinds, store, dir->path(), scanned, skills,
                    updates);
      return updates;
    });
    auto compared = co_await runtime::blocking(std::move(compare));
    if (!compared || !*compared) {
      const AppError e = !compared ? compared.error() : compared->error();
      TLOG_WARN(kUpdateLogTarget, "检查更新时扫描 {}/{} 失败: {}", repo.owner, repo.name,
                e.display());
      out.failures.push_back(make_repo_failure(repo, e.display()));
      continue;
    }
    for (auto& u : **compared) {
      out.updates.push_back(std::move(u));
    }
  }
  // Groups come in key order, host first; this orders failures by owner and name, and the stable
  // sort keeps group order among equal ones.
  std::stable_sort(out.failures.begin(), out.failures.end(), [](const auto& a, const auto& b) {
    return std::tie(a.owner, a.name) < std::tie(b.owner, b.name);
  });
  co_return out;
}

namespace {

Result<models::InstalledSkill> apply_update(const SkillEnv& env, HostKindCache& kinds,
                                            const models::InstalledSkill& first,
                                            const fs::path& root, const std::string& used_branch) {
  const models::SkillRepo repo = repo_of(first);
  models::SkillRepo scanned = repo;
  scanned.branch = used_branch;
  // Scanning and matching need just the download, so they are done before the write lock, which is
  // then held until the function returns.
  const RemoteSkill remote = TRY(find_remote(kinds, root, scanned, first));
  const std::optional<std::string> doc = doc_path_of(root, remote.folder);

  auto guard = env.lock.write();
  auto again = TRY(database::dao::get_skill(env.db, first.id));
  if (!again) {
    return fail(skill_no_longer_installed_error(first.id));
  }
  models::InstalledSkill current = *again;
  // The record was first read before the download, without a lock held since. A changed folder or
  // source would make the download the wrong one, and a different installed_at shows a removal and
  // reinstallation under the same id.
  if (current.directory != first.directory || current.repo_host != first.repo_host ||
      current.repo_owner != first.repo_owner || current.repo_name != first.repo_name ||
      current.repo_branch != first.repo_branch || current.installed_at != first.installed_at) {
    return fail(AppError::message(fmt::format("Skill changed during update: {}", first.id)));
  }
  const fs::path store = TRY(skills_store_dir());
  const std::string dir = TRY(validate_skill_directory(current.directory));
  const fs::path store_copy = store / dir;
  set_pi_flags_from_disk(current);

  std::vector<UpdateToolTarget> targets;
  bool any_managed = false;
  for (std::string_view id : kPerAppCopyTools) {
    if (!enabled_for(current, id)) {
      continue;
    }
    // Set by an enabled tool even if its entry turns out to be absent, so that the joint route
    // below can create the missing entry.
    any_managed = any_managed || is_managed(id);
    const AppType app = tool(id);
    const fs::path folder = TRY(app_skills_dir_checked(store, app));
    const fs::path entry = folder / dir;
    const SkillTargetState state = TRY(check_update_target(app, store_copy, entry, dir));
    if (!std::holds_alternative<TargetAbsent>(state)) {
      targets.push_back({entry, state, app});
    }
  }
  // The backup is made before the first change to the store; if it fails, this is logged and the
  // update goes on.
  if (auto backup = create_skill_backup(current, {}); !backup) {
    TLOG_WARN(kUpdateLogTarget, "更新前备份 Skill {} 失败: {}", current.name,
              backup.error().display());
  }
  // Copies of the old store copy in the tools synced after the update are ours: they are
  // replaced by the new version, not taken for a folder of the user's and moved aside.
  std::vector<std::pair<fs::path, std::string>> old_copies;
  // The hashes have to be taken now, while the store still holds the old version. If the store
  // can't be hashed, no copy is listed and the sync decides about each entry by itself.
  if (auto old_hash = skill_tree_hash(store_copy)) {
    for (std::string_view id : kSyncedAfterUpdate) {
      if (!enabled_for(current, id)) {
        continue;
      }
      auto folder = app_skills_dir(tool(id));
      if (!folder) {
        continue;
      }
      const fs::path entry = *folder / dir;
      if (is_real_dir_entry(entry)) {
        if (auto hash = skill_tree_hash(entry); hash && *hash == *old_hash) {
          old_copies.emplace_back(entry, *hash);
        }
      }
    }
  }

  models::InstalledSkill updated = current;
  const SkillNameAndDescription meta =
      read_skill_meta_or_default(remote.folder / "SKILL.md", current.name);
  updated.name = meta.name;
  updated.description = meta.description;
  // Records the branch the download used, so the next check asks for that one.
  updated.repo_branch = used_branch;
  models::DiscoverableSkill linked = remote.entry;
  linked.repo_host = repo.host;
  updated.readme_url =
      build_readme_url(host_kind_for_skill(kinds, linked), repo.host, repo.owner, repo.name,
                       used_branch, readme_path_for_skill(doc, remote.entry.readme_url,
                                                          remote.entry.directory));
  updated.updated_at = core::now_unix_seconds();

  models::InstalledSkill saved;
  // With just "claude" and "pi" enabled, the store folder is replaced alone and the Pi entry
  // refreshed from it. Adding "kimi" sends the store, Pi and Kimi entries through one joint swap
  // that is rolled back together.
  if (!any_managed) {
    TRY_VOID(replace_skill_dir_staged(remote.folder, store_copy));
    for (const UpdateToolTarget& t : targets) {
      TRY_VOID(refresh_managed_target(env, store_copy, t.path, dir, t.state, t.app));
    }
    // Hashes the store folder as it was written. If that fails, the recorded hash is cleared, so
    // no stale value of the old version remains.
    auto hash = compute_skill_content_hash(store_copy, true);
    updated.content_hash = hash ? std::optional<std::string>(*hash) : std::nullopt;
    saved = TRY(save_updated_skill(env, updated));
  } else {
    // Enabled managed tools without an existing entry, which the joint swap is to create.
    std::vector<fs::path> missing;
    for (std::string_view id : kManagedTools) {
      if (!enabled_for(current, id)) {
        continue;
      }
      const fs::path folder = TRY(app_skills_dir(tool(id)));
      const fs::path entry = folder / dir;
      const bool listed = std::any_of(targets.begin(), targets.end(),
                                      [&](const UpdateToolTarget& t) { return t.path == entry; });
      if (!listed) {
        missing.push_back(entry);
      }
    }
    // Taken from the download because replace_managed_skill saves the record itself, as the last
    // step of the swap.
    auto hash = compute_skill_content_hash(remote.folder, true);
    updated.content_hash = hash ? std::optional<std::string>(*hash) : std::nullopt;
    saved = TRY(replace_managed_skill(env, remote.folder, store_copy, dir, targets, missing,
                                      updated));
  }
  set_pi_flags_from_disk(saved);
  // Looks at each old copy again and removes it only if it is still a real folder with the hash
  // noted earlier; one edited in the meantime stays for the sync to deal with. This must come
  // before the sync, which then finds the place free.
  for (const auto& [entry, hash] : old_copies) {
    if (!is_real_dir_entry(entry)) {
      continue;
    }
    if (auto now = skill_tree_hash(entry); now && *now == hash) {
      (void)remove_skill_entry(entry);
    }
  }
  for (std::string_view id : kSyncedAfterUpdate) {
    if (!enabled_for(saved, id)) {
      continue;
    }
    // The store and the record are already updated, so a tool that can't be synced is logged and
    // does not fail the update.
    if (auto st = sync_skill_to_app(env, saved.directory, tool(id)); !st) {
      TLOG_WARN(kUpdateLogTarget, "同步更新后的 skill 到 {} 失败: {}", id, st.error().display());
    }
  }
  TLOG_INFO(kUpdateLogTarget, "Skill {} 更新成功", saved.name);
  return saved;
}

}  // namespace

awaitable<Result<models::InstalledSkill>> update_skill(RepoFetchEnv net, SkillEnv env,
                                                       std::string id) {
  // Turns away unknown and local skills before the download; the second check also gives repo_of
  // the owner and name it dereferences.
  auto read_job = runtime::erased_job([env, id]() -> Result<models::InstalledSkill> {
    auto s = TRY(database::dao::get_skill(env.db, id));
    if (!s) {
      return fail(AppError::message(fmt::format("Skill not found: {}", id)));
    }
    if (!s->repo_owner || !s->repo_name) {
      return fail(AppError::message(fmt::format("Cannot update local skill: {}", id)));
    }
    return std::move(*s);
  });
  auto first = co_await runtime::blocking(std::move(read_job));
  if (!first) {
    co_return fail(first.error());
  }
  if (!*first) {
    co_return fail(first->error());
  }
  const models::InstalledSkill skill = **first;
  auto extracted = co_await download_and_extract_repo(net, repo_of(skill));
  if (!extracted) {
    co_return fail(extracted.error());
  }
  std::shared_ptr<TempDir> dir = extracted->dir;
  const std::string branch = extracted->branch;
  SkillServiceState* service = net.service;
  // `dir` is captured to keep the download on disk while apply_update copies from it; the files
  // can go once the last holder lets go.
  auto job = runtime::erased_job([env, service, skill, dir, branch] {
    return apply_update(env, service->discovery.host_kinds, skill, dir->path(), branch);
  });
  auto done = co_await runtime::blocking(std::move(job));
  if (!done) {
    co_return fail(done.error());
  }
  co_return std::move(*done);
}

}  // namespace tallowby::services::skills
