#include "proxy/converters/codex_chat_request_doc.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <type_traits>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/json_sink.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_chat_request.hpp"
#include "proxy/converters/codex_chat_tool_history.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/tool_media.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {
// A namespace of its own: the unity build puts this file beside other writers with file-local
// helpers of the same names.
namespace codex_chat_doc {
namespace {

using json::Node;
using one_pass::has_private_name;
using one_pass::nonempty_string;
using one_pass::string_member;
using one_pass::string_or_empty;
using one_pass::write_valid_text;

bool is_blank_text(std::string_view s) { return trim_text(s).empty(); }

// ---- Reasoning texts of items, as the tree road reads them ------------------------------

void join_paragraph(std::string& joined, std::string_view text) {
  if (!joined.empty()) {
    joined += "\n\n";
  }
  joined += text;
}

std::optional<std::string> detail_text(const Node& detail) {
  if (!detail.is_object()) {
    return std::nullopt;
  }
  for (std::string_view key : {"text", "content", "summary"}) {
    if (const Node* s = nonempty_string(detail, key)) {
      return std::string(s->string());
    }
  }
  const Node* parts = detail.find("parts");
  if (parts == nullptr || !parts->is_array()) {
    return std::nullopt;
  }
  std::string joined;
  for (const Node& p : parts->items()) {
    if (auto t = detail_text(p)) {
      join_paragraph(joined, *t);
    }
  }
  return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
}

// The members of an item that calls and assistant turns are read from, found in one pass over
// its members (an object's keys differ).
struct ItemMembers {
  const Node* reasoning_content = nullptr;
  const Node* reasoning = nullptr;
  const Node* reasoning_text = nullptr;
  const Node* reasoning_details = nullptr;
  const Node* extra_content = nullptr;
  const Node* call_id = nullptr;
  const Node* id = nullptr;
  const Node* space = nullptr;  // "namespace"
  const Node* arguments = nullptr;
  const Node* name = nullptr;
  const Node* input = nullptr;
};

ItemMembers item_members(const Node& item) {
  static constexpr std::array<std::string_view, 11> kKeys{
      "reasoning_content", "reasoning", "reasoning_text", "reasoning_details",
      "extra_content",     "call_id",   "id",             "namespace",
      "arguments",         "name",      "input"};
  const auto m = one_pass::find_members(item, kKeys);
  return {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10]};
}

// A member that is a non-empty string, else null.
const Node* as_nonempty_string(const Node* n) {
  return n != nullptr && n->is_string() && !n->string().empty() ? n : nullptr;
}

// chat_reasoning_text of an item.
std::optional<std::string> item_chat_reasoning(const ItemMembers& item) {
  if (const Node* s = as_nonempty_string(item.reasoning_content)) {
    return std::string(s->string());
  }
  if (const Node* r = item.reasoning) {
    if (r->is_string() && !r->string().empty()) {
      return std::string(r->string());
    }
    if (r->is_object()) {
      for (std::string_view key : {"content", "text", "summary"}) {
        if (const Node* s = nonempty_string(*r, key)) {
          return std::string(s->string());
        }
      }
    }
  }
  if (const Node* s = as_nonempty_string(item.reasoning_text)) {
    return std::string(s->string());
  }
  const Node* details = item.reasoning_details;
  if (details == nullptr) {
    return std::nullopt;
  }
  if (details->is_object()) {
    return detail_text(*details);
  }
  if (details->is_array()) {
    std::string joined;
    for (const Node& d : details->items()) {
      if (auto t = detail_text(d); t && !t->empty()) {
        join_paragraph(joined, *t);
      }
    }
    return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
  }
  if (details->is_string() && !details->string().empty()) {
    return std::string(details->string());
  }
  return std::nullopt;
}

// reasoning_item_text of a "reasoning" item.
std::optional<std::string> reasoning_item_summary(const Node& item) {
  for (std::string_view key : {"reasoning_content", "content", "text"}) {
    if (const Node* s = nonempty_string(item, key)) {
      return std::string(s->string());
    }
  }
  const Node* summary = item.find("summary");
  if (summary == nullptr) {
    return std::nullopt;
  }
  if (summary->is_array()) {
    std::string joined;
    for (const Node& p : summary->items()) {
      const Node* text = nullptr;
      if (p.is_object()) {
        text = string_member(p, "text");
        if (text == nullptr) {
          text = string_member(p, "content");
        }
      } else if (p.is_string()) {
        text = &p;
      }
      if (text != nullptr && !text->string().empty()) {
        join_paragraph(joined, text->string());
      }
    }
    return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
  }
  if (summary->is_string() && !summary->string().empty()) {
    return std::string(summary->string());
  }
  return std::nullopt;
}

// ---- The gathered messages --------------------------------------------------------------

// A text that is a view of the document's, or one of its own once it is joined or changed.
class Text {
 public:
  std::string_view get() const { return owned_ ? std::string_view(own_) : view_; }
  // The string node the text is, whole, while it is a view of one.
  const Node* node() const { return owned_ ? nullptr : node_; }
  void view(std::string_view s) {
    view_ = s;
    node_ = nullptr;
    owned_ = false;
  }
  void view(const Node& s) {
    view_ = s.string();
    node_ = &s;
    owned_ = false;
  }
  void own(std::string s) {
    own_ = std::move(s);
    owned_ = true;
  }
  // The text as one of its own, with room for `more` bytes after it.
  std::string& owned(std::size_t more = 0) {
    if (!owned_) {
      own_.reserve(view_.size() + more);
      own_.assign(view_);
      owned_ = true;
    }
    return own_;
  }

