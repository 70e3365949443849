#pragma once
// Pull reader over JSON text: one pass, no intermediate tokens, exact failure
// messages with the line and byte column where the reader stood. `json::parse`
// is built on it; record readers drive it directly (peek, read a key, read a
// typed value, skip an unnamed member) so that they never build a whole value.
//
// Every reading call returns false on failure; the failure is then held in
// `error()` and the reader must not be used further.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_scan.hpp"
#include "core/unicode.hpp"

namespace tallowby::json {

class DocumentBuilder;
class Node;
enum class Spelling : std::uint8_t;

// Line from 1; column in bytes from the start of the line (0 before the first
// byte of a line, 1 after it).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class NumberKind : std::uint8_t { Unsigned, Signed, Float };

// A JSON number as read: a non-negative integer is Unsigned, a negative one
// Signed, anything with a fraction or exponent (or too large for 64 bits, or
// the text -0) is Float.
struct Number {
  NumberKind kind = NumberKind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// What stands next in the text, judged from its first byte after white space.
enum class Next : std::uint8_t {
  End,        // no more text
  Null,       // 'n'
  True,       // 't'
  False,      // 'f'
  Number,     // '-' or a digit
  String,     // '"'
  Array,      // '['
  Object,     // '{'
  ArrayEnd,   // ']'
  ObjectEnd,  // '}'
  Comma,      // ','
  Colon,      // ':'
  Other,      // anything else
};


class Reader {
 public:
  explicit Reader(std::string_view text) noexcept;
  ~Reader();

  // The text is known to be well-formed UTF-8 (the caller checked or decoded it): strings are
  // not checked again. Any other text must not be read this way.
  void text_is_utf8() { utf8_known_ = true; }
  // A document's long strings whose escapes are all the writers' own are kept as their text as
  // read (json::Spelling::OnlyAsRead), where the text is known to be UTF-8.
  void long_strings_as_read() { long_as_read_ = true; }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space (space, tab, line feed, carriage return; not a BOM) and
  // classifies the next byte.
  Next peek();

  // Scalars. Each expects the value to start at the next non-white-space byte;
  // anything else fails as the generic value reader would ("expected value",
  // "EOF while parsing a value").
  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_bool(bool& out);
  [[nodiscard]] bool read_number(Number& out);
  // Replaces `out` with the unescaped text. Text must be valid UTF-8.
  [[nodiscard]] bool read_string(std::string& out);

  // A whole value of any kind, built as a json::Value (duplicate keys keep the
  // first position and the last value).
  [[nodiscard]] bool read_value(Value& out);
  // Reads and validates a whole value without keeping it.
  [[nodiscard]] bool skip_value();
  // A whole value of any kind into a compact document (core/json_doc.hpp); Document::parse
  // drives it.
  [[nodiscard]] bool read_node(DocumentBuilder& builder, Node& out);

  // Arrays: begin_array(), then next_element(more) before each element; when
  // `more` is false the reader stands at `]` and end_array() closes it.
  // end_array() may also be called early (a fixed-length record): a further
  // element then fails with "trailing characters".
  [[nodiscard]] bool begin_array();
  [[nodiscard]] bool next_element(bool& more);
  [[nodiscard]] bool end_array();

  // Objects: begin_object(), then next_key(key, more) before each member
  // (reads the key only), read_colon(), the member's value; when `more` is
  // false the reader stands at `}` and end_object() closes it.
  [[nodiscard]] bool begin_object();
  [[nodiscard]] bool next_key(std::string& key, bool& more);
  [[nodiscard]] bool read_colon();
  [[nodiscard]] bool end_object();

  // After the document: only white space may follow ("trailing characters").
  [[nodiscard]] bool finish();

  // Where the reader stands (after the last byte it consumed), and the
  // position of the next byte.
  Position position() const { return position_of(pos_); }
  Position peek_position() const { return position_of(pos_ < size_ ? pos_ + 1 : size_); }
  std::size_t offset() const { return pos_; }
  int depth() const { return depth_; }

