#include "proxy/converters/codex_anthropic_request_doc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <forward_list>
#include <memory>
#include <span>
#include <vector>

#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/cache_injector.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/schema_keywords.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/thinking_optimizer.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::converters {
// The converter's own names, apart from those of the tree road's sources it may share a unit
// with.
namespace codex_anthropic_doc {
namespace {

using json::Node;
using one_pass::has_private_name;
using one_pass::KeyOrder;
using one_pass::private_name;
using one_pass::string_member;
using one_pass::string_or_empty;

constexpr std::string_view kConvertTarget =
    "tallowby_lib::proxy::providers::transform_codex_anthropic";
constexpr std::size_t kMaxBreakpoints = 4;

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// Tool lists announced inside the input (the tool context's walk looks for them at any depth).
bool announces_tools(const Node& node) {
  if (node.is_object()) {
    const Node* type = string_member(node, "type");
    if (type != nullptr &&
        (type->string() == "additional_tools" || type->string() == "tool_search_output")) {
      const Node* tools = node.find("tools");
      if (tools != nullptr && tools->is_array() && tools->size() > 0) {
        return true;
      }
    }
    for (const json::NodeMember& m : node.members()) {
      if (announces_tools(m.value)) {
        return true;
      }
    }
    return false;
  }
  for (const Node& item : node.items()) {
    if (announces_tools(item)) {
      return true;
    }
  }
  return false;
}

// One content block of the Anthropic request, its texts viewed in the document or in the
// converter's own storage.
struct Block {
  enum class Kind : std::uint8_t { Text, ToolUse, ToolResult, Thinking, Image, Document };
  // How a tool call's input is written.
  enum class Input : std::uint8_t { Node, Wrapped, WrappedEmpty, Empty };
  Kind kind = Kind::Text;
  Input input = Input::Node;
  bool cache = false;  // carries the ephemeral cache breakpoint
  // ToolUse: an empty "pages" is left out; ToolResult: is_error; Image, Document: base64 source.
  bool flag = false;
  // Text: the text. ToolUse: id, name. ToolResult: id, its text content. Image and Document:
  // the URL, or media type and data; Document: c is the title.
  std::string_view a = {}, b = {}, c = {};
  const Node* node = nullptr;          // ToolUse: the input; Thinking: the block
  const json::Value* value = nullptr;  // ToolResult: the content when it is not a text
  // Text: the string node `a` is, whole; ToolResult: the one `b` is. Its text is then copied
  // where the node knows it.
  const Node* text = nullptr;
};

struct Message {
  bool assistant = false;
  std::vector<Block> blocks;
};

Block text_block(std::string_view text) { return Block{.kind = Block::Kind::Text, .a = text}; }
Block text_block(const Node& text) {
  return Block{.kind = Block::Kind::Text, .a = text.string(), .text = &text};
}

// image_part_to_block of the part.
std::optional<Block> image_block(const Node& part) {
  const Node* image_url = part.find("image_url");
  if (image_url == nullptr) {
    return std::nullopt;
  }
  const Node* url_node = image_url->is_string() ? image_url : string_member(*image_url, "url");
  if (url_node == nullptr || url_node->string().empty()) {
    return std::nullopt;
  }
  const std::string_view url = url_node->string();
  if (lowered_starts_with(url, "data:")) {
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view header = url.substr(5, comma - 5);
    if (const std::size_t semi = header.find(';'); semi != std::string_view::npos) {
      header = header.substr(0, semi);
    }
    return Block{.kind = Block::Kind::Image, .flag = true, .a = header, .b = url.substr(comma + 1)};
  }
  if (lowered_starts_with(url, "http://") || lowered_starts_with(url, "https://")) {
    return Block{.kind = Block::Kind::Image, .a = url};
  }
  return std::nullopt;
}

// file_part_to_document_block of the part.
std::optional<Block> document_block(const Node& part) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  Block out{.kind = Block::Kind::Document};
  const Node* file_url = string_member(part, "file_url");
  const Node* file_data = string_member(part, "file_data");
  if (file_url != nullptr &&
      (file_url->string().starts_with("http://") || file_url->string().starts_with("https://"))) {
    out.a = file_url->string();
  } else if (file_data != nullptr && file_data->string().starts_with("data:")) {
    const std::string_view url = file_data->string();
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos || comma + 1 == url.size()) {
      return std::nullopt;
    }
    std::string_view header = url.substr(5, comma - 5);
    if (const std::size_t semi = header.find(';'); semi != std::string_view::npos) {
      header = header.substr(0, semi);
    }
    out.flag = true;
    out.a = header;
    out.b = url.substr(comma + 1);
  } else {
    return std::nullopt;
  }
  out.c = string_or_empty(part, "filename");
  return out;
}

bool replayable(const Node& block) {
  const Node* type = string_member(block, "type");
  if (type == nullptr) {
    return false;
  }
  const Node* carried = type->string() == "thinking"            ? string_member(block, "signature")
                        : type->string() == "redacted_thinking" ? string_member(block, "data")
                                                                : nullptr;
  return carried != nullptr && !carried->string().empty();
}

bool is_thinking(const Block& b) { return b.kind == Block::Kind::Thinking; }

