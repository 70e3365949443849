#include "proxy/converters/anthropic_to_chat_doc.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/tool_media.hpp"

namespace tallowby::proxy::converters {
namespace {

using json::Kind;
using json::Node;

const Node* string_member(const Node& object, std::string_view key) {
  const Node* n = object.find(key);
  return n != nullptr && n->is_string() ? n : nullptr;
}

std::string_view string_or_empty(const Node& object, std::string_view key) {
  const Node* n = string_member(object, key);
  return n != nullptr ? n->string() : std::string_view();
}

// A member name the upstream filter of private parameters looks at ("_" first).
bool private_name(std::string_view key) { return key.starts_with('_'); }

bool has_private_name(const Node& node) {
  for (const json::NodeMember& m : node.members()) {
    if (private_name(m.key) || has_private_name(m.value)) {
      return true;
    }
  }
  for (const Node& item : node.items()) {
    if (has_private_name(item)) {
      return true;
    }
  }
  return false;
}

bool has_private_name(const json::Value& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (private_name(it.key()) || has_private_name(it.value())) {
        return true;
      }
    }
  } else if (value.is_array()) {
    for (const json::Value& item : value) {
      if (has_private_name(item)) {
        return true;
      }
    }
  }
  return false;
}

// The writer of the Chat request: members and elements with their commas, written into the text
// through one json::Sink (finish() trims the text to what was written). Keys and strings are
// the document's own texts, texts joined from them and literals, all well-formed UTF-8; a text
// from elsewhere goes through outside_string_member.
// Sorted, every object's members go out ordered by their keys' bytes (json::dump_sorted's
// order): the caller writes its own objects' members in that order and puts the members of the
// client's objects in order before writing them; nodes and values go through the sorted
// writers. It also notes any member name starting with "_".
class Out {
 public:
  Out(std::string& text, bool sorted) : sink_(text), sorted_(sorted) {}
  void open_array() { open('['); }
  // An object, its members in key order when sorted() (the caller's to write so).
  void open_object() { open('{'); }
  void close(char c) {
    sink_.put(c);
    first_.pop_back();
  }
  bool sorted() const { return sorted_; }
  void finish() { sink_.finish(); }
  // Before a member: the comma and the key.
  void key(std::string_view k) {
    comma();
    if (sorted_) {
      private_ = private_ || private_name(k);
    }
    json::write_valid_string(sink_, k);
    sink_.put(':');
  }
  // A key of this converter's own (plain ASCII, nothing to escape), written as it stands.
  template <std::size_t N>
  void key(const char (&k)[N]) {
    comma();
    char* o = sink_.room(N + 2);
    o[0] = '"';
    std::memcpy(o + 1, k, N - 1);
    o[N] = '"';
    o[N + 1] = ':';
    sink_.advance_to(o + N + 2);
  }
  // Before an element of an array.
  void element() { comma(); }
  void string(std::string_view s) { json::write_valid_string(sink_, s); }
  // A string of this converter's own, as key() takes its keys.
  template <std::size_t N>
  void string(const char (&s)[N]) {
    char* o = sink_.room(N + 1);
    o[0] = '"';
    std::memcpy(o + 1, s, N - 1);
    o[N] = '"';
    sink_.advance_to(o + N + 1);
  }
  void node(const Node& n) {
    if (sorted_) {
      private_ = private_ || has_private_name(n);
      json::write_sorted(sink_, n);
    } else {
      json::write_compact(sink_, n);
    }
  }
  void value(const json::Value& v) {
    if (sorted_) {
      private_ = private_ || has_private_name(v);
      json::write_sorted(sink_, v);
    } else {
      json::write_compact(sink_, v);
    }
  }
  void raw(std::string_view s) { sink_.put(s); }
  template <std::size_t N>
  void string_member(const char (&k)[N], std::string_view v) {
    key(k);
    string(v);
  }
  template <std::size_t N, std::size_t M>
  void string_member(const char (&k)[N], const char (&v)[M]) {
    key(k);
    string(v);
  }
  // A member whose text may not be well-formed UTF-8 (written as json::append_string does).
  void outside_string_member(std::string_view k, std::string_view v) {
    key(k);
    json::write_string(sink_, v);
  }
  bool saw_private_name() const { return private_; }

 private:
  void open(char c) {
    sink_.put(c);
    first_.push_back('1');
  }
  void comma() {
    if (first_.back() == '0') {
      sink_.put(',');
    }
    first_.back() = '0';
  }

