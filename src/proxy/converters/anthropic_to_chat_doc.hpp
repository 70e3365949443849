#pragma once
// Claude Code's Messages request, held as a compact document (core/json_doc.hpp), written as its
// Chat Completions request text in one pass: no tree is built for the request or for the result.
// It covers the requests Claude Code sends (texts, media, documents, thinking, tool calls and
// results, tools and their schemas, the effort plan); for the rest (reasoning models, the Gemini
// and Copilot adjustments, tools that are not objects) it answers none and the caller takes the
// tree road.
// Where it answers, the text is json::dump_compact(claude_request_to_chat(...)) byte for byte.
//
// `edited`: the same request as a tree that earlier steps may have given another "model" (a
// string or none) or an added "thinking"; its "model", "thinking" and "output_config" stand in
// for the document's, which must hold everything else as the tree does. A tree "model" of
// another kind answers none.
//
// `sorted`: every object's members in the order of their keys' bytes, the text
// json::dump_sorted writes of the same tree; none when a member name starts with "_" (those the
// upstream filter of private parameters looks at). `room`: about the size of the text, taken
// at once. `copies`, when given, notes the long texts copied unchanged from the request's text.

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace tallowby::json {
class SourceCopies;
}

namespace tallowby::proxy::converters {

struct ClaudeChatTarget;
struct DropTally;

std::optional<std::string> claude_request_to_chat_text(const json::Node& request,
                                                       const ClaudeChatTarget& target,
                                                       DropTally& dropped,
                                                       const json::Value* edited = nullptr,
                                                       bool sorted = false, std::size_t room = 0,
                                                       json::SourceCopies* copies = nullptr);

}  // namespace tallowby::proxy::converters
