#pragma once
// Codex's context compaction as the proxy sees it in a request: the trigger item Codex appends to
// `input` when it asks the upstream to compact the conversation.

#include "core/json.hpp"

namespace tallowby::proxy::rewriters {

// The item's `type` is exactly "compaction_trigger".
bool is_compaction_trigger(const json::Value& item);
// The body's `input` is an array holding a compaction trigger.
bool input_has_compaction_trigger(const json::Value& body);

}  // namespace tallowby::proxy::rewriters
