#include "proxy/handlers/json_utils.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"

namespace tallowby::proxy::handlers {
namespace {

bool nonempty_text(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

}  // namespace

json::Value complete_tool_calls(std::map<std::uint64_t, json::Value> calls) {
  json::Value list = json::Value::array();
  for (auto& [index, entry] : calls) {
    const json::Value* function = json::find_object(entry, "function");
    const json::Value* name = function != nullptr ? json::find_member(*function, "name") : nullptr;
    const json::Value* args =
        function != nullptr ? json::find_member(*function, "arguments") : nullptr;
    const bool has_id = nonempty_text(json::find_member(entry, "id"));
    const bool has_name = nonempty_text(name);
    if (!has_id && !has_name && !nonempty_text(args)) {
      continue;
    }
    if (!entry.is_object()) {
      continue;
    }
    if (!has_id) {
      entry["id"] = fmt::format("tool_call_{}", index);
    }
    if (!has_name) {
      if (function == nullptr) {
        entry["function"] = json::Value::object();
      }
      entry["function"]["name"] = "unknown_tool";
    }
    list.push_back(std::move(entry));
  }
  return list;
}

bool add_missing_annotations(json::Value& value) {
  bool changed = false;
  if (value.is_array()) {
    for (auto& e : value) {
      changed = add_missing_annotations(e) || changed;
    }
    return changed;
  }
  if (!value.is_object()) {
    return false;
  }
  if (const std::string* type = json::find_string(value, "type");
      type != nullptr && *type == "output_text" && !value.contains("annotations")) {
    value["annotations"] = json::Value::array();
    changed = true;
  }
  for (auto& member : value) {
    changed = add_missing_annotations(member) || changed;
  }
  return changed;
}

}  // namespace tallowby::proxy::handlers
