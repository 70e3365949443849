#pragma once
// A whole OpenAI Responses answer as one Anthropic message: text with citations as markdown,
// reasoning as thinking blocks, function calls as tool_use, hosted web searches as
// server_tool_use and web_search_tool_result pairs under the client's max_uses, stop reason
// and usage. Also the small readers the Responses stream converter shares.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::proxy::converters {

inline constexpr std::string_view kResponsesTransformTarget =
    "tallowby_lib::proxy::providers::transform_responses";

// The error is the failure's text ("No output in response", "Responses upstream failed: …",
// …); the caller makes it a conversion error. `web_search_tool_name` empty or none means
// "web_search". Output items of unknown types are counted in `dropped`.
std::expected<json::Value, std::string> responses_to_anthropic(
    json::Value response, const std::optional<std::string>& web_search_tool_name,
    std::optional<std::uint64_t> max_uses, DropTally& dropped);

// "tool_use", "end_turn", "max_tokens" or none (no status).
std::optional<std::string> responses_stop_reason(const std::string* status, bool has_tool_use,
                                                 const std::string* incomplete_reason);
// The Anthropic usage of a Responses (or Chat) usage value; null or none gives zero counts.
json::Value responses_usage_to_anthropic(const json::Value* usage);
// web_search_result objects of the url_citation annotations of a message (or output_text)
// item, first of each url kept.
std::vector<json::Value> message_citation_sources(const json::Value& item);
// The "Read" tool's empty "pages" removed; anything else unchanged.
json::Value normalize_tool_input(std::string_view name, json::Value input);
std::string normalize_tool_arguments_text(std::string_view name, std::string text);

}  // namespace tallowby::proxy::converters
