#pragma once
// An Anthropic Messages event stream as the Responses event stream Codex expects. Two layers:
// `AnthropicStreamConverter` turns single Anthropic events into Responses events; the push
// machine `AnthropicToResponsesStream` is fed the upstream bytes, cuts them into events, decides
// how a stream that stops early or fails ends, and hands out complete event texts. Neither does
// I/O or keeps a clock. `anthropic_message_to_responses_events` replays a whole message as the
// events a stream would have produced.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "proxy/converters/chat_stream_to_anthropic.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/converters/codex_responses_sse.hpp"

namespace tallowby::json {
class Node;
}

namespace tallowby::proxy {
class SseBuffer;
}

namespace tallowby::proxy::converters {

using EventList = std::vector<std::string>;
class EventOutput;

// The message and the code ("type") of an error event or an error body.
struct AnthropicError {
  std::string message;
  std::optional<std::string> code;
};
AnthropicError anthropic_error_of(const json::Value& value);

class AnthropicStreamConverter {
 public:
  explicit AnthropicStreamConverter(ToolContext tools);

  EventList on_message_start(const json::Value& data);
  EventList on_content_block_start(const json::Value& data);
  // The same for a tool_use block whose input (a non-empty object) is left out of `data` and
  // given as text: a large input is then never held as a tree. `sorted`: the text is the
  // input's sorted text (its arguments as sent on), else its compact text.
  EventList on_content_block_start(const json::Value& data, std::string input_text, bool sorted);
  EventList on_content_block_delta(const json::Value& data);
  // The same read from the event's compact document (the usual event: no value is built).
  EventList on_content_block_delta(const json::Node& data);
  // The same read straight from the event's data when it is a delta in the form upstreams send
  // ({"type":"content_block_delta","index":N,"delta":{"type":T,F:"piece"}}, nothing more);
  // none for any other text, which the caller then parses.
  std::optional<EventList> on_plain_content_block_delta(std::string_view data);
  // The same appended to `out` (at most one event); false for a text not in that form, with
  // `out` untouched.
  bool append_plain_content_block_delta(std::string_view data, std::string& out);
  EventList on_content_block_stop(const json::Value& data);
  // The same with the events appended to `out`.
  void on_content_block_stop(const json::Value& data, EventOutput& out);
  void on_message_delta(const json::Value& data);
  // The terminal event (after closing the blocks still open); nothing once finished.
  EventList finish_response();
  // response.failed with the items finished so far; nothing once finished.
  EventList fail_response(std::string_view message, std::optional<std::string_view> code);

  // An answer item finished, or a text or tool block holding anything.
  bool has_stream_output() const;
  bool started() const { return started_; }
  bool finished() const { return finished_; }
  bool has_stop_reason() const { return stop_reason_.has_value(); }
  // The upstream ended without message_stop: close as cut by the token limit.
  void mark_truncated();
  // Bytes of text, thinking and arguments held for blocks.
  std::size_t kept_bytes() const { return kept_bytes_; }
  const ToolContext& tools() const { return tools_; }
  // The event texts it is given are well-formed UTF-8 (they come out of an SseBuffer): the
  // strings read in place are not checked again.
  void text_is_utf8() { utf8_known_ = true; }

 private:
  enum class Kind : std::uint8_t { Text, ToolUse, Thinking };
  struct Block {
    std::string item_id;
    std::string call_id;
    std::string name;
    std::string buffer;
    // Text and thinking: `buffer` as its JSON string is written, its opening quote included and
    // its closing one not yet: the texts of the start and of the deltas as their events wrote
    // them, one after the other (the escaped text of well-formed UTF-8 is its characters').
    std::string escaped;
    std::string initial_input;
    bool initial_input_sorted = false;  // already the canonical arguments text
    json::Value block;
    std::uint32_t output_index = 0;
    DeltaEvents deltas;  // of the item's text, summary or arguments
    Kind kind = Kind::Text;
    bool has_summary_part = false;
    bool sends_arguments = false;  // a tool block whose argument deltas are sent on
    bool closed = false;
  };

  struct FinishedItem {
    std::uint32_t index = 0;
    // Null for an item kept as its text alone (a message, a signed reasoning item): its tree is
    // read from `text` when asked for.
    json::Value item;
    std::string text;  // when not empty, `item`'s whole compact text
    bool answer = false;  // is_answer_item(item)
  };

