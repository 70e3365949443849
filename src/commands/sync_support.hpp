#pragma once
// What the WebDAV and S3 sync commands (commands/remote_sync.cpp) share: the outbound client
// they send through and the run environment of a flow (database, skills store and lock,
// `sync_lock`, the back end's suppression counter and status, the post-operation sync) built
// from the application context. Included by remote_sync.cpp and sync_support.cpp only.

#include <memory>

#include "core/result.hpp"
#include "services/sync/sync_flow.hpp"

namespace tallowby::proxy {
class HttpClient;
}
namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

enum class SyncBackend : std::uint8_t { WebDav, S3 };

// The global outbound client, or the text naming what is missing.
Result<std::shared_ptr<proxy::HttpClient>> sync_http_client(const services::AppContext& state);

// The environment of one run; `state` must outlive it.
services::sync::SyncRunEnv sync_run_env(const std::shared_ptr<services::AppContext>& state,
                                        SyncBackend backend);

// Sends "<backend>-sync-status-updated" ({"source": "auto", "status", "error"}) to every
// window; a failed emit is logged at debug level.
void emit_auto_sync_status(const services::AppContext& state, SyncBackend backend,
                           const Status& outcome);

}  // namespace tallowby::commands

// ---- the commands of a back end, over its traits (commands/remote_sync.cpp) ----

#include "commands/frame.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "services/app_context.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::commands::sync_commands {

inline constexpr std::string_view kWorkerFailed = "后台线程异常退出: {}";

inline json::Value success() {
  json::Value out = json::Value::object();
  out["success"] = true;
  return out;
}

// Traits T: Settings, Client, kBackend, kLabel, stored(), save(optional), keep(in, stored,
// preserve), normalize(s&), validate(s), require(stored), test(client, s).
template <class T>
awaitable<Result<json::Value>> save(typename T::Settings settings,
                                    std::optional<bool> password_touched,
                                    std::optional<bool> encryption_key_touched) {
  auto body = [settings = std::move(settings), password_touched,
               encryption_key_touched]() mutable -> Result<json::Value> {
    const auto stored = T::stored();
    settings = T::keep(std::move(settings), stored, !password_touched.value_or(false));
    settings = services::sync::keep_stored_passphrase(std::move(settings), stored,
                                                      encryption_key_touched.value_or(false));
    if (stored) {
      settings.status = stored->status;
    }
    T::normalize(settings);
    TRY_VOID(T::validate(settings));
    TRY_VOID(T::save(std::move(settings)));
    return success();
  };
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

inline constexpr std::string_view kSyncCommandsLogTarget = "tallowby_lib::commands::sync";

template <class T>
awaitable<Result<json::Value>> clear(std::shared_ptr<services::AppContext> state) {
  // Never under a running upload, download or automatic run: the settings it uses stay.
  runtime::AsyncMutex::Guard held;
  if (auto free_now = state->sync_lock->try_lock()) {
    held = std::move(*free_now);
  } else {
    TLOG_INFO(kSyncCommandsLogTarget, "{} sync settings clear waits for the sync run in progress",
              T::kLabel);
    runtime::AsyncMutex::Guard waited = co_await state->sync_lock->lock();
    held = std::move(waited);
  }
  auto body = []() -> Result<json::Value> {
    TRY_VOID(T::save(std::nullopt));
    return success();
  };
  auto done = co_await worker_body(kWorkerFailed, std::move(body));
  co_return done;
}

// The configured and enabled record and the outbound client, then `call(client, settings)`.
template <class T, class Call>
awaitable<Result<json::Value>> with_target(std::shared_ptr<services::AppContext> state,
                                           std::optional<typename T::Settings> given, Call call) {
  auto settings = given ? std::expected<typename T::Settings, std::string>(std::move(*given))
                        : T::require(T::stored());
  if (!settings) {
    co_return fail(AppError::message(std::move(settings.error())));
  }
  auto http = sync_http_client(*state);
  if (!http) {
    co_return fail(std::move(http.error()));
  }
  const typename T::Client client{**http, state->endpoints};
  auto task = call(client, std::move(*settings));
  auto done = co_await std::move(task);
  co_return done;
}

template <class T>
awaitable<Result<json::Value>> test(std::shared_ptr<services::AppContext> state,
                                    typename T::Settings settings,
                                    std::optional<bool> preserve_empty_password) {
  settings = T::keep(std::move(settings), T::stored(), preserve_empty_password.value_or(true));
  auto call = [](const typename T::Client& client,
                 typename T::Settings s) -> awaitable<Result<json::Value>> {
    auto tested = co_await T::test(client, std::move(s));
    if (!tested) {
      co_return fail(std::move(tested.error()));
    }
    json::Value out = success();
    out["message"] = std::string(T::kLabel) + " connection ok";
    co_return out;
  };
  auto done = co_await with_target<T>(std::move(state), std::move(settings), call);
  co_return done;
}

}  // namespace tallowby::commands::sync_commands
