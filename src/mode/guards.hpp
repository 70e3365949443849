#pragma once
// The small guards every mode change and provider operation goes through: settling a tool's
// unfinished journaled write before anything else touches its files, the local-routing
// capability check, the official-provider refusal for proxy routes, and the lookups of a
// provider by id, the routed provider, the current provider and the tool's route target.
// Lookups answer database errors as their display text (what the mode commands answer with).
// The tool's switch lock is the caller's: it holds it around a lookup and the write that
// acts on it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "mode/endpoints.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::mode {

inline constexpr std::string_view kOfficialRouteRefusal =
    "代理模式下不能切换到官方供应商 (Cannot switch to an official provider in proxy mode)";

// A provider, none (no such provider for the tool), or the display text of a database error.
using ProviderLookupResult = std::expected<std::optional<models::Provider>, std::string>;

// Settles an unfinished journaled write of the tool (rolled forward or discarded); when that
// fails, the localised "mode.unsettled" error naming the tool and the cause.
Status ensure_no_unsettled_write(const database::Database& db, const Path& home,
                                 models::AppType app);

// "{tool} 不支持本地路由" for a tool that cannot be routed through the local proxy.
std::optional<std::string> require_local_routing(models::AppType app);

// Automatic failover moves a tool between providers on the local proxy, so it can be switched
// on only while the tool is in proxy mode: the refusal text otherwise. Every way of switching it
// on (the failover switch, saved proxy settings) asks this.
std::optional<std::string> failover_switch_on_refusal(const Path& home, models::AppType app);

// Category "official", or Antigravity's Google sign-in card (`partnerPromotionKey`
// "google-official").
bool is_agy_official_provider(const models::Provider& provider);
// The refusal text when the provider may not be the tool's proxy route: official cards, except
// a Codex card on the official Codex login; for Antigravity also its Google sign-in card.
std::optional<std::string> official_route_refusal(models::AppType app,
                                                  const models::Provider& provider);

ProviderLookupResult provider_by_id(const database::Database& db, models::AppType app,
                                    std::string_view id);
// None without an id (no database access) and on a database error.
std::optional<models::Provider> provider_by_optional_id(const database::Database& db,
                                                        models::AppType app,
                                                        const std::optional<std::string>& id);
// The provider on the tool's route: only in proxy mode, attached, with a route set.
ProviderLookupResult routed_provider(const database::Database& db, const Path& home,
                                     models::AppType app);
// The tool's current provider from the settings pointer.
ProviderLookupResult current_provider_or_message(const database::Database& db, models::AppType app);

// What a tool's client configuration points at now. Attached: the route's provider when it
// still exists, else the current provider, with the recorded contract. Detached: the current
// provider, no contract.
struct RouteTarget {
  bool attached = false;
  std::optional<models::Provider> provider;
  std::optional<Contract> contract;
};
std::expected<RouteTarget, std::string> route_or_current_provider(const database::Database& db,
                                                                  models::AppType app,
                                                                  const ModeState& state);

std::expected<StackState, std::string> app_stack_state(const Path& home, models::AppType app);

// None (with a warning) when the provider's stored settings still carry the proxy placeholder,
// so that writing the tool back to direct clears only its key fields.
std::optional<models::Provider> direct_provider_without_placeholder(
    models::AppType app, models::Provider provider, const ToolEndpointReader& tool_reader = {});

// Whether deleting or editing the card touches what the tool uses now: it is the effective
// current provider, or the tool is in proxy mode routed to it.
Result<bool> is_provider_in_use(const database::Database& db, const Path& home, models::AppType app,
                                std::string_view provider_id);

}  // namespace tallowby::mode
