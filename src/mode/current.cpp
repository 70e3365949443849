/*
 * Combines the mode state file, the settings' pointer and the database to tell which provider a
 * tool uses. Mode questions go through read_states, and a failed read is logged and becomes direct
 * mode. Provider questions try the proxy route first where the caller wants it, then the settings'
 * pointer checked against the database. The id functions feed the record functions, and
 * provider_snapshot_for_app either reuses them or reads everything in one database call. Database
 * errors travel up through TRY, except in the simple snapshot, which hides them.
 */
#include "mode/current.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "core/log.hpp"
#include "database/dao/provider_cache.hpp"
#include "database/failover_snapshot.hpp"

namespace tallowby::mode {
namespace {

using models::AppType;

// The states of `apps` from one read; the error is the caller's to log.
Result<std::vector<ModeState>> read_states(const Path& home, std::span<const AppType> apps) {
  std::vector<std::string> ids;
  ids.reserve(apps.size());
  for (AppType app : apps) {
    ids.emplace_back(models::app_type_id(app));
  }
  return read_mode_states(home, ids);
}

template <std::size_t N>
std::array<bool, N> flags_of(const Path& home, const std::array<AppType, N>& apps) {
  // Starts with all flags false, so the early return after a failed read reports direct mode for
  // the whole list.
  std::array<bool, N> flags{};
  auto states = read_states(home, apps);
  if (!states) {
    TLOG_WARN(kLogTarget, "读取模式状态失败，按直连处理: {}", states.error().display());
    return flags;
  }
  for (std::size_t i = 0; i < N; ++i) {
    // States are matched to tools by position, so the read must answer in the order of the ids it
    // was given. A tool without local routing stays false whatever its state says.
    flags[i] = has_mode_state(apps[i]) && (*states)[i].mode == Mode::Proxy;
  }
  return flags;
}

}  // namespace

bool has_mode_state(AppType app) { return models::app_type_info(app).supports_local_routing; }

ModeState app_mode_state(const Path& home, AppType app) {
  // Leaves before the file is read, so a tool without a mode state cannot cause a read warning.
  if (!has_mode_state(app)) {
    return {};
  }
  const std::array<AppType, 1> one = {app};
  auto states = read_states(home, one);
  if (!states) {
    TLOG_WARN(kLogTarget, "读取 {} 的模式状态失败，按直连处理: {}", app, states.error().display());
    return {};
  }
  return states->empty() ? ModeState{} : std::move(states->front());
}

// False also covers a state that could not be read, so it does not prove that the file says
// direct.
bool is_proxy_mode(const Path& home, AppType app) {
  return app_mode_state(home, app).mode == Mode::Proxy;
}

std::array<bool, kModeApps.size()> proxy_mode_flags(const Path& home) {
  return flags_of(home, kModeApps);
}

std::array<bool, models::kAppTypeCount> proxy_mode_flags_all(const Path& home) {
  return flags_of(home, models::kAllAppTypes);
}

// The flags share the order of kAllAppTypes, which is why one index serves both. No result can
// also mean that the read failed.
std::optional<AppType> any_app_in_proxy_mode(const Path& home) {
  const auto flags = proxy_mode_flags_all(home);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) {
      return models::kAllAppTypes[i];
    }
  }
  return std::nullopt;
}

// The lambdas capture db by value, so the lookup does not depend on the caller's reference staying
// alive. An app id that does not parse is returned as an error, not as a missing provider.
settings::ProviderLookup provider_lookup(const database::Database& db) {
  return {
      .exists = [db](std::string_view app_id, std::string_view id) -> Result<bool> {
        const AppType app = TRY(models::parse_app_type(app_id));
        return database::dao::provider_exists_cached(db, app, id);
      },
      .current = [db](std::string_view app_id) -> Result<std::optional<std::string>> {
        const AppType app = TRY(models::parse_app_type(app_id));
        return database::dao::current_provider_id_cached(db, app);
      },
  };
}

Result<std::optional<std::string>> effective_current_provider_id(const database::Database& db,
                                                                 AppType app) {
  return settings::get_effective_current_provider(provider_lookup(db), app);
}

Result<std::optional<std::string>> routed_provider_id(const database::Database& db,
                                                      const Path& home, AppType app) {
  const ModeState state = app_mode_state(home, app);
  // Proxy mode without a route is a valid state here and gives none, just like direct mode.
  if (state.mode != Mode::Proxy || !state.proxy_route) {
    return std::nullopt;
  }
  // A route can name a provider the database no longer has. That is answered as none so callers
  // fall back to the pointer, while a failed query is returned as an error.
  const bool exists = TRY(database::dao::provider_exists_cached(db, app, *state.proxy_route));
  if (exists) {
    return state.proxy_route;
  }
  TLOG_WARN(kLogTarget, "{} 的代理路由 {} 在数据库中不存在，按直连指针处理", app,
            *state.proxy_route);
  return std::nullopt;
}

Result<std::optional<std::string>> current_provider_id_for_app(const database::Database& db,
                                                               const Path& home, AppType app,
                                                               bool prefer_route) {
  // Falling back happens only when there is no usable route; a database error while checking it
  // ends the call.
  if (prefer_route) {
    auto routed = TRY(routed_provider_id(db, home, app));
    if (routed) {
      return routed;
    }
  }
  return effective_current_provider_id(db, app);
}

// Two ids can be current at once: with the pointer on A and the proxy route on B, both give true.
// The mode state is read only when the pointer does not match, and the route is not checked
// against the database.
Result<bool> is_current_provider(const database::Database& db, const Path& home, AppType app,
                                 std::string_view provider_id) {
  const auto current = TRY(effective_current_provider_id(db, app));
  if (current && *current == provider_id) {
    return true;
  }
  return app_mode_state(home, app).routes_to(provider_id);
}

Result<std::optional<models::Provider>> current_provider_for_app(const database::Database& db,
                                                                 AppType app) {
  const auto id = TRY(effective_current_provider_id(db, app));
  if (!id) {
    return std::nullopt;
  }
  return database::dao::get_provider_cached(db, app, *id);
}

Result<std::optional<models::Provider>> effective_current_provider(const database::Database& db,
                                                                   const Path& home, AppType app) {
  const auto routed = TRY(routed_provider_id(db, home, app));
  // Once a route is found its lookup result is final, and the pointer is not consulted even if no
  // record comes back.
  if (routed) {
    return database::dao::get_provider_cached(db, app, *routed);
  }
  return current_provider_for_app(db, app);
}

Result<ProviderSnapshot> provider_snapshot_for_app(const database::Database& db, const Path& home,
                                                   AppType app, bool full) {
  ProviderSnapshot out;
  if (!full) {
    // The error and the empty result are both let through as no current provider, so this branch
    // does not fail.
    if (auto current = effective_current_provider(db, home, app); current && *current) {
      out.current = std::move(**current);
    }
    return out;
  }
  // The route is passed on without the existence check of routed_provider_id. It and the settings'
  // pointer are read before the database call, so they are not part of its transaction.
  const ModeState state = app_mode_state(home, app);
  const std::optional<std::string> route =
      state.mode == Mode::Proxy ? state.proxy_route : std::nullopt;
  auto snap = TRY(
      database::read_failover_snapshot(db, app, route, settings::current_provider_setting(app)));
  out.current = std::move(snap.current);
  out.failover_queue = std::move(snap.queue_providers);
  return out;
}

}  // namespace tallowby::mode
