#pragma once
// A Responses reasoning item carried inside an Anthropic thinking block: the item (its type,
// id, summary and encrypted content) travels in the block's signature as
// "tallowby-openai-reasoning-v1:" and unpadded base64url JSON, so the next request can hand it
// back to the provider. Written by the Responses answer conversions, read by the request
// conversion and the opaque-state repair.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "core/json_sink.hpp"

namespace tallowby::proxy::converters {

inline constexpr std::string_view kReasoningSignaturePrefix = "tallowby-openai-reasoning-v1:";

// A new object with those of "type", "id", "summary", "encrypted_content" the value has, in
// that order; a non-object gives {}.
json::Value reduce_reasoning_item(const json::Value& item);
// The same, the members moved out of an item the caller gives up.
json::Value reduce_reasoning_item(json::Value&& item);
// The signature of an item whose "type" is "reasoning"; none for anything else.
std::optional<std::string> reasoning_item_signature(const json::Value& item);
// The same read from the item's compact document (the same text).
std::optional<std::string> reasoning_item_signature(const json::Node& item);
// That signature written into `out` as a JSON string (what json::write_valid_string writes for
// it); false, with nothing written, for an item of another type.
bool write_reasoning_item_signature(json::Sink& out, const json::Node& item);
// The reduced reasoning item a signature carries: exact prefix, strict unpadded base64url, one
// JSON object of type "reasoning"; none otherwise.
std::optional<json::Value> decode_reasoning_signature(std::optional<std::string_view> text);
// The reasoning item of a "thinking" block's signature or a "redacted_thinking" block's data.
std::optional<json::Value> thinking_block_to_reasoning_item(const json::Value& block);

// The "summary_text"/"reasoning_text" texts of the item's summary, run together.
std::string reasoning_summary_text(const json::Value& item);
std::string reasoning_summary_text(const json::Node& item);
// A reasoning output item as a thinking block: with the signature when the item carries
// encrypted content (none when it cannot be built), without it when it has summary text only,
// none for an item with neither or of another type.
std::optional<json::Value> reasoning_item_to_thinking_block(const json::Value& item);

}  // namespace tallowby::proxy::converters
