#include "proxy/converters/web_search_items.hpp"

#include <string>
#include <string_view>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/responses_stream_read.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {
namespace {

namespace read = responses_stream::read;

template <class J>
json::Value search_result(const J& source, std::string_view url) {
  const auto title = read::nonempty_string_of(source, "title");
  const auto age = read::string_of(source, "page_age");
  return json::make_object({{"type", "web_search_result"},
                            {"url", std::string(url)},
                            {"title", std::string(title.value_or(url))},
                            {"encrypted_content", ""},
                            {"page_age", age ? json::Value(std::string(*age)) : json::Value()}});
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

namespace {

// The action's members a server_tool_use input keeps, in this order.
constexpr std::string_view kCallInputKeys[] = {"query", "queries", "url", "pattern"};

template <class J>
json::Value call_input(const J& item) {
  json::Value out = json::object_with_room(4);
  const J* action = read::member(item, "action");
  if (action == nullptr || !read::is_object(*action)) {
    return out;
  }
  for (std::string_view key : kCallInputKeys) {
    if (const J* v = read::member(*action, key)) {
      json::append_member(out, key, read::value_of(*v));
    }
  }
  return out;
}

template <class J>
std::vector<json::Value> call_sources(const J& item) {
  return web_search_sources_as<json::Value>(
      item, [](const J& source, std::string_view url) { return search_result(source, url); });
}

template <class J>
std::optional<json::Value> call_error_block(const J& item) {
  if (!read::is_object(item)) {
    return std::nullopt;
  }
  const J* error = read::member(item, "error");
  const bool has_error = error != nullptr && !read::is_null(*error);
  const auto status = read::string_of(item, "status");
  if (!has_error && (!status || *status == "completed")) {
    return std::nullopt;
  }
  std::string text;
  auto add = [&](std::optional<std::string_view> v) {
    if (v) {
      if (!text.empty()) {
        text += ' ';
      }
      text += *v;
    }
  };
  if (error != nullptr && read::is_object(*error)) {
    add(read::string_of(*error, "code"));
    add(read::string_of(*error, "type"));
    add(read::string_of(*error, "message"));
  }
  add(read::text(error));
  return search_error(classify_search_error(core::ascii_lower(text)));
}

}  // namespace

json::Value web_search_call_input(const json::Value& item) { return call_input(item); }
json::Value web_search_call_input(const json::Node& item) { return call_input(item); }

void write_web_search_call_input(json::Sink& out, const json::Node& item) {
  const json::Node* action = item.find("action");
  out.put('{');
  if (action != nullptr && action->is_object()) {
    bool first = true;
    for (std::string_view key : kCallInputKeys) {
      if (const json::Node* v = action->find(key)) {
        out.put(first ? "\"" : ",\"");
        out.put(key);
        out.put("\":");
        json::write_compact(out, *v);
        first = false;
      }
    }
  }
  out.put('}');
}

std::vector<json::Value> web_search_call_sources(const json::Value& item) {
  return call_sources(item);
}
std::vector<json::Value> web_search_call_sources(const json::Node& item) {
  return call_sources(item);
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
  return call_error_block(item);
}
std::optional<json::Value> web_search_call_error_block(const json::Node& item) {
  return call_error_block(item);
}

json::Value max_uses_exceeded_error() { return search_error("max_uses_exceeded"); }

}  // namespace tallowby::proxy::converters
