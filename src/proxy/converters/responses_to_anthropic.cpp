/*
 * Turns a parsed Responses answer into one Anthropic message and decides which hosted searches
 * that message may show. The main conversion rejects failed answers first, has the search plan
 * built over the whole output, then walks the items in order to make content blocks, and adds stop
 * reason and usage at the end. The plan has to come before any block because a search's results
 * can take titles and pages from messages that follow it. Planning is templated over the JSON
 * type, so both tree forms go through the same rules.
 */
#include "proxy/converters/responses_to_anthropic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/citations.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_common.hpp"
#include "proxy/converters/responses_stream_read.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/view_set.hpp"
#include "proxy/converters/web_search_items.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kResponsesToAnthropicLog = kResponsesTransformTarget;

json::Value direct_caller() { return json::make_object({{"type", "direct"}}); }

// Token counts are unsigned, so a plain subtraction could wrap: 5 minus 8 gives 0 here instead of
// a value near 2^64.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A string member's text, if it is one.
template <std::size_t N>
std::optional<std::string_view> text_member(const json::Value& object, const char (&key)[N]) {
  // The view points into the object's own string, so it must not be used after that string is
  // changed or destroyed.
  const std::string* s = find_text(object, key);
  return s != nullptr ? std::optional<std::string_view>(*s) : std::nullopt;
}
template <std::size_t N>
std::optional<std::string_view> text_member(const json::Node& object, const char (&key)[N]) {
  const json::Node* n = object.find(key);
  return n != nullptr && n->is_string() ? std::optional<std::string_view>(n->string())
                                        : std::nullopt;
}

// The elements of the member `key` when it is an array; none otherwise.
template <class J, std::size_t N>
std::span<const J> array_items(const J& object, const char (&key)[N]) {
  // A missing or mistyped member becomes an empty span, which lets callers loop without a null
  // check.
  const J* a = responses_stream::read::array_of(object, key);
  return a != nullptr ? responses_stream::read::items(*a) : std::span<const J>();
}

// A page a message cites, as message_citation_sources makes its source: the url, and the title
// when the annotation has a non-empty one (empty otherwise: the source's title is then the
// url). The texts are the answer's own.
struct CitedPage {
  std::string_view url;
  std::string_view title;
};

// The cited pages of an output item in order, each url once across the calls (`seen` holds
// views of the answer's own texts).
template <class J>
void add_cited_pages(const J& item, std::vector<CitedPage>& pages, ViewSet& seen) {
  const std::optional<std::string_view> type = text_member(item, "type");
  if (!type) {
    return;
  }
  auto from_part = [&](const J& part) {
    for (const J& a : array_items(part, "annotations")) {
      const std::optional<std::string_view> url = text_member(a, "url");
      // The insert comes last because it has a side effect: a url may count as seen only after its
      // annotation has passed the other checks. The first annotation of a url wins, so a later one
      // with a title does not fill in for an earlier one without.
      if (!text_is(text_member(a, "type").value_or(std::string_view()), "url_citation") || !url ||
          url->empty() || !seen.insert(*url)) {
        continue;
      }
      pages.push_back({*url, text_member(a, "title").value_or(std::string_view())});
    }
  };
  if (text_is(*type, "message")) {
    for (const J& part : array_items(item, "content")) {
      from_part(part);
    }
  } else if (text_is(*type, "output_text")) {
    // A bare output_text item carries its annotations itself, so it is read as if it were a
    // message part.
    from_part(item);
  }
}

// The results of a search without error: web_search_call_sources of the item, as views of its
// texts.
template <class J>
std::vector<ResponsesSearchResult> search_results(const J& item) {
  namespace read = responses_stream::read;
  // A source without a title gets its url as title. enrich_with_pages relies on this: a title
  // equal to the url marks a result that still needs one.
  return web_search_sources_as<ResponsesSearchResult>(
      item, [](const J& source, std::string_view url) {
        return ResponsesSearchResult{url, read::nonempty_string_of(source, "title").value_or(url),
                                     read::string_of(source, "page_age")};
      });
}