 private:
  std::string_view view_;
  const Node* node_ = nullptr;
  std::string own_;
  bool owned_ = false;
};

enum class Role : std::uint8_t { System, User, Assistant, Tool };

struct Call {
  std::string_view id;
  std::string name;
  std::string arguments;
  bool valid = true;  // the arguments are one JSON object (tool_arguments_are_valid)
};

struct Message {
  Role role = Role::User;
  bool null_content = false;  // an assistant turn made of calls alone
  bool left_out = false;      // gathered into the system message, or an empty user turn
  Text content;
  std::optional<std::string> reasoning;
  std::string_view tool_call_id;
  std::vector<Call> calls;
};

// append_reasoning_content: the trimmed text after the message's own (a blank line between).
void append_reasoning(Message& m, std::string_view text) {
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty()) {
    return;
  }
  if (m.reasoning && !m.reasoning->empty()) {
    m.reasoning->append("\n\n").append(trimmed);
  } else {
    m.reasoning = std::string(trimmed);
  }
}

// The messages of a request: those of a short conversation in room on the stack, more on the heap.
using MessageList = std::pmr::vector<Message>;

struct State {
  explicit State(const ToolContext& context) : tools(context) {}
  const ToolContext& tools;
  alignas(Message) std::byte room[16 * sizeof(Message)];
  std::pmr::monotonic_buffer_resource pool{room, sizeof room};
  MessageList messages{&pool};
  std::vector<Call> pending_calls;
  std::optional<std::string> pending_reasoning;
  std::optional<std::size_t> last_assistant;
  ViewSet known_call_ids;
  DropTally dropped;
};

void add_pending_reasoning(State& st, std::optional<std::string>&& text, bool once) {
  if (!text) {
    return;
  }
  const std::string_view trimmed = trim_text(*text);
  if (trimmed.empty()) {
    return;
  }
  std::optional<std::string>& pending = st.pending_reasoning;
  if (!pending || pending->empty()) {
    pending = trimmed.size() == text->size() ? std::move(*text) : std::string(trimmed);
    return;
  }
  if (once && pending->find(trimmed) != std::string::npos) {
    return;
  }
  pending->append("\n\n").append(trimmed);
}

void attach_pending(Message& m, State& st) {
  std::optional<std::string> text = std::exchange(st.pending_reasoning, std::nullopt);
  if (!text || is_blank_text(*text)) {
    return;
  }
  // The pending text is kept trimmed: it becomes a message's first reasoning as it stands.
  if ((!m.reasoning || m.reasoning->empty()) && trim_text(*text).size() == text->size()) {
    m.reasoning = std::move(*text);
    return;
  }
  append_reasoning(m, *text);
}

void attach_to_last_assistant(State& st) {
  std::optional<std::string> text = std::exchange(st.pending_reasoning, std::nullopt);
  if (!text || is_blank_text(*text) || !st.last_assistant ||
      *st.last_assistant >= st.messages.size()) {
    return;
  }
  Message& target = st.messages[*st.last_assistant];
  if (target.role == Role::Assistant) {
    append_reasoning(target, *text);
  }
}

// merge_reasoning_content: the pending paragraphs the message does not hold yet.
void merge_pending(Message& m, State& st) {
  std::optional<std::string> text = std::exchange(st.pending_reasoning, std::nullopt);
  if (!text || is_blank_text(*text)) {
    return;
  }
  if (auto value = merged_reasoning(m.reasoning ? std::string_view(*m.reasoning) : "", *text)) {
    m.reasoning = std::move(*value);
  }
}

void flush_calls(State& st) {
  if (st.pending_calls.empty()) {
    return;
  }
  for (std::size_t i = st.messages.size(); i > 0; --i) {
    Message& m = st.messages[i - 1];
    if (m.role == Role::System) {
      continue;
    }
    if (m.role == Role::Assistant && m.calls.empty()) {
      m.calls = std::move(st.pending_calls);
      st.pending_calls.clear();
      merge_pending(m, st);
      st.last_assistant = i - 1;
      return;
    }
    break;
  }
  st.last_assistant = st.messages.size();
  Message& m = st.messages.emplace_back();
  m.role = Role::Assistant;
  m.null_content = true;
  m.calls = std::move(st.pending_calls);
  st.pending_calls.clear();
  attach_pending(m, st);
}

// ---- Item readers -----------------------------------------------------------------------

bool is_text_part(std::string_view type) {
  return text_is(type, "text") || text_is(type, "input_text") || text_is(type, "output_text") ||
         text_is(type, "refusal");
}

