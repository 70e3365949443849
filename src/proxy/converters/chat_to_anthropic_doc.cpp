#include "proxy/converters/chat_to_anthropic_doc.hpp"

#include <cstring>
#include <string_view>

#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/inline_think.hpp"

namespace tallowby::proxy::converters {
namespace {

using json::Node;

const Node* string_node(const Node& object, std::string_view key) {
  const Node* n = object.find(key);
  return n != nullptr && n->is_string() ? n : nullptr;
}

std::string_view string_or_empty(const Node& object, std::string_view key) {
  const Node* n = string_node(object, key);
  return n != nullptr ? n->string() : std::string_view();
}

bool string_is(const Node* n, std::string_view text) {
  return n != nullptr && n->is_string() && n->string() == text;
}

bool non_blank_text(const Node* n) {
  return n != nullptr && n->is_string() && !core::trim_white_space(n->string()).empty();
}

bool has_visible_content(const Node& message) {
  const Node* content = message.find("content");
  if (content == nullptr) {
    return false;
  }
  if (non_blank_text(content)) {
    return true;
  }
  for (const Node& part : content->items()) {
    if (non_blank_text(part.find("text"))) {
      return true;
    }
  }
  return false;
}

// The final-answer test of an answer with a "choices" array: no error, and every choice a clean
// stop with visible text and no tool call.
bool is_final_chat_answer(const Node& answer, const Node& choices) {
  if (const Node* error = answer.find("error"); error != nullptr && !error->is_null()) {
    return false;
  }
  if (string_is(answer.find("type"), "error")) {
    return false;
  }
  for (const Node& choice : choices.items()) {
    const Node* finish = choice.find("finish_reason");
    if (!choice.is_object() || !(string_is(finish, "stop") || string_is(finish, "end_turn") ||
                                 string_is(finish, "stop_sequence"))) {
      return false;
    }
    const Node* message = choice.find("message");
    if (message == nullptr || !has_visible_content(*message)) {
      return false;
    }
    const Node* calls = message->find("tool_calls");
    if (calls != nullptr && calls->is_array() && calls->size() != 0) {
      return false;
    }
  }
  return true;
}

// The Anthropic stop reason of a finish reason; none for one the tree road warns about.
std::optional<std::string_view> stop_reason_of(std::string_view finish) {
  if (finish == "stop" || finish == "content_filter") {
    return "end_turn";
  }
  if (finish == "length") {
    return "max_tokens";
  }
  if (finish == "tool_calls" || finish == "function_call") {
    return "tool_use";
  }
  return std::nullopt;
}

// The message's content blocks, written as the tree road builds them, with their commas.
class Blocks {
 public:
  explicit Blocks(json::Sink& out) : out_(out) {}

  // A text of the answer's own (a document string: well-formed UTF-8), or one cut from it
  // (`cut`: written as the tree road writes any string).
  void text(std::string_view t, bool cut = false) {
    open(R"({"type":"text","text":)");
    string(t, cut);
    out_.put('}');
  }
  void thinking(std::string_view t, bool cut = false) {
    open(R"({"type":"thinking","thinking":)");
    string(t, cut);
    out_.put('}');
  }
  // The first answer text is split when it opens with a closed think tag.
  void text_with_inline_thinking(std::string_view t) {
    if (inline_open_) {
      inline_open_ = false;
      if (auto split = split_inline_think(t)) {
        if (!split->first.empty()) {
          thinking(split->first, true);
        }
        if (!split->second.empty()) {
          text(split->second, true);
        }
        return;
      }
    }
    text(t);
  }
  // The block up to its input, which the caller writes next, then close_tool_use().
  void open_tool_use(std::string_view id, std::string_view name) {
    open(R"({"type":"tool_use","id":)");
    json::write_valid_string(out_, id);
    out_.put(R"(,"name":)");
    json::write_valid_string(out_, name);
    out_.put(R"(,"input":)");
    tool_use_ = true;
  }
  void close_tool_use() { out_.put('}'); }
  bool added_tool_use() const { return tool_use_; }

 private:
  void string(std::string_view t, bool cut) {
    if (cut) {
      json::write_string(out_, t);
    } else {
      json::write_valid_string(out_, t);
    }
  }
  void open(std::string_view head) {
    if (!first_) {
      out_.put(',');
    }
    first_ = false;
    out_.put(head);
  }