  json::Sink sink_;
  bool sorted_;
  bool private_ = false;
  // One flag a level, '1' while the level is still empty: a string, so that the usual depth of
  // a request fits in its inline buffer and the writer allocates nothing for it.
  std::string first_;
};

// The order in which an object's members are written, by their indices: on the stack for the
// usual few.
class KeyOrder {
 public:
  explicit KeyOrder(std::size_t n) : n_(n) {
    if (n > kInline) {
      heap_.resize(n);
    }
  }
  std::size_t& operator[](std::size_t i) { return data()[i]; }
  // In the order of the keys `key_of(index)` (json::key_less), stably: the order the sorted
  // writers give an object's members.
  template <class KeyOf>
  void sort(const KeyOf& key_of) {
    std::size_t* const d = data();
    const auto less = [&](std::size_t a, std::size_t b) { return json::key_less(key_of(a), key_of(b)); };
    if (n_ <= kInline) {
      for (std::size_t i = 1; i < n_; ++i) {
        const std::size_t m = d[i];
        std::size_t j = i;
        for (; j > 0 && less(m, d[j - 1]); --j) {
          d[j] = d[j - 1];
        }
        d[j] = m;
      }
    } else {
      std::stable_sort(d, d + n_, less);
    }
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::size_t* data() { return n_ <= kInline ? inline_ : heap_.data(); }
  std::size_t n_;
  std::size_t inline_[kInline];
  std::vector<std::size_t> heap_;
};

// clean_tool_schema's result, written from the schema: a root without "type" gains "type":
// "object" (and "properties": {} when it has none), and a "format": "uri" is removed with the
// object's last member taking its place (as json::remove_member leaves it), down through
// "properties" and "items".
void write_clean_schema(Out& out, const Node& schema, bool is_root) {
  if (!schema.is_object()) {
    out.node(schema);
    return;
  }
  // The members, then the added ones; a removed "format" takes the place of the last of them.
  // Looked at by index so that no list of them is made for every schema.
  struct Entry {
    std::string_view key;
    const Node* value;         // null for an added member
    std::string_view literal;  // an added member's text
  };
  const std::span<const json::NodeMember> members = schema.members();
  Entry added[2];
  std::size_t n_added = 0;
  if (is_root && schema.find("type") == nullptr) {
    added[n_added++] = {"type", nullptr, R"("object")"};
    if (schema.find("properties") == nullptr) {
      added[n_added++] = {"properties", nullptr, "{}"};
    }
  }
  const auto entry = [&](std::size_t i) {
    return i < members.size() ? Entry{members[i].key, &members[i].value, {}}
                              : added[i - members.size()];
  };
  std::size_t count = members.size() + n_added;
  std::size_t removed = count;
  if (const Node* format = string_member(schema, "format"); format && format->string() == "uri") {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key == "format") {
        removed = i;
        break;
      }
    }
  }
  if (removed < count) {
    --count;
  }
  // Sorted, the entries are written in key order.
  const bool sorted = out.sorted();
  KeyOrder order(sorted ? count : 0);
  if (sorted) {
    for (std::size_t i = 0; i < count; ++i) {
      order[i] = i == removed ? count : i;
    }
    order.sort([&](std::size_t i) { return entry(i).key; });
  }
  out.open_object();
  for (std::size_t i = 0; i < count; ++i) {
    const Entry e = entry(sorted ? order[i] : i == removed ? count : i);
    out.key(e.key);
    if (e.value == nullptr) {
      out.raw(e.literal);
    } else if (e.key == "properties" && e.value->is_object()) {
      const std::span<const json::NodeMember> properties = e.value->members();
      KeyOrder by_name(sorted ? properties.size() : 0);
      if (sorted) {
        for (std::size_t j = 0; j < properties.size(); ++j) {
          by_name[j] = j;
        }
        by_name.sort([&](std::size_t j) { return properties[j].key; });
      }
      out.open_object();
      for (std::size_t j = 0; j < properties.size(); ++j) {
        const json::NodeMember& p = properties[sorted ? by_name[j] : j];
        out.key(p.key);
        write_clean_schema(out, p.value, false);
      }
      out.close('}');
    } else if (e.key == "items") {
      write_clean_schema(out, *e.value, false);
    } else {
      out.node(*e.value);
    }
  }
  out.close('}');
}