bool is_media_part_type(std::string_view type) {
  return text_is(type, "input_image") || text_is(type, "input_audio") ||
         text_is(type, "input_file");
}

// The Chat text of a message's content (a text, or text parts joined with line feeds); false
// for content the tree road would send as parts or as it stands.
bool read_content(const Node& content, Text& out) {
  if (content.is_string()) {
    out.view(content);
    return true;
  }
  if (!content.is_array()) {
    return false;
  }
  const Node* first = nullptr;
  std::string joined;
  std::size_t texts = 0;
  for (const Node& part : content.items()) {
    const Node* type = string_member(part, "type");
    if (type == nullptr) {
      continue;
    }
    const std::string_view t = type->string();
    if (is_media_part_type(t)) {
      return false;
    }
    if (!is_text_part(t)) {
      continue;
    }
    const Node* text = text_is(t, "refusal") ? part.find("refusal") : part.find("text");
    if (text == nullptr || !text->is_string() || text->string().empty()) {
      continue;
    }
    if (texts == 0) {
      first = text;
    } else {
      if (texts == 1) {
        joined.assign(first->string());
      }
      joined += '\n';
      joined += text->string();
    }
    ++texts;
  }
  if (texts > 1) {
    out.own(std::move(joined));
  } else if (first != nullptr) {
    out.view(*first);
  } else {
    out.view(std::string_view());
  }
  return true;
}

// The call's id: its "call_id", else its "id" (a text, else none).
std::string_view call_id_of(const ItemMembers& item) {
  const Node* id = item.call_id != nullptr ? item.call_id : item.id;
  return id != nullptr && id->is_string() ? id->string() : std::string_view();
}

// The arguments text the tree road sends (call_arguments_text): "{}" for none or a blank
// text, the canonical text of JSON, else the text as it stands. `valid` as the history repair
// decides it.
std::string arguments_text(const Node* arguments, bool& valid) {
  valid = true;
  if (arguments == nullptr) {
    return "{}";
  }
  std::string out;
  if (!arguments->is_string()) {
    json::append_sorted(out, *arguments);
    valid = arguments->is_object();
    return out;
  }
  const std::string_view text = arguments->string();
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty()) {
    return "{}";
  }
  if (auto canonical = canonical_json_text(trimmed)) {
    out = std::move(*canonical);
    valid = !out.empty() && out.front() == '{';
    return out;
  }
  // Not JSON: sent as it stands, and the repair looks at the text itself.
  out.assign(text);
  const json::Value held(out);
  valid = tool_arguments_are_valid(&held);
  return out;
}

// True where value_has_media could find media in a tool's text output: a text long enough to
// be a data URL, or one that may hold JSON; the search then decides.
bool text_has_media(std::string_view s) {
  constexpr std::size_t kShortestMediaText = 8192;
  const std::size_t first = s.find_first_not_of(" \t\n\r");
  const bool may_be_json =
      first != std::string_view::npos && (s[first] == '{' || s[first] == '[' || s[first] == '"');
  if (s.size() < kShortestMediaText && !may_be_json) {
    return false;
  }
  return value_has_media(json::Value(std::string(s)), MediaTarget::ChatMedia);
}

bool convert_call(const Node& node, std::string_view type, State& st) {
  const ItemMembers item = item_members(node);
  if (item.extra_content != nullptr) {
    return false;
  }
  add_pending_reasoning(st, item_chat_reasoning(item), true);
  Call call;
  call.id = call_id_of(item);
  const Node* const name = one_pass::string_node(item.name);
  const std::string_view name_text = name != nullptr ? name->string() : std::string_view();
  if (text_is(type, "function_call")) {
    const Node* ns = one_pass::string_node(item.space);
    std::optional<std::string_view> space;
    if (ns != nullptr) {
      space = ns->string();
    }
    call.arguments = arguments_text(item.arguments, call.valid);
    call.name = chat_tool_name_for_call(st.tools, name_text, space);
  } else if (text_is(type, "custom_tool_call")) {
    const Node* input = item.input;
    if (input != nullptr && !input->is_string()) {
      return false;
    }
    const std::string_view text = input != nullptr ? input->string() : std::string_view();
    // The string writer asks for room for six bytes a byte (4 KB of the text at a time): taken
    // at once.
    call.arguments.reserve(text.size() + std::min<std::size_t>(text.size(), 4096) * 5 + 32);
    call.arguments = "{\"input\":";
    // The document's text: well-formed UTF-8.
    json::append_valid_string(call.arguments, text);
    call.arguments += '}';
    call.name = chat_tool_name_for_call(st.tools, name_text, std::nullopt);
  } else {
    const Node* arguments = item.arguments;
    call.arguments = "{}";
    if (arguments != nullptr) {
      call.arguments.clear();
      json::append_sorted(call.arguments, *arguments);
      call.valid = arguments->is_object();
    }
    call.name = "tool_search";
  }
  if (!call.id.empty()) {
    st.known_call_ids.insert(call.id);
  }
  if (st.pending_calls.capacity() == 0) {
    // Room for a turn's usual parallel calls.
    st.pending_calls.reserve(4);
  }
  st.pending_calls.push_back(std::move(call));
  return true;
}

