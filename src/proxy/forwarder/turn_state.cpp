#include "proxy/forwarder/turn_state.hpp"

#include "core/json_members.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::forwarder {
namespace {

std::optional<std::string_view> native_id_prefix(std::string_view type) {
  struct Row {
    std::string_view type;
    std::string_view prefix;
  };
  static constexpr Row kRows[] = {
      {"message", "msg_"},          {"reasoning", "rs_"},       {"agent_message", "amsg_"},
      {"function_call", "fc_"},     {"web_search_call", "ws_"}, {"custom_tool_call", "ctc_"},
      {"tool_search_call", "tsc_"},
  };
  for (const auto& r : kRows) {
    if (r.type == type) {
      return r.prefix;
    }
  }
  return std::nullopt;
}

}  // namespace

bool drop_mismatched_item_id(json::Value& item, std::string_view type) {
  const auto prefix = native_id_prefix(type);
  if (!prefix || !item.is_object()) {
    return false;
  }
  auto id = item.find("id");
  if (id == item.end()) {
    return false;
  }
  if (id->is_string() && id->get_ref<const std::string&>().starts_with(*prefix)) {
    return false;
  }
  return json::remove_member(item, "id");
}

bool scrub_foreign_turn_state(json::Value& body) {
  if (!body.is_object()) {
    return false;
  }
  auto input = body.find("input");
  if (input == body.end() || !input->is_array()) {
    return false;
  }
  const json::Value* store = json::find_member(body, "store");
  const bool stored = store != nullptr && store->is_boolean() && store->get<bool>();
  bool changed = false;
  json::Value kept = json::Value::array();
  for (auto& item : *input) {
    if (auto summary = own_compaction_summary(item)) {
      kept.push_back(compaction_handoff_item(*summary));
      changed = true;
      continue;
    }
    const std::string* type = json::find_string(item, "type");
    if (type != nullptr && *type == "reasoning") {
      const std::string* content = item_encrypted_content(item);
      if ((content != nullptr && content->starts_with("tallowby-")) ||
          (content == nullptr && !stored)) {
        changed = true;
        continue;
      }
    }
    if (type != nullptr) {
      const std::string t = *type;
      changed = drop_mismatched_item_id(item, t) || changed;
    }
    kept.push_back(std::move(item));
  }
  *input = std::move(kept);
  return changed;
}

}  // namespace tallowby::proxy::forwarder
