#pragma once
// The local proxy's settings as the interface exchanges them: one tool's routing, retry,
// time-out and circuit-breaker settings (`AppProxyConfig`) and the proxy server's own
// (`GlobalProxyConfig`), with the values a new database seeds for each tool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace tallowby::models {

struct AppProxyConfig {
  std::string app_type;
  bool enabled = false;
  bool auto_failover_enabled = false;
  std::uint32_t max_retries = 0;
  std::uint32_t streaming_first_byte_timeout = 0;
  std::uint32_t streaming_idle_timeout = 0;
  std::uint32_t non_streaming_timeout = 0;
  std::uint32_t circuit_failure_threshold = 0;
  std::uint32_t circuit_success_threshold = 0;
  std::uint32_t circuit_timeout_seconds = 0;
  double circuit_error_rate_threshold = 0;
  std::uint32_t circuit_min_requests = 0;
  friend bool operator==(const AppProxyConfig&, const AppProxyConfig&) = default;
};
const RecordDesc<AppProxyConfig>& record_desc(Tag<AppProxyConfig>);

struct GlobalProxyConfig {
  bool proxy_enabled = false;
  std::string listen_address{"127.0.0.1"};
  std::uint16_t listen_port = 15721;
  bool enable_logging = true;
  friend bool operator==(const GlobalProxyConfig&, const GlobalProxyConfig&) = default;
};
const RecordDesc<GlobalProxyConfig>& record_desc(Tag<GlobalProxyConfig>);

// The row a new database holds for a tool with proxy support ("claude", "codex", "gemini",
// "grokbuild", "agy"): routing and failover off, the tool's seed limits. Nothing for other ids.
std::optional<AppProxyConfig> seed_app_proxy_config(std::string_view app_type);

// What a new database holds for the proxy server: off, 127.0.0.1:15721, logging on.
GlobalProxyConfig seed_global_proxy_config();

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::AppProxyConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::GlobalProxyConfig);