// enrich_search_results with the cited pages as the others: a result a page names takes the
// page's own title when it has none of its own (a source made of a page has no page age).
void enrich_with_pages(std::vector<ResponsesSearchResult>& results,
                       const std::vector<CitedPage>& pages) {
  if (results.empty()) {
    return;
  }
  for (const CitedPage& page : pages) {
    // Such a page has no real title to offer, and copying it would change nothing useful.
    if (page.title.empty() || page.title == page.url) {
      continue;
    }
    for (auto& candidate : results) {
      if (candidate.url != page.url) {
        continue;
      }
      if (candidate.title.empty() || candidate.title == page.url) {
        candidate.title = page.title;
      }
      // Only the first result with this url is considered, even when it keeps its own title; a
      // repeat further down the list stays as it was.
      break;
    }
  }
}

// Works in three passes: find the searches and cut them to the limit, settle each kept search's
// error or results, then merge in the cited pages. The merge needs all result lists finished,
// since a page counts as new only if no successful search listed it.
template <class J>
ResponsesSearchPlan plan_searches(std::span<const J> output, std::optional<std::uint64_t> max_uses) {
  ResponsesSearchPlan plan;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (text_is(text_member(output[i], "type").value_or(std::string_view()), "web_search_call")) {
      positions.push_back(i);
    }
  }
  std::size_t kept = positions.size();
  if (max_uses) {
    // One search beyond the limit is kept so that it can carry the max-uses error. With max_uses 2
    // and searches at output positions 1, 3, 5 and 7, the limit is 3, positions 1, 3 and 5 are
    // kept, and the cutoff is 5. The largest value is left as it is because adding 1 would wrap to
    // 0 and keep no search at all.
    const std::uint64_t limit =
        *max_uses == std::numeric_limits<std::uint64_t>::max() ? *max_uses : *max_uses + 1;
    kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, positions.size()));
    // Having more searches than max_uses guarantees that the index exists. With max_uses 0 the
    // cutoff is the very first search.
    if (positions.size() > *max_uses) {
      plan.cutoff = positions[static_cast<std::size_t>(*max_uses)];
    }
  }
  positions.resize(kept);
  // errors and results run parallel to positions: each kept search adds exactly one entry to both,
  // so one ordinal indexes all three.
  plan.errors.reserve(kept);
  plan.results.reserve(kept);
  for (std::size_t n = 0; n < kept; ++n) {
    const J& item = output[positions[n]];
    // The ordinal counts failed searches too, so a search that ended in an error still uses up one
    // of the allowed uses.
    if (max_uses && n >= *max_uses) {
      plan.errors.push_back(max_uses_exceeded_error());
    } else {
      plan.errors.push_back(web_search_call_error_block(item));
    }
    // A search with an error gets an empty list rather than no entry, which keeps the ordinals
    // aligned.
    plan.results.push_back(plan.errors.back() ? std::vector<ResponsesSearchResult>{}
                                              : search_results(item));
  }
  plan.positions = std::move(positions);
  std::vector<CitedPage> citations;
  ViewSet seen;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Items past the cutoff are not shown, so pages cited only there must not turn up in the
    // results.
    if (plan.cutoff && i > *plan.cutoff) {
      break;
    }
    add_cited_pages(output[i], citations, seen);
  }
  if (citations.empty()) {
    return plan;
  }
  // Urls listed by any successful search, gathered across all of them, so that a page found by an
  // earlier search is not added again to the last one.
  ViewSet known;
  for (std::size_t n = 0; n < kept; ++n) {
    if (plan.errors[n]) {
      continue;
    }
    enrich_with_pages(plan.results[n], citations);
    for (const auto& r : plan.results[n]) {
      known.insert(r.url);
    }
  }
  // Cited pages no search listed join the last successful search's results.
  for (std::size_t n = kept; n-- > 0;) {
    // Walking backwards past the failed searches finds the last successful one. If every search
    // failed, the cited pages are not added anywhere.
    if (plan.errors[n]) {
      continue;
    }
    std::vector<ResponsesSearchResult>& list = plan.results[n];
    ViewSet in_list;
    for (const auto& r : list) {
      in_list.insert(r.url);
    }
    // The source message_citation_sources makes of a page.
    for (const CitedPage& page : citations) {
      // If the searches listed pages a and b and the messages cite b and c, only c is appended.
      if (!known.contains(page.url) && in_list.insert(page.url)) {
        list.push_back({page.url, !page.title.empty() ? page.title : page.url, std::nullopt});
      }
    }
    // One list takes all the extra pages; going on would offer them to earlier searches as well.
    break;
  }
  return plan;
}

