#include "proxy/converters/tool_schemas.hpp"

#include "core/json_members.hpp"

namespace tallowby::proxy::converters {

ToolSchemas collect_tool_schemas(const json::Value& body) {
  ToolSchemas out;
  const json::Value* tools = json::find_array(body, "tools");
  if (tools == nullptr) {
    return out;
  }
  for (const auto& tool : *tools) {
    const std::string* name = json::find_string(tool, "name");
    const json::Value* schema = json::find_object(tool, "input_schema");
    const json::Value* properties =
        schema != nullptr ? json::find_object(*schema, "properties") : nullptr;
    if (name == nullptr || properties == nullptr || properties->empty()) {
      continue;
    }
    ToolSchema entry;
    for (const auto& [key, value] : properties->items()) {
      (void)value;
      entry.properties.push_back(key);
    }
    if (const json::Value* required = json::find_array(*schema, "required")) {
      for (const auto& r : *required) {
        if (r.is_string()) {
          entry.required.push_back(r.get<std::string>());
        }
      }
    }
    out.insert_or_assign(*name, std::move(entry));
  }
  return out;
}

}  // namespace tallowby::proxy::converters
