#include "commands/s3_sync.hpp"

#include "commands/frame.hpp"
#include "commands/sync_support.hpp"
#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "services/app_context.hpp"
#include "services/sync/s3_sync.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::commands {

namespace sync = services::sync;

namespace {

constexpr std::string_view kWorkerFailed = "后台线程异常退出: {}";

json::Value success() {
  json::Value out = json::Value::object();
  out["success"] = true;
  return out;
}

}  // namespace

awaitable<Result<json::Value>> s3_sync_save_settings(SyncState state,
                                                         settings::S3SyncSettings settings,
                                                         std::optional<bool> password_touched) {
  auto body = [settings = std::move(settings), password_touched]() mutable -> Result<json::Value> {
    const auto stored = settings::get_s3_sync_settings();
    settings = sync::keep_stored_s3_secret(std::move(settings), stored,
                                                 !password_touched.value_or(false));
    if (stored) {
      settings.status = stored->status;
    }
    sync::normalize_s3_sync_settings(settings);
    TRY_VOID(sync::validate_s3_settings(settings));
    TRY_VOID(settings::set_s3_sync_settings(std::move(settings)));
    return success();
  };
  (void)state;
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Result<json::Value>> s3_sync_clear_settings(SyncState state) {
  runtime::AsyncMutex::Guard held = co_await state->sync_lock->lock();
  auto body = []() -> Result<json::Value> {
    TRY_VOID(settings::set_s3_sync_settings(std::nullopt));
    return success();
  };
  auto done = co_await worker_body(kWorkerFailed, std::move(body));
  co_return done;
}

awaitable<Result<json::Value>> s3_test_connection(SyncState state,
                                                      settings::S3SyncSettings settings,
                                                      std::optional<bool> preserve_empty_password) {
  auto http = sync_http_client(*state);
  if (!http) {
    co_return fail(std::move(http.error()));
  }
  settings = sync::keep_stored_s3_secret(std::move(settings),
                                               settings::get_s3_sync_settings(),
                                               preserve_empty_password.value_or(true));
  const sync::S3Client client{**http, state->endpoints};
  auto tested = co_await sync::test_s3_connection(client, std::move(settings));
  if (!tested) {
    co_return fail(std::move(tested.error()));
  }
  json::Value out = success();
  out["message"] = "S3 connection ok";
  co_return out;
}

awaitable<Result<json::Value>> s3_sync_upload(SyncState state, bool allow_plaintext_overwrite) {
  auto settings = sync::require_s3_sync_settings(settings::get_s3_sync_settings());
  if (!settings) {
    co_return fail(AppError::message(std::move(settings.error())));
  }
  auto http = sync_http_client(*state);
  if (!http) {
    co_return fail(std::move(http.error()));
  }
  const sync::S3Client client{**http, state->endpoints};
  const sync::SyncRunEnv env = sync_run_env(state, SyncBackend::S3);
  auto done = co_await sync::s3_sync_upload(client, env, std::move(*settings),
                                                allow_plaintext_overwrite,
                                                std::string(sync::kSourceManual));
  co_return done;
}

awaitable<Result<json::Value>> s3_sync_download(SyncState state) {
  auto settings = sync::require_s3_sync_settings(settings::get_s3_sync_settings());
  if (!settings) {
    co_return fail(AppError::message(std::move(settings.error())));
  }
  auto http = sync_http_client(*state);
  if (!http) {
    co_return fail(std::move(http.error()));
  }
  const sync::S3Client client{**http, state->endpoints};
  const sync::SyncRunEnv env = sync_run_env(state, SyncBackend::S3);
  auto done = co_await sync::s3_sync_download(client, env, std::move(*settings));
  co_return done;
}

awaitable<Result<json::Value>> s3_sync_fetch_remote_info(SyncState state) {
  auto settings = sync::require_s3_sync_settings(settings::get_s3_sync_settings());
  if (!settings) {
    co_return fail(AppError::message(std::move(settings.error())));
  }
  auto http = sync_http_client(*state);
  if (!http) {
    co_return fail(std::move(http.error()));
  }
  const sync::S3Client client{**http, state->endpoints};
  auto info = co_await sync::s3_sync_remote_info(client, std::move(*settings));
  co_return info;
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_save_settings, "state",
                                 "settings", "passwordTouched");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_clear_settings, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_test_connection, "state", "settings",
                                 "preserveEmptyPassword");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_upload, "state",
                                 "allowPlaintextOverwrite");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_download, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_fetch_remote_info, "state");
