#pragma once
// Log support of the forwarder: a debug fingerprint of the parts of a request body that decide
// prompt-cache reuse, a one-line summary of a proxy error for the failover lines, and the
// error of a failed send.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/error.hpp"
#include "proxy/http_client.hpp"

namespace tallowby::proxy::forwarder {

void log_cache_trace(std::string_view app_id, std::string_view provider_id,
                     std::string_view endpoint, const std::optional<std::string>& api_format,
                     const json::Value& body, bool session_client_provided);
// The cache trace line's text (without the check of the log level).
std::string cache_trace_text(std::string_view app_id, std::string_view provider_id,
                             std::string_view endpoint,
                             const std::optional<std::string>& api_format, const json::Value& body,
                             bool session_client_provided);
std::string brief_json_value(const json::Value* v);
std::string compact_log_text(std::string_view text);
std::string proxy_error_summary(const ProxyError& e);

}  // namespace tallowby::proxy::forwarder
