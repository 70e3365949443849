#pragma once
// The streamed Chat Completions answer (SSE chunks) as the Responses event stream Codex expects:
// response.created and response.in_progress, item, part and delta events for reasoning, answer
// text and tool calls, and exactly one terminal event (completed, incomplete or failed). A
// compaction turn ends with a compaction item made of the answer text. A push state machine
// without I/O or clock: the caller feeds upstream bytes, ends or fails the stream, and takes the
// complete events (one SSE text each) out. It never fails otherwise: every failure becomes one
// response.failed event, after which nothing more is produced.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "proxy/converters/chat_stream_chunk.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/converters/inline_think.hpp"

namespace tallowby::proxy {
class SseBuffer;
}

namespace tallowby::proxy::converters {

// Consecutive white-space characters after which a tool call's streamed arguments are cut off
// (some upstreams stream white space without end).
inline constexpr std::uint64_t kArgumentWhitespaceLimit = 500;
// Text one stream may accumulate (answer, reasoning, arguments, held-back think text).
inline constexpr std::size_t kResponsesStreamTextLimit = 64ull * 1024 * 1024;
// Events joined into one chunk up to this size (the server writes each chunk on its own).
inline constexpr std::size_t kJoinedEventBytes = 64 * 1024;

class ChatToResponsesStream {
 public:
  explicit ChatToResponsesStream(ToolContext tools);
  ~ChatToResponsesStream();
  ChatToResponsesStream(const ChatToResponsesStream&) = delete;
  ChatToResponsesStream& operator=(const ChatToResponsesStream&) = delete;

  void feed(std::string_view bytes);
  // The upstream body ended (without a failure).
  void end();
  // The upstream body failed with `text` (the transport's error).
  void fail(std::string_view text);

  // Complete events produced so far, in order; the list is emptied.
  std::vector<std::string> take_events();
  // The same events joined into chunks (what a byte stream sends): consecutive ones up to
  // kJoinedEventBytes share one text, a larger one stands alone, uncopied.
  std::vector<std::string> take_chunks();
  // No event will follow (a terminal event was produced, or the stream was told to stop).
  bool finished() const { return stopped_; }
  // Bytes of text the conversion holds (answer, reasoning, arguments, undecided think text).
  std::size_t kept_bytes() const;

 private:
  struct ToolCall {
    std::string item_id;
    std::string call_id;
    std::string name;
    std::string arguments;
    std::string reasoning_content;  // only ever grows
    // The JSON string of the trimmed reasoning_content (empty when that is empty), for the
    // reasoning_content of that size.
    std::string reasoning_quoted;
    std::size_t reasoning_quoted_for = 0;
    std::optional<json::Value> extra_content;
    std::optional<std::uint32_t> output_index;
    DeltaEvents argument_deltas;  // once added, until done
    std::uint64_t whitespace_run = 0;
    bool arguments_cut = false;
    bool added = false;
    bool done = false;
  };

  void push_event(std::string event);
  // With `escaped`, the delta's JSON text without its quotes is appended to it as well.
  void push_delta(const DeltaEvents& deltas, std::string_view text,
                  std::string* escaped = nullptr);
  // The chunk an event of about `bytes` joins.
  std::string& chunk_for(std::size_t bytes);
  // Room in the open chunk for about `bytes` of events more (within its joined room).
  void reserve_events(std::size_t bytes);
  void handle_block(std::string_view block);
  // `tree` is the parsed chunk, or null for a plain chunk read without one.
  void process_chunk(const ChatChunk& chunk, const json::Value* tree);
  void handle_tool_calls(const std::vector<ChatToolCallDelta>& calls);
  void append_fragment(ToolCall& call, const std::string& fragment);
  void open_pending_tool_calls();
  void push_reasoning_delta(std::string_view text);
  void append_reasoning_to_open_tool_calls(std::string_view text);
  void close_message_item();
  // Closes the items still open when the response fails.
  void close_items_as_cut();
  void close_reasoning_item();
  void apply_think_split(InlineThinkOutput split);
  // Answer text after the think split.
  void apply_content(std::string_view content);
  void ensure_response_created();
  bool has_visible_output() const;
  bool is_custom(const std::string& name) const;
  // The closed items in output order, appended to `out` as the compact text of their array, and
  // that text's size.
  void write_output(std::string& out) const;
  std::size_t output_size() const;
  // A terminal event: the response of `status` with the closed items as its output, and `extra`
  // after its usage when given.
  void push_terminal(std::string_view name, std::string_view status,
                     std::string_view extra_key = {}, const json::Value* extra = nullptr);
  // The closing events of an item, written around its quoted text where they go.
  void push_closing_events(const ClosingFrames& frames, std::string_view quoted);
  // An event of exactly `size` bytes, written by `write` (which appends it) where it goes.
  template <class Write>
  void push_written_event(std::size_t size, const Write& write);
  void finish();
  void finish_compaction();
  void fail_stream(std::string_view message, std::string_view type);
  void fail_with_error(json::Value error);
  bool over_limit();
  void add_output(std::uint32_t index, const json::Value& item, std::string item_json);
  // A function call's item, written from its parts.
  void add_function_call_output(std::uint32_t index, std::string item_json);
  // response.output_item.added with the call's open item.
  void push_tool_call_added(ToolCall& call);
  std::string_view quoted_reasoning(ToolCall& call);

