#pragma once
// An Anthropic Messages request, held as a compact document (core/json_doc.hpp), written as its
// Gemini generateContent body in one pass, every object's members in the order of their keys'
// bytes: byte for byte the text the proxy sends upstream for the tree conversion
// (json::dump_compact of finalize_upstream_body(anthropic_to_gemini_request(...))). No tree is
// built for the request or the result; values of the shadow store and tool results that may
// carry media are written through small trees of their own.
//
// It covers what the tree conversion takes: system prompts, texts, images and documents, tool
// calls and results, thinking and effort, replayed turns of the shadow store with their
// signatures, tools and their schemas, tool choice and the generation settings. It answers none
// where the tree conversion fails (the caller takes that road for its error) and where any
// member name it would write starts with "_" (the upstream filter of private parameters looks
// at those).
//
// `edited`: the same request as a tree whose "model", "thinking" and "output_config" (earlier
// steps may have changed them) stand in for the document's; everything else is the document's.
// `room`: about the size of the text, taken at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace tallowby::proxy::converters::gemini {

class GeminiShadowStore;

std::optional<std::string> anthropic_to_gemini_text(const json::Node& request,
                                                    GeminiShadowStore* store,
                                                    std::string_view provider_id,
                                                    const std::optional<std::string>& session_id,
                                                    const json::Value* edited = nullptr,
                                                    std::size_t room = 0);

}  // namespace tallowby::proxy::converters::gemini
