#include "proxy/converters/chat_stream_chunk.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::converters {
namespace {

std::optional<std::string_view> string_member(const json::Value& o, std::string_view key) {
  const std::string* s = json::find_string(o, key);
  return s != nullptr ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The pull reader over the text as the chunk readers use it: json::Reader, with the key it
// read and each string value given as a view.
class FullReader {
 public:
  FullReader(std::string_view text, std::string& key) : r_(text), key_(key) {}
  bool unsure() const { return false; }
  json::Next peek() { return r_.peek(); }
  bool skip_value() { return r_.skip_value(); }
  bool read_null() { return r_.read_null(); }
  bool read_number(json::Number& n) { return r_.read_number(n); }
  // A string value into `room`, viewed by `out`.
  bool read_text(std::string& room, std::string_view& out) {
    if (!r_.read_string(room)) {
      return false;
    }
    out = room;
    return true;
  }
  bool read_owned_text(std::string& out) { return r_.read_string(out); }
  bool begin_object() { return r_.begin_object(); }
  bool next_key(bool& more) { return r_.next_key(key_, more); }
  std::string_view key() const { return key_; }
  bool read_colon() { return r_.read_colon(); }
  bool end_object() { return r_.end_object(); }
  bool begin_array() { return r_.begin_array(); }
  bool next_element(bool& more) { return r_.next_element(more); }
  bool end_array() { return r_.end_array(); }
  bool finish() { return r_.finish(); }
  std::size_t offset() const { return r_.offset(); }
  // Whether the last string read is written_as_read: not known here.
  signed char last_as_read() const { return -1; }

 private:
  json::Reader r_;
  std::string& key_;
};

// The byte each two-byte escape stands for, by the byte after the backslash; 0 for the rest.
struct ChunkEscapeTable {
  char of[256];
  constexpr ChunkEscapeTable() : of() {
    of[static_cast<unsigned char>('"')] = '"';
    of[static_cast<unsigned char>('\\')] = '\\';
    of[static_cast<unsigned char>('/')] = '/';
    of[static_cast<unsigned char>('b')] = '\b';
    of[static_cast<unsigned char>('f')] = '\f';
    of[static_cast<unsigned char>('n')] = '\n';
    of[static_cast<unsigned char>('r')] = '\r';
    of[static_cast<unsigned char>('t')] = '\t';
  }
};
inline constexpr ChunkEscapeTable kChunkEscapes{};

// The same reader for the JSON that streamed chunks are made of, read in place: strings
// without \u escapes (views into the text unless they hold an escape), integers, the three
// literals, nesting to a modest depth. At anything else, or at a fault, it fails and says it
// is unsure: the chunk is then read again with json::Reader, which decides. What it accepts is
// valid JSON read as json::Reader reads it, so a chunk it reads to the end needs no second look.
class InPlaceReader {
 public:
  InPlaceReader(std::string_view text, std::string& key_room, std::size_t at = 0)
      : begin_(text.data()),
        p_(text.data() + at),
        end_(text.data() + text.size()),
        key_room_(key_room) {}
  bool unsure() const { return unsure_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // Whether the last string read is written_as_read: it held no \/ (a \u leaves it unread).
  signed char last_as_read() const { return slash_ ? 0 : 1; }

  json::Next peek() {
    skip_ws();
    if (p_ == end_) {
      return json::Next::End;
    }
    switch (*p_) {
      case 'n':
        return json::Next::Null;
      case 't':
        return json::Next::True;
      case 'f':
        return json::Next::False;
      case '"':
        return json::Next::String;
      case '[':
        return json::Next::Array;
      case '{':
        return json::Next::Object;
      case ']':
        return json::Next::ArrayEnd;
      case '}':
        return json::Next::ObjectEnd;
      case ',':
        return json::Next::Comma;
      case ':':
        return json::Next::Colon;
      default:
        return *p_ == '-' || is_digit(*p_) ? json::Next::Number : json::Next::Other;
    }
  }

  bool skip_value() {
    switch (peek()) {
      case json::Next::String:
        ++p_;
        return string_body(nullptr, nullptr);
      case json::Next::Null:
        return literal("null");
      case json::Next::True:
        return literal("true");
      case json::Next::False:
        return literal("false");
      case json::Next::Number: {
        json::Number n;
        return read_number(n);
      }
      case json::Next::Array: {
        if (!begin_array()) {
          return false;
        }
        for (bool more = true;;) {
          if (!next_element(more)) {
            return false;
          }
          if (!more) {
            return end_array();
          }
          if (!skip_value()) {
            return false;
          }
        }
      }
      case json::Next::Object: {
        if (!begin_object()) {
          return false;
        }
        for (bool more = true;;) {
          if (!next_key(more)) {
            return false;
          }
          if (!more) {
            return end_object();
          }
          if (!read_colon() || !skip_value()) {
            return false;
          }
        }
      }
      default:
        return unsure_here();
    }
  }

  bool read_null() { return peek() == json::Next::Null ? literal("null") : unsure_here(); }

  // Integers only; a fraction, an exponent, -0 or a value past 64 bits is left to json::Reader.
  bool read_number(json::Number& out) {
    if (peek() != json::Next::Number) {
      return unsure_here();
    }
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
    }
    if (p_ == end_ || !is_digit(*p_) || (*p_ == '0' && p_ + 1 != end_ && is_digit(p_[1]))) {
      return unsure_here();
    }
    std::uint64_t n = 0;
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return unsure_here();
      }
      n = n * 10 + digit;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
      return unsure_here();
    }
    if (!negative) {
      out.kind = json::NumberKind::Unsigned;
      out.u = n;
      return true;
    }
    if (n == 0 || n > std::uint64_t{1} << 62) {
      return unsure_here();
    }
    out.kind = json::NumberKind::Signed;
    out.i = -static_cast<std::int64_t>(n);
    return true;
  }

