/*
 * Installs one skill from a repository in two locked phases with an unlocked download between
 * them. The first phase looks for an existing install or store folder and can end the job early.
 * The download runs only when the store folder is absent, and the second phase then repeats the
 * look-up, copies the folder, builds the record and syncs it to the tool. What the first phase saw
 * may be stale by then, so the second one decides again. Disk and database work runs through
 * `runtime::blocking`, away from the coroutine.
 */
#include "services/skills/repo_install.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/service_state.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/steps.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"

namespace tallowby::services::skills {

namespace {

// The error text is JSON with a code, the path and a suggestion key.
AppError skill_dir_not_found(std::string_view path) {
  const std::string suggestion = "checkRepoUrl";
  return AppError::message(
      format_error_json("SKILL_DIR_NOT_FOUND", {{"path", std::string(path)}}, &suggestion));
}

// The store folder name of the repository directory (its last plain component).
Result<std::string> install_name_of(std::string_view directory) {
  // For "skills/pdf" the result is "pdf"; the parent folders play no part in the store name.
  auto rel = split_relative_skill_path(directory);
  if (!rel) {
    return fail(invalid_skill_directory_error(directory));
  }
  const std::string last = rel->filename().string();
  auto name = sanitize_skill_dir_name(last);
  // A name the sanitizer would alter is refused, not installed under the altered name, so the
  // store folder matches the repository's folder.
  if (!name || *name != last) {
    return fail(invalid_skill_directory_error(directory));
  }
  return *name;
}

// What the first phase learned. `store` and `folder` are reused by the second phase;
// `target_exists` only decides whether to download.
struct FirstLook {
  std::optional<models::InstalledSkill> existing;  // the same repository's install
  fs::path store;
  std::string folder;
  bool target_exists = false;
};

Result<FirstLook> first_look(const SkillEnv& env, const models::DiscoverableSkill& skill,
                             models::AppType app) {
  FirstLook look;
  look.store = TRY(skills_store_dir());
  look.folder = TRY(install_name_of(skill.directory));
  // Released on return, so the lock is not held while the download runs.
  auto guard = env.lock.write();
  look.existing = TRY(find_same_directory_skill(env, skill, look.folder, app));
  look.target_exists = exists_or_link(look.store / look.folder);
  return look;
}

// A failed hash costs only a warning: the record is then saved without one.
std::optional<std::string> content_hash_or_none(const fs::path& dir, std::string_view folder) {
  auto hash = compute_skill_content_hash(dir, true);
  if (!hash) {
    TLOG_WARN(kSkillLogTarget, "Failed to compute content hash for {}: {}", folder,
              hash.error().display());
    return std::nullopt;
  }
  return std::move(*hash);
}

struct Source {
  fs::path dir;                         // the skill's folder in the download
  std::optional<std::string> doc_path;  // its SKILL.md inside the repository
};

Result<Source> locate_source(const fs::path& root, const models::DiscoverableSkill& skill) {
  auto found = resolve_skill_dir_in_repo(root, skill.directory);
  if (!found) {
    return fail(skill_dir_not_found(path_text(root / skill.directory)));
  }
  // Both paths are made canonical so that the prefix test compares like with like. If the
  // temporary folder sits behind a link, a resolved skill path would not start with the unresolved
  // root.
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) {
    canonical_root = root;
  }
  const fs::path canonical = fs::canonical(*found, ec);
  if (ec) {
    return fail(skill_dir_not_found(path_text(*found)));
  }
  // A link inside the repository may lead elsewhere. After resolving, the folder has to lie under
  // the root, or the skill is refused before anything is copied.
  if (!path_starts_with(canonical, canonical_root) || !fs::is_directory(canonical, ec)) {
    return fail(invalid_skill_directory_error(skill.directory));
  }
  return Source{canonical, skill_md_repo_path(canonical, canonical_root)};
}

// `source` is empty when the first phase found the store folder and nothing was downloaded. The
// link is worked out before the lock is taken, as it touches neither the store nor the records.
Result<models::InstalledSkill> finish_install(const SkillEnv& env, HostKindCache& kinds,
                                              const models::DiscoverableSkill& skill,
                                              models::AppType app, const FirstLook& look,
                                              const std::optional<Source>& source,
                                              const std::string& used_branch) {
  const std::string path =
      readme_path_for_skill(source ? source->doc_path : std::nullopt, skill.readme_url,
                            skill.directory);
  models::DiscoverableSkill linked = skill;
  linked.repo_branch = used_branch;
  const std::optional<std::string> readme =
      build_readme_url(host_kind_for_skill(kinds, linked), skill.repo_host, skill.repo_owner,
                       skill.repo_name, used_branch, path);
  auto guard = env.lock.write();
  // Another install may have saved the same skill while the lock was free. Its record is returned
  // and this download goes unused.
  if (auto again = TRY(find_same_directory_skill(env, skill, look.folder, app))) {
    return std::move(*again);
  }
  const fs::path target = look.store / look.folder;
  // A folder that appeared in the meantime is adopted as it stands. If it was there at first but
  // has vanished, there is no download to copy from and the caller is asked to retry.
  if (!exists_or_link(target)) {
    if (!source) {
      return fail(AppError::message("Skill directory changed during install; please retry"));
    }
    // Checked before the copy, so a refusal does not leave a new folder in the store.
    TRY_VOID(check_target_before_install(source->dir, look.folder, app));
    TRY_VOID(copy_dir_recursive(source->dir, target));
  }
  models::InstalledSkill record;
  record.id = skill.key;
  record.name = skill.name;
  if (!skill.description.empty()) {
    record.description = skill.description;
  }
  record.directory = look.folder;
  record.repo_host = skill.repo_host;
  record.repo_owner = skill.repo_owner;
  record.repo_name = skill.repo_name;
  record.repo_branch = used_branch;
  record.readme_url = readme;
  if (bool* flag = record.apps.flag(models::app_type_id(app))) {
    *flag = true;
  }
  record.installed_at = core::now_unix_seconds();
  // Hashes the store copy, not the download, so an adopted folder gets the hash of what it really
  // holds.
  record.content_hash = content_hash_or_none(target, look.folder);
  record.updated_at = 0;
  TRY_VOID(register_and_sync_skill(env, record, app));
  TLOG_INFO(kSkillLogTarget, "Skill {} 安装成功，已启用 {}", record.name, tool_variant_name(app));
  return record;
}

}  // namespace

