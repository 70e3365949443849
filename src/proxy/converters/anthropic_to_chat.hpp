#pragma once
// Claude Code's Anthropic Messages request as an OpenAI Chat Completions request: messages,
// tools, tool results (media moved to a following user turn), thinking replay and the
// requested reasoning effort, plus the small shaping steps run after the conversion.

#include <optional>
#include <string>
#include <string_view>

#include "core/json_members.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::proxy::converters {

inline constexpr std::string_view kTransformTarget = "tallowby_lib::proxy::providers::transform";

// Appends the Chat messages one Anthropic message becomes to `out` (an array); texts and tool
// results move out of `content`.
void anthropic_message_to_chat_messages(json::Value& out, std::string_view role,
                                        json::Value* content, bool reasoning_content_required,
                                        DropTally& dropped);
std::optional<std::string> document_text_block(const json::Value& block);

// Never fails: every ill-typed member is skipped or defaulted. Dropped block kinds are
// counted in `dropped` (the caller logs them once).
json::Value anthropic_request_to_chat(json::Value request, bool reasoning_content_required,
                                      DropTally& dropped);
json::Value anthropic_tool_to_chat(json::Value tool);
json::Value clean_tool_schema(json::Value schema, bool is_root);
bool is_reasoning_model(std::string_view model);
std::string_view strip_billing_header_line(std::string_view text);

void ensure_stream_usage(json::Value& body);
void move_late_system_messages(json::Value& body);
bool has_role(const json::Value& message, std::string_view role);
std::optional<std::string> effort_for_thinking(const json::Value& request);
bool supports_max_effort(std::string_view model);
void add_adaptive_thinking(json::Value& body, const std::optional<std::string>& model);
std::optional<std::string> requested_reasoning_effort(const json::Value& request);

}  // namespace tallowby::proxy::converters
