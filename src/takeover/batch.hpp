#pragma once
// The mode controller's operations over several tools or beside a takeover: rewriting every
// attached tool after the proxy's address changed, giving every tool back and stopping the
// proxy, leaving proxy mode for the tools of one mode, and the automatic-failover switch that
// points a tool's route at the head of its failover queue. Each tool is handled under its own
// switch lock, one tool at a time.

#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "takeover/writer.hpp"

namespace tallowby::takeover {

// The exit clean-up's step for one tool: under its switch lock, its client pointed back to direct
// while the proxy mode is kept, so that the next start takes it over again.
awaitable<Status> detach_for_exit(AppContext& context, models::AppType app);

// Rewrites the takeover files of every attached tool for the current proxy address. Failures
// are "{tool}: {error}" entries joined with "; ".
awaitable<Status> refresh_takeover_configs(AppContext& context);
// The settings' rewrite of Codex's takeover files (label "apply") after a setting they follow
// changed: under Codex's switch lock, nothing unless Codex is in proxy mode and attached to a
// stored route provider; `stack_only` also does nothing while Codex's stack is off. The error is
// a text.
awaitable<Status> refresh_codex_takeover(AppContext& context, bool stack_only);
// Moves the tool's route onto its routed provider again (rewriting what changed); nothing when
// the tool is not routed. The caller holds the tool's switch lock. The error text, or none.
awaitable<std::optional<std::string>> move_route_if_routed(AppContext& context,
                                                           models::AppType app);

// Every mode tool back to direct, then the proxy stopped (under the takeover gate) and the
// health records cleared. Failures are "{tool}: {error}" entries joined with "；".
awaitable<Status> stop_proxy_with_restore(AppContext& context);

// The stack-capable tools in proxy mode whose stack flag equals `stack`, back to direct; the ids
// in candidate order.
awaitable<Result<std::vector<std::string>>> exit_proxy_apps_in_mode(AppContext& context,
                                                                    bool stack);

// The automatic failover switch of one proxy-capable tool; `app_text` as the interface sent it.
// Emits "provider-switched" when turned on (through `emit`) and refreshes the tray.
awaitable<Status> set_auto_failover_enabled(AppContext& context, std::string app_text,
                                            bool enabled);

}  // namespace tallowby::takeover
