#pragma once
// Small, stateless JSON operations the Responses-facing conversions share with the Codex
// handlers: reasoning text of a Chat message or delta, the flat Chat name of a namespaced tool,
// and one normalised error object of an upstream error body. None fails.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// The reasoning text of a Chat message or stream delta: "reasoning_content", "reasoning" (a
// text, or the content/text/summary of an object), "reasoning_text", then "reasoning_details"
// (an object, an array whose texts are joined with a blank line, or a text).
std::optional<std::string> chat_reasoning_text(const json::Value& part);
// The text of one reasoning detail: text/content/summary, else its "parts" joined.
std::optional<std::string> reasoning_detail_text(const json::Value& detail);

// The first 8 bytes of the SHA-256 digest of the text, as 16 lower-case hex digits.
std::string short_text_hash(std::string_view text);

// namespace + "__" + name; above 64 bytes, the longest whole-character prefix of at most 46
// bytes followed by "__" and the short hash of the full name.
std::string namespaced_tool_name(std::string_view ns, std::string_view name);

// {"error": {"message", "type", "code", "param"}} of an upstream error body (absent: the empty
// answer's error). A message naming the input-token maximum gets "context_length_exceeded".
json::Value normalize_upstream_error(const json::Value* body);

}  // namespace tallowby::proxy::converters
