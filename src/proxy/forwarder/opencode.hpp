#pragma once
// Sessions of the OpenCode service: its upstreams keep a conversation together by the
// "x-opencode-session" header, which the attempt adds when the tool sent none, from the tool's
// own session header, the request's session id, or an id derived from the conversation's start.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::forwarder {

inline constexpr std::string_view kOpenCodeSessionHeader = "x-opencode-session";

// The first of "x-claude-code-session-id", "session-id", "session_id", "x-session-id" whose
// first value is visible ASCII and not blank, trimmed.
std::optional<std::string> opencode_session_header_value(const HeaderList& tool_headers);

// Whether the tool named a session of its own: "x-opencode-session" or one of the four above.
bool tool_sent_session_header(const HeaderList& tool_headers);

// "tallowby-" and the first 32 hex digits of SHA-256 over the compact JSON of the body's
// "system" value (when the key exists) followed by that of its first "user" message; none for
// a body that is not an object or has neither.
std::optional<std::string> opencode_conversation_session_id(const json::Value& body);

// The first candidate that is not blank, trimmed.
std::optional<std::string> pick_opencode_session_id(const std::optional<std::string>& a,
                                                    const std::optional<std::string>& b,
                                                    const std::optional<std::string>& c,
                                                    const std::optional<std::string>& d);

}  // namespace tallowby::proxy::forwarder
