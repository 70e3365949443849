#include "proxy/converters/anthropic_to_chat.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/thinking_optimizer.hpp"
#include "proxy/converters/tool_media.hpp"

namespace tallowby::proxy::converters {
namespace {

std::string string_or_empty(const json::Value& object, std::string_view key) {
  const std::string* s = json::find_string(object, key);
  return s != nullptr ? *s : std::string();
}

// Anthropic image blocks as Chat image parts (image blocks only).
std::optional<json::Value> media_block_to_chat_part(const json::Value& block) {
  return normalize_media_part(block, MediaTarget::Images);
}

// The block is the caller's to consume: its content moves into the Chat message.
void convert_tool_result(json::Value& block, json::Value& out,
                         std::vector<json::Value>& pending_media) {
  std::string id = string_or_empty(block, "tool_use_id");
  std::string text;
  auto content = block.find("content");
  std::optional<std::pair<std::string, std::vector<json::Value>>> split;
  if (content != block.end()) {
    split = split_tool_result_media_in_place(*content, kMovedMediaMarker);
  }
  if (split) {
    tool_media_marker(pending_media, id, std::move(split->second));
    text = std::move(split->first);
  } else if (content == block.end()) {
    text.clear();
  } else if (content->is_string()) {
    text = std::move(content->get_ref<std::string&>());
  } else {
    text = canonical_json(*content);
  }
  out.push_back(json::make_object(
      {{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(text)}}));
}

bool unsigned_digits(std::string_view s, std::uint32_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

bool empty_content(const json::Value* content) {
  return content == nullptr || content->is_null() ||
         (content->is_string() && content->get_ref<const std::string&>().empty()) ||
         (content->is_array() && content->empty());
}

}  // namespace

std::optional<std::string> document_text_block(const json::Value& block) {
  const json::Value* source = json::find_object(block, "source");
  if (source == nullptr) {
    return std::nullopt;
  }
  const std::string* type = json::find_string(*source, "type");
  const std::string* data = json::find_string(*source, "data");
  if (type == nullptr || *type != "text" || data == nullptr) {
    return std::nullopt;
  }
  const json::Value* title = json::find_member(block, "title");
  if (title == nullptr) {
    title = json::find_member(block, "filename");
  }
  std::string out;
  if (title != nullptr && title->is_string() && !title->get_ref<const std::string&>().empty()) {
    out = fmt::format("<document title=\"{}\">\n", title->get_ref<const std::string&>());
  } else {
    out = "<document>\n";
  }
  out += *data;
  if (!data->empty() && data->back() != '\n') {
    out += '\n';
  }
  out += "</document>";
  return out;
}

void anthropic_message_to_chat_messages(json::Value& out, std::string_view role,
                                        json::Value* content, bool reasoning_content_required,
                                        DropTally& dropped) {
  if (content == nullptr || !content->is_array()) {
    out.push_back(json::make_object(
        {{"role", role}, {"content", content != nullptr ? std::move(*content) : json::Value()}}));
    return;
  }
  json::Value parts = json::Value::array();
  json::Value tool_calls = json::Value::array();
  // Views into the blocks, which stay in place (only texts and tool results move out).
  std::vector<std::string_view> thinking;
  std::vector<json::Value> pending_media;
  for (auto& block : *content) {
    const std::string* type = json::find_string(block, "type");
    if (type == nullptr) {
      continue;
    }
    if (*type == "text") {
      if (auto text = block.find("text"); text != block.end() && text->is_string()) {
        parts.push_back(json::make_object({{"type", "text"}, {"text", std::move(*text)}}));
      }
    } else if (*type == "image") {
      if (auto part = media_block_to_chat_part(block)) {
        parts.push_back(std::move(*part));
      } else {
        dropped.add("image");
      }
    } else if (*type == "document") {
      if (auto text = document_text_block(block)) {
        parts.push_back(json::make_object({{"type", "text"}, {"text", std::move(*text)}}));
      } else {
        dropped.add("document");
      }
    } else if (*type == "tool_use") {
      const json::Value* input = json::find_member(block, "input");
      json::Value function = json::make_object(
          {{"name", string_or_empty(block, "name")},
           {"arguments", input != nullptr ? canonical_json(*input) : std::string("{}")}});
      tool_calls.push_back(json::make_object({{"id", string_or_empty(block, "id")},
                                              {"type", "function"},
                                              {"function", std::move(function)}}));
    } else if (*type == "thinking") {
      if (const std::string* t = json::find_string(block, "thinking"); t && !t->empty()) {
        thinking.push_back(*t);
      }
    } else if (*type == "redacted_thinking") {
      if (reasoning_content_required) {
        thinking.emplace_back("[redacted thinking]");
      }
    } else if (*type == "tool_result") {
      convert_tool_result(block, out, pending_media);
    } else {
      dropped.add(*type);
    }
  }
  push_user_media_message(out, pending_media);
  if (parts.empty() && tool_calls.empty()) {
    return;
  }
  // role, content, tool_calls, reasoning_content
  json::Value message = json::make_object({{"role", role}}, 3);
  if (parts.empty()) {
    message["content"] = nullptr;
  } else if (parts.size() == 1 && parts[0].contains("text")) {
    message["content"] = std::move(parts[0]["text"]);
  } else {
    message["content"] = std::move(parts);
  }
  const bool has_calls = !tool_calls.empty();
  if (has_calls) {
    message["tool_calls"] = std::move(tool_calls);
  }
  if (reasoning_content_required && role == "assistant" && has_calls) {
    std::string joined;
    for (std::size_t i = 0; i < thinking.size(); ++i) {
      if (i > 0) {
        joined += '\n';
      }
      joined += thinking[i];
    }
    message["reasoning_content"] = thinking.empty() ? std::string("tool call") : joined;
  }
  out.push_back(std::move(message));
}

json::Value anthropic_request_to_chat(json::Value request, bool reasoning_content_required,
                                      DropTally& dropped) {
  // Room for every member the conversion and the shaping steps after it add.
  constexpr std::size_t kChatMembers = 24;
  json::Value result = json::object_with_room(kChatMembers);
  if (!request.is_object()) {
    result["messages"] = json::Value::array();
    return result;
  }
  const std::string* model_ptr = json::find_string(request, "model");
  const std::string model = model_ptr != nullptr ? *model_ptr : std::string();
  if (model_ptr != nullptr) {
    result["model"] = model;
  }
  json::Value messages = json::Value::array();
  if (const json::Value* system = json::find_member(request, "system")) {
    std::string text;
    if (system->is_string()) {
      text = strip_billing_header_line(system->get_ref<const std::string&>());
    } else if (system->is_array()) {
      for (const auto& block : *system) {
        const std::string* t = json::find_string(block, "text");
        if (t == nullptr) {
          continue;
        }
        const auto stripped = strip_billing_header_line(*t);
        if (!stripped.empty()) {
          if (!text.empty()) {
            text += '\n';
          }
          text.append(stripped);
        }
      }
    }
    if (!text.empty()) {
      messages.push_back(json::make_object({{"role", "system"}, {"content", std::move(text)}}));
    }
  }
  if (json::Value* list = request.contains("messages") ? &request["messages"] : nullptr;
      list != nullptr && list->is_array()) {
    for (auto& element : *list) {
      const std::string* role = json::find_string(element, "role");
      json::Value* content = nullptr;
      if (element.is_object()) {
        if (auto it = element.find("content"); it != element.end()) {
          content = &*it;
        }
      }
      anthropic_message_to_chat_messages(messages, role != nullptr ? *role : "user", content,
                                         reasoning_content_required, dropped);
    }
  }
  result["messages"] = std::move(messages);
  if (const json::Value* max_tokens = json::find_member(request, "max_tokens")) {
    const bool o_series =
        model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
    result[o_series ? "max_completion_tokens" : "max_tokens"] = *max_tokens;
  }
  for (auto [from, to] : {std::pair{"temperature", "temperature"}, std::pair{"top_p", "top_p"},
                          std::pair{"stop_sequences", "stop"}, std::pair{"stream", "stream"}}) {
    if (const json::Value* v = json::find_member(request, from)) {
      result[to] = *v;
    }
  }
  if (is_reasoning_model(model)) {
    if (auto effort = requested_reasoning_effort(request)) {
      result["reasoning_effort"] = *effort;
    }
  }
  if (auto tools = request.find("tools"); tools != request.end() && tools->is_array()) {
    json::Value converted = json::Value::array();
    for (auto& tool : *tools) {
      const std::string* type = json::find_string(tool, "type");
      if (type != nullptr && *type == "BatchTool") {
        continue;
      }
      // The request is ours: its schemas move instead of being copied.
      converted.push_back(anthropic_tool_to_chat(std::move(tool)));
    }
    if (!converted.empty()) {
      result["tools"] = std::move(converted);
    }
  }
  if (const json::Value* choice = json::find_member(request, "tool_choice")) {
    json::Value written = *choice;
    if (choice->is_string()) {
      if (choice->get_ref<const std::string&>() == "any") {
        written = "required";
      }
    } else if (const std::string* type = json::find_string(*choice, "type")) {
      if (*type == "auto" || *type == "none") {
        written = *type;
      } else if (*type == "any") {
        written = "required";
      } else if (*type == "tool") {
        written = json::Value{{"type", "function"},
                              {"function", {{"name", string_or_empty(*choice, "name")}}}};
      }
    }
    result["tool_choice"] = std::move(written);
  }
  return result;
}

json::Value anthropic_tool_to_chat(json::Value tool) {
  json::Value function = json::make_object({{"name", string_or_empty(tool, "name")}}, 2);
  if (!tool.is_object()) {
    function["parameters"] = clean_tool_schema(json::Value::object(), true);
    return json::make_object({{"type", "function"}, {"function", std::move(function)}});
  }
  if (auto d = tool.find("description"); d != tool.end() && !d->is_null()) {
    function["description"] = std::move(*d);
  }
  auto schema = tool.find("input_schema");
  function["parameters"] =
      clean_tool_schema(schema != tool.end() ? std::move(*schema) : json::Value::object(), true);
  return json::make_object({{"type", "function"}, {"function", std::move(function)}});
}

namespace {

// clean_tool_schema on the schema itself.
void clean_schema_in_place(json::Value& schema, bool is_root) {
  if (!schema.is_object()) {
    return;
  }
  if (is_root && find_key(schema, "type") == nullptr) {
    set_member(schema, "type", "object");
    if (find_key(schema, "properties") == nullptr) {
      set_member(schema, "properties", json::Value::object());
    }
  }
  if (text_is(find_text(schema, "format"), "uri")) {
    json::remove_member(schema, "format");
  }
  if (json::Value* properties = find_key(schema, "properties");
      properties != nullptr && properties->is_object()) {
    for (auto& member : properties->get_ref<json::Value::object_t&>()) {
      clean_schema_in_place(member.second, false);
    }
  }
  if (json::Value* items = find_key(schema, "items")) {
    clean_schema_in_place(*items, false);
  }
}

}  // namespace

json::Value clean_tool_schema(json::Value schema, bool is_root) {
  clean_schema_in_place(schema, is_root);
  return schema;
}

bool is_reasoning_model(std::string_view model) {
  // The tests of the model's name with its ASCII letters lowered (digits stay as they are).
  const std::string_view m = model;
  if (m.size() >= 2 && core::ascii_lower(m[0]) == 'o' && m[1] >= '0' && m[1] <= '9') {
    return true;
  }
  if (m.size() > 4 && lowered_starts_with(m, "gpt-") && m[4] >= '5' && m[4] <= '9') {
    return true;
  }
  if (lowered_starts_with(m, "grok-4.")) {
    std::size_t end = 7;
    while (end < m.size() && m[end] >= '0' && m[end] <= '9') {
      ++end;
    }
    std::uint32_t minor = 0;
    if (end > 7 && unsigned_digits(m.substr(7, end - 7), minor) && minor >= 5) {
      return true;
    }
  }
  return m.size() >= 11 && lowered_starts_with(m, "grok-build-");
}

std::string_view strip_billing_header_line(std::string_view text) {
  if (!text.starts_with("x-anthropic-billing-header:")) {
    return text;
  }
  // A plain loop: find_first_of looks for each byte with a call.
  std::size_t br = 0;
  while (br < text.size() && text[br] != '\r' && text[br] != '\n') {
    ++br;
  }
  if (br == text.size()) {
    br = std::string_view::npos;
  }
  if (br == std::string_view::npos) {
    return {};
  }
  std::size_t at = br + (text.substr(br, 2) == "\r\n" ? 2 : 1);
  auto rest = text.substr(at);
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n") || rest.starts_with("\r")) {
    rest.remove_prefix(1);
  }
  return rest;
}

void ensure_stream_usage(json::Value& body) {
  const json::Value* stream = json::find_member(body, "stream");
  if (stream == nullptr || !stream->is_boolean() || !stream->get<bool>()) {
    return;
  }
  if (auto it = body.find("stream_options"); it != body.end() && it->is_object()) {
    (*it)["include_usage"] = true;
  } else {
    json::Value options = json::object_with_room(1);
    json::append_member(options, "include_usage", true);
    body["stream_options"] = std::move(options);
  }
}

bool has_role(const json::Value& message, std::string_view role) {
  const std::string* r = json::find_string(message, "role");
  return r != nullptr && *r == role;
}

void move_late_system_messages(json::Value& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
    return;
  }
  json::Value& messages = body["messages"];
  std::size_t lead = 0;
  while (lead < messages.size() && has_role(messages[lead], "system")) {
    ++lead;
  }
  bool late = false;
  for (std::size_t i = lead; i < messages.size(); ++i) {
    late = late || has_role(messages[i], "system");
  }
  if (!late) {
    return;
  }
  json::Value rebuilt = json::Value::array();
  for (std::size_t i = 0; i < lead; ++i) {
    rebuilt.push_back(std::move(messages[i]));
  }
  std::vector<json::Value> pending;
  for (std::size_t i = lead; i < messages.size(); ++i) {
    json::Value& m = messages[i];
    if (has_role(m, "system")) {
      if (!empty_content(json::find_member(m, "content"))) {
        m["role"] = "user";
        pending.push_back(std::move(m));
      }
    } else if (has_role(m, "tool")) {
      rebuilt.push_back(std::move(m));
    } else {
      for (auto& p : pending) {
        rebuilt.push_back(std::move(p));
      }
      pending.clear();
      rebuilt.push_back(std::move(m));
    }
  }
  for (auto& p : pending) {
    rebuilt.push_back(std::move(p));
  }
  messages = std::move(rebuilt);
}