// An unknown page age is written as null, so every result has the same set of members.
json::Value search_results_value(const std::vector<ResponsesSearchResult>& results) {
  json::Value out = json::Value::array();
  for (const ResponsesSearchResult& r : results) {
    out.push_back(json::make_object(
        {{"type", "web_search_result"},
         {"url", r.url},
         {"title", r.title},
         {"encrypted_content", ""},
         {"page_age", r.page_age ? json::Value(std::string(*r.page_age)) : json::Value()}}));
  }
  return out;
}

json::Value text_block(std::string text) {
  return json::make_object({{"type", "text"}, {"text", std::move(text)}});
}

// Adds one text block per non-empty refusal or output_text part, in order. Parts of other types,
// and parts with no text, are passed over without being counted as dropped.
void convert_message(const json::Value& item, json::Value& content) {
  const json::Value* parts = json::find_array(item, "content");
  if (parts == nullptr) {
    return;
  }
  // An empty list stands in for missing annotations, so all output text takes the same path
  // through annotations_to_citations. Being static and const, it can be bound by reference below
  // without a copy.
  static const json::Value kNoAnnotations = json::Value::array();
  for (const auto& part : *parts) {
    const std::string* type = json::find_string(part, "type");
    if (type == nullptr) {
      continue;
    }
    if (*type == "refusal") {
      if (const std::string* r = json::find_string(part, "refusal"); r && !r->empty()) {
        content.push_back(text_block(*r));
      }
    } else if (*type == "output_text") {
      const std::string* t = json::find_string(part, "text");
      if (t == nullptr || t->empty()) {
        continue;
      }
      const json::Value* a = json::find_array(part, "annotations");
      const auto& list =
          (a != nullptr ? *a : kNoAnnotations).get_ref<const json::Value::array_t&>();
      content.push_back(text_block(annotations_to_citations(*t, list)));
    }
  }
}

// `completed` decides how bad arguments are treated: in a completed answer they are an error,
// otherwise they are logged and replaced by an empty object.
std::expected<json::Value, std::string> tool_use_block(const json::Value& item, bool completed) {
  const std::string* id = json::find_string(item, "call_id");
  const std::string* name_ptr = json::find_string(item, "name");
  const std::string name = name_ptr != nullptr ? *name_ptr : std::string();
  const std::string* args = json::find_string(item, "arguments");
  const std::string_view text = args != nullptr ? std::string_view(*args) : "{}";
  json::Value input = json::Value::object();
  // Missing, empty or blank arguments all leave the input as an empty object and are not an error,
  // even in a completed answer.
  if (!core::trim_white_space(text).empty()) {
    auto parsed = json::parse(text);
    if (!parsed) {
      // An answer that stopped early may end in the middle of the arguments, as in {"path":"a, so
      // unparsable text is tolerated there. In a completed answer it fails the whole conversion.
      if (completed) {
        return std::unexpected(fmt::format("Invalid function_call arguments for '{}': {}", name,
                                           parsed.error().display()));
      }
      TLOG_WARN(kResponsesToAnthropicLog,
                "[Responses] Replacing incomplete function_call '{}' arguments with an empty "
                "object: {}",
                name, parsed.error().display());
    } else if (!parsed->is_object()) {
      // This is text that parses but is not an object, such as [1] or 5, and it follows the same
      // rule as unparsable text.
      if (completed) {
        return std::unexpected(
            fmt::format("Function call arguments for '{}' must be a JSON object", name));
      }
      TLOG_WARN(kResponsesToAnthropicLog,
                "[Responses] Replacing incomplete function_call '{}' non-object arguments with an "
                "empty object",
                name);
    } else {
      input = std::move(*parsed);
    }
  }
  return json::make_object({{"type", "tool_use"},
                            {"id", id != nullptr ? *id : std::string()},
                            {"name", name},
                            {"input", normalize_tool_input(name, std::move(input))}});
}

}  // namespace

