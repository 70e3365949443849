#pragma once
// A compact, read-only JSON tree for bodies that are read, looked at and written out again:
// one arena per document, 16 bytes a value, strings and keys as views into the text read
// (those with escapes unescaped into the arena, but, when asked, for long ones whose escapes are
// all the writers' own: see Spelling::OnlyAsRead). A string also knows, where that costs its reader
// nothing to find out, what the writers write between its quotes (Node::written): the writers
// then copy that text rather than look at every byte again. Reading it is json::parse (the same
// messages, positions, depth limit and duplicate-key rule); writing it is json::dump_compact of the
// value json::parse gives (the same bytes). Every string and key of a document is well-formed UTF-8
// (the reader takes nothing else), which its writers rely on. json::to_value (core/json.hpp)
// makes a json::Value of any node when one is needed.
//
// The text a document was read from must outlive it. A string or container holds at most
// 2^32 - 1 bytes or values (bodies are held to far less before they are read).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.hpp"

namespace tallowby::json {

enum class Kind : std::uint8_t { Null, False, True, Unsigned, Signed, Float, String, Array, Object };

// What a string node knows of the text the writers write for it between its quotes.
enum class Spelling : std::uint8_t {
  Unknown,  // nothing: the writers escape the string
  Plain,    // nothing in the string needs an escape: the text is the string itself
  // The string was read from text whose escapes are all the writers' own (their short escapes,
  // \u00xx in lower case for the other control characters, nothing else escaped): the text is
  // that of the reader's input, which a record after the string's bytes points to (the node
  // holds how much longer it is than the string).
  AsRead,
  // As AsRead, for a long string of which the document keeps only that text: most long texts of
  // a request or answer are only written out again. Its unescaped text is made when asked for:
  // into the caller's room (Node::string(std::string&), Node::string_start), or once, kept by
  // the document, by Node::string().
  OnlyAsRead,
};

// What the document keeps of an OnlyAsRead string (in its arena): where its text as read starts
// and, once string() was asked for, the unescaped copy. The copies of a document are chained so
// that it can free them.
struct UnescapedOnDemand {
  const char* read;
  UnescapedOnDemand* next;
  mutable std::atomic<const char*> unescaped;
};

struct NodeMember;

// One value of a document. Copies are views: they stay valid as long as the document.
class Node {
 public:
  Node() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_boolean() const { return kind_ == Kind::False || kind_ == Kind::True; }
  bool is_number() const {
    return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float;
  }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Each answers for its own kind only.
  bool boolean() const { return kind_ == Kind::True; }
  std::uint64_t unsigned_value() const { return u_; }
  std::int64_t signed_value() const { return i_; }
  double float_value() const { return f_; }
  // The unescaped string. A const document may be read from several threads at once: for an
  // OnlyAsRead string the first call makes the copy, which every call gives from then on.
  std::string_view string() const {
    if (spelling_ == Spelling::OnlyAsRead) [[unlikely]] {
      return unescaped_on_demand();
    }
    return {chars_, size_};
  }
  // string(), made in `room` (its text replaced) when the document holds only the text as read;
  // else `room` is left alone. For readers that look at a long text once.
  std::string_view string(std::string& room) const;
  // At least the first min(n, string_size()) bytes of string() (all of it, where the document
  // holds it), made in `room` (of n bytes) when the document holds only the text as read. For
  // readers that look at the start of a text.
  std::string_view string_start(char* room, std::size_t n) const;
  // The size of string(), without making it.
  std::size_t string_size() const { return size_; }
  Spelling spelling() const { return spelling_; }
  // For a string: true, with `text` set, when the node knows what json::write_valid_string
  // writes between the quotes for string() without looking at it (see Spelling).
  bool written(std::string_view& text) const {
    if (spelling_ == Spelling::Plain) {
      text = string();
      return true;
    }
    if (spelling_ == Spelling::OnlyAsRead) {
      text = std::string_view(on_demand_->read, size_ + read_extra_);
      return true;
    }
    if (spelling_ == Spelling::AsRead) {
      // The record: where the text starts, unaligned after the string's bytes, then how much
      // longer it is when the node cannot count that.
      const char* at;
      std::memcpy(&at, chars_ + size_, sizeof at);
      std::size_t extra = read_extra_;
      if (extra == kLongExtra) {
        std::memcpy(&extra, chars_ + size_ + sizeof at, sizeof extra);
      }
      text = std::string_view(at, size_ + extra);
      return true;
    }
    return false;
  }