std::optional<std::string> effort_for_thinking(const json::Value& request) {
  const json::Value* thinking = json::find_object(request, "thinking");
  const std::string* type = thinking != nullptr ? json::find_string(*thinking, "type") : nullptr;
  if (type == nullptr) {
    return std::nullopt;
  }
  if (*type == "adaptive") {
    return "xhigh";
  }
  if (*type != "enabled") {
    return std::nullopt;
  }
  const auto budget = json::find_unsigned(*thinking, "budget_tokens");
  if (!budget || *budget >= 16000) {
    return "high";
  }
  return *budget < 4000 ? "low" : "medium";
}

bool supports_max_effort(std::string_view model) {
  const std::string m = core::ascii_lower(model);
  if (!m.starts_with("gpt-")) {
    return false;
  }
  std::string_view rest = std::string_view(m).substr(4);
  std::string_view version = rest;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    version = rest.substr(0, dash);
    const auto suffix = rest.substr(dash + 1);
    if (!suffix.empty() && suffix != "sol" && suffix != "luna" && suffix != "terra" &&
        suffix != "astra") {
      return false;
    }
  }
  std::string_view major_text = version;
  std::string_view minor_text = "0";
  if (const auto dot = version.find('.'); dot != std::string_view::npos) {
    major_text = version.substr(0, dot);
    minor_text = version.substr(dot + 1);
  }
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  if (!unsigned_digits(major_text, major) || !unsigned_digits(minor_text, minor)) {
    return false;
  }
  return major >= 6 || (major == 5 && minor >= 6);
}

