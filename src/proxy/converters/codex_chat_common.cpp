#include "proxy/converters/codex_chat_common.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/fs.hpp"
#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/gemini_model.hpp"
#include "proxy/converters/text_is.hpp"

namespace tallowby::proxy::converters {
namespace {

const std::string* nonempty_string(const json::Value& v, std::string_view key) {
  const std::string* s = json::find_string(v, key);
  return s != nullptr && !s->empty() ? s : nullptr;
}

void join_into(std::string& joined, std::string_view text) {
  if (!joined.empty()) {
    joined += "\n\n";
  }
  joined += text;
}

// The canonical text of plain JSON written straight from the text, the way the arguments of
// most calls are: objects and arrays, strings whose escapes are the two-letter ones, integers
// of up to 17 digits, true, false and null. What it writes is what the sorted writer writes
// for the document read from the text: strings as their unescaped bytes escaped again (only
// '"', '\\' and control characters), numbers as read, members in the order of their keys'
// bytes, no white space. That is never longer than the text.
//
// A text holding anything else (a \u escape, a fraction or an exponent, -0, a key with an
// escape, a repeated key, more than 32 members in an object, deep nesting) is declined, and the
// document reader decides. Text that breaks the grammar before any of those (a stray byte, a
// control character or ill-formed UTF-8 in a string, an unknown escape, a missing comma, colon
// or bracket, text after the value) is no JSON, as the reader would find.
class PlainCanonical {
 public:
  enum class Read : std::uint8_t { Written, Declined, NotJson };

  PlainCanonical(std::string_view text, char* out)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()),
        start_(out), o_(out) {}

  Read run() {
    skip_space();
    if (const Read r = value(0); r != Read::Written) {
      return r;
    }
    skip_space();
    return p_ == end_ ? Read::Written : Read::NotJson;
  }
  std::size_t written() const { return static_cast<std::size_t>(o_ - start_); }

 private:
  // Each level of objects holds its member list on the stack (1 KB): deeper texts are declined.
  static constexpr int kDepth = 16;
  static constexpr std::size_t kMembers = 32;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  bool at(char c) const { return p_ < end_ && *p_ == static_cast<unsigned char>(c); }
  // Takes and writes `c` when it comes next.
  bool take(char c) {
    if (!at(c)) {
      return false;
    }
    ++p_;
    put(c);
    return true;
  }
  void put(char c) { *o_++ = c; }
  void put(const unsigned char* from, std::size_t n) {
    std::memcpy(o_, from, n);
    o_ += n;
  }

  Read value(int depth) {
    if (p_ == end_) {
      return Read::NotJson;
    }
    if (depth > kDepth) {
      return Read::Declined;
    }
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  template <std::size_t N>
  Read literal(const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) {
      return Read::NotJson;
    }
    put(p_, n);
    p_ += n;
    return Read::Written;
  }

  // -?(0|[1-9][0-9]*), not -0, short enough for any integer type, with no fraction or exponent.
  Read number() {
    const unsigned char* const start = p_;
    if (at('-')) {
      ++p_;
    }
    const unsigned char* const digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      ++p_;
    }
    const auto n = static_cast<std::size_t>(p_ - digits);
    if (n == 0 || (*digits == '0' && n > 1)) {
      return Read::NotJson;
    }
    if (n > 17 || (*digits == '0' && digits != start) || at('.') || at('e') || at('E')) {
      return Read::Declined;
    }
    put(start, static_cast<std::size_t>(p_ - start));
    return Read::Written;
  }

