#pragma once
// Lossless JSON5/JSONC documents: a tree that keeps every comment, blank, line break and
// literal exactly as written, so that an unchanged document renders back byte for byte.
// The live-file editors change values in this tree; `to_value` gives the plain JSON value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::jsonc {

// Containers nested deeper than this are refused by the reader.
inline constexpr int kMaxDepth = 128;

enum class NodeKind : std::uint8_t { Object, Array, Scalar };

// How a scalar was written. Numbers keep their sign inside `Node::text`.
enum class ScalarKind : std::uint8_t {
  Null,
  Bool,
  Integer,   // 12, -3, +7
  Float,     // 1.5, .5, 5.
  Exponent,  // 1e3, 2.5E-1
  Hex,       // 0x1F, -0XaB
  Infinity,  // Infinity, +Infinity, -Infinity
  NaN,       // NaN, +NaN, -NaN
  DoubleString,
  SingleString,
};

enum class KeyKind : std::uint8_t { Identifier, DoubleQuoted, SingleQuoted };

// A member key: its characters as written between the quotes (escapes not decoded).
struct Key {
  KeyKind kind = KeyKind::DoubleQuoted;
  std::string text;
};

struct Member;
struct Element;

// One value with the text slots inside it. Text slots hold white space and comments verbatim.
struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarKind scalar = ScalarKind::Null;
  // Scalars: the exact text, quotes and sign included.
  std::string text;
  // Containers: the text after "{" or "[" up to the first item (or up to the closing bracket
  // when there is none).
  std::string after_open;
  std::vector<Member> members;    // objects
  std::vector<Element> elements;  // arrays
};

struct Member {
  Key key;
  std::string after_key;    // between the key and ":"
  std::string after_colon;  // between ":" and the value
  Node value;
  std::string after_value;  // up to the comma or the closing brace
  // Present exactly when a comma follows the member; holds the text after that comma.
  std::optional<std::string> after_comma;
};

struct Element {
  Node value;
  std::string after_value;
  std::optional<std::string> after_comma;
};

struct Document {
  std::string before;
  Node root;
  std::string after;
};

// A reader failure: which stage refused the text, and the reader's own message (which ends
// with "at line L column C").
struct ReadError {
  enum class Stage : std::uint8_t { Tokenize, Parse };
  Stage stage = Stage::Parse;
  std::string message;
};

// Reads a whole JSON5 text into a document. The text is never changed.
std::expected<Document, ReadError> read(std::string_view text);

// The checked entry point of the live editors: the document, or a Config error
// "Failed to tokenize JSONC config: {}" / "Failed to parse round-trip JSONC config: {}".
Result<Document> verify_jsonc_round_trip(std::string_view text);

// Rendering never fails; an unchanged document gives back its input exactly.
std::string render(const Document& doc);
void render_node(const Node& node, std::string& out);
std::string render_key(const Key& key);

// The plain JSON value of a node. Integers that fit stay integers; floats, exponent forms,
// Infinity and NaN become doubles. A repeated key keeps its first position and last value.
json::Value to_value(const Node& node);

// The decoded text of a member key (escapes resolved), or the reader's message.
std::expected<std::string, std::string> decode_key(const Key& key);

}  // namespace tallowby::jsonc
