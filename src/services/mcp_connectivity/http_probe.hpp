#pragma once
// The two HTTP transports of a connectivity probe: MCP streamable HTTP and the older HTTP with
// server-sent events. Both speak the same initialize handshake as the stdio probe, through a
// client of the program's outbound clients (loopback targets direct, others through the global
// outbound proxy), with no redirects followed. An answer of 401 sets the authorization mark.
// Called by probe_mcp_server only.

#include <atomic>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "models/mcp_records.hpp"
#include "services/mcp_connectivity/probe.hpp"

namespace tallowby::services::mcp_connectivity {

// `sse` picks the HTTP-with-SSE transport, else streamable HTTP.
ProbeResult probe_http_transport(const models::ConnectionSpec& spec, bool sse,
                                 std::atomic<bool>& auth_mark, const ProbeEnvironment& env,
                                 const ProbeControl& control);

// A server's own headers: valid field names, and values without CR, LF or NUL. The failure
// names the header, never its value.
ProbeResult check_probe_headers(const std::map<std::string, std::string>& headers);

// The message endpoint an SSE server announced: `data` itself when it is an absolute http or
// https URI, else `data` resolved against the SSE URL.
std::expected<std::string, std::string> resolve_message_endpoint(std::string_view sse_url,
                                                                 std::string_view data);

// Whether a message endpoint lies on the SSE URL's origin: the schemes match (ASCII case
// ignored) and so do the authorities as written (user information, host and port; no
// default port filled in).
bool same_origin_endpoint(std::string_view sse_url, std::string_view endpoint);

}  // namespace tallowby::services::mcp_connectivity