// The `a` texts of the message's blocks of `kind`: a few inline, more on the heap.
class Ids {
 public:
  Ids(const Message& m, Block::Kind kind) {
    for (const Block& b : m.blocks) {
      if (b.kind != kind) {
        continue;
      }
      if (n_ < kInline) {
        inline_[n_] = b.a;
      } else {
        if (heap_.empty()) {
          heap_.assign(inline_, inline_ + kInline);
        }
        heap_.push_back(b.a);
      }
      ++n_;
    }
  }
  std::string_view* begin() { return n_ <= kInline ? inline_ : heap_.data(); }
  std::string_view* end() { return begin() + n_; }
  const std::string_view* begin() const { return n_ <= kInline ? inline_ : heap_.data(); }
  const std::string_view* end() const { return begin() + n_; }
  bool empty() const { return n_ == 0; }

 private:
  static constexpr std::size_t kInline = 16;
  std::string_view inline_[kInline];
  std::vector<std::string_view> heap_;
  std::size_t n_ = 0;
};

bool unique_non_empty(Ids& ids) {
  if (std::any_of(ids.begin(), ids.end(), [](std::string_view id) { return id.empty(); })) {
    return false;
  }
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// answers_exactly: the user turn's results answer exactly the assistant turn's calls.
bool answers_exactly(const Message& assistant, const Message& user) {
  Ids uses(assistant, Block::Kind::ToolUse);
  Ids results(user, Block::Kind::ToolResult);
  return unique_non_empty(uses) && unique_non_empty(results) &&
         std::equal(uses.begin(), uses.end(), results.begin(), results.end());
}

bool has_kind(const Message& m, Block::Kind kind) {
  return std::ranges::any_of(m.blocks, [&](const Block& b) { return b.kind == kind; });
}

void strip_results(Message& m) {
  std::erase_if(m.blocks, [](const Block& b) { return b.kind == Block::Kind::ToolResult; });
}

// pair_tool_turns, then the messages without content dropped.
std::vector<Message> paired(std::vector<Message> messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  const auto keep_user = [&out](Message&& m) {
    strip_results(m);
    if (!m.blocks.empty()) {
      out.push_back(std::move(m));
    }
  };
  const std::size_t n = messages.size();
  for (std::size_t i = 0; i < n;) {
    Message& m = messages[i];
    if (m.assistant && has_kind(m, Block::Kind::ToolUse)) {
      Message* next = i + 1 < n && !messages[i + 1].assistant ? &messages[i + 1] : nullptr;
      if (next != nullptr && answers_exactly(m, *next)) {
        out.push_back(std::move(m));
        out.push_back(std::move(*next));
        i += 2;
      } else if (next != nullptr) {
        keep_user(std::move(*next));
        i += 2;
      } else {
        i += 1;
      }
      continue;
    }
    if (!m.assistant) {
      keep_user(std::move(m));
    } else if (!m.blocks.empty()) {
      out.push_back(std::move(m));
    }
    ++i;
  }
  return out;
}

// history_allows_thinking over the converted messages.
bool history_allows(const std::vector<Message>& messages) {
  if (messages.empty() || messages.back().assistant) {
    return false;
  }
  const Ids results(messages.back(), Block::Kind::ToolResult);
  if (std::any_of(results.begin(), results.end(), [](std::string_view id) { return id.empty(); })) {
    return false;
  }
  if (results.empty()) {
    return true;
  }
  const Message& prev = messages.size() >= 2 ? messages[messages.size() - 2] : messages[0];
  if (!prev.assistant || prev.blocks.empty() || !std::ranges::any_of(prev.blocks, is_thinking)) {
    return false;
  }
  const Ids uses(prev, Block::Kind::ToolUse);
  return std::all_of(results.begin(), results.end(), [&](std::string_view id) {
    return std::find(uses.begin(), uses.end(), id) != uses.end();
  });
}

// mark_message_breakpoint: the last block that is not thinking, unless it has one.
bool mark_message(Message& m) {
  for (auto it = m.blocks.rbegin(); it != m.blocks.rend(); ++it) {
    if (is_thinking(*it)) {
      continue;
    }
    if (it->cache) {
      return false;
    }
    it->cache = true;
    return true;
  }
  return false;
}

// The Chat names calls are sent under (chat_tool_name_for_call): through the tool context the
// tree road builds, or, for a plain tool set, through its declared names.
struct ToolNames {
  const ToolContext* context = nullptr;
  std::vector<std::string_view> declared;  // a plain set's names, trimmed

  std::string for_call(std::string_view name, std::optional<std::string_view> ns) const {
    if (context != nullptr) {
      return chat_tool_name_for_call(*context, name, ns);
    }
    const bool spaced = ns && !trim_text(*ns).empty();
    const std::string_view trimmed = trim_text(name);
    if (!spaced && !trimmed.empty() && std::ranges::find(declared, trimmed) != declared.end()) {
      return std::string(trimmed);
    }
    static const ToolContext kNone;
    return chat_tool_name_for_call(kNone, name, ns);
  }
};

// The tool list as the tree road takes it, when every tool is a flat function or custom tool
// whose trimmed name is used as it stands (others are left out as the tree road leaves them);
// none for namespaces, tool search, string tools, Chat-form functions and names it would replace.
std::optional<std::vector<const Node*>> plain_tool_set(const Node& tools, ToolNames& names) {
  constexpr std::size_t kMaxChatToolName = 64;
  std::vector<const Node*> out;
  for (const Node& tool : tools.items()) {
    if (tool.is_string()) {
      return std::nullopt;
    }
    const Node* type = string_member(tool, "type");
    if (type == nullptr) {
      continue;
    }
    const std::string_view t = type->string();
    if (t == "namespace" || t == "tool_search") {
      return std::nullopt;
    }
    if (t != "function" && t != "custom") {
      continue;
    }
    if (tool.find("function") != nullptr) {
      return std::nullopt;
    }
    const Node* name = string_member(tool, "name");
    const std::string_view trimmed =
        name != nullptr ? trim_text(name->string()) : std::string_view();
    if (trimmed.empty()) {
      continue;
    }
    if (trimmed.size() > kMaxChatToolName) {
      return std::nullopt;
    }
    if (std::ranges::find(names.declared, trimmed) != names.declared.end()) {
      continue;  // a later tool of the same name is left out
    }
    names.declared.push_back(trimmed);
    out.push_back(&tool);
  }
  return out;
}

// The input items as messages, with what they keep of the document and of their own.
class Reader {
 public:
  Reader(const ToolNames& tools, DropTally& dropped) : tools_(tools), dropped_(dropped) {}

  // False where the tree road fails (function-call arguments that are not a JSON object).
  bool item(const Node& item) {
    if (!item.is_object()) {
      dropped_.add("non-object item");
      return true;
    }
    const std::string_view type = string_or_empty(item, "type");
    if (type == "reasoning") {
      reasoning(item);
    } else if (type == "input_text") {
      if (const Node* t = string_member(item, "text"); t != nullptr && !blank(t->string())) {
        push("user", text_block(*t));
      }
    } else if (type == "input_image") {
      if (auto block = image_block(item)) {
        push("user", *block);
      } else {
        dropped_.add("input_image");
      }
    } else if (type == "function_call" || type == "custom_tool_call" ||
               type == "tool_search_call") {
      return tool_call(item, type);
    } else if (type == "function_call_output" || type == "custom_tool_call_output" ||
               type == "tool_search_output") {
      tool_result(item);
    } else if (type == "compaction" || type == "compaction_summary" ||
               type == "context_compaction") {
      if (auto text = rewriters::compacted_history_placeholder(json::to_value(item))) {
        push("user", text_block(own(std::move(*text))));
      } else {
        dropped_.add(type);
      }
    } else if (type == "compaction_trigger") {
      push("user", text_block(rewriters::kCompactionPrompt));
    } else {
      message(item);
    }
    return true;
  }

  std::vector<Message>& messages() { return messages_; }
  std::string_view own(std::string text) { return strings_.emplace_front(std::move(text)); }
  // The incomplete calls left out, for the warning the tree road gives each.
  const std::vector<std::pair<std::string_view, std::string_view>>& incomplete() const {
    return incomplete_;
  }

 private:
  void push(std::string_view role, Block block) {
    const bool assistant = role == "assistant";
    if (messages_.empty() || messages_.back().assistant != assistant) {
      messages_.push_back(Message{assistant, {}});
      messages_.back().blocks.reserve(4);
    }
    messages_.back().blocks.push_back(block);
  }

  // The block after the leading run of blocks of `kind` in the last message when it has the
  // role, else as a message of its own.
  void insert_after_leading(bool assistant, Block block, Block::Kind kind) {
    if (messages_.empty() || messages_.back().assistant != assistant) {
      messages_.push_back(Message{assistant, {block}});
      return;
    }
    auto& blocks = messages_.back().blocks;
    auto it = std::ranges::find_if(blocks, [&](const Block& b) { return b.kind != kind; });
    blocks.insert(it, block);
  }

  static std::string_view call_id(const Node& item) {
    if (const Node* s = string_member(item, "call_id")) {
      return s->string();
    }
    return string_or_empty(item, "id");
  }

  bool tool_call(const Node& item, std::string_view type) {
    const std::string_view id = call_id(item);
    if (string_or_empty(item, "status") == "incomplete") {
      incomplete_.emplace_back(type, id);
      return true;
    }
    const std::string_view name = string_or_empty(item, "name");
    Block block{.kind = Block::Kind::ToolUse, .a = id};
    std::string upstream;
    if (type == "function_call") {
      const Node* ns = string_member(item, "namespace");
      upstream = tools_.for_call(name, ns != nullptr ? std::optional(ns->string()) : std::nullopt);
      const Node* args = string_member(item, "arguments");
      if (args != nullptr && !blank(args->string())) {
        auto parsed = json::Document::parse(args->string(), json::Document::KnownUtf8{});
        if (!parsed || !parsed->root().is_object()) {
          return false;
        }
        docs_.push_back(std::make_unique<json::Document>(std::move(*parsed)));
        block.node = &docs_.back()->root();
        if (name == "Read") {
          const Node* pages = string_member(*block.node, "pages");
          block.flag = pages != nullptr && pages->string().empty();
        }
      } else {
        block.input = Block::Input::Empty;
      }
    } else if (type == "custom_tool_call") {
      upstream = tools_.for_call(name, std::nullopt);
      block.node = item.find("input");
      block.input = block.node != nullptr ? Block::Input::Wrapped : Block::Input::WrappedEmpty;
    } else {
      upstream = "tool_search";
      const Node* args = item.find("arguments");
      if (args != nullptr && args->is_object()) {
        block.node = args;
      } else {
        block.input = Block::Input::Empty;
      }
    }
    block.b = upstream == name ? name : own(std::move(upstream));
    push("assistant", block);
    return true;
  }

  void tool_result(const Node& item) {
    Block block{.kind = Block::Kind::ToolResult, .a = call_id(item)};
    const Node* output = item.find("output");
    if (output == nullptr) {
      std::string text;
      json::append_sorted(text, item);
      block.b = own(std::move(text));
    } else if (output->is_string() && !one_pass::may_be_media_text(output->string())) {
      block.b = output->string();
      block.text = output;
    } else {
      auto content = tool_output_content(json::to_value(*output));
      block.value = &values_.emplace_front(std::move(content.first));
      block.flag = content.second;
    }
    insert_after_leading(false, block, Block::Kind::ToolResult);
  }

  void reasoning(const Node& item) {
    const Node* block = replay_block(string_or_empty(item, "encrypted_content"));
    if (block == nullptr) {
      dropped_.add("reasoning");
      return;
    }
    insert_after_leading(true, Block{.kind = Block::Kind::Thinking, .node = block},
                         Block::Kind::Thinking);
  }

  // decode_thinking_replay, the block read into a document of its own.
  const Node* replay_block(std::string_view text) {
    if (!text.starts_with(kThinkingReplayPrefix)) {
      return nullptr;
    }
    text.remove_prefix(kThinkingReplayPrefix.size());
    if (text.find('=') != std::string_view::npos) {
      return nullptr;
    }
    auto bytes = models::base64url_decode(text);
    if (!bytes) {
      return nullptr;
    }
    const std::string_view held = own(std::move(*bytes));
    auto parsed = json::Document::parse(held);
    if (!parsed || !replayable(parsed->root())) {
      return nullptr;
    }
    docs_.push_back(std::make_unique<json::Document>(std::move(*parsed)));
    return &docs_.back()->root();
  }

  void message(const Node& item) {
    const std::string_view r = string_or_empty(item, "role");
    if (r == "developer" || r == "system") {
      return;
    }
    const std::string_view role = r == "assistant" ? "assistant" : "user";
    const Node* content = item.find("content");
    if (content == nullptr) {
      return;
    }
    if (content->is_string()) {
      if (!blank(content->string())) {
        push(role, text_block(*content));
      }
      return;
    }
    for (const Node& part : content->items()) {
      const Node* type_node = string_member(part, "type");
      if (type_node == nullptr) {
        continue;
      }
      const std::string_view type = type_node->string();
      if (type == "input_text" || type == "output_text" || type == "refusal") {
        const Node* text = string_member(part, type == "refusal" ? "refusal" : "text");
        if (text != nullptr && !blank(text->string())) {
          push(role, text_block(*text));
        }
      } else if (type == "input_image") {
        if (auto block = image_block(part)) {
          push(role, *block);
        } else {
          dropped_.add("input_image");
        }
      } else if (type == "input_file") {
        if (auto block = document_block(part)) {
          push(role, *block);
        } else {
          dropped_.add("input_file");
        }
      } else {
        dropped_.add(type);
      }
    }
  }

  const ToolNames& tools_;
  DropTally& dropped_;
  std::vector<Message> messages_;
  // Lists: nothing is taken for them until something is held, and nothing held moves.
  std::forward_list<std::string> strings_;
  std::forward_list<json::Value> values_;
  std::vector<std::unique_ptr<json::Document>> docs_;
  std::vector<std::pair<std::string_view, std::string_view>> incomplete_;
};

// system_text: the instructions and the developer and system texts, trimmed, joined by blank
// lines; viewed in the document while there is one piece.
std::string_view system_text(const Node& request, std::string& owned) {
  std::string_view joined;
  const auto add = [&](std::string_view part) {
    if (joined.empty() && owned.empty()) {
      joined = part;
      return;
    }
    if (owned.empty()) {
      owned = joined;
    }
    owned += "\n\n";
    owned += part;
    joined = owned;
  };
  if (const Node* s = string_member(request, "instructions"); s != nullptr && !blank(s->string())) {
    add(core::trim_white_space(s->string()));
  }
  const Node* input = request.find("input");
  if (input == nullptr) {
    return joined;
  }
  for (const Node& item : input->items()) {
    const std::string_view role = string_or_empty(item, "role");
    if (role != "developer" && role != "system") {
      continue;
    }
    const Node* content = item.find("content");
    if (content == nullptr) {
      continue;
    }
    if (content->is_string()) {
      if (!blank(content->string())) {
        add(core::trim_white_space(content->string()));
      }
      continue;
    }
    for (const Node& part : content->items()) {
      const std::string_view type = string_or_empty(part, "type");
      if (type != "text" && type != "output_text" && type != "input_text") {
        continue;
      }
      const Node* text = string_member(part, "text");
      const std::string_view trimmed =
          text != nullptr ? core::trim_white_space(text->string()) : std::string_view();
      if (!trimmed.empty()) {
        add(trimmed);
      }
    }
  }
  return joined;
}

// The request text, every object's members in key order. Its strings are the document's (or
// parts of them cut at ASCII bytes or white space), texts made of those, and literals, all
// well-formed UTF-8; the model, which earlier steps may have set from elsewhere, goes through
// the checking writer.
class Writer {
 public:
  explicit Writer(std::string& text) : sink_(text) {}

  template <std::size_t N>
  void raw(const char (&s)[N]) {
    sink_.put(std::string_view(s, N - 1));
  }
  void raw(char c) { sink_.put(c); }
  void put(std::string_view s) { sink_.put(s); }
  void raw(std::string_view s) { sink_.put(s); }
  void text(std::string_view s) { json::write_valid_string(sink_, s); }
  // `s` of the string node `node` when there is one.
  void text(std::string_view s, const Node* node) {
    if (node != nullptr) {
      one_pass::write_valid_text(sink_, *node);
    } else {
      text(s);
    }
  }
  void outside_text(std::string_view s) { json::write_string(sink_, s); }
  void node(const Node& n) {
    private_ = private_ || has_private_name(n);
    json::write_sorted(sink_, n);
  }
  // A key of the client's, its colon after it.
  void key(std::string_view k) {
    private_ = private_ || private_name(k);
    json::write_valid_string(sink_, k);
    sink_.put(':');
  }
  // A tool call's input, which the filter of private members leaves alone.
  void payload(const Node& n) { json::write_sorted(sink_, n); }
  void value(const json::Value& v) {
    private_ = private_ || has_private_name(v);
    json::write_sorted(sink_, v);
  }
  // A member of the top-level object.
  template <std::size_t N>
  void member(const char (&key)[N]) {
    if (!first_) {
      sink_.put(',');
    }
    first_ = false;
    sink_.put('"');
    sink_.put(std::string_view(key, N - 1));
    sink_.put("\":");
  }
  void number(std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    sink_.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  bool saw_private_key() const { return private_; }
  void finish() { sink_.finish(); }

 private:
  json::Sink sink_;
  bool first_ = true;
  bool private_ = false;
};

void write_cache(Writer& w, bool cache) {
  if (cache) {
    w.raw(R"("cache_control":{"type":"ephemeral"},)");
  }
}

void write_schema(Writer& w, const Node& schema, bool is_root);

// normalize_subschemas: objects are schemas, arrays hold them at any depth.
void write_subschemas(Writer& w, const Node& v) {
  if (v.is_object()) {
    write_schema(w, v, false);
  } else if (v.is_array()) {
    w.raw('[');
    bool first = true;
    for (const Node& e : v.items()) {
      if (!first) {
        w.raw(',');
      }
      first = false;
      write_subschemas(w, e);
    }
    w.raw(']');
  } else {
    w.node(v);
  }
}

// normalize_schema's result, in key order: no "encrypted", a root of type "object", a
// "required" that is a list (an empty one added where "additionalProperties" is false), and
// every subschema likewise.
void write_schema(Writer& w, const Node& schema, bool is_root) {
  if (!schema.is_object()) {
    w.node(schema);
    return;
  }
  const std::span<const json::NodeMember> members = schema.members();
  bool has_type = false;
  bool has_required = false;
  bool closed = false;
  for (const json::NodeMember& m : members) {
    has_type = has_type || m.key == "type";
    has_required = has_required || m.key == "required";
    closed = closed || (m.key == "additionalProperties" && m.value.kind() == json::Kind::False);
  }
  // The members in key order, with the added ones ("type" at the root, "required") in their
  // places.
  std::string_view added[2];
  std::size_t n_added = 0;
  if (!has_required && closed) {
    added[n_added++] = "required";
  }
  if (is_root && !has_type) {
    added[n_added++] = "type";  // after "required" in key order
  }
  std::size_t next_added = 0;
  bool first = true;
  const auto comma = [&] {
    if (!first) {
      w.raw(',');
    }
    first = false;
  };
  const auto write_added_before = [&](std::string_view key) {
    for (; next_added < n_added && json::key_less(added[next_added], key); ++next_added) {
      comma();
      w.key(added[next_added]);
      w.raw(added[next_added] == "type" ? std::string_view(R"("object")") : std::string_view("[]"));
    }
  };
  w.raw('{');
  for (const std::size_t i : KeyOrder(members)) {
    const std::string_view key = members[i].key;
    const Node& value = members[i].value;
    if (key == "encrypted") {
      continue;
    }
    write_added_before(key);
    comma();
    w.key(key);
    if (key == "type" && is_root && (!value.is_string() || value.string() != "object")) {
      w.raw(R"("object")");
      continue;
    }
    if (key == "required" && !value.is_array()) {
      w.raw("[]");
      continue;
    }
    switch (schema_keyword(key)) {
      case SchemaKeyword::Map:
        if (value.is_object()) {
          const std::span<const json::NodeMember> map = value.members();
          w.raw('{');
          bool first_member = true;
          for (const std::size_t j : KeyOrder(map)) {
            if (!first_member) {
              w.raw(',');
            }
            first_member = false;
            w.key(map[j].key);
            write_subschemas(w, map[j].value);
          }
          w.raw('}');
        } else {
          w.node(value);
        }
        break;
      case SchemaKeyword::SingleOrList:
        write_subschemas(w, value);
        break;
      case SchemaKeyword::List:
        if (value.is_array()) {
          write_subschemas(w, value);
        } else {
          w.node(value);
        }
        break;
      case SchemaKeyword::None:
        w.node(value);
        break;
    }
  }
  write_added_before("\xff");  // every key sorts before it
  w.raw('}');
}

// The custom tools' fixed input schema, as the tree road writes it.
const std::string& custom_input_schema() {
  static const std::string kText = [] {
    const json::Value probe = json::make_object(
        {{"tools", json::Value::array({json::make_object({{"type", "custom"}, {"name", "x"}})})}});
    const ToolContext context = build_tool_context(probe);
    return json::dump_sorted(context.chat_tools[0]["function"]["parameters"]);
  }();
  return kText;
}

// function_tool_to_anthropic_tool of the Chat definition the tree road makes of a plain tool.
void write_plain_tool(Writer& w, const Node& tool, bool cache) {
  const std::string_view name = trim_text(string_or_empty(tool, "name"));
  w.raw('{');
  write_cache(w, cache);
  if (string_or_empty(tool, "type") == "custom") {
    std::string description = "Original tool definition:\n```json\n";
    json::append_sorted(description, tool);
    description += "\n```";
    w.raw(R"("description":)");
    w.text(description);
    w.raw(R"(,"input_schema":)");
    w.put(custom_input_schema());
  } else {
    if (const Node* d = string_member(tool, "description")) {
      w.raw(R"("description":)");
      w.text(d->string(), d);
      w.raw(',');
    }
    w.raw(R"("input_schema":)");
    const Node* parameters = tool.find("parameters");
    if (parameters != nullptr && parameters->is_object()) {
      write_schema(w, *parameters, true);
    } else {
      w.raw(R"({"properties":{},"type":"object"})");
    }
  }
  w.raw(R"(,"name":)");
  w.text(name);
  w.raw('}');
}

// The object's members in key order without "pages" (drop_empty_read_pages).
void write_without_pages(Writer& w, const Node& object) {
  const std::span<const json::NodeMember> members = object.members();
  std::vector<std::size_t> order;
  order.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != "pages") {
      order.push_back(i);
    }
  }
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return json::key_less(members[a].key, members[b].key);
  });
  w.raw('{');
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) {
      w.raw(',');
    }
    w.text(members[order[i]].key);
    w.raw(':');
    w.payload(members[order[i]].value);
  }
  w.raw('}');
}

