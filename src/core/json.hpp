#pragma once
// The program's JSON value and text rules: our own parser (exact messages with
// line and column, nesting limit, number kinds, duplicate keys), the compact,
// pretty and sorted writers, and value comparison. Every module reaches JSON
// through this header; nlohmann's own parse/dump are not used directly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.hpp"

// The document type's members are compiled once, in json.cpp; other units inline what they
// inline and call the rest there instead of each compiling its own copy.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace tallowby::json {

// Objects keep insertion (document) order.
using Value = nlohmann::ordered_json;

// Maximum nesting depth of JSON text; opening a deeper level fails with
// "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

// Parses one JSON document. Trailing non-whitespace is an error; a repeated key
// keeps the position of its first occurrence and the value of its last.
// Numbers: a non-negative integer is held unsigned, a negative one signed; a
// fraction or exponent, an integer beyond 64 bits, and -0 give a double.
// Strings must be UTF-8; ill-formed bytes fail with "invalid unicode code
// point". For reading records in one pass see core/json_reader.hpp.
std::expected<Value, ParseError> parse(std::string_view text);

// Writers. Floats use the shortest round-trip form with ".0" on whole numbers;
// non-finite floats are written as null; each byte of ill-formed UTF-8 in a
// string or key is written as U+FFFD, so the text always reads back.
std::string dump_compact(const Value& v);
// The compact text appended to `out` (for writers that frame it, such as event streams).
void append_compact(std::string& out, const Value& v);
// The compact text of `v` handed to `take` in order, in pieces of about `piece` bytes (a string
// or number longer than that comes whole): what tells a large value by its text's digest need
// not hold the text.
void write_compact_in_pieces(const Value& v, std::size_t piece,
                             const std::function<void(std::string_view)>& take);
// Two-space indent, empty containers as "{}"/"[]", no trailing newline.
std::string dump_pretty(const Value& v);
// The shortest decimal text that reads back as `d`: "1.0", "0.5", "1e20",
// "1.5e-7" (plain notation from 1e-5 up to 16 integer digits); "NaN", "inf",
// "-inf" for non-finite values (the writers put null there instead).
std::string format_float(double d);
// A copy whose object members are ordered by the keys' UTF-8 bytes, recursively.
Value sort_keys(const Value& v);
// The same order given to `v` itself: values are moved, not copied.
void sort_keys_in_place(Value& v);

class Node;
// The value a node of a compact document (core/json_doc.hpp) stands for: json::parse's value of
// the same text.
Value to_value(const Node& node);

// Empties `v` (null afterwards) from its last value back, holding nothing beside it: the value's
// own destruction first moves every value of a container into a stack of its own, which for an
// array of a million values costs tens of MB at the moment a large document is let go.
void release(Value& v);

// Deep equality that ignores object key order and keeps 1 and 1.0 apart.
bool equal(const Value& a, const Value& b);

// The found-side description used in reading errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
// Inside the string form, '"', '\\', \t \r \n \0 get short escapes and other
// control characters (C0, DEL, C1) the form \u{7f}.
std::string describe_found(const Value& v);

// Removes the member named by `key_path` and prunes objects the removal leaves
// empty. Returns true when `v` is an object with no members afterwards.
// A removed member's place is taken by the object's last member; the others
// keep their positions. A path through a non-object changes nothing.
bool remove_json_path(Value& v, const std::vector<std::string>& key_path);

// The member `key` of an object; null for a missing member or a value that is not an object.
const Value* find_member(const Value& object, std::string_view key);
// The member when it is a string, else null.
const std::string* find_string(const Value& object, std::string_view key);

}  // namespace tallowby::json
