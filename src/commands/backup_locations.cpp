/*
 * Wraps three backup-location requests as jobs: each coroutine builds a closure that owns the
 * shared state and, where there is one, the id, then awaits `worker_body` for its result. Listing
 * and revealing go through plain functions that take the storage record, so they can run without a
 * coroutine or an application context. Deleting calls the storage directly.
 */
#include "commands/backup_locations.hpp"

#include <fmt/format.h>

#include <utility>

#include "commands/frame.hpp"
#include "services/app_context.hpp"
#include "services/sync/backup_storage.hpp"
#include "shell/opener.hpp"

namespace tallowby::commands {

namespace {

namespace fs = std::filesystem;
using services::BackupLocationInfo;
using services::sync::BackupStorage;

// A failed worker answers with its own description.
constexpr std::string_view kWorkerFailed = "{}";

}  // namespace

namespace backup_locations {

std::vector<BackupLocationInfo> rows_in_use(const BackupStorage& storage) {
  std::vector<BackupLocationInfo> rows = storage.list_locations();
  // The item count decides, not a size. With counts of 0 for "database", 0 for a second row and 3
  // for a third, the first and third remain, in that order.
  std::erase_if(rows, [](const BackupLocationInfo& r) {
    return r.item_count == 0 && r.id != "database";
  });
  return rows;
}

Result<bool> reveal(const BackupStorage& storage, std::string_view id, const ShowFolder& show) {
  // An id without a folder leaves here with the storage's own error, so `show` is not called.
  const fs::path dir = TRY(storage.existing_dir(id));
  if (auto shown = show(dir); !shown) {
    return fail(AppError::message(fmt::format("打开文件夹失败: {}", shown.error().display())));
  }
  return true;
}

}  // namespace backup_locations

awaitable<Result<std::vector<BackupLocationInfo>>> list_backup_locations(BackupState state) {
  auto body = runtime::erased_job([state]() -> Result<std::vector<BackupLocationInfo>> {
    return backup_locations::rows_in_use(*state->backup_storage);
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Result<bool>> reveal_backup_location(BackupState state, std::string id) {
  // The id is moved into the closure, so the view handed to `reveal` stays valid while the job
  // runs.
  auto body = runtime::erased_job([state, id = std::move(id)]() -> Result<bool> {
    return backup_locations::reveal(*state->backup_storage, id, [](const fs::path& dir) {
      return shell::reveal_in_file_manager(dir);
    });
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Result<std::uint64_t>> delete_backup_location(BackupState state, std::string id) {
  auto body = runtime::erased_job([state, id = std::move(id)]() -> Result<std::uint64_t> {
    return state->backup_storage->clear_location(id);
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_backup_locations, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::reveal_backup_location, "state", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_backup_location, "state", "id");