void add_adaptive_thinking(json::Value& body, const std::optional<std::string>& model) {
  if (!model || !body.is_object()) {
    return;
  }
  if (const json::Value* t = json::find_member(body, "thinking"); t && !t->is_null()) {
    return;
  }
  if (!adaptive_thinking_by_default(*model)) {
    return;
  }
  body["thinking"] = json::Value{{"type", "adaptive"}};
}

std::optional<std::string> requested_reasoning_effort(const json::Value& request) {
  const std::string model = string_or_empty(request, "model");
  std::optional<std::string> effort;
  // "/output_config/effort" and "/thinking/type", looked up member by member.
  const json::Value* output_config = find_key(request, "output_config");
  if (const json::Value* e =
          output_config != nullptr ? find_key(*output_config, "effort") : nullptr;
      e != nullptr && e->is_string()) {
    const auto& text = e->get_ref<const std::string&>();
    if (text == "high" || text == "xhigh" || text == "medium" || text == "low") {
      effort = text;
    } else if (text == "max") {
      effort = supports_max_effort(model) ? "max" : "xhigh";
    }
    const json::Value* thinking = find_key(request, "thinking");
    const json::Value* type = thinking != nullptr ? find_key(*thinking, "type") : nullptr;
    if (effort &&
        (type == nullptr || !type->is_string() || type->get<std::string>() == "disabled")) {
      effort = "low";
    }
  } else {
    effort = effort_for_thinking(request);
  }
  if (!effort || model.empty()) {
    return effort;
  }
  const std::string m = core::ascii_lower(model);
  if (m.size() >= 4) {
    if (m == "gpt-5-pro" || m.starts_with("gpt-5-pro-")) {
      return "high";
    }
    if (m.starts_with("gpt-") && (m.ends_with("-pro") || m.find("-pro-") != std::string::npos) &&
        *effort == "low") {
      return "medium";
    }
  }
  return effort;
}

}  // namespace tallowby::proxy::converters
