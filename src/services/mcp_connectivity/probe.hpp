#pragma once
// One MCP connectivity probe: start or reach the server, complete the MCP initialization
// handshake as a minimal JSON-RPC 2.0 client, close again. Only success or failure (and the
// authorization mark) matter to the caller; the failure text stays inside the program.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy {
class OutboundClients;
}

namespace tallowby::services::mcp_connectivity {

inline constexpr const char* kProtocolVersion = "2025-03-26";
inline constexpr const char* kClientName = "tallowby-connectivity";

// What bounds one probe: a deadline and the batch's abort flag (null: none).
struct ProbeControl {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* abort = nullptr;
  bool stopped() const;
};

// What a probe takes from the rest of the program.
struct ProbeEnvironment {
  // The global outbound proxy URL, if one is set.
  std::optional<std::string> global_proxy_url = {};
  // Whether the program's own environment has NO_PROXY/no_proxy.
  bool own_no_proxy = false;
  // Builds the clients of the HTTP transports and runs them; without it an http or sse probe
  // fails with "MCP HTTP client is not available".
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound = {};
};

using ProbeResult = std::expected<void, std::string>;

// The transport of a connection: `type` when present; else "http" with a url and no command,
// else "stdio".
std::string probe_transport(const json::Value& server);

// The program to start for a stdio server: a name without "/" is looked up on the PATH of
// the server's `env` (the entry named PATH in any letter case), else the program's own PATH;
// a name with "/" is made absolute against the current folder. None when not found.
std::optional<std::filesystem::path> resolve_stdio_command(
    std::string_view command, const std::map<std::string, std::string>& env);

// The initialize request (id 0) and the initialized notification, one line each.
std::string initialize_request_line();
std::string initialized_notification_line();

// The answer to the initialize request among the messages a server sends: none for a message
// that is something else (a notification, a request of its own, another id).
std::optional<ProbeResult> initialize_outcome(const json::Value& message);

// Probes one server's connection value. `auth_mark` is set when an HTTP server answered 401.
ProbeResult probe_mcp_server(const json::Value& server, std::atomic<bool>& auth_mark,
                             const ProbeEnvironment& env, const ProbeControl& control);

}  // namespace tallowby::services::mcp_connectivity
