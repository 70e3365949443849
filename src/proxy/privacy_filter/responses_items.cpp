/*
 * Walks the history array and picks, by each item's role and then its type, the member or whole
 * item to hand to the masking callbacks. Items are changed in place and the replacement counts
 * summed; input that is not an array counts 0.
 */
#include "proxy/privacy_filter/responses_items.hpp"

#include <string_view>

namespace tallowby::proxy::privacy_filter {

namespace {

std::size_t redact_member(json::Value& item, const char* key, const ItemMasking& masking) {
  auto it = item.find(key);
  return it == item.end() ? 0 : masking.redact_value(*it);
}

std::size_t redact_item(json::Value& item, const ItemMasking& masking) {
  if (!item.is_object()) {
    return 0;
  }
  // The role is tested before the type; otherwise an assistant item of type "message" would have
  // its content masked.
  if (auto role = item.find("role");
      role != item.end() && role->is_string() && (*role == "assistant" || *role == "model")) {
    return 0;
  }
  auto type = item.find("type");
  if (type == item.end() || !type->is_string()) {
    return redact_member(item, "content", masking);
  }
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "message") {
    return redact_member(item, "content", masking);
  }
  if (t == "compaction" || t == "compaction_summary" || t == "context_compaction") {
    return masking.redact_compaction_item(item);
  }
  if (t == "function_call_output" || t == "custom_tool_call_output" || t == "tool_search_output") {
    // The switch governs tool outputs alone; compaction items above are masked whatever its value.
    return masking.filter_tool_results ? redact_member(item, "output", masking) : 0;
  }
  return 0;
}

}  // namespace

std::size_t redact_responses_input_items(json::Value& items, const ItemMasking& masking) {
  if (!items.is_array()) {
    return 0;
  }
  std::size_t total = 0;
  for (json::Value& item : items) {
    total += redact_item(item, masking);
  }
  return total;
}

}  // namespace tallowby::proxy::privacy_filter
