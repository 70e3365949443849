#pragma once
// Small JSON builders the handlers share: tool calls gathered from a stream completed into a
// message's list, and the empty `annotations` a Responses text part must carry. (The Claude
// Desktop model list is built by tools/claude_desktop/routes, the stack-mode lists by the mode
// controller.)

#include <cstdint>
#include <map>

#include "core/json.hpp"

namespace tallowby::proxy::handlers {

// In ascending index order, the entries with a non-empty id, function name or arguments; a
// missing id becomes "tool_call_{index}", a missing function name "unknown_tool".
json::Value complete_tool_calls(std::map<std::uint64_t, json::Value> calls);

// Gives every "output_text" object without an `annotations` key an empty one, at any depth;
// true when something was added.
bool add_missing_annotations(json::Value& value);

}  // namespace tallowby::proxy::handlers