// A tool's output as a tool message; `whole_item`: the item's canonical text is the content.
bool convert_output(const Node& item, bool whole_item, State& st) {
  const Node* id = string_member(item, "call_id");
  if (id == nullptr || id->string().empty() || !st.known_call_ids.contains(id->string())) {
    return false;  // left for the tree road's orphan handling
  }
  const Node* output = item.find("output");
  if (output != nullptr && (!output->is_string() || text_has_media(output->string()))) {
    return false;
  }
  flush_calls(st);
  Message& m = st.messages.emplace_back();
  m.role = Role::Tool;
  m.tool_call_id = id->string();
  if (whole_item) {
    std::string text;
    json::append_sorted(text, item);
    m.content.own(std::move(text));
  } else if (output != nullptr) {
    if (auto canonical = canonical_json_text(output->string())) {
      m.content.own(std::move(*canonical));
    } else {
      m.content.view(*output);
    }
  }
  return true;
}

bool convert_item(const Node& item, State& st) {
  if (!item.is_object()) {
    return false;
  }
  const std::string_view type = string_or_empty(item, "type");
  if (text_is(type, "reasoning")) {
    add_pending_reasoning(st, reasoning_item_summary(item), false);
    return true;
  }
  if (text_is(type, "function_call") || text_is(type, "custom_tool_call") ||
      text_is(type, "tool_search_call")) {
    return convert_call(item, type, st);
  }
  if (text_is(type, "function_call_output")) {
    return convert_output(item, false, st);
  }
  if (text_is(type, "custom_tool_call_output")) {
    return convert_output(item, true, st);
  }
  if (text_is(type, "additional_tools") || text_is(type, "tool_search_output") ||
      text_is(type, "compaction") || text_is(type, "compaction_summary") ||
      text_is(type, "context_compaction") || text_is(type, "compaction_trigger") ||
      text_is(type, "input_text") || is_media_part_type(type)) {
    return false;
  }
  const Node* role = item.find("role");
  const Node* content = item.find("content");
  if (role == nullptr && content == nullptr) {
    // An item the Chat form cannot carry (a shell call, a hosted search call, a reference).
    flush_calls(st);
    st.dropped.add(type.empty() ? std::string_view("untyped input item") : type);
    return true;
  }
  if (content == nullptr || (role != nullptr && !role->is_string())) {
    return false;
  }
  const std::string_view r = role != nullptr ? role->string() : std::string_view();
  const bool system = text_is(r, "developer") || text_is(r, "system");
  if (!system && text_is(r, "tool")) {
    return false;
  }
  // The message is made in its place (a content the writer cannot carry declines the whole
  // request, so what was done before it does not matter).
  flush_calls(st);
  const std::size_t at = st.messages.size();
  Message& m = st.messages.emplace_back();
  if (!read_content(*content, m.content)) {
    return false;
  }
  if (system) {
    m.role = Role::System;
  } else if (text_is(r, "assistant")) {
    m.role = Role::Assistant;
    add_pending_reasoning(st, item_chat_reasoning(item_members(item)), false);
    attach_pending(m, st);
    st.last_assistant = at;
  } else {
    m.role = Role::User;
    attach_to_last_assistant(st);
    st.last_assistant.reset();
  }
  return true;
}

// Tool lists announced inside the input, at any depth (the tool context would take them in).
bool announces_tools(const Node& v) {
  if (v.is_array()) {
    for (const Node& item : v.items()) {
      if ((item.is_array() || item.is_object()) && announces_tools(item)) {
        return true;
      }
    }
    return false;
  }
  if (!v.is_object()) {
    return false;
  }
  // One pass over the members: the first "type" is the object's own (as find() takes it), and
  // the answer does not depend on the order in which the members are looked at.
  bool typed = false;
  for (const json::NodeMember& m : v.members()) {
    if (!typed && text_is(m.key, "type")) {
      typed = true;
      if (m.value.is_string() && (text_is(m.value.string(), "additional_tools") ||
                                  text_is(m.value.string(), "tool_search_output"))) {
        return true;
      }
    }
    if ((m.value.is_array() || m.value.is_object()) && announces_tools(m.value)) {
      return true;
    }
  }
  return false;
}

// ---- The repair of replayed calls ------------------------------------------------------

// append_text_to_content of a text or of no content.
void append_content_text(Message& m, std::string_view text) {
  if (m.null_content) {
    m.null_content = false;
    m.content.own(std::string(text));
    return;
  }
  std::string& s = m.content.owned();
  if (!s.empty()) {
    s += "\n\n";
  }
  s += text;
}