// False only where split_tool_result_media finds no media in the value of `node`: it looks where
// that search looks (the elements of arrays, the "content" of objects, texts that may hold JSON)
// and answers true for anything that could be media there, leaving the decision to the tree
// road's search.
bool may_carry_media(const Node& node, int depth) {
  // The search's own depth limit and its least length of a media text.
  constexpr int kMediaDepth = 32;
  constexpr std::size_t kMediaTextBytes = 8192;
  if (depth > kMediaDepth) {
    return false;
  }
  switch (node.kind()) {
    case Kind::Object: {
      if (const Node* type = node.find("type")) {
        if (type->is_string()) {
          const std::string_view t = type->string();
          if (t == "image" || t == "image_url" || t == "input_image" || t == "input_file" ||
              t == "input_audio") {
            return true;
          }
        }
      } else if (node.find("image_url") != nullptr) {
        return true;
      }
      const Node* content = node.find("content");
      return content != nullptr && may_carry_media(*content, depth + 1);
    }
    case Kind::Array:
      for (const Node& item : node.items()) {
        if (may_carry_media(item, depth + 1)) {
          return true;
        }
      }
      return false;
    case Kind::String: {
      const std::string_view s = node.string();
      if (s.size() >= kMediaTextBytes) {
        return true;
      }
      const std::size_t first = s.find_first_not_of(" \t\n\r");
      return first != std::string_view::npos && (s[first] == '{' || s[first] == '[' || s[first] == '"');
    }
    default:
      return false;
  }
}

// A message of a role and a content (written by `content`).
template <class Content>
void role_and_content(Out& out, std::string_view role, const Content& content) {
  out.element();
  out.open_object();
  if (out.sorted()) {
    out.key("content");
    content();
    out.string_member("role", role);
  } else {
    out.string_member("role", role);
    out.key("content");
    content();
  }
  out.close('}');
}

// {"type":"function","function":…}, the function written by `function`.
template <class Function>
void typed_function(Out& out, const Function& function) {
  out.open_object();
  if (out.sorted()) {
    function();
    out.string_member("type", "function");
  } else {
    out.string_member("type", "function");
    function();
  }
  out.close('}');
}

class Converter {
 public:
  Converter(std::string& text, bool replay, bool sorted) : out_(text, sorted), replay_(replay) {}

  // anthropic_message_to_chat_messages; false for what the tree road must take.
  bool message(std::string_view role, const Node* content) {
    if (content == nullptr || !content->is_array()) {
      const auto write_content = [&] {
        if (content != nullptr) {
          out_.node(*content);
        } else {
          out_.raw("null");
        }
      };
      role_and_content(out_, role, write_content);
      return true;
    }
    parts_.clear();
    calls_.clear();
    thinking_.clear();
    pending_media_.clear();
    for (const Node& block : content->items()) {
      const Node* type_node = string_member(block, "type");
      if (type_node == nullptr) {
        continue;
      }
      const std::string_view type = type_node->string();
      if (type == "text") {
        if (const Node* text = string_member(block, "text")) {
          parts_.push_back(Part{.viewed = text->string()});
        }
      } else if (type == "image") {
        if (auto part = normalize_media_part(json::to_value(block), MediaTarget::Images)) {
          parts_.push_back(Part{.kind = Part::Kind::Media, .media = std::move(*part)});
        } else {
          dropped_.add("image");
        }
      } else if (type == "document") {
        if (auto text = document_text_block(json::to_value(block))) {
          parts_.push_back(Part{.kind = Part::Kind::Owned, .owned = std::move(*text)});
        } else {
          dropped_.add("document");
        }
      } else if (type == "tool_use") {
        calls_.push_back(&block);
      } else if (type == "thinking") {
        if (const Node* t = string_member(block, "thinking"); t && !t->string().empty()) {
          thinking_.push_back(t->string());
        }
      } else if (type == "redacted_thinking") {
        if (replay_) {
          thinking_.emplace_back("[redacted thinking]");
        }
      } else if (type == "tool_result") {
        if (!tool_result(block)) {
          return false;
        }
      } else {
        dropped_.add(type);
      }
    }
    if (!pending_media_.empty()) {
      // push_user_media_message
      const auto write_media = [&] {
        out_.open_array();
        for (const json::Value& media : pending_media_) {
          out_.element();
          out_.value(media);
        }
        out_.close(']');
      };
      role_and_content(out_, "user", write_media);
    }
    if (parts_.empty() && calls_.empty()) {
      return true;
    }
    const bool reasoning = !calls_.empty() && replay_ && role == "assistant";
    out_.element();
    out_.open_object();
    if (out_.sorted()) {
      write_parts();
      if (reasoning) {
        write_reasoning();
      }
      out_.string_member("role", role);
      if (!calls_.empty()) {
        write_calls();
      }
    } else {
      out_.string_member("role", role);
      write_parts();
      if (!calls_.empty()) {
        write_calls();
      }
      if (reasoning) {
        write_reasoning();
      }
    }
    out_.close('}');
    return true;
  }

