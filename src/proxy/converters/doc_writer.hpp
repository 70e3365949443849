#pragma once
// What the one-pass writers share: they read a request or answer held as a compact document
// (core/json_doc.hpp) and write their text through one json::Sink (core/json_sink.hpp).
//
// - Out, the writer: members and elements with their commas, in the writers' compact or sorted
//   form, noting member names that start with "_".
// - KeyOrder, the order in which an object's members go out when sorted (insertion_sort for
//   the few members of one object).
// - write_clean_schema, a tool's input schema as clean_tool_schema leaves it.
// - may_carry_media, the quick test that leaves the tool-result media search to the tree road.
// - Small lookups of the document's members (find_members: several in one walk), the effort
//   members and the drop-tally merge.
// - reserve_message_room / trim_message_room, write_message_head and write_message_end, the
//   text of an Anthropic message around its content blocks; BlockList, the blocks' commas.
//
// Header only: its includes are ones every writer has already, and a source of its own would
// move the converters' unity batches.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/json_scan.hpp"
#include "core/json_sink.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::proxy::converters::one_pass {

// The member `key` when it is a string, else null.
inline const json::Node* string_member(const json::Node& object, std::string_view key) {
  const json::Node* n = object.find(key);
  return n != nullptr && n->is_string() ? n : nullptr;
}

inline std::string_view string_or_empty(const json::Node& object, std::string_view key) {
  const json::Node* n = string_member(object, key);
  return n != nullptr ? n->string() : std::string_view();
}

// The member `key` when it is a string that is not empty, else null.
inline const json::Node* nonempty_string(const json::Node& object, std::string_view key) {
  const json::Node* n = string_member(object, key);
  return n != nullptr && n->string_size() != 0 ? n : nullptr;
}

// The node when it is a string, else null.
inline const json::Node* string_node(const json::Node* n) {
  return n != nullptr && n->is_string() ? n : nullptr;
}

// The members of `object` named by `keys`, found in one walk over its members: slot i holds the
// value of keys[i], or null. Where a key came twice the last one counts.
template <std::size_t N>
std::array<const json::Node*, N> find_members(const json::Node& object,
                                              const std::array<std::string_view, N>& keys) {
  std::array<const json::Node*, N> found{};
  for (const json::NodeMember& m : object.members()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key.size() == keys[i].size() &&
          std::memcmp(m.key.data(), keys[i].data(), m.key.size()) == 0) {
        found[i] = &m.value;
        break;
      }
    }
  }
  return found;
}

// The member `key` unless it is null.
inline const json::Node* non_null_member(const json::Node& object, std::string_view key) {
  const json::Node* n = object.find(key);
  return n != nullptr && !n->is_null() ? n : nullptr;
}

// A tool call's arguments: the "input" of its block as sorted JSON text, {} when it has none.
inline void call_arguments(std::string& text, const json::Node& block) {
  text.clear();
  if (const json::Node* input = block.find("input")) {
    json::append_sorted(text, *input);
  } else {
    text = "{}";
  }
}

inline bool string_is(const json::Node& object, std::string_view key, std::string_view expected) {
  const json::Node* n = string_member(object, key);
  return n != nullptr && n->string_size() == expected.size() && n->string() == expected;
}

// A member name the upstream filter of private parameters looks at ("_" first).
inline bool private_name(std::string_view key) { return key.starts_with('_'); }

// Whether any member name at any depth is private.
inline bool has_private_name(const json::Node& node) {
  for (const json::NodeMember& m : node.members()) {
    if (private_name(m.key) || has_private_name(m.value)) {
      return true;
    }
  }
  for (const json::Node& item : node.items()) {
    if (has_private_name(item)) {
      return true;
    }
  }
  return false;
}

inline bool has_private_name(const json::Value& value) {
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

// The bytes of `w` that need an escape in a JSON string ('"', '\\', control bytes) have their
// high bit set in the answer (bytes after such a byte may be marked too); zero when there is
// none. Bytes of non-ASCII text are not marked.
template <class Word>
constexpr Word escape_marks(Word w) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ULL);
  constexpr Word kHighs = static_cast<Word>(0x8080808080808080ULL);
  const Word quote = w ^ static_cast<Word>(kOnes * '"');
  const Word backslash = w ^ static_cast<Word>(kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((w - static_cast<Word>(kOnes * 0x20)) & ~w)) &
         kHighs;
}

// The longest text put_plain_string writes.
inline constexpr std::size_t kShortPlain = 32;

