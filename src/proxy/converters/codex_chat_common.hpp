#pragma once
// Small, stateless JSON operations the Responses-facing conversions share with the Codex
// handlers: reasoning text of a Chat message or delta, the flat Chat name of a namespaced tool,
// and one normalised error object of an upstream error body. None fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// The reasoning text of a Chat message or stream delta: "reasoning_content", "reasoning" (a
// text, or the content/text/summary of an object), "reasoning_text", then "reasoning_details"
// (an object, an array whose texts are joined with a blank line, or a text).
std::optional<std::string> chat_reasoning_text(const json::Value& part);
// The text of one reasoning detail: text/content/summary, else its "parts" joined.
std::optional<std::string> reasoning_detail_text(const json::Value& detail);

// The text of a Responses "reasoning" item: reasoning_content/content/text, else its summary
// (parts joined with a blank line, or a text).
std::optional<std::string> reasoning_item_text(const json::Value& item);
// Texts of summary parts (an object's "text", else its "content"; a string itself), empty ones
// left out.
std::vector<std::string> summary_part_texts(const json::Value& parts);
// Texts of content parts (an object's string "text"; a string itself), empty ones left out.
std::vector<std::string> content_part_texts(const json::Value& parts);
// Parts joined with one blank line.
std::string join_paragraphs(const std::vector<std::string>& parts);

// Adds the trimmed text to the message's "reasoning_content" (after a blank line when it
// already holds text). False, nothing changed, for a blank text.
bool append_reasoning_content(json::Value& message, std::string_view text);
// The same, taking the text over when it is already trimmed.
bool append_reasoning_taking(json::Value& message, std::string&& text);

// Sets the member `key` of an object: replaced in place when present, else appended. Unlike
// operator[], a key longer than the short-string room is allocated once, not twice.
json::Value& set_member(json::Value& object, std::string_view key, json::Value value);
// Frees what a value holds, leaves first: cheaper than the library's destructor, which moves
// every node through a stack of its own (allocated per value). Deeper than 64 levels the
// rest is left to that destructor.
void release_value(json::Value& v, int depth = 0);
// Sets "reasoning_content" to the trimmed text; false for none, a blank text or a non-object.
bool set_reasoning_content(json::Value& target, const std::optional<std::string>& text);
// The item's "extra_content" when it is an object with members.
const json::Value* extra_content_of(const json::Value& item);
// Copies the item's opaque provider data onto the Chat message or call being built.
bool copy_extra_content(json::Value& target, const json::Value& item);

// A Responses "function_call" item; "reasoning_content" follows only for a non-blank text, and
// "namespace" only for a non-empty namespace.
json::Value function_call_item(std::string id, std::string status, std::string call_id,
                               std::string name, std::string arguments,
                               const std::optional<std::string>& reasoning);
json::Value function_call_item_with_namespace(std::string id, std::string status,
                                              std::string call_id, std::string name,
                                              std::string arguments,
                                              const std::optional<std::string>& reasoning,
                                              const std::optional<std::string>& ns);
// The thinking texts of the "thinking" blocks, run together.
std::string concat_thinking_texts(const json::Value& blocks);

// Gemini 3 and later reject replayed tool calls without a thought signature: the first tool
// call of every assistant message after the last user message gets the skip placeholder when
// it has none. Gives the number of messages patched.
std::size_t fill_gemini_thought_signatures(json::Value& body);

// Argument texts as upstreams want them: "{}" for none or a blank text, JSON text in its
// canonical form (keys sorted, compact), anything else unchanged.
std::string tool_arguments_text(const json::Value* arguments);
std::string normalize_arguments_text(std::string_view text);
std::string canonicalize_arguments_text(std::string_view text);
// The canonical form of a JSON text (trimmed first); none for a text that is not JSON, which
// canonicalize_arguments_text keeps as it is.
std::optional<std::string> canonical_json_text(std::string_view text);

// The first 8 bytes of the SHA-256 digest of the text, as 16 lower-case hex digits.
std::string short_text_hash(std::string_view text);

// namespace + "__" + name; above 64 bytes, the longest whole-character prefix of at most 46
// bytes followed by "__" and the short hash of the full name.
std::string namespaced_tool_name(std::string_view ns, std::string_view name);

// {"error": {"message", "type", "code", "param"}} of an upstream error body (absent: the empty
// answer's error). A message naming the input-token maximum gets "context_length_exceeded".
json::Value normalize_upstream_error(const json::Value* body);

}  // namespace tallowby::proxy::converters