// repair_invalid_tool_history: calls whose arguments are not one object leave `tool_calls` and
// stay as text in their message, and so do the results that answered them. The number of calls
// turned into text.
std::size_t repair_calls(MessageList& messages) {
  const bool any = std::any_of(messages.begin(), messages.end(), [](const Message& m) {
    return m.role == Role::Assistant &&
           std::any_of(m.calls.begin(), m.calls.end(), [](const Call& c) { return !c.valid; });
  });
  if (!any) {
    return 0;
  }
  MessageList out(messages.get_allocator());
  out.reserve(messages.size());
  std::map<std::string_view, std::size_t> redirect;
  std::size_t count = 0;
  for (Message& m : messages) {
    if (m.role == Role::Assistant && !m.calls.empty()) {
      std::vector<std::string> texts;
      std::vector<Call> kept;
      for (Call& c : m.calls) {
        redirect.erase(c.id);
        if (c.valid) {
          kept.push_back(std::move(c));
          continue;
        }
        if (!c.id.empty()) {
          redirect[c.id] = out.size();
        }
        texts.push_back(fmt::format(
            "[Historical tool call with invalid arguments; context only, not a new tool "
            "invocation]\nname: {}\ncall_id: {}\narguments: {}",
            c.name, c.id, c.arguments));
        ++count;
      }
      m.calls = std::move(kept);
      for (const std::string& t : texts) {
        append_content_text(m, t);
      }
      out.push_back(std::move(m));
      continue;
    }
    if (m.role == Role::Tool && !redirect.empty()) {
      if (auto it = redirect.find(m.tool_call_id); it != redirect.end()) {
        append_content_text(out[it->second],
                            fmt::format("[Historical tool result for invalid call {}; context "
                                        "only]\n{}",
                                        m.tool_call_id, m.content.get()));
        continue;
      }
    }
    out.push_back(std::move(m));
  }
  messages = std::move(out);
  return count;
}

// ---- Clean-up passes --------------------------------------------------------------------

// True when the DeepSeek clean-up would merge assistant turns (left to the tree road).
bool deepseek_merge_needed(const MessageList& messages) {
  ViewSet open;
  bool merging = false;
  for (const Message& m : messages) {
    if (m.role == Role::Assistant) {
      for (const Call& c : m.calls) {
        if (!c.id.empty()) {
          open.insert(c.id);
        }
      }
      if (merging) {
        return true;
      }
      merging = !open.empty();
    } else if (m.role == Role::Tool) {
      open.erase(m.tool_call_id);
      merging = merging && !open.empty();
    } else {
      open.clear();
      merging = false;
    }
  }
  return false;
}

bool user_follows(const MessageList& list, std::size_t i) {
  for (std::size_t j = i + 1; j < list.size(); ++j) {
    if (list[j].role != Role::System) {
      return list[j].role == Role::User;
    }
  }
  return false;
}

// System texts gathered into one system message (blank ones dropped) that goes before the
// list, those that stand after other messages and before a user message turned into user
// messages; then empty user messages dropped. The messages dropped or gathered stay in the list,
// marked as left out; the answer is the position of the system message.
std::optional<std::size_t> consolidate(MessageList& list, std::size_t& empty_users) {
  std::optional<std::size_t> gathered;
  bool kept_other = false;
  const auto keep = [&](Message& m) {
    if (m.role == Role::User && !m.null_content && m.content.get().empty()) {
      ++empty_users;
      m.left_out = true;
    }
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    Message& m = list[i];
    if (m.role != Role::System) {
      kept_other = true;
      keep(m);
      continue;
    }
    m.left_out = true;
    const std::string_view text = m.content.get();
    if (is_blank_text(text)) {
      continue;
    }
    if (kept_other && user_follows(list, i)) {
      m.role = Role::User;
      m.left_out = false;
      keep(m);
    } else if (!gathered) {
      gathered = i;
    } else {
      list[*gathered].content.owned(2 + text.size()).append("\n\n").append(text);
    }
  }
  return gathered;
}

// ---- The writer -------------------------------------------------------------------------

// A literal of this writer's own (plain ASCII), as it stands.
template <std::size_t N>
void put_literal(json::Sink& out, const char (&s)[N]) {
  out.put(std::string_view(s, N - 1));
}

// Contents, reasoning and arguments are the document's texts, texts joined from them or the
// JSON writers' output: well-formed UTF-8, written without checking again. So are the names:
// the document's texts trimmed, joined with a namespace and cut between characters, or
// fallback names of ASCII letters, digits and '_'.
void write_call(json::Sink& out, const Call& c) {
  put_literal(out, R"({"function":{"arguments":)");
  write_valid_text(out, c.arguments);
  put_literal(out, R"(,"name":)");
  write_valid_text(out, c.name);
  put_literal(out, R"(},"id":)");
  write_valid_text(out, c.id);
  put_literal(out, R"(,"type":"function"})");
}

