#pragma once
// Responses item helpers the Anthropic answer conversions share with the Chat ones: item ids,
// the answer test, a Chat tool call as the Responses item of its tool, and the compaction
// turn's summary item.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/converters/codex_chat_tools.hpp"

namespace tallowby::proxy::converters {

// "msg_" + the response id without "resp_" + "_" + index.
std::string output_item_id(std::string_view response_id, std::uint64_t index);
// A tool call, or a message with a non-blank text or refusal.
bool is_answer_item(const json::Value& item);
// "ctc_" + call id for a custom tool's Chat name, else "fc_" + call id.
std::string tool_call_output_item_id(std::string_view call_id, std::string_view chat_name,
                                     const ToolContext& tools);
std::string custom_tool_input_from_arguments(std::string_view arguments);
json::Value chat_tool_call_to_output_item(std::string id, std::string status, std::string call_id,
                                          std::string_view chat_name, std::string arguments,
                                          const std::optional<std::string>& reasoning,
                                          const ToolContext& tools);
// The incomplete reason of a compaction turn's stop or finish reason; none when it completed.
std::optional<std::string> compaction_incomplete_reason(const std::string* reason);
// The trimmed, non-empty output_text of message items, joined with a blank line.
std::string collect_message_text(const json::Value& items);
// {"type": "compaction", "id": "cmp_…", "encrypted_content": the summary's marker}.
json::Value compaction_output_item(std::string_view summary);

}  // namespace tallowby::proxy::converters
