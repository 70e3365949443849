#include "proxy/converters/chat_to_anthropic.hpp"

#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "core/log.hpp"
#include "proxy/converters/inline_think.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kChatToAnthropicLog = "tallowby_lib::proxy::providers::transform";

json::Value text_block(std::string text) {
  return json::make_object({{"type", "text"}, {"text", std::move(text)}});
}

json::Value thinking_block(std::string text) {
  return json::make_object({{"type", "thinking"}, {"thinking", std::move(text)}});
}

void append_text_with_inline_thinking(bool& flag, json::Value& blocks, std::string text) {
  if (flag) {
    flag = false;
    if (auto split = split_inline_think(text)) {
      if (!split->first.empty()) {
        blocks.push_back(thinking_block(std::move(split->first)));
      }
      if (!split->second.empty()) {
        blocks.push_back(text_block(std::move(split->second)));
      }
      return;
    }
  }
  blocks.push_back(text_block(std::move(text)));
}

json::Value tool_use_block(std::string id, std::string name, json::Value input) {
  return json::make_object({{"type", "tool_use"},
                            {"id", std::move(id)},
                            {"name", std::move(name)},
                            {"input", std::move(input)}});
}

// The string member moved out of `o` (the answer is the converter's own), or null.
std::string* take_non_empty_string(json::Value& o, std::string_view key) {
  json::Value* v = json::find_member(o, key);
  if (v == nullptr || !v->is_string() || v->get_ref<std::string&>().empty()) {
    return nullptr;
  }
  return v->get_ptr<std::string*>();
}

json::Value parse_arguments(const std::string& text, const std::string& name) {
  auto parsed = json::parse(text);
  if (parsed) {
    return std::move(*parsed);
  }
  TLOG_WARN(kChatToAnthropicLog,
            "[Claude/OpenAI] Tool call arguments of {} do not parse ({} bytes); sent as {{}}", name,
            text.size());
  return json::Value::object();
}

}  // namespace

bool is_data_envelope(const json::Value& v) {
  if (!v.is_object() || json::find_array(v, "choices") != nullptr) {
    return false;
  }
  const json::Value* data = json::find_object(v, "data");
  return data != nullptr && json::find_array(*data, "choices") != nullptr;
}

json::Value unwrap_data_envelope(json::Value v) {
  if (!is_data_envelope(v)) {
    return v;
  }
  json::Value inner = std::move(v["data"]);
  json::remove_member(v, "data");
  for (auto& [key, value] : v.items()) {
    if (key != "choices" && !value.is_null()) {
      inner[key] = std::move(value);
    }
  }
  return inner;
}

std::optional<std::string> thinking_text_of(const json::Value& part) {
  const json::Value* t = json::find_member(part, "thinking");
  std::string out;
  if (t == nullptr) {
    return std::nullopt;
  }
  if (t->is_string()) {
    out = t->get<std::string>();
  } else if (t->is_array()) {
    for (const auto& e : *t) {
      if (const std::string* s = json::find_string(e, "text")) {
        out += *s;
      }
    }
  }
  return out.empty() ? std::nullopt : std::optional<std::string>(std::move(out));
}

std::optional<std::string_view> known_stop_reason(std::string_view reason) {
  if (reason == "stop" || reason == "content_filter") {
    return "end_turn";
  }
  if (reason == "length") {
    return "max_tokens";
  }
  if (reason == "tool_calls" || reason == "function_call") {
    return "tool_use";
  }
  return std::nullopt;
}

std::optional<std::string> map_finish_reason(std::string_view reason, std::string_view tag) {
  if (auto known = known_stop_reason(reason)) {
    return std::string(*known);
  }
  TLOG_WARN(kChatToAnthropicLog, "{}: {}", tag, reason);
  return "end_turn";
}

