#include "commands/updates.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "mode/current.hpp"
#include "services/app_context.hpp"
#include "services/proxy/service.hpp"
#include "services/updates/install.hpp"
#include "services/updates/update_service.hpp"
#include "settings/settings_store.hpp"
#include "shell/application.hpp"

namespace tallowby::commands {

namespace {

namespace upd = services::updates;

json::Value ready_json(const std::optional<upd::ReadyUpdateInfo>& info) {
  if (!info) {
    return nullptr;
  }
  json::Value v = json::Value::object();
  v["version"] = info->version;
  v["notes"] = nullptr;
  return v;
}

Result<std::shared_ptr<upd::UpdateService>> update_service(const CommandContext& ctx) {
  auto s = ctx.app ? ctx.app->state<upd::UpdateService>() : nullptr;
  if (!s) {
    return fail(AppError::message("更新服务未启动 (the update service is not running)"));
  }
  return s;
}

// The proxy server runs (asked without waiting) and routes at least one app.
bool routing_in_use(const CommandContext& ctx) {
  if (ctx.services == nullptr || !ctx.services->proxy_service) {
    return false;
  }
  auto& proxy = *ctx.services->proxy_service;
  auto running = proxy.try_is_running();
  if (!running || !*running) {
    return false;
  }
  return mode::any_app_in_proxy_mode(proxy.deps().home).has_value();
}

}  // namespace

awaitable<Result<json::Value>> get_auto_update_status(const CommandContext& ctx) {
  const bool routing = routing_in_use(ctx);
  auto updates = ctx.app ? ctx.app->state<upd::UpdateService>() : nullptr;
  json::Value v = json::Value::object();
  v["supported"] = true;
  v["enabled"] = settings::settings_snapshot().auto_update_enabled;
  v["downloading"] = updates ? updates->downloading() : false;
  v["ready"] = ready_json(updates ? updates->ready_update_version() : std::nullopt);
  v["routingInUse"] = routing;
  co_return v;
}

awaitable<Result<json::Value>> check_app_update_available(const CommandContext& ctx) {
  CO_TRY_ASSIGN(auto updates, update_service(ctx));
  // g++ 12 destroys a capturing lambda written inline in a co_await expression twice.
  auto fetch = runtime::erased_job([updates] { return updates->fetch_verified_release(); });
  CO_TRY_ASSIGN(auto release, co_await runtime::blocking_try(std::move(fetch)));
  if (!release) {
    co_return json::Value(nullptr);
  }
  co_return json::Value(release->version);
}

awaitable<Result<json::Value>> download_app_update(const CommandContext& ctx) {
  CO_TRY_ASSIGN(auto updates, update_service(ctx));
  auto download = runtime::erased_job([updates] { return updates->start_update_download(); });
  CO_TRY_ASSIGN(auto ready, co_await runtime::blocking_try(std::move(download)));
  co_return ready_json(ready);
}

awaitable<Result<json::Value>> install_update_and_restart(const CommandContext& ctx,
                                                          std::optional<std::string> version) {
  CO_TRY_ASSIGN(auto updates, update_service(ctx));
  auto env = ctx.app->state<upd::InstallEnv>();
  if (!env) {
    co_return fail(AppError::message("更新安装未接入 (the update install is not wired)"));
  }
  CO_TRY_VOID(co_await upd::install_app_update(*updates, *env, std::move(version)));
  co_return json::Value(nullptr);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_auto_update_status);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::check_app_update_available);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::download_app_update);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::install_update_and_restart, "version");
