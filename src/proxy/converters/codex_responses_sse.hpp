#pragma once
// The Responses API server-sent events the proxy writes itself, each as its complete text
// ("event: {name}\ndata: {json}\n\n"): the response-level events used by the stream converters
// that answer a Responses tool from another wire format, and by the Codex handlers to end a
// stream with a failure. Stateless; the caller keeps indexes and ids.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// "event: {name}\ndata: {compact JSON}\n\n".
std::string format_sse_event(std::string_view name, const json::Value& data);

// {"type": name, "response": response} framed as its event.
std::string response_created_event(json::Value response);
std::string response_in_progress_event(json::Value response);
std::string response_completed_event(json::Value response);
std::string response_incomplete_event(json::Value response);
std::string response_failed_event(json::Value response);

}  // namespace tallowby::proxy::converters