  // A string, its unescaped bytes written escaped again; `key` (for a key) takes its bytes, and
  // a key with an escape is declined.
  Read string(std::string_view* key) {
    ++p_;
    put('"');
    const unsigned char* const first = p_;
    for (;;) {
      const unsigned char* const run = json::special_run_end(p_, end_);
      put(p_, static_cast<std::size_t>(run - p_));
      p_ = run;
      if (p_ == end_) {
        return Read::NotJson;
      }
      const unsigned char c = *p_;
      if (c == '"') {
        if (key != nullptr) {
          *key = std::string_view(reinterpret_cast<const char*>(first),
                                  static_cast<std::size_t>(p_ - first));
        }
        ++p_;
        put('"');
        return Read::Written;
      }
      if (c == '\\') {
        if (key != nullptr) {
          return Read::Declined;
        }
        if (end_ - p_ < 2) {
          return Read::NotJson;
        }
        switch (p_[1]) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            put(p_, 2);
            break;
          case '/':
            put('/');
            break;
          case 'u':
            return Read::Declined;
          default:
            return Read::NotJson;
        }
        p_ += 2;
        continue;
      }
      // Non-ASCII, or a control character (which no UTF-8 sequence starts with).
      const std::size_t n = json::utf8_sequence_at(p_, end_);
      if (n == 0) {
        return Read::NotJson;
      }
      put(p_, n);
      p_ += n;
    }
  }

  Read array(int depth) {
    take('[');
    skip_space();
    if (take(']')) {
      return Read::Written;
    }
    for (;;) {
      if (const Read r = value(depth + 1); r != Read::Written) {
        return r;
      }
      skip_space();
      if (take(']')) {
        return Read::Written;
      }
      if (!take(',')) {
        return Read::NotJson;
      }
      skip_space();
    }
  }

  struct Piece {
    std::string_view key;
    char* begin;  // of `"key":value` in the text written
    char* end;
  };

  // The members are written as they come, then put in key order when they came otherwise.
  Read object(int depth) {
    take('{');
    skip_space();
    if (take('}')) {
      return Read::Written;
    }
    std::array<Piece, kMembers> pieces;
    std::size_t n = 0;
    bool ordered = true;
    char* const body = o_;
    for (;;) {
      if (!at('"')) {
        return Read::NotJson;
      }
      if (n == kMembers) {
        return Read::Declined;
      }
      Piece& piece = pieces[n];
      piece.begin = o_;
      if (const Read r = string(&piece.key); r != Read::Written) {
        return r;
      }
      skip_space();
      if (!take(':')) {
        return Read::NotJson;
      }
      skip_space();
      if (const Read r = value(depth + 1); r != Read::Written) {
        return r;
      }
      piece.end = o_;
      ordered = ordered && (n == 0 || pieces[n - 1].key < piece.key);
      ++n;
      skip_space();
      if (at('}')) {
        ++p_;
        break;
      }
      if (!take(',')) {
        return Read::NotJson;
      }
      skip_space();
    }
    if (!ordered && !reorder(pieces.data(), n, body)) {
      return Read::Declined;
    }
    put('}');
    return Read::Written;
  }

  // The members written from `body` on put in key order; false for a repeated key (the reader
  // keeps its first place and its last value).
  bool reorder(Piece* pieces, std::size_t n, char* body) {
    one_pass::insertion_sort(pieces, n,
                             [](const Piece& a, const Piece& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < n; ++i) {
      if (pieces[i - 1].key == pieces[i].key) {
        return false;
      }
    }
    // The members as written, set aside (on the stack when short) and written again in order.
    std::array<char, 256> near;
    std::string far;
    const auto size = static_cast<std::size_t>(o_ - body);
    char* written = near.data();
    if (size > near.size()) {
      far.resize(size);
      written = far.data();
    }
    std::memcpy(written, body, size);
    o_ = body;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        put(',');
      }
      const auto length = static_cast<std::size_t>(pieces[i].end - pieces[i].begin);
      std::memcpy(o_, written + (pieces[i].begin - body), length);
      o_ += length;
    }
    return true;
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  char* const start_;
  char* o_;
};

}  // namespace

std::optional<std::string> reasoning_detail_text(const json::Value& detail) {
  if (!detail.is_object()) {
    return std::nullopt;
  }
  for (std::string_view key : {"text", "content", "summary"}) {
    if (const std::string* s = nonempty_string(detail, key)) {
      return *s;
    }
  }
  const json::Value* parts = json::find_array(detail, "parts");
  if (parts == nullptr || !parts->is_array()) {
    return std::nullopt;
  }
  std::string joined;
  for (const auto& p : *parts) {
    if (auto t = reasoning_detail_text(p)) {
      join_into(joined, *t);
    }
  }
  return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
}

std::optional<std::string> chat_reasoning_text(const json::Value& part) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  if (const std::string* s = nonempty_string(part, "reasoning_content")) {
    return *s;
  }
  if (const json::Value* r = find_key(part, "reasoning")) {
    if (r->is_string() && !r->get_ref<const std::string&>().empty()) {
      return r->get<std::string>();
    }
    if (r->is_object()) {
      for (std::string_view key : {"content", "text", "summary"}) {
        if (const std::string* s = nonempty_string(*r, key)) {
          return *s;
        }
      }
    }
  }
  if (const std::string* s = nonempty_string(part, "reasoning_text")) {
    return *s;
  }
  const json::Value* details = find_key(part, "reasoning_details");
  if (details == nullptr) {
    return std::nullopt;
  }
  if (details->is_object()) {
    return reasoning_detail_text(*details);
  }
  if (details->is_array()) {
    std::string joined;
    for (const auto& d : *details) {
      if (auto t = reasoning_detail_text(d); t && !t->empty()) {
        join_into(joined, *t);
      }
    }
    return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
  }
  if (details->is_string() && !details->get_ref<const std::string&>().empty()) {
    return details->get<std::string>();
  }
  return std::nullopt;
}