void write_source(Writer& w, const Block& b) {
  if (b.flag) {
    w.raw(R"("source":{"data":)");
    w.text(b.b);
    w.raw(R"(,"media_type":)");
    w.text(b.a);
    w.raw(R"(,"type":"base64"},)");
  } else {
    w.raw(R"("source":{"type":"url","url":)");
    w.text(b.a);
    w.raw("},");
  }
}

void write_text_block(Writer& w, std::string_view text, bool cache, const Node* node = nullptr) {
  w.raw('{');
  write_cache(w, cache);
  w.raw(R"("text":)");
  w.text(text, node);
  w.raw(R"(,"type":"text"})");
}

void write_block(Writer& w, const Block& b) {
  if (b.kind == Block::Kind::Thinking) {
    w.node(*b.node);
    return;
  }
  if (b.kind == Block::Kind::Text) {
    write_text_block(w, b.a, b.cache, b.text);
    return;
  }
  w.raw('{');
  write_cache(w, b.cache);
  switch (b.kind) {
    case Block::Kind::Text:
      return;
    case Block::Kind::ToolUse:
      w.raw(R"("id":)");
      w.text(b.a);
      w.raw(R"(,"input":)");
      switch (b.input) {
        case Block::Input::Node:
          if (b.flag) {
            write_without_pages(w, *b.node);
          } else {
            w.payload(*b.node);
          }
          break;
        case Block::Input::Wrapped:
          w.raw(R"({"input":)");
          w.payload(*b.node);
          w.raw('}');
          break;
        case Block::Input::WrappedEmpty:
          w.raw(R"({"input":""})");
          break;
        case Block::Input::Empty:
          w.raw("{}");
          break;
      }
      w.raw(R"(,"name":)");
      w.text(b.b);
      w.raw(R"(,"type":"tool_use"})");
      return;
    case Block::Kind::ToolResult:
      w.raw(R"("content":)");
      if (b.value != nullptr) {
        w.value(*b.value);
      } else {
        w.text(b.b, b.text);
      }
      if (b.flag) {
        w.raw(R"(,"is_error":true)");
      }
      w.raw(R"(,"tool_use_id":)");
      w.text(b.a);
      w.raw(R"(,"type":"tool_result"})");
      return;
    case Block::Kind::Image:
      write_source(w, b);
      w.raw(R"("type":"image"})");
      return;
    case Block::Kind::Document:
      write_source(w, b);
      if (!b.c.empty()) {
        w.raw(R"("title":)");
        w.text(b.c);
        w.raw(',');
      }
      w.raw(R"("type":"document"})");
      return;
    case Block::Kind::Thinking:
      return;
  }
}

