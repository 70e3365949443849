#pragma once
// The backup-location commands of the settings view's storage panel: list the backup folders in
// use, show one in the file manager, empty one. Thin: they run the application context's
// `BackupStorage` operations (services/sync/backup_storage) on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/handler.hpp"
#include "core/result.hpp"
#include "services/backup_locations.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::sync {
struct BackupStorage;
}

namespace tallowby::commands {

using BackupState = std::shared_ptr<services::AppContext>;

// The rows in category order; empty locations are left out, "database" never.
awaitable<Result<std::vector<services::BackupLocationInfo>>> list_backup_locations(
    BackupState state);
// true once the location's folder was handed to the file manager.
awaitable<Result<bool>> reveal_backup_location(BackupState state, std::string id);
// The bytes freed.
awaitable<Result<std::uint64_t>> delete_backup_location(BackupState state, std::string id);

// The bodies over a given record; `show` hands a folder to the file manager.
namespace backup_locations {
std::vector<services::BackupLocationInfo> rows_in_use(const services::sync::BackupStorage& storage);
using ShowFolder = std::function<Status(const std::filesystem::path&)>;
Result<bool> reveal(const services::sync::BackupStorage& storage, std::string_view id,
                    const ShowFolder& show);
}  // namespace backup_locations

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_backup_locations, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::reveal_backup_location, "state", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_backup_location, "state", "id");
