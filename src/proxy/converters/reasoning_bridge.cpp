/*
 * Packs a reasoning item into a signature string and unpacks it again. Encoding keeps the members
 * named in kReasoningKeys, writes them as compact JSON and puts the base64url of that text after
 * the prefix. One encoder returns a string and the other writes into a sink; both must give the
 * same bytes. Decoding runs the steps backwards and ends in the same reduction. The thinking block
 * conversions sit on top, and nothing is kept between calls.
 */
#include "proxy/converters/reasoning_bridge.hpp"

#include <cstring>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/responses_stream_read.hpp"

namespace tallowby::proxy::converters {
namespace {

bool is_reasoning_item(const json::Value& item) {
  const std::string* type = json::find_string(item, "type");
  return type != nullptr && *type == "reasoning";
}

// The order here is the member order inside every signature. Both encoders and the in-order check
// of the moving reduce_reasoning_item walk this array, so reordering it changes the bytes written
// for the same item.
constexpr std::string_view kReasoningKeys[] = {"type", "id", "summary", "encrypted_content"};

namespace read = responses_stream::read;

template <class J>
std::optional<std::string> signature_of(const J& item) {
  if (read::string_of(item, "type") != "reasoning") {
    return std::nullopt;
  }
  // The compact text of reduce_reasoning_item(item), written from the item's own members. The
  // compact writer never fails (ill-formed text is written as U+FFFD).
  std::string reduced = "{";
  for (std::string_view key : kReasoningKeys) {
    if (const J* v = read::member(item, key)) {
      // More than the opening brace is there, so a member came before this one. Testing the size
      // rather than the key's position keeps commas right when keys are missing: type and summary
      // without id still get exactly one.
      if (reduced.size() > 1) {
        reduced += ',';
      }
      reduced += '"';
      reduced += key;  // plain ASCII: written as the writer writes it
      reduced += "\":";
      json::append_compact(reduced, *v);
    }
  }
  reduced += '}';
  std::string out(kReasoningSignaturePrefix);
  out += models::base64url_encode(reduced);
  return out;
}

template <class J>
std::string summary_text_of(const J& item) {
  std::string out;
  const J* summary = read::array_of(item, "summary");
  if (summary == nullptr) {
    return out;
  }
  for (const J& part : read::items(*summary)) {
    const auto type = read::string_of(part, "type");
    const auto text = read::string_of(part, "text");
    // A part of another type, or without a string text, is passed over and the rest still count.
    // Nothing goes between texts: "ab" and "cd" give "abcd".
    if (type && text && (*type == "summary_text" || *type == "reasoning_text")) {
      out += *text;
    }
  }
  return out;
}

}  // namespace

json::Value reduce_reasoning_item(const json::Value& item) {
  json::Value out = json::object_with_room(4);
  if (!item.is_object()) {
    return out;
  }
  for (std::string_view key : kReasoningKeys) {
    if (const json::Value* v = json::find_member(item, key)) {
      json::append_member(out, key, *v);
    }
  }
  return out;
}

json::Value reduce_reasoning_item(json::Value&& item) {
  if (item.is_object()) {
    // Already reduced (a signature written here): the members are some of the keys, in their
    // order, and the item is its own reduction.
    std::size_t next = 0;
    bool reduced = true;
    for (const auto& m : item.get_ref<const json::Value::object_t&>()) {
      while (next < std::size(kReasoningKeys) && kReasoningKeys[next] != m.first) {
        ++next;
      }
      if (next == std::size(kReasoningKeys)) {
        reduced = false;
        break;
      }
      ++next;
    }
    if (reduced) {
      return std::move(item);
    }
  }
  json::Value out = json::object_with_room(4);
  if (!item.is_object()) {
    return out;
  }
  for (std::string_view key : kReasoningKeys) {
    // The values are moved out one by one, so the item is left with emptied members and must not
    // be read afterwards.
    if (json::Value* v = json::find_member(item, key)) {
      json::append_member(out, key, std::move(*v));
    }
  }
  return out;
}

std::optional<std::string> reasoning_item_signature(const json::Value& item) {
  return signature_of(item);
}

std::optional<std::string> reasoning_item_signature(const json::Node& item) {
  return signature_of(item);
}

bool write_reasoning_item_signature(json::Sink& out, const json::Node& item) {
  if (read::string_of(item, "type") != "reasoning") {
    return false;
  }
  // The prefix and base64url need no escape. The reduced item's compact text is written first
  // where its base64 goes, as scratch; the base64 is written after it and moved over it.
  out.put('"');
  out.put(kReasoningSignaturePrefix);
  // Kept as an offset, since a pointer would go stale if the sink's buffer moved while the members
  // are written.
  const std::size_t reduced_at = out.used();
  out.put('{');
  for (std::string_view key : kReasoningKeys) {
    if (const json::Node* v = read::member(item, key)) {
      if (out.used() > reduced_at + 1) {
        out.put(',');
      }
      out.put('"');
      out.put(key);
      out.put("\":");
      json::write_compact(out, *v);
    }
  }
  out.put('}');
  const std::size_t reduced_size = out.used() - reduced_at;
  const std::size_t encoded_size = models::base64url_encoded_size(reduced_size);
  char* const encoded = out.room(encoded_size + 1);
  // Taken only after room(), the last call that may grow the buffer before both pointers are used.
  char* const reduced = out.data() + reduced_at;
  models::base64url_encode_to(std::string_view(reduced, reduced_size), encoded);
  // The base64 is longer than the JSON it replaces, so the two ranges overlap and memcpy would not
  // do. With only a type, the JSON is 20 bytes and its base64 27: bytes 20 to 46 move to 0 to 26.
  std::memmove(reduced, encoded, encoded_size);
  // Cuts off what remains of the scratch after the moved base64, so the closing quote lands right
  // behind it.
  out.truncate(reduced_at + encoded_size);
  out.put('"');
  return true;
}

std::optional<json::Value> decode_reasoning_signature(std::optional<std::string_view> text) {
  if (!text || !text->starts_with(kReasoningSignaturePrefix)) {
    return std::nullopt;
  }
  auto bytes = models::base64url_decode_unpadded(text->substr(kReasoningSignaturePrefix.size()));
  if (!bytes) {
    return std::nullopt;
  }
  auto parsed = json::parse(*bytes);
  if (!parsed || !is_reasoning_item(*parsed)) {
    return std::nullopt;
  }
  // Reduced again because the decoded JSON may hold other members; one already in key order is
  // handed on without being rebuilt.
  return reduce_reasoning_item(std::move(*parsed));
}

std::optional<json::Value> thinking_block_to_reasoning_item(const json::Value& block) {
  const std::string* type = json::find_string(block, "type");
  if (type == nullptr) {
    return std::nullopt;
  }
  std::string_view member;
  if (*type == "thinking") {
    member = "signature";
  } else if (*type == "redacted_thinking") {
    member = "data";
  } else {
    return std::nullopt;
  }
  const std::string* text = json::find_string(block, member);
  if (text == nullptr) {
    return std::nullopt;
  }
  // A signature without the prefix, such as one a provider made itself, gives none here.
  return decode_reasoning_signature(*text);
}

std::string reasoning_summary_text(const json::Value& item) { return summary_text_of(item); }

std::string reasoning_summary_text(const json::Node& item) { return summary_text_of(item); }

std::optional<json::Value> reasoning_item_to_thinking_block(const json::Value& item) {
  if (!is_reasoning_item(item)) {
    return std::nullopt;
  }
  std::string text = reasoning_summary_text(item);
  const std::string* encrypted = json::find_string(item, "encrypted_content");
  // Empty encrypted content counts as absent, so such an item falls through to the summary-only
  // block.
  if (encrypted != nullptr && !encrypted->empty()) {
    auto signature = reasoning_item_signature(item);
    if (!signature) {
      return std::nullopt;
    }
    // The thinking text may be empty here. It is a copy for the reader of the block: the way back
    // takes the item from the signature alone.
    return json::make_object({{"type", "thinking"},
                              {"thinking", std::move(text)},
                              {"signature", std::move(*signature)}});
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // With no signature, thinking_block_to_reasoning_item gives none for this block, so the item
  // cannot be restored from it.
  return json::make_object({{"type", "thinking"}, {"thinking", std::move(text)}});
}

}  // namespace tallowby::proxy::converters