  bool read_text(std::string& room, std::string_view& out) {
    if (peek() != json::Next::String) {
      return unsure_here();
    }
    ++p_;
    return string_body(&room, &out);
  }
  // The rest of a string whose opening quote was just read (the reader stands after it).
  bool read_text_body(std::string& room, std::string_view& out, const char* first = nullptr) {
    return string_body(&room, &out, first);
  }
  bool read_owned_text(std::string& out) {
    std::string_view view;
    if (!read_text(out, view)) {
      return false;
    }
    if (view.data() != out.data()) {
      out.assign(view);
    }
    return true;
  }

  bool begin_object() { return enter('{'); }
  bool next_key(bool& more) {
    if (!next_member('}', more) || !more) {
      return !unsure_;
    }
    if (*p_ != '"') {
      return unsure_here();
    }
    ++p_;
    return string_body(&key_room_, &key_);
  }
  std::string_view key() const { return key_; }
  bool read_colon() {
    skip_ws();
    if (p_ == end_ || *p_ != ':') {
      return unsure_here();
    }
    ++p_;
    return true;
  }
  bool end_object() { return leave('}'); }
  bool begin_array() { return enter('['); }
  bool next_element(bool& more) {
    if (!next_member(']', more)) {
      return false;
    }
    return !more || *p_ != ']' || unsure_here();
  }
  bool end_array() { return leave(']'); }
  bool finish() {
    skip_ws();
    return p_ == end_ || unsure_here();
  }

 private:
  static constexpr int kDepth = 32;