  // Records a failure of the caller's own (e.g. a record's "missing field")
  // at position() or at peek_position(); both return false.
  bool fail(std::string message);
  bool fail_at_peek(std::string message);

  const ParseError& error() const { return error_; }
  ParseError take_error() { return std::move(error_); }

 private:
  using Members = std::vector<std::pair<std::string, Value>>;
  // One array or object being built by read_value: its elements or members so
  // far, and once an object has grown large, an open-addressing table of member
  // index + 1 by key hash. The value itself is allocated once, at its end, with
  // its final size.
  struct Level {
    Members members;
    std::vector<Value> items;
    std::vector<std::uint32_t> slots;
  };
  // The levels and the scratch of the reader that ran last on this thread, so that a run of
  // small documents (stream events, request bodies) reuses their room.
  struct Spare;
  static Spare& spare();
  Level& level_at(int depth);

  Position position_of(std::size_t index) const;
  void skip_ws();
  bool fail_at(std::size_t index, const char* message);
  bool fail_here(const char* message) { return fail_at(pos_, message); }
  bool fail_peek(const char* message) { return fail_at(pos_ < size_ ? pos_ + 1 : size_, message); }
  bool expect_value_start(char c);
  bool ident(const char* rest);
  bool enter(char open);
  // Out: std::string (the text assigned), std::string_view (a view into the text, or into
  // text_scratch_ for a string with escapes) or void (validated only). With `from`, the bytes
  // before it are known to be plain ASCII, and reading goes on from there.
  template <class Out>
  bool scan_string(Out* out, const unsigned char* from = nullptr);
  bool key_start(bool& more);
  void string_node(DocumentBuilder& b, Node& n, std::string_view text, Spelling spelling,
                   std::size_t extra);
  // read_node's parts: an element or member value at a cursor, a string value after its opening
  // quote, a number, an array or object at its bracket.
  bool node_value(DocumentBuilder& b, Node& out, const unsigned char*& p,
                  const unsigned char* base, const unsigned char* end, bool known);
  bool string_value_node(DocumentBuilder& b, Node& out);
  bool number_node(Node& out);
  bool array_node(DocumentBuilder& b, Node& out);
  bool object_node(DocumentBuilder& b, Node& out);
  bool escape(char* o, std::size_t& n);
  char* scratch_room(std::size_t used, std::size_t n);
  bool hex4(std::uint32_t& out);
  bool read_array_value(Value& out);
  bool read_object_value(Value& out);
  Value* member_slot(Level& level, std::string& key);
  static void rehash(Level& level, std::size_t buckets);
  bool float_from_text(std::size_t start, bool positive, double& out);

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Per nesting level: no element/member has been read yet (pull interface).
  std::bitset<kMaxDepth + 2> first_;
  // Per nesting level: the container being built by read_value. Members are
  // collected in a plain vector first so that growing never copies keys.
  std::vector<Level> levels_;
  std::string key_scratch_;
  // Unescaped text of a string with escapes (scratch_size_ bytes of room), copied out once
  // complete.
  std::unique_ptr<char[]> text_scratch_;
  std::size_t scratch_size_ = 0;
  ParseError error_;
  bool utf8_known_ = false;
  bool long_as_read_ = false;
};

// Reads the object at `r` member by member: `member(key)` stands at each member's value, reads
// or skips it (and may take the key), and returns false to stop. True once the object is closed.
template <class Member>
bool read_object(Reader& r, Member&& member) {
  if (!r.begin_object()) {
    return false;
  }
  std::string key;
  for (;;) {
    bool more = false;
    if (!r.next_key(key, more)) {
      return false;
    }
    if (!more) {
      return r.end_object();
    }
    if (!r.read_colon() || !member(key)) {
      return false;
    }
  }
}

// Reads the array at `r` element by element: `element()` stands at each element, reads or skips
// it, and returns false to stop. True once the array is closed.
template <class Element>
bool read_array(Reader& r, Element&& element) {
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
    if (!element()) {
      return false;
    }
  }
}

}  // namespace tallowby::json
