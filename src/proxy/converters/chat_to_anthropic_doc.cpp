#include "proxy/converters/chat_to_anthropic_doc.hpp"

#include <string_view>

#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/inline_think.hpp"

namespace tallowby::proxy::converters {
namespace {

using json::Node;

bool string_is(const Node* n, std::string_view text) {
  return n != nullptr && n->is_string() && n->string_size() == text.size() && n->string() == text;
}

// The text of string node `s` from its first byte that is not white space
// (core::trim_white_space_start), or at least the first four bytes of that (a whole character):
// for tests of how a text starts, which a long text need not be made whole for. `room` holds the
// start of a text the document keeps only as read.
std::string_view start_after_white_space(const Node& s, char (&room)[64]) {
  const std::string_view start = s.string_start(room, sizeof room);
  const std::string_view rest = core::trim_white_space_start(start);
  if (start.size() == s.string_size() || rest.size() >= 4) {
    return rest;
  }
  return core::trim_white_space_start(s.string());
}

bool non_blank_text(const Node* n) {
  if (n == nullptr || !n->is_string()) {
    return false;
  }
  char room[64];
  return !start_after_white_space(*n, room).empty();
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

// The message's content blocks, written as the tree road builds them, with their commas.
class Blocks : public one_pass::BlockList {
 public:
  explicit Blocks(json::Sink& out) : BlockList(out) {}

  // A text of the answer's own (a document string: well-formed UTF-8), or one cut from it
  // (`cut`: written as the tree road writes any string). `node`: the document's string node `t`
  // is, whose text is copied where it knows it (json::Node::written).
  void text(std::string_view t, bool cut = false, const Node* node = nullptr) {
    open(R"({"type":"text","text":)");
    string(t, cut, node);
    out_.put('}');
  }
  void text(const Node& node) { text({}, false, &node); }
  void thinking(std::string_view t, bool cut = false, const Node* node = nullptr) {
    open(R"({"type":"thinking","thinking":)");
    string(t, cut, node);
    out_.put('}');
  }
  void thinking(const Node& node) { thinking({}, false, &node); }
  // The first answer text, the document's string node `node`, is split when it opens with a
  // closed think tag (every tag starts with '<').
  void text_with_inline_thinking(const Node& node) {
    if (inline_open_) {
      inline_open_ = false;
      char room[64];
      const std::string_view start = start_after_white_space(node, room);
      if (start.empty() || start[0] != '<') {
        text(node);
        return;
      }
      const std::string_view t = node.string();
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
    text(node);
  }
  // The block up to its input, which the caller writes next, then close_tool_use().
  void open_tool_use(std::string_view id, std::string_view name) {
    BlockList::open_tool_use(id, name);
    tool_use_ = true;
  }
  void close_tool_use() { out_.put('}'); }
  bool added_tool_use() const { return tool_use_; }

 private:
  void string(std::string_view t, bool cut, const Node* node) {
    if (node != nullptr) {
      one_pass::write_valid_text(out_, *node);
    } else if (cut) {
      json::write_string(out_, t);
    } else {
      json::write_valid_string(out_, t);
    }
  }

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
    const Node* type = one_pass::string_member(part, "type");
    if (type == nullptr) {
      continue;
    }
    const std::string_view kind = type->string();
    if (kind == "text" || kind == "output_text") {
      if (const Node* t = one_pass::nonempty_string(part, "text")) {
        blocks.text_with_inline_thinking(*t);
      }
    } else if (kind == "refusal") {
      if (const Node* t = one_pass::nonempty_string(part, "refusal")) {
        blocks.text(*t);
      }
    } else if (kind == "thinking") {
      const Node* thinking = part.find("thinking");
      if (thinking == nullptr) {
        continue;
      }
      if (thinking->is_string()) {
        if (thinking->string_size() != 0) {
          blocks.thinking(*thinking);
        }
      } else if (thinking->is_array()) {
        joined.clear();
        for (const Node& piece : thinking->items()) {
          joined += one_pass::string_or_empty(piece, "text");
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
      blocks.open_tool_use(
          one_pass::string_or_empty(call, "id"),
          f != nullptr ? one_pass::string_or_empty(*f, "name") : std::string_view());
      const Node* arguments = f != nullptr ? one_pass::string_member(*f, "arguments") : nullptr;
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
  const std::string_view name = one_pass::string_or_empty(*call, "name");
  const Node* arguments = call->find("arguments");
  if (name.empty() && arguments == nullptr) {
    return true;
  }
  blocks.open_tool_use(one_pass::string_or_empty(*call, "id"), name);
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

std::optional<ChatAnswerText> chat_answer_to_anthropic_text(const json::Node& answer,
                                                            const std::optional<std::string>& model,
                                                            std::size_t room) {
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
  if (const Node* finish = one_pass::string_member(choice, "finish_reason")) {
    stop_reason = known_stop_reason(finish->string());
    if (!stop_reason) {
      return std::nullopt;
    }
  }

  ChatAnswerText result;
  one_pass::reserve_message_room(result.text, room);
  json::Sink out(result.text);
  const std::string_view id = one_pass::string_or_empty(answer, "id");
  one_pass::write_message_head(out, id);
  Blocks blocks(out);
  if (const Node* r = one_pass::nonempty_string(*message, "reasoning_content")) {
    blocks.thinking(*r);
  }
  const Node* content = message->find("content");
  if (content != nullptr && content->is_string() && content->string_size() != 0) {
    blocks.text_with_inline_thinking(*content);
  } else if (content != nullptr && content->is_array() && !write_content_parts(blocks, *content)) {
    return std::nullopt;
  }
  if (const Node* refusal = one_pass::nonempty_string(*message, "refusal")) {
    blocks.text(*refusal);
  }
  if (!write_tool_calls(blocks, out, *message)) {
    return std::nullopt;
  }
  if (!stop_reason && blocks.added_tool_use()) {
    stop_reason = "tool_use";
  }
  const std::string_view upstream_model = one_pass::string_or_empty(answer, "model");
  one_pass::write_message_end(out, model, upstream_model, stop_reason);
  const Node* usage = answer.find("usage");
  const AnthropicUsageCounts counts =
      anthropic_usage_counts(usage != nullptr && usage->is_object() ? usage : nullptr);
  write_anthropic_usage(out, counts);
  out.put('}');
  out.finish();
  one_pass::trim_message_room(result.text, room);
  result.id = id;
  result.upstream_model = upstream_model;
  result.usage = counts;
  result.end_turn = stop_reason == "end_turn";
  result.final_answer = is_final_chat_answer(answer, *choices);
  return result;
}

}  // namespace tallowby::proxy::converters