  json::Sink& out_;
  bool first_ = true;
  bool inline_open_ = true;
  bool tool_use_ = false;
};

// Tool arguments given as text: their compact text when they parse, else false (the tree road
// warns and sends {}).
bool write_argument_text(json::Sink& out, std::string_view text) {
  auto parsed = json::Document::parse(text, json::Document::KnownUtf8{});
  if (!parsed) {
    return false;
  }
  json::write_compact(out, parsed->root());
  return true;
}

// The content parts of a Chat message; false for a part of a kind the tree road drops.
bool write_content_parts(Blocks& blocks, const Node& content) {
  std::string joined;
  for (const Node& part : content.items()) {
    const Node* type = string_node(part, "type");
    if (type == nullptr) {
      continue;
    }
    const std::string_view kind = type->string();
    if (kind == "text" || kind == "output_text") {
      if (const std::string_view t = string_or_empty(part, "text"); !t.empty()) {
        blocks.text_with_inline_thinking(t);
      }
    } else if (kind == "refusal") {
      if (const std::string_view t = string_or_empty(part, "refusal"); !t.empty()) {
        blocks.text(t);
      }
    } else if (kind == "thinking") {
      const Node* thinking = part.find("thinking");
      if (thinking == nullptr) {
        continue;
      }
      if (thinking->is_string()) {
        if (!thinking->string().empty()) {
          blocks.thinking(thinking->string());
        }
      } else if (thinking->is_array()) {
        joined.clear();
        for (const Node& piece : thinking->items()) {
          joined += string_or_empty(piece, "text");
        }
        if (!joined.empty()) {
          blocks.thinking(joined);
        }
      }
    } else {
      return false;
    }
  }
  return true;
}

// The tool calls of a Chat message as tool_use blocks; false when arguments do not parse.
bool write_tool_calls(Blocks& blocks, json::Sink& out, const Node& message) {
  const Node* calls = message.find("tool_calls");
  if (calls != nullptr && calls->is_array() && calls->size() != 0) {
    for (const Node& call : calls->items()) {
      // A "function" of another kind has no members: no name, no arguments.
      const Node* f = call.find("function");
      blocks.open_tool_use(string_or_empty(call, "id"),
                           f != nullptr ? string_or_empty(*f, "name") : std::string_view());
      const Node* arguments = f != nullptr ? string_node(*f, "arguments") : nullptr;
      if (arguments == nullptr) {
        out.put("{}");
      } else if (!write_argument_text(out, arguments->string())) {
        return false;
      }
      blocks.close_tool_use();
    }
    return true;
  }
  const Node* call = message.find("function_call");
  if (call == nullptr || !call->is_object()) {
    return true;
  }
  const std::string_view name = string_or_empty(*call, "name");
  const Node* arguments = call->find("arguments");
  if (name.empty() && arguments == nullptr) {
    return true;
  }
  blocks.open_tool_use(string_or_empty(*call, "id"), name);
  if (arguments != nullptr && (arguments->is_object() || arguments->is_array())) {
    json::write_compact(out, *arguments);
  } else if (arguments != nullptr && arguments->is_string()) {
    if (!write_argument_text(out, arguments->string())) {
      return false;
    }
  } else {
    out.put("{}");
  }
  blocks.close_tool_use();
  return true;
}

}  // namespace

std::optional<ChatAnswerText> chat_answer_to_anthropic_text(
    const json::Node& answer, const std::optional<std::string>& model, std::size_t room) {
  const Node* choices = answer.find("choices");
  if (choices == nullptr || !choices->is_array() || choices->size() == 0) {
    return std::nullopt;
  }
  const Node& choice = choices->items()[0];
  const Node* message = choice.find("message");
  if (message == nullptr || !message->is_object()) {
    return std::nullopt;
  }
  std::optional<std::string_view> stop_reason;
  if (const Node* finish = string_node(choice, "finish_reason")) {
    stop_reason = stop_reason_of(finish->string());
    if (!stop_reason) {
      return std::nullopt;
    }
  }

  ChatAnswerText result;
  constexpr std::size_t kRoomFrom = 16 * 1024;
  if (room >= kRoomFrom) {
    result.text.reserve(room + room / 32 + 512);
  }
  json::Sink out(result.text);
  const std::string_view id = string_or_empty(answer, "id");
  out.put(R"({"id":)");
  json::write_valid_string(out, id);
  out.put(R"(,"type":"message","role":"assistant","content":[)");
  Blocks blocks(out);
  if (const std::string_view r = string_or_empty(*message, "reasoning_content"); !r.empty()) {
    blocks.thinking(r);
  }
  const Node* content = message->find("content");
  if (content != nullptr && content->is_string() && !content->string().empty()) {
    blocks.text_with_inline_thinking(content->string());
  } else if (content != nullptr && content->is_array() && !write_content_parts(blocks, *content)) {
    return std::nullopt;
  }
  if (const std::string_view refusal = string_or_empty(*message, "refusal"); !refusal.empty()) {
    blocks.text(refusal);
  }
  if (!write_tool_calls(blocks, out, *message)) {
    return std::nullopt;
  }
  if (!stop_reason && blocks.added_tool_use()) {
    stop_reason = "tool_use";
  }
  const std::string_view upstream_model = string_or_empty(answer, "model");
  out.put(R"(],"model":)");
  if (model) {
    json::write_string(out, *model);
  } else {
    json::write_valid_string(out, upstream_model);
  }
  out.put(R"(,"stop_reason":)");
  if (stop_reason) {
    json::write_valid_string(out, *stop_reason);
  } else {
    out.put("null");
  }
  out.put(R"(,"stop_sequence":null,"usage":)");
  const Node* usage = answer.find("usage");
  json::Value usage_value;
  if (usage != nullptr && usage->is_object()) {
    const json::Value chat_usage = json::to_value(*usage);
    usage_value = anthropic_usage_from_chat(&chat_usage);
  } else {
    usage_value = anthropic_usage_from_chat(nullptr);
  }
  json::write_compact(out, usage_value);
  out.put('}');
  out.finish();
  if (room >= kRoomFrom && result.text.capacity() - result.text.size() > result.text.size() / 4) {
    result.text.shrink_to_fit();
  }
  result.row = json::make_object({{"id", std::string(id)},
                                  {"model", std::string(upstream_model)},
                                  {"usage", std::move(usage_value)}});
  result.end_turn = stop_reason == "end_turn";
  result.final_answer = is_final_chat_answer(answer, *choices);
  return result;
}

}  // namespace tallowby::proxy::converters