  static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
  bool unsure_here() {
    unsure_ = true;
    return false;
  }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return unsure_here();
    }
    p_ += word.size();
    return true;
  }
  bool enter(char open) {
    skip_ws();
    if (p_ == end_ || *p_ != open || depth_ + 1 >= kDepth) {
      return unsure_here();
    }
    ++p_;
    first_[++depth_] = true;
    return true;
  }
  bool leave(char close) {
    skip_ws();
    if (p_ == end_ || *p_ != close) {
      return unsure_here();
    }
    ++p_;
    --depth_;
    return true;
  }
  // Before a member or element: `more` false at the closing bracket; else past its comma.
  bool next_member(char close, bool& more) {
    skip_ws();
    if (p_ == end_) {
      return unsure_here();
    }
    if (*p_ == close) {
      more = false;
      return true;
    }
    if (first_[depth_]) {
      first_[depth_] = false;
    } else {
      if (*p_ != ',') {
        return unsure_here();
      }
      ++p_;
      skip_ws();
      if (p_ == end_) {
        return unsure_here();
      }
    }
    more = true;
    return true;
  }
  // The rest of a string after its opening quote. With `out`, the text: a view into the chunk,
  // or, when it holds escapes, into `room`. `first` is the string's first '"', '\\', control or
  // non-ASCII byte when the caller has already looked for it.
  bool string_body(std::string* room, std::string_view* out, const char* first = nullptr) {
    const char* run = p_;  // the bytes since the last escape
    bool escaped = false;
    slash_ = false;
    const auto next_special = [this] {
      p_ = reinterpret_cast<const char*>(
          json::special_run_end(reinterpret_cast<const unsigned char*>(p_),
                                reinterpret_cast<const unsigned char*>(end_)));
    };
    if (first != nullptr) {
      p_ = first;
    } else {
      next_special();
    }
    for (;;) {
      if (p_ == end_) {
        return unsure_here();
      }
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out != nullptr) {
          if (escaped) {
            room->append(run, static_cast<std::size_t>(p_ - run));
            *out = *room;
          } else {
            *out = std::string_view(run, static_cast<std::size_t>(p_ - run));
          }
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) {
          return unsure_here();
        }
        const char decoded = kChunkEscapes.of[static_cast<unsigned char>(p_[1])];
        if (decoded == 0) {  // \u, or not an escape
          return unsure_here();
        }
        slash_ = slash_ || decoded == '/';
        if (out != nullptr) {
          if (!escaped) {
            room->clear();
            escaped = true;
          }
          room->append(run, static_cast<std::size_t>(p_ - run));
          room->push_back(decoded);
        }
        p_ += 2;
        run = p_;
      } else if (c < 0x20) {
        return unsure_here();
      } else {
        // Characters of other scripts come in runs, split by single spaces or marks: those are
        // stepped over here, and two ASCII bytes in a row (or a special one) go back to the
        // block search.
        const auto* q = reinterpret_cast<const unsigned char*>(p_);
        const auto* const e = reinterpret_cast<const unsigned char*>(end_);
        for (;;) {
          const std::size_t n = json::utf8_sequence_at(q, e);
          if (n == 0) {
            p_ = reinterpret_cast<const char*>(q);
            return unsure_here();
          }
          q += n;
          if (e - q < 2) {
            break;
          }
          if (q[0] >= 0x80) {
            continue;
          }
          if (q[1] < 0x80 || !json::kPlain.plain[q[0]]) {
            break;
          }
          ++q;
        }
        p_ = reinterpret_cast<const char*>(q);
      }
      next_special();
    }
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string& key_room_;
  std::string_view key_;
  int depth_ = 0;
  std::array<bool, kDepth> first_{};
  bool unsure_ = false;
  bool slash_ = false;  // the last string read held a \/
};

// A member read once per object: a repeated one (the last value would win) is left to the
// whole parse.
bool first_time(unsigned& seen, unsigned bit) {
  if ((seen & bit) != 0) {
    return false;
  }
  seen |= bit;
  return true;
}

// A string member, kept; any other value is read past and leaves the member absent.
template <class R>
bool read_text(R& r, std::string& into, std::optional<std::string_view>& out) {
  if (r.peek() != json::Next::String) {
    return r.skip_value();
  }
  std::string_view text;
  if (!r.read_text(into, text)) {
    return false;
  }
  out = text;
  return true;
}

// A string or null; any other value makes the chunk not plain. A string's place goes to
// `at`/`end`.
template <class R>
bool read_text_or_null(R& r, std::string& into, std::optional<std::string_view>& out,
                       std::size_t& at, std::size_t& end, signed char& as_read) {
  const json::Next next = r.peek();
  if (next == json::Next::Null) {
    return r.read_null();
  }
  const std::size_t open = r.offset();
  if (next != json::Next::String || !read_text(r, into, out)) {
    return false;
  }
  at = open + 1;
  end = r.offset() - 1;
  as_read = r.last_as_read();
  return true;
}

// A string member kept in `out`; any other value is read past.
template <class R>
bool read_owned_text(R& r, std::optional<std::string>& out) {
  if (r.peek() != json::Next::String) {
    return r.skip_value();
  }
  out.emplace();
  return r.read_owned_text(*out);
}

// A non-negative integer kept in `out`; any other value is read past.
template <class R>
bool read_index(R& r, std::optional<std::uint64_t>& out) {
  if (r.peek() != json::Next::Number) {
    return r.skip_value();
  }
  json::Number n;
  if (!r.read_number(n)) {
    return false;
  }
  if (n.kind == json::NumberKind::Unsigned) {
    out = n.u;
  }
  return true;
}

