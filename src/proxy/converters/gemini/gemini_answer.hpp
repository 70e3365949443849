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

// Counts a part that has no text and no call but content Anthropic has no block for.
void tally_unsupported_part(const json::Value& part, DropTally& dropped);

}  // namespace tallowby::proxy::converters::gemini
