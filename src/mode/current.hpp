#pragma once
// Which tools are routed through the local proxy and which provider each one effectively uses,
// answered from live-state.json (in `home`), the device settings and the database. A mode state
// that cannot be read is logged and answered as direct; database errors reach the caller. The
// commands, the proxy, the tray, the provider service and the mode controller ask these.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::mode {

// The tools that keep a mode state, in the order of the takeover status flags.
inline constexpr std::array<models::AppType, 6> kModeApps = {
    models::AppType::Claude,    models::AppType::Codex,         models::AppType::Gemini,
    models::AppType::GrokBuild, models::AppType::ClaudeDesktop, models::AppType::Agy,
};

// The tool has a mode state (it can be routed through the local proxy).
bool has_mode_state(models::AppType app);

// The tool's state; the default (direct) for a tool without one or when the file cannot be read
// (warned with the tool id).
ModeState app_mode_state(const Path& home, models::AppType app);
bool is_proxy_mode(const Path& home, models::AppType app);
// One flag per tool of kModeApps, from one read of the file.
std::array<bool, kModeApps.size()> proxy_mode_flags(const Path& home);
// One flag per tool in AppType order, from one read of the file.
std::array<bool, models::kAppTypeCount> proxy_mode_flags_all(const Path& home);
// The first tool in AppType order that is in proxy mode.
std::optional<models::AppType> any_app_in_proxy_mode(const Path& home);

// The database as the settings' reconciliation of the current provider needs it (cached reads).
settings::ProviderLookup provider_lookup(const database::Database& db);
// The settings' current provider when the database still has it, else the database's current
// row (the stale settings value is cleared).
Result<std::optional<std::string>> effective_current_provider_id(const database::Database& db,
                                                                 models::AppType app);

// The provider on the tool's proxy route, when it is in proxy mode with a route that names a
// stored provider (a missing one is warned and answered as none).
Result<std::optional<std::string>> routed_provider_id(const database::Database& db,
                                                      const Path& home, models::AppType app);
// The route's provider first when asked and there is one, else the effective current provider.
Result<std::optional<std::string>> current_provider_id_for_app(const database::Database& db,
                                                               const Path& home,
                                                               models::AppType app,
                                                               bool prefer_route);
// The id is the effective current provider, or the tool is in proxy mode routed to it.
Result<bool> is_current_provider(const database::Database& db, const Path& home,
                                 models::AppType app, std::string_view provider_id);
// The record of the effective current provider (no route), through the provider cache.
Result<std::optional<models::Provider>> current_provider_for_app(const database::Database& db,
                                                                 models::AppType app);
// The routed provider when there is one, else current_provider_for_app.
Result<std::optional<models::Provider>> effective_current_provider(const database::Database& db,
                                                                   const Path& home,
                                                                   models::AppType app);

// The providers the proxy and the stack code route a tool with.
struct ProviderSnapshot {
  std::optional<models::Provider> current;
  std::vector<models::Provider> failover_queue;
};
// Full: the current provider (the proxy route in proxy mode, else the settings' pointer, else
// the database's current row) and the failover queue, read together in one transaction; a
// database error is returned. Simple: effective_current_provider with no queue; none when there
// is none or the lookup fails.
Result<ProviderSnapshot> provider_snapshot_for_app(const database::Database& db, const Path& home,
                                                   models::AppType app, bool full);

}  // namespace tallowby::mode
