#include "services/proxy/failover_switch.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "mode/current.hpp"
#include "mode/guards.hpp"
#include "mode/live_publish.hpp"
#include "services/proxy/mode_lock.hpp"
#include "services/proxy/service.hpp"

namespace tallowby::services::proxy {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::failover_switch";
constexpr std::string_view kModeTarget = "tallowby_lib::mode::controller";

using Outcome = std::expected<bool, std::string>;

awaitable<Outcome> switch_once(ProxyService& service,
                               const tallowby::proxy::FailoverSwitchRequest& r) {
  const auto& deps = service.deps();
  const std::string app_id(models::app_type_id(r.app));
  std::function read_state = [home = deps.home, app = r.app] {
    return mode::app_mode_state(home, app);
  };
  auto before = co_await runtime::blocking(read_state);
  if (!before || before->mode != mode::Mode::Proxy) {
    TLOG_DEBUG(kTarget, "[Failover] {} 不在路由模式，跳过切换", app_id);
    co_return false;
  }
  const bool has_handle = co_await service.has_app_handle();
  if (!has_handle) {
    co_return false;
  }
  auto guard = co_await lock_app_for_mode_change(*deps.switch_locks, deps.db, deps.home, r.app);
  if (!guard) {
    co_return std::unexpected(guard.error().display());
  }
  auto state = co_await runtime::blocking(read_state);
  if (!state || state->mode != mode::Mode::Proxy || state->routes_to(r.provider_id)) {
    co_return false;
  }
  std::function stack_read = [home = deps.home, app = r.app] {
    return mode::app_stack_state(home, app);
  };
  auto stack = co_await runtime::blocking(stack_read);
  if (!stack) {
    co_return std::unexpected(stack.error().display());
  }
  if (!*stack) {
    co_return std::unexpected(stack->error());
  }
  if ((*stack)->enabled) {
    TLOG_INFO(kModeTarget, "[Failover] {} 在 Stack 模式，忽略进入之前的请求转移到 {} 的结果",
              app_id, r.provider_id);
    co_return false;
  }
  if (deps.db.app_change_counter(r.app).load() != r.generation) {
    co_return false;
  }
  auto config = co_await database::dao::load_app_proxy_config(deps.db, r.app);
  if (!config) {
    co_return std::unexpected(config.error().display());
  }
  if (!config->auto_failover_enabled) {
    co_return false;
  }
  std::function lookup = [db = deps.db, app = r.app, id = r.provider_id] {
    return mode::provider_by_id(db, app, id);
  };
  auto found = co_await runtime::blocking(lookup);
  if (!found) {
    co_return std::unexpected(found.error().display());
  }
  if (!*found) {
    co_return std::unexpected(found->error());
  }
  if (!**found) {
    co_return std::unexpected(fmt::format("供应商不存在: {}", r.provider_id));
  }
  const models::Provider provider = std::move(***found);
  mode::ModeState next = *state;
  next.proxy_route = r.provider_id;
  mode::PendingTarget target;
  target.state = next;
  std::function publish = [db = deps.db, home = deps.home, app_id, target] {
    return mode::publish_target(db, home, app_id, target);
  };
  auto published = co_await runtime::blocking_try(publish);
  if (!published) {
    co_return std::unexpected(published.error().display());
  }
  co_await service.set_active_target(r.app, provider);
  guard->unlock();
  TLOG_INFO(kTarget, "[FO-001] 切换: {} → {}", app_id, provider.name);
  co_await service.refresh_tray_menu();
  json::Value payload = json::Value::object();
  payload["appType"] = app_id;
  payload["providerId"] = r.provider_id;
  payload["source"] = "failover";
  Status sent = co_await service.send_proxy_event("provider-switched", std::move(payload));
  if (!sent) {
    TLOG_ERROR(kTarget, "[Failover] 发射事件失败: {}", sent.error().display());
  }
  co_return true;
}

}  // namespace

bool FailoverSwitchManager::begin(const std::string& key) {
  std::lock_guard lock(mu_);
  return in_progress_.insert(key).second;
}

void FailoverSwitchManager::end(const std::string& key) {
  std::lock_guard lock(mu_);
  in_progress_.erase(key);
}

awaitable<Outcome> try_switch(ProxyService& service, FailoverSwitchManager& manager,
                              tallowby::proxy::FailoverSwitchRequest request) {
  const std::string key = fmt::format("{}:{}:{}", models::app_type_id(request.app),
                                      request.provider_id, request.generation);
  if (!manager.begin(key)) {
    TLOG_DEBUG(kTarget, "[Failover] 切换已在进行中，跳过: {} -> {}",
               models::app_type_id(request.app), request.provider_id);
    co_return false;
  }
  Outcome outcome = co_await switch_once(service, request);
  manager.end(key);
  co_return outcome;
}

}  // namespace tallowby::services::proxy