std::string join_paragraphs(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    join_into(joined, p);
  }
  return joined;
}

namespace {

// A summary part's text: its "text", else its "content", or the part itself when a string.
const std::string* summary_part_text(const json::Value& p) {
  if (p.is_object()) {
    const std::string* text = find_text(p, "text");
    return text != nullptr ? text : find_text(p, "content");
  }
  return p.is_string() ? &p.get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::vector<std::string> summary_part_texts(const json::Value& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) {
    return out;
  }
  for (const auto& p : parts) {
    const std::string* text = summary_part_text(p);
    if (text != nullptr && !text->empty()) {
      out.push_back(*text);
    }
  }
  return out;
}

std::vector<std::string> content_part_texts(const json::Value& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) {
    return out;
  }
  for (const auto& p : parts) {
    const std::string* text = p.is_object()   ? find_text(p, "text")
                              : p.is_string() ? &p.get_ref<const std::string&>()
                                              : nullptr;
    if (text != nullptr && !text->empty()) {
      out.push_back(*text);
    }
  }
  return out;
}

std::optional<std::string> reasoning_item_text(const json::Value& item) {
  if (!item.is_object()) {
    return std::nullopt;
  }
  for (std::string_view key : {"reasoning_content", "content", "text"}) {
    if (const std::string* s = nonempty_string(item, key)) {
      return *s;
    }
  }
  const json::Value* summary = find_key(item, "summary");
  if (summary == nullptr) {
    return std::nullopt;
  }
  if (summary->is_array()) {
    // join_paragraphs(summary_part_texts(*summary)), without the list of copies.
    std::string joined;
    for (const auto& p : *summary) {
      const std::string* text = summary_part_text(p);
      if (text != nullptr && !text->empty()) {
        join_into(joined, *text);
      }
    }
    return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
  }
  if (summary->is_string() && !summary->get_ref<const std::string&>().empty()) {
    return summary->get<std::string>();
  }
  return std::nullopt;
}

namespace {

// Appends `trimmed` to the message's non-empty reasoning text; false when it has none.
bool append_to_reasoning(json::Value& message, std::string_view trimmed) {
  json::Value* existing = find_key(message, "reasoning_content");
  if (existing == nullptr || !existing->is_string() ||
      existing->get_ref<const std::string&>().empty()) {
    return false;
  }
  existing->get_ref<std::string&>().append("\n\n").append(trimmed);
  return true;
}

}  // namespace

bool append_reasoning_content(json::Value& message, std::string_view text) {
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty() || !message.is_object()) {
    return false;
  }
  if (!append_to_reasoning(message, trimmed)) {
    message["reasoning_content"] = std::string(trimmed);
  }
  return true;
}

bool append_reasoning_taking(json::Value& message, std::string&& text) {
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty() || !message.is_object()) {
    return false;
  }
  if (append_to_reasoning(message, trimmed)) {
    return true;
  }
  set_member(message, "reasoning_content",
             trimmed.size() == text.size() ? std::move(text) : std::string(trimmed));
  return true;
}

json::Value& set_member(json::Value& object, std::string_view key, json::Value value) {
  if (json::Value* existing = json::find_member(object, key)) {
    *existing = std::move(value);
    return *existing;
  }
  auto& members = object.get_ref<json::Value::object_t&>();
  if (members.size() == members.capacity()) {
    // The vector's own growth would copy every member deeply (the keys are const, so members
    // cannot move): the values move into a larger one instead.
    json::Value::object_t larger;
    larger.reserve(members.empty() ? 4 : members.size() * 2);
    for (auto& m : members) {
      larger.emplace_back(m.first, std::move(m.second));
    }
    members = std::move(larger);
  }
  members.emplace_back(std::string(key), std::move(value));
  return members.back().second;
}

void release_value(json::Value& v, int depth) {
  if (v.is_object()) {
    auto& members = v.get_ref<json::Value::object_t&>();
    if (depth < 64) {
      for (auto& m : members) {
        if (m.second.is_structured()) {
          release_value(m.second, depth + 1);
        }
      }
    }
    members.clear();
  } else if (v.is_array()) {
    auto& elements = v.get_ref<json::Value::array_t&>();
    if (depth < 64) {
      for (auto& e : elements) {
        if (e.is_structured()) {
          release_value(e, depth + 1);
        }
      }
    }
    elements.clear();
  }
}

