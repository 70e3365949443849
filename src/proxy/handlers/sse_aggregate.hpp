#pragma once
// One JSON answer rebuilt from an event stream that an upstream sent to a request for one
// body: the Chat Completions events gathered into one "chat.completion", and the failure
// reporting around it. Called by the Claude handler's converted road.

#include <string_view>

#include "core/json.hpp"
#include "proxy/error.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

ProxyResult<json::Value> aggregate_chat_sse(std::string_view body);

// The reasoning text of a Chat message or delta: "reasoning_content", else "reasoning", else
// the texts of "reasoning_details" joined with a blank line.
std::optional<std::string> chat_reasoning_text(const json::Value& part);

// TransformError: the error's text, a blank and the body diagnosis.
ProxyError aggregation_failure(const ProxyError& error, const HeaderList& headers,
                               std::string_view body);
// On failure: the error line, and the failure replaced by aggregation_failure.
ProxyResult<json::Value> log_claude_sse_fallback_failure(ProxyResult<json::Value> result,
                                                         const HeaderList& headers,
                                                         std::string_view body);

}  // namespace tallowby::proxy::handlers
