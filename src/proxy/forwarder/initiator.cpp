#include "proxy/forwarder/initiator.hpp"

namespace tallowby::proxy::forwarder {

bool is_tool_output_item(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output" ||
         type == "tool_search_output";
}

std::optional<std::string_view> responses_input_initiator(const json::Value& items) {
  if (!items.is_array()) {
    return std::nullopt;
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object()) {
      return "user";
    }
    const auto* type = json::find_string(*it, "type");
    if (type != nullptr && is_tool_output_item(*type)) {
      return "agent";
    }
    if (const auto* role = json::find_string(*it, "role")) {
      if (*role == "assistant" || *role == "developer" || *role == "system") {
        continue;
      }
      if (*role == "user") {
        return "user";
      }
    }
    if (type == nullptr) {
      return "user";
    }
    if (*type == "function_call" || *type == "custom_tool_call" || *type == "tool_search_call" ||
        *type == "reasoning") {
      continue;
    }
    return "user";
  }
  return std::nullopt;
}

rewriters::CopilotClassification responses_initiator(const json::Value& body) {
  rewriters::CopilotClassification c;
  const json::Value* input = body.is_object() ? json::find_member(body, "input") : nullptr;
  if (input != nullptr && input->is_object()) {
    const std::string* type = json::find_string(*input, "type");
    c.initiator = type != nullptr && is_tool_output_item(*type) ? "agent" : "user";
  } else if (input != nullptr && input->is_array()) {
    c.initiator = responses_input_initiator(*input).value_or("user");
  }
  return c;
}

}  // namespace tallowby::proxy::forwarder
