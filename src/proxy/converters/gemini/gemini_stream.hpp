#pragma once
// A streamed Gemini answer (server-sent events, one generateContent chunk each) as the
// Anthropic event stream: message_start, at most one text block fed as text arrives, one
// tool_use block per call at the end, message_delta and message_stop. Cumulative and
// incremental text both become deltas; the turn is recorded in the shadow store at the end.
// A push state machine without I/O or clock: the caller feeds upstream bytes, ends or fails the
// stream, and takes the complete events out, then the failure when there is one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/gemini/gemini_answer.hpp"

namespace tallowby::proxy {
class SseBuffer;
}

namespace tallowby::json {
class Node;
}

namespace tallowby::proxy::converters::gemini {

// "event: <name>\ndata: <compact JSON>\n\n"
std::string anthropic_sse_event(std::string_view name, const json::Value& data);

std::string_view gemini_stream_stop_reason(const std::optional<std::string>& finish_reason,
                                           bool has_calls, bool blocked);
// Folds one chunk's call records into the accumulated ones: the same id, or the same position
// over a made-up id, replaces (keeping the older signature when the new record has none);
// anything else is appended, with a made-up id when it has none.
void merge_call_records(std::vector<GeminiCallRecord>& calls, std::vector<GeminiCallRecord> chunk,
                        const CallIdSource& ids = {});
// The parts recorded for a streamed turn: the text (with its signature) first, then the calls.
std::vector<json::Value> shadow_parts_from_stream(const std::optional<std::string>& text,
                                                  const std::optional<std::string>& signature,
                                                  const std::vector<GeminiCallRecord>& calls);

class GeminiToAnthropicStream {
 public:
  explicit GeminiToAnthropicStream(GeminiAnswerContext ctx);
  ~GeminiToAnthropicStream();
  GeminiToAnthropicStream(const GeminiToAnthropicStream&) = delete;
  GeminiToAnthropicStream& operator=(const GeminiToAnthropicStream&) = delete;

  void feed(std::string_view bytes);
  // The upstream ended: closing events, and the turn recorded.
  void end();
  // The upstream failed: the stream ends with `text` as its failure, nothing recorded.
  void fail(std::string_view text);

  // Complete events produced so far, in order; the list is emptied.
  std::vector<std::string> take_events();
  // Set once the stream failed; no events follow it.
  const std::optional<std::string>& failure() const { return failure_; }
  bool finished() const { return finished_; }
  const DropTally& dropped() const { return dropped_; }

 private:
  // `args_texts`: per part of the first candidate, its call's args as text with their
  // accounted size (the chunk then lacks them).
  void handle_chunk(json::Value chunk,
                    std::vector<std::optional<std::pair<std::string, std::uint64_t>>> args_texts);
  // A chunk of plain text parts (the bulk of a stream) read where it stands, doing what
  // handle_chunk does with it; false, having done nothing, for a chunk with anything more.
  bool handle_text_chunk(const json::Node& chunk, std::string_view data);
  // A chunk made of the texts around the one text part of the last chunk handle_text_chunk
  // read, with another string between them: handled as that chunk with this text, without
  // parsing it. False, having done nothing, for any other text.
  bool handle_text_chunk_of_shape(std::string_view data);
  // The text of a chunk's parts: sent as the delta past what was sent before.
  void take_chunk_text(std::string_view text);
  void send_message_start(const json::Value* usage);
  void open_text_block();
  void emit(std::string_view name, const json::Value& data);
  void emit_text_delta(std::string_view text);
  bool over_limit();

  GeminiAnswerContext ctx_;
  std::unique_ptr<SseBuffer> sse_;
  std::optional<std::string> message_id_;
  std::optional<std::string> model_;
  bool message_started_ = false;
  std::string emitted_text_;
  std::optional<std::uint32_t> text_index_;
  std::uint32_t next_index_ = 0;
  std::set<std::uint32_t> started_blocks_;
  std::vector<GeminiCallRecord> calls_;
  std::size_t call_bytes_ = 0;  // the last chunk's call records, approximately
  std::optional<std::string> text_signature_;
  std::optional<json::Value> last_usage_;
  std::optional<std::string> finish_reason_;
  std::optional<std::string> blocked_;
  bool finished_ = false;
  std::optional<std::string> failure_;
  std::vector<std::string> events_;
  // The last text chunk of one part whose string was read where it stands: the text before and
  // after that string (quotes included), and what the chunk told besides its text.
  struct TextShape {
    std::string head, tail;
    bool thought = false;
    std::optional<std::string> finish_reason;
  };
  std::optional<TextShape> text_shape_;
  std::string shape_room_;  // an escaped string of such a chunk, unescaped (reused)
  DropTally dropped_;
};

}  // namespace tallowby::proxy::converters::gemini
