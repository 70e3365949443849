#pragma once
// The event handlers of the Responses-to-Anthropic stream conversion: each reads one upstream
// event, changes the stream's state and appends the Anthropic frames it produces. The driver
// (responses_stream.hpp) calls dispatch_responses_event once per event and
// handle_upstream_end when the upstream ends unfinished; the rest is shared between them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/converters/responses_stream_state.hpp"

namespace tallowby::proxy::converters::responses_stream {

// True when the upstream is not to be read any further.
bool dispatch_responses_event(ResponsesStreamState& s, std::string_view type,
                              const json::Value& event, Frames& out);
// The events whose handling only reads them (errors, the created and terminal responses, output
// items added and done): these are handled straight from the event's compact document, as
// their value would be.
bool read_on_document(std::string_view type);
bool dispatch_responses_event(ResponsesStreamState& s, std::string_view type,
                              const json::Node& event, Frames& out);

// Streamed-text record: what the client has received per text part.
void append_streamed_text(StreamedText& st, const json::Value& event, const std::string& text);
void append_streamed_text(StreamedText& st, const TextPartKey& key, std::string_view text);
void end_streamed_text_part(StreamedText& st, const json::Value& event);
void end_streamed_text_part(StreamedText& st, const TextPartKey& key);

// Held text while a hosted web search runs (no frames).
void buffer_text_delta(BufferedText& b, const TextPartKey& key, std::string_view delta);
bool buffer_content_part(BufferedText& b, const json::Value& event, const json::Value& part,
                         bool done);
void buffered_content_part_done(BufferedText& b, const json::Value& event);
void buffered_output_text_done(BufferedText& b, const json::Value& event);
// The same for an event with no "part", "annotation" or "annotations", from what is read of it.
void buffered_output_text_done_at(BufferedText& b, const EventPlace& place,
                                  std::optional<std::string_view> text);
void attach_buffered_annotation(BufferedText& b, const json::Value& event,
                                const json::Value& annotation);

// The texts of a finished message item the client has not received yet, with citations.
std::vector<std::string> reconcile_terminal_message(const json::Value& item,
                                                    std::optional<std::uint64_t> output_index,
                                                    StreamedText& st, BufferedText* bt);

// The same read from the message's compact document.
std::vector<std::string> reconcile_terminal_message(const json::Node& item,
                                                    std::optional<std::uint64_t> output_index,
                                                    StreamedText& st, BufferedText* bt);

// A response.output_text.delta while no hosted search holds text back, placed by `place`
// (read from the event's value, or straight from its compact document by the driver: the bulk
// of a stream is these).
void streamed_text_delta(ResponsesStreamState& s, const EventPlace& place,
                         std::optional<std::string_view> delta, Frames& out);
// The same without the delta frame itself: the block it goes to, when one is to be written
// (the frames before it are appended to `out`).
std::optional<std::uint32_t> streamed_text_delta_block(ResponsesStreamState& s,
                                                       const EventPlace& place,
                                                       std::optional<std::string_view> delta,
                                                       Frames& out);
// A response.output_text.delta while a hosted search holds text back: the text is held; true
// when a ping is to stand for it.
bool held_text_delta(ResponsesStreamState& s, const EventPlace& place,
                     std::optional<std::string_view> delta, Frames& out);
// A response.output_text.done while no hosted search holds text back.
void output_text_done_at(ResponsesStreamState& s, const EventPlace& place, Frames& out);

// A reasoning delta (summary or text), its text from "delta" or else "text"; the same road.
void thinking_delta_at(ResponsesStreamState& s, const EventPlace& place,
                       std::optional<std::string_view> text, Frames& out);
std::optional<std::uint32_t> thinking_delta_block(ResponsesStreamState& s, const EventPlace& place,
                                                  std::optional<std::string_view> text,
                                                  Frames& out);

// The end of a function_call item from what is read of it: `id` the item's "id", else the
// event's "item_id"; `arguments` the item's when a non-empty string.
void function_call_done_at(ResponsesStreamState& s, const EventPlace& place,
                           std::optional<std::string_view> id,
                           std::optional<std::string_view> arguments, Frames& out);
void handle_function_call_arguments_delta(ResponsesStreamState& s, const json::Value& event,
                                          Frames& out);
// The same from the members read: the driver reads them straight from the compact document.
void function_arguments_delta_at(ResponsesStreamState& s, const EventPlace& place,
                                 std::string_view delta, std::optional<std::string_view> name,
                                 std::optional<std::string_view> call_id, Frames& out);
std::optional<std::uint32_t> function_arguments_delta_block(
    ResponsesStreamState& s, const EventPlace& place, std::string_view delta,
    std::optional<std::string_view> name, std::optional<std::string_view> call_id, Frames& out);
void handle_function_call_arguments_done(ResponsesStreamState& s, const json::Value& event,
                                         Frames& out);
// The same from the members read: `arguments` the event's (else its item's) when a string.
void function_arguments_done_at(ResponsesStreamState& s, const EventPlace& place,
                                std::optional<std::string_view> arguments, Frames& out);

void merge_search_sources(std::vector<json::Value>& list, std::vector<json::Value> fresh);

void handle_upstream_end(ResponsesStreamState& s, Frames& out);

// A whole response as a complete Anthropic event sequence (or one error frame).
// Output items the conversion skips are counted in `dropped`.
Frames replay_response_as_anthropic_events(json::Value response, const std::string& tool_name,
                                           std::optional<std::uint64_t> max_uses,
                                           DropTally& dropped);
bool is_zero_usage_rejection(const json::Value& response, const std::optional<std::string>& status);

inline constexpr std::string_view kRejectionMessage =
    "Upstream rejected the request before processing it (terminal response.incomplete reported "
    "max_output_tokens with zero input/output usage). Real output-token truncation reports "
    "non-zero usage, so this is a request rejection \xE2\x80\x94 commonly caused by a tool "
    "schema the upstream refuses (e.g. a `pattern` regex with nested quantifiers), not by "
    "hitting the output-token limit.";

}  // namespace tallowby::proxy::converters::responses_stream
