#pragma once
// Codex's context compaction as the proxy sees it in a request: the trigger item Codex appends to
// `input` when it asks the upstream to compact the conversation.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::rewriters {

// The prefix of the proxy's own compaction summaries in `encrypted_content`, followed by the
// summary in URL-safe base64 without padding.
inline constexpr std::string_view kCompactionMarkerPrefix = "tallowby-compaction-v1:";
// The summary behind the proxy's own marker (valid UTF-8), else none.
std::optional<std::string> compaction_marker(std::string_view encrypted_content);
// The marker text carrying `summary`.
std::string build_compaction_marker(std::string_view summary);

// The item's `type` is exactly "compaction_trigger".
bool is_compaction_trigger(const json::Value& item);
// The body's `input` is an array holding a compaction trigger.
bool input_has_compaction_trigger(const json::Value& body);

}  // namespace tallowby::proxy::rewriters
