#pragma once
// Codex's Responses request, held as a compact document (core/json_doc.hpp), written as its Chat
// Completions request text in one pass over the input: the messages are gathered as views of the
// document's texts, cleaned as the tree road cleans them and written straight out, and so are
// the tool definitions; only the few members the reasoning settings and the stream options
// rewrite become values.
//
// It covers what Codex sends every turn: the input as a text or as items (messages of every role
// with text parts, reasoning items, function, custom and tool-search calls with their outputs,
// items the Chat form drops such as local shell calls), the instructions, the tools, the tool
// choice and the sampling members. For the rest (media, compaction, tool lists announced inside
// the input, outputs without their call, replayed provider data, a DeepSeek history whose
// assistant turns must merge, a member name starting with "_") it answers none and the caller
// takes the tree road.
//
// Where it answers, the text is json::dump_sorted(responses_to_chat_request(...)) byte for byte
// (every object's members in the order of their keys' bytes: the order the proxy sends), and
// `dropped` gains what the tree road would have counted; where it declines, `dropped` is left
// as it was.
//
// `model`: the request's model as earlier steps left it (a string, or none when they removed
// it), standing in for the document's "model"; null keeps the document's. `room`: about the size
// of the text, taken at once.

#include <cstddef>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace tallowby::proxy::converters {

struct ChatReasoningSettings;
struct DropTally;

struct CodexChatModel {
  // Unset: the document's model. Set: this text, or none when `removed`.
  std::optional<std::string> text;
  bool removed = false;
};

std::optional<std::string> responses_to_chat_request_text(
    const json::Node& request, const ChatReasoningSettings* reasoning,
    bool keep_reasoning_content, DropTally& dropped, const CodexChatModel* model = nullptr,
    std::size_t room = 0);

}  // namespace tallowby::proxy::converters