// Takes the answer by value and keeps it to the end, because the plan and the string pointers
// below refer into it. Nothing may modify or move out of `response` before the message is built.
std::expected<json::Value, std::string> responses_to_anthropic(
    json::Value response, const std::optional<std::string>& web_search_tool_name,
    std::optional<std::uint64_t> max_uses, DropTally& dropped) {
  if (!response.is_object()) {
    return std::unexpected(std::string("No output in response"));
  }
  const std::string* status = json::find_string(response, "status");
  // Status is checked before the error member, so a cancelled or failed answer is reported as such
  // even when it also carries an error object.
  if (status != nullptr && *status == "cancelled") {
    return std::unexpected(
        fmt::format("Responses upstream cancelled the response: {}",
                    upstream_error_message(response, "response generation was cancelled")));
  }
  if (status != nullptr && *status == "failed") {
    return std::unexpected(
        fmt::format("Responses upstream failed: {}",
                    upstream_error_message(response, "response generation failed")));
  }
  // A null error member is normal and is let through; any other value fails the conversion
  // whatever the status says.
  if (const json::Value* error = json::find_member(response, "error");
      error != nullptr && !error->is_null()) {
    return std::unexpected(fmt::format("Responses upstream returned an error envelope: {}",
                                       upstream_error_message(response, "unknown upstream error")));
  }
  const json::Value* output = json::find_array(response, "output");
  if (output == nullptr) {
    return std::unexpected(std::string("No output in response"));
  }
  // A missing status counts as not completed, so function call arguments are then treated
  // leniently.
  const bool completed = status != nullptr && *status == "completed";
  const std::string tool_name = web_search_tool_name && !web_search_tool_name->empty()
                                    ? *web_search_tool_name
                                    : std::string("web_search");
  // Each search's results are taken once, by the block of that search.
  ResponsesSearchPlan plan = plan_responses_searches(*output, max_uses);

  json::Value content = json::Value::array();
  bool has_tool_use = false;
  std::uint64_t web_search_requests = 0;
  for (std::size_t i = 0; i < output->size(); ++i) {
    // The item at the cutoff itself is still converted, since it is the search that shows the
    // max-uses error.
    if (plan.cutoff && i > *plan.cutoff) {
      break;
    }
    const json::Value& item = (*output)[i];
    const std::string* type = json::find_string(item, "type");
    if (type == nullptr) {
      continue;
    }
    if (*type == "message") {
      convert_message(item, content);
    } else if (*type == "reasoning") {
      if (auto block = reasoning_item_to_thinking_block(item)) {
        content.push_back(std::move(*block));
      }
    } else if (*type == "function_call") {
      auto block = tool_use_block(item, completed);
      if (!block) {
        return std::unexpected(std::move(block.error()));
      }
      content.push_back(std::move(*block));
      has_tool_use = true;
    } else if (*type == "web_search_call") {
      // The plan is indexed by search ordinal, not by output position, so the position has to be
      // translated first.
      const std::optional<std::size_t> ordinal = plan.ordinal(i);
      if (!ordinal) {
        continue;
      }
      const std::size_t n = *ordinal;
      // The search over the limit gets its blocks but is not counted. With max_uses 2 and three
      // searches, ordinal 2 is exceeded and the usage reports 2 requests.
      const bool exceeded = max_uses && n >= *max_uses;
      if (!exceeded) {
        ++web_search_requests;
      }
      // Both blocks must carry the same id, as the result refers to its call by it. Without an id
      // of its own, an item at position 4 gets "ws_4", which differs for each position.
      const std::string* item_id = json::find_string(item, "id");
      const std::string id =
          item_id != nullptr && !item_id->empty() ? *item_id : fmt::format("ws_{}", i);
      content.push_back(json::make_object({{"type", "server_tool_use"},
                                           {"id", id},
                                           {"name", tool_name},
                                           {"input", web_search_call_input(item)},
                                           {"caller", direct_caller()}}));
      // Moving the error out of the plan is fine because each output position, and so each
      // ordinal, is visited once.
      json::Value result =
          plan.errors[n] ? std::move(*plan.errors[n]) : search_results_value(plan.results[n]);
      content.push_back(json::make_object({{"type", "web_search_tool_result"},
                                           {"tool_use_id", id},
                                           {"content", std::move(result)},
                                           {"caller", direct_caller()}}));
    } else {
      dropped.add(*type);
    }
  }

  const std::string* reason = nullptr;
  // If the details or a string reason are missing, `reason` stays null, which
  // responses_stop_reason reads as a token limit when the status is "incomplete".
  const json::Value* details = find_key(response, "incomplete_details");
  if (const json::Value* r = details != nullptr ? find_key(*details, "reason") : nullptr;
      r != nullptr && r->is_string()) {
    reason = r->get_ptr<const std::string*>();
  }
  const std::optional<std::string> stop = responses_stop_reason(status, has_tool_use, reason);
  json::Value usage = responses_usage_to_anthropic(json::find_member(response, "usage"));
  // The member is added only when a search was counted, so answers without searches keep a plain
  // usage object.
  if (web_search_requests > 0) {
    usage["server_tool_use"] = json::make_object({{"web_search_requests", web_search_requests}});
  }
  const std::string* id = json::find_string(response, "id");
  const std::string* model = json::find_string(response, "model");
  return json::make_object({{"id", id != nullptr ? *id : std::string()},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"content", std::move(content)},
                            {"model", model != nullptr ? *model : std::string()},
                            {"stop_reason", stop ? json::Value(*stop) : json::Value()},
                            {"stop_sequence", nullptr},
                            {"usage", std::move(usage)}});
}

