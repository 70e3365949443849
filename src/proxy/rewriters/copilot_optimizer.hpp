#pragma once
// The rewrites of Anthropic Messages bodies bound for GitHub Copilot: tool results without a
// matching tool call become plain text, and loose text is folded into tool results with
// consecutive tool-result messages joined. The upstream attempt's Copilot shaping calls them.

#include "core/json.hpp"

namespace tallowby::proxy::rewriters {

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
