#pragma once
// Who started a Responses request, read from its input items: "agent" when the newest
// deciding item is a tool's output, "user" when it is the user's turn (or unreadable), nothing
// when only assistant, developer or system items and the agent's own calls are there.

#include <optional>
#include <string_view>

#include "core/json.hpp"

#include "proxy/rewriters/copilot_optimizer.hpp"

namespace tallowby::proxy::forwarder {

// "function_call_output", "custom_tool_call_output" and "tool_search_output".
bool is_tool_output_item(std::string_view type);
std::optional<std::string_view> responses_input_initiator(const json::Value& items);
// A Responses body's initiator for the Copilot headers (the other flags false): its input
// array as above ("user" when nothing decides), a single tool-output item "agent".
rewriters::CopilotClassification responses_initiator(const json::Value& body);

}  // namespace tallowby::proxy::forwarder