// Reads the object at `r` member by member: with each member's name in r.key(), `member()`
// reads its value and says whether the chunk can still be read here.
template <class R, class Member>
bool read_members(R& r, Member member) {
  if (!r.begin_object()) {
    return false;
  }
  for (;;) {
    bool more = false;
    if (!r.next_key(more)) {
      return false;
    }
    if (!more) {
      return r.end_object();
    }
    if (!r.read_colon() || !member(r.key())) {
      return false;
    }
  }
}

// `place`, when set, takes the place of an arguments string.
template <class R>
bool read_function(R& r, ChatToolCallDelta& call, ChatChunkScratch::Place* place) {
  unsigned seen = 0;
  return read_members(r, [&](std::string_view key) {
    if (key == "name") {
      return first_time(seen, 1) && read_owned_text(r, call.name);
    }
    if (key == "arguments") {
      if (!first_time(seen, 2)) {
        return false;
      }
      const bool text = r.peek() == json::Next::String;
      const std::size_t open = r.offset();
      if (!read_owned_text(r, call.arguments)) {
        return false;
      }
      if (text && place != nullptr) {
        *place = {open + 1, r.offset() - 1, r.last_as_read()};
      }
      return true;
    }
    return r.skip_value();
  });
}

template <class R>
bool read_tool_call(R& r, ChatToolCallDelta& call, ChatChunkScratch::Place* place) {
  if (r.peek() != json::Next::Object) {
    return false;
  }
  unsigned seen = 0;
  return read_members(r, [&](std::string_view key) {
    if (key == "index") {
      return first_time(seen, 1) && read_index(r, call.index);
    }
    if (key == "id") {
      return first_time(seen, 2) && read_owned_text(r, call.id);
    }
    if (key == "function") {
      return first_time(seen, 4) &&
             (r.peek() == json::Next::Object ? read_function(r, call, place) : r.skip_value());
    }
    if (key == "extra_content") {
      return false;
    }
    return r.skip_value();
  });
}

template <class R>
bool read_tool_calls(R& r, ChatChunk& out, ChatChunkScratch& s) {
  if (r.peek() != json::Next::Array) {
    return r.skip_value();
  }
  out.has_tool_calls = true;
  if (!r.begin_array()) {
    return false;
  }
  for (;;) {
    bool more = false;
    if (!r.next_element(more)) {
      return false;
    }
    if (!more) {
      return r.end_array();
    }
    ChatChunkScratch::Place* place = out.tool_calls.empty() ? &s.arguments_place : nullptr;
    if (!read_tool_call(r, out.tool_calls.emplace_back(), place)) {
      return false;
    }
  }
}

template <class R>
bool read_delta(R& r, ChatChunk& out, ChatChunkScratch& s) {
  unsigned seen = 0;
  return read_members(r, [&](std::string_view key) {
    if (key == "content") {
      if (!first_time(seen, 1)) {
        return false;
      }
      return read_text_or_null(r, s.content, out.content, s.content_at, s.content_end,
                               s.content_as_read);
    }
    if (key == "reasoning_content") {
      ChatChunkScratch::Place& p = s.reasoning_content_place;
      return first_time(seen, 2) &&
             read_text_or_null(r, s.reasoning_content, out.reasoning_content, p.at, p.end,
                               p.as_read);
    }
    if (key == "reasoning") {
      ChatChunkScratch::Place& p = s.reasoning_place;
      return first_time(seen, 4) &&
             read_text_or_null(r, s.reasoning, out.reasoning, p.at, p.end, p.as_read);
    }
    if (key == "tool_calls") {
      return first_time(seen, 8) && read_tool_calls(r, out, s);
    }
    if (key.starts_with("reasoning")) {
      // Other reasoning forms (text, details) are read from the tree.
      return false;
    }
    return r.skip_value();
  });
}

template <class R>
bool read_choice(R& r, ChatChunk& out, ChatChunkScratch& s) {
  out.first_choice_object = true;
  unsigned seen = 0;
  return read_members(r, [&](std::string_view key) {
    if (key == "delta") {
      const json::Next next = r.peek();
      return first_time(seen, 1) &&
             (next == json::Next::Null ? r.read_null()
                                       : next == json::Next::Object && read_delta(r, out, s));
    }
    if (key == "finish_reason") {
      return first_time(seen, 2) && read_text(r, s.finish_reason, out.finish_reason);
    }
    return r.skip_value();
  });
}

