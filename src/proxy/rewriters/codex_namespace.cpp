#include "proxy/rewriters/codex_namespace.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/codex_chat_common.hpp"

namespace tallowby::proxy::rewriters {
namespace {

std::string_view type_of(const json::Value& v) {
  const std::string* t = json::find_string(v, "type");
  return t != nullptr ? std::string_view(*t) : std::string_view();
}

// A trimmed, non-empty string member.
std::optional<std::string_view> trimmed_name(const json::Value& v, std::string_view key) {
  const std::string* s = json::find_string(v, key);
  if (s == nullptr) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(*s);
  if (t.empty()) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

std::vector<json::Value> namespace_children(const json::Value& tool) {
  if (!tool.is_object()) {
    return {};
  }
  const json::Value* list = json::find_member(tool, "tools");
  if (list == nullptr) {
    list = json::find_member(tool, "children");
  }
  if (list == nullptr || !list->is_array()) {
    return {};
  }
  return std::vector<json::Value>(list->begin(), list->end());
}

std::expected<bool, std::string> flatten_namespace_tools(json::Value& body) {
  if (!body.is_object()) {
    return false;
  }
  json::Value* tools = json::find_member(body, "tools");
  if (tools == nullptr || !tools->is_array()) {
    return false;
  }
  bool any_namespace = false;
  std::set<std::string, std::less<>> top_level;
  for (const auto& t : *tools) {
    const std::string_view type = type_of(t);
    if (type == "namespace") {
      any_namespace = true;
    } else if (type == "function" || type == "custom") {
      if (auto n = trimmed_name(t, "name")) {
        top_level.emplace(*n);
      }
    }
  }
  if (!any_namespace) {
    return false;
  }
  NamespaceToolMap map;
  for (const auto& t : *tools) {
    if (type_of(t) != "namespace") {
      continue;
    }
    auto ns = trimmed_name(t, "name");
    if (!ns) {
      continue;
    }
    for (const auto& child : namespace_children(t)) {
      auto c = trimmed_name(child, "name");
      if (type_of(child) != "function" || !c) {
        continue;
      }
      std::string flat = converters::namespaced_tool_name(*ns, *c);
      if (top_level.contains(flat)) {
        return std::unexpected(fmt::format(
            "namespace tool {}/{} flattens to {} which collides with a top-level tool of the same "
            "name; rename one of them",
            *ns, *c, flat));
      }
      if (auto it = map.find(flat); it != map.end()) {
        if (it->second.first == *ns && it->second.second == *c) {
          continue;
        }
        return std::unexpected(
            fmt::format("namespace tools {}/{} and {}/{} both flatten to {}; rename one of them",
                        it->second.first, it->second.second, *ns, *c, flat));
      }
      map.emplace(std::move(flat), std::pair{std::string(*ns), std::string(*c)});
    }
  }
  json::Value flat_tools = json::Value::array();
  std::set<std::string, std::less<>> emitted;
  for (auto& t : *tools) {
    if (type_of(t) != "namespace") {
      flat_tools.push_back(std::move(t));
      continue;
    }
    const std::string* raw_ns = json::find_string(t, "name");
    if (raw_ns == nullptr) {
      continue;
    }
    // A blank namespace still sends its children, named "__" and the child's name.
    const std::string_view ns = core::trim_white_space(*raw_ns);
    for (auto& child : namespace_children(t)) {
      auto c = trimmed_name(child, "name");
      if (type_of(child) != "function" || !c) {
        continue;
      }
      std::string flat = converters::namespaced_tool_name(ns, *c);
      if (!emitted.insert(flat).second) {
        continue;
      }
      child["name"] = std::move(flat);
      flat_tools.push_back(std::move(child));
    }
  }
  *tools = std::move(flat_tools);
  if (json::Value* input = json::find_member(body, "input")) {
    flatten_namespaced_calls(*input, map);
  }
  if (json::Value* choice = json::find_member(body, "tool_choice")) {
    if (choice->is_object() && type_of(*choice) == "namespace") {
      *choice = "auto";
    } else {
      flatten_namespaced_call(*choice, map);
    }
  }
  return true;
}

void flatten_namespaced_call(json::Value& object, const NamespaceToolMap& map) {
  if (!object.is_object()) {
    return;
  }
  auto ns = trimmed_name(object, "namespace");
  auto name = trimmed_name(object, "name");
  if (!ns || !name) {
    return;
  }
  std::string flat = converters::namespaced_tool_name(*ns, *name);
  auto it = map.find(flat);
  if (it == map.end() || it->second.first != *ns || it->second.second != *name) {
    return;
  }
  object["name"] = std::move(flat);
  json::remove_member(object, "namespace");
}

void flatten_namespaced_calls(json::Value& value, const NamespaceToolMap& map) {
  if (value.is_array()) {
    for (auto& e : value) {
      flatten_namespaced_calls(e, map);
    }
  } else if (value.is_object()) {
    if (type_of(value) == "function_call") {
      flatten_namespaced_call(value, map);
      return;
    }
    for (auto& [k, v] : value.items()) {
      flatten_namespaced_calls(v, map);
    }
  }
}

bool restore_namespaced_calls(json::Value& value, const NamespaceToolMap& map) {
  bool changed = false;
  if (value.is_array()) {
    for (auto& e : value) {
      changed = restore_namespaced_calls(e, map) || changed;
    }
    return changed;
  }
  if (!value.is_object()) {
    return false;
  }
  const std::string* name = json::find_string(value, "name");
  if (type_of(value) == "function_call" && name != nullptr && !map.empty()) {
    if (auto it = map.find(*name); it != map.end()) {
      value["name"] = it->second.second;
      value["namespace"] = it->second.first;
      changed = true;
    }
  }
  for (auto& [k, v] : value.items()) {
    changed = restore_namespaced_calls(v, map) || changed;
  }
  return changed;
}

}  // namespace tallowby::proxy::rewriters
