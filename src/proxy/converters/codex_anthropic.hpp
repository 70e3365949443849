#pragma once
// Codex (Responses API) on a provider that speaks Anthropic Messages: the request conversion
// (input items to messages with signed thinking replayed, tool turns paired exactly, the
// thinking decision per model family), the whole answer back as a Responses object, and an
// unlabelled event-stream answer gathered into one message. The forwarder calls
// `responses_to_anthropic_request`; the Responses handler calls the answer side.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_members.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::proxy::converters {

// The `encrypted_content` of a reasoning item that carries a signed Anthropic thinking block
// through Codex: this prefix, then the block's compact JSON in unpadded base64url.
inline constexpr std::string_view kThinkingReplayPrefix = "tallowby-anthropic-thinking-v1:";
inline constexpr std::string_view kToolResultErrorMarker = "[tallowby:tool-result-error]";

// --- Blocks -----------------------------------------------------------------------------------

// An Anthropic image block of a part's `image_url` (data URL or http(s) URL); none otherwise.
std::optional<json::Value> image_part_to_block(const json::Value& part);
// A document block of an "input_file" part (http(s) `file_url`, else a data-URL `file_data`).
std::optional<json::Value> file_part_to_document_block(const json::Value& part);
// The trimmed text of a text, output_text or input_text part; none when blank.
std::optional<std::string> part_text(const json::Value& part);
// {"name", "input_schema", "description"} of a Chat function tool.
std::optional<json::Value> function_tool_to_anthropic_tool(json::Value tool);
// A signed "thinking" block, or a "redacted_thinking" block with data: what a replay carries.
bool is_replayable_thinking_block(const json::Value& block);
// The replay text of a replayable block.
std::optional<std::string> encode_thinking_replay(const json::Value& block);
// The block a replay text carries, when it decodes to a replayable block.
std::optional<json::Value> decode_thinking_replay(std::string_view text);
// A reasoning item carrying the block's replay text and its thinking as summary.
std::optional<json::Value> thinking_block_to_reasoning_item(std::string id,
                                                            const json::Value& block);
// A tool output holding media as Anthropic tool-result content: text blocks with the native-media
// marker in the media's places, the image blocks after them, and whether the output carried the
// tool-result error marker. None when the output holds no media.
std::optional<std::pair<json::Value, bool>> tool_output_media_blocks(const json::Value& output);

// A "Read" call's input without a `pages` member that is the empty string (the tool rejects it).
json::Value drop_empty_read_pages(std::string_view tool_name, json::Value input);
// The same on a "Read" call's arguments text; other texts come back unchanged.
std::string repair_read_arguments(std::string_view tool_name, std::string arguments);

// --- Request ----------------------------------------------------------------------------------

// The Responses `input` items as Anthropic messages (system and developer messages left to the
// caller). Fails only on function-call arguments that are not a JSON object.
std::expected<json::Value, std::string> responses_items_to_anthropic_messages(
    json::Value items, const ToolContext& tools, DropTally& dropped);

// Assistant turns that made tool calls stay only when the next user turn answers exactly those
// calls; tool results stay only in such a turn.
json::Value pair_tool_turns(json::Value messages);

// Removes the "tool_result" objects (exact type) of a message's content array; strings,
// numbers and other blocks stay in their order. Not an array: nothing happens.
void drop_tool_result_items(json::Value& items);
// Removes the messages whose "content" is an empty array; an empty string, another kind or no
// content at all keeps the message. Not an array: nothing happens.
void drop_empty_content_messages(json::Value& messages);

// True when the last turn's tool results answer the assistant turn before it and that turn
// replays a thinking block (or when the last turn carries no tool results).
bool history_allows_thinking(const json::Value& messages);

// The thinking settings of the Anthropic request: none, disabled, adaptive (with an output
// effort) or enabled with a budget.
struct AnthropicThinking {
  enum class Mode { None, Disabled, Adaptive, Enabled } mode = Mode::None;
  std::uint64_t budget = 0;
  std::optional<std::string> output_effort;  // with Adaptive
  bool on() const { return mode == Mode::Adaptive || mode == Mode::Enabled; }
};
// The decision per model family for a Responses effort; `history_allows`: what
// history_allows_thinking says of the converted messages. Fails where the model must think and
// the history cannot replay a signed block.
std::expected<AnthropicThinking, std::string> decide_anthropic_thinking(
    std::string_view model, std::optional<std::string_view> effort, std::uint64_t max_tokens,
    bool history_allows);
// A tool output as tool-result content: its text, its parts as blocks (media as native blocks,
// the error marker taken out and answered as the bool), or its canonical JSON as a text.
std::pair<json::Value, bool> tool_output_content(json::Value output);

// The Anthropic Messages body of a Responses request. A failure is an invalid-request message.
std::expected<json::Value, std::string> responses_to_anthropic_request(
    json::Value request, std::uint64_t default_max_tokens, DropTally& dropped);

// --- Answer -----------------------------------------------------------------------------------

struct StopStatus {
  std::string status;                            // "completed" or "incomplete"
  std::optional<std::string> incomplete_reason;  // "max_output_tokens" or "content_filter"
};
StopStatus anthropic_stop_status(const std::string* stop_reason);
// Responses usage of Anthropic usage (cache reads and writes counted as input).
json::Value anthropic_usage_to_responses(const json::Value* usage);

// The whole Anthropic message as a Responses response object; an error envelope fails with a
// conversion message.
std::expected<json::Value, std::string> anthropic_response_to_responses(json::Value body,
                                                                        const ToolContext& tools,
                                                                        DropTally& dropped);

// An Anthropic event stream received whole, gathered into the message it streamed.
std::expected<json::Value, std::string> aggregate_anthropic_sse(std::string_view body);

}  // namespace tallowby::proxy::converters
