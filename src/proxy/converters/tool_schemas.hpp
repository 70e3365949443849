#pragma once
// The property and required names of each tool an Anthropic request declares, which the
// Gemini answer conversions use to repair call arguments. The Claude Messages handler collects
// them once per request.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

struct ToolSchema {
  std::vector<std::string> properties;  // keys of "properties", in order
  std::vector<std::string> required;    // the strings of "required"
};
using ToolSchemas = std::map<std::string, ToolSchema, std::less<>>;

// Tools with a string name and an input_schema whose "properties" is a non-empty object; a
// later tool of the same name replaces an earlier one.
ToolSchemas collect_tool_schemas(const json::Value& body);

}  // namespace tallowby::proxy::converters
