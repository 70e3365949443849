// Stack membership and the stack status: adding and removing members under the tool's switch
// lock, publishing a changed stack (rewriting a taken-over tool), and the view the interface
// reads, with Codex's catalogue notice.

#include <fmt/format.h>

#include <algorithm>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mode/codex_readers.hpp"
#include "mode/current.hpp"
#include "mode/guards.hpp"
#include "services/app_context.hpp"
#include "services/provider/codex_official_models.hpp"
#include "services/proxy/mode_lock.hpp"
#include "services/proxy/service.hpp"
#include "settings/settings_store.hpp"
#include "takeover/codex_models.hpp"
#include "takeover/entry.hpp"
#include "takeover/stack.hpp"
#include "takeover/stack_run.hpp"
#include "takeover/writer.hpp"
#include "tools/codex/direct_switch.hpp"
#include "tools/codex/files.hpp"
#include "tools/routing_eligibility.hpp"

namespace tallowby::takeover {

using models::AppType;
using models::Provider;

namespace {

std::string_view id_of(AppType app) { return models::app_type_id(app); }

StackMemberError member_error(std::string message) { return {false, std::move(message)}; }

constexpr std::string_view kListReasons[] = {"noLogin",   "loginStale",  "loginIncomplete",
                                             "noVersion", "fetchFailed", "invalidList"};
constexpr std::string_view kSourceReasons[] = {"noCli", "cliFailed", "nothingUsable"};

std::string_view list_reason(std::uint8_t detail) {
  return kListReasons[std::min<std::size_t>(detail, std::size(kListReasons) - 1)];
}

}  // namespace

// ---- publishing a stack -----------------------------------------------------------------------

awaitable<std::expected<bool, std::string>> apply_stack_state(services::AppContext& ctx,
                                                              AppType app, mode::StackState stack) {
  const mode::Path& home = mode_home(ctx);
  auto routed = mode::routed_provider(ctx.db, home, app);
  if (!routed) co_return std::unexpected(routed.error());
  const mode::ModeState state = mode::app_mode_state(home, app);
  if (!*routed) {
    auto published = publish_target_now(ctx, app, takeover_write_target(std::move(stack), state));
    if (!published) co_return std::unexpected(published.error().display());
    co_return false;
  }
  auto previous = mode::route_or_current_provider(ctx.db, app, state);
  if (!previous) co_return std::unexpected(previous.error());
  auto write =
      write_takeover_config(ctx, state, std::move(stack), app, "stack", **routed, *previous);
  auto rewritten = co_await std::move(write);
  if (!rewritten) co_return std::unexpected(rewritten.error().display());
  co_return *rewritten;
}

std::optional<std::string> apply_stack_member_order(services::AppContext& ctx, AppType app,
                                                    const mode::StackState& stack) {
  auto applied = run_to_completion(ctx, apply_stack_state(ctx, app, stack));
  if (!applied) return applied.error();
  return std::nullopt;
}

// ---- Codex's catalogue notice -----------------------------------------------------------------

std::optional<CodexCatalogNotice> codex_catalog_notice(services::AppContext& ctx,
                                                       const mode::StackState& stack) {
  auto routed = mode::routed_provider(ctx.db, mode_home(ctx), AppType::Codex);
  if (!routed || !*routed) return std::nullopt;
  const Provider& provider = **routed;
  auto members = stack_route_for_app(ctx.db, AppType::Codex, stack, provider.id);
  if (!members || members->empty()) return std::nullopt;
  if (tools::codex::codex_card_has_model_catalog(provider)) {
    return CodexCatalogNotice{"routeOwnsCatalog", {}};
  }
  if (!(provider.category == "official" || mode::uses_codex_official_auth(provider))) {
    return std::nullopt;
  }
  const auto state = codex_official_models(ctx).state();
  switch (state.kind) {
    case 0:
    case 1:
    case 2:
      return CodexCatalogNotice{
          "officialModelsUnavailable",
          {std::string(list_reason(state.detail)), std::string(kSourceReasons[state.kind])}};
    case 4:
      return CodexCatalogNotice{"officialModelsBundled", {std::string(list_reason(state.detail))}};
    case 5:
      return CodexCatalogNotice{"officialModelsUnavailable",
                                {std::string(list_reason(state.detail))}};
    case 6:
      return CodexCatalogNotice{"officialModelsOutdated", {}};
    default:
      return std::nullopt;
  }
}

std::optional<std::string> codex_stack_notice_key(services::AppContext& ctx,
                                                  const mode::StackState& stack) {
  auto notice = codex_catalog_notice(ctx, stack);
  if (!notice) return std::nullopt;
  return std::move(notice->kind);
}

// ---- membership -------------------------------------------------------------------------------

static awaitable<std::expected<void, StackMemberError>> change_stack_member(
    services::AppContext& ctx, AppType app, const std::string& provider_id, bool enabled) {
  const mode::Path& home = mode_home(ctx);
  auto stored = mode::app_stack_state(home, app);
  if (!stored) co_return std::unexpected(member_error(stored.error()));
  mode::StackState stack = *stored;
  if (enabled) {
    auto found = mode::provider_by_id(ctx.db, app, provider_id);
    if (!found) co_return std::unexpected(member_error(found.error()));
    if (!*found) {
      co_return std::unexpected(member_error(fmt::format("供应商不存在: {}", provider_id)));
    }
    const Provider& provider = **found;
    if (auto refused = check_stack_member_allowed(app, provider)) {
      co_return std::unexpected(member_error(*refused));
    }
    if (app == AppType::Agy) {
      const mode::ModeState state = mode::app_mode_state(home, app);
      if (state.proxy_route && *state.proxy_route != provider_id) {
        auto route = mode::provider_by_id(ctx.db, app, *state.proxy_route);
        if (route && *route && !tools::same_agy_gateway(app, provider, **route)) {
          co_return std::unexpected(member_error(fmt::format(
              "「{0}」的协议和默认供应商「{1}」不同，不能加入聚合 (\"{0}\" speaks a different "
              "protocol from the default provider \"{1}\" and cannot join the aggregation)",
              provider.name, (*route)->name)));
        }
      }
    }
    (void)stack_member_key(stack, provider);
    if (std::ranges::find(stack.members, provider_id) == stack.members.end()) {
      stack.members.push_back(provider_id);
    }
  } else {
    const mode::ModeState state = mode::app_mode_state(home, app);
    if (stack.enabled && state.mode == mode::Mode::Proxy && state.proxy_route == provider_id) {
      co_return std::unexpected(member_error(
          "默认供应商不能移除，请先把别的供应商设为默认 (The default provider cannot be removed; "
          "set another provider as the default first)"));
    }
    std::erase(stack.members, provider_id);
  }
  if (stack == *stored) co_return std::expected<void, StackMemberError>{};
  auto apply = apply_stack_state(ctx, app, std::move(stack));
  auto applied = co_await std::move(apply);
  if (applied) co_return std::expected<void, StackMemberError>{};
  StackMemberError error{false, std::move(applied.error())};
  auto entry = mode::read_app_live_entry(home, id_of(app));
  if (!entry) {
    TLOG_WARN(kModeLogTarget, "读取 {} 的写前意图失败: {}", id_of(app), entry.error().display());
  } else {
    error.partial = entry->has_value();
  }
  co_return std::unexpected(std::move(error));
}

awaitable<std::expected<std::optional<std::string>, StackMemberError>> set_stack_member(
    services::AppContext& ctx, AppType app, std::string provider_id, bool enabled) {
  if (!is_stack_capable(app)) {
    co_return std::unexpected(member_error(
        fmt::format("{0} 不支持聚合的模型 ({0} does not support aggregated models)", id_of(app))));
  }
  const mode::Path& home = mode_home(ctx);
  std::expected<std::optional<std::string>, StackMemberError> result;
  {
    auto locking = services::proxy::lock_app_for_mode_change(*ctx.switch_locks, ctx.db, home, app);
    auto lock = co_await std::move(locking);
    if (!lock) co_return std::unexpected(member_error(lock.error().display()));
    auto changed = co_await change_stack_member(ctx, app, provider_id, enabled);
    if (!changed) {
      result = std::unexpected(std::move(changed.error()));
    } else if (app == AppType::Codex) {
      auto stack = mode::app_stack_state(home, app);
      result = stack ? codex_stack_notice_key(ctx, *stack) : std::nullopt;
    } else {
      result = std::optional<std::string>{};
    }
  }
  auto tray = ctx.proxy_service->refresh_tray_menu();
  co_await std::move(tray);
  co_return result;
}

json::Value StackMemberError::to_json() const {
  json::Value out = json::Value::object();
  out["partial"] = partial;
  out["message"] = message;
  return out;
}

std::optional<std::string> remove_stack_member_blocking(services::AppContext& ctx, AppType app,
                                                        const std::string& provider_id) {
  auto removed = run_to_completion(ctx, set_stack_member(ctx, app, provider_id, false));
  if (!removed) return removed.error().message;
  return std::nullopt;
}

// ---- status -----------------------------------------------------------------------------------

awaitable<Result<json::Value>> assemble_stack_view(services::AppContext& ctx, AppType app) {
  json::Value view = json::Value::object();
  view["active"] = false;
  view["members"] = json::Value::array();
  view["notice"] = nullptr;
  view["noticeReasons"] = json::Value::array();
  view["staleClients"] = nullptr;
  view["staleRevision"] = nullptr;
  view["subagentModels"] = json::Value::array();
  if (!is_stack_capable(app)) co_return view;
  const mode::Path& home = mode_home(ctx);
  auto stack = mode::app_stack_state(home, app);
  if (!stack) co_return fail(AppError::message(stack.error()));
  const mode::ModeState state = mode::app_mode_state(home, app);
  const bool proxy = state.mode == mode::Mode::Proxy;
  const std::optional<std::string> route =
      proxy && state.attached ? state.proxy_route : std::nullopt;
  auto job = runtime::erased_job([&ctx, app, stack = *stack, route] {
    return resolve_stack_members(ctx.db, app, stack, route);
  });
  auto resolved = co_await runtime::blocking_try(std::move(job));
  if (!resolved) co_return fail(std::move(resolved.error()));
  for (const auto& m : *resolved) {
    json::Value member = json::Value::object();
    member["providerId"] = m.provider.id;
    member["modelIds"] = m.model_ids;
    member["route"] = m.is_default;
    const std::size_t count = m.is_default && app != AppType::Claude
                                  ? member_model_ids(app, m.key, m.provider, std::nullopt).size()
                                  : m.model_ids.size();
    member["memberModels"] = static_cast<std::uint64_t>(count);
    member["unpublished"] = m.unpublished ? json::Value(*m.unpublished) : json::Value(nullptr);
    view["members"].push_back(std::move(member));
  }
  view["active"] = proxy && stack->enabled;
  if (app == AppType::Codex) {
    if (auto notice = codex_catalog_notice(ctx, *stack)) {
      view["notice"] = notice->kind;
      view["noticeReasons"] = notice->reasons;
    }
    std::vector<const Provider*> providers;
    for (const auto& m : *resolved) providers.push_back(&m.provider);
    std::map<std::string, std::string> keys = stack->keys;
    for (const auto& model : tools::codex::codex_stack_member_models(providers, keys)) {
      view["subagentModels"].push_back(tools::codex::codex_stack_member_model_json(model));
    }
  }
  co_return view;
}

}  // namespace tallowby::takeover