// A short well-formed UTF-8 text written quoted when none of its bytes needs an escape, which
// is what json::write_valid_string writes for it; false, with nothing written, for a longer
// text or one to escape. Keys and most values of a request are such texts, and this writes
// them without a call: whole words are looked at and copied, the last overlapping the one
// before it.
inline bool put_plain_string(json::Sink& sink, std::string_view s) {
  constexpr std::size_t kShort = kShortPlain;
  const std::size_t n = s.size();
  if (n > kShort) {
    return false;
  }
  const char* const p = s.data();
  char* const o = sink.room(n + 2);
  // Sixteen bytes a step where SSE2 is there.
  constexpr std::size_t kBlock =
#if defined(__SSE2__)
      16;
#else
      kShort + 1;
#endif
  if (n >= kBlock) {
#if defined(__SSE2__)
    const auto* const u = reinterpret_cast<const unsigned char*>(p);
    if ((json::escape_mask16(u) | json::escape_mask16(u + n - 16)) != 0) {
      return false;
    }
    json::copy16(o + 1, u);
    json::copy16(o + n - 15, u + n - 16);
#endif
  } else if (n >= 8) {
    std::uint64_t marks = 0;
    const auto copy = [&](std::size_t at) {
      std::uint64_t w;
      std::memcpy(&w, p + at, 8);
      std::memcpy(o + 1 + at, &w, 8);
      marks |= escape_marks(w);
    };
    for (std::size_t at = 0; at + 8 < n; at += 8) {
      copy(at);
    }
    copy(n - 8);
    if (marks != 0) {
      return false;
    }
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    if ((escape_marks(head) | escape_marks(tail)) != 0) {
      return false;
    }
    std::memcpy(o + 1, &head, 4);
    std::memcpy(o + n - 3, &tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c == '"' || c == '\\') {
        return false;
      }
      o[1 + i] = static_cast<char>(c);
    }
  }
  o[0] = '"';
  o[n + 1] = '"';
  sink.advance_to(o + n + 2);
  return true;
}

// json::write_valid_string's text of `s`, short plain texts written in place.
inline void write_valid_text(json::Sink& sink, std::string_view s) {
  if (!put_plain_string(sink, s)) {
    json::write_valid_string(sink, s);
  }
}

// The same for a document's string node: the text between the quotes copied where the node
// knows it (json::Node::written), which it does for most strings of a request or answer.
inline void write_valid_text(json::Sink& sink, const json::Node& s) {
  if (std::string_view text; s.written(text)) {
    // The room the text's own writer asks for: put_plain_string's for a short text with
    // nothing to escape, else write_valid_string's.
    const std::size_t n = s.string_size();
    const bool short_plain = s.spelling() == json::Spelling::Plain && n <= kShortPlain;
    json::put_quoted(sink, text, short_plain ? 0 : json::escaping_room(n));
  } else {
    write_valid_text(sink, s.string());
  }
}