void write_message(json::Sink& out, const Message& m) {
  put_literal(out, R"({"content":)");
  if (m.null_content) {
    put_literal(out, "null");
  } else {
    if (const Node* node = m.content.node()) {
      write_valid_text(out, *node);
    } else {
      write_valid_text(out, m.content.get());
    }
  }
  if (m.reasoning) {
    put_literal(out, R"(,"reasoning_content":)");
    write_valid_text(out, *m.reasoning);
  }
  switch (m.role) {
    case Role::System:
      put_literal(out, R"(,"role":"system")");
      break;
    case Role::User:
      put_literal(out, R"(,"role":"user")");
      break;
    case Role::Assistant:
      put_literal(out, R"(,"role":"assistant")");
      break;
    case Role::Tool:
      put_literal(out, R"(,"role":"tool","tool_call_id":)");
      write_valid_text(out, m.tool_call_id);
      break;
  }
  if (!m.calls.empty()) {
    put_literal(out, R"(,"tool_calls":[)");
    for (std::size_t i = 0; i < m.calls.size(); ++i) {
      if (i > 0) {
        out.put(',');
      }
      write_call(out, m.calls[i]);
    }
    out.put(']');
  }
  out.put('}');
}

// The request members the conversion reads.
enum Key : std::uint8_t {
  kModel,
  kInstructions,
  kInput,
  kMaxOutputTokens,
  kMaxTokens,
  kMaxCompletionTokens,
  kTemperature,
  kTopP,
  kStream,
  kToolChoice,
  kFrequencyPenalty,
  kLogitBias,
  kLogprobs,
  kMetadata,
  kN,
  kParallelToolCalls,
  kPresencePenalty,
  kResponseFormat,
  kSeed,
  kServiceTier,
  kStop,
  kStreamOptions,
  kTopLogprobs,
  kUser,
  kTools,
  kReasoning,
  kKeyCount
};

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "model",          "instructions",      "input",           "max_output_tokens",
    "max_tokens",     "max_completion_tokens", "temperature", "top_p",
    "stream",         "tool_choice",       "frequency_penalty", "logit_bias",
    "logprobs",       "metadata",          "n",               "parallel_tool_calls",
    "presence_penalty", "response_format", "seed",            "service_tier",
    "stop",           "stream_options",    "top_logprobs",    "user",
    "tools",          "reasoning"};

// The keys of kKeyNames by their length: a member's key is compared with those of its own
// length only.
struct KeysOfLength {
  std::array<std::uint8_t, 4> keys{};
  std::uint8_t count = 0;
};
constexpr std::size_t kLongestKey = 21;
constexpr std::array<KeysOfLength, kLongestKey + 1> kKeysByLength = [] {
  std::array<KeysOfLength, kLongestKey + 1> t{};
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    KeysOfLength& k = t.at(kKeyNames[i].size());
    k.keys.at(k.count++) = static_cast<std::uint8_t>(i);
  }
  return t;
}();

// One member of the Chat request: a node of the document, a value, a text of this writer's
// own, or the messages.
struct Member {
  std::string_view key;
  const Node* node = nullptr;
  const json::Value* value = nullptr;
  bool tools = false;  // the Chat tool list
  bool own_key = true;  // a key of this writer's own (plain ASCII), written as it stands
  std::string_view raw;  // the value's JSON text, written as it stands
  // A text that may be a configured one, written by the checking writer (in {"effort": ...}
  // when `nested`).
  const std::string* checked_text = nullptr;
  bool nested = false;
};

// Room left unset until a member is put there (setting every member's defaults would cost
// more than the few members written).
class MemberList {
  static_assert(std::is_trivially_copyable_v<Member> && std::is_trivially_destructible_v<Member>);

 public:
  void push_back(const Member& m) { std::construct_at(begin() + size_++, m); }
  Member* begin() { return std::launder(reinterpret_cast<Member*>(room_)); }
  Member* end() { return begin() + size_; }

 private:
  alignas(Member) unsigned char room_[(kKeyCount + 4) * sizeof(Member)];
  std::size_t size_ = 0;
};

}  // namespace
}  // namespace codex_chat_doc

