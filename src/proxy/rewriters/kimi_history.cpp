#include "proxy/rewriters/kimi_history.hpp"

#include <map>
#include <set>
#include <vector>

#include "core/json_members.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::rewriters {
namespace {

std::string_view kimi_history_type_of(const json::Value& v) {
  const std::string* t = json::find_string(v, "type");
  return t != nullptr ? std::string_view(*t) : std::string_view();
}

bool type_absent_or_message(const json::Value& item) {
  const json::Value* t = json::find_member(item, "type");
  return t == nullptr || !t->is_string() || t->get_ref<const std::string&>() == "message";
}

bool is_user_message(const json::Value& item) {
  const json::Value* t = json::find_member(item, "type");
  const bool type_ok =
      t == nullptr || (t->is_string() && t->get_ref<const std::string&>() == "message");
  const std::string* role = json::find_string(item, "role");
  return type_ok && role != nullptr && *role == "user";
}

bool is_call_item(const json::Value& item) {
  const std::string_view t = kimi_history_type_of(item);
  return t == "function_call" || t == "custom_tool_call";
}

bool is_output_item(const json::Value& item) {
  const std::string_view t = kimi_history_type_of(item);
  return t == "function_call_output" || t == "custom_tool_call_output";
}

const std::string* call_id_of(const json::Value& item) {
  const std::string* id = json::find_string(item, "call_id");
  return id != nullptr && !id->empty() ? id : nullptr;
}

bool is_empty_assistant_message(const json::Value& item) {
  const json::Value* content = json::find_member(item, "content");
  if (content == nullptr) {
    return false;
  }
  if (content->is_string()) {
    return content->get_ref<const std::string&>().empty();
  }
  if (!content->is_array() || content->empty()) {
    return false;
  }
  for (const auto& part : *content) {
    const std::string_view t = kimi_history_type_of(part);
    const std::string* text = json::find_string(part, "text");
    if ((t != "text" && t != "input_text" && t != "output_text") || text == nullptr ||
        !text->empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_assistant_message_item(const json::Value& item) {
  const std::string* role = json::find_string(item, "role");
  return role != nullptr && *role == "assistant" && type_absent_or_message(item);
}

bool rewrite_kimi_history(json::Value& body) {
  if (!body.is_object()) {
    return false;
  }
  json::Value* input = json::find_member(body, "input");
  if (input == nullptr || !input->is_array()) {
    return false;
  }
  bool any_assistant = false;
  for (const auto& item : *input) {
    if (is_assistant_message_item(item)) {
      any_assistant = true;
      break;
    }
  }
  if (!any_assistant) {
    return false;
  }
  std::vector<json::Value> items(std::make_move_iterator(input->begin()),
                                 std::make_move_iterator(input->end()));
  std::vector<json::Value> out;
  out.reserve(items.size());
  bool changed = false;
  std::size_t turn_start = 0;
  while (turn_start < items.size()) {
    std::size_t turn_end = turn_start;
    while (turn_end < items.size() && !is_user_message(items[turn_end])) {
      ++turn_end;
    }
    if (turn_end < items.size()) {
      ++turn_end;  // the user message closes its turn
    }
    std::map<std::string, std::size_t, std::less<>> output_at;
    for (std::size_t i = turn_start; i < turn_end; ++i) {
      if (is_output_item(items[i])) {
        if (const std::string* id = call_id_of(items[i])) {
          output_at[*id] = i - turn_start;
        }
      }
    }
    std::set<std::string, std::less<>> pending;
    std::size_t insert_at = out.size();
    for (std::size_t i = turn_start; i < turn_end; ++i) {
      json::Value& item = items[i];
      const std::size_t pos = i - turn_start;
      if (is_assistant_message_item(item)) {
        if (is_empty_assistant_message(item)) {
          changed = true;
        } else if (!pending.empty()) {
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(item));
          ++insert_at;
          changed = true;
        } else {
          out.push_back(std::move(item));
        }
      } else if (is_call_item(item)) {
        if (pending.empty()) {
          insert_at = out.size();
        }
        if (const std::string* id = call_id_of(item)) {
          if (auto it = output_at.find(*id); it != output_at.end() && it->second > pos) {
            pending.emplace(*id);
          }
        }
        out.push_back(std::move(item));
      } else if (is_output_item(item)) {
        if (const std::string* id = call_id_of(item)) {
          pending.erase(*id);
        }
        out.push_back(std::move(item));
      } else {
        out.push_back(std::move(item));
      }
    }
    turn_start = turn_end;
  }
  json::Value rewritten = json::Value::array();
  rewritten.get_ref<json::Value::array_t&>() = std::move(out);
  *input = std::move(rewritten);
  return changed;
}

}  // namespace tallowby::proxy::rewriters
