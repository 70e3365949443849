#pragma once
// Repair of replayed Chat tool calls before a converted Codex request leaves: a historical
// function call whose arguments are not a JSON object is taken out of `tool_calls` and kept as
// text in its assistant message, together with the tool result that answered it.

#include <cstddef>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// Absent: false; an object, or a text holding one JSON object: true; anything else: false.
bool tool_arguments_are_valid(const json::Value* arguments);
// Adds a text to a message's content (after a blank line, as a new text part, or as the whole
// content).
void append_text_to_content(json::Value& message, std::string_view text);
// Changes the message array in place; gives the number of calls turned into text.
std::size_t repair_invalid_tool_history(json::Value& messages);

}  // namespace tallowby::proxy::converters
