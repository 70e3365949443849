#pragma once
// Small readers of members of the JSON values the tools' files and cards hold; include only in
// .cpp files (the JSON header is heavy).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tallowby::tools {

// The member, or nullptr when `object` is missing, not an object or has no such member.
inline const json::Value* json_member(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) {
    return nullptr;
  }
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The trimmed text of a string that is not blank.
inline std::optional<std::string> trimmed_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(v->get_ref<const std::string&>());
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

inline bool non_blank_string(const json::Value* v) { return trimmed_text(v).has_value(); }

// An integer above zero (fractions do not count).
inline bool positive_integer(const json::Value* v) {
  return v != nullptr && ((v->is_number_unsigned() && v->get<std::uint64_t>() > 0) ||
                          (v->is_number_integer() && v->get<std::int64_t>() > 0));
}

inline bool is_true(const json::Value* v) {
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace tallowby::tools