namespace {

// The counts of either kind of value: `find(v, key)` a member (null for a value that is not an
// object), `whole(v)` the value when it is a non-negative integer (held unsigned by both readers).
template <class V, class Find, class Whole>
AnthropicUsageCounts usage_counts_of(const V* usage, const Find& find, const Whole& whole) {
  const auto member = [&](const V* v, std::string_view key) -> const V* {
    return v != nullptr ? find(*v, key) : nullptr;
  };
  const auto nonzero = [&](const V* v) -> std::uint64_t {
    return v != nullptr ? whole(*v).value_or(0) : 0;
  };
  std::uint64_t read = nonzero(member(usage, "cache_read_input_tokens"));
  if (read == 0) {
    read = nonzero(member(member(usage, "prompt_tokens_details"), "cached_tokens"));
  }
  if (read == 0) {
    read = nonzero(member(usage, "prompt_cache_hit_tokens"));
  }
  std::uint64_t write = 0;
  const V* creation = member(usage, "cache_creation_input_tokens");
  if (creation != nullptr && whole(*creation)) {
    write = *whole(*creation);
  } else if (const V* p = member(member(usage, "prompt_tokens_details"), "cache_write_tokens")) {
    write = nonzero(p);
  } else {
    write = nonzero(member(member(usage, "input_tokens_details"), "cache_write_tokens"));
  }
  std::uint64_t input = nonzero(member(usage, "prompt_tokens"));
  input = input > read ? input - read : 0;
  input = input > write ? input - write : 0;
  const std::uint64_t output = nonzero(member(usage, "completion_tokens"));
  return {static_cast<std::uint32_t>(input), static_cast<std::uint32_t>(output),
          static_cast<std::uint32_t>(read), static_cast<std::uint32_t>(write)};
}

}  // namespace

AnthropicUsageCounts anthropic_usage_counts(const json::Value* usage) {
  return usage_counts_of(
      usage, [](const json::Value& v, std::string_view key) { return json::find_member(v, key); },
      [](const json::Value& v) {
        return v.is_number_unsigned() ? std::optional(v.get<std::uint64_t>()) : std::nullopt;
      });
}

AnthropicUsageCounts anthropic_usage_counts(const json::Node* usage) {
  return usage_counts_of(
      usage, [](const json::Node& v, std::string_view key) { return v.find(key); },
      [](const json::Node& v) {
        return v.kind() == json::Kind::Unsigned ? std::optional(v.unsigned_value()) : std::nullopt;
      });
}

json::Value anthropic_usage_value(const AnthropicUsageCounts& counts) {
  json::Value out{{"input_tokens", counts.input}};
  out["output_tokens"] = counts.output;
  if (counts.cache_read != 0) {
    out["cache_read_input_tokens"] = counts.cache_read;
  }
  if (counts.cache_creation != 0) {
    out["cache_creation_input_tokens"] = counts.cache_creation;
  }
  return out;
}

