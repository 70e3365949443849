#pragma once
// Codex's context compaction for upstreams other than the official one. Codex asks for a compact
// by ending `input` with a "compaction_trigger" item and keeps the "compaction" item it gets
// back, sending it again in later requests. Elsewhere the proxy emulates it with ordinary turns:
// the trigger becomes a user message with a fixed checkpoint prompt, the model's answer becomes a
// "compaction" item whose `encrypted_content` is the proxy's own marker (a plain-text envelope of
// the summary), and such items become readable hand-off messages again on the way out.
// Also the readers of message text and stop reasons the compaction and final-answer checks share.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy {
class SseBuffer;
}

namespace tallowby::proxy::rewriters {

// The prefix of the proxy's own compaction summaries in `encrypted_content`.
inline constexpr std::string_view kCompactionMarkerPrefix = "tallowby-compaction-v1:";
// The user text sent in place of a compaction trigger (426 bytes).
extern const std::string_view kCompactionPrompt;

// The item's `type` is exactly "compaction_trigger".
bool is_compaction_trigger(const json::Value& item);
// The body's `input` is an array holding a compaction trigger.
bool input_has_compaction_trigger(const json::Value& body);
// "compaction", "compaction_summary" or "context_compaction".
bool is_compaction_item(const json::Value& item);

// {"type": "message", "role": "user", "content": [{"type": "input_text", "text": text}]}.
json::Value compaction_input_item(std::string_view text);
// The prefix and the summary in URL-safe base64 without padding.
std::string build_compaction_marker(std::string_view summary);
// The summary behind the proxy's own marker (no padding, zero trailing bits, valid UTF-8).
std::optional<std::string> compaction_marker(std::string_view encrypted_content);
// {"type": "compaction", "id": "cmp_" + a random UUID, "encrypted_content": the marker}.
json::Value new_compaction_item(std::string_view summary);

// A non-empty `encrypted_content` text.
const std::string* item_encrypted_content(const json::Value& item);
// The summary of a compaction item carrying the proxy's own marker.
std::optional<std::string> own_compaction_summary(const json::Value& item);
// A user message carrying the hand-off preface and the summary.
json::Value compaction_handoff_item(std::string_view summary);
// For an item with `encrypted_content`: the hand-off text of the proxy's own summary, else a
// placeholder saying the summary cannot be read; none without content.
std::optional<std::string> compacted_history_placeholder(const json::Value& item);

// Rewrites a Responses request for an upstream that does not compact itself: the trigger becomes
// the checkpoint prompt (with tools switched off and no output format), the proxy's own
// compaction items become hand-off messages. Foreign compaction items stay. True when changed.
bool compaction_request_body(json::Value& body);

// The trimmed, non-empty output_text of message items, joined with a blank line.
std::string collect_message_text(const json::Value& items);
std::string item_output_text(const json::Value* item);
// "max_output_tokens", "content_filter", another reason trimmed and lower-cased, or none when the
// reason says the answer is complete.
std::optional<std::string> incomplete_reason_for(const std::optional<std::string>& reason);

// The upstream's Responses event stream of an emulated compaction turn, with its final answer
// turned into a compaction item: response.completed gains an output_item.done with the item
// first; an incomplete response becomes response.incomplete; no summary text fails the turn.
// Every other event passes through as received. A push converter without I/O.
class CompactionEventConverter {
 public:
  CompactionEventConverter();
  ~CompactionEventConverter();
  CompactionEventConverter(const CompactionEventConverter&) = delete;
  CompactionEventConverter& operator=(const CompactionEventConverter&) = delete;

  // An event above the SSE limit gives its error text; nothing further should be fed then.
  std::optional<std::string> feed(std::string_view bytes);
  // The upstream ended: a last unterminated block is converted.
  void end();
  // The framed events produced so far, in order; the list is emptied.
  std::vector<std::string> take_events();

  // One event block (without its separating blank line) as one or two framed events.
  std::vector<std::string> convert(std::string_view block);

 private:
  std::unique_ptr<SseBuffer> sse_;
  json::Value items_ = json::Value::array();
  std::uint64_t next_output_index_ = 0;
  std::vector<std::string> events_;
};

}  // namespace tallowby::proxy::rewriters