template <class R>
bool read_choices(R& r, ChatChunk& out, ChatChunkScratch& s) {
  if (r.peek() != json::Next::Array) {
    return r.skip_value();
  }
  bool more = false;
  if (!r.begin_array() || !r.next_element(more)) {
    return false;
  }
  if (!more) {
    return r.end_array();
  }
  out.has_choices = true;
  if (r.peek() != json::Next::Object || !read_choice(r, out, s)) {
    return false;
  }
  for (;;) {
    if (!r.next_element(more)) {
      return false;
    }
    if (!more) {
      return r.end_array();
    }
    if (!r.skip_value()) {
      return false;
    }
  }
}

// Empties `out` for the next chunk, keeping its list and the room of its list (its entries go
// unless `keep_calls`), and forgets the places of the last chunk's strings.
void reset_chunk(ChatChunk& out, ChatChunkScratch& s, bool keep_calls = false) {
  if (!keep_calls) {
    out.tool_calls.clear();
  }
  // Member by member: the list stays where it is.
  out.id.reset();
  out.model.reset();
  out.created.reset();
  out.has_choices = out.first_choice_object = out.has_tool_calls = false;
  out.reasoning_content.reset();
  out.reasoning.reset();
  out.content.reset();
  out.finish_reason.reset();
  s.content_at = s.content_end = 0;
  s.content_as_read = -1;
  s.reasoning_content_place = s.reasoning_place = s.arguments_place = {};
}

template <class R>
bool read_chunk(R& r, ChatChunk& out, ChatChunkScratch& s) {
  reset_chunk(out, s);
  if (r.peek() != json::Next::Object) {
    return false;
  }
  unsigned seen = 0;
  return read_members(r,
                      [&](std::string_view key) {
                        if (key == "id") {
                          return first_time(seen, 1) && read_text(r, s.id, out.id);
                        }
                        if (key == "model") {
                          return first_time(seen, 2) && read_text(r, s.model, out.model);
                        }
                        if (key == "created") {
                          return first_time(seen, 4) && read_index(r, out.created);
                        }
                        if (key == "choices") {
                          return first_time(seen, 8) && read_choices(r, out, s);
                        }
                        if (key == "usage") {
                          return r.peek() == json::Next::Null && r.read_null();
                        }
                        if (key == "error") {
                          return false;
                        }
                        return r.skip_value();
                      }) &&
         r.finish();
}

}  // namespace

ChatChunk chat_chunk_of(const json::Value& chunk) {
  ChatChunk out;
  if (!chunk.is_object()) {
    return out;
  }
  out.id = string_member(chunk, "id");
  out.model = string_member(chunk, "model");
  out.created = json::find_unsigned(chunk, "created");
  const json::Value* choices = json::find_array(chunk, "choices");
  out.has_choices = choices != nullptr && !choices->empty();
  if (!out.has_choices || !(*choices)[0].is_object()) {
    return out;
  }
  const json::Value& choice = (*choices)[0];
  out.first_choice_object = true;
  out.finish_reason = string_member(choice, "finish_reason");
  if (const json::Value* delta = json::find_object(choice, "delta")) {
    out.reasoning_content = string_member(*delta, "reasoning_content");
    out.reasoning = string_member(*delta, "reasoning");
    out.content = string_member(*delta, "content");
    if (const json::Value* calls = json::find_array(*delta, "tool_calls")) {
      out.has_tool_calls = true;
      out.tool_calls.reserve(calls->size());
      for (const auto& entry : *calls) {
        ChatToolCallDelta& call = out.tool_calls.emplace_back();
        call.entry = &entry;
        call.index = json::find_unsigned(entry, "index");
        if (const std::string* id = json::find_string(entry, "id")) {
          call.id = *id;
        }
        if (const json::Value* f = json::find_object(entry, "function")) {
          if (const std::string* name = json::find_string(*f, "name")) {
            call.name = *name;
          }
          if (const std::string* args = json::find_string(*f, "arguments")) {
            call.arguments = *args;
          }
        }
      }
    }
  }
  return out;
}