bool set_reasoning_content(json::Value& target, const std::optional<std::string>& text) {
  if (!text || !target.is_object()) {
    return false;
  }
  const std::string_view trimmed = trim_text(*text);
  if (trimmed.empty()) {
    return false;
  }
  target["reasoning_content"] = std::string(trimmed);
  return true;
}

const json::Value* extra_content_of(const json::Value& item) {
  const json::Value* extra = find_key(item, "extra_content");
  return extra != nullptr && extra->is_object() && !extra->empty() ? extra : nullptr;
}

bool copy_extra_content(json::Value& target, const json::Value& item) {
  const json::Value* extra = extra_content_of(item);
  if (extra == nullptr || !target.is_object()) {
    return false;
  }
  target["extra_content"] = *extra;
  return true;
}

json::Value function_call_item(std::string id, std::string status, std::string call_id,
                               std::string name, std::string arguments,
                               const std::optional<std::string>& reasoning) {
  json::Value item = json::make_object({{"id", std::move(id)},
                                        {"type", "function_call"},
                                        {"status", std::move(status)},
                                        {"call_id", std::move(call_id)},
                                        {"name", std::move(name)},
                                        {"arguments", std::move(arguments)}},
                                       2);
  set_reasoning_content(item, reasoning);
  return item;
}

json::Value function_call_item_with_namespace(std::string id, std::string status,
                                              std::string call_id, std::string name,
                                              std::string arguments,
                                              const std::optional<std::string>& reasoning,
                                              const std::optional<std::string>& ns) {
  json::Value item = function_call_item(std::move(id), std::move(status), std::move(call_id),
                                        std::move(name), std::move(arguments), reasoning);
  if (ns && !ns->empty()) {
    item["namespace"] = *ns;
  }
  return item;
}

std::string concat_thinking_texts(const json::Value& blocks) {
  std::string out;
  if (!blocks.is_array()) {
    return out;
  }
  for (const auto& b : blocks) {
    const std::string* type = find_text(b, "type");
    if (type != nullptr && text_is(*type, "thinking")) {
      if (auto t = thinking_text_of(b)) {
        out += *t;
      }
    }
  }
  return out;
}

std::size_t fill_gemini_thought_signatures(json::Value& body) {
  if (!body.is_object()) {
    return 0;
  }
  const std::string* model = find_text(body, "model");
  if (!is_gemini3_or_later_model(model != nullptr ? std::optional<std::string_view>(*model)
                                                  : std::nullopt)) {
    return 0;
  }
  json::Value* messages = find_key(body, "messages");
  if (messages == nullptr || !messages->is_array()) {
    return 0;
  }
  std::size_t start = 0;
  for (std::size_t i = messages->size(); i > 0; --i) {
    const std::string* role = find_text((*messages)[i - 1], "role");
    if (role != nullptr && text_is(*role, "user")) {
      start = i;
      break;
    }
  }
  std::size_t patched = 0;
  for (std::size_t i = start; i < messages->size(); ++i) {
    json::Value& m = (*messages)[i];
    const std::string* role = find_text(m, "role");
    json::Value* calls =
        role != nullptr && text_is(*role, "assistant") ? find_key(m, "tool_calls") : nullptr;
    if (calls == nullptr || !calls->is_array() || calls->empty() || !(*calls)[0].is_object()) {
      continue;
    }
    json::Value& call = (*calls)[0];
    const json::Value* sig = json::find_pointer(call, "/extra_content/google/thought_signature");
    if (sig != nullptr && sig->is_string() && !sig->get_ref<const std::string&>().empty()) {
      continue;
    }
    json::Value& extra = call["extra_content"];
    if (!extra.is_object()) {
      extra = json::Value::object();
    }
    json::Value& google = extra["google"];
    if (!google.is_object()) {
      google = json::Value::object();
    }
    google["thought_signature"] = "skip_thought_signature_validator";
    ++patched;
  }
  return patched;
}

std::string canonicalize_arguments_text(std::string_view text) {
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty()) {
    return std::string(text);
  }
  // Read into the compact document: the arguments may be large and deeply nested.
  auto parsed = json::Document::parse(trimmed);
  if (!parsed) {
    return std::string(text);
  }
  std::string out;
  json::append_sorted(out, parsed->root());
  return out;
}

