#include "proxy/body_filter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"

namespace tallowby::proxy {
namespace {
constexpr std::string_view kTarget = "tallowby_lib::proxy::body_filter";
}

bool is_schema_container_key(std::string_view key) {
  return key == "$defs" || key == "properties" || key == "definitions" ||
         key == "patternProperties";
}

bool is_tool_payload_key(std::string_view key, bool tool_use_type, bool named) {
  return (key == "input" && tool_use_type) || ((key == "arguments" || key == "args") && named);
}

void filter_private_keys_in(json::Value& v, FilterState state, std::vector<std::string>* removed,
                            const std::set<std::string, std::less<>>& keep) {
  if (state == FilterState::Untouched) {
    return;
  }
  if (v.is_array()) {
    for (auto& e : v) {
      filter_private_keys_in(e, state, removed, keep);
    }
    return;
  }
  if (!v.is_object()) {
    return;
  }
  bool tool_use = false;
  if (auto t = v.find("type"); t != v.end() && t->is_string()) {
    const auto& s = t->get_ref<const std::string&>();
    tool_use = s.size() > 7 && s.ends_with("tool_use");
  }
  const bool named = v.contains("name");
  json::Value out = json::Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const bool keep_it = key.empty() || key.front() != '_' || keep.contains(key) ||
                         state == FilterState::SchemaNames;
    if (!keep_it) {
      if (removed != nullptr) {
        removed->push_back(key);
      }
      continue;
    }
    FilterState child = is_schema_container_key(key)                 ? FilterState::SchemaNames
                        : is_tool_payload_key(key, tool_use, named) ? FilterState::Untouched
                                                                    : FilterState::Filter;
    json::Value value = std::move(it.value());
    filter_private_keys_in(value, child, removed, keep);
    out[key] = std::move(value);
  }
  v = std::move(out);
}

json::Value filter_private_params(json::Value body, const std::vector<std::string>& keep) {
  std::set<std::string, std::less<>> keep_set(keep.begin(), keep.end());
  const bool debug = log::enabled(log::Level::Debug);
  std::vector<std::string> removed;
  filter_private_keys_in(body, FilterState::Filter, debug ? &removed : nullptr, keep_set);
  if (!removed.empty()) {
    std::vector<std::string> quoted;
    for (const auto& r : removed) {
      quoted.push_back(fmt::format("\"{}\"", r));
    }
    TLOG_DEBUG(kTarget, "[BodyFilter] 过滤私有参数: [{}]", fmt::join(quoted, ", "));
  }
  return body;
}

}  // namespace tallowby::proxy
