#pragma once
// The proxy server's small records that travel as JSON: its live status (the `/status` answer),
// the provider serving each app, the listen information of a start; and the session key of a
// usage row. Written by the server, the forwarder and the status route.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/uuid.hpp"

namespace tallowby::proxy {

struct ActiveTarget {
  std::string app_type;
  std::string provider_name;
  std::string provider_id;
};

struct ProxyStatus {
  bool running = false;
  std::string address;
  std::uint16_t port = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t success_requests = 0;
  std::uint64_t failed_requests = 0;
  float success_rate = 0;
  std::uint64_t uptime_seconds = 0;
  std::optional<std::string> current_provider;
  std::optional<std::string> current_provider_id;
  std::optional<std::string> last_request_at;
  std::optional<std::string> last_error;
  std::uint64_t failover_count = 0;
  std::vector<ActiveTarget> active_targets;
};

struct ProxyServerInfo {
  std::string address;
  std::uint16_t port = 0;
  std::string started_at;
};

json::Value to_json(const ActiveTarget& t);
json::Value to_json(const ProxyStatus& s);
json::Value to_json(const ProxyServerInfo& i);

// The session key stored with a usage row: "session:<app>:<provider>:<id>" with a scope,
// "session:<id>" without one, a fresh UUID without a session id.
struct SessionScope {
  std::string app_id;
  std::string provider_id;
};
std::string usage_session_key(const std::optional<std::string>& session_id,
                              const std::optional<SessionScope>& scope);

using core::random_uuid_v4;

}  // namespace tallowby::proxy
