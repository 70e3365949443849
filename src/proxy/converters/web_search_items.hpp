#pragma once
// One hosted web search of a Responses answer (a "web_search_call" item) in the Anthropic
// shape: the server_tool_use input, the web_search_result list and the error object. The
// whole-answer conversion and the stream converter share these; block order is theirs.

#include <optional>
#include <vector>

#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "core/json_sink.hpp"
#include "proxy/converters/responses_stream_read.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {

// {"query","queries","url","pattern"} of the item's action, those present, in that order.
json::Value web_search_call_input(const json::Value& item);
json::Value web_search_call_input(const json::Node& item);
// The same input of a document node, written into `out` as json::write_compact writes that value.
void write_web_search_call_input(json::Sink& out, const json::Node& item);
// web_search_result objects of "/action/sources" with a non-empty url, first of each url kept.
std::vector<json::Value> web_search_call_sources(const json::Value& item);
std::vector<json::Value> web_search_call_sources(const json::Node& item);
// Better titles and page ages for `results` from `others` of the same url; adds nothing.
void enrich_search_results(std::vector<json::Value>& results,
                           const std::vector<json::Value>& others);
// The web_search_tool_result_error of a call that failed (an error member, or a status other
// than "completed"), its code classified from the error texts; none for a call without error.
std::optional<json::Value> web_search_call_error_block(const json::Value& item);
std::optional<json::Value> web_search_call_error_block(const json::Node& item);
json::Value max_uses_exceeded_error();

// make(source, url) of each entry of the item's "/action/sources" with a non-empty url, first of
// each url kept, in order (a value or a document node).
template <class T, class J, class Make>
std::vector<T> web_search_sources_as(const J& item, const Make& make) {
  namespace read = responses_stream::read;
  std::vector<T> out;
  const J* action = read::member(item, "action");
  const J* sources = action != nullptr ? read::array_of(*action, "sources") : nullptr;
  if (sources == nullptr) {
    return out;
  }
  out.reserve(read::items(*sources).size());
  // Views of the item's own urls.
  ViewSet seen;
  for (const J& source : read::items(*sources)) {
    const auto url = read::nonempty_string_of(source, "url");
    if (url && seen.insert(*url)) {
      out.push_back(make(source, *url));
    }
  }
  return out;
}

}  // namespace tallowby::proxy::converters
