#include "proxy/canonical_json.hpp"

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/text_search.hpp"

namespace tallowby::proxy {
using core::contains_any;

std::string canonical_json(const json::Value& v) { return json::dump_sorted(v); }

std::string canonical_json_hash(const json::Value* v) {
  if (v == nullptr) {
    return "absent";
  }
  return core::fs::sha256_hex(canonical_json(*v)).substr(0, 16);
}

bool responses_usage_marker(std::string_view chunk) {
  return contains_any(chunk, {"\"response.completed\"", "\"response.incomplete\"",
                              "\"response.failed\"", "\"usage\""});
}
bool anthropic_usage_marker(std::string_view chunk) {
  return contains_any(chunk, {"\"message_start\"", "\"message_delta\""});
}
bool gemini_usage_marker(std::string_view chunk) {
  return contains_any(chunk, {"\"usageMetadata\"", "\"modelVersion\""});
}
bool chat_usage_marker(std::string_view chunk) { return contains_any(chunk, {"\"usage\""}); }

}  // namespace tallowby::proxy
