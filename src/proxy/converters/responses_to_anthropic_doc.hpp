#pragma once
// A whole OpenAI Responses answer, held as a compact document (core/json_doc.hpp), written as
// the Anthropic message Claude Code expects in one pass: no tree is built for the answer or for
// the message. It covers the answers Responses upstreams give (reasoning with or without its
// signature, texts with their citations, refusals, function calls, hosted searches under the
// client's max_uses, incomplete answers, every usage shape); for the rest it answers none and
// the caller takes the tree road (responses_to_anthropic), which fails or warns about those: an
// answer that is not an object or has no "output" array, a failed or cancelled answer, an
// error envelope, output items of a kind the tree road drops, function call arguments that do
// not parse as an object, and an answer with "choices" or "stop_reason" members (read as
// another format by the final-answer test).
//
// Where it answers, `text` is json::dump_compact(responses_to_anthropic(answer, ...)) byte for
// byte, with `model` written in place of the upstream's model when given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace tallowby::proxy::converters {

// The message text, what its usage row reads of it and its end-of-turn facts.
struct ResponsesAnswerText {
  std::string text;
  // The message's "id", "model" (the upstream's, also when `model` named another) and "usage"
  // (its counts and server tool use), as the tree road's message holds them.
  json::Value row;
  // The message's stop_reason is "end_turn".
  bool end_turn = false;
  // proxy::is_final_answer_response of the upstream answer.
  bool final_answer = false;
};

// `web_search_tool_name` and `max_uses` as responses_to_anthropic takes them. `model`: the name
// written in place of the upstream's. `room`: about the size of the result (the answer's own
// size); from 16 KiB on it is taken at once.
std::optional<ResponsesAnswerText> responses_answer_to_anthropic_text(
    const json::Node& answer, const std::optional<std::string>& web_search_tool_name,
    std::optional<std::uint64_t> max_uses, const std::optional<std::string>& model,
    std::size_t room = 0);

}  // namespace tallowby::proxy::converters
