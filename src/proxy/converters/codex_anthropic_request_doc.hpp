#pragma once
// Codex's Responses request, held as a compact document (core/json_doc.hpp), written as the
// Anthropic Messages request the Codex -> Anthropic road sends, in one pass over the document:
// the conversion of responses_to_anthropic_request, then the road's edits after it (the
// adaptive thinking a model family takes by default, the "[1m]" model suffix removed, the
// Claude Code identity first in the system prompt, the cache breakpoints), every object's
// members in the order of their keys' bytes. No tree is built for the request or the result,
// but for tool sets other than flat function and custom tools, tool outputs that are not plain
// texts and compaction items, which go through the tree road's own helpers.
//
// Where it answers, the text is json::dump_sorted of what the tree road makes of the same
// request, byte for byte. It answers none where the tree road fails (the caller then takes
// that road and its error), for tools announced inside the input, and where a member name
// starts with "_" outside a tool call's input (the upstream filter of private parameters
// would look at it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace tallowby::proxy::converters {

struct DropTally;

struct CodexAnthropicEdits {
  std::uint64_t default_max_tokens = 32000;
  // The request as a tree that earlier steps may have given another "model" or an added
  // "max_output_tokens": those two members stand in for the document's (absent here: absent
  // there). Null: the document's own.
  const json::Value* edited = nullptr;
  bool adaptive_by_default = true;  // add_adaptive_thinking
  bool strip_one_m = true;          // a "[1m]" suffix (any case) removed from the model
  std::string_view identity;        // the first system block's text; empty: none
  bool cache_breakpoints = true;    // inject_cache_breakpoints
  std::size_t room = 0;             // about the size of the text, taken at once
};

struct CodexAnthropicText {
  std::string text;
  std::optional<std::string> model;  // the body's model, as sent
  bool one_m_stripped = false;
};

std::optional<CodexAnthropicText> codex_request_to_anthropic_text(const json::Node& request,
                                                                  const CodexAnthropicEdits& edits,
                                                                  DropTally& dropped);

}  // namespace tallowby::proxy::converters
