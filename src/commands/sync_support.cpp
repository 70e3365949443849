#include "commands/sync_support.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/sync/auto_sync.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/skills/store.hpp"
#include "services/sync/post_sync.hpp"
#include "services/sync/suppression.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::commands {

namespace sync = services::sync;

Result<std::shared_ptr<proxy::HttpClient>> sync_http_client(const services::AppContext& state) {
  if (!state.outbound) {
    return fail(AppError::message("The outbound HTTP client is not ready"));
  }
  auto client = state.outbound->global_http_client();
  if (!client) {
    return fail(AppError::message("The outbound HTTP client is not ready"));
  }
  return client;
}

sync::SyncRunEnv sync_run_env(const std::shared_ptr<services::AppContext>& state,
                              SyncBackend backend) {
  const bool webdav = backend == SyncBackend::WebDav;
  sync::SyncRunEnv env{
      .snapshot = {.db = state->db,
                   .skills_lock = *state->skills_lock,
                   .skills_dir = [] { return services::skills::skills_store_dir(); }},
      .sync_lock = *state->sync_lock,
      .suppress = webdav ? &state->sync_suppression->webdav : &state->sync_suppression->s3};
  if (webdav) {
    env.stored_status = []() -> std::optional<settings::WebDavSyncStatus> {
      auto s = settings::get_webdav_sync_settings();
      return s ? std::optional(s->status) : std::nullopt;
    };
    env.save_status = settings::set_webdav_sync_status;
    env.persist_success = sync::persist_webdav_sync_success;
  } else {
    env.stored_status = []() -> std::optional<settings::WebDavSyncStatus> {
      auto s = settings::get_s3_sync_settings();
      return s ? std::optional(s->status) : std::nullopt;
    };
    env.save_status = settings::set_s3_sync_status;
    env.persist_success = sync::persist_s3_sync_success;
  }
  std::weak_ptr<services::AppContext> weak = state;
  env.post_operation = [weak]() -> Status {
    auto ctx = weak.lock();
    if (!ctx) {
      return fail(AppError::message("The application context is gone"));
    }
    return sync::run_post_operation_sync(*ctx);
  };
  return env;
}

void emit_auto_sync_status(const services::AppContext& state, SyncBackend backend,
                           const Status& outcome) {
  const bool webdav = backend == SyncBackend::WebDav;
  json::Value payload = json::Value::object();
  payload["source"] = "auto";
  payload["status"] = outcome ? "success" : "error";
  if (!outcome) {
    payload["error"] = outcome.error().display();
  }
  if (!state.emit) {
    return;
  }
  auto sent = state.emit(webdav ? "webdav-sync-status-updated" : "s3-sync-status-updated",
                         std::move(payload));
  if (!sent) {
    TLOG_DEBUG(sync::kAutoSyncLogTarget, "[{}] failed to emit sync status update event: {}",
               webdav ? "WebDAV" : "S3", sent.error().display());
  }
}

}  // namespace tallowby::commands
