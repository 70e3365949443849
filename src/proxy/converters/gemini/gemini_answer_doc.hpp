#pragma once
// A whole Gemini generateContent answer, held as a compact document (core/json_doc.hpp), written
// as the Anthropic message Claude Code expects in one pass: no tree is built for the answer or
// for the message (only the recorded turn's content is made a value, when the turn is
// recorded). It covers the answers Gemini gives: texts, thought parts, calls with or without
// ids and with their thought signatures, the parts Anthropic has no block for (counted in
// `dropped`), grounding and other members it does not read, every usage metadata shape and the
// known finish reasons; call arguments are repaired and the turn recorded as
// gemini_response_to_anthropic does. For the rest it answers none before it has used an id,
// logged or recorded anything, and the caller takes that tree road: a "promptFeedback" (a
// blocked prompt), no non-empty "candidates" array, a first candidate without an object
// "content" holding a "parts" array, a "functionCall" that is not an object, an unknown
// finish reason, and the members by which proxy::is_final_answer_response reads an answer as one
// of another format ("choices", "stop_reason", "status", "object"). The answers it covers are
// never final answers.
//
// Where it answers, `text` is json::dump_compact of the tree road's message with `model`
// written in place of the upstream's, byte for byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/gemini/gemini_answer.hpp"

namespace tallowby::proxy::converters::gemini {

struct GeminiAnswerText {
  std::string text;
  // What the message's usage row reads of it: its "id", "model" (the upstream's, also when
  // `model` named another) and "usage", as the tree road's message holds them.
  json::Value row;
};

// `model`: the name written in place of the upstream's. `room`: about the size of the result (the
// answer's own size); from 16 KiB on it is taken at once.
std::optional<GeminiAnswerText> gemini_answer_to_anthropic_text(
    const json::Node& answer, const GeminiAnswerContext& ctx, DropTally& dropped,
    const std::optional<std::string>& model, std::size_t room = 0);

}  // namespace tallowby::proxy::converters::gemini
