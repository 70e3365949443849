#include "proxy/converters/codex_anthropic_pending.hpp"

#include <algorithm>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/codex_chat_common.hpp"

namespace tallowby::proxy::converters {
namespace {

bool is_blank(std::string_view s) { return core::trim_white_space(s).empty(); }

}  // namespace

std::string output_item_id(std::string_view response_id, std::uint64_t index) {
  if (response_id.starts_with("resp_")) {
    response_id.remove_prefix(5);
  }
  return "msg_" + std::string(response_id) + "_" + std::to_string(index);
}

bool is_answer_item(const json::Value& item) {
  const std::string* type = json::find_string(item, "type");
  if (type == nullptr) {
    return false;
  }
  if (*type == "function_call" || *type == "custom_tool_call" || *type == "tool_search_call") {
    return true;
  }
  const json::Value* content = *type == "message" ? json::find_array(item, "content") : nullptr;
  if (content == nullptr || !content->is_array()) {
    return false;
  }
  return std::ranges::any_of(*content, [](const json::Value& part) {
    const json::Value* text = json::find_member(part, "text");
    if (text == nullptr) {
      text = json::find_member(part, "refusal");
    }
    return text != nullptr && text->is_string() && !is_blank(text->get_ref<const std::string&>());
  });
}

std::string tool_call_output_item_id(std::string_view call_id, std::string_view chat_name,
                                     const ToolContext& tools) {
  const ToolBinding* b = tool_binding_for_chat_name(tools, chat_name);
  return (b != nullptr && b->origin == ToolOrigin::CustomTool ? "ctc_" : "fc_") +
         std::string(call_id);
}

std::string custom_tool_input_from_arguments(std::string_view arguments) {
  if (is_blank(arguments)) {
    return {};
  }
  if (auto parsed = json::parse(arguments)) {
    if (const std::string* input = json::find_string(*parsed, "input")) {
      return *input;
    }
  }
  return std::string(arguments);
}

json::Value chat_tool_call_to_output_item(std::string id, std::string status, std::string call_id,
                                          std::string_view chat_name, std::string arguments,
                                          const std::optional<std::string>& reasoning,
                                          const ToolContext& tools) {
  const ToolBinding* b = tool_binding_for_chat_name(tools, chat_name);
  if (b == nullptr) {
    return function_call_item(std::move(id), std::move(status), std::move(call_id),
                              std::string(chat_name), std::move(arguments), reasoning);
  }
  if (b->origin == ToolOrigin::CustomTool) {
    json::Value item = json::make_object({{"id", std::move(id)},
                                          {"type", "custom_tool_call"},
                                          {"status", std::move(status)},
                                          {"call_id", std::move(call_id)},
                                          {"name", b->declared_name},
                                          {"input", custom_tool_input_from_arguments(arguments)}},
                                         1);
    set_reasoning_content(item, reasoning);
    return item;
  }
  if (b->origin == ToolOrigin::ToolSearch) {
    json::Value args;
    if (is_blank(arguments)) {
      args = json::Value::object();
    } else if (auto parsed = json::parse(arguments); parsed && parsed->is_object()) {
      args = std::move(*parsed);
    } else {
      args = json::make_object({{"query", std::move(arguments)}});
    }
    json::Value item = json::make_object({{"type", "tool_search_call"},
                                          {"call_id", std::move(call_id)},
                                          {"status", std::move(status)},
                                          {"execution", "client"},
                                          {"arguments", std::move(args)}},
                                         1);
    set_reasoning_content(item, reasoning);
    return item;
  }
  return function_call_item_with_namespace(std::move(id), std::move(status), std::move(call_id),
                                           b->declared_name, std::move(arguments), reasoning,
                                           b->ns);
}

std::optional<std::string> compaction_incomplete_reason(const std::string* reason) {
  if (reason == nullptr || is_blank(*reason)) {
    return std::nullopt;
  }
  const std::string_view trimmed = core::trim_white_space(*reason);
  const std::string lower = core::ascii_lower(trimmed);
  if (lower == "stop" || lower == "end_turn" || lower == "stop_sequence") {
    return std::nullopt;
  }
  if (lower == "length" || lower == "max_tokens" || lower == "model_context_window_exceeded") {
    return "max_output_tokens";
  }
  if (lower == "refusal" || lower == "sensitive" || lower == "content_filter") {
    return "content_filter";
  }
  return std::string(trimmed);
}

std::string collect_message_text(const json::Value& items) {
  std::string out;
  if (!items.is_array()) {
    return out;
  }
  for (const auto& item : items) {
    const std::string* type = json::find_string(item, "type");
    const json::Value* content = json::find_array(item, "content");
    if (type == nullptr || *type != "message" || content == nullptr || !content->is_array()) {
      continue;
    }
    for (const auto& part : *content) {
      const std::string* pt = json::find_string(part, "type");
      const std::string* text = json::find_string(part, "text");
      if (pt == nullptr || *pt != "output_text" || text == nullptr || is_blank(*text)) {
        continue;
      }
      if (!out.empty()) {
        out += "\n\n";
      }
      out += core::trim_white_space(*text);
    }
  }
  return out;
}

json::Value compaction_output_item(std::string_view summary) {
  std::string encoded = models::base64_encode(summary);
  while (!encoded.empty() && encoded.back() == '=') {
    encoded.pop_back();
  }
  std::ranges::replace(encoded, '+', '-');
  std::ranges::replace(encoded, '/', '_');
  return json::make_object({{"type", "compaction"},
                            {"id", "cmp_" + core::random_uuid_v4()},
                            {"encrypted_content", "tallowby-compaction-v1:" + encoded}});
}

}  // namespace tallowby::proxy::converters
