#include "models/proxy_config_records.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<AppProxyConfig>& record_desc(Tag<AppProxyConfig>) {
  using A = AppProxyConfig;
  static const auto d = record<A>("AppProxyConfig")
                            .field("appType", &A::app_type)
                            .field("enabled", &A::enabled)
                            .field("autoFailoverEnabled", &A::auto_failover_enabled)
                            .field("maxRetries", &A::max_retries)
                            .field("streamingFirstByteTimeout", &A::streaming_first_byte_timeout)
                            .field("streamingIdleTimeout", &A::streaming_idle_timeout)
                            .field("nonStreamingTimeout", &A::non_streaming_timeout)
                            .field("circuitFailureThreshold", &A::circuit_failure_threshold)
                            .field("circuitSuccessThreshold", &A::circuit_success_threshold)
                            .field("circuitTimeoutSeconds", &A::circuit_timeout_seconds)
                            .field("circuitErrorRateThreshold", &A::circuit_error_rate_threshold)
                            .field("circuitMinRequests", &A::circuit_min_requests);
  return d;
}

const RecordDesc<GlobalProxyConfig>& record_desc(Tag<GlobalProxyConfig>) {
  using G = GlobalProxyConfig;
  static const auto d = record<G>("GlobalProxyConfig")
                            .field("proxyEnabled", &G::proxy_enabled)
                            .field("listenAddress", &G::listen_address)
                            .field("listenPort", &G::listen_port)
                            .field("enableLogging", &G::enable_logging);
  return d;
}

std::optional<AppProxyConfig> seed_app_proxy_config(std::string_view app_type) {
  AppProxyConfig c;
  c.app_type = std::string(app_type);
  c.non_streaming_timeout = 600;
  if (app_type == "claude") {
    c.max_retries = 6;
    c.streaming_first_byte_timeout = 90;
    c.streaming_idle_timeout = 180;
    c.circuit_failure_threshold = 8;
    c.circuit_success_threshold = 3;
    c.circuit_timeout_seconds = 90;
    c.circuit_error_rate_threshold = 0.7;
    c.circuit_min_requests = 15;
    return c;
  }
  if (app_type != "codex" && app_type != "gemini" && app_type != "grokbuild" && app_type != "agy") {
    return std::nullopt;
  }
  c.max_retries = app_type == "gemini" ? 5 : 3;
  c.streaming_first_byte_timeout = 60;
  c.streaming_idle_timeout = 120;
  c.circuit_failure_threshold = 4;
  c.circuit_success_threshold = 2;
  c.circuit_timeout_seconds = 60;
  c.circuit_error_rate_threshold = 0.6;
  c.circuit_min_requests = 10;
  return c;
}

GlobalProxyConfig seed_global_proxy_config() { return GlobalProxyConfig{}; }

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AppProxyConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::GlobalProxyConfig);