  std::unique_ptr<SseBuffer> sse_;
  std::vector<std::string_view> sse_events_;  // the events of the bytes fed last
  ToolContext tools_;
  std::string response_id_ = "resp_tallowby";
  std::optional<std::string> upstream_id_;  // the chunk id response_id_ was made from
  std::string model_;
  std::uint64_t created_at_ = 0;
  std::optional<std::string> finish_reason_;
  std::optional<json::Value> usage_;

  std::string message_item_id_;
  DeltaEvents message_deltas_;
  // The answer text as its JSON string is written, opening quote included and closing quote not
  // yet (every piece is well-formed UTF-8, whose escaped text is its characters' escaped
  // texts one after the other): its deltas' texts joined. Its bytes, and whether any piece was
  // not all white space.
  std::string message_escaped_;
  std::size_t message_bytes_ = 0;
  bool message_visible_ = false;
  std::optional<std::uint32_t> message_output_index_;
  bool message_started_ = false;
  bool message_done_ = false;

  std::string reasoning_item_id_;
  DeltaEvents reasoning_deltas_;
  std::string reasoning_text_;
  // The trimmed reasoning_text_ of that size as a JSON string: tool calls take it as theirs.
  std::string snapshot_quoted_;
  std::size_t snapshot_quoted_for_ = std::string::npos;
  std::string reasoning_escaped_;  // as message_escaped_, for the reasoning text
  std::optional<std::uint32_t> reasoning_output_index_;
  bool reasoning_started_ = false;
  bool reasoning_done_ = false;

  InlineThinkParser think_;
  // A closed item, in closing order. The message and the reasoning item are written from their
  // one quoted text when needed (their texts can be long); other items keep their compact text.
  struct OutputItem {
    enum class Kind : std::uint8_t { Message, Reasoning, Written };
    std::uint32_t index = 0;
    Kind kind = Kind::Written;
    bool answer = false;     // the item answers the turn (is_answer_item)
    bool tool_call = false;  // a function, custom tool or tool search call
    std::string json;        // Written: the item's compact text
  };
  std::vector<OutputItem> output_;
  std::string message_quoted_;    // the closed message's text, quoted once for all its repeats
  std::string reasoning_quoted_;  // the same for the closed reasoning item
  std::map<std::uint64_t, ToolCall> tool_calls_;
  std::uint64_t next_tool_to_add_ = 0;
  std::uint64_t dropped_tool_calls_ = 0;
  std::uint32_t next_output_index_ = 0;
  std::size_t argument_bytes_ = 0;
  bool created_sent_ = false;
  bool terminal_ = false;
  bool stopped_ = false;
  // The events produced and not yet taken, joined into chunks, and where each event ends
  // (counted over all chunks).
  std::vector<std::string> chunks_;
  std::vector<std::size_t> event_ends_;
  std::size_t produced_ = 0;
  std::string data_scratch_;  // a block's data lines joined, when it has several
  std::size_t fed_ = 0;         // the bytes of the last feed
  std::size_t taken_ = 0;       // the bytes of the last chunks taken
  ChatChunk chunk_;           // the plain chunk being handled; its lists keep their room
  std::string_view chunk_text_;  // while a plain chunk is handled, its text
  ChatChunkScratch chunk_scratch_;
};

}  // namespace tallowby::proxy::converters
