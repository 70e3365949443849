/*
 * Judges, completes and identifies tool-call items. One blank test decides both which members of
 * an item need filling and which members of the remembered copy are worth taking. The id and type
 * checks together decide whether an item can be remembered under its call id.
 */
#include "proxy/converters/responses_items.hpp"

#include "core/json_members.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::converters {

bool is_blank_json_value(const json::Value& value) {
  if (value.is_null()) {
    return true;
  }
  if (value.is_string()) {
    return core::trim_white_space(value.get_ref<const std::string&>()).empty();
  }
  return (value.is_array() || value.is_object()) && value.empty();
}

bool fill_empty_item_fields(json::Value& item, const json::Value& copy) {
  if (!item.is_object() || !copy.is_object()) {
    return false;
  }
  bool filled = false;
  for (std::string_view key : {"name", "namespace", "arguments", "input", "status", "execution",
                               "reasoning_content", "reasoning", "extra_content"}) {
    const json::Value* have = json::find_member(item, key);
    // A value such as false or 0 is not blank, so it is kept and the copy's value is ignored.
    if (have != nullptr && !is_blank_json_value(*have)) {
      continue;
    }
    const json::Value* from = json::find_member(copy, key);
    // Blank values are not copied, so a true result means the item gained real content.
    if (from == nullptr || is_blank_json_value(*from)) {
      continue;
    }
    item[std::string(key)] = *from;
    filled = true;
  }
  return filled;
}

bool is_tool_call_item_type(std::string_view type) {
  return type == "function_call" || type == "custom_tool_call" || type == "tool_search_call";
}

std::optional<std::string> tool_call_id(const json::Value& item) {
  if (!item.is_object()) {
    return std::nullopt;
  }
  const json::Value* id = json::find_member(item, "call_id");
  // Only a missing "call_id" leads to "id". One that is present but null, a number or blank gives
  // none, even beside a usable "id".
  if (id == nullptr) {
    id = json::find_member(item, "id");
  }
  if (id == nullptr || !id->is_string()) {
    return std::nullopt;
  }
  std::string_view trimmed = core::trim_white_space(id->get_ref<const std::string&>());
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

std::optional<std::pair<std::string, json::Value>> tool_call_entry(const json::Value& item) {
  const std::string* type = item.is_object() ? json::find_string(item, "type") : nullptr;
  if (type == nullptr || !is_tool_call_item_type(*type)) {
    return std::nullopt;
  }
  auto id = tool_call_id(item);
  if (!id) {
    return std::nullopt;
  }
  return std::pair{std::move(*id), item};
}

std::string value_text(const json::Value* value) {
  if (value == nullptr) {
    return "<missing>";
  }
  // Strings come out without quotes, so the text "5" and the number 5 look the same, while a JSON
  // null gives "null" rather than the missing marker.
  if (value->is_string()) {
    return value->get<std::string>();
  }
  return json::dump_compact(*value);
}

}  // namespace tallowby::proxy::converters
