#pragma once
// The loopback self-check after Codex or Grok Build was pointed at the local proxy: one request
// to the proxy's health route through the system's proxy settings, the way the tool sends it,
// that must come back from the local proxy itself. A failure is logged and, when the user has
// just entered proxy mode, reported to the interface ("proxy-loopback-hijacked").

#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "models/app_type.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::takeover {

inline constexpr std::string_view kLoopbackProbeHeader = "x-tallowby-loopback-probe";

// Runs the check; answers the failure text (none when it passed or was not made).
awaitable<std::optional<std::string>> loopback_self_check(std::shared_ptr<services::AppContext> ctx,
                                                          models::AppType app, bool entering);
// Codex and Grok Build only: starts the check as a detached task; nobody waits for it.
void spawn_loopback_check(std::shared_ptr<services::AppContext> ctx, models::AppType app,
                          bool entering);

}  // namespace tallowby::takeover