// The binary search needs positions in ascending order, which holds because they are collected in
// output order. With positions 1, 3 and 5, position 3 gives ordinal 1, while 4 lands on 5, does
// not match and gives none.
std::optional<std::size_t> ResponsesSearchPlan::ordinal(std::size_t position) const {
  auto it = std::lower_bound(positions.begin(), positions.end(), position);
  return it != positions.end() && *it == position
             ? std::optional<std::size_t>(static_cast<std::size_t>(it - positions.begin()))
             : std::nullopt;
}

ResponsesSearchPlan plan_responses_searches(const json::Value& output,
                                            std::optional<std::uint64_t> max_uses) {
  return plan_searches(responses_stream::read::items(output), max_uses);
}

ResponsesSearchPlan plan_responses_searches(const json::Node& output,
                                            std::optional<std::uint64_t> max_uses) {
  return plan_searches(output.items(), max_uses);
}

// Tool use matters only for a completed answer: an incomplete one with a function call still gives
// "max_tokens" or "end_turn".
std::optional<std::string> responses_stop_reason(const std::string* status, bool has_tool_use,
                                                 const std::string* incomplete_reason) {
  if (status == nullptr) {
    return std::nullopt;
  }
  if (*status == "completed") {
    return has_tool_use ? "tool_use" : "end_turn";
  }
  if (*status == "incomplete") {
    // A missing reason is taken as the token limit. Any other reason, such as "content_filter",
    // falls through to "end_turn".
    if (incomplete_reason == nullptr || *incomplete_reason == "max_tokens" ||
        *incomplete_reason == "max_output_tokens") {
      return "max_tokens";
    }
  }
  return "end_turn";
}

json::Value responses_usage_to_anthropic(const json::Value* usage) {
  if (usage == nullptr || !usage->is_object()) {
    return json::make_object({{"input_tokens", 0}, {"output_tokens", 0}});
  }
  if (usage->empty()) {
    TLOG_WARN(kResponsesToAnthropicLog, "[Responses] Empty usage object received, using defaults");
    return json::make_object({{"input_tokens", 0}, {"output_tokens", 0}});
  }
  std::uint64_t input = 0;
  // The fallback name is tried only when input_tokens is missing or not a non-negative integer; a
  // real 0 is kept.
  if (auto n = json::non_negative_integer(json::find_member(*usage, "input_tokens"))) {
    input = *n;
  } else if (auto p = json::non_negative_integer(json::find_member(*usage, "prompt_tokens"))) {
    TLOG_DEBUG(kResponsesToAnthropicLog,
               "[Responses] Using OpenAI field name fallback 'prompt_tokens' for input_tokens");
    input = *p;
  }
  std::uint64_t output = 0;
  if (auto n = json::non_negative_integer(json::find_member(*usage, "output_tokens"))) {
    output = *n;
  } else if (auto c = json::non_negative_integer(json::find_member(*usage, "completion_tokens"))) {
    TLOG_DEBUG(
        kResponsesToAnthropicLog,
        "[Responses] Using OpenAI field name fallback 'completion_tokens' for output_tokens");
    output = *c;
  }
  // True when exactly one of the two counts is zero.
  if ((input == 0) != (output == 0)) {
    TLOG_DEBUG(kResponsesToAnthropicLog, "[Responses] Partial usage object: {}", json::dump_compact(*usage));
  }
  // Room for every member that can be set below: the two token counts and the three cache members.
  json::Value out = json::object_with_room(5);
  json::append_member(out, "input_tokens", input);
  json::append_member(out, "output_tokens", output);
  // The details objects, looked up once (what "/<details>/<key>" pointers find).
  const json::Value* input_details = find_key(*usage, "input_tokens_details");
  const json::Value* prompt_details = find_key(*usage, "prompt_tokens_details");
  auto detail = [](const json::Value* details, std::string_view key) -> const json::Value* {
    return details != nullptr ? json::find_member(*details, key) : nullptr;
  };
  if (auto n = json::non_negative_integer(detail(input_details, "cached_tokens"))) {
    set_member(out, "cache_read_input_tokens", *n);
  } else if (auto p = json::non_negative_integer(detail(prompt_details, "cached_tokens"))) {
    set_member(out, "cache_read_input_tokens", *p);
  }
  if (auto w = json::non_negative_integer(detail(input_details, "cache_write_tokens"))) {
    set_member(out, "cache_creation_input_tokens", *w);
  } else if (auto pw = json::non_negative_integer(detail(prompt_details, "cache_write_tokens"))) {
    set_member(out, "cache_creation_input_tokens", *pw);
  }
  // Members already under their Anthropic names are copied last, so they take precedence over the
  // counts from the details objects. They are copied as they are, whatever their type.
  for (std::string_view key :
       {"cache_read_input_tokens", "cache_creation_input_tokens", "cache_creation"}) {
    if (const json::Value* v = json::find_member(*usage, key)) {
      set_member(out, key, *v);
    }
  }
  // Read back from `out` rather than from the details, so that the values that won above are the
  // ones subtracted. A value that is not a non-negative integer counts as 0.
  const std::uint64_t reads =
      json::non_negative_integer(find_key(out, "cache_read_input_tokens")).value_or(0);
  const std::uint64_t writes =
      json::non_negative_integer(find_key(out, "cache_creation_input_tokens")).value_or(0);
  if (reads > 0 || writes > 0) {
    // Responses input counts include cached tokens, while Anthropic reports them apart from
    // input_tokens. Input 100 with 60 read and 10 written becomes 30; with 120 read it becomes 0.
    set_member(out, "input_tokens", saturating_sub(saturating_sub(input, reads), writes));
  }
  return out;
}

