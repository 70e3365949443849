#pragma once
// The Hermes commands of the tool page that go beyond its configuration files: Hermes' own web
// interface opened in the browser once it answers on loopback, and the dashboard in a terminal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/opener.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

inline constexpr std::uint16_t kHermesWebDefaultPort = 9119;
inline constexpr std::chrono::milliseconds kHermesWebProbeLimit{1200};

// The web interface's port from the value of HERMES_WEB_PORT: trimmed, a decimal number from 0
// to 65535 with at most one leading "+"; anything else (or none) gives 9119.
std::uint16_t hermes_web_port(std::optional<std::string_view> value);
// "http://127.0.0.1:<port>" followed by `path` (a "/" put before one that lacks it) or by "/".
std::string hermes_web_address(std::uint16_t port, const std::optional<std::string>& path);

// Asks "/api/status" on the port with no proxy of any kind (any answer means running), then
// opens the address; "hermes_web_offline" when nothing answers within `limit`.
awaitable<Status> open_hermes_web_ui_at(std::uint16_t port, std::optional<std::string> path,
                                        shell::DetachedLauncher launch,
                                        std::chrono::milliseconds limit = kHermesWebProbeLimit);
awaitable<Result<json::Value>> open_hermes_web_ui(std::optional<std::string> path);

// Runs `hermes dashboard` in the user's terminal through the terminal launcher, with the global
// proxy; answers null once the launcher has connected.
awaitable<Result<json::Value>> launch_hermes_dashboard(std::shared_ptr<services::AppContext> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::launch_hermes_dashboard, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_hermes_web_ui, "path");
