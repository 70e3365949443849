#include "proxy/converters/chat_to_anthropic_doc.hpp"

#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where the first choice's message texts stand in the answer's text, quotes included, when those
// bytes are what the string writer writes for them: they are then copied as they stand instead
// of being escaped again. Found by a walk over the text the document was read from (so known to
// be valid JSON and UTF-8); a member is left empty when its value is not a string or holds a
// \u or \/ escape (which the writer writes otherwise), and all of them when a key of the objects
// on the way holds an escape or one of the three members is met twice (in one message, or in
// the messages of repeated "choices" or "message" members: the document keeps the last value,
// which may be another). A member met once is the document's whenever the document has it.
struct MessageTexts {
  std::string_view reasoning_content, content, refusal;
};

class TextWalk {
 public:
  explicit TextWalk(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  char peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
    return p_ < end_ ? *p_ : '\0';
  }
  bool eat(char c) {
    if (peek() != c) {
      return false;
    }
    ++p_;
    return true;
  }
  // The string at the cursor, quotes included; `as_read`: it holds no \u or \/ escape.
  std::string_view string(bool& as_read) {
    const char* const begin = p_;
    as_read = true;
    ++p_;
#if defined(__SSE2__)
    // Sixteen bytes a step, each quote and backslash of a block taken from its mask; the byte a
    // backslash escapes is taken off the mask (or, past the block, the next block starts after
    // it).
    while (end_ - p_ > 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
      const char* const block = p_;
      p_ += 16;
      while (mask != 0) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        if (block[k] == '"') {
          p_ = block + k + 1;
          return {begin, static_cast<std::size_t>(p_ - begin)};
        }
        const char escaped = block[k + 1];  // within the text: end_ - block > 16
        if (escaped == 'u' || escaped == '/') {
          as_read = false;
        }
        if (k == 15) {
          p_ = block + 17;
          break;
        }
        mask &= ~(3u << k);
      }
    }
#endif
    for (;;) {
      while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
        ++p_;
      }
      if (p_ >= end_) {
        return {};
      }
      if (*p_ == '"') {
        ++p_;
        return {begin, static_cast<std::size_t>(p_ - begin)};
      }
      if (p_ + 1 < end_ && (p_[1] == 'u' || p_[1] == '/')) {
        as_read = false;
      }
      p_ += 2;  // the backslash and the byte it escapes (\u's digits are plain bytes)
    }
  }
  void skip_value() {
    const char c = peek();
    if (c == '"') {
      bool as_read;
      string(as_read);
      return;
    }
    if (c != '{' && c != '[') {
      while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']') {
        ++p_;
      }
      return;
    }
    std::size_t depth = 0;
    while (p_ < end_) {
      const char b = *p_;
      if (b == '"') {
        bool as_read;
        string(as_read);
        continue;
      }
      ++p_;
      if (b == '{' || b == '[') {
        ++depth;
      } else if ((b == '}' || b == ']') && --depth == 0) {
        return;
      }
    }
  }
  // The members of the object at the cursor: `on(key)` with the cursor at each value (the key
  // unquoted, as it stands), which reads or skips it and answers false to stop. False when the
  // value is not an object, a key holds an escape, or `on` stopped.
  template <class OnMember>
  bool object(OnMember&& on) {
    if (!eat('{')) {
      return false;
    }
    if (eat('}')) {
      return true;
    }
    do {
      if (peek() != '"') {
        return false;
      }
      bool plain;
      const std::string_view key = string(plain);
      if (key.size() < 2 || key.find('\\') != std::string_view::npos || !eat(':') ||
          !on(key.substr(1, key.size() - 2))) {
        return false;
      }
    } while (eat(','));
    return eat('}');
  }

 private:
  const char* p_;
  const char* end_;
};

