#pragma once
// The scrub of a Codex conversation before it goes to the official Responses upstream: the
// proxy's own compaction items become a readable hand-off message, reasoning items the official
// upstream cannot have issued are dropped, and item ids of a foreign form are removed. Used by
// the upstream attempt.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::forwarder {

using rewriters::compaction_marker;
using rewriters::kCompactionMarkerPrefix;

// "compaction" or "compaction_summary".
bool is_compaction_item(const json::Value& item);
// A non-empty `encrypted_content` text.
const std::string* item_encrypted_content(const json::Value& item);
std::optional<std::string> own_compaction_summary(const json::Value& item);
// A user message carrying the hand-off preface and the summary.
json::Value compaction_handoff_item(std::string_view summary);

// Removes the item's `id` when the type has a native id prefix the id lacks.
bool drop_mismatched_item_id(json::Value& item, std::string_view type);
// Whether it changed the body's `input`.
bool scrub_foreign_turn_state(json::Value& body);

}  // namespace tallowby::proxy::forwarder
