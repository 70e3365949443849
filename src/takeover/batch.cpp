#include "takeover/batch.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "database/dao/failover.hpp"
#include "database/dao/provider_health.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "mode/current.hpp"
#include "services/app_context.hpp"
#include "services/provider/failover_eligibility.hpp"
#include "services/proxy/mode_lock.hpp"
#include "services/proxy/service.hpp"
#include "takeover/entry.hpp"
#include "takeover/routes.hpp"

namespace tallowby::takeover {
namespace {

using models::AppType;
using models::Provider;

constexpr std::string_view kFailoverTarget = "tallowby_lib::commands::failover";

AppError text(std::string t) { return AppError::message(std::move(t)); }
std::string_view id_of(AppType app) { return models::app_type_id(app); }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) {
      out += sep;
    }
    out += part;
  }
  return out;
}

awaitable<Result<runtime::AsyncMutex::Guard>> lock_tool(AppContext& context, AppType app) {
  auto lock = services::proxy::lock_app_for_mode_change(*context.switch_locks, context.db,
                                                        mode_home(context), app);
  co_return co_await std::move(lock);
}

Status exit_on_worker_sync(AppContext& context, AppType app) {
  return exit_or_detach_mode(context, app, false);
}

awaitable<Status> exit_tool(AppContext& context, AppType app) {
  AppContext* ctx = &context;
  auto job = runtime::erased_job([ctx, app] { return exit_on_worker_sync(*ctx, app); });
  auto run = runtime::blocking_try(std::move(job));
  co_return co_await std::move(run);
}

// The usable entries of the tool's failover queue, in queue order (the failover commands' rule).
Result<std::vector<std::string>> usable_queue(const database::Database& db, AppType app) {
  auto queue = TRY(database::dao::get_failover_queue(db, app));
  auto usable =
      TRY(services::provider::usable_failover_entries(db, app, std::move(queue), "开启故障转移"));
  std::vector<std::string> out;
  for (const auto& item : usable) {
    out.push_back(item.provider_id);
  }
  return out;
}

}  // namespace

awaitable<Status> detach_for_exit(AppContext& context, AppType app) {
  auto lock = lock_tool(context, app);
  auto guard = co_await std::move(lock);
  if (!guard) {
    co_return fail(std::move(guard.error()));
  }
  AppContext* ctx = &context;
  auto job = runtime::erased_job([ctx, app] { return exit_or_detach_mode(*ctx, app, true); });
  co_return co_await runtime::blocking_try(std::move(job));
}

awaitable<std::optional<std::string>> move_route_if_routed(AppContext& context, AppType app) {
  auto routed = mode::routed_provider(context.db, mode_home(context), app);
  if (!routed) {
    co_return routed.error();
  }
  if (!*routed) {
    co_return std::nullopt;
  }
  auto move = move_proxy_route(context, app, **routed);
  auto moved = co_await std::move(move);
  if (!moved) {
    co_return moved.error();
  }
  co_return std::nullopt;
}

namespace {

// One tool's part of a batch; the caller holds the tool's switch lock. None: it went well.
using ToolStep = awaitable<std::optional<std::string>> (*)(AppContext&, AppType);
// What a batch logs of one tool's failure, a refused lock included; null: the step logs its own.
using FailureNote = void (*)(AppType, const std::string&);

// Every mode tool in order, each under its switch lock (taken and released one at a time); the
// failures as "{tool}: {error}" in that order, a refused lock being the tool's failure.
awaitable<std::vector<std::string>> each_tool_locked(AppContext& context, ToolStep step,
                                                     FailureNote note = nullptr) {
  std::vector<std::string> failures;
  for (AppType app : mode_tool_order()) {
    std::optional<std::string> error;
    {
      auto lock = lock_tool(context, app);
      auto guard = co_await std::move(lock);
      if (!guard) {
        error = guard.error().display();
      } else {
        auto run = step(context, app);
        error = co_await std::move(run);
      }
    }
    if (error) {
      if (note != nullptr) {
        note(app, *error);
      }
      failures.push_back(fmt::format("{}: {}", id_of(app), *error));
    }
  }
  co_return failures;
}

awaitable<std::optional<std::string>> rewrite_for_new_address(AppContext& context, AppType app) {
  auto move = move_route_if_routed(context, app);
  co_return co_await std::move(move);
}

void note_rewrite_failure(AppType app, const std::string& error) {
  TLOG_WARN(kModeLogTarget, "按新的代理地址重写 {} 失败: {}", id_of(app), error);
}

awaitable<std::optional<std::string>> exit_for_restore(AppContext& context, AppType app) {
  auto exit = exit_tool(context, app);
  Status exited = co_await std::move(exit);
  if (!exited) {
    co_return exited.error().display();
  }
  co_return std::nullopt;
}

}  // namespace

