#include "proxy/final_answer.hpp"

#include "core/unicode.hpp"

namespace tallowby::proxy {
namespace {

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

bool non_blank_text(const json::Value* v) {
  return v != nullptr && v->is_string() && !trim(v->get_ref<const std::string&>()).empty();
}

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) {
    return nullptr;
  }
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool text_is(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

const json::Value* pointer(const json::Value& v, std::string_view a, std::string_view b) {
  const json::Value* m = member(v, a);
  return m == nullptr ? nullptr : member(*m, b);
}

bool is_compaction_item(const json::Value& item) {
  const json::Value* t = member(item, "type");
  return text_is(t, "compaction") || text_is(t, "compaction_summary") ||
         text_is(t, "context_compaction");
}

bool has_error(const json::Value& v) {
  const json::Value* e = member(v, "error");
  return e != nullptr && !e->is_null();
}

}  // namespace

bool has_visible_content(const json::Value& message) {
  const json::Value* content = member(message, "content");
  if (content == nullptr) {
    return false;
  }
  if (non_blank_text(content)) {
    return true;
  }
  if (content->is_array()) {
    for (const auto& el : *content) {
      if (non_blank_text(member(el, "text"))) {
        return true;
      }
    }
  }
  return false;
}

bool is_tool_call_item(const json::Value& item) {
  const json::Value* t = member(item, "type");
  return text_is(t, "function_call") || text_is(t, "custom_tool_call") ||
         text_is(t, "tool_search_call");
}

bool response_completed_cleanly(const json::Value& response, bool allow_missing_status) {
  if (!response.is_object()) {
    return allow_missing_status;
  }
  if (const json::Value* status = member(response, "status")) {
    if (!text_is(status, "completed")) {
      return false;
    }
  } else if (!allow_missing_status) {
    return false;
  }
  return !has_error(response);
}

bool responses_final_output(const json::Value& response) {
  const json::Value* output = member(response, "output");
  if (output == nullptr || !output->is_array()) {
    return false;
  }
  for (const auto& item : *output) {
    if (is_compaction_item(item) && non_blank_text(member(item, "encrypted_content"))) {
      return true;
    }
  }
  if (text_is(member(response, "object"), "response.compaction")) {
    return false;
  }
  for (const auto& item : *output) {
    if (is_tool_call_item(item)) {
      return false;
    }
  }
  return !collect_message_text(*output).empty();
}

bool observe_stream_terminal_event(StreamTerminalState& st,
                                   const std::optional<std::string>& event_name,
                                   std::string_view data) {
  if (st.failed) {
    return false;
  }
  if (trim(data) == "[DONE]") {
    return std::exchange(st.chat_done_ok, false);
  }
  auto parsed = json::parse(data);
  if (!parsed) {
    return false;
  }
  const json::Value& d = *parsed;
  std::optional<std::string> type = event_name;
  if (!type) {
    if (!d.is_object()) {
      return false;
    }
    if (const json::Value* t = member(d, "type"); t != nullptr && t->is_string()) {
      type = t->get<std::string>();
    }
  }
  if (type && (*type == "response.incomplete" || *type == "response.failed" || *type == "error")) {
    st.failed = true;
    return false;
  }
  if (has_error(d)) {
    st.failed = true;
    return false;
  }
  if ((type && (*type == "response.completed" || *type == "response.compaction")) ||
      text_is(member(d, "object"), "response.compaction")) {
    const json::Value* r = member(d, "response");
    const json::Value& response = r != nullptr ? *r : d;
    if (!response_completed_cleanly(response, true)) {
      return false;
    }
    if (responses_final_output(response)) {
      return true;
    }
    if (!st.responses_tool_call_seen && st.responses_text_seen) {
      if (const json::Value* out = member(response, "output"); out != nullptr && out->is_array()) {
        for (const auto& item : *out) {
          if (is_tool_call_item(item)) {
            return false;
          }
        }
      }
      return true;
    }
    return false;
  }
  if (type) {
    if (*type == "message_stop") {
      return std::exchange(st.anthropic_stop_ok, false);
    }
    if (*type == "message_start") {
      st.anthropic_text_seen = st.anthropic_tool_use_seen = st.anthropic_stop_ok = false;
    } else if (*type == "message_delta") {
      if (text_is(pointer(d, "delta", "stop_reason"), "end_turn")) {
        st.anthropic_stop_ok = st.anthropic_text_seen && !st.anthropic_tool_use_seen;
      }
    } else if (*type == "content_block_start") {
      if (text_is(pointer(d, "content_block", "type"), "tool_use")) {
        st.anthropic_tool_use_seen = true;
      }
      if (non_blank_text(pointer(d, "content_block", "text"))) {
        st.anthropic_text_seen = true;
      }
    } else if (*type == "content_block_delta") {
      if (text_is(pointer(d, "delta", "type"), "text_delta") &&
          non_blank_text(pointer(d, "delta", "text"))) {
        st.anthropic_text_seen = true;
      }
    } else if (*type == "response.output_item.done") {
      if (const json::Value* item = member(d, "item")) {
        if (is_tool_call_item(*item)) {
          st.responses_tool_call_seen = true;
        }
        if (!item_output_text(item).empty()) {
          st.responses_text_seen = true;
        }
      }
    }
  }
  if (const json::Value* choices = member(d, "choices");
      choices != nullptr && choices->is_array()) {
    bool all_stop = !choices->empty();
    for (const auto& choice : *choices) {
      const json::Value* delta = member(choice, "delta");
      if (delta != nullptr) {
        if (has_visible_content(*delta)) {
          st.chat_text_seen = true;
        }
        const json::Value* calls = member(*delta, "tool_calls");
        if (calls != nullptr && calls->is_array() && !calls->empty()) {
          st.chat_tool_calls_seen = true;
        }
      }
      if (!choice.is_object() || !text_is(member(choice, "finish_reason"), "stop")) {
        all_stop = false;
      }
    }
    if (all_stop) {
      st.chat_done_ok = st.chat_text_seen && !st.chat_tool_calls_seen;
    }
  }
  return false;
}

bool is_final_answer_response(const json::Value& a) {
  if (!a.is_object() || has_error(a) || text_is(member(a, "type"), "error")) {
    return false;
  }
  if (const json::Value* choices = member(a, "choices")) {
    if (!choices->is_array() || choices->empty()) {
      return false;
    }
    for (const auto& c : *choices) {
      const json::Value* fr = member(c, "finish_reason");
      if (!c.is_object() ||
          !(text_is(fr, "stop") || text_is(fr, "end_turn") || text_is(fr, "stop_sequence"))) {
        return false;
      }
      const json::Value* msg = member(c, "message");
      if (msg == nullptr || !has_visible_content(*msg)) {
        return false;
      }
      const json::Value* calls = member(*msg, "tool_calls");
      if (calls != nullptr && calls->is_array() && !calls->empty()) {
        return false;
      }
    }
    return true;
  }
  if (const json::Value* stop = member(a, "stop_reason")) {
    if (!text_is(stop, "end_turn")) {
      return false;
    }
    const json::Value* content = member(a, "content");
    bool text = false;
    if (content != nullptr && content->is_array()) {
      for (const auto& el : *content) {
        if (text_is(member(el, "type"), "tool_use")) {
          return false;
        }
        if (text_is(member(el, "type"), "text") && non_blank_text(member(el, "text"))) {
          text = true;
        }
      }
    }
    return text;
  }
  const bool allow_missing = text_is(member(a, "object"), "response.compaction");
  return response_completed_cleanly(a, allow_missing) && responses_final_output(a);
}

bool is_blank_value(const json::Value& v) {
  if (v.is_null()) {
    return true;
  }
  if (v.is_string()) {
    return trim(v.get_ref<const std::string&>()).empty();
  }
  if (v.is_array() || v.is_object()) {
    return v.empty();
  }
  return false;
}

}  // namespace tallowby::proxy
