#pragma once
// A Chat Completions answer given back to a Responses tool (Codex): the whole response object,
// and the pieces the stream converters share with it: ids of converted responses and items,
// usage, the status a finish reason stands for, whether an item answers at all, and the output
// item of one Chat tool call under the name and kind of tool the request declared.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/converters/codex_chat_tools.hpp"

namespace tallowby::proxy::converters {

// Responses usage of a Chat "usage" value; none or a non-object gives all counts 0.
json::Value chat_usage_to_responses_usage(const json::Value* usage);

struct ResponsesStatus {
  std::string_view status;                 // "completed" or "incomplete"
  std::optional<std::string_view> reason;  // the incomplete reason
};
// "length" → incomplete (max_output_tokens), "content_filter" → incomplete (content_filter),
// anything else → completed.
ResponsesStatus responses_status_for_finish_reason(std::optional<std::string_view> finish_reason);

// "resp_" + id (an id already so prefixed stays; none gives "resp_tallowby").
std::string responses_id(std::optional<std::string_view> id);
// "msg_" + the id without its leading "resp_".
std::string message_id_from_response_id(std::string_view id);
// message_id_from_response_id(id) + "_" + index.
std::string output_item_id(std::string_view id, std::uint64_t index);
// A tool call, or a message with a non-blank text (or refusal) part.
bool is_answer_item(const json::Value& item);

// "ctc_" + call id for a custom tool, else "fc_" + call id.
std::string tool_call_output_item_id(std::string_view call_id, std::string_view chat_name,
                                     const ToolContext& tools);
// The free text of a custom tool taken back out of its Chat arguments ({"input": text}).
std::string custom_tool_input_from_arguments(std::string_view arguments);
// The Responses item of one Chat tool call: a function call (with its namespace), a custom tool
// call or a tool-search call, as the Chat name's binding says; unknown names stay function calls.
json::Value chat_tool_call_to_output_item(std::string id, std::string status, std::string call_id,
                                          std::string_view chat_name, std::string arguments,
                                          const std::optional<std::string>& reasoning,
                                          const ToolContext& tools);

// The whole conversion of one non-streamed Chat answer; the error is the conversion failure's
// message.
std::expected<json::Value, std::string> chat_response_to_responses(json::Value chat,
                                                                   const ToolContext& tools);

}  // namespace tallowby::proxy::converters
