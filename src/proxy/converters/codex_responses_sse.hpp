#pragma once
// The Responses API server-sent events the proxy writes itself, each as its complete text
// ("event: {name}\ndata: {json}\n\n"): the response-level events, the item, part and delta events
// and the short closing sequences the stream converters use when they answer a Responses tool
// from another wire format, and the failure event the Codex handlers end a stream with.
// Stateless; the caller keeps indexes, ids and accumulated texts. A message has one content part
// and a reasoning item one summary part, so content_index and summary_index are always 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy::converters {

// "event: {name}\ndata: {compact JSON}\n\n"; a value that cannot be written leaves the data empty.
std::string format_sse_event(std::string_view name, const json::Value& data);

// {"type": name, "response": response} framed as its event.
std::string response_created_event(json::Value response);
std::string response_in_progress_event(json::Value response);
std::string response_completed_event(json::Value response);
std::string response_incomplete_event(json::Value response);
std::string response_failed_event(json::Value response);
// response.created and response.in_progress of one response, which is written once for both.
std::vector<std::string> response_opening_events(const json::Value& response);
// The same of a response given as its compact text.
std::vector<std::string> response_opening_events_of_text(std::string_view response_json);
// {"type": name, "response": ...} framed, with the response given as its compact text, appended
// to `out`; and that event's size.
void append_response_event(std::string& out, std::string_view name, std::string_view response_json);
std::size_t response_event_size(std::string_view name, std::string_view response_json);
// The same event's text before its response.
void append_response_event_head(std::string& out, std::string_view name);
// A response as the stream converters' response tree is written, in two parts around its
// output's value: {"id", "object": "response", "created_at", "status", "model", "output": ...;
// then its usage (as its compact text), `extra` as member `extra_key` when given, and the closing
// brace.
void append_response_head(std::string& out, std::string_view id, std::uint64_t created_at,
                          std::string_view status, std::string_view model);
void append_response_tail(std::string& out, std::string_view usage_json,
                          std::string_view extra_key, const json::Value* extra);
// {"type": name, "response": response} framed, with the response's "output" member written as
// `output_json` (the compact text of its array) in place of its value: the items' texts, written
// once for their done events, are not written again.
std::string response_event_with_output(std::string_view name, const json::Value& response,
                                       std::string_view output_json);
// The same with the output array written by `write_output` (which appends exactly
// `output_size` bytes), for an output too large to be written twice.
std::string response_event_with_output(std::string_view name, const json::Value& response,
                                       std::size_t output_size,
                                       const std::function<void(std::string&)>& write_output);

// response.output_item.added / .done with the given item.
std::string output_item_added_event(std::uint32_t output_index, json::Value item);
std::string output_item_done_event(std::uint32_t output_index, json::Value item);
// The same events for an item already written (`item_json`, its compact text).
std::string output_item_added_event_of_text(std::uint32_t output_index,
                                            std::string_view item_json);
std::string output_item_done_event_of_text(std::uint32_t output_index, std::string_view item_json);
// response.output_item.added with an open (in-progress, empty) message or reasoning item.
std::string message_item_added_event(std::uint32_t output_index, std::string_view item_id);
std::string reasoning_item_added_event(std::uint32_t output_index, std::string_view item_id);

// The delta events of one item, which differ only in their delta: the part before it is
// written once, and each event() is the event the matching *_delta_event function writes.
enum class DeltaEventKind : std::uint8_t {
  OutputText,
  ReasoningSummaryText,
  FunctionArguments,
  CustomToolInput
};
class DeltaEvents {
 public:
  DeltaEvents() = default;
  DeltaEvents(DeltaEventKind kind, std::uint32_t output_index, std::string_view item_id);
  std::string event(std::string_view delta) const;
  // The same event appended to `out`, and about its size (the room the writer asks for).
  void append_to(std::string& out, std::string_view delta) const;
  // The same for a delta given as its JSON text as the string writer writes it (quotes
  // included).
  void append_quoted_to(std::string& out, std::string_view quoted) const {
    out.append(head_).append(quoted).append("}\n\n");
  }
  std::size_t size_hint(std::string_view delta) const { return head_.size() + delta.size() + 8; }
  // The bytes of an event before its delta's opening quote (and after its closing one, 3).
  std::size_t head_size() const { return head_.size(); }

 private:
  std::string head_;
};

std::string content_part_added_event(std::uint32_t output_index, std::string_view item_id);
std::string output_text_delta_event(std::uint32_t output_index, std::string_view item_id,
                                    std::string_view delta);
std::string reasoning_summary_part_added_event(std::uint32_t output_index,
                                               std::string_view item_id);
