#pragma once
// A whole Chat Completions answer, held as a compact document (core/json_doc.hpp), written as the
// Anthropic message Claude Code expects in one pass: no tree is built for the answer or for the
// message. It covers the answers Chat upstreams give (reasoning, texts with or without a leading
// think tag, content parts, refusals, tool calls and the older function call, every usage
// shape); for the rest it answers none and the caller takes the tree road
// (chat_response_to_anthropic), which fails or warns about those: no non-empty "choices" array,
// a first choice without an object "message", content parts of a kind the tree road drops, tool
// arguments that do not parse, an unknown finish reason.
//
// Where it answers, `text` is json::dump_compact(chat_response_to_anthropic(answer, model))
// byte for byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"

namespace tallowby::proxy::converters {

struct ChatAnswerText {
  std::string text;
  // What the message's usage row reads of it, as the tree road's message holds them: its "id",
  // its "model" (the upstream's, also when `model` named another) and the counts of its "usage".
  std::string id;
  std::string upstream_model;
  AnthropicUsageCounts usage;
  // The message's stop_reason is "end_turn".
  bool end_turn = false;
  // proxy::is_final_answer_response of the upstream answer.
  bool final_answer = false;
};

// `model`: the name written in place of the upstream's. `room`: about the size of the result (the
// answer's own size); from 16 KiB on it is taken at once.
std::optional<ChatAnswerText> chat_answer_to_anthropic_text(const json::Node& answer,
                                                            const std::optional<std::string>& model,
                                                            std::size_t room = 0);

}  // namespace tallowby::proxy::converters
