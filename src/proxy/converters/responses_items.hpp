#pragma once
// Small operations on Responses items shared by the Codex chat history, the tool-call history
// repair and the forwarder's repair of replayed calls. None holds state or fails.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// null, a blank text, an empty array or object; booleans and numbers are never blank.
bool is_blank_json_value(const json::Value& value);
// Fills the item's blank or missing call members (name, namespace, arguments, input, status,
// execution, reasoning_content, reasoning, extra_content) from a remembered copy of the call.
// True when a member was copied.
bool fill_empty_item_fields(json::Value& item, const json::Value& copy);
// "function_call", "custom_tool_call" and "tool_search_call".
bool is_tool_call_item_type(std::string_view type);
// The item's trimmed "call_id", else its "id"; none when not a non-blank text.
std::optional<std::string> tool_call_id(const json::Value& item);
// (call id, copy of the item) for a tool-call item with an id.
std::optional<std::pair<std::string, json::Value>> tool_call_entry(const json::Value& item);
// "<missing>" for no value, a string's own text, else compact JSON.
std::string value_text(const json::Value* value);

}  // namespace tallowby::proxy::converters