awaitable<Status> refresh_takeover_configs(AppContext& context) {
  auto each = each_tool_locked(context, &rewrite_for_new_address, &note_rewrite_failure);
  const std::vector<std::string> failures = co_await std::move(each);
  if (failures.empty()) {
    co_return Status{};
  }
  co_return fail(text(joined(failures, "; ")));
}

awaitable<Status> refresh_codex_takeover(AppContext& context, bool stack_only) {
  constexpr AppType kApp = AppType::Codex;
  auto lock = lock_tool(context, kApp);
  auto guard = co_await std::move(lock);
  if (!guard) {
    co_return fail(text(guard.error().display()));
  }
  const mode::Path& home = mode_home(context);
  if (stack_only) {
    auto stack = mode::app_stack_state(home, kApp);
    if (!stack) {
      co_return fail(text(stack.error()));
    }
    if (!stack->enabled) {
      co_return Status{};
    }
  }
  auto routed = mode::routed_provider(context.db, home, kApp);
  if (!routed) {
    co_return fail(text(routed.error()));
  }
  if (!*routed) {
    co_return Status{};
  }
  const mode::ModeState state = mode::app_mode_state(home, kApp);
  auto target = mode::route_or_current_provider(context.db, kApp, state);
  if (!target) {
    co_return fail(text(target.error()));
  }
  auto write =
      write_takeover_config(context, state, std::nullopt, kApp, "apply", **routed, *target);
  auto written = co_await std::move(write);
  if (!written) {
    co_return fail(std::move(written.error()));
  }
  co_return Status{};
}

awaitable<Status> stop_proxy_with_restore(AppContext& context) {
  auto each = each_tool_locked(context, &exit_for_restore);
  const std::vector<std::string> failures = co_await std::move(each);
  {
    // The stop decides under the gate: no entry is between its server start and its publish.
    auto gate = co_await context.proxy_service->takeover_gate().lock();
    if (co_await context.proxy_service->proxy_service_is_running()) {
      Status stopped = co_await context.proxy_service->stop_proxy_service();
      if (!stopped) {
        TLOG_WARN(kModeLogTarget, "停止代理服务失败: {}", stopped.error().display());
      }
    }
  }
  const database::Database& db = context.db;
  auto job = runtime::erased_job([&db] { return database::dao::clear_all_provider_health(db); });
  auto cleared = co_await runtime::blocking_try(std::move(job));
  if (!cleared) {
    TLOG_WARN(kModeLogTarget, "重置健康状态失败: {}", cleared.error().display());
  }
  if (failures.empty()) {
    co_return Status{};
  }
  co_return fail(text(joined(failures, "；")));
}

awaitable<Result<std::vector<std::string>>> exit_proxy_apps_in_mode(AppContext& context,
                                                                    bool stack) {
  std::vector<std::string> taken_back;
  for (AppType app : mode_tool_order()) {
    if (!models::app_type_info(app).supports_stack) {
      continue;
    }
    {
      auto lock = lock_tool(context, app);
      auto guard = co_await std::move(lock);
      if (!guard) {
        co_return fail(text(guard.error().display()));
      }
      const mode::ModeState state = mode::app_mode_state(mode_home(context), app);
      if (state.mode != mode::Mode::Proxy) {
        continue;
      }
      auto stack_state = mode::app_stack_state(mode_home(context), app);
      if (!stack_state) {
        co_return fail(text(stack_state.error()));
      }
      if (stack_state->enabled != stack) {
        continue;
      }
      auto exit = exit_tool(context, app);
      Status exited = co_await std::move(exit);
      if (!exited) {
        co_return fail(text(exited.error().display()));
      }
    }
    auto clear = clear_app_health(context, app);
    co_await std::move(clear);
    taken_back.emplace_back(id_of(app));
  }
  if (!taken_back.empty()) {
    auto gate = co_await context.proxy_service->takeover_gate().lock();
    const mode::Path& home = mode_home(context);
    auto probe = runtime::erased_job([&home] { return mode::any_app_in_proxy_mode(home); });
    auto any = co_await runtime::blocking(std::move(probe));
    if (any && !*any && co_await context.proxy_service->proxy_service_is_running()) {
      Status stopped = co_await context.proxy_service->stop_proxy_service();
      if (!stopped) {
        TLOG_WARN(kModeLogTarget, "退出时停止代理服务失败: {}", stopped.error().display());
      }
    }
  }
  co_return taken_back;
}

