#pragma once
// Pieces the provider service's operation files share: the guards, the mode queries it needs,
// the tool writer lookups and the additive entry writes. Included by services/provider/*.cpp
// only.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/dao/row_conventions.hpp"
#include "database/database.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "services/app_context.hpp"
#include "services/provider/checks.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/switch_locks.hpp"
#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::services::provider::detail {

inline constexpr std::string_view kNotFoundFormat = "供应商 {} 不存在";
inline constexpr std::string_view kInUseText = "无法删除当前正在使用的供应商";
inline constexpr std::string_view kNone = "（无）";
inline constexpr std::string_view kKimiOfficialText =
    "Manage Kimi official accounts in the Authorization Center";

using OptGuard = std::optional<SwitchGuard>;

ServiceHooks& hooks(AppContext& context);
std::string_view app_id(models::AppType app);
AppError not_found(std::string_view id);
// Folds a multi-line error text onto one line for a log line.
std::string one_line(std::string_view text);

// For a tool in the account-guard set, blocks until it holds the tool's switch lock.
Result<OptGuard> acquire_account_switch_guard(AppContext& context, models::AppType app);
// For a tool with a mode state: the tool's switch lock, then any unfinished journaled write of
// the tool completed ("mode.unsettled" when it cannot be; the lock is released).
Result<OptGuard> acquire_mode_guard(AppContext& context, models::AppType app);
// The mode guard as an operation that may already hold the account guard takes it: a tool in
// both sets only has its journal checked.
Result<OptGuard> acquire_switch_mode_guard(AppContext& context, models::AppType app);

// Where the mode controller keeps live-state.json and the journals.
mode::Path mode_home();
Status ensure_no_unsettled_write(AppContext& context, models::AppType app);
// The tool's mode state; a read error counts as the direct default and is logged.
mode::ModeState app_mode_state(models::AppType app);
bool is_proxy_mode(models::AppType app);
// The settings' current provider when the database still has it, else the database's.
Result<std::optional<std::string>> effective_current(const database::Database& db,
                                                     models::AppType app);
// The effective current provider, or in routing mode the route's provider when asked.
Result<std::optional<std::string>> current_provider_id_for_app(AppContext& context,
                                                               models::AppType app,
                                                               bool prefer_route);
Result<bool> is_provider_in_use(const database::Database& db, models::AppType app,
                                std::string_view id);
Result<bool> is_stack_member(models::AppType app, std::string_view id);

// The tool's writers; nothing when the table has none.
const tools::ToolWriters* writers_for(AppContext& context, models::AppType app);
// The collaborators of a tool's writes in the running program (no account managers).
tools::WriterDeps writer_deps(AppContext& context);
// The branch of a tool with a service of its own; nothing when its record has none.
const tools::OwnService* own_service(AppContext& context, models::AppType app);

// Whether an additive tool's files hold the card's entry.
Result<bool> live_config_has_provider(AppContext& context, models::AppType app,
                                      const std::string& id);
// `live_config_has_provider`, where a read failure counts as absent when the card's
// `liveConfigManaged` is false.
Result<bool> is_provider_in_live(AppContext& context, models::AppType app, const std::string& id,
                                 std::optional<bool> live_config_managed);
// A switched tool's write of one card (purpose and context as the caller needs them).
Status switch_live(AppContext& context, models::AppType app, tools::LivePurpose purpose,
                   const models::Provider* previous, const models::Provider& provider,
                   mode::PendingTarget target);
// Whether the tool's writer says the card only works through local routing.
bool needs_routing(AppContext& context, models::AppType app, const models::Provider& provider);
// "switch.desktop_needs_routing".
AppError desktop_needs_routing_error();
// The warnings of the tool's follow-up after a switch wrote its files.
std::vector<std::string> after_switch(AppContext& context, models::AppType app,
                                      const models::Provider& provider);
// A switch's write of a switched tool: the card becomes current when the write publishes.
Status write_switched_card(AppContext& context, models::AppType app,
                           const models::Provider* previous, const models::Provider& provider);
// A stored provider read strictly: an unreadable row is a Database error.
Result<std::optional<models::Provider>> read_provider(AppContext& context, models::AppType app,
                                                      std::string_view id);

bool is_omo_category(const std::optional<std::string>& category);
// Category "official" (one rule for the whole service, kept with the checks).
using provider::is_official;
using provider::lacks_provider_object;
// Settings that describe a Kimi OAuth sign-in: `/provider/type` "kimi" and a non-blank
// `/provider/oauth/key`.
bool is_kimi_oauth_settings(const json::Value& settings);

}  // namespace tallowby::services::provider::detail

namespace tallowby::services::provider {
struct SwitchResult;
}
namespace tallowby::services::provider::detail {
// Writes a stored card into the tool's files outside routing mode (the caller holds the guards).
Result<SwitchResult> switch_direct(AppContext& context, models::AppType app,
                                   const models::Provider& provider);
}  // namespace tallowby::services::provider::detail