std::string reasoning_summary_text_delta_event(std::uint32_t output_index, std::string_view item_id,
                                               std::string_view delta);
std::string function_arguments_delta_event(std::uint32_t output_index, std::string_view item_id,
                                           std::string_view delta);
std::string function_arguments_done_event(std::uint32_t output_index, std::string_view item_id,
                                          std::string_view arguments);
struct ToolContext;
// The item of a call to a function (not a custom tool or a tool search), written from its parts
// as chat_tool_call_to_output_item's tree is written: `quoted_arguments` is the JSON string of
// the arguments, `quoted_reasoning` that of the trimmed reasoning (empty for none), `extra` an
// extra_content member or null. None when the call's tool is of another kind.
std::optional<std::string> function_call_item_text(const ToolContext& tools,
                                                   std::string_view item_id,
                                                   std::string_view status,
                                                   std::string_view call_id,
                                                   std::string_view chat_name,
                                                   std::string_view quoted_arguments,
                                                   std::string_view quoted_reasoning,
                                                   const json::Value* extra);
// The same with the arguments already written as a JSON string (`quoted`).
std::string function_arguments_done_event_of_text(std::uint32_t output_index,
                                                  std::string_view item_id,
                                                  std::string_view quoted);
std::string custom_tool_input_delta_event(std::uint32_t output_index, std::string_view item_id,
                                          std::string_view delta);
std::string custom_tool_input_done_event(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view input);

// A text escaped as a JSON string (quotes included), with room for exactly that: a long text
// repeated in several events is escaped once and spliced into each.
std::string quoted_text(std::string_view text);

// The completed message item and the done reasoning item (as the closing sequences below give
// them) of a text already quoted, appended to `out`, and their size.
void append_message_item(std::string& out, std::string_view item_id, std::string_view quoted);
std::size_t message_item_size(std::string_view item_id, std::string_view quoted);
void append_reasoning_item(std::string& out, std::string_view item_id, std::string_view quoted);
std::size_t reasoning_item_size(std::string_view item_id, std::string_view quoted);

// One event written around a long text given apart (a text quoted once for several events):
// `head`, the text, `tail`.
struct EventFrame {
  std::string head, tail;
  std::size_t size(std::string_view text) const { return head.size() + text.size() + tail.size(); }
};
// The frames of the closing events below, around the item's quoted text.
using ClosingFrames = std::array<EventFrame, 3>;
ClosingFrames message_closing_frames(std::uint32_t output_index, std::string_view item_id);
ClosingFrames reasoning_closing_frames(std::uint32_t output_index, std::string_view item_id);

// The closing events of output_text_done_events and reasoning_item_done_events below, written
// from the quoted text alone (no item is kept).
std::vector<std::string> message_closing_events(std::uint32_t output_index,
                                                std::string_view item_id, std::string_view quoted);
std::vector<std::string> reasoning_closing_events(std::uint32_t output_index,
                                                  std::string_view item_id,
                                                  std::string_view quoted);

// Closing sequences: the events in order and the finished item for the final response.
struct ClosedItem {
  std::vector<std::string> events;
  json::Value item;
  std::string item_json;  // `item` as the compact writer writes it
};
// response.output_text.done, response.content_part.done and response.output_item.done of the
// completed message item holding `text`.
ClosedItem output_text_done_events(std::uint32_t output_index, std::string_view item_id,
                                   std::string_view text);
// The same with `quoted`, the text as its JSON string is written (quotes included).
ClosedItem output_text_done_events(std::uint32_t output_index, std::string_view item_id,
                                   std::string_view text, std::string quoted);
// With `summary_events`, response.reasoning_summary_text.done and
// response.reasoning_summary_part.done first; always response.output_item.done with `item`.
ClosedItem reasoning_summary_done_events(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view text, json::Value item,
                                         bool summary_events);
// The same with `quoted`, the text as its JSON string is written (quotes included).
ClosedItem reasoning_summary_done_events(std::uint32_t output_index, std::string_view item_id,
                                         json::Value item, bool summary_events,
                                         std::string_view quoted);
// The same with the item already written (`item_json`, its compact text).
ClosedItem reasoning_summary_done_events(std::uint32_t output_index, std::string_view item_id,
                                         json::Value item, std::string item_json,
                                         bool summary_events, std::string_view quoted);
// The done reasoning item ({"id", "type", "summary": [one summary_text part]}, no status) and
// its three closing events.
ClosedItem reasoning_item_done_events(std::uint32_t output_index, std::string_view item_id,
                                      std::string_view text);

}  // namespace tallowby::proxy::converters
