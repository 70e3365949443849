// Moving a tool's proxy route: the command, the move under the caller's switch lock, and the
// refresh after a provider edit.

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mode/current.hpp"
#include "mode/guards.hpp"
#include "models/provider.hpp"
#include "services/app_context.hpp"
#include "services/provider/hooks.hpp"
#include "services/proxy/mode_lock.hpp"
#include "services/proxy/service.hpp"
#include "takeover/entry.hpp"
#include "takeover/routes.hpp"
#include "takeover/stack.hpp"
#include "takeover/stack_run.hpp"
#include "takeover/writer.hpp"

namespace tallowby::takeover {

using models::AppType;
using models::Provider;
using Outcome = std::expected<RouteResult, std::string>;

namespace {

constexpr std::string_view kNone = "（无）";

std::string_view route_ops_id_of(AppType app) { return models::app_type_id(app); }

}  // namespace

std::expected<AppType, std::string> parse_app_for_proxy_route(std::string_view text) {
  auto app = models::parse_app_type(text);
  if (!app) return std::unexpected(fmt::format("无效的应用类型: {}", app.error().display()));
  if (auto refused = mode::require_local_routing(*app)) return std::unexpected(*refused);
  return *app;
}

// Works on copies of the stored mode and stack state, so a failure before the publish or the
// client rewrite returns without having saved anything here. The kind in the result tells which
// path ran: Remembered when detached, otherwise Stack or Route.
awaitable<Outcome> move_proxy_route(services::AppContext& ctx, AppType app,
                                    const Provider& provider) {
  const mode::Path& home = mode_home(ctx);
  const mode::ModeState state = mode::app_mode_state(home, app);
  if (state.mode != mode::Mode::Proxy) {
    co_return std::unexpected(fmt::format("{} 不在代理模式", route_ops_id_of(app)));
  }
  mode::ModeState target = state;
  target.proxy_route = provider.id;

  auto stored = mode::app_stack_state(home, app);
  if (!stored) co_return std::unexpected(stored.error());
  mode::StackState stack = *stored;
  // Runs before the write below, because adoption may add a route key and a member that the
  // published stack must already contain.
  if (stack.enabled) adopt_into_stack(app, stack, provider);
  // Compared with the stored copy so that the detached path publishes a stack only when adoption
  // changed it.
  const bool stack_changed = !(stack == *stored);

  RouteResult result;
  // A detached client does not point at the proxy, so only the state is published and
  // client_config_changed keeps its default.
  if (!state.attached) {
    auto published = publish_target_now(
        ctx, app,
        takeover_write_target(stack_changed ? std::optional(stack) : std::nullopt, target));
    if (!published) co_return std::unexpected(published.error().display());
    result.kind = RouteResult::Kind::Remembered;
  } else {
    // The provider routed until now, or the current one when no route is set; the writer receives
    // it beside the new provider.
    auto previous = mode::route_or_current_provider(ctx.db, app, state);
    if (!previous) co_return std::unexpected(previous.error());
    auto write = write_takeover_config(ctx, target, stack, app, "route", provider, *previous);
    auto rewritten = co_await std::move(write);
    if (!rewritten) co_return std::unexpected(rewritten.error().display());
    result.kind = stack.enabled ? RouteResult::Kind::Stack : RouteResult::Kind::Route;
    result.client_config_changed = *rewritten;
  }
  // Choosing the same provider again without a client rewrite logs nothing.
  if (state.proxy_route != provider.id || result.client_config_changed) {
    TLOG_INFO(kModeLogTarget, "[MODE] {} {}：{}模式路由 {} → {}，客户端配置{}", route_ops_id_of(app), "route",
              stack.enabled ? "聚合" : "路由", state.proxy_route.value_or(std::string(kNone)),
              provider.id, result.client_config_changed ? "已重写" : "没变，未重写");
  }
  // A stopped proxy has no active target to move; the route saved above is what remains.
  auto running = ctx.proxy_service->proxy_service_is_running();
  if (co_await std::move(running)) {
    auto set = ctx.proxy_service->set_active_target(app, provider);
    co_await std::move(set);
  }
  co_return result;
}

// Blocks the calling thread until the coroutine is done, which is also what keeps the ctx and
// provider references valid for its whole run.
std::expected<RouteResult, std::string> route_app_to_provider(services::AppContext& ctx,
                                                              AppType app,
                                                              const Provider& provider) {
  return run_to_completion(ctx, move_proxy_route(ctx, app, provider));
}

// None means either that nothing had to be done or that the refresh succeeded; a text means it
// failed. The work goes through route_app_to_provider, so a refresh is a move to the provider that
// is already routed.
std::optional<std::string> refresh_route_after_provider_edit(services::AppContext& ctx, AppType app,
                                                             const Provider& provider) {
  const mode::Path& home = mode_home(ctx);
  const mode::ModeState state = mode::app_mode_state(home, app);
  if (state.mode != mode::Mode::Proxy) return std::nullopt;
  std::optional<Provider> target;
  // An edit of the routed provider uses the card passed in. An edit of another member reloads the
  // routed provider instead, because the rewrite must keep the route where it is and only renew
  // the member's models.
  if (state.routes_to(provider.id)) {
    target = provider;
  } else {
    auto member = is_stack_member(home, app, provider.id);
    if (!member) {
      // An unreadable stack state is logged and counts as nothing to refresh, so the provider edit
      // itself does not fail over it.
      TLOG_WARN(kModeLogTarget, "读取 {} 的 Stack 模型失败: {}", route_ops_id_of(app),
                member.error().display());
      return std::nullopt;
    }
    if (!*member) return std::nullopt;
    auto routed = mode::routed_provider(ctx.db, home, app);
    if (!routed) return routed.error();
    if (!*routed) return std::nullopt;
    target = std::move(**routed);
  }
  auto moved = route_app_to_provider(ctx, app, *target);
  if (!moved) return moved.error();
  return std::nullopt;
}

awaitable<Outcome> set_proxy_route(services::AppContext& ctx, std::string app_type,
                                   std::string provider_id) {
  auto app = parse_app_for_proxy_route(app_type);
  if (!app) co_return std::unexpected(app.error());
  auto found = mode::provider_by_id(ctx.db, *app, provider_id);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(fmt::format("供应商不存在: {}", provider_id));
  const Provider provider = std::move(**found);
  if (auto refused = mode::official_route_refusal(*app, provider)) {
    co_return std::unexpected(*refused);
  }
  // The inner block ends the switch lock's life before the tray menu is refreshed. Failures of the
  // move or the publish are kept in result rather than returned, so the refresh still runs after
  // them.
  Outcome result;
  {
    auto locking =
        services::proxy::lock_app_for_mode_change(*ctx.switch_locks, ctx.db, mode_home(ctx), *app);
    auto lock = co_await std::move(locking);
    if (!lock) co_return std::unexpected(lock.error().display());
    // Read only once the lock is held; a mode read earlier could have changed while waiting for
    // it.
    const mode::ModeState state = mode::app_mode_state(mode_home(ctx), *app);
    if (state.mode == mode::Mode::Proxy) {
      auto move = move_proxy_route(ctx, *app, provider);
      // In proxy mode the move relies on the lock taken above, since move_proxy_route takes none
      // itself.
      result = co_await std::move(move);
    } else if (state.proxy_route == provider_id) {
      result = RouteResult{RouteResult::Kind::Remembered, false};
    } else {
      // In direct mode the route is only stored for the next entry: no stack is published and no
      // client is rewritten.
      mode::ModeState target = state;
      target.proxy_route = provider_id;
      auto published =
          publish_target_now(ctx, *app, takeover_write_target(std::nullopt, std::move(target)));
      if (!published) {
        result = std::unexpected(published.error().display());
      } else {
        TLOG_INFO(kModeLogTarget,
                  "[MODE] {} 直连模式下记下路由 {} → {}，下次进入路由 / 聚合模式时用", route_ops_id_of(*app),
                  state.proxy_route.value_or(std::string(kNone)), provider_id);
        result = RouteResult{RouteResult::Kind::Remembered, false};
      }
    }
  }
  auto tray = ctx.proxy_service->refresh_tray_menu();
  co_await std::move(tray);
  co_return result;
}

void bind_route_and_stack_hooks(const std::shared_ptr<services::AppContext>& ctx) {
  // The hooks live inside the context they act on. A shared pointer here would make the context
  // own itself and never be freed, so each call locks the weak one and holds the result until it
  // returns.
  std::weak_ptr<services::AppContext> weak = ctx;
  auto& hooks = *ctx->provider_hooks;
  constexpr std::string_view kGone = "应用已在退出 (the application is shutting down)";
  hooks.switch_route = [weak, kGone](AppType app, const Provider& provider) -> Outcome {
    auto c = weak.lock();
    if (!c) return std::unexpected(std::string(kGone));
    return route_app_to_provider(*c, app, provider);
  };
  hooks.refresh_route = [weak](AppType app, const Provider& provider) -> std::optional<std::string> {
    auto c = weak.lock();
    // With the context gone there is nothing left to refresh, so this hook answers none, whereas
    // the other three answer the shutdown text as an error.
    return c ? refresh_route_after_provider_edit(*c, app, provider) : std::nullopt;
  };
  hooks.remove_stack_member = [weak, kGone](AppType app,
                                            const std::string& id) -> std::optional<std::string> {
    auto c = weak.lock();
    return c ? remove_stack_member_blocking(*c, app, id) : std::optional(std::string(kGone));
  };
  hooks.apply_stack_member_order =
      [weak, kGone](AppType app, const mode::StackState& stack) -> std::optional<std::string> {
    auto c = weak.lock();
    return c ? apply_stack_member_order(*c, app, stack) : std::optional(std::string(kGone));
  };
}

}  // namespace tallowby::takeover
