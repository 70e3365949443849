#pragma once
// A whole OpenAI Responses answer as one Anthropic message: text with citations as markdown,
// reasoning as thinking blocks, function calls as tool_use, hosted web searches as
// server_tool_use and web_search_tool_result pairs under the client's max_uses, stop reason
// and usage. Also the small readers the Responses stream converter shares.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_doc.hpp"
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

// The hosted searches of an answer's output ("web_search_call" items under max_uses), worked
// out before any block is made: each kept search's error or results, the results enriched by
// the pages the answer's messages cite (cited pages no search listed join the last successful
// search). The tree road and the one-pass writer share it; it holds views of the answer's texts.
// A web_search_result: its url, title and page age (none: null), views of the answer's texts.
struct ResponsesSearchResult {
  std::string_view url;
  std::string_view title;
  std::optional<std::string_view> page_age;
};
struct ResponsesSearchPlan {
  std::vector<std::size_t> positions;  // output positions of the searches kept, in order
  std::optional<std::size_t> cutoff;   // items after it are skipped
  std::vector<std::optional<json::Value>> errors;             // per ordinal
  std::vector<std::vector<ResponsesSearchResult>> results;  // per ordinal

  // The ordinal of the search at an output position, if it is kept.
  std::optional<std::size_t> ordinal(std::size_t position) const;
};
ResponsesSearchPlan plan_responses_searches(const json::Value& output,
                                            std::optional<std::uint64_t> max_uses);
ResponsesSearchPlan plan_responses_searches(const json::Node& output,
                                            std::optional<std::uint64_t> max_uses);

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