std::optional<std::string> canonical_json_text(std::string_view text) {
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  // Only these bytes can start a JSON value: other texts (prose) are not read at all.
  switch (trimmed.front()) {
    case '{':
    case '[':
    case '"':
    case '-':
    case 't':
    case 'f':
    case 'n':
      break;
    default:
      if (trimmed.front() < '0' || trimmed.front() > '9') {
        return std::nullopt;
      }
  }
  // Plain JSON is written straight from the text (a short one first on the stack); the rest is
  // read as a compact document: the same reading as json::parse, and its sorted text is
  // canonical_json's of the tree, without building one.
  using Read = PlainCanonical::Read;
  std::string out;
  Read read = Read::Declined;
  if (std::array<char, 512> near; trimmed.size() <= near.size()) {
    PlainCanonical writer(trimmed, near.data());
    read = writer.run();
    if (read == Read::Written) {
      out.assign(near.data(), writer.written());
    }
  } else {
    out.resize_and_overwrite(trimmed.size(), [&](char* room, std::size_t) {
      PlainCanonical writer(trimmed, room);
      read = writer.run();
      return read == Read::Written ? writer.written() : 0;
    });
  }
  if (read == Read::Written) {
    return out;
  }
  if (read == Read::NotJson) {
    return std::nullopt;
  }
  auto doc = json::Document::parse(trimmed);
  if (!doc) {
    return std::nullopt;
  }
  // The string writer asks for room for six bytes a byte of a string: a short text's room is
  // taken at once for the longest string it may hold.
  out.reserve(trimmed.size() < 128 ? trimmed.size() * 6 + 32 : trimmed.size() + 16);
  json::append_sorted(out, doc->root());
  return out;
}

std::string normalize_arguments_text(std::string_view text) {
  return trim_text(text).empty() ? std::string("{}") : canonicalize_arguments_text(text);
}

std::string tool_arguments_text(const json::Value* arguments) {
  if (arguments == nullptr) {
    return "{}";
  }
  if (arguments->is_string()) {
    return normalize_arguments_text(arguments->get_ref<const std::string&>());
  }
  return canonical_json(*arguments);
}

std::string short_text_hash(std::string_view text) {
  return core::fs::sha256_hex(text).substr(0, 16);
}

std::string namespaced_tool_name(std::string_view ns, std::string_view name) {
  std::string full;
  full.reserve(ns.size() + 2 + name.size());
  full.append(ns).append("__").append(name);
  constexpr std::size_t kMax = 64;
  if (full.size() <= kMax) {
    return full;
  }
  const std::string suffix = "__" + short_text_hash(full);
  const std::size_t room = kMax - suffix.size();
  std::size_t cut = 0;
  while (cut < full.size()) {
    const std::size_t len = core::utf8_sequence_len(full, cut);
    if (cut + len > room) {
      break;
    }
    cut += len;
  }
  full.resize(cut);
  return full + suffix;
}

json::Value normalize_upstream_error(const json::Value* body) {
  json::Value error = json::Value::object();
  if (body == nullptr) {
    error["message"] = "Upstream returned an empty error response";
    error["type"] = "upstream_error";
    error["code"] = nullptr;
    error["param"] = nullptr;
    return json::Value{{"error", std::move(error)}};
  }
  const json::Value* node = body;
  if (const json::Value* inner = find_key(*body, "error")) {
    node = inner;
  }
  const json::Value* found = nullptr;
  for (std::string_view key : {"message", "detail", "status_msg"}) {
    if ((found = json::find_member(*node, key)) != nullptr) {
      break;
    }
  }
  if (found == nullptr) {
    found = json::find_pointer(*node, "/base_resp/status_msg");
  }
  std::string message;
  if (found != nullptr && found->is_string()) {
    message = found->get<std::string>();
  } else if (node->is_string()) {
    message = node->get<std::string>();
  } else {
    message = json::dump_compact(*node);
  }
  json::Value code;
  if (const json::Value* c = find_key(*node, "code")) {
    code = *c;
  } else if (const json::Value* s = json::find_pointer(*node, "/base_resp/status_code")) {
    code = *s;
  }
  if (core::ascii_lower(message).find(
          "input token count exceeds the maximum number of tokens allowed") != std::string::npos) {
    code = "context_length_exceeded";
  }
  const std::string* type = find_text(*node, "type");
  const json::Value* param = find_key(*node, "param");
  error["message"] = std::move(message);
  error["type"] = type != nullptr ? *type : std::string("upstream_error");
  error["code"] = std::move(code);
  error["param"] = param != nullptr ? *param : json::Value();
  return json::Value{{"error", std::move(error)}};
}

}  // namespace tallowby::proxy::converters
