#pragma once
// Claude Code's Anthropic Messages request as an OpenAI Responses request: instructions,
// input items (text, media, tool calls and results, earlier hosted searches, replayed
// reasoning), tools with the hosted web search and its limits, tool choice, and the request
// shape of the Codex sign-in backend. Also the small edits run after it for xAI and Gemini.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::proxy::converters {

struct ResponsesRequestOptions {
  std::optional<std::string> prompt_cache_key;
  // The provider signs in with a Codex account: no sampling or token limits, stored responses
  // off, always streamed, encrypted reasoning included, the search limit told in instructions.
  bool codex_oauth = false;
  // The priority service tier (Codex sign-in only).
  bool fast_mode = false;
};

// The error is the message of a hosted web-search tool the Responses API cannot express; the
// caller answers it as an invalid request. Blocks that carry nothing over are counted in
// `dropped`.
std::expected<json::Value, std::string> anthropic_to_responses(json::Value body,
                                                               const ResponsesRequestOptions& opts,
                                                               DropTally& dropped);

// The Responses "input" items of an Anthropic "messages" array.
json::Value anthropic_messages_to_input(json::Value messages, DropTally& dropped);
std::optional<json::Value> image_block_to_input_image(const json::Value& block);
std::optional<json::Value> document_block_to_input_part(const json::Value& block);
// Input parts of a tool result value that holds images (its text first, then the images);
// none when it holds none.
std::optional<json::Value> tool_result_media_parts(const json::Value& value);

// A "previous_response_id" that is not blank.
bool previous_response_id_of(const json::Value& body);
// Models that take the instructions as a leading developer message.
bool wants_developer_instructions(const std::string* model);
// The members of a hosted search's input that its Responses action carries, by action type
// ("search", "open_page", "find_in_page").
std::span<const std::string_view> search_action_keys(std::string_view type);
// "type" "web_search" or a dated "web_search_…" version.
bool is_web_search_tool(const json::Value& tool);
bool is_not_batch_tool(const json::Value& tool);
// The hosted web-search versions the Responses bridge knows, and those that default to code
// execution (they need "allowed_callers": ["direct"]).
bool is_known_web_search_version(std::string_view type);
bool is_current_web_search_version(std::string_view type);

// The texts the conversion writes of its own.
inline constexpr std::string_view kToolResultErrorText = "[tallowby:tool-result-error]";
inline constexpr std::string_view kAttachedMediaMarker =
    "[tallowby: tool result media attached as native media]";
inline constexpr std::string_view kWebSearchSourcesInclude = "web_search_call.action.sources";
bool is_system_item(const json::Value& item);

// xAI takes a forced web search only as "required" with nothing but web_search tools. True when
// the request forced one.
bool force_xai_web_search_choice(json::Value& request);
// Gemini takes system items only at the front: later ones become user items, placed after the
// tool outputs that follow them; empty ones are dropped.
void gemini_system_items_to_user(json::Value& request);

}  // namespace tallowby::proxy::converters
