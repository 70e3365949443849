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

// The compaction readers live with the compaction rewrite.
using rewriters::compaction_handoff_item;
using rewriters::compaction_marker;
using rewriters::is_compaction_item;
using rewriters::item_encrypted_content;
using rewriters::kCompactionMarkerPrefix;
using rewriters::own_compaction_summary;

// Removes the item's `id` when the type has a native id prefix the id lacks.
bool drop_mismatched_item_id(json::Value& item, std::string_view type);
// Whether it changed the body's `input`.
bool scrub_foreign_turn_state(json::Value& body);

}  // namespace tallowby::proxy::forwarder