  // Elements of an array, members of an object (in document order; a repeated key stands
  // once, at its first place, with its last value); empty for any other kind.
  std::span<const Node> items() const {
    return kind_ == Kind::Array ? std::span<const Node>(items_, size_) : std::span<const Node>();
  }
  std::span<const NodeMember> members() const;
  // Elements or members; 0 for a scalar.
  std::size_t size() const { return kind_ == Kind::Array || kind_ == Kind::Object ? size_ : 0; }

  // The member `key` of an object; null for a missing member or a node that is not an object.
  const Node* find(std::string_view key) const;

 private:
  friend class DocumentBuilder;
  std::string_view unescaped_on_demand() const;

  Kind kind_ = Kind::Null;
  // Strings only (the kinds' bytes share the word, so a node stays 16 bytes).
  Spelling spelling_ = Spelling::Unknown;
  // AsRead strings: bytes the text as read has beyond the string's own; kLongExtra when there
  // are that many or more (the record holds them then). OnlyAsRead strings: those bytes (always
  // fewer).
  static constexpr std::uint16_t kLongExtra = 0xFFFF;
  std::uint16_t read_extra_ = 0;
  std::uint32_t size_ = 0;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
    const char* chars_;
    const UnescapedOnDemand* on_demand_;
    const Node* items_;
    const NodeMember* members_;
  };
};
static_assert(sizeof(Node) == 16);

struct NodeMember {
  std::string_view key;
  Node value;
};

inline std::span<const NodeMember> Node::members() const {
  return kind_ == Kind::Object ? std::span<const NodeMember>(members_, size_)
                               : std::span<const NodeMember>();
}

// Inline, so that the length of a literal key is known where it is looked up; the first bytes
// are compared before the rest, which keeps most keys that differ from a call.
inline const Node* Node::find(std::string_view key) const {
  for (const NodeMember& m : members()) {
    if (m.key.size() == key.size() &&
        (key.empty() || (m.key[0] == key[0] &&
                         std::memcmp(m.key.data(), key.data(), key.size()) == 0))) {
      return &m.value;
    }
  }
  return nullptr;
}

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // Reads one JSON document as json::parse reads it.
  static std::expected<Document, ParseError> parse(std::string_view text);
  // The same for text the caller knows to be well-formed UTF-8 (decoded or checked already):
  // its strings are not checked again. The answer is parse(text)'s for any such text.
  struct KnownUtf8 {};
  static std::expected<Document, ParseError> parse(std::string_view text, KnownUtf8);
  // parse(text), its long strings whose escapes are all the writers' own kept as read
  // (Spelling::OnlyAsRead): for a road whose readers look at most long texts only to write them
  // out again, or at their start.
  struct LongStringsAsRead {};
  static std::expected<Document, ParseError> parse(std::string_view text, LongStringsAsRead);

  const Node& root() const { return root_; }
  // Bytes the document's arena holds.
  std::size_t held_bytes() const;

 private:
  friend class DocumentBuilder;
  // The head of each arena block: the block before it and its size (head included).
  struct Block {
    Block* next;
    std::size_t size;
  };
  static std::expected<Document, ParseError> read(std::string_view text, bool utf8_known,
                                                  bool long_as_read = false);
  // Room for `n` bytes aligned for a Node, from the current block or a new one.
  void* take(std::size_t n) {
    n = (n + alignof(Node) - 1) & ~(alignof(Node) - 1);
    if (n <= left_) {
      void* p = at_;
      at_ += n;
      left_ -= n;
      return p;
    }
    return take_block(n);
  }
  void* take_block(std::size_t n);
  // Keeps `text` (its bytes stay where they are when the document is moved) for the document's
  // life; `capacity` is what it holds.
  const char* hold(std::unique_ptr<char[]> text, std::size_t capacity);
  void release();

  Block* blocks_ = nullptr;
  std::vector<std::unique_ptr<char[]>> held_texts_;
  std::byte* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = 0;
  std::size_t held_ = 0;
  // The OnlyAsRead strings, for the copies string() made of them.
  UnescapedOnDemand* on_demand_ = nullptr;
  Node root_;
};

// The compact text of `node`, byte for byte json::dump_compact(json::to_value(node)). With
// `size_hint` (about the size of the text, e.g. that of the text it was read from) the room is
// taken once rather than doubled while the text grows; room left well over is given back.
std::string dump_compact(const Node& node, std::size_t size_hint = 0);
void append_compact(std::string& out, const Node& node);
// The sorted text of `node`: json::dump_sorted(json::to_value(node)), appended.
void append_sorted(std::string& out, const Node& node);

// json::to_value(node) leaving out the member at the end of `path` wherever the path reaches
// it: each step names a member of an object, "*" every element of an array. For readers that
// write one large member straight from the document and need the rest as a value.
nlohmann::ordered_json to_value_without(const Node& node, std::span<const std::string_view> path);

}  // namespace tallowby::json
