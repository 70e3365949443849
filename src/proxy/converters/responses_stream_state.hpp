#pragma once
// The state of one Responses-to-Anthropic stream conversion and the record-keeping its event
// handlers share: content-block keys, the Anthropic frames they all build, the record of text
// already streamed per text part, and the text parts held back while a hosted web search runs.
// Owned by ResponsesToAnthropicStream (responses_stream.hpp); used by one task at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::json {
class Node;
}

namespace tallowby::proxy::converters::responses_stream {

using Frames = std::vector<std::string>;
// (output_index, content_index) and (item_id, content_index).
using PositionHalf = std::pair<std::uint64_t, std::uint64_t>;
using IdHalf = std::pair<std::string, std::uint64_t>;

struct TextPartKey {
  std::optional<PositionHalf> position = std::nullopt;
  std::optional<IdHalf> id = std::nullopt;
  bool has_half() const { return position.has_value() || id.has_value(); }
};
// The key of the text part an event names (its "output_index", "item_id", "content_index").
TextPartKey text_part_key_of_event(const json::Value& event);

// Those members of an event, read from its value or straight from its compact document (each
// when it has the right kind: a non-negative integer, a string).
struct EventPlace {
  std::optional<std::uint64_t> content_index;
  std::optional<std::uint64_t> output_index;
  std::optional<std::string_view> item_id;
};
EventPlace event_place(const json::Value& event);
EventPlace event_place(const json::Node& event);
TextPartKey text_part_key_of(const EventPlace& place);

struct StreamedTextRow {
  std::string text;
  std::vector<PositionHalf> position_keys;
  std::vector<IdHalf> id_keys;
  bool closed = false;  // merged into an earlier row
};

// Text already streamed to the client, per text part.
struct StreamedText {
  std::optional<std::size_t> current_row;
  std::vector<StreamedTextRow> rows;
  std::string keyless_text;
  std::map<PositionHalf, std::size_t> row_by_position;
  std::map<IdHalf, std::size_t> row_by_id;
  bool keyless_after_row = false;

  std::optional<std::size_t> find_by_position(const PositionHalf& p) const;
  std::optional<std::size_t> find_by_id(const IdHalf& i) const;
  bool keys_conflict(const TextPartKey& key) const;
  // The row the key names; two rows named by one half each are merged into the earlier.
  std::optional<std::size_t> resolve(const TextPartKey& key);
  void register_keys(std::size_t row, const TextPartKey& key);
  std::size_t push_row(const TextPartKey& key);
  // What append_streamed_text does with the place's key when both its halves (those it has) are
  // the current row's: the text appended there. False, and nothing done, for any other place.
  bool append_to_current(const EventPlace& place, std::string_view text);
};

struct BufferedAnnotation {
  json::Value value;
  std::uint64_t char_offset = 0;  // characters of the text when it was added
  bool sent = false;
};

struct BufferedTextPart {
  std::string text;
  std::vector<BufferedAnnotation> annotations;
  std::vector<PositionHalf> position_keys;
  std::vector<IdHalf> id_keys;
  std::uint64_t emitted_len = 0;  // bytes already sent
  bool absorbed = false;
  bool keyless = false;
  bool has_delta = false;

  bool fully_sent() const;
};

// Text parts held back while a hosted web search runs, sent later with their citations.
struct BufferedText {
  std::optional<std::size_t> current_part;
  std::optional<std::size_t> last_keyless_part;
  std::vector<BufferedTextPart> parts;
  std::string unmatched_final_text;
  std::vector<BufferedAnnotation> unmatched_annotations;
  std::set<PositionHalf> finished_positions;
  std::set<IdHalf> finished_ids;

  // A live (existing, not absorbed) part at `index`, else null.
  BufferedTextPart* live(std::optional<std::size_t> index);
  std::optional<std::size_t> find_by_position(const PositionHalf& p) const;
  std::optional<std::size_t> find_by_id(const IdHalf& i) const;
  bool keys_conflict(const TextPartKey& key) const;
  std::optional<std::size_t> resolve(const TextPartKey& key);
  void register_keys(std::size_t index, const TextPartKey& key);
  std::size_t push_part(const TextPartKey& key, bool keyless);
  // What buffer_text_delta does with the place's key when the current part is the last, has
  // sent nothing, and holds every half the key has: the text appended there. False, and
  // nothing done, for any other place or state.
  bool append_to_current(const EventPlace& place, std::string_view text);
  void mark_sent(std::size_t index);
  // The text still owed for part `index` with its citations, marking the part sent.
  std::optional<std::string> flush_part(std::size_t index);
  // Every part's owed text, in part order.
  std::vector<std::string> flush_all();
  std::size_t held_bytes() const;