namespace {

using Varying = ChatChunkScratch::Varying;

// The chunk as `shape` with another string, when it is one: `out` then holds it.
bool read_as_shape(std::string_view text, const ChatChunkScratch::Shape& shape, ChatChunk& out,
                   ChatChunkScratch& s) {
  if (text.size() < shape.head.size() + shape.tail.size() || !text.starts_with(shape.head) ||
      !text.ends_with(shape.tail)) {
    return false;
  }
  // The one tool call keeps its arguments' room from chunk to chunk.
  ChatToolCallDelta* call = nullptr;
  if (shape.varying == Varying::Arguments) {
    if (out.tool_calls.empty()) {
      out.tool_calls.emplace_back();
    }
    out.tool_calls.resize(1);
    call = &out.tool_calls.front();
    call->id.reset();
    call->name.reset();
    call->entry = nullptr;
    if (!call->arguments) {
      call->arguments.emplace();
    }
  }
  std::string& room = call != nullptr ? *call->arguments
                      : shape.varying == Varying::Content          ? s.content
                      : shape.varying == Varying::ReasoningContent ? s.reasoning_content
                                                                   : s.reasoning;
  const std::size_t at = shape.head.size();
  const std::size_t end = text.size() - shape.tail.size();
  std::size_t close = 0;
  bool as_read_ = false;
  const auto string = read_string_at(text, at, room, close, &as_read_);
  if (!string || close != end) {
    return false;
  }
  const signed char as_read = as_read_ ? 1 : 0;
  reset_chunk(out, s, call != nullptr);
  // Views into the shape's own texts.
  out.id = shape.id;
  out.model = shape.model;
  out.created = shape.created;
  out.has_choices = out.first_choice_object = true;
  switch (shape.varying) {
    case Varying::Content:
      out.content = string;
      s.content_at = at;
      s.content_end = end;
      s.content_as_read = as_read;
      break;
    case Varying::ReasoningContent:
      out.reasoning_content = string;
      s.reasoning_content_place = {at, end, as_read};
      break;
    case Varying::Reasoning:
      out.reasoning = string;
      s.reasoning_place = {at, end, as_read};
      break;
    case Varying::Arguments:
      if (string->data() != room.data()) {
        room.assign(*string);
      }
      call->index = shape.call_index;
      out.has_tool_calls = true;
      s.arguments_place = {at, end, as_read};
      break;
  }
  return true;
}

bool read_as_a_shape(std::string_view text, ChatChunk& out, ChatChunkScratch& s) {
  for (const ChatChunkScratch::Shape& shape : s.shapes) {
    if (read_as_shape(text, shape, out, s)) {
      return true;
    }
  }
  return false;
}

// Keeps a plain chunk's shape when it has one text that is not null: its content, its
// reasoning, or the arguments of its one tool call, which has nothing else but an index.
void keep_shape(std::string_view text, const ChatChunk& c, ChatChunkScratch& s) {
  if (!c.first_choice_object || c.finish_reason) {
    return;
  }
  const int texts = (c.content ? 1 : 0) + (c.reasoning_content ? 1 : 0) + (c.reasoning ? 1 : 0) +
                    (c.has_tool_calls ? 1 : 0);
  if (texts != 1) {
    return;
  }
  Varying varying = Varying::Content;
  ChatChunkScratch::Place place{s.content_at, s.content_end, s.content_as_read};
  if (c.reasoning_content) {
    varying = Varying::ReasoningContent;
    place = s.reasoning_content_place;
  } else if (c.reasoning) {
    varying = Varying::Reasoning;
    place = s.reasoning_place;
  } else if (c.has_tool_calls) {
    if (c.tool_calls.size() != 1 || !c.tool_calls[0].arguments || c.tool_calls[0].id ||
        c.tool_calls[0].name) {
      return;
    }
    varying = Varying::Arguments;
    place = s.arguments_place;
  }
  if (place.at == 0 || place.end < place.at || place.end >= text.size() ||
      text.size() - (place.end - place.at) > ChatChunkScratch::kShapeBytes) {
    return;
  }
  // The oldest shape gives way once all slots are used.
  ChatChunkScratch::Shape* slot = nullptr;
  if (s.shapes.size() < ChatChunkScratch::kShapes) {
    s.shapes.reserve(ChatChunkScratch::kShapes);
    slot = &s.shapes.emplace_back();
  } else {
    slot = &s.shapes[s.next_shape];
    s.next_shape = (s.next_shape + 1) % ChatChunkScratch::kShapes;
  }
  ChatChunkScratch::Shape& shape = *slot;
  shape.head.assign(text.substr(0, place.at));
  shape.tail.assign(text.substr(place.end));
  shape.varying = varying;
  shape.id = c.id ? std::optional<std::string>(*c.id) : std::nullopt;
  shape.model = c.model ? std::optional<std::string>(*c.model) : std::nullopt;
  shape.created = c.created;
  shape.call_index = c.has_tool_calls ? c.tool_calls[0].index : std::nullopt;
}

}  // namespace

