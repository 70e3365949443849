#pragma once
// The S3 sync commands of the interface: save, clear and test the settings, upload,
// download and describe the remote snapshot. Thin: each reads its arguments and runs the flows
// of services/sync/s3_sync.

#include <memory>
#include <optional>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "settings/settings.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

using SyncState = std::shared_ptr<services::AppContext>;

// {"success": true}
awaitable<Result<json::Value>> s3_sync_save_settings(SyncState state,
                                                         settings::S3SyncSettings settings,
                                                         std::optional<bool> password_touched,
                                                         std::optional<bool> encryption_key_touched);
awaitable<Result<json::Value>> s3_sync_clear_settings(SyncState state);
// {"success": true, "message": "S3 connection ok"}
awaitable<Result<json::Value>> s3_test_connection(SyncState state,
                                                      settings::S3SyncSettings settings,
                                                      std::optional<bool> preserve_empty_password);
awaitable<Result<json::Value>> s3_sync_upload(SyncState state, bool allow_plaintext_overwrite);
awaitable<Result<json::Value>> s3_sync_download(SyncState state);
awaitable<Result<json::Value>> s3_sync_fetch_remote_info(SyncState state);

// One automatic upload for the worker (none: automatic sync off or no outbound client yet).
awaitable<std::optional<Status>> s3_auto_sync_run(SyncState state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::s3_sync_save_settings, "state", "settings",
                            "passwordTouched", "encryptionKeyTouched");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::s3_sync_clear_settings, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::s3_test_connection, "state", "settings",
                            "preserveEmptyPassword");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::s3_sync_upload, "state",
                            "allowPlaintextOverwrite");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::s3_sync_download, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::s3_sync_fetch_remote_info, "state");