 private:
  void merge(std::size_t lo, std::size_t hi);
};

// The characters (code points) of well-formed UTF-8 text: its bytes that do not continue a
// sequence, counted sixteen at a time.
std::uint64_t text_chars(std::string_view text);

bool accepts_key(const BufferedTextPart& part, const TextPartKey& key);
// The part's text is empty, or one of the two texts starts with the other.
bool text_compatible(const BufferedTextPart& part, std::string_view text);
// Adds the annotation unless an equal one was added at the same text length.
void add_annotation(BufferedTextPart& part, const json::Value& value);
// The annotations of a Responses content part, each added.
void add_part_annotations(BufferedTextPart& part, const json::Value& content_part);
// Removes the annotations anchored within the first `chars` characters (all with `all`); the
// others move back by `chars`. Equal values are returned once.
std::vector<json::Value> take_annotations(std::vector<BufferedAnnotation>& list,
                                          std::uint64_t chars, bool all);
// A held part's text replaced by a final text, unless that would contradict what was sent.
void reconcile_text(BufferedTextPart& part, const std::string& final_text);

struct PendingMessageDelta {
  json::Value usage;
  std::optional<std::string> stop_reason;
  std::uint64_t web_search_requests = 0;
};

enum class SearchCallOutcome { recorded, over_limit, skip };

struct ResponsesStreamState {
  std::optional<std::uint64_t> web_search_max_uses;
  StreamedText streamed_text;
  BufferedText buffered_text;
  std::string web_search_tool_name;
  std::vector<std::string> web_search_ids;
  std::vector<json::Value> citation_sources;
  std::optional<std::string> message_id;
  std::optional<std::string> message_model;
  std::optional<std::string> overflow_search_id;
  std::optional<PendingMessageDelta> pending_message_delta;
  std::optional<std::uint32_t> keyless_text_block;
  std::optional<std::uint32_t> current_text_block;
  std::optional<std::uint32_t> current_tool_block;
  std::optional<std::uint32_t> keyless_reasoning_block;
  std::map<std::string, std::uint32_t, std::less<>> block_by_key;
  std::set<std::uint32_t> open_blocks;
  // Blocks the client has seen stopped: their indexes are never started again.
  std::set<std::uint32_t> stopped_blocks;
  std::map<std::string, std::uint32_t, std::less<>> tool_block_by_item_id;
  std::map<std::uint32_t, std::string> tool_name_by_block;
  std::map<std::uint32_t, std::string> tool_arguments_by_block;
  std::set<std::uint32_t> tool_blocks_with_deltas;
  std::map<std::string, std::uint32_t> search_block_by_id;
  std::map<std::uint32_t, std::string> search_id_by_block;
  std::map<std::string, std::uint32_t> result_block_by_search_id;
  std::set<std::string> seen_search_ids;
  std::set<std::string> completed_search_ids;
  std::map<std::string, std::vector<json::Value>> sources_by_search_id;
  std::map<std::string, json::Value> result_by_search_id;
  std::set<std::string> seen_citation_urls;
  std::map<std::string, std::uint32_t, std::less<>> reasoning_block_by_item_id;
  std::map<std::uint32_t, json::Value> reasoning_item_by_block;
  std::map<std::uint32_t, std::string> thinking_text_by_block;
  std::uint64_t web_search_requests = 0;
  std::uint32_t next_block_index = 0;
  bool web_search_tool_declared = false;
  bool message_start_sent = false;
  bool tool_use_seen = false;
  bool buffer_text_mode = false;
  bool content_seen = false;
  bool finished = false;
  // Output items of kinds the Anthropic stream cannot carry.
  DropTally dropped;

  std::uint32_t new_index() { return next_block_index++; }
};

// `tool_name` empty or absent: "web_search", and no tool declared.
ResponsesStreamState new_stream_state(std::optional<std::uint64_t> max_uses,
                                      const std::optional<std::string>& tool_name);

// Frames ("event: {type}\ndata: {json}\n\n").
std::string sse_frame(std::string_view name, const json::Value& data);
void ensure_message_start(ResponsesStreamState& s, Frames& out);
json::Value message_start_value(const std::string& id, const std::string& model, json::Value usage);
void text_block_events(std::uint32_t index, const std::string& text, Frames& out);
void web_search_result_block_events(std::uint32_t index, const std::string& tool_use_id,
                                    json::Value content, Frames& out);
std::string block_stop_frame(std::uint32_t index);
std::string block_start_frame(std::uint32_t index, json::Value content_block);
// The same for the blocks the conversion opens most, written directly: an empty text or
// thinking block; a tool_use block, or with `server` a server_tool_use block called directly.
std::string empty_block_start_frame(std::uint32_t index, bool thinking);
std::string tool_use_start_frame(std::uint32_t index, std::string_view id, std::string_view name,
                                 bool server);
// kind: "text_delta", "thinking_delta", "input_json_delta", "signature_delta".
std::string block_delta_frame(std::uint32_t index, std::string_view kind, std::string_view text);
void closing_message_events(std::uint64_t web_search_requests, bool tool_use, Frames& out);
std::string message_delta_event(const PendingMessageDelta& pending);
std::string message_stop_event();
const std::string& ping_event();
std::string error_event(std::string_view message, std::string_view type);
// (message, error type) of an upstream error event or failed response.
std::pair<std::string, std::string> upstream_error_of_event(const json::Value& event,
                                                            std::string_view default_message);
std::pair<std::string, std::string> upstream_error_of_event(const json::Node& event,
                                                            std::string_view default_message);
void reserve_result_block_index(ResponsesStreamState& s, const std::string& search_id);

std::optional<std::string> text_part_block_key(const json::Value& event);
std::optional<std::string> text_part_block_key(const EventPlace& place);
std::optional<std::string> reasoning_block_key(const json::Value& event, const json::Value& item);
std::optional<std::string> reasoning_block_key(const json::Node& event, const json::Node& item);
std::vector<std::string> web_search_block_keys(const json::Value& event, const json::Value& item);
std::vector<std::string> web_search_block_keys(const json::Node& event, const json::Node& item);

// The event's member when it is a non-negative integer.
std::optional<std::uint64_t> event_index(const json::Value& event, std::string_view key);
std::optional<std::uint64_t> event_index(const json::Node& event, std::string_view key);

}  // namespace tallowby::proxy::converters::responses_stream
