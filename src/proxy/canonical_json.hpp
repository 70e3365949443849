#pragma once
// A stable text form of a JSON value (object members sorted by their UTF-8 bytes at every
// depth, no white space), its short SHA-256 fingerprint for debug lines, and the substring
// markers by which the streaming path recognises chunks carrying usage.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy {

std::string canonical_json(const json::Value& v);
// "absent" without a value, else 16 lower-case hex digits of the canonical text's SHA-256.
std::string canonical_json_hash(const json::Value* v);

bool responses_usage_marker(std::string_view chunk);
bool anthropic_usage_marker(std::string_view chunk);
bool gemini_usage_marker(std::string_view chunk);
bool chat_usage_marker(std::string_view chunk);

}  // namespace tallowby::proxy