namespace {

// Points the routed tool at the target, with the refusals of the failover switch.
awaitable<Status> move_route_to(AppContext& context, AppType app, const std::string& target_id) {
  if (auto refused = mode::require_local_routing(app)) {
    co_return fail(text(*refused));
  }
  auto found = mode::provider_by_id(context.db, app, target_id);
  if (!found) {
    co_return fail(text(found.error()));
  }
  if (!*found) {
    co_return fail(text(fmt::format("供应商不存在: {}", target_id)));
  }
  if (auto refused = mode::official_route_refusal(app, **found)) {
    co_return fail(text(*refused));
  }
  auto stack = mode::app_stack_state(mode_home(context), app);
  if (!stack) {
    co_return fail(text(stack.error()));
  }
  if (stack->enabled) {
    co_return fail(
        text("聚合模式不做故障转移，请先换回路由模式 (The Aggregation mode has no failover; "
             "switch back to the routing mode first)"));
  }
  auto move = move_proxy_route(context, app, **found);
  auto result = co_await std::move(move);
  if (!result) {
    co_return fail(text(result.error()));
  }
  co_return Status{};
}

// Steps 5 of the failover switch: the target and the route move, under the tool's lock.
awaitable<Result<std::string>> point_route_at_queue_head(AppContext& context, AppType app) {
  const mode::Path& home = mode_home(context);
  if (auto refused = mode::failover_switch_on_refusal(home, app)) {
    co_return fail(text(std::move(*refused)));
  }
  auto usable = usable_queue(context.db, app);
  if (!usable) {
    co_return fail(text(usable.error().display()));
  }
  std::optional<std::string> added;
  if (usable->empty()) {
    auto current = mode::current_provider_id_for_app(context.db, home, app, true);
    if (!current) {
      co_return fail(text(current.error().display()));
    }
    if (!*current) {
      co_return fail(text("故障转移队列为空，且未设置当前供应商，无法开启故障转移"));
    }
    auto eligible = services::provider::check_failover_eligibility(context.db, app, **current);
    if (!eligible) {
      co_return fail(text(eligible.error()));
    }
    if (auto st = database::dao::set_failover_queued(context.db, app, **current); !st) {
      co_return fail(text(st.error().display()));
    }
    added = **current;
    usable = usable_queue(context.db, app);
    if (!usable) {
      co_return fail(text(usable.error().display()));
    }
    if (usable->empty()) {
      co_return fail(text("故障转移队列为空，无法开启故障转移"));
    }
  }
  const std::string target_id = usable->front();

  // The route move; a failure takes out the entry this call queued.
  auto move = move_route_to(context, app, target_id);
  Status moved = co_await std::move(move);
  if (!moved) {
    if (added) {
      if (database::dao::remove_from_failover_queue(context.db, app, *added)) {
        auto reset = context.proxy_service->reset_provider_router_state(app, *added);
        co_await std::move(reset);
      }
    }
    co_return fail(std::move(moved.error()));
  }
  co_return target_id;
}

}  // namespace

awaitable<Status> set_auto_failover_enabled(AppContext& context, std::string app_text,
                                            bool enabled) {
  auto parsed = models::parse_app_type(app_text);
  if (!parsed) {
    co_return fail(text(fmt::format("无效的应用类型: {}", parsed.error().display())));
  }
  const AppType app = *parsed;
  if (!models::app_type_info(app).supports_failover) {
    co_return fail(text(fmt::format("{} 不支持故障转移", id_of(app))));
  }
  TLOG_INFO(kFailoverTarget, "[Failover] Setting auto_failover_enabled: app_type='{}', enabled={}",
            app_text, enabled);
  std::optional<std::string> target;
  {
    auto lock = lock_tool(context, app);
    auto guard = co_await std::move(lock);
    if (!guard) {
      co_return fail(text(guard.error().display()));
    }
    auto load = database::dao::load_app_proxy_config(context.db, app);
    auto config = co_await std::move(load);
    if (!config) {
      co_return fail(std::move(config.error()));
    }
    if (enabled) {
      auto point = point_route_at_queue_head(context, app);
      auto pointed = co_await std::move(point);
      if (!pointed) {
        co_return fail(std::move(pointed.error()));
      }
      target = std::move(*pointed);
    }
    config->enabled = mode::is_proxy_mode(mode_home(context), app);
    config->auto_failover_enabled = enabled;
    const database::Database& db = context.db;
    const models::AppProxyConfig& row = *config;
    auto job = runtime::erased_job(
        [&db, &row] { return database::dao::update_app_proxy_config(db, row); });
    auto saved = co_await runtime::blocking_try(std::move(job));
    if (!saved) {
      co_return fail(std::move(saved.error()));
    }
  }
  if (target && context.emit) {
    json::Value payload = json::Value::object();
    payload["appType"] = app_text;
    payload["providerId"] = *target;
    payload["source"] = "failoverEnabled";
    (void)context.emit("provider-switched", std::move(payload));
  }
  auto refresh = context.proxy_service->refresh_tray_menu();
  co_await std::move(refresh);
  co_return Status{};
}

}  // namespace tallowby::takeover
