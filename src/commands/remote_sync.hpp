#pragma once
// The WebDAV and S3 sync commands of the interface: save, clear and test the settings, upload,
// download and describe the remote snapshot, and the automatic upload of the sync worker. One
// template over the back end (WebDavSync, S3Sync), instantiated for both in
// commands/remote_sync.cpp. Thin: each reads its arguments and runs the flows of
// services/sync/webdav_sync and services/sync/s3_sync.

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

struct WebDavSync {
  using Settings = settings::WebDavSyncSettings;
};
struct S3Sync {
  using Settings = settings::S3SyncSettings;
};

// {"success": true}
template <class Backend>
awaitable<Result<json::Value>> sync_save_settings(SyncState state,
                                                  typename Backend::Settings settings,
                                                  std::optional<bool> password_touched,
                                                  std::optional<bool> encryption_key_touched);
template <class Backend>
awaitable<Result<json::Value>> sync_clear_settings(SyncState state);
// {"success": true, "message": "<WebDAV|S3> connection ok"}
template <class Backend>
awaitable<Result<json::Value>> sync_test_connection(SyncState state,
                                                    typename Backend::Settings settings,
                                                    std::optional<bool> preserve_empty_password);
template <class Backend>
awaitable<Result<json::Value>> sync_upload(SyncState state, bool allow_plaintext_overwrite);
template <class Backend>
awaitable<Result<json::Value>> sync_download(SyncState state);
template <class Backend>
awaitable<Result<json::Value>> sync_fetch_remote_info(SyncState state);

// One automatic upload for the worker (none: automatic sync off or no outbound client yet).
template <class Backend>
awaitable<std::optional<Status>> auto_sync_run(SyncState state);

}  // namespace tallowby::commands

// The six commands' runners of one back end, declared (TALLOWBY_EXTERN_TASK_RUNNER) or made
// (TALLOWBY_INSTANTIATE_TASK_RUNNER).
#define TALLOWBY_REMOTE_SYNC_RUNNERS(RUNNER, BACKEND)                                            \
  RUNNER(&tallowby::commands::sync_save_settings<BACKEND>, "state", "settings", "passwordTouched", \
         "encryptionKeyTouched");                                                                \
  RUNNER(&tallowby::commands::sync_clear_settings<BACKEND>, "state");                            \
  RUNNER(&tallowby::commands::sync_test_connection<BACKEND>, "state", "settings",                \
         "preserveEmptyPassword");                                                               \
  RUNNER(&tallowby::commands::sync_upload<BACKEND>, "state", "allowPlaintextOverwrite");         \
  RUNNER(&tallowby::commands::sync_download<BACKEND>, "state");                                  \
  RUNNER(&tallowby::commands::sync_fetch_remote_info<BACKEND>, "state")

TALLOWBY_REMOTE_SYNC_RUNNERS(TALLOWBY_EXTERN_TASK_RUNNER, tallowby::commands::WebDavSync);
TALLOWBY_REMOTE_SYNC_RUNNERS(TALLOWBY_EXTERN_TASK_RUNNER, tallowby::commands::S3Sync);