awaitable<Result<models::InstalledSkill>> install_skill_from_repo(RepoFetchEnv net, SkillEnv env,
                                                                  models::DiscoverableSkill skill,
                                                                  models::AppType app) {
  // Captures copies, so the job does not refer to the coroutine's own variables while it runs
  // elsewhere.
  auto first_job = [env, skill, app] { return first_look(env, skill, app); };
  auto first = co_await runtime::blocking(std::move(first_job));
  // Two layers of result: the outer one tells whether the job ran, the inner one is what
  // `first_look` returned. Hence `**first` below for the value.
  if (!first) {
    co_return fail(first.error());
  }
  if (!*first) {
    co_return fail(first->error());
  }
  FirstLook look = std::move(**first);
  if (look.existing) {
    co_return std::move(*look.existing);
  }
  std::shared_ptr<TempDir> download;
  // Without a download the requested branch is recorded; otherwise the branch the download really
  // used replaces it.
  std::string used_branch = skill.repo_branch;
  if (!look.target_exists) {
    models::SkillRepo repo;
    repo.host = skill.repo_host;
    repo.owner = skill.repo_owner;
    repo.name = skill.repo_name;
    repo.branch = skill.repo_branch;
    repo.enabled = true;
    auto extracted = co_await download_and_extract_repo(net, repo);
    if (!extracted) {
      co_return fail(extracted.error());
    }
    download = extracted->dir;
    used_branch = extracted->branch;
  }
  SkillServiceState* service = net.service;
  // The captured `download` pointer keeps the `TempDir` object alive until the copy is done.
  // `service` is a plain pointer and must outlive the job.
  auto finish_job = [env, service, skill, app, look, download,
                     used_branch]() -> Result<models::InstalledSkill> {
    std::optional<Source> source;
    if (download) {
      source = TRY(locate_source(download->path(), skill));
      if (used_branch != skill.repo_branch) {
        TLOG_INFO(kSkillLogTarget, "Skill {}/{} 分支自动回退: {} -> {}", skill.repo_owner,
                  skill.repo_name, skill.repo_branch, used_branch);
      }
    }
    return finish_install(env, service->discovery.host_kinds, skill, app, look, source,
                          used_branch);
  };
  auto done = co_await runtime::blocking(std::move(finish_job));
  if (!done) {
    co_return fail(done.error());
  }
  co_return std::move(*done);
}

}  // namespace tallowby::services::skills
