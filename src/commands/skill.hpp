/*
 * Declares the skill commands and the runners through which the interface calls them. Handles to
 * the application context and to the repository service state are passed by value as shared
 * pointers, so a suspended command keeps them alive. Commands on installed skills need just the
 * context, while the ones that fetch from repositories take both. Most functions are coroutines to
 * be awaited; the backup list and delete return at once. A new command needs a declaration, an
 * extern runner here and a matching instantiation in the source file.
 */
#pragma once
// The installed-skill commands of the interface: the list, per-tool toggle, uninstall, local
// metadata refresh, unmanaged skills and their import, zip install, backups (list, restore,
// delete), the store move and the skill folders. Thin: each runs one step of the skill service
// (services/skills) on a blocking worker and answers its result or its error text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/installed_skill.hpp"
#include "models/skill_records.hpp"
#include "models/skill_repo_records.hpp"
#include "settings/settings.hpp"

namespace tallowby::services {
// Forward declarations are enough because the signatures hold shared pointers to these types. Code
// that reaches into them must include their own headers.
struct AppContext;
}
namespace tallowby::services::skills {
struct SkillServiceState;
}

namespace tallowby::commands {

using SkillCtx = std::shared_ptr<services::AppContext>;
using SkillService = std::shared_ptr<services::skills::SkillServiceState>;

awaitable<Result<std::vector<models::InstalledSkill>>> get_installed_skills(SkillCtx state);
// Answers what had to be moved into the skill backups for the toggle.
awaitable<Result<models::SkillToggleResult>> toggle_skill_app(SkillCtx state, std::string id,
                                                              std::string app, bool enabled);
// The id names the installed skill and is passed to the service as received.
awaitable<Result<models::SkillUninstallResult>> uninstall_skill_unified(SkillCtx state,
                                                                        std::string id);
awaitable<Result<std::size_t>> refresh_local_skill_metadata(SkillCtx state);
// Answers a list of results rather than one flag, so a caller should read the entries as well as
// the overall success.
awaitable<Result<std::vector<models::SkillResyncResult>>> resync_skills_to_apps(SkillCtx state);
awaitable<Result<std::vector<models::UnmanagedSkill>>> scan_unmanaged_skills(SkillCtx state);
// The answers carry the imported skills together with what had to be moved aside for them.
awaitable<Result<std::vector<models::InstalledSkillAnswer>>> import_skills_from_apps(
    SkillCtx state, std::vector<models::ImportSkillSelection> imports);
// `current_app` must be a tool name the app type parser knows; otherwise the command fails before
// the archive is opened.
awaitable<Result<models::ZipInstallResult>> install_skills_from_zip(SkillCtx state,
                                                                    std::string file_path,
                                                                    std::string current_app);
// Also fails early on an unknown tool name. The answer holds the restored skill and what was moved
// aside to make room for it.
awaitable<Result<models::InstalledSkillAnswer>> restore_skill_backup(SkillCtx state,
                                                                     std::string backup_id,
                                                                     std::string current_app);
awaitable<Result<models::SkillStorageMigrationResult>> migrate_skill_storage(
    SkillCtx state, settings::SkillStorageLocation target);
// Answers the path as text and does not create the folder.
awaitable<Result<std::string>> get_tallowby_skills_dir();
// Creates the folder first if it is absent, then opens it in the system's default handler.
awaitable<Result<bool>> open_tallowby_skills_dir();
// Takes a directory name inside the skill store, not a full path, and fails if no such folder is
// there.
awaitable<Status> open_skill_dir(std::string directory);
// Runs on the caller's thread, as does the delete below, so the caller waits for the disk work.
Result<std::vector<models::SkillBackupEntry>> get_skill_backups();
Result<bool> delete_skill_backup(std::string backup_id);

// The repository side: discovery, install, update checks and updates, the directory search, the
// repositories and their tokens.
awaitable<Result<models::SkillDiscoveryResult>> discover_available_skills(
    SkillService service, SkillCtx state, std::optional<bool> force_refresh);
// Discovers a single repository, named by owner and name; unlike the general discovery it has no
// refresh flag.
awaitable<Result<models::SkillDiscoveryResult>> discover_repo_skills(SkillService service,
                                                                     SkillCtx state,
                                                                     std::string owner,
                                                                     std::string name);
// `skill` is an entry of the kind discovery yields, and `current_app` names the tool to install
// for. An unknown tool name fails before the download starts.
awaitable<Result<models::InstalledSkillAnswer>> install_skill_unified(
    SkillService service, SkillCtx state, models::DiscoverableSkill skill, std::string current_app);
awaitable<Result<models::SkillUpdateCheck>> check_skill_updates(SkillService service,
                                                                SkillCtx state);
// Answers the updated skill alone, without the record of moved folders that an install gives.
awaitable<Result<models::InstalledSkill>> update_skill(SkillService service, SkillCtx state,
                                                       std::string id);
// `limit` and `offset` go to the search unchanged; no default or upper bound is applied at this
// level.
awaitable<Result<models::SkillsShSearchResponse>> search_skills_sh(SkillCtx state,
                                                                   std::string query,
                                                                   std::uint64_t limit,
                                                                   std::uint64_t offset);
// The host is normalized before it is checked and saved, so the stored text can differ from what
// was sent.
awaitable<Result<bool>> add_skill_repo(SkillCtx state, models::SkillRepo repo);
awaitable<Result<bool>> remove_skill_repo(SkillCtx state, std::string owner, std::string name);
// Answers the host as the token store returned it, which a caller should use instead of the text
// it sent. The host's discovery results are dropped too, so the next discovery looks again.
awaitable<Result<std::string>> set_skill_repo_token(SkillService service, std::string host,
                                                    std::string token);
// Answers the host whose token was removed and drops its discovery results in the same job.
awaitable<Result<std::string>> delete_skill_repo_token(SkillService service, std::string host);
awaitable<Result<models::SkillRepoTokenHosts>> get_skill_repo_tokens(SkillService service);
awaitable<Result<std::vector<models::SkillRepo>>> get_skill_repos(SkillCtx state);

}  // namespace tallowby::commands

// Keeps other sources from instantiating these runners again; the definitions sit at the end of
// the source file. Function, argument names and their order must agree between the two lists.
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_installed_skills, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::toggle_skill_app, "state", "id", "app", "enabled");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::uninstall_skill_unified, "state", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::refresh_local_skill_metadata, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::resync_skills_to_apps, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::scan_unmanaged_skills, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::import_skills_from_apps, "state", "imports");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::install_skills_from_zip, "state", "filePath",
                            "currentApp");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::restore_skill_backup, "state", "backupId",
                            "currentApp");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::migrate_skill_storage, "state", "target");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_tallowby_skills_dir);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_tallowby_skills_dir);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_skill_dir, "directory");
// Inline runners for the two functions that are not coroutines. Turning one of them into an
// awaitable means switching its macro in both lists.
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_skill_backups);
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::delete_skill_backup, "backupId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::discover_available_skills, "service", "state",
                            "forceRefresh");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::discover_repo_skills, "service", "state", "owner",
                            "name");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::install_skill_unified, "service", "state",
                            "skill", "currentApp");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::check_skill_updates, "service", "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_skill, "service", "state", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::search_skills_sh, "state", "query", "limit",
                            "offset");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::add_skill_repo, "state", "repo");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::remove_skill_repo, "state", "owner", "name");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_skill_repo_token, "service", "host", "token");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_skill_repo_token, "service", "host");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_skill_repo_tokens, "service");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_skill_repos, "state");