  Out& out() { return out_; }
  DropTally& dropped() { return dropped_; }

 private:
  // The message's "content": none, its one text, or its parts.
  void write_parts() {
    out_.key("content");
    if (parts_.empty()) {
      out_.raw("null");
    } else if (parts_.size() == 1 && parts_[0].kind != Part::Kind::Media) {
      out_.string(parts_[0].text());
    } else if (parts_.size() == 1 && parts_[0].media.contains("text")) {
      out_.value(parts_[0].media["text"]);
    } else {
      out_.open_array();
      for (const Part& part : parts_) {
        out_.element();
        if (part.kind == Part::Kind::Media) {
          out_.value(part.media);
          continue;
        }
        out_.open_object();
        if (out_.sorted()) {
          out_.string_member("text", part.text());
          out_.string_member("type", "text");
        } else {
          out_.string_member("type", "text");
          out_.string_member("text", part.text());
        }
        out_.close('}');
      }
      out_.close(']');
    }
  }

  void write_calls() {
    out_.key("tool_calls");
    out_.open_array();
    for (const Node* block : calls_) {
      out_.element();
      out_.open_object();
      if (out_.sorted()) {
        write_call_function(*block);
        out_.string_member("id", string_or_empty(*block, "id"));
        out_.string_member("type", "function");
      } else {
        out_.string_member("id", string_or_empty(*block, "id"));
        out_.string_member("type", "function");
        write_call_function(*block);
      }
      out_.close('}');
    }
    out_.close(']');
  }

  void write_call_function(const Node& block) {
    out_.key("function");
    out_.open_object();
    scratch_.clear();
    if (const Node* input = block.find("input")) {
      json::append_sorted(scratch_, *input);
    } else {
      scratch_ = "{}";
    }
    if (out_.sorted()) {
      out_.string_member("arguments", scratch_);
      out_.string_member("name", string_or_empty(block, "name"));
    } else {
      out_.string_member("name", string_or_empty(block, "name"));
      out_.string_member("arguments", scratch_);
    }
    out_.close('}');
  }

  // The thinking replayed to vendors that take it back, its pieces joined by line breaks (a
  // single piece as it stands).
  void write_reasoning() {
    if (thinking_.empty()) {
      out_.string_member("reasoning_content", "tool call");
      return;
    }
    if (thinking_.size() == 1) {
      out_.string_member("reasoning_content", thinking_[0]);
      return;
    }
    scratch_.clear();
    for (std::size_t i = 0; i < thinking_.size(); ++i) {
      if (i > 0) {
        scratch_ += '\n';
      }
      scratch_ += thinking_[i];
    }
    out_.string_member("reasoning_content", scratch_);
  }

  // convert_tool_result: media move to the user message that follows the message's results.
  bool tool_result(const Node& block) {
    const std::string_view id = string_or_empty(block, "tool_use_id");
    const Node* content = block.find("content");
    std::string_view text;
    std::string owned;
    if (content == nullptr) {
    } else if (!may_carry_media(*content, 0)) {
      // No media to move: the content's own text, or its sorted JSON.
      if (content->is_string()) {
        text = content->string();
      } else {
        scratch_.clear();
        json::append_sorted(scratch_, *content);
        text = scratch_;
      }
    } else {
      json::Value value = json::to_value(*content);
      if (auto split = split_tool_result_media_in_place(value, kMovedMediaMarker)) {
        tool_media_marker(pending_media_, id, std::move(split->second));
        owned = std::move(split->first);
      } else if (value.is_string()) {
        owned = std::move(value.get_ref<std::string&>());
      } else {
        owned = json::dump_sorted(value);
      }
      text = owned;
    }
    out_.element();
    out_.open_object();
    if (out_.sorted()) {
      out_.string_member("content", text);
      out_.string_member("role", "tool");
      out_.string_member("tool_call_id", id);
    } else {
      out_.string_member("role", "tool");
      out_.string_member("tool_call_id", id);
      out_.string_member("content", text);
    }
    out_.close('}');
    return true;
  }