// The writer: members and elements with their commas, written into the text through one
// json::Sink (close_request() trims the text to what was written). Keys and strings are the document's
// own texts, texts joined from them and literals, all well-formed UTF-8; a text from elsewhere
// goes through outside_string.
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
  // Where the long texts copied from the client's text are noted (json::SourceCopies).
  void note_copies(json::SourceCopies* copies) { sink_.note_copies(copies); }
  // The request's object closed and the text trimmed to what was written; false when a member
  // name starting with "_" was met (the request is then left to the tree road).
  bool close_request() {
    close('}');
    sink_.finish();
    return !private_;
  }
  // Before a member: the comma and the key.
  void key(std::string_view k) {
    comma();
    if (sorted_) {
      private_ = private_ || private_name(k);
    }
    string(k);
    sink_.put(':');
  }
  // A key of the writer's own (plain ASCII, nothing to escape), written as it stands.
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
  void string(std::string_view s) { write_valid_text(sink_, s); }
  // A document's string node.
  void string(const json::Node& s) { write_valid_text(sink_, s); }
  // A string of the writer's own, as key() takes its keys.
  template <std::size_t N>
  void string(const char (&s)[N]) {
    char* o = sink_.room(N + 1);
    o[0] = '"';
    std::memcpy(o + 1, s, N - 1);
    o[N] = '"';
    sink_.advance_to(o + N + 1);
  }
  // A text that may not be well-formed UTF-8 (written as json::append_string does).
  void outside_string(std::string_view s) { json::write_string(sink_, s); }
  void node(const json::Node& n) {
    // A string is written alike in both forms and holds no member name.
    if (n.is_string()) {
      string(n);
      return;
    }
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
  template <std::size_t N, class V>
  void string_member(const char (&k)[N], const V& v) {
    key(k);
    string(v);
  }
  // The member of node `n`, when there is one.
  template <std::size_t N>
  void node_member(const char (&k)[N], const json::Node* n) {
    if (n != nullptr) {
      key(k);
      node(*n);
    }
  }
  void outside_string_member(std::string_view k, std::string_view v) {
    key(k);
    outside_string(v);
  }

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

// d[0..n) in `less` order, stably, by insertion: for the few members of one object.
template <class T, class Less>
void insertion_sort(T* d, std::size_t n, const Less& less) {
  for (std::size_t i = 1; i < n; ++i) {
    const T m = d[i];
    std::size_t j = i;
    for (; j > 0 && less(m, d[j - 1]); --j) {
      d[j] = d[j - 1];
    }
    d[j] = m;
  }
}

// The content blocks of a message being written, with the comma before each but the first.
class BlockList {
 public:
  explicit BlockList(json::Sink& out) : out_(out) {}
  // A block up to the member its text goes in: `head` is the block's opening.
  void open(std::string_view head) {
    if (!first_) {
      out_.put(',');
    }
    first_ = false;
    out_.put(head);
  }
  // A tool_use block up to its input, which the caller writes next and closes with '}'. The id
  // and name are well-formed UTF-8 (the document's texts or made-up ASCII ids).
  void open_tool_use(std::string_view id, std::string_view name) {
    open(R"({"type":"tool_use","id":)");
    write_valid_text(out_, id);
    out_.put(R"(,"name":)");
    write_valid_text(out_, name);
    out_.put(R"(,"input":)");
  }
  json::Sink& out() { return out_; }

 protected:
  json::Sink& out_;

 private:
  bool first_ = true;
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
  // The members' indices in the order of their keys.
  explicit KeyOrder(std::span<const json::NodeMember> members) : KeyOrder(members.size()) {
    std::size_t* const d = data();
    for (std::size_t i = 0; i < n_; ++i) {
      d[i] = i;
    }
    sort([&](std::size_t i) { return members[i].key; });
  }
  std::size_t& operator[](std::size_t i) { return data()[i]; }
  const std::size_t* begin() const { return data(); }
  const std::size_t* end() const { return data() + n_; }
  // In the order of the keys `key_of(index)` (json::key_less), stably: the order the sorted
  // writers give an object's members.
  template <class KeyOf>
  void sort(const KeyOf& key_of) {
    std::size_t* const d = data();
    const auto less = [&](std::size_t a, std::size_t b) {
      return json::key_less(key_of(a), key_of(b));
    };
    if (n_ <= kInline) {
      insertion_sort(d, n_, less);
    } else {
      std::stable_sort(d, d + n_, less);
    }
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::size_t* data() { return n_ <= kInline ? inline_ : heap_.data(); }
  const std::size_t* data() const { return n_ <= kInline ? inline_ : heap_.data(); }
  std::size_t n_;
  std::size_t inline_[kInline];
  std::vector<std::size_t> heap_;
};

// clean_tool_schema's result, written from the schema: a root without "type" gains "type":
// "object" (and "properties": {} when it has none), and a "format": "uri" is removed with the
// object's last member taking its place (as json::remove_member leaves it), down through
// "properties" and "items".
inline void write_clean_schema(Out& out, const json::Node& schema, bool is_root) {
  if (!schema.is_object()) {
    out.node(schema);
    return;
  }
  // The members, then the added ones; a removed "format" takes the place of the last of them.
  // Looked at by index so that no list of them is made for every schema.
  struct Entry {
    std::string_view key;
    const json::Node* value;   // null for an added member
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
  if (string_is(schema, "format", "uri")) {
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

// The part types the tool-result media search takes for media.
enum class MediaTypes : std::uint8_t {
  Images,          // "image", "image_url", "input_image"
  ImagesAndFiles,  // those, "input_file" and "input_audio"
};

// The search's least length of a media text.
inline constexpr std::size_t kMediaTextBytes = 8192;
// A text the media search may find media in: one long enough for a data URL, or one holding
// JSON.
inline bool may_be_media_text(std::string_view s) {
  if (s.size() >= kMediaTextBytes) {
    return true;
  }
  const std::size_t first = s.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && (s[first] == '{' || s[first] == '[' || s[first] == '"');
}

// may_be_media_text of a document's string node, read from its text as read where the document
// keeps only that: its first byte that is not ' ', \t, \n or \r stands there as itself or as a
// one-letter escape (the writers escape nothing else that is ASCII but control characters).
inline bool may_be_media_text(const json::Node& s) {
  std::string_view read;
  if (s.spelling() != json::Spelling::OnlyAsRead || !s.written(read)) {
    return may_be_media_text(s.string());
  }
  if (s.string_size() >= kMediaTextBytes) {
    return true;
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    const char c = read[i];
    if (c == ' ') {
      continue;
    }
    if (c != '\\') {
      return c == '{' || c == '[';
    }
    const char letter = read[i + 1];
    if (letter != 't' && letter != 'n' && letter != 'r') {
      return letter == '"';
    }
    ++i;
  }
  return false;
}

// False only where the tool-result media search finds no media in `node`: it looks where that
// search looks (the elements of arrays, the "content" of objects, texts that may hold JSON) and
// answers true for anything that could be media there (objects of the `types` or holding an
// "image_url"), leaving the decision to the search.
inline bool may_carry_media(const json::Node& node, MediaTypes types, int depth = 0) {
  // The search's own depth limit.
  constexpr int kMediaDepth = 32;
  if (depth > kMediaDepth) {
    return false;
  }
  switch (node.kind()) {
    case json::Kind::Object: {
      if (const json::Node* type = node.find("type")) {
        if (type->is_string()) {
          const std::string_view t = type->string();
          if (t == "image" || t == "image_url" || t == "input_image") {
            return true;
          }
          if (types == MediaTypes::ImagesAndFiles && (t == "input_file" || t == "input_audio")) {
            return true;
          }
        }
      } else if (node.find("image_url") != nullptr) {
        return true;
      }
      const json::Node* content = node.find("content");
      return content != nullptr && may_carry_media(*content, types, depth + 1);
    }
    case json::Kind::Array:
      for (const json::Node& item : node.items()) {
        if (may_carry_media(item, types, depth + 1)) {
          return true;
        }
      }
      return false;
    case json::Kind::String:
      return may_be_media_text(node);
    default:
      return false;
  }
}

// The members decide_effort_plan (and requested_reasoning_effort) read: "model", "thinking" and
// "output_config", as a value.
inline json::Value effort_members(const json::Node& request) {
  json::Value v = json::object_with_room(3);
  for (const std::string_view key : {"model", "thinking", "output_config"}) {
    if (const json::Node* n = request.find(key)) {
      json::append_member(v, key, json::to_value(*n));
    }
  }
  return v;
}

// The text of an Anthropic message written from an answer of `room` bytes: a large answer's
// room is reserved at once (a small one grows as it is written) and what is left over given
// back at the end.
inline void reserve_message_room(std::string& text, std::size_t room) {
  if (room >= 16 * 1024) {
    text.reserve(room + room / 32 + 512);
  }
}
inline void trim_message_room(std::string& text, std::size_t room) {
  if (room >= 16 * 1024 && text.capacity() - text.size() > text.size() / 4) {
    text.shrink_to_fit();
  }
}

// The start of an Anthropic message written from an answer, up to its first content block.
inline void write_message_head(json::Sink& out, std::string_view id) {
  out.put(R"({"id":)");
  write_valid_text(out, id);
  out.put(R"(,"type":"message","role":"assistant","content":[)");
}

// The end of an Anthropic message written from an answer, after its last content block: the
// content array closed, the model (`model` in place of the upstream's when given), the stop
// reason (null for none) and the stop sequence, up to the usage object the caller writes next.
inline void write_message_end(json::Sink& out, const std::optional<std::string>& model,
                              std::string_view upstream_model,
                              std::optional<std::string_view> stop_reason) {
  out.put(R"(],"model":)");
  if (model) {
    json::write_string(out, *model);
  } else {
    write_valid_text(out, upstream_model);
  }
  out.put(R"(,"stop_reason":)");
  if (stop_reason) {
    write_valid_text(out, *stop_reason);
  } else {
    out.put("null");
  }
  out.put(R"(,"stop_sequence":null,"usage":)");
}

// Every kind `from` counted, added to `into` as often.
inline void add_dropped(DropTally& into, const DropTally& from) {
  for (const auto& [kind, count] : from.kinds) {
    for (std::size_t i = 0; i < count; ++i) {
      into.add(kind);
    }
  }
}

}  // namespace tallowby::proxy::converters::one_pass