std::optional<std::string> responses_to_chat_request_text(
    const json::Node& request, const ChatReasoningSettings* reasoning,
    bool keep_reasoning_content, DropTally& dropped, const CodexChatModel* model_override,
    std::size_t room) {
  using namespace codex_chat_doc;
  using json::Node;
  if (!request.is_object()) {
    return std::nullopt;
  }
  std::array<const Node*, kKeyCount> found{};
  for (const json::NodeMember& m : request.members()) {
    if (m.key.size() > kLongestKey) {
      continue;
    }
    const KeysOfLength& candidates = kKeysByLength[m.key.size()];
    for (std::size_t c = 0; c < candidates.count; ++c) {
      const std::size_t i = candidates.keys[c];
      if (found[i] == nullptr && m.key == kKeyNames[i]) {
        found[i] = &m.value;
        break;
      }
    }
  }
  const Node* input = found[kInput];
  if (input != nullptr && (input->is_object() || (input->is_array() && announces_tools(*input)))) {
    return std::nullopt;
  }

  // The model as the earlier steps left it.
  const Node* model_node = found[kModel];
  std::string_view model;
  json::Value model_value;
  bool has_model = model_node != nullptr;
  if (model_override != nullptr && (model_override->text || model_override->removed)) {
    model_node = nullptr;
    has_model = !model_override->removed;
    if (has_model) {
      model = *model_override->text;
      model_value = *model_override->text;
    }
  } else if (model_node != nullptr && model_node->is_string()) {
    model = model_node->string();
  }

  // The tools: the context the tree road builds, their definitions written from the document.
  if (found[kTools] != nullptr && has_private_name(*found[kTools])) {
    return std::nullopt;
  }
  const DocTools doc_tools = doc_tool_context(found[kTools]);
  const ToolContext& tools = doc_tools.context;

  State st(tools);
  // A message an item at most, and the instructions'.
  if (input != nullptr && input->is_array()) {
    st.messages.reserve(input->size() + 1);
  }
  if (const Node* ins = found[kInstructions]) {
    Message& m = st.messages.emplace_back();
    m.role = Role::System;
    if (ins->is_string()) {
      m.content.view(*ins);
    } else if (ins->is_array()) {
      std::string joined;
      for (const Node& p : ins->items()) {
        const Node* text = p.is_object() ? string_member(p, "text") : p.is_string() ? &p : nullptr;
        if (text != nullptr && !text->string().empty()) {
          join_paragraph(joined, text->string());
        }
      }
      m.content.own(std::move(joined));
    }
    if (m.content.get().empty()) {
      st.messages.pop_back();
    }
  }
  if (input != nullptr) {
    if (input->is_string()) {
      st.messages.emplace_back().content.view(*input);
    } else if (input->is_array()) {
      for (const Node& item : input->items()) {
        if (!convert_item(item, st)) {
          return std::nullopt;
        }
      }
    }
    flush_calls(st);
    attach_to_last_assistant(st);
  }
  const std::size_t repaired = repair_calls(st.messages);
  if (is_deepseek_model(model) && deepseek_merge_needed(st.messages)) {
    return std::nullopt;
  }
  std::size_t reasoning_dropped = 0;
  for (Message& m : st.messages) {
    if (m.role != Role::Assistant) {
      continue;
    }
    if (!m.calls.empty() && (!m.reasoning || is_blank_text(*m.reasoning))) {
      m.reasoning = std::string("tool call");
    }
    if (!keep_reasoning_content && m.reasoning) {
      m.reasoning.reset();
      ++reasoning_dropped;
    }
  }
  std::size_t empty_users = 0;
  const std::optional<std::size_t> system = consolidate(st.messages, empty_users);
  const MessageList& messages = st.messages;

  // The request's other members, as the tree road sets them.
  // At most one member a key read, and the few this writer adds: on the stack (a list of them
  // on the heap would be one of the allocator's larger blocks).
  MemberList members;
  if (has_model) {
    members.push_back({"model", model_node, model_node == nullptr ? &model_value : nullptr});
  }
  members.push_back({"messages"});
  const bool o_series = model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
  // "max_output_tokens" under the name the model takes, unless the request names that one too.
  const Node* max_tokens = found[kMaxTokens];
  const Node* max_completion = found[kMaxCompletionTokens];
  if (const Node* limit = found[kMaxOutputTokens]) {
    const Node*& named = o_series ? max_completion : max_tokens;
    if (named == nullptr) {
      named = limit;
    }
  }
  if (max_tokens != nullptr) {
    members.push_back({"max_tokens", max_tokens});
  }
  if (max_completion != nullptr) {
    members.push_back({"max_completion_tokens", max_completion});
  }
  for (Key k : {kTemperature, kTopP, kStream}) {
    if (found[k] != nullptr) {
      members.push_back({kKeyNames[k], found[k]});
    }
  }
  // The reasoning members, as the tree road plans them from the members it reads.
  const Node* const reasoning_node = found[kReasoning];
  const Node* const effort = reasoning_node != nullptr ? reasoning_node->find("effort") : nullptr;
  const ChatReasoningPlan plan = plan_chat_reasoning(
      reasoning_node != nullptr, reasoning_node != nullptr && reasoning_node->is_null(),
      effort != nullptr,
      effort != nullptr && effort->is_string() ? std::optional(effort->string()) : std::nullopt,
      model, reasoning);
  switch (plan.thinking) {
    case ChatReasoningPlan::Switch::None:
      break;
    case ChatReasoningPlan::Switch::Thinking:
      members.push_back(
          {.key = "thinking", .raw = plan.on ? R"({"type":"enabled"})" : R"({"type":"disabled"})"});
      break;
    case ChatReasoningPlan::Switch::EnableThinking:
      members.push_back({.key = "enable_thinking", .raw = plan.on ? "true" : "false"});
      break;
    case ChatReasoningPlan::Switch::ReasoningSplit:
      members.push_back({.key = "reasoning_split", .raw = plan.on ? "true" : "false"});
      break;
  }
  // The mapped effort may be a configured text: written by the checking writer.
  switch (plan.effort) {
    case ChatReasoningPlan::Effort::None:
      break;
    case ChatReasoningPlan::Effort::Requested:
      members.push_back({.key = "reasoning_effort", .node = effort});
      break;
    case ChatReasoningPlan::Effort::Flat:
      members.push_back({.key = "reasoning_effort", .checked_text = &plan.effort_text});
      break;
    case ChatReasoningPlan::Effort::Nested:
      members.push_back(
          {.key = "reasoning", .checked_text = &plan.effort_text, .nested = true});
      break;
  }
  const bool with_tools = !tools.names.empty();
  if (with_tools) {
    members.push_back({"tools", nullptr, nullptr, true});
  }
  json::Value choice_value;
  if (const Node* choice = found[kToolChoice]; choice != nullptr && with_tools) {
    const std::string_view type = string_or_empty(*choice, "type");
    if (text_is(type, "function") || text_is(type, "custom") || text_is(type, "tool_search")) {
      std::string name = "tool_search";
      if (!text_is(type, "tool_search")) {
        const Node* ns = text_is(type, "function") ? string_member(*choice, "namespace") : nullptr;
        std::optional<std::string_view> space;
        if (ns != nullptr) {
          space = ns->string();
        }
        name = chat_tool_name_for_call(tools, string_or_empty(*choice, "name"), space);
      }
      choice_value = json::make_object(
          {{"type", "function"}, {"function", json::make_object({{"name", std::move(name)}})}});
      members.push_back({"tool_choice", nullptr, &choice_value});
    } else {
      members.push_back({"tool_choice", choice});
    }
  }
  for (std::size_t k = kFrequencyPenalty; k <= kUser; ++k) {
    if (found[k] == nullptr || k == kStreamOptions ||
        (k == kParallelToolCalls && !with_tools)) {
      continue;
    }
    members.push_back({kKeyNames[k], found[k]});
  }
  // The stream options without the reasoning summary's delivery, with the usage asked for when
  // the request streams.
  json::Value options;
  bool with_options = false;
  if (const Node* o = found[kStreamOptions]) {
    options = json::to_value(*o);
    with_options = !(options.is_object() &&
                     json::remove_member(options, "reasoning_summary_delivery") &&
                     options.empty());
  }
  bool usage_only = false;
  if (const Node* s = found[kStream]; s != nullptr && s->kind() == json::Kind::True) {
    if (with_options && options.is_object()) {
      options["include_usage"] = true;
    } else {
      usage_only = true;
    }
  }
  if (usage_only) {
    members.push_back({.key = "stream_options", .raw = R"({"include_usage":true})"});
  } else if (with_options) {
    members.push_back({"stream_options", nullptr, &options});
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return json::key_less(a.key, b.key); });

  // The Chat text of a small request outgrows the request: the tool definitions gain fixed
  // texts (the tool search function, the custom tools' parameters), and a string is written
  // into room for its escaped form. Taken at once, that spares a small text a doubling.
  constexpr std::size_t kFixedTexts = 2048;
  std::string text;
  text.reserve(room == 0 ? 0 : room + kFixedTexts);
  json::Sink out(text);
  out.put('{');
  bool first = true;
  for (const Member& m : members) {
    if (!first) {
      out.put(',');
    }
    first = false;
    if (m.own_key) {
      out.put('"');
      out.put(m.key);
      out.put(std::string_view("\":"));
    } else {
      write_valid_text(out, m.key);
      out.put(':');
    }
    if (m.node != nullptr) {
      // A scalar holds no member name.
      if ((m.node->is_object() || m.node->is_array()) && has_private_name(*m.node)) {
        return std::nullopt;
      }
      if (m.node->is_string()) {
        write_valid_text(out, m.node->string());
      } else {
        json::write_sorted(out, *m.node);
      }
    } else if (m.value != nullptr) {
      if (has_private_name(*m.value)) {
        return std::nullopt;
      }
      json::write_sorted(out, *m.value);
    } else if (!m.raw.empty()) {
      out.put(m.raw);
    } else if (m.checked_text != nullptr) {
      if (m.nested) {
        put_literal(out, R"({"effort":)");
      }
      json::write_string(out, *m.checked_text);
      if (m.nested) {
        out.put('}');
      }
    } else if (m.tools) {
      write_doc_chat_tools(out, doc_tools);
    } else {
      out.put('[');
      bool first_message = true;
      if (system) {
        write_message(out, messages[*system]);
        first_message = false;
      }
      for (const Message& message : messages) {
        if (message.left_out) {
          continue;
        }
        if (!first_message) {
          out.put(',');
        }
        first_message = false;
        write_message(out, message);
      }
      out.put(']');
    }
  }
  out.put('}');
  out.finish();
  // The tree road's lines, in its order.
  if (repaired > 0) {
    TLOG_WARN(kCodexChatTarget,
              "[Codex Chat] Preserved {} malformed historical tool call(s) as text", repaired);
  }
  if (reasoning_dropped > 0) {
    TLOG_DEBUG(kCodexChatTarget,
               "[Codex Chat] Dropped reasoning_content from {} assistant message(s)",
               reasoning_dropped);
  }
  if (empty_users > 0) {
    TLOG_DEBUG(kCodexChatTarget, "[Codex Chat] Dropped {} empty user message(s)", empty_users);
  }
  one_pass::add_dropped(dropped, st.dropped);
  return text;
}

}  // namespace tallowby::proxy::converters
