#pragma once
// Claude Code's Messages request, held as a compact document (core/json_doc.hpp), written as its
// Responses request text in one pass: no tree is built for the request or for the result.
// It covers the whole Responses road of transform_claude_request (the effort plan, the
// conversion, the cache key, the Codex sign-in shape, xAI's include) for the requests Claude
// Code sends: texts, media, documents, replayed reasoning, tool calls and results, earlier
// hosted searches, tools with their schemas and the hosted search, tool choice. It answers none
// where the tree road is left to decide: a hosted search the bridge refuses (the tree road
// gives the error), the models that take their instructions as a developer message or a
// prefix cache key, Gemini models, and xAI's forced search.
// Where it answers, the text is json::dump_compact of transform_claude_request(...,
// "openai_responses", ...)'s tree byte for byte, and the same kinds are dropped.
//
// `edited`: the same request as a tree that earlier steps may have given another "model" or an
// added "thinking"; its "model", "thinking" and "output_config" stand in for the document's,
// which must hold everything else as the tree does.
//
// `sorted`: every object's members in the order of their keys' bytes, the text json::dump_sorted
// writes of the same tree; none when a member name starts with "_" (those the upstream filter of
// private parameters looks at). `room`: about the size of the text, taken at once. `copies`,
// when given, notes the long texts copied unchanged from the request's text.

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace tallowby::json {
class SourceCopies;
}

namespace tallowby::proxy::converters {

struct ClaudeTransformTarget;
struct DropTally;

std::optional<std::string> claude_request_to_responses_text(
    const json::Node& request, const ClaudeTransformTarget& target, DropTally& dropped,
    const json::Value* edited = nullptr, bool sorted = false, std::size_t room = 0,
    json::SourceCopies* copies = nullptr);

}  // namespace tallowby::proxy::converters
