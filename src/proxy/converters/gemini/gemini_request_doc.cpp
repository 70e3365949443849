#include "proxy/converters/gemini/gemini_request_doc.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <set>
#include <span>
#include <vector>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/gemini/gemini_request.hpp"
#include "proxy/converters/gemini/gemini_shadow.hpp"
#include "proxy/converters/gemini/gemini_turns.hpp"
#include "proxy/converters/gemini_model.hpp"

namespace tallowby::proxy::converters::gemini {
namespace doc_writer {
namespace {

using json::Node;
using json::NodeMember;
using one_pass::may_carry_media;
using one_pass::MediaTypes;
using one_pass::nonempty_string;
using one_pass::Out;
using one_pass::string_is;
using one_pass::string_member;
using one_pass::string_or_empty;

constexpr std::string_view kRequestLog = "tallowby_lib::proxy::providers::transform_gemini";

// An object's members in key order, by pointer: on the stack for the usual few.
class SortedMembers {
 public:
  SortedMembers() {}
  void add(std::string_view key, const Node* value, std::string_view literal = {}) {
    const Entry e{key, value, literal};
    if (n_ < kInline) {
      inline_[n_] = e;
    } else {
      if (n_ == kInline) {
        heap_.assign(inline_.begin(), inline_.end());
      }
      heap_.push_back(e);
    }
    ++n_;
  }
  // Left uninitialised until added: the inline room is taken for every object written.
  struct Entry {
    std::string_view key;
    const Node* value;         // null for a member of the writer's own
    std::string_view literal;  // such a member's text
  };
  std::span<Entry> sorted() {
    std::span<Entry> all =
        n_ <= kInline ? std::span<Entry>(inline_.data(), n_) : std::span<Entry>(heap_.data(), n_);
    // The keys of one object are distinct: any sort gives the sorted writers' order.
    std::sort(all.begin(), all.end(),
              [](const Entry& a, const Entry& b) { return json::key_less(a.key, b.key); });
    return all;
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<Entry, kInline> inline_;
  std::vector<Entry> heap_;
  std::size_t n_ = 0;
};

bool schema_keyword_dropped(std::string_view key) { return key == "$schema" || key == "$id"; }

// The keywords the "parameters" form takes (gemini_schema.cpp's list), told by length first.
bool is_subset_keyword(std::string_view key) {
  switch (key.size()) {
    case 4:
      return key == "type" || key == "enum";
    case 5:
      return key == "title" || key == "items" || key == "anyOf";
    case 6:
      return key == "format";
    case 7:
      return key == "pattern" || key == "example" || key == "default" || key == "minimum" ||
             key == "maximum";
    case 8:
      return key == "nullable" || key == "maxItems" || key == "minItems" || key == "required";
    case 9:
      return key == "minLength" || key == "maxLength";
    case 10:
      return key == "properties";
    case 11:
      return key == "description";
    case 13:
      return key == "minProperties" || key == "maxProperties";
    case 16:
      return key == "propertyOrdering";
    default:
      return false;
  }
}

// needs_parameters_json_schema of the cleaned schema: every node it looks at is one the
// cleaning reaches, so the dropped keywords are passed over wherever it looks.
bool needs_json_schema_form(const Node& schema) {
  if (schema.is_array()) {
    return std::ranges::any_of(schema.items(),
                               [](const Node& e) { return needs_json_schema_form(e); });
  }
  for (const NodeMember& m : schema.members()) {
    const std::string_view key = m.key;
    const Node& value = m.value;
    if (schema_keyword_dropped(key)) {
      continue;
    }
    if (!is_subset_keyword(key)) {
      return true;
    }
    if (key == "type" && value.is_array()) {
      return true;
    }
    if (key == "items" && (!value.is_object() || needs_json_schema_form(value))) {
      return true;
    }
    if (key == "anyOf" && (!value.is_array() || needs_json_schema_form(value))) {
      return true;
    }
    if (key == "properties") {
      if (!value.is_object()) {
        return true;
      }
      for (const NodeMember& p : value.members()) {
        if (needs_json_schema_form(p.value)) {
          return true;
        }
      }
    }
  }
  return false;
}

// The cleaned schema (clean_gemini_schema): "$schema" and "$id" left out wherever the schema
// keywords lead; the root object given "type": "object" when it has no type, and
// "properties": {} when its type is "object" and it has none.
void write_gemini_schema(Out& out, const Node& schema, bool root) {
  if (schema.is_array()) {
    out.open_array();
    for (const Node& e : schema.items()) {
      out.element();
      write_gemini_schema(out, e, false);
    }
    out.close(']');
    return;
  }
  if (!schema.is_object()) {
    out.node(schema);
    return;
  }
  SortedMembers members;
  for (const NodeMember& m : schema.members()) {
    if (!schema_keyword_dropped(m.key)) {
      members.add(m.key, &m.value);
    }
  }
  if (root) {
    const Node* type = schema.find("type");
    if (type == nullptr) {
      members.add("type", nullptr, R"("object")");
    }
    const bool object_type = type == nullptr || (type->is_string() && type->string() == "object");
    if (object_type && schema.find("properties") == nullptr) {
      members.add("properties", nullptr, "{}");
    }
  }
  out.open_object();
  for (const SortedMembers::Entry& e : members.sorted()) {
    out.key(e.key);
    if (e.value == nullptr) {
      out.raw(e.literal);
      continue;
    }
    const std::string_view key = e.key;
    const Node& value = *e.value;
    if (key == "properties" && value.is_object()) {
      SortedMembers properties;
      for (const NodeMember& p : value.members()) {
        properties.add(p.key, &p.value);
      }
      out.open_object();
      for (const SortedMembers::Entry& p : properties.sorted()) {
        out.key(p.key);
        write_gemini_schema(out, *p.value, false);
      }
      out.close('}');
    } else if ((key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") &&
               value.is_array()) {
      write_gemini_schema(out, value, false);
    } else if (key == "items" || key == "not" || key == "if" || key == "then" || key == "else" ||
               key == "additionalProperties") {
      write_gemini_schema(out, value, false);
    } else {
      out.node(value);
    }
  }
  out.close('}');
}

// A block of a message's content: a node of the document, or a message's string content standing
// as a text block where tool-result messages were merged.
struct Block {
  const Node* node = nullptr;
  const Node* text = nullptr;
};

// A message of the conversation: one of the document, or consecutive tool-result messages merged
// into one user message (its blocks a range of merged_).
struct Message {
  const Node* node = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One Gemini part as it will be written.
struct Part {
  enum class Kind : std::uint8_t { Text, InlineData, Call, Response, Value } kind = Kind::Text;
  bool outside = false;         // Text: not the document's text
  bool send_id = false;         // Call, Response: the id goes out
  bool has_signature = false;   // Call
  bool fill = false;            // Call, stored Value: the skip placeholder as its signature
  bool drop_call_id = false;    // stored Value: its call's "id" left out
  std::string_view text;        // Text; Response: its content when `node` is null
  std::string_view mime, data;  // InlineData
  std::string_view name, id;    // Call, Response
  std::string_view signature;   // Call
  const Node* node = nullptr;   // Call: the input (null: {}); Response: the content as it stands
  const json::Value* value = nullptr;  // Value: a stored part or a part built as a tree
  const Node* text_node = nullptr;     // Text: the string node `text` is, whole

  bool is_call() const {
    return kind == Kind::Call ||
           (kind == Kind::Value && value->is_object() && value->contains("functionCall"));
  }
  bool is_response() const {
    return kind == Kind::Response ||
           (kind == Kind::Value && value->is_object() && value->contains("functionResponse"));
  }
};

struct Content {
  bool model = false;
  std::size_t begin = 0;  // a range of parts_
  std::size_t end = 0;
};

class Writer {
 public:
  explicit Writer(std::optional<std::string_view> model) {
    if (model) {
      trimmed_model_ = core::trim_white_space(*model);
      const std::string lower = core::ascii_lower(*trimmed_model_);
      std::string_view last = lower;
      if (auto slash = last.rfind('/'); slash != std::string_view::npos) {
        last.remove_prefix(slash + 1);
      }
      media_flag_ = lower.starts_with("gemini-3") || last.starts_with("gemini-3");
    }
  }

  // The contents of `messages` (an array); false where the tree conversion fails.
  bool convert_messages(const Node& messages, GeminiShadowStore* store,
                        std::string_view provider_id,
                        const std::optional<std::string>& session_id) {
    if (store != nullptr && session_id) {
      std::set<std::string> ids;
      for (const Node& m : messages.items()) {
        const Node* content = string_is(m, "role", "assistant") ? m.find("content") : nullptr;
        if (content == nullptr) {
          continue;
        }
        for (const Node& b : content->items()) {
          const Node* id = nonempty_string(b, "id");
          if (string_is(b, "type", "tool_use") && id != nullptr) {
            ids.insert(std::string(id->string()));
          }
        }
      }
      found_ = store->lookup(provider_id, *session_id, ids);
    }
    if (found_) {
      signatures_ = std::move(found_->signatures);
    }
    static const std::vector<SharedTurn> kNoTurns;
    const std::vector<SharedTurn>& stored = found_ ? found_->turns : kNoTurns;
    merge_tool_result_runs(messages);

    const std::size_t assistants = static_cast<std::size_t>(
        std::ranges::count_if(list_, [&](const Message& m) { return is_role(m, "assistant"); }));
    const std::size_t window_size = std::min(stored.size(), assistants);
    const std::vector<SharedTurn> window(stored.end() - static_cast<std::ptrdiff_t>(window_size),
                                         stored.end());
    std::vector<bool> used(window_size, false);
    std::vector<std::set<std::string>> id_sets;
    id_sets.reserve(window_size);
    for (const auto& t : window) {
      id_sets.push_back(turn_id_set(*t));
    }
    for (const auto& turn : stored) {
      register_turn_tool_names(*turn, names_);
    }
    for (const auto& turn : stored) {
      add_signatures(turn->calls, signatures_);
    }
    for (const Message& m : list_) {
      if (!is_role(m, "assistant")) {
        continue;
      }
      if (const Node* content = m.node->find("content")) {
        for (const Node& b : content->items()) {
          const Node* id = nonempty_string(b, "id");
          const Node* name = nonempty_string(b, "name");
          if (string_is(b, "type", "tool_use") && id != nullptr && name != nullptr) {
            names_.try_emplace(std::string(id->string()), std::string(name->string()));
          }
        }
      }
    }

    std::vector<Content> deferred;
    std::size_t assistant_seen = 0;
    std::size_t i = 0;
    while (i < list_.size() && is_role(list_[i], "system")) {
      ++i;
    }
    for (; i < list_.size(); ++i) {
      const Message& m = list_[i];
      if (!deferred.empty() && !last_content_calls()) {
        contents_.insert(contents_.end(), deferred.begin(), deferred.end());
        deferred.clear();
        current_turn_start_ = contents_.size();
      }
      if (is_role(m, "system")) {
        const std::size_t begin = parts_.size();
        if (const Node* c = m.node->find("content")) {
          if (!system_texts(*c, [&](std::string_view t) { push_text(t); })) {
            return false;
          }
        }
        if (parts_.size() > begin) {
          deferred.push_back(Content{false, begin, parts_.size()});
        }
        continue;
      }
      if (is_role(m, "assistant")) {
        std::optional<std::size_t> k;
        const std::size_t offset = assistants - window_size;
        if (assistant_seen >= offset && assistant_seen - offset < window_size) {
          k = assistant_seen - offset;
        }
        ++assistant_seen;
        std::optional<std::size_t> chosen;
        if (!window.empty()) {
          chosen = choose_stored_turn(window, id_sets, used, k, tool_keys(m));
        }
        const std::size_t begin = parts_.size();
        bool replayed = false;
        if (chosen) {
          used[*chosen] = true;
          const ShadowTurn& turn = *window[*chosen];
          register_turn_tool_names(turn, names_);
          add_signatures(turn.calls, signatures_);
          replayed = stored_parts(turn.content);
        }
        if (!replayed && !content_parts(m, "assistant")) {
          return false;
        }
        register_call_names(begin);
        contents_.push_back(Content{true, begin, parts_.size()});
        continue;
      }
      const Node* role = m.node != nullptr ? string_member(*m.node, "role") : nullptr;
      const std::size_t begin = parts_.size();
      if (!content_parts(m, role != nullptr ? role->string() : "user")) {
        return false;
      }
      const auto range = std::span(parts_).subspan(begin);
      const bool any_response = std::ranges::any_of(range, &Part::is_response);
      const bool any_other =
          std::ranges::any_of(range, [](const Part& p) { return !p.is_response(); });
      if (any_response && any_other) {
        const auto others = std::stable_partition(range.begin(), range.end(),
                                                  [](const Part& p) { return p.is_response(); });
        const std::size_t split = begin + static_cast<std::size_t>(others - range.begin());
        contents_.push_back(Content{false, begin, split});
        contents_.push_back(Content{false, split, parts_.size()});
      } else {
        contents_.push_back(Content{false, begin, parts_.size()});
        if (!range.empty() && !any_response) {
          current_turn_start_ = contents_.size();
        }
      }
    }
    if (!deferred.empty()) {
      contents_.insert(contents_.end(), deferred.begin(), deferred.end());
      current_turn_start_ = contents_.size();
    }
    if (is_gemini3_or_later_model(trimmed_model_)) {
      fill_missing_signatures();
    }
    return true;
  }

  void write_contents(Out& out) const {
    out.key("contents");
    out.open_array();
    for (const Content& c : contents_) {
      out.element();
      out.open_object();
      out.key("parts");
      out.open_array();
      for (std::size_t p = c.begin; p < c.end; ++p) {
        out.element();
        write_part(out, parts_[p]);
      }
      out.close(']');
      out.key("role");
      out.raw(c.model ? R"("model")" : R"("user")");
      out.close('}');
    }
    out.close(']');
  }

  // collect_system_texts: the texts of a system prompt or a system message's content, each given
  // to `take`; false for a value that is neither a string nor an array.
  template <class Take>
  static bool system_texts(const Node& value, const Take& take) {
    if (value.is_string()) {
      if (!value.string().empty()) {
        take(value.string());
      }
      return true;
    }
    if (!value.is_array()) {
      return false;
    }
    for (const Node& e : value.items()) {
      if (const Node* t = nonempty_string(e, "text")) {
        take(t->string());
      }
    }
    return true;
  }

  bool media_flag() const { return media_flag_; }

 private:
  static bool is_role(const Message& m, std::string_view role) {
    return m.node == nullptr ? role == "user" : string_is(*m.node, "role", role);
  }

  static bool counts_as_user(const Node& m) {
    if (!m.is_object()) {
      return true;
    }
    const Node* role = m.find("role");
    return role == nullptr || !role->is_string() || role->string() == "user";
  }

  static bool holds_tool_result(const Node& m) {
    const Node* content = m.find("content");
    return content != nullptr && std::ranges::any_of(content->items(), [](const Node& b) {
             return string_is(b, "type", "tool_result");
           });
  }

  // Consecutive user messages that each answer tool calls become one message; nothing else is
  // merged.
  void merge_tool_result_runs(const Node& messages) {
    const std::span<const Node> items = messages.items();
    const std::size_t n = items.size();
    list_.reserve(n);
    for (std::size_t i = 0; i < n;) {
      if (!counts_as_user(items[i])) {
        list_.push_back(Message{&items[i]});
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < n && counts_as_user(items[end])) {
        ++end;
      }
      std::size_t with_results = 0;
      bool odd_content = false;
      for (std::size_t j = i; j < end; ++j) {
        with_results += holds_tool_result(items[j]) ? 1 : 0;
        const Node* c = items[j].find("content");
        odd_content = odd_content || (c != nullptr && !c->is_array() && !c->is_string());
      }
      if (with_results < 2 || odd_content) {
        for (std::size_t j = i; j < end; ++j) {
          list_.push_back(Message{&items[j]});
        }
        i = end;
        continue;
      }
      const std::size_t begin = merged_.size();
      for (std::size_t j = i; j < end; ++j) {
        const Node* c = items[j].find("content");
        if (c == nullptr) {
          continue;
        }
        if (c->is_string()) {
          merged_.push_back(Block{nullptr, c});
        } else {
          for (const Node& b : c->items()) {
            merged_.push_back(Block{&b, nullptr});
          }
        }
      }
      list_.push_back(Message{nullptr, begin, merged_.size()});
      i = end;
    }
  }

  ToolKeys tool_keys(const Message& m) const {
    ToolKeys keys;
    const Node* content = m.node->find("content");
    if (content == nullptr) {
      return keys;
    }
    for (const Node& b : content->items()) {
      if (!string_is(b, "type", "tool_use")) {
        continue;
      }
      if (const Node* id = nonempty_string(b, "id")) {
        keys.ids.insert(std::string(id->string()));
      }
      if (const Node* name = nonempty_string(b, "name")) {
        keys.names.insert(std::string(name->string()));
        keys.names.insert(std::string(tool_name_after_colon(name->string())));
      }
    }
    return keys;
  }

  bool last_content_calls() const {
    if (contents_.empty()) {
      return false;
    }
    const Content& c = contents_.back();
    return std::ranges::any_of(std::span(parts_).subspan(c.begin, c.end - c.begin), &Part::is_call);
  }

  void push_text(std::string_view text, bool outside = false) {
    parts_.push_back(Part{.kind = Part::Kind::Text, .outside = outside, .text = text});
  }
  void push_text(const Node& text) {
    parts_.push_back(Part{.kind = Part::Kind::Text, .text = text.string(), .text_node = &text});
  }

  void push_value(json::Value v) {
    values_.push_back(std::move(v));
    parts_.push_back(Part{.kind = Part::Kind::Value, .value = &values_.back()});
  }

  // The parts of a stored turn (sanitized_turn_parts): false when it holds no list of parts.
  bool stored_parts(const json::Value& content) {
    const json::Value* parts = gemini_content_parts(content);
    if (parts == nullptr || !parts->is_array()) {
      return false;
    }
    for (const json::Value& p : *parts) {
      Part part{.kind = Part::Kind::Value, .value = &p};
      const json::Value* call = p.is_object() ? json::find_member(p, "functionCall") : nullptr;
      if (call != nullptr && call->is_object()) {
        const std::string* id = json::find_string(*call, "id");
        part.drop_call_id =
            call->contains("id") && !(id != nullptr && !id->empty() && !is_synthetic_call_id(*id));
      }
      parts_.push_back(part);
    }
    return true;
  }

  // register_function_call_names over the parts from `begin` on.
  void register_call_names(std::size_t begin) {
    for (std::size_t i = begin; i < parts_.size(); ++i) {
      const Part& p = parts_[i];
      if (p.kind == Part::Kind::Call) {
        if (p.send_id && !p.name.empty()) {
          names_[std::string(p.id)] = std::string(p.name);
        }
        continue;
      }
      if (p.kind != Part::Kind::Value || p.drop_call_id || !p.value->is_object()) {
        continue;
      }
      const json::Value* call = json::find_object(*p.value, "functionCall");
      if (call == nullptr || !call->is_object()) {
        continue;
      }
      const std::string* id = json::find_nonempty_string(*call, "id");
      const std::string* name = json::find_nonempty_string(*call, "name");
      if (id != nullptr && name != nullptr) {
        names_[*id] = *name;
      }
    }
  }

  // anthropic_content_to_gemini_parts: false where it fails.
  bool content_parts(const Message& m, std::string_view role) {
    std::span<const Block> blocks;
    if (m.node == nullptr) {
      blocks = std::span(merged_).subspan(m.begin, m.end - m.begin);
    } else {
      const Node* content = m.node->find("content");
      if (content == nullptr) {
        return true;
      }
      if (content->is_string()) {
        push_text(*content);
        return true;
      }
      if (!content->is_array()) {
        return false;
      }
      own_blocks_.clear();
      for (const Node& b : content->items()) {
        own_blocks_.push_back(Block{&b, nullptr});
      }
      blocks = own_blocks_;
    }
    for (const Block& block : blocks) {
      if (block.text != nullptr) {
        push_text(*block.text);
        continue;
      }
      const Node& b = *block.node;
      const Node* type_node = string_member(b, "type");
      if (type_node == nullptr) {
        continue;
      }
      const std::string_view type = type_node->string();
      if (type == "text") {
        if (const Node* t = string_member(b, "text")) {
          push_text(*t);
        }
      } else if (type == "image") {
        if (!base64_source_part(b, "image/png")) {
          return false;
        }
      } else if (type == "document") {
        if (auto text = document_text_block(json::to_value(b))) {
          owned_.push_back(std::move(*text));
          push_text(owned_.back(), true);
        } else if (!base64_source_part(b, "application/pdf")) {
          return false;
        }
      } else if (type == "tool_use") {
        if (role != "assistant") {
          return false;
        }
        tool_use_part(b);
      } else if (type == "tool_result") {
        if (!tool_result_parts(b, blocks)) {
          return false;
        }
      }
    }
    return true;
  }

  bool base64_source_part(const Node& block, std::string_view default_type) {
    const Node* source = block.find("source");
    if (source == nullptr || !string_is(*source, "type", "base64")) {
      return false;
    }
    const Node* type = string_member(*source, "media_type");
    parts_.push_back(Part{.kind = Part::Kind::InlineData,
                          .mime = type != nullptr ? type->string() : default_type,
                          .data = string_or_empty(*source, "data")});
    return true;
  }

  void tool_use_part(const Node& block) {
    const std::string_view id = string_or_empty(block, "id");
    const std::string_view name = string_or_empty(block, "name");
    if (!id.empty() && !name.empty()) {
      names_[std::string(id)] = std::string(name);
    }
    Part part{.kind = Part::Kind::Call,
              .send_id = !id.empty() && !is_synthetic_call_id(id),
              .name = name,
              .id = id,
              .node = block.find("input")};
    if (!id.empty()) {
      if (auto sig = signatures_.find(std::string(id)); sig != signatures_.end()) {
        owned_.push_back(sig->second);
        part.has_signature = true;
        part.signature = owned_.back();
      }
    }
    parts_.push_back(part);
  }

  bool tool_result_parts(const Node& block, std::span<const Block> siblings) {
    const std::string_view id = string_or_empty(block, "tool_use_id");
    std::optional<std::string_view> name;
    if (auto it = names_.find(std::string(id)); it != names_.end()) {
      // The map's texts may change with later calls: the part keeps its own.
      owned_.push_back(it->second);
      name = owned_.back();
    } else {
      for (const Block& s : siblings) {
        if (s.node == nullptr || !string_is(*s.node, "type", "tool_use") ||
            !string_is(*s.node, "id", id)) {
          continue;
        }
        if (const Node* n = string_member(*s.node, "name")) {
          name = n->string();
          break;
        }
      }
    }
    if (!name) {
      return false;
    }
    const Node* content = block.find("content");
    if (content != nullptr && may_carry_media(*content, MediaTypes::Images)) {
      // The tree road's own steps, on a tree of the content alone.
      json::Value value = json::to_value(*content);
      std::vector<json::Value> built;
      append_function_response(std::string(*name), std::string(id), &value, media_flag_, built);
      for (json::Value& v : built) {
        push_value(std::move(v));
      }
      return true;
    }
    Part part{.kind = Part::Kind::Response,
              .send_id = !id.empty() && !is_synthetic_call_id(id),
              .name = *name,
              .id = id};
    if (content != nullptr && content->is_array()) {
      // tool_result_response_value: the texts joined by line breaks, else the content itself.
      std::size_t texts = 0;
      std::string* joined = nullptr;
      for (const Node& e : content->items()) {
        const Node* t = string_member(e, "text");
        if (t == nullptr || !string_is(e, "type", "text")) {
          continue;
        }
        if (texts == 0) {
          part.text = t->string();
        } else {
          if (joined == nullptr) {
            owned_.emplace_back(part.text);
            joined = &owned_.back();
          }
          *joined += '\n';
          joined->append(t->string());
        }
        ++texts;
      }
      if (joined != nullptr) {
        part.text = *joined;
      }
      if (texts == 0) {
        part.node = content;
      }
    } else {
      part.node = content;  // none: an empty text
    }
    parts_.push_back(part);
    return true;
  }

  // The skip placeholder for the first call of every model content of the current turn that
  // carries no signature.
  void fill_missing_signatures() {
    std::size_t filled = 0;
    for (std::size_t i = current_turn_start_; i < contents_.size(); ++i) {
      const Content& c = contents_[i];
      if (!c.model) {
        continue;
      }
      for (std::size_t p = c.begin; p < c.end; ++p) {
        Part& part = parts_[p];
        if (!part.is_call()) {
          continue;
        }
        if (part.kind == Part::Kind::Call) {
          part.fill = !part.has_signature || part.signature.empty();
        } else {
          part.fill = json::find_nonempty_string(*part.value, "thoughtSignature") == nullptr &&
                      json::find_nonempty_string(*part.value, "thought_signature") == nullptr;
        }
        filled += part.fill ? 1 : 0;
        break;
      }
    }
    if (filled > 0) {
      TLOG_DEBUG(kRequestLog,
                 "[Claude] Filled {} missing Gemini thought signature(s) with the skip "
                 "placeholder",
                 filled);
    }
  }

  void write_part(Out& out, const Part& p) const {
    switch (p.kind) {
      case Part::Kind::Text:
        out.open_object();
        out.key("text");
        if (p.outside) {
          out.outside_string(p.text);
        } else if (p.text_node != nullptr) {
          out.string(*p.text_node);
        } else {
          out.string(p.text);
        }
        out.close('}');
        return;
      case Part::Kind::InlineData:
        out.open_object();
        out.key("inlineData");
        out.open_object();
        out.key("data");
        out.string(p.data);
        out.key("mimeType");
        out.string(p.mime);
        out.close('}');
        out.close('}');
        return;
      case Part::Kind::Call:
        out.open_object();
        out.key("functionCall");
        out.open_object();
        out.key("args");
        if (p.node != nullptr) {
          out.node(*p.node);
        } else {
          out.raw("{}");
        }
        if (p.send_id) {
          out.key("id");
          out.string(p.id);
        }
        out.key("name");
        out.string(p.name);
        out.close('}');
        if (p.fill) {
          out.key("thoughtSignature");
          out.string(kSkipSignaturePlaceholder);
        } else if (p.has_signature) {
          out.key("thoughtSignature");
          out.outside_string(p.signature);
        }
        out.close('}');
        return;
      case Part::Kind::Response:
        out.open_object();
        out.key("functionResponse");
        out.open_object();
        if (p.send_id) {
          out.key("id");
          out.string(p.id);
        }
        out.key("name");
        out.outside_string(p.name);
        out.key("response");
        out.open_object();
        out.key("content");
        if (p.node != nullptr) {
          out.node(*p.node);
        } else {
          out.string(p.text);
        }
        out.close('}');
        out.close('}');
        out.close('}');
        return;
      case Part::Kind::Value:
        if (!p.drop_call_id && !p.fill) {
          out.value(*p.value);
          return;
        }
        json::Value copy = *p.value;
        if (p.drop_call_id) {
          json::remove_member(*json::find_member(copy, "functionCall"), "id");
        }
        if (p.fill) {
          json::remove_member(copy, "thought_signature");
          copy["thoughtSignature"] = std::string(kSkipSignaturePlaceholder);
        }
        out.value(copy);
        return;
    }
  }

  std::optional<std::string_view> trimmed_model_;
  bool media_flag_ = false;
  std::optional<ShadowLookup> found_;
  SignatureMap signatures_;
  NameMap names_;
  std::vector<Message> list_;
  std::vector<Block> merged_;
  std::vector<Block> own_blocks_;
  std::vector<Part> parts_;
  std::vector<Content> contents_;
  std::size_t current_turn_start_ = 0;
  // Texts and values parts point into: stable places, nothing allocated while unused.
  std::list<std::string> owned_;
  std::list<json::Value> values_;
};

// The members gemini_thinking_config reads, from the document.
GeminiThinkingAsk thinking_ask(const Node& request) {
  GeminiThinkingAsk ask;
  if (const Node* model = string_member(request, "model")) {
    ask.model = model->string();
  }
  if (const Node* thinking = request.find("thinking");
      thinking != nullptr && thinking->is_object()) {
    if (const Node* type = string_member(*thinking, "type")) {
      ask.thinking_type = type->string();
    }
    if (const Node* budget = thinking->find("budget_tokens")) {
      if (budget->kind() == json::Kind::Unsigned) {
        ask.budget = budget->unsigned_value();
      } else if (budget->kind() == json::Kind::Signed && budget->signed_value() >= 0) {
        ask.budget = static_cast<std::uint64_t>(budget->signed_value());
      }
    }
  }
  if (const Node* config = request.find("output_config");
      config != nullptr && config->is_object()) {
    if (const Node* effort = string_member(*config, "effort")) {
      ask.effort = effort->string();
    }
  }
  return ask;
}

// The function-calling config of a tool choice; false for a choice the tree conversion refuses.
bool tool_config(const Node& choice, std::string_view& mode, const Node*& allowed_name,
                 bool& allowed) {
  if (choice.is_string()) {
    const std::string_view s = choice.string();
    if (s == "auto") {
      mode = "AUTO";
    } else if (s == "none") {
      mode = "NONE";
    } else {
      return false;
    }
    return true;
  }
  const Node* type = string_member(choice, "type");
  if (type == nullptr) {
    return true;
  }
  const std::string_view t = type->string();
  if (t == "auto") {
    mode = "AUTO";
  } else if (t == "any") {
    mode = "ANY";
  } else if (t == "none") {
    mode = "NONE";
  } else if (t == "tool") {
    mode = "ANY";
    allowed = true;
    allowed_name = string_member(choice, "name");
  } else {
    return false;
  }
  return true;
}

}  // namespace
}  // namespace doc_writer

std::optional<std::string> anthropic_to_gemini_text(const json::Node& request,
                                                    GeminiShadowStore* store,
                                                    std::string_view provider_id,
                                                    const std::optional<std::string>& session_id,
                                                    const json::Value* edited, std::size_t room) {
  using doc_writer::Out;
  using doc_writer::Writer;
  using json::Node;
  if (!request.is_object() || (edited != nullptr && !edited->is_object())) {
    return std::nullopt;
  }
  std::optional<std::string_view> model;
  if (edited != nullptr) {
    if (const std::string* m = json::find_string(*edited, "model")) {
      model = *m;
    }
  } else if (const Node* m = doc_writer::string_member(request, "model")) {
    model = m->string();
  }
  Writer writer(model);

  // The system prompt and the system messages that open the conversation, joined.
  std::string_view system;
  std::string joined;
  std::size_t system_pieces = 0;
  const auto take_system = [&](std::string_view t) {
    if (system_pieces == 1) {
      joined.assign(system);
    }
    if (system_pieces >= 1) {
      joined += "\n\n";
      joined.append(t);
    } else {
      system = t;
    }
    ++system_pieces;
  };
  if (const Node* s = request.find("system")) {
    if (!Writer::system_texts(*s, take_system)) {
      return std::nullopt;
    }
  }
  const Node* messages = request.find("messages");
  if (messages != nullptr && !messages->is_array()) {
    messages = nullptr;
  }
  if (messages != nullptr) {
    for (const Node& m : messages->items()) {
      if (!doc_writer::string_is(m, "role", "system")) {
        break;
      }
      if (const Node* c = m.find("content")) {
        if (!Writer::system_texts(*c, take_system)) {
          return std::nullopt;
        }
      }
    }
  }
  if (system_pieces > 1) {
    system = joined;
  }

  // The tool choice, checked before anything is written.
  std::string_view mode;
  const Node* allowed_name = nullptr;
  bool allowed = false;
  if (const Node* choice = request.find("tool_choice")) {
    if (!doc_writer::tool_config(*choice, mode, allowed_name, allowed)) {
      return std::nullopt;
    }
  }
  if (messages != nullptr && !writer.convert_messages(*messages, store, provider_id, session_id)) {
    return std::nullopt;
  }
  const std::optional<json::Value> thinking =
      edited != nullptr ? gemini_thinking_config(*edited)
                        : gemini_thinking_config(doc_writer::thinking_ask(request));

  std::string text;
  text.reserve(std::max<std::size_t>(room, 1024));
  Out out(text, /*sorted=*/true);
  out.open_object();
  if (messages != nullptr) {
    writer.write_contents(out);
  }
  const Node* max_tokens = request.find("max_tokens");
  const Node* stop = request.find("stop_sequences");
  const Node* temperature = request.find("temperature");
  const Node* top_p = request.find("top_p");
  if (max_tokens != nullptr || stop != nullptr || temperature != nullptr || thinking ||
      top_p != nullptr) {
    out.key("generationConfig");
    out.open_object();
    out.node_member("maxOutputTokens", max_tokens);
    out.node_member("stopSequences", stop);
    out.node_member("temperature", temperature);
    if (thinking) {
      out.key("thinkingConfig");
      out.value(*thinking);
    }
    out.node_member("topP", top_p);
    out.close('}');
  }
  if (system_pieces > 0) {
    out.key("systemInstruction");
    out.raw(R"({"parts":[{"text":)");
    out.string(system);
    out.raw("}]}");
  }
  if (!mode.empty()) {
    out.key("toolConfig");
    out.raw(R"({"functionCallingConfig":{)");
    if (allowed) {
      out.raw(R"("allowedFunctionNames":[)");
      out.string(allowed_name != nullptr ? allowed_name->string() : std::string_view());
      out.raw("],");
    }
    out.raw(R"("mode":")");
    out.raw(mode);
    out.raw(R"("}})");
  }
  if (const Node* tools = request.find("tools"); tools != nullptr && tools->is_array()) {
    bool any = false;
    for (const Node& tool : tools->items()) {
      if (doc_writer::string_is(tool, "type", "BatchTool")) {
        continue;
      }
      if (!any) {
        out.key("tools");
        out.raw(R"([{"functionDeclarations":)");
        out.open_array();
        any = true;
      }
      out.element();
      out.open_object();
      out.key("description");
      out.string(doc_writer::string_or_empty(tool, "description"));
      out.key("name");
      out.string(doc_writer::string_or_empty(tool, "name"));
      if (const Node* schema = tool.find("input_schema")) {
        out.key(doc_writer::needs_json_schema_form(*schema) ? "parametersJsonSchema"
                                                            : "parameters");
        doc_writer::write_gemini_schema(out, *schema, true);
      } else {
        out.key("parameters");
        out.raw(R"({"properties":{},"type":"object"})");
      }
      out.close('}');
    }
    if (any) {
      out.close(']');
      out.raw("}]");
    }
  }
  if (!out.close_request()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace tallowby::proxy::converters::gemini