// Removes a "[1m]" suffix (any case); true when there was one.
bool strip_one_m(std::string& model) {
  constexpr std::string_view kSuffix = "[1m]";
  if (model.size() < kSuffix.size() ||
      !core::ascii_iequals(std::string_view(model).substr(model.size() - kSuffix.size()),
                           kSuffix)) {
    return false;
  }
  model.resize(model.size() - kSuffix.size());
  return true;
}

}  // namespace

std::optional<CodexAnthropicText> convert(const Node& request, const CodexAnthropicEdits& edits,
                                          DropTally& dropped) {
  if (!request.is_object() || (edits.edited != nullptr && !edits.edited->is_object())) {
    return std::nullopt;
  }
  const Node* input = request.find("input");
  if (input != nullptr && announces_tools(*input)) {
    return std::nullopt;
  }
  // The model and the output limit: the edited tree's where there is one.
  std::optional<std::string> model;
  std::optional<std::uint64_t> limit;
  if (edits.edited != nullptr) {
    if (const std::string* m = json::find_string(*edits.edited, "model")) {
      model = *m;
    }
    limit = json::find_unsigned(*edits.edited, "max_output_tokens");
  } else {
    if (const Node* m = string_member(request, "model")) {
      model = std::string(m->string());
    }
    if (const Node* l = request.find("max_output_tokens");
        l != nullptr && l->kind() == json::Kind::Unsigned) {
      limit = l->unsigned_value();
    }
  }
  const std::uint64_t max_tokens = limit && *limit > 0 ? *limit : edits.default_max_tokens;

  // A plain tool set is written from the document; any other goes through the tree road's own
  // conversion of the definitions.
  ToolNames names;
  ToolContext context;
  std::optional<std::vector<const Node*>> plain;
  if (const Node* list = request.find("tools"); list != nullptr && list->is_array()) {
    plain = plain_tool_set(*list, names);
    if (!plain) {
      json::Value holder = json::object_with_room(1);
      json::append_member(holder, "tools", json::to_value(*list));
      context = take_tool_context(holder);
      names.context = &context;
    }
  }
  bool compaction_turn = false;
  for (const Node& item : input != nullptr ? input->items() : std::span<const Node>()) {
    compaction_turn = compaction_turn || string_or_empty(item, "type") == "compaction_trigger";
  }

  DropTally own_dropped;
  Reader reader(names, own_dropped);
  std::vector<Message> messages;
  if (input != nullptr && input->is_string() && !blank(input->string())) {
    messages.push_back(Message{false, {text_block(*input)}});
  } else if (input != nullptr) {
    for (const Node& item : input->items()) {
      if (!reader.item(item)) {
        return std::nullopt;
      }
    }
    messages = std::move(reader.messages());
  }
  messages = paired(std::move(messages));
  if (messages.empty()) {
    return std::nullopt;
  }
  if (messages.front().assistant) {
    messages.insert(messages.begin(),
                    Message{false, {text_block("(continuing the conversation)")}});
  }
  // trim_final_assistant_text
  if (Message& last = messages.back();
      last.assistant && last.blocks.back().kind == Block::Kind::Text) {
    const std::string_view s = last.blocks.back().a;
    const std::string_view head = core::trim_white_space(s);
    const std::size_t keep =
        head.empty() ? 0 : static_cast<std::size_t>(head.data() - s.data()) + head.size();
    if (keep == 0) {
      last.blocks.pop_back();
      if (last.blocks.empty()) {
        messages.pop_back();
      }
    } else {
      if (keep != s.size()) {
        last.blocks.back().a = s.substr(0, keep);
        last.blocks.back().text = nullptr;
      }
    }
  }
  if (messages.empty()) {
    return std::nullopt;
  }

  const std::string_view model_text = model ? std::string_view(*model) : std::string_view();
  std::optional<std::string_view> effort;
  if (const Node* reasoning = request.find("reasoning")) {
    if (const Node* e = string_member(*reasoning, "effort")) {
      effort = e->string();
    }
  }
  auto decision =
      decide_anthropic_thinking(model_text, effort, max_tokens, history_allows(messages));
  if (!decision) {
    return std::nullopt;
  }
  using Mode = AnthropicThinking::Mode;
  bool sampling = !decision->on();

  // Tools (a plain set from the document, others as the tree road's values) and the tool
  // choice.
  json::Value anthropic_tools = json::Value::array();
  const std::size_t tool_count = compaction_turn ? 0
                                 : plain         ? plain->size()
                                                 : context.chat_tools.size();
  if (!compaction_turn && !plain) {
    for (auto& t : context.chat_tools) {
      if (auto converted = function_tool_to_anthropic_tool(std::move(t))) {
        anthropic_tools.push_back(std::move(*converted));
      }
    }
  }
  const bool any_tools = plain ? tool_count > 0 : !anthropic_tools.empty();
  // map_anthropic_tool_choice: a choice type ("tool" with a name) and whether it forces a call.
  std::string_view choice_type;
  std::string choice_name;
  bool no_parallel = false;
  if (any_tools) {
    if (const Node* c = request.find("tool_choice")) {
      choice_type = "auto";
      if (c->is_string()) {
        choice_type = c->string() == "none" ? "none" : c->string() == "required" ? "any" : "auto";
      } else if (const Node* type = string_member(*c, "type")) {
        const std::string_view name = string_or_empty(*c, "name");
        if (type->string() == "function") {
          const Node* ns = string_member(*c, "namespace");
          choice_name =
              names.for_call(name, ns != nullptr ? std::optional(ns->string()) : std::nullopt);
          choice_type = "tool";
        } else if (type->string() == "custom") {
          choice_name = names.for_call(name, std::nullopt);
          choice_type = "tool";
        } else if (type->string() == "tool_search") {
          choice_name = "tool_search";
          choice_type = "tool";
        }
      }
      if ((choice_type == "tool" || choice_type == "any") && decision->on()) {
        if (requires_thinking(model_text)) {
          return std::nullopt;
        }
        decision->mode = Mode::Disabled;
        decision->output_effort.reset();
        sampling = true;
      }
    }
    if (const Node* p = request.find("parallel_tool_calls");
        p != nullptr && p->kind() == json::Kind::False) {
      no_parallel = true;
      if (choice_type.empty()) {
        choice_type = "auto";
      }
    }
  }

  // The road's edits after the conversion.
  if (decision->mode == Mode::None && edits.adaptive_by_default && model &&
      adaptive_thinking_by_default(*model)) {
    decision->mode = Mode::Adaptive;
  }
  CodexAnthropicText result;
  if (model && edits.strip_one_m) {
    result.one_m_stripped = strip_one_m(*model);
  }
  std::string joined;
  const std::string_view system = system_text(request, joined);
  const bool system_present = !edits.identity.empty() || !system.empty();

  // Cache breakpoints: the tools, the system prompt, the latest message and the user turn
  // before the latest, within what the request's own blocks leave of the four.
  std::size_t existing = 0;
  for (const Message& m : messages) {
    for (const Block& b : m.blocks) {
      existing += is_thinking(b) && b.node->find("cache_control") != nullptr ? 1 : 0;
    }
  }
  bool cache_system = false;
  bool cache_tools = false;
  std::vector<std::string_view> placed;
  if (edits.cache_breakpoints && existing < kMaxBreakpoints) {
    std::size_t budget = kMaxBreakpoints - existing;
    if (any_tools) {
      if (!plain) {
        anthropic_tools.back()["cache_control"] = json::make_object({{"type", "ephemeral"}});
      }
      cache_tools = true;
      placed.push_back("tools");
      --budget;
    }
    if (budget > 0 && system_present) {
      cache_system = true;
      placed.push_back("system");
      --budget;
    }
    if (budget > 0) {
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (mark_message(*it)) {
          placed.push_back("msgs-latest");
          --budget;
          break;
        }
      }
    }
    if (budget > 0 && messages.size() >= 4) {
      bool passed_latest = false;
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->assistant) {
          continue;
        }
        if (!passed_latest) {
          passed_latest = true;
          continue;
        }
        if (mark_message(*it)) {
          placed.push_back("msgs-prior-user");
        }
        break;
      }
    }
  }

  // A system text becomes blocks for the identity or a breakpoint.
  const bool system_blocks = !edits.identity.empty() || cache_system;
  std::string& text = result.text;
  text.reserve(std::max<std::size_t>(edits.room, 4096));
  Writer w(text);
  w.raw('{');
  w.member("max_tokens");
  w.number(max_tokens);
  w.member("messages");
  w.raw('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) {
      w.raw(',');
    }
    w.raw(R"({"content":[)");
    const std::vector<Block>& blocks = messages[i].blocks;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      if (j > 0) {
        w.raw(',');
      }
      write_block(w, blocks[j]);
    }
    if (messages[i].assistant) {
      w.raw(R"(],"role":"assistant"})");
    } else {
      w.raw(R"(],"role":"user"})");
    }
  }
  w.raw(']');
  if (model) {
    w.member("model");
    w.outside_text(*model);
  }
  if (decision->mode == Mode::Adaptive && decision->output_effort) {
    w.member("output_config");
    w.raw(R"({"effort":)");
    w.text(*decision->output_effort);
    w.raw('}');
  }
  const auto copied = [&](const char* key, auto member) {
    if (const Node* v = request.find(key)) {
      member();
      w.node(*v);
    }
  };
  copied("stream", [&] { w.member("stream"); });
  if (system_blocks) {
    w.member("system");
    w.raw('[');
    if (!edits.identity.empty()) {
      write_text_block(w, edits.identity, cache_system && system.empty());
      if (!system.empty()) {
        w.raw(',');
      }
    }
    if (!system.empty()) {
      write_text_block(w, system, cache_system);
    }
    w.raw(']');
  } else if (!system.empty()) {
    w.member("system");
    w.text(system);
  }
  if (sampling) {
    copied("temperature", [&] { w.member("temperature"); });
  }
  switch (decision->mode) {
    case Mode::None:
      break;
    case Mode::Disabled:
      w.member("thinking");
      w.raw(R"({"type":"disabled"})");
      break;
    case Mode::Adaptive:
      w.member("thinking");
      w.raw(R"({"type":"adaptive"})");
      break;
    case Mode::Enabled:
      w.member("thinking");
      w.raw(R"({"budget_tokens":)");
      w.number(decision->budget);
      w.raw(R"(,"type":"enabled"})");
      break;
  }
  if (!choice_type.empty()) {
    w.member("tool_choice");
    w.raw('{');
    if (no_parallel) {
      w.raw(R"("disable_parallel_tool_use":true,)");
    }
    if (choice_type == "tool") {
      w.raw(R"("name":)");
      w.text(choice_name);
      w.raw(',');
    }
    w.raw(R"("type":)");
    w.text(choice_type);
    w.raw('}');
  }
  if (plain && any_tools) {
    w.member("tools");
    w.raw('[');
    for (std::size_t i = 0; i < plain->size(); ++i) {
      if (i > 0) {
        w.raw(',');
      }
      write_plain_tool(w, *(*plain)[i], cache_tools && i + 1 == plain->size());
    }
    w.raw(']');
  } else if (any_tools) {
    w.member("tools");
    w.value(anthropic_tools);
  }
  if (sampling) {
    copied("top_p", [&] { w.member("top_p"); });
  }
  w.raw('}');
  w.finish();
  if (w.saw_private_key()) {
    return std::nullopt;
  }

  // What the tree road says on the way.
  for (const auto& [type, id] : reader.incomplete()) {
    TLOG_WARN(kConvertTarget,
              "[Codex/Anthropic] Dropping incomplete historical tool call: type={}, call_id={}",
              type, id);
  }
  if (edits.cache_breakpoints) {
    log_cache_breakpoints(existing, placed);
  }
  one_pass::add_dropped(dropped, own_dropped);
  result.model = std::move(model);
  return result;
}

}  // namespace codex_anthropic_doc

std::optional<CodexAnthropicText> codex_request_to_anthropic_text(const json::Node& request,
                                                                  const CodexAnthropicEdits& edits,
                                                                  DropTally& dropped) {
  return codex_anthropic_doc::convert(request, edits, dropped);
}

}  // namespace tallowby::proxy::converters
