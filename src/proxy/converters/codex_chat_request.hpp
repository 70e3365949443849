#pragma once
// Codex's Responses request as a Chat Completions request: input items become Chat messages
// (tool calls gathered per batch, tool outputs placed or kept as context, reasoning carried to
// the assistant turns, media moved to a following user turn, compaction turned into a plain
// prompt), the message list cleaned for the upstream, reasoning settings per vendor. Called by
// the forwarder's attempt; the item operations also serve the native Responses rewrites.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/provider_meta_sub.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {

inline constexpr std::string_view kCodexChatTarget =
    "tallowby_lib::proxy::providers::transform_codex_chat";

// Message content: a Responses content value as Chat content (texts joined with line feeds
// unless media turns it into a part list); any content as a list of parts.
json::Value content_to_chat_content(const json::Value& content);
json::Value content_to_parts(json::Value content);
// Tool outputs whose call is missing become user messages that keep their text and media.
void orphan_tool_outputs_to_user_messages(json::Value& messages, std::vector<json::Value> outputs);

// Item readers.
json::Value tool_search_call_to_chat_tool_call(const json::Value& item);
std::optional<std::string> item_call_id(const json::Value& item);
std::optional<std::string> message_item_role(const json::Value& item);
bool is_any_tool_output_type(std::string_view type);
// Moves system and developer messages that stand between a tool call and its output (within
// one turn) behind the output that closes the call group. True when the order changed.
bool regroup_tool_outputs_with_calls(json::Value& body);

// The state of one request's input conversion.
struct InputConversionState {
  explicit InputConversionState(const ToolContext& context, DropTally& tally)
      : tool_context(context), dropped(tally) {}
  json::Value messages = json::Value::array();
  std::vector<json::Value> pending_tool_calls;
  std::vector<json::Value> pending_media;
  std::optional<std::string> pending_reasoning;
  std::optional<std::size_t> last_assistant_index;
  // Ids of the calls met so far: views of the input items' own ids, which the conversion
  // leaves in place.
  ViewSet known_call_ids;
  std::vector<json::Value> orphan_outputs;
  // A call was made whose arguments text is not one JSON object (the history repair looks).
  bool unsure_call_arguments = false;
  const ToolContext& tool_context;
  // Item kinds the Chat form cannot carry (shell calls, hosted search calls, references).
  DropTally& dropped;
};

// Items are converted in place: parts of `item` (texts, outputs) may be moved out.
void convert_input_item(json::Value& item, InputConversionState& state);
void flush_pending_tool_calls(InputConversionState& state);
void attach_reasoning_to_last_assistant(json::Value& messages,
                                        const std::optional<std::size_t>& last_assistant_index,
                                        std::optional<std::string>& pending_reasoning);
// Merges pending reasoning into a message paragraph by paragraph, leaving out paragraphs it
// already holds.
void merge_reasoning_content(json::Value& message, std::optional<std::string>& pending);
// The reasoning text that merge gives: the existing paragraphs, then those of `text` they do not
// hold (each joined with blank lines); none when `text` adds nothing.
std::optional<std::string> merged_reasoning(std::string_view existing, std::string_view text);

// The five clean-up passes over a finished message list, in their order.
void clean_up_chat_messages(json::Value& messages, std::string_view model,
                            bool keep_reasoning_content);
bool is_deepseek_model(std::string_view model);

// The provider's reasoning settings as resolved for the request.
struct ChatReasoningSettings {
  models::CodexChatReasoningConfig config;
  std::optional<std::vector<std::string>> supported_efforts;
};
// Writes the thinking and effort keys of the request's reasoning wish into the Chat body.
void apply_chat_reasoning(json::Value& result, const json::Value& request, std::string_view model,
                          const ChatReasoningSettings* settings);

// The members apply_chat_reasoning sets, in its order: the thinking switch, then the effort.
struct ChatReasoningPlan {
  enum class Switch : std::uint8_t {
    None,
    Thinking,        // "thinking": {"type": "enabled" or "disabled"}
    EnableThinking,  // "enable_thinking": on
    ReasoningSplit,  // "reasoning_split": on
  };
  enum class Effort : std::uint8_t {
    None,
    Requested,  // "reasoning_effort": the request's own "effort" value
    Flat,       // "reasoning_effort": effort_text
    Nested,     // "reasoning": {"effort": effort_text}
  };
  Switch thinking = Switch::None;
  bool on = false;
  Effort effort = Effort::None;
  std::string effort_text;
};
// The plan for a request whose "reasoning" member is there or not (`has_reasoning`, null or
// not) and has an "effort" member or not (`effort_string`: its text when it is a string).
ChatReasoningPlan plan_chat_reasoning(bool has_reasoning, bool reasoning_is_null, bool has_effort,
                                      std::optional<std::string_view> effort_string,
                                      std::string_view model,
                                      const ChatReasoningSettings* settings);

// The whole conversion. `keep_reasoning_content` is false for upstreams that refuse the
// member; input the Chat form cannot carry is counted in `dropped` (the caller logs it once).
json::Value responses_to_chat_request(json::Value request, const ChatReasoningSettings* reasoning,
                                      bool keep_reasoning_content, DropTally& dropped);
// The same with a tool context already built from this request.
json::Value responses_to_chat_request(json::Value request, const ToolContext& context,
                                      const ChatReasoningSettings* reasoning,
                                      bool keep_reasoning_content, DropTally& dropped);

}  // namespace tallowby::proxy::converters