std::optional<std::string_view> read_string_at(std::string_view text, std::size_t at,
                                               std::string& room, std::size_t& close,
                                               bool* as_read) {
  // Most strings hold no escape and no byte above 0x7F: their closing quote is the first special
  // byte.
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* const p = json::special_run_end(begin + at, end);
  if (p != end && *p == '"') {
    close = static_cast<std::size_t>(p - begin);
    if (as_read != nullptr) {
      *as_read = true;
    }
    return text.substr(at, close - at);
  }
  std::string key_room;  // no key is read
  InPlaceReader r(text, key_room, at);
  std::string_view string;
  if (!r.read_text_body(room, string, reinterpret_cast<const char*>(p))) {
    return std::nullopt;
  }
  close = r.offset() - 1;
  if (as_read != nullptr) {
    *as_read = r.last_as_read() == 1;
  }
  return string;
}

std::optional<std::string_view> quoted_in(std::string_view s, std::string_view text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  if (at <= begin || at + s.size() >= begin + text.size()) {
    return std::nullopt;
  }
  const std::string_view quoted(s.data() - 1, s.size() + 2);
  if (quoted.front() != '"' || quoted.back() != '"') {
    return std::nullopt;
  }
  return quoted;
}

std::optional<std::string_view> written_text_in(std::string_view s, std::string_view text,
                                                const ChatChunk& chunk,
                                                const ChatChunkScratch& scratch) {
  if (auto quoted = quoted_in(s, text)) {
    return quoted;
  }
  // Which of the chunk's strings `s` is (the very bytes, not an equal text).
  const auto is = [&](const auto& member) {
    return member && s.data() == member->data() && s.size() == member->size();
  };
  ChatChunkScratch::Place place;
  if (is(chunk.content)) {
    place = {scratch.content_at, scratch.content_end, scratch.content_as_read};
  } else if (is(chunk.reasoning_content)) {
    place = scratch.reasoning_content_place;
  } else if (is(chunk.reasoning)) {
    place = scratch.reasoning_place;
  } else if (!chunk.tool_calls.empty() && is(chunk.tool_calls.front().arguments)) {
    place = scratch.arguments_place;
  }
  if (place.at == 0 || place.end < place.at || place.end >= text.size()) {
    return std::nullopt;
  }
  const std::string_view quoted = text.substr(place.at - 1, place.end - place.at + 2);
  if (quoted.front() != '"' || quoted.back() != '"' || place.as_read == 0 ||
      (place.as_read < 0 && !written_as_read(quoted))) {
    return std::nullopt;
  }
  return quoted;
}

std::optional<std::string_view> read_string_between(std::string_view text, std::string_view head,
                                                    std::string_view tail, std::string& room) {
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) {
    return std::nullopt;
  }
  std::size_t close = 0;
  const auto string = read_string_at(text, head.size(), room, close);
  if (!string || close != text.size() - tail.size()) {
    return std::nullopt;
  }
  return string;
}

std::uint64_t white_space_run_after(std::uint64_t run, std::string_view text) {
  const auto ascii_space = [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); };
  // Most texts end in ASCII: the run is the ASCII white space after their last other byte.
  std::size_t end = text.size();
  while (end > 0 && ascii_space(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  if (end == 0) {
    return run + text.size();
  }
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) {
    return text.size() - end;
  }
  // A non-ASCII character may be white space: counted from the start.
  for (std::size_t i = 0; i < text.size();) {
    if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {
      run = ascii_space(b) ? run + 1 : 0;
      ++i;
      continue;
    }
    const auto c = core::decode_utf8(text, i);
    run = core::is_white_space(c.code_point) ? run + 1 : 0;
    i += c.len;
  }
  return run;
}

bool read_plain_chat_chunk(std::string_view text, ChatChunk& out, ChatChunkScratch& s) {
  if (read_as_a_shape(text, out, s)) {
    return true;
  }
  InPlaceReader in_place(text, s.key);
  if (read_chunk(in_place, out, s)) {
    keep_shape(text, out, s);
    return true;
  }
  if (!in_place.unsure()) {
    return false;
  }
  FullReader full(text, s.key);
  return read_chunk(full, out, s);
}

}  // namespace tallowby::proxy::converters