  // A Chat content part: a text (viewed in the document or owned), or a media part.
  struct Part {
    enum class Kind : std::uint8_t { Viewed, Owned, Media } kind = Kind::Viewed;
    std::string_view viewed;
    std::string owned;
    json::Value media;
    std::string_view text() const { return kind == Kind::Owned ? owned : viewed; }
  };

  Out out_;
  bool replay_;
  DropTally dropped_;
  std::vector<Part> parts_;
  std::vector<json::Value> pending_media_;
  std::vector<const Node*> calls_;
  std::vector<std::string_view> thinking_;
  std::string scratch_;
};

// The members decide_effort_plan reads, as a value.
json::Value effort_members(const Node& request) {
  json::Value v = json::object_with_room(3);
  for (const std::string_view key : {"model", "thinking", "output_config"}) {
    if (const Node* n = request.find(key)) {
      json::append_member(v, key, json::to_value(*n));
    }
  }
  return v;
}

}  // namespace

std::optional<std::string> claude_request_to_chat_text(const Node& request,
                                                       const ClaudeChatTarget& target,
                                                       DropTally& dropped,
                                                       const json::Value* edited, bool sorted,
                                                       std::size_t room) {
  if (!request.is_object() || (edited != nullptr && !edited->is_object())) {
    return std::nullopt;
  }
  std::optional<std::string_view> model_text;
  if (edited != nullptr) {
    if (const json::Value* m = json::find_member(*edited, "model")) {
      if (!m->is_string()) {
        return std::nullopt;
      }
      model_text = m->get_ref<const std::string&>();
    }
  } else if (const Node* model_node = string_member(request, "model")) {
    model_text = model_node->string();
  }
  const std::string_view model = model_text.value_or(std::string_view());
  if (is_reasoning_model(model) || lowered_contains(model, "gemini")) {
    return std::nullopt;
  }
  if (target.copilot && request.find("stop_sequences") != nullptr) {
    return std::nullopt;
  }
  if (const Node* tools = request.find("tools"); tools != nullptr && tools->is_array()) {
    for (const Node& tool : tools->items()) {
      const Node* type = string_member(tool, "type");
      if (type != nullptr && type->string() == "BatchTool") {
        continue;
      }
      if (!tool.is_object()) {
        return std::nullopt;
      }
    }
  }
  const EffortPlan plan = edited != nullptr ? decide_effort_plan(*edited, target.policy)
                                             : decide_effort_plan(effort_members(request), target.policy);
  bool replay = false;
  if (!is_mistral_base_url(target.policy.base_url)) {
    replay = mentions_reasoning_content_vendor(model);
    for (const auto& url : target.base_url_texts) {
      replay = replay || mentions_reasoning_content_vendor(url);
    }
  }

  std::string text;
  text.reserve(std::max<std::size_t>(room, 4096));
  Converter c(text, replay, sorted);
  Out& out = c.out();

  const auto write_model = [&] {
    if (model_text && edited != nullptr) {
      out.outside_string_member("model", model);
    } else if (model_text) {
      out.string_member("model", model);
    }
  };
  bool converted = true;  // false where a message leaves the request to the tree road
  const auto write_messages = [&] {
    out.key("messages");
    out.open_array();
    if (const Node* system = request.find("system")) {
      // The text viewed in the document while it is a single piece, copied once a second joins.
      std::string_view joined;
      std::string owned;
      if (system->is_string()) {
        joined = strip_billing_header_line(system->string());
      } else {
        for (const Node& block : system->items()) {
          const Node* t = string_member(block, "text");
          if (t == nullptr) {
            continue;
          }
          const auto stripped = strip_billing_header_line(t->string());
          if (stripped.empty()) {
            continue;
          }
          if (joined.empty()) {
            joined = stripped;
            continue;
          }
          if (owned.empty()) {
            owned = joined;
          }
          owned += '\n';
          owned.append(stripped);
          joined = owned;
        }
      }
      if (!joined.empty()) {
        const auto write_joined = [&] { out.string(joined); };
        role_and_content(out, "system", write_joined);
      }
    }
    if (const Node* list = request.find("messages")) {
      for (const Node& element : list->items()) {
        const Node* role = string_member(element, "role");
        if (!c.message(role != nullptr ? role->string() : "user", element.find("content"))) {
          converted = false;
          return;
        }
      }
    }
    out.close(']');
  };
  const auto write_max_tokens = [&] {
    if (const Node* max_tokens = request.find("max_tokens")) {
      const bool o_series =
          model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
      out.key(o_series ? "max_completion_tokens" : "max_tokens");
      out.node(*max_tokens);
    }
  };
  // A member taken as it stands, under its own name or another.
  const auto write_copied = [&](std::string_view from, std::string_view to) {
    if (const Node* v = request.find(from)) {
      out.key(to);
      out.node(*v);
    }
  };
  const Node* const stream = request.find("stream");
  const auto write_tools = [&] {
    const Node* tools = request.find("tools");
    if (tools == nullptr || !tools->is_array()) {
      return;
    }
    bool any = false;
    for (const Node& tool : tools->items()) {
      const Node* type = string_member(tool, "type");
      if (type != nullptr && type->string() == "BatchTool") {
        continue;
      }
      if (!any) {
        out.key("tools");
        out.open_array();
        any = true;
      }
      const auto write_function = [&] {
        out.key("function");
        out.open_object();
        const Node* d = tool.find("description");
        if (d != nullptr && d->is_null()) {
          d = nullptr;
        }
        const auto write_description = [&] {
          if (d != nullptr) {
            out.key("description");
            out.node(*d);
          }
        };
        if (out.sorted()) {
          write_description();
          out.string_member("name", string_or_empty(tool, "name"));
        } else {
          out.string_member("name", string_or_empty(tool, "name"));
          write_description();
        }
        out.key("parameters");
        if (const Node* schema = tool.find("input_schema")) {
          write_clean_schema(out, *schema, true);
        } else {
          out.open_object();
          if (out.sorted()) {
            out.key("properties");
            out.raw("{}");
            out.string_member("type", "object");
          } else {
            out.string_member("type", "object");
            out.key("properties");
            out.raw("{}");
          }
          out.close('}');
        }
        out.close('}');
      };
      out.element();
      typed_function(out, write_function);
    }
    if (any) {
      out.close(']');
    }
  };
  const auto write_tool_choice = [&] {
    const Node* choice = request.find("tool_choice");
    if (choice == nullptr) {
      return;
    }
    out.key("tool_choice");
    const Node* type = choice->is_object() ? string_member(*choice, "type") : nullptr;
    if (choice->is_string() && choice->string() == "any") {
      out.string("required");
    } else if (type != nullptr && (type->string() == "auto" || type->string() == "none")) {
      out.string(type->string());
    } else if (type != nullptr && type->string() == "any") {
      out.string("required");
    } else if (type != nullptr && type->string() == "tool") {
      const auto write_function = [&] {
        out.key("function");
        out.open_object();
        out.string_member("name", string_or_empty(*choice, "name"));
        out.close('}');
      };
      typed_function(out, write_function);
    } else {
      out.node(*choice);
    }
  };
  const auto write_cache_key = [&] {
    if (target.explicit_cache_key) {
      out.outside_string_member("prompt_cache_key", *target.explicit_cache_key);
    }
  };
  const auto write_stream_options = [&] {
    if (stream != nullptr && stream->kind() == Kind::True) {
      out.key("stream_options");
      out.raw(R"({"include_usage":true})");
    }
  };
  const auto write_effort = [&] {
    if (plan.kind == EffortPlan::Kind::Send) {
      out.string_member("reasoning_effort", plan.effort);
    }
  };

  out.open_object();
  if (sorted) {
    write_max_tokens();
    write_messages();
    if (!converted) {
      return std::nullopt;
    }
    write_model();
    write_cache_key();
    write_effort();
    write_copied("stop_sequences", "stop");
    write_copied("stream", "stream");
    write_stream_options();
    write_copied("temperature", "temperature");
    write_tool_choice();
    write_tools();
    write_copied("top_p", "top_p");
  } else {
    write_model();
    write_messages();
    if (!converted) {
      return std::nullopt;
    }
    write_max_tokens();
    write_copied("temperature", "temperature");
    write_copied("top_p", "top_p");
    write_copied("stop_sequences", "stop");
    write_copied("stream", "stream");
    write_tools();
    write_tool_choice();
    write_cache_key();
    write_stream_options();
    write_effort();
  }
  out.close('}');
  out.finish();
  if (out.saw_private_name()) {
    return std::nullopt;
  }
  for (const auto& [kind, count] : c.dropped().kinds) {
    for (std::size_t i = 0; i < count; ++i) {
      dropped.add(kind);
    }
  }
  return text;
}

}  // namespace tallowby::proxy::converters
