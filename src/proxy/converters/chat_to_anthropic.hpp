#pragma once
// A whole Chat Completions answer as the Anthropic message Claude Code expects, and the
// readers shared with the stream converter (data envelopes, thinking parts, usage).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::json {
class Sink;
}  // namespace tallowby::json

namespace tallowby::proxy::converters {

// The error is the conversion failure's fixed message ("No choices in response", "Empty
// choices array", "No message in choice"). With `requested_model` set, the answer carries it
// in place of the upstream's model name. Dropped answer parts are counted in `dropped`; tool
// arguments that do not parse become {} with a Warn line naming the tool and the byte count.
std::expected<json::Value, std::string> chat_response_to_anthropic(
    json::Value body, const std::optional<std::string>& requested_model, DropTally& dropped);

// Walks the parts of a Chat content array: text parts ("text", "output_text") with a non-empty
// text, refusal parts with a non-empty refusal, thinking parts with thinking text. Parts of
// other kinds (and refusals when `on_refusal` is null) are counted in `dropped`.
std::optional<std::string> thinking_text_of(const json::Value& part);
template <class OnText, class OnRefusal, class OnThinking>
void for_each_chat_content_part(const json::Value& content, OnText&& on_text,
                                OnRefusal&& on_refusal, OnThinking&& on_thinking,
                                DropTally& dropped) {
  for (const auto& part : content) {
    const std::string* type = json::find_string(part, "type");
    if (type == nullptr) {
      continue;
    }
    if (*type == "text" || *type == "output_text") {
      if (const std::string* t = json::find_string(part, "text"); t != nullptr && !t->empty()) {
        on_text(*t);
      }
    } else if (*type == "refusal" && !std::is_null_pointer_v<std::decay_t<OnRefusal>>) {
      if constexpr (!std::is_null_pointer_v<std::decay_t<OnRefusal>>) {
        const std::string* t = json::find_string(part, "refusal");
        if (t != nullptr && !t->empty()) {
          on_refusal(*t);
        }
      }
    } else if (*type == "thinking") {
      if (auto t = thinking_text_of(part)) {
        on_thinking(*t);
      }
    } else {
      dropped.add(*type);
    }
  }
}

bool is_data_envelope(const json::Value& v);
json::Value unwrap_data_envelope(json::Value v);
// The Anthropic stop reason of a Chat finish reason; none for one it has no mapping for, which
// map_finish_reason warns about (tagged `tag`) and answers "end_turn".
std::optional<std::string_view> known_stop_reason(std::string_view finish_reason);
std::optional<std::string> map_finish_reason(std::string_view finish_reason, std::string_view tag);

// The Anthropic usage object of a Chat `usage` value (cache reads and writes split off the
// prompt count; cache members only when not zero).
json::Value anthropic_usage_from_chat(const json::Value* usage);
// Its four counts, read from a value or from a document's node (the same for the same text), and
// the object made of them.
struct AnthropicUsageCounts {
  std::uint32_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
};
AnthropicUsageCounts anthropic_usage_counts(const json::Value* usage);
AnthropicUsageCounts anthropic_usage_counts(const json::Node* usage);
json::Value anthropic_usage_value(const AnthropicUsageCounts& counts);
// That object as the compact writer writes anthropic_usage_value(counts).
void write_anthropic_usage(json::Sink& out, const AnthropicUsageCounts& counts);

}  // namespace tallowby::proxy::converters
