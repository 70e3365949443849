#include "proxy/converters/web_search_items.hpp"

#include <string>
#include <string_view>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {
namespace {

json::Value search_result(const json::Value& source, const std::string& url) {
  const std::string* title = json::find_nonempty_string(source, "title");
  const std::string* age = json::find_string(source, "page_age");
  return json::make_object({{"type", "web_search_result"},
                            {"url", url},
                            {"title", title != nullptr ? *title : url},
                            {"encrypted_content", ""},
                            {"page_age", age != nullptr ? json::Value(*age) : json::Value()}});
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string_view classify_search_error(std::string_view text) {
  if (contains_any(text, {"max_uses"})) {
    return "max_uses_exceeded";
  }
  if (contains_any(text, {"too_many_requests", "rate_limit", "rate limit"})) {
    return "too_many_requests";
  }
  if (contains_any(text, {"query_too_long", "query too long"})) {
    return "query_too_long";
  }
  if (contains_any(text, {"request_too_large", "request too large"})) {
    return "request_too_large";
  }
  if (contains_any(text, {"invalid"})) {
    return "invalid_tool_input";
  }
  return "unavailable";
}

json::Value search_error(std::string_view code) {
  return json::make_object(
      {{"type", "web_search_tool_result_error"}, {"error_code", std::string(code)}});
}

}  // namespace

json::Value web_search_call_input(const json::Value& item) {
  json::Value out = json::object_with_room(4);
  const json::Value* action = json::find_object(item, "action");
  if (action == nullptr) {
    return out;
  }
  for (std::string_view key : {"query", "queries", "url", "pattern"}) {
    if (const json::Value* v = json::find_member(*action, key)) {
      json::append_member(out, key, *v);
    }
  }
  return out;
}

std::vector<json::Value> web_search_call_sources(const json::Value& item) {
  std::vector<json::Value> out;
  const json::Value* action = json::find_member(item, "action");
  const json::Value* sources = action != nullptr ? json::find_member(*action, "sources") : nullptr;
  if (sources == nullptr || !sources->is_array()) {
    return out;
  }
  out.reserve(sources->size());
  // Views of the item's own urls.
  ViewSet seen;
  for (const auto& source : *sources) {
    const std::string* url = json::find_nonempty_string(source, "url");
    if (url != nullptr && seen.insert(*url)) {
      out.push_back(search_result(source, *url));
    }
  }
  return out;
}

void enrich_search_results(std::vector<json::Value>& results,
                           const std::vector<json::Value>& others) {
  if (results.empty()) {
    return;
  }
  for (const auto& x : others) {
    const std::string* url = json::find_nonempty_string(x, "url");
    if (url == nullptr) {
      continue;
    }
    json::Value* r = nullptr;
    for (auto& candidate : results) {
      const std::string* u = json::find_string(candidate, "url");
      if (u != nullptr && *u == *url) {
        r = &candidate;
        break;
      }
    }
    if (r == nullptr) {
      continue;
    }
    const std::string* title = json::find_nonempty_string(x, "title");
    if (title != nullptr && *title != *url) {
      const std::string* have = json::find_string(*r, "title");
      if (have == nullptr || have->empty() || *have == *url) {
        (*r)["title"] = *title;
      }
    }
    const std::string* age = json::find_nonempty_string(x, "page_age");
    if (age != nullptr && json::find_nonempty_string(*r, "page_age") == nullptr) {
      (*r)["page_age"] = *age;
    }
  }
}

std::optional<json::Value> web_search_call_error_block(const json::Value& item) {
  if (!item.is_object()) {
    return std::nullopt;
  }
  const json::Value* error = json::find_member(item, "error");
  const bool has_error = error != nullptr && !error->is_null();
  const std::string* status = json::find_string(item, "status");
  if (!has_error && (status == nullptr || *status == "completed")) {
    return std::nullopt;
  }
  std::string text;
  auto add = [&](const json::Value* v) {
    if (v != nullptr && v->is_string()) {
      if (!text.empty()) {
        text += ' ';
      }
      text += v->get_ref<const std::string&>();
    }
  };
  if (error != nullptr && error->is_object()) {
    add(json::find_member(*error, "code"));
    add(json::find_member(*error, "type"));
    add(json::find_member(*error, "message"));
  }
  add(error);
  return search_error(classify_search_error(core::ascii_lower(text)));
}

json::Value max_uses_exceeded_error() { return search_error("max_uses_exceeded"); }

}  // namespace tallowby::proxy::converters
