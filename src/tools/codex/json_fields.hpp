#pragma once
// Member lookups the Codex readers share over JSON values they did not write.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tallowby::tools::codex {

// The member of an object; nullptr for a missing key or a value that is not an object.
inline const json::Value* json_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) {
    return nullptr;
  }
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A string that is not blank, trimmed.
inline std::optional<std::string> json_trimmed_string(const json::Value* v) {
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(v->get_ref<const std::string&>());
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

}  // namespace tallowby::tools::codex