  EventList start_events();
  // A delta of `type` for the block at `index`, with the member that carries its piece.
  EventList block_delta(std::optional<std::uint64_t> index, std::string_view type,
                        std::optional<std::string_view> field);
  // What block_delta keeps of the delta, and the writer of the event it sends on with `piece`;
  // null when it sends none.
  // `escaped`, when the block keeps its text written, is set to where the event's piece goes.
  const DeltaEvents* take_block_delta(std::optional<std::uint64_t> index, std::string_view type,
                                      std::optional<std::string_view> field,
                                      std::string*& escaped);
  struct PlainDelta {
    std::uint64_t index = 0;
    std::string_view type;
    std::string_view piece;  // in the data, or in piece_room_ when it held escapes
    std::string_view quoted;  // the piece's JSON text in the data, its quotes included
    bool as_read = false;     // `quoted` is written_as_read
  };
  std::optional<PlainDelta> read_plain_delta(std::string_view data);
  static void keep_written_piece(std::string_view event, std::size_t head_size,
                                 std::string& escaped);
  EventList start_block(const json::Value& data, std::optional<std::string> input_text,
                        bool sorted);
  // With `out`, `events` is empty and the events that can be are written straight into it
  // (the others go to `events`, which follow them).
  void close_block(Block& b, EventList& events, EventOutput* out = nullptr);
  bool is_custom_tool(std::string_view name) const;
  // The finished items in output order (a tool call without its arguments where its text is
  // kept).
  json::Value output_items() const;
  std::vector<const FinishedItem*> sorted_items() const;
  // The response's text up to its output's value (id, object, created_at, status, model), and
  // after it (its usage, then `extra` as member `extra_key` when given, and the closing brace).
  void append_response_head(std::string& out, std::string_view status) const;
  void append_response_tail(std::string& out, std::string_view extra_key,
                            const json::Value* extra) const;
  // The event `name` of the response of `status`, with each item's whole text as its output and
  // `extra` after its usage when given.
  std::string response_event(std::string_view name, std::string_view status,
                             std::string_view extra_key = {},
                             const json::Value* extra = nullptr) const;
  // `text`: the item's compact text, kept in place of its arguments (which can be large), so
  // that the final events are written from it rather than from a copy of the response.
  void finish_item(std::uint32_t index, json::Value item, std::string text = {});
  // An item kept as its compact text alone; `answer`: is_answer_item of its tree.
  void finish_written_item(std::uint32_t index, std::string text, bool answer);

  ToolContext tools_;
  std::string piece_room_;  // an escaped piece read in place, unescaped (reused)
  std::string response_id_ = "resp_tallowby";
  std::string model_;
  std::vector<FinishedItem> finished_items_;
  json::Value usage_ = json::Value::object();
  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, Block> blocks_;
  std::uint32_t next_output_index_ = 0;
  std::size_t kept_bytes_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool truncated_ = false;
  bool utf8_known_ = false;
};

// The events a stream converter has produced and not yet handed out, in order: small ones one
// after the other in one text (the open chunk), an event of kOwnChunkBytes or more in a chunk of
// its own, moved in rather than copied.
class EventOutput {
 public:
  static constexpr std::size_t kOwnChunkBytes = 64 * 1024;

  // The open chunk: an event appended to it is closed with end_event().
  std::string& text() { return text_; }
  void end_event() { ends_.push_back(text_.size()); }
  void push(std::string_view event) {
    text_.append(event);
    end_event();
  }
  void push(EventList events);
  // Events written around one text (`frames`), as push would take them written.
  void push_frames(const ClosingFrames& frames, std::string_view text);
  // Room for `bytes` in an open chunk that is empty.
  void reserve(std::size_t bytes) {
    if (text_.empty() && bytes > text_.capacity()) {
      text_.reserve(bytes);
    }
  }
  // The first chunk (empty when there is none); the open chunk comes last.
  std::string take_chunk();
  // Whether the chunk take_chunk gives next is the open one.
  bool at_open_chunk() const { return closed_.empty(); }
  bool empty() const { return closed_.empty() && text_.empty(); }
  // The events one string each; the output is emptied.
  EventList take_events();

 private:
  struct Chunk {
    std::string text;
    std::vector<std::size_t> ends;
  };
  std::deque<Chunk> closed_;
  std::string text_;
  std::vector<std::size_t> ends_;
};

// One event block of the upstream: the Responses events it gives and whether it ends the
// stream (an error event).
std::pair<EventList, bool> process_anthropic_sse_block(AnthropicStreamConverter& conv,
                                                       std::string_view block);
// The same with the events appended to `out`; answers whether the block ends the stream.
bool process_anthropic_sse_block(AnthropicStreamConverter& conv, std::string_view block,
                                 EventOutput& out);

// A whole Anthropic message as the Responses events of its stream.
EventList anthropic_message_to_responses_events(const json::Value& message,
                                                const ToolContext& tools);

// After leading white space, the text opens a JSON object or array.
bool looks_like_json_document(std::string_view text);

class AnthropicToResponsesStream {
 public:
  // `state_limit`: what the conversion may hold for the blocks of one answer.
  explicit AnthropicToResponsesStream(ToolContext tools,
                                      std::size_t state_limit = kConversionStateLimit);
  ~AnthropicToResponsesStream();
  AnthropicToResponsesStream(const AnthropicToResponsesStream&) = delete;
  AnthropicToResponsesStream& operator=(const AnthropicToResponsesStream&) = delete;

  void feed(std::string_view bytes);
  // The upstream body ended (without a failure).
  void end();
  // The upstream body failed with `text`.
  void fail(std::string_view text);

  // Complete events produced so far, in order; the list is emptied.
  EventList take_events();
  // The same events as text (what a byte stream sends), without a string per event: all of
  // them, or up to a large event, which a following call gives on its own; empty when none is
  // left.
  std::string take_output();
  // Nothing more will be produced.
  bool finished() const { return ended_ || conv_.finished(); }

 private:
  void send(EventList events);
  // One event of the upstream; true when nothing more is read after it.
  bool handle_block(std::string_view block, std::size_t fed);
  // Room for the next events after the last output (taking the output takes its room).
  void reserve_output(std::size_t fed);
  void end_of_stream();
  bool over_limit();

  // What the body is, told by its first byte that is not white space.
  enum class Body : std::uint8_t { Undecided, Events, Document };

  std::unique_ptr<SseBuffer> sse_;
  std::vector<std::string_view> sse_events_;  // the events of the bytes fed last
  AnthropicStreamConverter conv_;
  EventOutput out_;
  std::size_t output_hint_ = 0;  // the size of the last output taken: room for the next
  std::size_t state_limit_;
  Body body_ = Body::Undecided;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace tallowby::proxy::converters
