#pragma once
// Whether an upstream answer is a complete final answer of the assistant's turn (a clean end,
// visible text, no tool call left to run), for Anthropic Messages, Chat Completions and
// Responses, streamed (event by event with a small state) or whole. The completion hook of an
// upstream response runs only then. Also the small item-text helpers of the Responses road.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy {

struct StreamTerminalState {
  bool failed = false;
  bool chat_done_ok = false;
  bool anthropic_stop_ok = false;
  bool chat_text_seen = false;
  bool chat_tool_calls_seen = false;
  bool anthropic_text_seen = false;
  bool anthropic_tool_use_seen = false;
  bool responses_text_seen = false;
  bool responses_tool_call_seen = false;
};

// True for the one event at which a final answer is complete; updates `state`.
bool observe_stream_terminal_event(StreamTerminalState& state,
                                   const std::optional<std::string>& event_name,
                                   std::string_view data);
bool is_final_answer_response(const json::Value& answer);

bool has_visible_content(const json::Value& message);
bool is_tool_call_item(const json::Value& item);
bool response_completed_cleanly(const json::Value& response, bool allow_missing_status);
bool responses_final_output(const json::Value& response);

// The trimmed, non-empty output_text of message items, joined with a blank line.
std::string collect_message_text(const json::Value& items);
std::string item_output_text(const json::Value* item);
// "max_output_tokens", "content_filter", another reason lower-cased, or none when complete.
std::optional<std::string> incomplete_reason_for(const std::optional<std::string>& reason);
bool is_blank_value(const json::Value& v);

}  // namespace tallowby::proxy
