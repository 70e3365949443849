#pragma once
// The streamed Chat Completions answer (SSE chunks) as the Anthropic event stream Claude Code
// expects. A push state machine without I/O or clock: the caller feeds upstream bytes, ends or
// fails the stream, and takes the complete Anthropic events (one SSE text each) out.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_members.hpp"
#include "proxy/converters/chat_stream_chunk.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/inline_think.hpp"

namespace tallowby::proxy {
class SseBuffer;
}

namespace tallowby::proxy::converters {

// One Anthropic content_block_delta frame appended to `out`, written straight from its parts
// (deltas are the bulk of a stream): the delta's `type` ("text_delta", "thinking_delta",
// "input_json_delta", "signature_delta") and its piece in the member `field`, in the order and
// escaping the event's value would be written with.
void append_block_delta_frame(std::string& out, std::uint32_t index, std::string_view type,
                              std::string_view field, std::string_view piece);
// The same frame after its head `head` (as append_block_delta_head writes it), with the piece
// given as JSON text to copy as it stands (`written`, quotes included): the three copied in one
// step. A string too small grows as an append grows it (to twice its room at least), and the
// size returned is the frame's end, not the room the call hands over.
inline void append_written_delta_frame(std::string& out, std::string_view head,
                                       std::string_view written) {
  constexpr std::string_view kTail = "}}\n\n";
  const std::size_t from = out.size();
  const std::size_t size = from + head.size() + written.size() + kTail.size();
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    o += from;
    std::memcpy(o, head.data(), head.size());
    o += head.size();
    std::memcpy(o, written.data(), written.size());
    std::memcpy(o + written.size(), kTail.data(), kTail.size());
    return size;
  });
}

// The member that carries a content_block_delta's piece, by the delta's type; empty for a type
// that is none of the four.
std::string_view block_delta_field(std::string_view type);

// What one conversion may hold back (undecided text, arguments of calls not yet started).
inline constexpr std::size_t kConversionStateLimit = 64ull * 1024 * 1024;

class ChatToAnthropicStream {
 public:
  // With `requested_model` set, `message_start` names it in place of the upstream's model.
  explicit ChatToAnthropicStream(std::optional<std::string> requested_model = std::nullopt);
  ~ChatToAnthropicStream();
  ChatToAnthropicStream(const ChatToAnthropicStream&) = delete;
  ChatToAnthropicStream& operator=(const ChatToAnthropicStream&) = delete;

  void feed(std::string_view bytes);
  // The upstream body ended (without a failure).
  void end();
  // The upstream body failed with `text`.
  void fail(std::string_view text);

  // Complete events produced so far, in order; the list is emptied.
  std::vector<std::string> take_events();
  // The same events as one text (what a byte stream sends), without a string per event.
  std::string take_output();
  // Whether events wait to be taken.
  bool has_output() const { return !out_.empty(); }
  bool finished() const { return finished_; }
  // Bytes held back by the conversion (not counting the SSE framing buffer).
  std::size_t kept_bytes() const;
  const DropTally& dropped() const { return dropped_; }

 private:
  struct ToolCall {
    std::string id;
    std::string name;
    std::string pending_arguments;
    std::uint64_t whitespace_run = 0;
    std::optional<std::uint32_t> block_index;
    bool aborted = false;
  };

  void handle_data(std::string_view payload);
  // `tree` is the parsed chunk, or null for a chunk read without one; `usage`, the counts of the
  // chunk's usage object when it has one.
  void handle_chunk(const ChatChunk& chunk, const json::Value* tree,
                    const std::optional<AnthropicUsageCounts>& usage);
  // A chunk the plain reader leaves whose choices are an empty array (the usage chunk that ends
  // a stream), read as a document: false, with nothing done, for any other text.
  bool handle_chunk_without_choices(std::string_view payload);
  void handle_tool_calls(const std::vector<ChatToolCallDelta>& calls);
  void handle_finish(const std::string& reason, const std::optional<AnthropicUsageCounts>& usage);
  void emit_message_start(const AnthropicUsageCounts& usage);
  void done();
  enum class DeltaKind { Text, Thinking, InputJson };
  // Room for the next events after the last output (taking the output takes its room).
  void reserve_output(std::size_t fed);
  void emit(const json::Value& event);
  void emit_delta(DeltaKind kind, std::uint32_t index, std::string_view text);
  void emit_block_stop(std::uint32_t index);
  void emit_content(bool thinking, std::string_view text);
  void emit_split(const InlineThinkOutput& out);
  void flush_splitter();
  void close_current();
  void close_all_blocks();
  void start_tool(std::uint32_t upstream_index, ToolCall& call);
  void send_message_delta();
  void emit_message_stop();
  void send_error(std::string_view message);
  bool over_limit();

  std::unique_ptr<SseBuffer> sse_;
  std::vector<std::string_view> sse_events_;  // the events of the bytes fed last
  std::optional<std::string> requested_model_;
  InlineThinkParser think_;
  std::string message_id_;
  std::string model_;
  std::optional<AnthropicUsageCounts> latest_usage_;
  bool pending_delta_ = false;
  std::string pending_stop_;
  std::optional<AnthropicUsageCounts> pending_usage_;
  std::optional<bool> current_thinking_;  // kind of the open text or thinking block
  std::uint32_t current_index_ = 0;
  std::uint32_t next_index_ = 0;
  std::map<std::uint32_t, ToolCall> tools_;
  std::set<std::uint32_t> open_tool_blocks_;
  std::size_t pending_bytes_ = 0;
  bool message_start_sent_ = false;
  bool finish_handled_ = false;
  bool finished_ = false;
  // The events produced and not yet taken, one after the other, and where each ends.
  std::string out_;
  std::vector<std::size_t> event_ends_;
  std::size_t output_hint_ = 0;  // the size of the last output taken: room for the next
  // The head of the last delta frame written (up to its piece), for its index and kind.
  std::string delta_head_;
  std::uint32_t delta_head_index_ = 0;
  DeltaKind delta_head_kind_ = DeltaKind::Text;
  ChatChunk chunk_;  // the plain chunk being handled; its lists keep their room
  std::string_view chunk_text_;  // while a plain chunk is handled, its text
  ChatChunkScratch chunk_scratch_;
  DropTally dropped_;
};

}  // namespace tallowby::proxy::converters
