#pragma once
// The answer a tool receives when the proxy cannot or will not serve its request: the status
// of the error's kind and the proxy's JSON error body, or the upstream's own status and body for
// an upstream error. Every handler answers its failures here.

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/error.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::proxy {

// The answer's status: the table of kinds; an upstream error keeps its status when it lies in
// 100..=999 (else 502); a request that could not reserve buffer space (the shared body budget)
// is 503.
std::uint16_t proxy_error_response_status(const ProxyError& e);
ClientResponse proxy_error_response(const ProxyError& e);
// The status the request log and the Codex bodies use (upstream status unchanged).
std::uint16_t proxy_error_status(const ProxyError& e);

// {"error":{"message":...,"type":...}} as text.
std::string proxy_error_body(std::string_view message, std::string_view type);
ClientResponse json_response(std::uint16_t status, std::string body);

}  // namespace tallowby::proxy
