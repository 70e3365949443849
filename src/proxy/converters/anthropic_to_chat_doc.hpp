#pragma once
// Claude Code's Messages request, held as a compact document (core/json_doc.hpp), written as its
// Chat Completions request text in one pass: no tree is built for the request or for the result.
// It covers the requests Claude Code sends (texts, media, documents, thinking, tool calls and
// results, tools and their schemas, the effort plan); for the rest (reasoning models, the Gemini
// and Copilot adjustments, tools that are not objects) it answers none and the caller takes the
// tree road.
// Where it answers, the text is json::dump_compact(claude_request_to_chat(...)) byte for byte.

#include <optional>
#include <string>

#include "core/json_doc.hpp"

namespace tallowby::proxy::converters {

struct ClaudeChatTarget;
struct DropTally;

std::optional<std::string> claude_request_to_chat_text(const json::Node& request,
                                                       const ClaudeChatTarget& target,
                                                       DropTally& dropped);

}  // namespace tallowby::proxy::converters
