#include "mode/guards.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "database/dao/provider_cache.hpp"
#include "mode/codex_readers.hpp"
#include "mode/current.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"

namespace tallowby::mode {
namespace {

using models::AppType;

bool guards_is_official_category(const models::Provider& provider) {
  return provider.category && *provider.category == "official";
}

}  // namespace

Status ensure_no_unsettled_write(const database::Database& db, const Path& home, AppType app) {
  auto settled = recover_app_write(home, models::app_type_id(app), publish_step_for(db));
  if (settled) {
    return {};
  }
  const std::string cause = settled.error().display();
  return fail(AppError::localized(
      "mode.unsettled",
      fmt::format("{} 上一次写配置文件的操作没做完，现在也补不完：{}", app, cause),
      fmt::format("The previous write to {}'s config files is unfinished and cannot be completed "
                  "now: {}",
                  app, cause)));
}

std::optional<std::string> require_local_routing(AppType app) {
  if (models::app_type_info(app).supports_local_routing) {
    return std::nullopt;
  }
  return fmt::format("{} 不支持本地路由", app);
}

std::optional<std::string> failover_switch_on_refusal(const Path& home, AppType app) {
  if (is_proxy_mode(home, app)) {
    return std::nullopt;
  }
  return std::string("需要先让该应用进入路由模式，再开启故障转移");
}

bool is_agy_official_provider(const models::Provider& provider) {
  if (guards_is_official_category(provider)) {
    return true;
  }
  return provider.meta && provider.meta->partner_promotion_key == "google-official";
}

std::optional<std::string> official_route_refusal(AppType app, const models::Provider& provider) {
  bool refuse = false;
  switch (app) {
    case AppType::Agy:
      refuse = is_agy_official_provider(provider);
      break;
    case AppType::Codex:
      refuse = guards_is_official_category(provider) && !uses_codex_official_auth(provider);
      break;
    default:
      refuse = guards_is_official_category(provider);
      break;
  }
  return refuse ? std::optional<std::string>(kOfficialRouteRefusal) : std::nullopt;
}

ProviderLookupResult provider_by_id(const database::Database& db, AppType app,
                                    std::string_view id) {
  auto found = database::dao::get_provider_cached(db, app, id);
  if (!found) {
    return std::unexpected(found.error().display());
  }
  return std::move(*found);
}

std::optional<models::Provider> provider_by_optional_id(const database::Database& db, AppType app,
                                                        const std::optional<std::string>& id) {
  if (!id) {
    return std::nullopt;
  }
  auto found = provider_by_id(db, app, *id);
  return found ? std::move(*found) : std::nullopt;
}

ProviderLookupResult routed_provider(const database::Database& db, const Path& home, AppType app) {
  const ModeState state = app_mode_state(home, app);
  if (state.mode != Mode::Proxy || !state.attached || !state.proxy_route) {
    return std::nullopt;
  }
  return provider_by_id(db, app, *state.proxy_route);
}

ProviderLookupResult current_provider_or_message(const database::Database& db, AppType app) {
  auto current = current_provider_for_app(db, app);
  if (!current) {
    return std::unexpected(current.error().display());
  }
  return std::move(*current);
}

std::expected<RouteTarget, std::string> route_or_current_provider(const database::Database& db,
                                                                  AppType app,
                                                                  const ModeState& state) {
  RouteTarget target;
  target.attached = state.attached;
  if (state.attached) {
    if (state.proxy_route) {
      auto routed = provider_by_id(db, app, *state.proxy_route);
      if (!routed) {
        return std::unexpected(std::move(routed.error()));
      }
      target.provider = std::move(*routed);
    }
    target.contract = state.contract;
  }
  if (!target.provider) {
    auto current = current_provider_or_message(db, app);
    if (!current) {
      return std::unexpected(std::move(current.error()));
    }
    target.provider = std::move(*current);
  }
  return target;
}

std::expected<StackState, std::string> app_stack_state(const Path& home, AppType app) {
  auto stack = read_app_stack_state(home, models::app_type_id(app));
  if (!stack) {
    return std::unexpected(stack.error().display());
  }
  return std::move(*stack);
}

std::optional<models::Provider> direct_provider_without_placeholder(
    AppType app, models::Provider provider, const ToolEndpointReader& tool_reader) {
  if (settings_has_proxy_placeholder(app, provider.settings_config, tool_reader)) {
    TLOG_WARN(kLogTarget, "直连供应商 {} 的行里带着代理占位符，只清空关键字段", provider.id);
    return std::nullopt;
  }
  return provider;
}

Result<bool> is_provider_in_use(const database::Database& db, const Path& home, AppType app,
                                std::string_view provider_id) {
  return is_current_provider(db, home, app, provider_id);
}

}  // namespace tallowby::mode
