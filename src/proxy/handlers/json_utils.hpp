#pragma once
// Small JSON builders the handlers share: tool calls gathered from a stream completed into a
// message's list, the entries of the Claude Desktop and stack-mode model lists, and the empty
// `annotations` a Responses text part must carry.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy::handlers {

// In ascending index order, the entries with a non-empty id, function name or arguments; a
// missing id becomes "tool_call_{index}", a missing function name "unknown_tool".
json::Value complete_tool_calls(std::map<std::uint64_t, json::Value> calls);

struct DesktopModel {
  std::string id;
  std::string model;
  std::string display_name;
  std::string label;
  bool supports1m = false;
};
// {"type": "model", id, display_name, created_at, [supports1m: true], description} per model.
json::Value claude_desktop_model_entries(const std::vector<DesktopModel>& models);

struct StackModelEntry {
  std::string id;
  std::string display_name;
  std::string description;
};
// {"type": "model", id, display_name, description} per model.
json::Value stack_model_entries(const std::vector<StackModelEntry>& models);

// Gives every "output_text" object without an `annotations` key an empty one, at any depth;
// true when something was added.
bool add_missing_annotations(json::Value& value);

}  // namespace tallowby::proxy::handlers
