#pragma once
// Member rules shared by the format conversions: typed reads where a member of the wrong type
// reads as absent, JSON Pointer look-up, and removal where the last member fills the gap.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::json {

// Building objects. An object keeps its members in one vector whose growth copies every member
// deeply (the keys are const, so members cannot move): an object that gains members one by one,
// with large values among the first, is made with room for all of them.
struct Member {
  std::string_view key;
  // Mutable so that make_object can move values out of its initializer list.
  mutable Value value;
};
// An object of these members in this order (keys must differ), with room for `extra` more.
// Values are moved in: make_object({{"type", "text"}, {"text", std::move(text)}}).
Value make_object(std::initializer_list<Member> members, std::size_t extra = 0);
// An empty object with room for `members` members.
Value object_with_room(std::size_t members);
// Appends a member known to be new (no look-up); the caller keeps keys distinct.
void append_member(Value& object, std::string_view key, Value value);

// The member `key` of an object, for changing it in place; null as find_member.
Value* find_member(Value& object, std::string_view key);
// `s` as a quoted JSON string appended to `out` (escaped as the compact writer does), for
// writers that frame many small values without building them.
void append_string(std::string& out, std::string_view s);
// append_string for text known to be well-formed UTF-8 (the strings and keys of a compact
// document, and texts joined from them): the same bytes, without checking the text again.
void append_valid_string(std::string& out, std::string_view s);
// The compact text of sort_keys(v), written without building the sorted copy.
std::string dump_sorted(const Value& v);

// The member when it is an object (or an array), else null.
const Value* find_object(const Value& object, std::string_view key);
const Value* find_array(const Value& object, std::string_view key);
// The member when it is a non-negative integer (held unsigned by the parser).
std::optional<std::uint64_t> find_unsigned(const Value& object, std::string_view key);
// The member when it is a string that is not empty, else null.
const std::string* find_nonempty_string(const Value& object, std::string_view key);
// `v` when it holds a non-negative integer, stored signed or unsigned; nothing for null.
std::optional<std::uint64_t> non_negative_integer(const Value* v);
// `v` when it holds an integer that fits in 64 signed bits; nothing for null and anything else.
std::optional<std::int64_t> signed_integer(const Value* v);
// A JSON number (of any kind) above 0 as Unix milliseconds: below 10^12 it is seconds; the
// whole part of a result below 2^63. Texts, zero, negative and non-finite values give none.
std::optional<std::int64_t> json_epoch_number_ms(const Value* v);
// The value at a JSON Pointer ("/a/b/0"); null when the path leads nowhere.
const Value* find_pointer(const Value& v, std::string_view pointer);
// Removes one member of an object; the object's last member moves into the gap, the others
// keep their places. True when a member was removed.
bool remove_member(Value& object, std::string_view key);
// The names of an object's members in their order; none for anything but an object.
std::vector<std::string> member_names(const Value& object);
// False exactly for an object whose "type" is the string "tool_result" (compared byte for byte):
// the content blocks of a message other than its tool results.
bool is_not_tool_result(const Value& value);

}  // namespace tallowby::json
