/*
 * Turns a JSON value into sorted text and shortens its SHA-256 to a hex label, so values that
 * differ only in member order share a label. Separately, it holds one list of quoted words per
 * wire format. A format's yes/no test and its position search read the same list, so a word added
 * there changes both.
 */
#include "proxy/canonical_json.hpp"

#include "core/crypto.hpp"
#include "core/json_members.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy {
namespace {

const QuotedWords& responses_markers() {
  static const QuotedWords kWords{"response.completed", "response.incomplete", "response.failed",
                                  "usage"};
  return kWords;
}
const QuotedWords& anthropic_markers() {
  static const QuotedWords kWords{"message_start", "message_delta"};
  return kWords;
}
const QuotedWords& gemini_markers() {
  static const QuotedWords kWords{"usageMetadata", "modelVersion"};
  return kWords;
}
const QuotedWords& chat_markers() {
  static const QuotedWords kWords{"usage"};
  return kWords;
}

}  // namespace

std::string canonical_json(const json::Value& v) { return json::dump_sorted(v); }

std::string short_hex(std::span<const std::uint8_t> bytes) {
  // Clamped because `first` must not ask for more bytes than the span has; a 32-byte digest gives
  // 16 digits, a 3-byte span would give 6.
  return core::crypto::hex_lower(bytes.first(std::min<std::size_t>(bytes.size(), 8)));
}

std::string canonical_json_hash(const json::Value* v) {
  // Null means that no value exists; a JSON null is a value and gets the hash of its own text.
  if (v == nullptr) {
    return "absent";
  }
  const core::crypto::Sha256Digest digest = core::crypto::sha256(canonical_json(*v));
  return short_hex(digest);
}

bool responses_usage_marker(std::string_view chunk) { return responses_markers().found_in(chunk); }
bool anthropic_usage_marker(std::string_view chunk) { return anthropic_markers().found_in(chunk); }
bool gemini_usage_marker(std::string_view chunk) { return gemini_markers().found_in(chunk); }
bool chat_usage_marker(std::string_view chunk) { return chat_markers().found_in(chunk); }

std::size_t find_responses_usage_marker(std::string_view text, std::size_t from) {
  return responses_markers().find_in(text, from);
}
std::size_t find_anthropic_usage_marker(std::string_view text, std::size_t from) {
  return anthropic_markers().find_in(text, from);
}
std::size_t find_gemini_usage_marker(std::string_view text, std::size_t from) {
  return gemini_markers().find_in(text, from);
}
std::size_t find_chat_usage_marker(std::string_view text, std::size_t from) {
  return chat_markers().find_in(text, from);
}

}  // namespace tallowby::proxy
