#pragma once
// Gemini generateContent answers in Anthropic Messages form: the whole answer, the usage
// mapping both answer forms share, and what both converters are handed (the shadow store to
// record the turn in, the client's tool schemas for argument repair, the source of made-up call
// ids). Called by the Claude handler's converted road.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/gemini/gemini_calls.hpp"
#include "proxy/converters/gemini/gemini_shadow.hpp"
#include "proxy/json_list.hpp"

namespace tallowby::proxy::converters::gemini {

struct GeminiAnswerContext {
  std::shared_ptr<GeminiShadowStore> store;  // null: nothing is recorded
  std::string provider_id;
  std::optional<std::string> session_id;  // none: nothing is recorded
  std::shared_ptr<const ToolSchemaIndex> tool_schemas;
  CallIdSource ids;  // empty: random synthetic ids
};

// The Anthropic message, or "No candidates in Gemini response". Thinking parts are left out;
// parts that Anthropic cannot carry (code execution, inline data) are counted in `dropped`.
std::expected<json::Value, std::string> gemini_response_to_anthropic(json::Value response,
                                                                     const GeminiAnswerContext& ctx,
                                                                     DropTally& dropped);

// Anthropic usage of a "usageMetadata" value (or of none): input without the cached tokens,
// output as total minus prompt, and the cached tokens when there are any.
json::Value gemini_usage_to_anthropic(const json::Value* metadata);
// The same of a member of a compact document.
json::Value gemini_node_usage_to_anthropic(const json::Node* metadata);

// Counts a part that has no text and no call but content Anthropic has no block for.
void tally_unsupported_part(const json::Value& part, DropTally& dropped);
void tally_unsupported_part(const json::Node& part, DropTally& dropped);

// Gives each object "functionCall" of `parts` without a non-empty string "id" one from `ids`,
// in the parts' order (a missing id is added as the call's last member).
void give_call_ids(json::Value& parts, const CallIdSource& ids);

// The stop reason a candidate's "finishReason" makes of `stop` (the answer's own: end_turn, or
// tool_use after a call): `stop` for "STOP" and "FINISH_REASON_UNSPECIFIED", "max_tokens",
// "refusal" for the safety reasons; none for a reason not known here.
std::optional<std::string_view> stop_reason_for_finish(std::string_view finish,
                                                       std::string_view stop);

}  // namespace tallowby::proxy::converters::gemini
