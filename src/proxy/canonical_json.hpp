#pragma once
// A stable text form of a JSON value (object members sorted by their UTF-8 bytes at every
// depth, no white space) and its short SHA-256 fingerprint for debug lines; and the four usage
// markers that tell the stream processing which streamed chunks carry usage or a final answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy {

std::string canonical_json(const json::Value& v);
// "absent" without a value, else short_hex of the canonical text's SHA-256.
std::string canonical_json_hash(const json::Value* v);
// The first eight bytes (at least eight are given) as sixteen lower-case hexadecimal digits.
std::string short_hex(std::span<const std::uint8_t> bytes);

// Whether a chunk holds one of its wire format's markers, the quoted words (quotes included)
// searched as plain case-sensitive text:
//   Responses events  "response.completed", "response.incomplete", "response.failed", "usage"
//   Anthropic events  "message_start", "message_delta"
//   Gemini stream     "usageMetadata", "modelVersion"
//   Chat chunks       "usage"
bool responses_usage_marker(std::string_view chunk);
bool anthropic_usage_marker(std::string_view chunk);
bool gemini_usage_marker(std::string_view chunk);
bool chat_usage_marker(std::string_view chunk);
// Where the first of those markers at or after `from` starts (its opening quote), or npos: one
// search over a run of events answers each marker test in turn.
std::size_t find_responses_usage_marker(std::string_view text, std::size_t from);
std::size_t find_anthropic_usage_marker(std::string_view text, std::size_t from);
std::size_t find_gemini_usage_marker(std::string_view text, std::size_t from);
std::size_t find_chat_usage_marker(std::string_view text, std::size_t from);

}  // namespace tallowby::proxy
