/*
 * Carries skill commands from the interface to the skill service and brings back a result or an
 * error. Store and database work is packed into a job that owns its arguments and the shared
 * context, then awaited through `worker_body`. Repository downloads and searches are service
 * coroutines awaited directly, with an environment built from the two shared states. Folder
 * opening and the backup list and delete work in place. Tool names are parsed before work starts,
 * so an unknown one changes nothing. A token change also drops the discovery results kept for its
 * host, which ties the token commands to discovery.
 */
#include "commands/skill.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "commands/frame.hpp"
#include "core/fs.hpp"
#include "models/app_type.hpp"
#include "services/app_context.hpp"
#include "database/dao/skills.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/skills/backup.hpp"
#include "services/skills/discovery.hpp"
#include "services/skills/repo_install.hpp"
#include "services/skills/repo_ref.hpp"
#include "services/skills/search.hpp"
#include "services/skills/service_state.hpp"
#include "services/skills/update.hpp"
#include "services/skills/migration.hpp"
#include "services/skills/steps.hpp"
#include "services/skills/store.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/unmanaged.hpp"
#include "services/skills/zip_install.hpp"
#include "shell/opener.hpp"

namespace tallowby::commands {
namespace {

namespace sk = services::skills;
namespace fs = std::filesystem;

// Texts handed to `worker_body` with one `{}` slot left for the cause. Commands that pass a bare
// `"{}"` instead put no words of their own in front of it.
constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";
constexpr std::string_view kResyncFailed = "重新同步 Skill 失败: {}";

// Shared by both folder commands, so a failed open reads the same from either: the opener's error
// is flattened to its display text behind one fixed prefix. Success gives an empty Status.
Status open_folder_text(const fs::path& dir) {
  if (auto st = shell::open_with_default_handler(dir.string()); !st) {
    return fail(AppError::message(fmt::format("打开文件夹失败: {}", st.error().display())));
  }
  return {};
}

// The environment borrows raw pointers to the service state and the outbound clients; it owns
// neither. A caller must hold both shared pointers until the awaited fetch ends, which the
// commands below do by taking them as by-value parameters that live in the coroutine frame.
sk::RepoFetchEnv fetch_env(const SkillService& service, const SkillCtx& state) {
  return {service.get(), state->outbound.get(),
          sk::GitHubOrigins{state->endpoints.github_web, state->endpoints.github_api}};
}

}  // namespace

// The lambda captures the shared pointer by value, so the context stays alive for as long as the
// job does. `skill_env` is built inside the job from that captured copy. The other jobs in this
// file follow the same pattern.
awaitable<Result<std::vector<models::InstalledSkill>>> get_installed_skills(SkillCtx state) {
  auto body =
      runtime::erased_job([state] { return sk::list_installed_skills(sk::skill_env(*state)); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::SkillToggleResult>> toggle_skill_app(SkillCtx state, std::string id,
                                                              std::string app, bool enabled) {
  // Parsed before the job is made: an unknown tool name ends the command here with the parser's
  // error, before any job exists.
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, id = std::move(id), tool,
                                   enabled]() -> Result<models::SkillToggleResult> {
    models::SkillToggleResult result;
    // The service fills `moved_aside` through the pointer while it toggles. On failure the macro
    // returns the error alone, so whatever was recorded in `result` up to then is dropped with it.
    TRY_VOID(
        sk::toggle_skill_for_app(sk::skill_env(*state), id, tool, enabled, &result.moved_aside));
    return result;
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::SkillUninstallResult>> uninstall_skill_unified(SkillCtx state,
                                                                        std::string id) {
  // The id is moved into the closure because the job runs apart from this frame; the service reads
  // it from there.
  auto body = runtime::erased_job(
      [state, id = std::move(id)] { return sk::uninstall_skill(sk::skill_env(*state), id); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<std::size_t>> refresh_local_skill_metadata(SkillCtx state) {
  auto body =
      runtime::erased_job([state] { return sk::refresh_local_metadata(sk::skill_env(*state)); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

// The one job here with its own failure text, since a resync writes to the tools' folders and its
// failure is worded as a resync problem rather than a database one.
awaitable<Result<std::vector<models::SkillResyncResult>>> resync_skills_to_apps(SkillCtx state) {
  auto body = runtime::erased_job([state]() -> Result<std::vector<models::SkillResyncResult>> {
    return sk::resync_all_apps(sk::skill_env(*state));
  });
  co_return co_await worker_body(kResyncFailed, std::move(body));
}

awaitable<Result<std::vector<models::UnmanagedSkill>>> scan_unmanaged_skills(SkillCtx state) {
  auto body = runtime::erased_job([state] { return sk::scan_unmanaged(sk::skill_env(*state)); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<std::vector<models::InstalledSkillAnswer>>> import_skills_from_apps(
    SkillCtx state, std::vector<models::ImportSkillSelection> imports) {
  // The selections are moved into the closure and read from there, so the list is not copied a
  // second time for the worker.
  auto body = runtime::erased_job(
      [state, imports = std::move(imports)]() -> Result<std::vector<models::InstalledSkillAnswer>> {
        // One record collects what the whole import moved aside. It is handed over after the
        // import has finished, when `installed_skill_answers` combines it with the imported skills
        // into the answers. A failed import returns at TRY and builds no answers.
        sk::MovedAside moved;
        auto imported = TRY(sk::import_from_apps(sk::skill_env(*state), imports, &moved));
        return models::installed_skill_answers(std::move(imported), moved);
      });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::ZipInstallResult>> install_skills_from_zip(SkillCtx state,
                                                                    std::string file_path,
                                                                    std::string current_app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(current_app));
  // The file path stays text until the job runs and becomes a filesystem path there. The tool was
  // already parsed above, so the closure carries the enum value and not the name.
  auto body = runtime::erased_job([state, path = std::move(file_path), tool] {
    return sk::install_from_zip(sk::skill_env(*state), fs::path(path), tool);
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

namespace {

// A backup error carries its cause (the system error) under its own message ("failed to delete
// <folder>"); the interface is shown that message alone.
AppError outermost_message(AppError e) {
  // Just the IoContext kind is reduced to its own text; errors of other kinds go back unchanged.
  // Taking the error by value lets the text be moved out instead of copied.
  if (e.kind == ErrorKind::IoContext) {
    return AppError::message(std::move(e.text));
  }
  return e;
}

}  // namespace

awaitable<Result<models::InstalledSkillAnswer>> restore_skill_backup(SkillCtx state,
                                                                     std::string backup_id,
                                                                     std::string current_app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(current_app));
  auto body = runtime::erased_job(
      [state, id = std::move(backup_id), tool]() -> Result<models::InstalledSkillAnswer> {
        models::InstalledSkillAnswer answer;
        // `answer` is filled in two stages: the service writes `moved_aside` during the restore,
        // and the skill itself is moved in once the restore has succeeded.
        auto restored =
            sk::restore_skill_from_backup(sk::skill_env(*state), id, tool, &answer.moved_aside);
        // Checked by hand rather than with TRY because the error must go through
        // `outermost_message` first; TRY would pass it on with its cause attached.
        if (!restored) {
          return fail(outermost_message(std::move(restored.error())));
        }
        answer.skill = std::move(*restored);
        return answer;
      });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::SkillStorageMigrationResult>> migrate_skill_storage(
    SkillCtx state, settings::SkillStorageLocation target) {
  auto body = runtime::erased_job(
      [state, target] { return sk::migrate_skill_store_location(sk::skill_env(*state), target); });
  // A bare slot, so a failed move is not introduced as a database failure.
  co_return co_await worker_body("{}", std::move(body));
}

awaitable<Result<std::string>> get_tallowby_skills_dir() {
  co_return sk::path_text(sk::app_data_skills_dir());
}

awaitable<Result<bool>> open_tallowby_skills_dir() {
  const fs::path dir = sk::app_data_skills_dir();
  std::error_code ec;
  // With an error code, `exists` does not throw and answers false when the path cannot be
  // examined. That case then goes on to the creation step, whose own failure is what gets
  // reported.
  if (!fs::exists(dir, ec)) {
    if (auto made = core::fs::create_dir_all_checked(dir); !made) {
      co_return fail(AppError::message(fmt::format("创建目录失败: {}", made.error().display())));
    }
  }
  // Runs after the creation step, because the opener is given a folder that should exist by then.
  // A failed open ends the command with an error, so true means the opener accepted the folder.
  CO_TRY_VOID(open_folder_text(dir));
  co_return true;
}

awaitable<Status> open_skill_dir(std::string directory) {
  // The directory name is checked before it is joined to the store. Joining an absolute path would
  // replace the store part altogether, so the validated name is used below and not the raw
  // argument.
  const std::string dir = CO_TRY(sk::validate_skill_directory(directory));
  const fs::path store = CO_TRY(sk::skills_store_dir());
  const fs::path path = store / dir;
  std::error_code ec;
  // False for a missing path, for a plain file and for a path that cannot be examined, so those
  // three cases share one answer. Unlike the store folder command, this one does not create what
  // is absent.
  if (!fs::is_directory(path, ec)) {
    co_return fail(AppError::message(fmt::format("目录不存在: {}", sk::path_text(path))));
  }
  co_return open_folder_text(path);
}

// A plain function rather than a coroutine: the listing runs on the calling thread, without a
// worker. Its errors are cut to their own message as in a restore.
Result<std::vector<models::SkillBackupEntry>> get_skill_backups() {
  auto listed = sk::list_skill_backups();
  if (!listed) {
    return fail(outermost_message(std::move(listed.error())));
  }
  return listed;
}

Result<bool> delete_skill_backup(std::string backup_id) {
  if (auto removed = sk::remove_skill_backup(backup_id); !removed) {
    return fail(outermost_message(std::move(removed.error())));
  }
  return true;
}

awaitable<Result<models::SkillDiscoveryResult>> discover_available_skills(
    SkillService service, SkillCtx state, std::optional<bool> force_refresh) {
  // A missing flag counts as false, so a refresh is forced only when the interface sends true.
  // Both shared pointers stay in this frame during the await, which keeps the borrowed environment
  // valid.
  co_return co_await sk::discover_available_skills(fetch_env(service, state), state->db,
                                                   force_refresh.value_or(false));
}

awaitable<Result<models::SkillDiscoveryResult>> discover_repo_skills(SkillService service,
                                                                     SkillCtx state,
                                                                     std::string owner,
                                                                     std::string name) {
  co_return co_await sk::discover_repo_skills(fetch_env(service, state), state->db,
                                              std::move(owner), std::move(name));
}

awaitable<Result<models::InstalledSkillAnswer>> install_skill_unified(
    SkillService service, SkillCtx state, models::DiscoverableSkill skill,
    std::string current_app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(current_app));
  models::InstalledSkillAnswer answer;
  // The service writes `moved_aside` through a pointer across its suspensions. This holds because
  // `answer` lives in the coroutine frame until the await is over. On failure the command ends
  // here and `answer` is discarded, including what was recorded in it.
  CO_TRY_ASSIGN(answer.skill, co_await sk::install_skill_from_repo(
                                  fetch_env(service, state), sk::skill_env(*state),
                                  std::move(skill), tool, &answer.moved_aside));
  co_return answer;
}

awaitable<Result<models::SkillUpdateCheck>> check_skill_updates(SkillService service,
                                                                SkillCtx state) {
  // Needs both environments: one for reaching the repositories, one for the installed skills they
  // are compared with.
  co_return co_await sk::check_skill_updates(fetch_env(service, state), sk::skill_env(*state));
}

awaitable<Result<models::InstalledSkill>> update_skill(SkillService service, SkillCtx state,
                                                       std::string id) {
  co_return co_await sk::update_skill(fetch_env(service, state), sk::skill_env(*state),
                                      std::move(id));
}

awaitable<Result<models::SkillsShSearchResponse>> search_skills_sh(SkillCtx state,
                                                                   std::string query,
                                                                   std::uint64_t limit,
                                                                   std::uint64_t offset) {
  // The search takes the client by reference, so this local shared pointer keeps it alive across
  // the await, even if the global client is replaced meanwhile.
  std::shared_ptr<::tallowby::proxy::HttpClient> client = state->outbound->global_http_client();
  co_return co_await sk::search_skills_sh(*client, state->endpoints.skills_directory,
                                          std::move(query), limit, offset);
}

awaitable<Result<bool>> add_skill_repo(SkillCtx state, models::SkillRepo repo) {
  // Normalized first, so that validation and the stored row both see the same form of the host.
  // Validation runs before the job is made, and a rejected reference therefore never reaches the
  // database.
  repo.host = sk::normalize_repo_host(repo.host);
  CO_TRY_VOID(sk::validate_repo_ref_on_host(repo.host, repo.owner, repo.name, repo.branch));
  auto body = runtime::erased_job([state, repo]() -> Result<bool> {
    TRY_VOID(database::dao::save_skill_repo(state->db, repo));
    return true;
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<bool>> remove_skill_repo(SkillCtx state, std::string owner, std::string name) {
  // Both names are moved into the closure. The command answers true once the delete reports no
  // error.
  auto body = runtime::erased_job(
      [state, owner = std::move(owner), name = std::move(name)]() -> Result<bool> {
        TRY_VOID(database::dao::delete_skill_repo_row(state->db, owner, name));
        return true;
      });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<std::string>> set_skill_repo_token(SkillService service, std::string host,
                                                    std::string token) {
  auto body = runtime::erased_job(
      [service, host = std::move(host), token = std::move(token)]() -> Result<std::string> {
        // The store comes first: if it fails, TRY leaves at once and the discovery results stay as
        // they were. On success the host text that the store hands back, not the argument, selects
        // which discovery results to drop, and it is also the command's answer.
        std::string stored = TRY(service->tokens->set(host, token));
        sk::invalidate_host_discovery(*service, stored);
        return stored;
      });
  co_return co_await worker_body("{}", std::move(body));
}

awaitable<Result<std::string>> delete_skill_repo_token(SkillService service, std::string host) {
  auto body = runtime::erased_job([service, host = std::move(host)]() -> Result<std::string> {
    // Same order as when setting a token: remove, then drop the host's discovery results, so a
    // later discovery does not answer from results obtained with the removed token.
    std::string removed = TRY(service->tokens->remove(host));
    sk::invalidate_host_discovery(*service, removed);
    return removed;
  });
  co_return co_await worker_body("{}", std::move(body));
}

awaitable<Result<models::SkillRepoTokenHosts>> get_skill_repo_tokens(SkillService service) {
  // The captured service state keeps the token store alive until the job has read it.
  auto body = runtime::erased_job([service] { return service->tokens->list(); });
  co_return co_await worker_body("{}", std::move(body));
}

awaitable<Result<std::vector<models::SkillRepo>>> get_skill_repos(SkillCtx state) {
  auto body = runtime::erased_job([state] { return database::dao::get_skill_repos(state->db); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

}  // namespace tallowby::commands

// Defines the runners that the header declares extern. The strings pair with the parameters by
// position, so their order and number must follow the signature: in `install_skills_from_zip`,
// "filePath" feeds `file_path` and "currentApp" feeds `current_app`. Renaming a C++ parameter
// leaves the interface's key alone; changing a string here changes that key.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_installed_skills, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::toggle_skill_app, "state", "id", "app",
                                 "enabled");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::uninstall_skill_unified, "state", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::refresh_local_skill_metadata, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::resync_skills_to_apps, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::scan_unmanaged_skills, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_skills_from_apps, "state", "imports");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::install_skills_from_zip, "state", "filePath",
                                 "currentApp");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::restore_skill_backup, "state", "backupId",
                                 "currentApp");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::migrate_skill_storage, "state", "target");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_tallowby_skills_dir);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_tallowby_skills_dir);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_skill_dir, "directory");
// The backup list and delete use the inline macro because they return a plain Result and not an
// awaitable.
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_skill_backups);
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::delete_skill_backup, "backupId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::discover_available_skills, "service",
                                 "state", "forceRefresh");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::discover_repo_skills, "service", "state",
                                 "owner", "name");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::install_skill_unified, "service", "state",
                                 "skill", "currentApp");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::check_skill_updates, "service", "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_skill, "service", "state", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::search_skills_sh, "state", "query", "limit",
                                 "offset");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::add_skill_repo, "state", "repo");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::remove_skill_repo, "state", "owner", "name");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_skill_repo_token, "service", "host",
                                 "token");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_skill_repo_token, "service", "host");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_skill_repo_tokens, "service");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_skill_repos, "state");
