#pragma once
// Whether an upstream answer is a complete final answer of the assistant's turn (a clean end,
// visible text, no tool call left to run), for Anthropic Messages, Chat Completions and
// Responses, streamed (event by event with a small state) or whole. The completion hook of an
// upstream response runs only then. Also the small item-text helpers of the Responses road.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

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

// The message-text and stop-reason readers live with the compaction rewrite.
using rewriters::collect_message_text;
using rewriters::incomplete_reason_for;
using rewriters::item_output_text;
bool is_blank_value(const json::Value& v);

}  // namespace tallowby::proxy