void write_anthropic_usage(json::Sink& out, const AnthropicUsageCounts& counts) {
  const auto count = [&](std::string_view head, std::uint32_t n) {
    out.put(head);
    char digits[10];
    char* const end = digits + sizeof digits;
    char* at = end;
    do {
      *--at = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    out.put(std::string_view(at, static_cast<std::size_t>(end - at)));
  };
  count(R"({"input_tokens":)", counts.input);
  count(R"(,"output_tokens":)", counts.output);
  if (counts.cache_read != 0) {
    count(R"(,"cache_read_input_tokens":)", counts.cache_read);
  }
  if (counts.cache_creation != 0) {
    count(R"(,"cache_creation_input_tokens":)", counts.cache_creation);
  }
  out.put('}');
}

json::Value anthropic_usage_from_chat(const json::Value* usage) {
  return anthropic_usage_value(anthropic_usage_counts(usage));
}

std::expected<json::Value, std::string> chat_response_to_anthropic(
    json::Value body, const std::optional<std::string>& requested_model, DropTally& dropped) {
  json::Value r = unwrap_data_envelope(std::move(body));
  json::Value* choices = json::find_member(r, "choices");
  if (choices == nullptr || !choices->is_array()) {
    return std::unexpected("No choices in response");
  }
  if (choices->empty()) {
    return std::unexpected("Empty choices array");
  }
  json::Value& choice = (*choices)[0];
  json::Value* m = json::find_member(choice, "message");
  if (m == nullptr) {
    return std::unexpected("No message in choice");
  }
  json::Value blocks = json::Value::array();
  bool inline_flag = true;
  bool added_tool_use = false;
  if (m->is_object()) {
    // Texts move out of the answer; everything read later is read in place.
    if (std::string* r = take_non_empty_string(*m, "reasoning_content")) {
      blocks.push_back(thinking_block(std::move(*r)));
    }
    json::Value* content = json::find_member(*m, "content");
    if (std::string* text = take_non_empty_string(*m, "content")) {
      append_text_with_inline_thinking(inline_flag, blocks, std::move(*text));
    } else if (content != nullptr && content->is_array()) {
      for_each_chat_content_part(
          *content,
          [&](const std::string& t) { append_text_with_inline_thinking(inline_flag, blocks, t); },
          [&](const std::string& t) { blocks.push_back(text_block(t)); },
          [&](const std::string& t) { blocks.push_back(thinking_block(t)); }, dropped);
    }
    if (const std::string* refusal = json::find_nonempty_string(*m, "refusal")) {
      blocks.push_back(text_block(*refusal));
    }
    const json::Value* calls = json::find_array(*m, "tool_calls");
    if (calls != nullptr && !calls->empty()) {
      for (const auto& call : *calls) {
        const json::Value* f = json::find_object(call, "function");
        const std::string* id = json::find_string(call, "id");
        const std::string* name = f != nullptr ? json::find_string(*f, "name") : nullptr;
        const std::string* args = f != nullptr ? json::find_string(*f, "arguments") : nullptr;
        const std::string name_text = name != nullptr ? *name : std::string();
        blocks.push_back(
            tool_use_block(id != nullptr ? *id : std::string(), name_text,
                           parse_arguments(args != nullptr ? *args : "{}", name_text)));
        added_tool_use = true;
      }
    } else if (const json::Value* fc = json::find_object(*m, "function_call")) {
      const std::string* name = json::find_string(*fc, "name");
      const std::string* id = json::find_string(*fc, "id");
      const json::Value* args = json::find_member(*fc, "arguments");
      const std::string name_text = name != nullptr ? *name : std::string();
      json::Value input = json::Value::object();
      if (args != nullptr && (args->is_object() || args->is_array())) {
        input = *args;
      } else if (args != nullptr && args->is_string()) {
        input = parse_arguments(args->get<std::string>(), name_text);
      }
      if (!name_text.empty() || args != nullptr) {
        blocks.push_back(
            tool_use_block(id != nullptr ? *id : std::string(), name_text, std::move(input)));
        added_tool_use = true;
      }
    }
  }
  json::Value stop_reason;
  if (const std::string* finish = json::find_string(choice, "finish_reason")) {
    stop_reason = *map_finish_reason(
        *finish, "[Claude/OpenAI] Unknown finish_reason in non-streaming response");
  } else if (added_tool_use) {
    stop_reason = "tool_use";
  }
  const json::Value* usage = json::find_member(r, "usage");
  // id, type, role, content, model, stop_reason, stop_sequence, usage
  json::Value out = json::make_object(
      {{"id", json::find_string(r, "id") ? *json::find_string(r, "id") : std::string()},
       {"type", "message"},
       {"role", "assistant"},
       {"content", std::move(blocks)}},
      4);
  if (requested_model) {
    out["model"] = *requested_model;
  } else {
    const std::string* model = json::find_string(r, "model");
    out["model"] = model != nullptr ? *model : std::string();
  }
  out["stop_reason"] = std::move(stop_reason);
  out["stop_sequence"] = nullptr;
  out["usage"] =
      anthropic_usage_from_chat(usage != nullptr && usage->is_object() ? usage : nullptr);
  return out;
}

}  // namespace tallowby::proxy::converters
