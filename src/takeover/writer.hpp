#pragma once
// The takeover writer: points one tool's live files at the local proxy for a provider (base URL
// = the proxy's origin, every credential field = the placeholder) through the tool's journaled
// write, which publishes the mode state with the new contract. Beside it: the publish of a mode
// state without a file write, the stack-state update, and the stop of the proxy once no tool is
// taken over. Callers hold the tool's switch lock (the idle stop takes the takeover gate
// instead). Used by entering and leaving proxy mode, the route and stack changes, the refresh
// after an address change and the start-up restore.

#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mode/guards.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "takeover/stack.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::takeover {

using services::AppContext;

inline constexpr std::string_view kModeLogTarget = "tallowby_lib::mode::controller";

// Where the mode state file lives for this context.
const mode::Path& mode_home(const AppContext& context);

// "{} 不支持本地路由" for every tool the takeover cannot write.
std::string unsupported_text(models::AppType app);

// The proxy's origin and "/v1" URL, the tool's base URL and the routed card with its contract.
struct RoutedConfig {
  models::Provider card;  // the provider with its settings pointed at the proxy
  mode::Contract contract;
};

// The card's settings pointed at `origin` for the tool (Codex and Claude Desktop are built by
// their own writers and answer unsupported here). `stack_members`: the resolved stack of a
// stack-capable tool (empty when its stack is off); for Claude Code they add the route under
// every tier and the model picker.
Result<RoutedConfig> build_routed_config(models::AppType app, const models::Provider& provider,
                                         std::string_view origin,
                                         std::string_view chatgpt_backend_host,
                                         const std::vector<ResolvedStackMember>& stack_members);

// Claude Desktop's local-routing profile for the card: the proxy's Claude Desktop path under
// `origin`, the gateway token the proxy checks (made on first use, so this writes the database
// then), the card's routes and the models of the other stack members. The official card is
// refused.
Result<json::Value> claude_desktop_apply(const database::Database& db,
                                         const models::Provider& provider, std::string_view origin,
                                         const std::vector<ResolvedStackMember>& stack_members);

// No current-provider pointer, the mode state, the stack when given.
mode::PendingTarget takeover_write_target(std::optional<mode::StackState> stack,
                                          mode::ModeState state);

// Publishes the target at once, without a file write.
Status publish_target_now(AppContext& context, models::AppType app,
                          const mode::PendingTarget& target);

// Rewrites the tool for `provider`; answers whether the files were rewritten (false when the
// recorded contract already matches, always true for "attach" and "catalog").
awaitable<Result<bool>> write_takeover_config(AppContext& context, mode::ModeState state,
                                              std::optional<mode::StackState> stack,
                                              models::AppType app, std::string reason,
                                              const models::Provider& provider,
                                              const mode::RouteTarget& target);

// Stops the proxy server when no tool is in proxy mode; never fails (failures are logged). Takes
// the takeover gate exclusively; `_locked` is for callers that hold it already.
awaitable<void> stop_proxy_when_idle(AppContext& context);
awaitable<void> stop_proxy_when_idle_locked(AppContext& context);

// The mode-capable tools in the order of the per-tool loops: the proxy-capable ones in AppType
// order (claude, codex, gemini, grokbuild, agy), then the others (claude-desktop).
const std::vector<models::AppType>& mode_tool_order();

// Folds a multi-line text onto one line for a log line.
std::string one_line(std::string_view text);

}  // namespace tallowby::takeover