MessageTexts message_texts_in(std::string_view text) {
  TextWalk walk(text);
  MessageTexts found;
  bool reasoning_seen = false, content_seen = false, refusal_seen = false;
  const auto take = [&](bool& seen, std::string_view& place) {
    if (seen) {
      return false;
    }
    seen = true;
    if (walk.peek() == '"') {
      bool as_read;
      const std::string_view quoted = walk.string(as_read);
      if (as_read) {
        place = quoted;
      }
    } else {
      walk.skip_value();
    }
    return true;
  };
  const auto message = [&](std::string_view key) {
    if (key == "reasoning_content") {
      return take(reasoning_seen, found.reasoning_content);
    }
    if (key == "content") {
      return take(content_seen, found.content);
    }
    if (key == "refusal") {
      return take(refusal_seen, found.refusal);
    }
    walk.skip_value();
    return true;
  };
  const auto choice = [&](std::string_view key) {
    if (key != "message") {
      walk.skip_value();
      return true;
    }
    return walk.object(message);
  };
  const auto root = [&](std::string_view key) {
    if (key != "choices") {
      walk.skip_value();
      return true;
    }
    if (!walk.eat('[') || !walk.object(choice)) {
      return false;
    }
    while (walk.eat(',')) {
      walk.skip_value();
    }
    return walk.eat(']');
  };
  if (!walk.object(root)) {
    return {};
  }
  return found;
}

// The message's content blocks, written as the tree road builds them, with their commas.
class Blocks : public one_pass::BlockList {
 public:
  explicit Blocks(json::Sink& out) : BlockList(out) {}

  // A text of the answer's own (a document string: well-formed UTF-8), or one cut from it
  // (`cut`: written as the tree road writes any string). `as_written`: the text's JSON string as
  // the writer writes it, when known (MessageTexts), copied as it stands.
  void text(std::string_view t, bool cut = false, std::string_view as_written = {}) {
    open(R"({"type":"text","text":)");
    string(t, cut, as_written);
    out_.put('}');
  }
  void thinking(std::string_view t, bool cut = false, std::string_view as_written = {}) {
    open(R"({"type":"thinking","thinking":)");
    string(t, cut, as_written);
    out_.put('}');
  }
  // The first answer text is split when it opens with a closed think tag.
  void text_with_inline_thinking(std::string_view t, std::string_view as_written = {}) {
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
    text(t, false, as_written);
  }
  // The block up to its input, which the caller writes next, then close_tool_use().
  void open_tool_use(std::string_view id, std::string_view name) {
    BlockList::open_tool_use(id, name);
    tool_use_ = true;
  }
  void close_tool_use() { out_.put('}'); }
  bool added_tool_use() const { return tool_use_; }

 private:
  void string(std::string_view t, bool cut, std::string_view as_written) {
    if (!as_written.empty()) {
      out_.put(as_written);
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
      if (const std::string_view t = one_pass::string_or_empty(part, "text"); !t.empty()) {
        blocks.text_with_inline_thinking(t);
      }
    } else if (kind == "refusal") {
      if (const std::string_view t = one_pass::string_or_empty(part, "refusal"); !t.empty()) {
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

// The usage object anthropic_usage_value(counts) stands for, as the compact writer writes it.
void write_usage(json::Sink& out, const AnthropicUsageCounts& counts) {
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

}  // namespace

std::optional<ChatAnswerText> chat_answer_to_anthropic_text(const json::Node& answer,
                                                            std::string_view text,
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
  const MessageTexts written = message_texts_in(text);
  Blocks blocks(out);
  if (const std::string_view r = one_pass::string_or_empty(*message, "reasoning_content");
      !r.empty()) {
    blocks.thinking(r, false, written.reasoning_content);
  }
  const Node* content = message->find("content");
  if (content != nullptr && content->is_string() && !content->string().empty()) {
    blocks.text_with_inline_thinking(content->string(), written.content);
  } else if (content != nullptr && content->is_array() && !write_content_parts(blocks, *content)) {
    return std::nullopt;
  }
  if (const std::string_view refusal = one_pass::string_or_empty(*message, "refusal");
      !refusal.empty()) {
    blocks.text(refusal, false, written.refusal);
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
  write_usage(out, counts);
  out.put('}');
  out.finish();
  one_pass::trim_message_room(result.text, room);
  result.row = json::make_object({{"id", std::string(id)},
                                  {"model", std::string(upstream_model)},
                                  {"usage", anthropic_usage_value(counts)}});
  result.end_turn = stop_reason == "end_turn";
  result.final_answer = is_final_chat_answer(answer, *choices);
  return result;
}

}  // namespace tallowby::proxy::converters
