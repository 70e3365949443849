#include "takeover/entry.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mode/current.hpp"
#include "services/app_context.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/service_internal.hpp"
#include "services/provider/switch_locks.hpp"
#include "services/proxy/mode_lock.hpp"
#include "services/proxy/service.hpp"
#include "takeover/claude_env.hpp"
#include "takeover/loopback.hpp"
#include "takeover/stack.hpp"
#include "tools/codex/direct_switch.hpp"

namespace tallowby::takeover {
namespace {

using models::AppType;
using models::Provider;

AppError entry_text(std::string t) { return AppError::message(std::move(t)); }

std::string_view entry_id_of(AppType app) { return models::app_type_id(app); }

bool is_official(const Provider& provider) {
  return provider.category && *provider.category == "official";
}

std::string_view mode_label(bool proxy, bool stack) {
  if (!proxy) {
    return "直连";
  }
  return stack ? "聚合" : "路由";
}

// The old stack flag of a tool; false when its stack state cannot be read.
bool stored_stack_flag(AppContext& context, AppType app) {
  auto stack = mode::app_stack_state(mode_home(context), app);
  return stack && stack->enabled;
}

Status as_text_status(Status st) {
  if (!st) {
    return fail(entry_text(st.error().display()));
  }
  return {};
}

}  // namespace

std::string no_stack_text(AppType app) {
  return fmt::format("{0} 不支持聚合模式 ({0} does not support the Aggregation mode)", entry_id_of(app));
}

std::string no_current_provider_text(AppType app) {
  return fmt::format("{0} 没有当前供应商，无法进入代理模式 (No current provider for {0})",
                     entry_id_of(app));
}

void adopt_into_stack(AppType app, mode::StackState& stack, const Provider& provider) {
  if (check_stack_member_allowed(app, provider)) {
    return;
  }
  (void)stack_member_key(stack, provider);
  for (const auto& member : stack.members) {
    if (member == provider.id) {
      return;
    }
  }
  stack.members.push_back(provider.id);
}

awaitable<void> warn_if_official_target(AppContext& context, AppType app,
                                        const Provider& provider) {
  if (!is_official(provider)) {
    co_return;
  }
  if (app == AppType::Codex && tools::codex::codex_card_on_official_login(provider)) {
    co_return;
  }
  json::Value payload = json::Value::object();
  payload["appType"] = std::string(entry_id_of(app));
  payload["providerName"] = provider.name;
  auto emit = context.proxy_service->emit_proxy_event("proxy-official-warning", std::move(payload));
  co_await std::move(emit);
}

awaitable<Status> apply_proxy_takeover(AppContext& context, AppType app,
                                       std::optional<Provider> route, StackChoice choice,
                                       std::string label, std::shared_ptr<AppContext> keep_alive) {
  auto& proxy = *context.proxy_service;
  if (!co_await proxy.proxy_service_is_running()) {
    auto started = co_await proxy.start_proxy_service();
    if (!started) {
      co_return fail(entry_text(started.error().display()));
    }
  }
  const mode::Path& home = mode_home(context);
  const mode::ModeState state = mode::app_mode_state(home, app);

  std::optional<Provider> target = std::move(route);
  if (!target && state.proxy_route) {
    auto stored = mode::provider_by_id(context.db, app, *state.proxy_route);
    if (!stored) {
      co_return fail(entry_text(stored.error()));
    }
    target = std::move(*stored);
  }
  if (!target) {
    auto current = mode::current_provider_or_message(context.db, app);
    if (!current) {
      co_return fail(entry_text(current.error()));
    }
    if (!*current) {
      co_return fail(entry_text(no_current_provider_text(app)));
    }
    target = std::move(*current);
  }

  std::optional<mode::StackState> new_stack;
  if (choice != StackChoice::Keep) {
    auto stored = mode::app_stack_state(home, app);
    if (!stored) {
      co_return fail(entry_text(stored.error()));
    }
    mode::StackState copy = *stored;
    copy.enabled = choice == StackChoice::Stack;
    if (copy.enabled) {
      adopt_into_stack(app, copy, *target);
    }
    if (!(copy == *stored)) {
      new_stack = std::move(copy);
    }
  }
  const bool old_stack = stored_stack_flag(context, app);
  const bool new_stack_flag =
      choice == StackChoice::Keep ? old_stack : choice == StackChoice::Stack;

  auto routed = mode::route_or_current_provider(context.db, app, state);
  if (!routed) {
    co_return fail(entry_text(routed.error()));
  }
  mode::ModeState next;
  next.mode = mode::Mode::Proxy;
  next.attached = true;
  next.proxy_route = target->id;
  auto write = write_takeover_config(context, std::move(next), std::move(new_stack), app, label,
                                     *target, *routed);
  auto written = co_await std::move(write);
  if (!written) {
    co_return fail(std::move(written.error()));
  }
  TLOG_INFO(kModeLogTarget, "[MODE] {} {}：{} → {}，路由 {}，客户端配置{}", entry_id_of(app), label,
            mode_label(state.mode == mode::Mode::Proxy, old_stack),
            mode_label(true, new_stack_flag), target->id, *written ? "已重写" : "没变，未重写");
  auto set_target = proxy.set_active_target(app, *target);
  co_await std::move(set_target);
  auto warn = warn_if_official_target(context, app, *target);
  co_await std::move(warn);
  if (keep_alive) {
    spawn_loopback_check(std::move(keep_alive), app, label == "enter");
  }
  co_return Status{};
}

namespace {

// The entry up to its answer, under the gate and the switch lock.
awaitable<Status> enter_guarded(AppContext& context, AppType app, bool stack,
                                const std::optional<std::string>& route_id,
                                const std::shared_ptr<AppContext>& keep_alive) {
  if (auto refused = mode::require_local_routing(app)) {
    co_return fail(entry_text(*refused));
  }
  if (stack && !models::app_type_info(app).supports_stack) {
    co_return fail(entry_text(no_stack_text(app)));
  }
  std::optional<Provider> route;
  if (route_id) {
    auto found = mode::provider_by_id(context.db, app, *route_id);
    if (!found) {
      co_return fail(entry_text(found.error()));
    }
    if (!*found) {
      co_return fail(entry_text(fmt::format("供应商不存在: {}", *route_id)));
    }
    if (auto refused = mode::official_route_refusal(app, **found)) {
      co_return fail(entry_text(*refused));
    }
    route = std::move(*found);
  }
  // Shared from before the server start until the publish: an idle stop waits for it.
  auto gate = co_await context.proxy_service->takeover_gate().lock_shared();
  auto lock = co_await services::proxy::lock_app_for_mode_change(*context.switch_locks, context.db,
                                                                 mode_home(context), app);
  if (!lock) {
    co_return fail(entry_text(lock.error().display()));
  }
  auto apply =
      apply_proxy_takeover(context, app, std::move(route),
                           stack ? StackChoice::Stack : StackChoice::Route, "enter", keep_alive);
  co_return co_await std::move(apply);
}

}  // namespace

awaitable<Status> enter_mode(AppContext& context, AppType app, bool stack,
                             std::optional<std::string> route_id,
                             std::shared_ptr<AppContext> keep_alive) {
  auto guarded = enter_guarded(context, app, stack, route_id, keep_alive);
  Status result = co_await std::move(guarded);
  if (!result) {
    auto stop = stop_proxy_when_idle(context);
    co_await std::move(stop);
    TLOG_ERROR(kModeLogTarget, "[MODE] {} 进入{}模式失败（路由目标 {}）: {}", entry_id_of(app),
               stack ? "聚合" : "路由", route_id ? *route_id : std::string("沿用上次"),
               one_line(result.error().display()));
  }
  co_return result;
}

awaitable<void> clear_app_health(AppContext& context, AppType app) {
  auto clear = context.proxy_service->clear_app_health(app);
  if (Status cleared = co_await std::move(clear); !cleared) {
    TLOG_WARN(kModeLogTarget, "清除 {} 健康状态失败: {}", entry_id_of(app), cleared.error().display());
  }
}

awaitable<Status> exit_mode(AppContext& context, AppType app) {
  if (auto refused = mode::require_local_routing(app)) {
    co_return fail(entry_text(*refused));
  }
  {
    auto lock = co_await services::proxy::lock_app_for_mode_change(
        *context.switch_locks, context.db, mode_home(context), app);
    if (!lock) {
      co_return fail(entry_text(lock.error().display()));
    }
    AppContext* ctx = &context;
    auto job = runtime::erased_job([ctx, app] { return exit_or_detach_mode(*ctx, app, false); });
    Status exited = co_await runtime::blocking_try(std::move(job));
    if (!exited) {
      co_return exited;
    }
  }
  auto clear = clear_app_health(context, app);
  co_await std::move(clear);
  auto stop = stop_proxy_when_idle(context);
  co_await std::move(stop);
  co_return Status{};
}

Status exit_or_detach_mode(AppContext& context, AppType app, bool detach) {
  const mode::Path& home = mode_home(context);
  const mode::ModeState state = mode::app_mode_state(home, app);
  const bool was_proxy = state.mode == mode::Mode::Proxy;
  if (detach && !state.attached) {
    return {};
  }
  if (!detach && !was_proxy && !state.attached) {
    TLOG_DEBUG(kModeLogTarget, "[MODE] {} 已经是直连，不用退出", entry_id_of(app));
    return {};
  }
  std::string_view old_label = "直连";
  if (was_proxy) {
    auto stack = mode::app_stack_state(home, app);
    old_label = stack && stack->enabled ? "聚合" : "路由";
  }
  const std::string_view label = detach ? "detach" : "exit";
  Status result = [&]() -> Status {
    auto routed = mode::route_or_current_provider(context.db, app, state);
    if (!routed) {
      return fail(entry_text(routed.error()));
    }
    mode::ModeState next = state;
    next.mode = detach && was_proxy ? mode::Mode::Proxy : mode::Mode::Direct;
    next.attached = false;
    next.contract.reset();
    return restore_direct_config(context, app, label, *routed, mode::new_mode_write_context(next));
  }();
  if (!result) {
    TLOG_ERROR(kModeLogTarget, "[MODE] {} {} 失败: {}", entry_id_of(app), label,
               one_line(result.error().display()));
    return result;
  }
  std::string current_name = "（无）";
  if (auto current = mode::current_provider_or_message(context.db, app); current && *current) {
    current_name = (*current)->name;
  }
  TLOG_INFO(kModeLogTarget, "[MODE] {} {}：{} → {}，客户端配置写回直连供应商 {}", entry_id_of(app), label,
            old_label, detach ? "客户端指回直连，模式保留" : "直连", current_name);
  return {};
}

Status restore_direct_config(AppContext& context, AppType app, std::string_view label,
                             const mode::RouteTarget& routed, mode::PendingTarget target) {
  if (auto refused = mode::require_local_routing(app)) {
    return fail(entry_text(*refused));
  }
  auto current = mode::current_provider_or_message(context.db, app);
  if (!current) {
    return fail(entry_text(current.error()));
  }
  std::optional<Provider> direct;
  if (*current) {
    direct = mode::direct_provider_without_placeholder(app, std::move(**current));
  }
  auto& hooks = *context.provider_hooks;
  const auto* writers = tools::find_writers(context.tool_writers, app);
  if (writers != nullptr && writers->give_back) {
    return as_text_status(writers->give_back({.label = label,
                                              .previous =
                                                  routed.provider ? &*routed.provider : nullptr,
                                              .provider = direct ? &*direct : nullptr,
                                              .context = std::move(target),
                                              .attached = routed.attached}));
  }
  // Claude Code takes the direct card's official sign-in back on exit, whether or not the client
  // points at the proxy; its finish step learns whether the write went through.
  std::optional<services::provider::PendingClaudeLogin> signin;
  if (app == AppType::Claude && label == "exit" && direct && hooks.claude_signin_switch) {
    auto switched = hooks.claude_signin_switch(*direct);
    if (!switched) {
      return fail(entry_text(switched.error().display()));
    }
    signin = std::move(*switched);
  }
  auto finish_signin = [&](bool written) {
    if (app == AppType::Claude && hooks.claude_signin_finish) {
      if (auto finished = hooks.claude_signin_finish(signin, written); !finished) {
        TLOG_WARN(kModeLogTarget, "{}", finished.error().display());
      }
    }
  };
  if (!routed.attached) {
    // The client does not point at the proxy: nothing of the takeover is in the files, so the
    // write only records the mode.
    Status published = publish_target_now(context, app, target);
    finish_signin(published.has_value());
    return published;
  }
  // Without a usable direct card the write clears what the takeover put there.
  Provider cleared;
  cleared.id = routed.provider ? routed.provider->id : std::string();
  cleared.name = routed.provider ? routed.provider->name : std::string();
  cleared.settings_config = json::Value::object();
  const Provider& next = direct ? *direct : cleared;

  std::optional<Provider> previous;
  if (app == AppType::Claude && routed.contract) {
    Provider parts;
    parts.id = cleared.id;
    parts.settings_config = claude_parts_from_exclusive(routed.contract->exclusive);
    previous = std::move(parts);
  } else if (routed.provider) {
    previous = routed.provider;
  }

  Status written = services::provider::detail::switch_live(
      context, app, tools::LivePurpose::Apply, previous ? &*previous : nullptr, next, target);
  if (!written && app == AppType::Codex && direct) {
    TLOG_WARN(kModeLogTarget, "写回直连的 Codex 配置失败，只清空关键字段: {}",
              written.error().display());
    written = services::provider::detail::switch_live(
        context, app, tools::LivePurpose::Apply, previous ? &*previous : nullptr, cleared, target);
  }
  finish_signin(written.has_value());
  if (!written) {
    return fail(entry_text(written.error().display()));
  }
  return {};
}

}  // namespace tallowby::takeover
