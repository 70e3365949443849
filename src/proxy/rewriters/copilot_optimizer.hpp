#pragma once
// The rewrites of Anthropic Messages bodies bound for GitHub Copilot: tool results without a
// matching tool call become plain text, and loose text is folded into tool results with
// consecutive tool-result messages joined. The upstream attempt's Copilot shaping calls them.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::rewriters {

// Who started a Copilot request and what kind of request it is.
struct CopilotClassification {
  std::string_view initiator = "user";  // "user" or "agent"
  bool is_warmup = false;
  bool is_compact = false;
  bool is_subagent = false;
  friend bool operator==(const CopilotClassification&, const CopilotClassification&) = default;
};

// An Anthropic Messages body: initiator, warm-up probe (only with an "anthropic-beta" header),
// compaction and sub-agent requests (each detection only when its option is on).
CopilotClassification classify_copilot_request(const json::Value& body, bool has_anthropic_beta,
                                               bool compact_detection, bool subagent_detection);
// A conversation-summary request, by its system prompt or its last user message.
bool is_compact_request(const json::Value& body);
// Thinking and redacted-thinking blocks removed from assistant messages.
json::Value strip_assistant_thinking(json::Value body);
// A UUID-shaped id from the SHA-256 of the session key and the newest user turn (tool results
// and cache_control left out), random when no user turn gives one.
std::string copilot_request_id(const json::Value& body, std::string_view session_key);
// A UUID-shaped id from the SHA-256 of "interaction:" and the session id; none for an empty one.
std::optional<std::string> copilot_interaction_id(std::string_view session_id);

struct Rewritten {
  json::Value body;
  bool changed = false;
};

// A tool result whose id is not a tool call of the assistant message right before it becomes
// a text block "[Tool result for <id>]: <content>". The first message is never examined.
Rewritten convert_orphan_tool_results(json::Value body);
// Phase 1: a user message made only of text and tool-result blocks has its texts folded into
// its tool results. Phase 2: consecutive user messages holding only tool results become one.
Rewritten merge_tool_result_messages(json::Value body);

// Appends a text block's text (when not blank) to a tool result's content.
void append_text_to_tool_result(json::Value& tool_result, const json::Value& text_block);
// A user message whose content is a non-empty array of tool-result blocks only.
bool is_tool_result_only_user_message(const json::Value& message);

}  // namespace tallowby::proxy::rewriters