// Applies the same rules as add_cited_pages and the plan's added pages, but builds whole JSON
// objects. A change to which citations count must be made in both places.
std::vector<json::Value> message_citation_sources(const json::Value& item) {
  std::vector<json::Value> out;
  const std::string* type = json::find_string(item, "type");
  if (type == nullptr) {
    return out;
  }
  auto from_part = [&](const json::Value& part) {
    const json::Value* annotations = json::find_array(part, "annotations");
    if (annotations == nullptr) {
      return;
    }
    for (const auto& a : *annotations) {
      const std::string* atype = json::find_string(a, "type");
      const std::string* url = json::find_string(a, "url");
      if (atype == nullptr || *atype != "url_citation" || url == nullptr || url->empty()) {
        continue;
      }
      // Every element of `out` was built below with a string url, so the dereference cannot meet
      // null. The scan is linear for each annotation, which suits short lists.
      if (std::ranges::any_of(
              out, [&](const json::Value& s) { return *json::find_string(s, "url") == *url; })) {
        continue;
      }
      const std::string* title = json::find_string(a, "title");
      out.push_back(
          json::make_object({{"type", "web_search_result"},
                             {"url", *url},
                             {"title", title != nullptr && !title->empty() ? *title : *url},
                             {"encrypted_content", ""},
                             {"page_age", nullptr}}));
    }
  };
  if (*type == "message") {
    if (const json::Value* content = json::find_array(item, "content")) {
      for (const auto& part : *content) {
        from_part(part);
      }
    }
  } else if (*type == "output_text") {
    from_part(item);
  }
  return out;
}

json::Value normalize_tool_input(std::string_view name, json::Value input) {
  if (name == "Read" && input.is_object()) {
    // Only an empty string is removed; a filled "pages" or one of another type stays.
    if (const std::string* pages = json::find_string(input, "pages"); pages && pages->empty()) {
      json::remove_member(input, "pages");
    }
  }
  return input;
}

// The same rule for arguments still held as text, so that both forms of a call agree:
// {"file_path": "a", "pages": ""} becomes {"file_path":"a"}.
std::string normalize_tool_arguments_text(std::string_view name, std::string text) {
  if (name != "Read" || text.empty()) {
    return text;
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    // Text that does not parse is passed on as it came; judging it is left to the caller.
    return text;
  }
  // The text is written out anew even when nothing was removed, so the spacing of "Read" arguments
  // may change.
  return json::dump_compact(normalize_tool_input(name, std::move(*parsed)));
}

}  // namespace tallowby::proxy::converters
