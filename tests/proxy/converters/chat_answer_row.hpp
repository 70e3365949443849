#pragma once
// The message members a Chat answer's usage row reads, as the tree road's message holds them:
// {"id", "model", "usage"}, built from what the one-pass writer keeps of them.

#include "core/json.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/chat_to_anthropic_doc.hpp"

namespace tallowby::proxy::converters {

inline json::Value chat_answer_row(const ChatAnswerText& answer) {
  return json::make_object({{"id", answer.id},
                            {"model", answer.upstream_model},
                            {"usage", anthropic_usage_value(answer.usage)}});
}

}  // namespace tallowby::proxy::converters
