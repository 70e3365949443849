/*
 * Serves the custom icon library: list, add, rename and delete, each as a job that works on the
 * database held by the shared state. The coroutines only pack their arguments into the job and
 * await worker_body, which gives back the job's result.
 */
#include "commands/custom_icon.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "database/backup.hpp"
#include "database/dao/settings_values.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::commands::custom_icon {

namespace icon = services::provider;

namespace {
// Shared by all four commands, so a failure worded with it does not tell which of them was
// running.
constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";
}  // namespace

awaitable<Result<std::vector<models::CustomIconEntry>>> get_custom_icons(Ctx state) {
  auto body = runtime::erased_job([state] { return database::dao::get_custom_icons(state->db); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<icon::AddCustomIconResult>> add_custom_icon(Ctx state, std::string name,
                                                             std::string data) {
  // The job owns its strings: they are moved into the closure, so it holds no references into this
  // coroutine's parameters. The backups folder is worked out when the job runs.
  auto body = runtime::erased_job([state, name = std::move(name), data = std::move(data)] {
    return icon::add_library_icon(state->db, name, data,
                                  settings::app_config_dir() / database::kBackupsFolderName);
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::CustomIconEntry>> rename_custom_icon(Ctx state, std::string id,
                                                              std::string name) {
  auto body = runtime::erased_job([state, id = std::move(id), name = std::move(name)] {
    return icon::rename_library_icon(state->db, id, name);
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Status> delete_custom_icon(Ctx state, std::string id) {
  auto body = runtime::erased_job(
      [state, id = std::move(id)] { return icon::delete_library_icon(state->db, id); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

}  // namespace tallowby::commands::custom_icon

// Applied to each entry of the command list; it is variadic because an entry may carry argument
// names after the handler, and it supplies the closing semicolon itself.
#define TALLOWBY_CUSTOM_ICON_INSTANTIATE(...) TALLOWBY_INSTANTIATE_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_CUSTOM_ICON_COMMANDS(TALLOWBY_CUSTOM_ICON_INSTANTIATE)
