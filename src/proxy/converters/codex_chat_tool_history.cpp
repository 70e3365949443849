/*
 * Turns assistant function calls whose arguments are not a JSON object into plain text inside
 * their message, and folds the tool results that answered them into the same message. The repair
 * first scans the history without changing it, then moves the messages one by one into a new
 * array. A map from call id to the message's position in that array links a call to its result, so
 * a result is folded only when it comes after its call.
 */
#include "proxy/converters/codex_chat_tool_history.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "proxy/converters/responses_items.hpp"
#include "proxy/converters/text_is.hpp"

namespace tallowby::proxy::converters {

bool tool_arguments_are_valid(const json::Value* arguments) {
  if (arguments == nullptr) {
    return false;
  }
  if (arguments->is_object()) {
    return true;
  }
  if (arguments->is_string()) {
    // Read without building the value: only whether the text is one JSON object matters.
    json::Reader reader(arguments->get_ref<const std::string&>());
    // The three checks run in this order: peek turns away a text such as [1], skip_value checks
    // that the object is well formed, and finish turns away anything left after it, as in {"a":1}
    // x.
    return reader.peek() == json::Next::Object && reader.skip_value() && reader.finish();
  }
  return false;
}

void append_text_to_content(json::Value& message, std::string_view text) {
  // Indexing adds a missing content as null, which the last branch then replaces with the text.
  json::Value& content = message["content"];
  if (content.is_string()) {
    auto& s = content.get_ref<std::string&>();
    if (!s.empty()) {
      s += "\n\n";
    }
    s += text;
  } else if (content.is_array()) {
    content.push_back(json::make_object({{"type", "text"}, {"text", std::string(text)}}));
  } else {
    content = std::string(text);
  }
}

namespace {

// True when some assistant message holds a function call whose arguments are not an object:
// only then does the history change.
bool has_invalid_tool_call(const json::Value& messages) {
  for (const auto& message : messages.get_ref<const json::Value::array_t&>()) {
    const std::string* role = find_text(message, "role");
    const json::Value* calls =
        role != nullptr && text_is(*role, "assistant") ? find_key(message, "tool_calls") : nullptr;
    if (calls == nullptr || !calls->is_array()) {
      continue;
    }
    for (const auto& call : calls->get_ref<const json::Value::array_t&>()) {
      if (!call.is_object()) {
        continue;
      }
      const std::string* type = find_text(call, "type");
      if (type != nullptr && text_is(*type, "function") &&
          !tool_arguments_are_valid(json::find_pointer(call, "/function/arguments"))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::size_t repair_invalid_tool_history(json::Value& messages) {
  // A history without such a call returns here, neither moved nor rebuilt.
  if (!messages.is_array() || !has_invalid_tool_call(messages)) {
    return 0;
  }
  json::Value out = json::Value::array();
  out.get_ref<json::Value::array_t&>().reserve(messages.size());
  std::map<std::string, std::size_t, std::less<>> redirect;
  std::size_t count = 0;
  for (auto& message : messages) {
    const std::string* role = find_text(message, "role");
    json::Value* calls =
        role != nullptr && text_is(*role, "assistant") ? find_key(message, "tool_calls") : nullptr;
    if (calls != nullptr && calls->is_array()) {
      std::vector<std::string> texts;
      json::Value kept = json::Value::array();
      for (auto& call : *calls) {
        if (!call.is_object()) {
          kept.push_back(std::move(call));
          continue;
        }
        const std::string* id = find_text(call, "id");
        // A later call that uses an id again cuts the link to the earlier one, so the next result
        // with that id is not folded into an older message.
        if (id != nullptr) {
          redirect.erase(*id);
        }
        const std::string* type = find_text(call, "type");
        const json::Value* arguments = json::find_pointer(call, "/function/arguments");
        if (type == nullptr || !text_is(*type, "function") || tool_arguments_are_valid(arguments)) {
          kept.push_back(std::move(call));
          continue;
        }
        if (id != nullptr && !id->empty()) {
          // The position this message takes when it is pushed below. With one user message already
          // in out the call gets 1, and its result is later appended to out[1].
          redirect[*id] = out.size();
        }
        const json::Value* name = json::find_pointer(call, "/function/name");
        texts.push_back(fmt::format(
            "[Historical tool call with invalid arguments; context only, not a new tool "
            "invocation]\nname: {}\ncall_id: {}\narguments: {}",
            name != nullptr && name->is_string() ? name->get<std::string>() : "<unknown>",
            id != nullptr ? *id : "<missing>", value_text(arguments)));
        ++count;
      }
      *calls = std::move(kept);
      if (!texts.empty()) {
        // Valid calls that stood beside the bad ones stay in the list; the member goes only when
        // none is left.
        if (calls->empty()) {
          json::remove_member(message, "tool_calls");
        }
        for (const auto& t : texts) {
          append_text_to_content(message, t);
        }
      }
      out.push_back(std::move(message));
      continue;
    }
    if (role != nullptr && text_is(*role, "tool") && !redirect.empty()) {
      const std::string* call_id = find_text(message, "tool_call_id");
      if (call_id != nullptr) {
        // The map entry stays, so a second result with the same id is folded as well. The tool
        // message itself is not pushed to the new array.
        if (auto it = redirect.find(*call_id); it != redirect.end()) {
          append_text_to_content(
              out[it->second],
              fmt::format("[Historical tool result for invalid call {}; context only]\n{}",
                          *call_id, value_text(find_key(message, "content"))));
          continue;
        }
      }
    }
    out.push_back(std::move(message));
  }
  messages = std::move(out);
  return count;
}

}  // namespace tallowby::proxy::converters
