#pragma once
// Member rules shared by the format conversions: typed reads where a member of the wrong type
// reads as absent, JSON Pointer look-up, and removal where the last member fills the gap.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::json {

// The member when it is an object (or an array), else null.
const Value* find_object(const Value& object, std::string_view key);
const Value* find_array(const Value& object, std::string_view key);
// The member when it is a non-negative integer (held unsigned by the parser).
std::optional<std::uint64_t> find_unsigned(const Value& object, std::string_view key);
// The value at a JSON Pointer ("/a/b/0"); null when the path leads nowhere.
const Value* find_pointer(const Value& v, std::string_view pointer);
// Removes one member of an object; the object's last member moves into the gap, the others
// keep their places. True when a member was removed.
bool remove_member(Value& object, std::string_view key);

}  // namespace tallowby::json
