#pragma once
// Text tests and member look-ups for the conversions' hot loops, where the same few keys and
// type names are tested at every item and member:
// - text_is(s, "literal"): libstdc++ 12 compares a std::string with a const char* through
//   strlen and an out-of-line compare; here the size is tested first and the bytes compared
//   with a length the compiler knows, in place.
// - find_key / find_text: json::find_member and json::find_string for a literal key, written
//   as a plain loop over the members with that test (no iterators, no calls).
// - trim_text(s): core::trim_white_space, answering at once for a text that starts and ends
//   with a visible ASCII byte (no white space can stand there).
// - reuse_text(object, "key", text): a string value for `text` made of the object's own node.
// - lowered_contains / lowered_starts_with: tests on core::ascii_lower(text) without the copy.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::converters {

template <std::size_t N>
constexpr bool text_is(std::string_view s, const char (&literal)[N]) noexcept {
  if (s.size() != N - 1) {
    return false;
  }
  if
    consteval { return s == std::string_view(literal, N - 1); }
  else {
    return std::memcmp(s.data(), literal, N - 1) == 0;
  }
}

// The same for a text that may be absent.
template <std::size_t N>
constexpr bool text_is(const std::string* s, const char (&literal)[N]) noexcept {
  return s != nullptr && text_is(std::string_view(*s), literal);
}

// Whether core::ascii_lower(text) contains `needle` (given in lower case).
// The needle's first byte is looked for in a tight loop before the rest is compared.
inline bool lowered_contains(std::string_view text, std::string_view needle) noexcept {
  if (needle.empty()) {
    return true;
  }
  if (needle.size() > text.size()) {
    return false;
  }
  const char first = needle.front();
  const char* const last = text.data() + (text.size() - needle.size());
  for (const char* p = text.data(); p <= last; ++p) {
    if (core::ascii_lower(*p) != first) {
      continue;
    }
    std::size_t j = 1;
    while (j < needle.size() && core::ascii_lower(p[j]) == needle[j]) {
      ++j;
    }
    if (j == needle.size()) {
      return true;
    }
  }
  return false;
}

// Whether core::ascii_lower(text) starts with `prefix` (given in lower case).
inline bool lowered_starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() &&
         core::ascii_iequals_same_size(text.data(), prefix.data(), prefix.size());
}

template <std::size_t N>
const json::Value* find_key(const json::Value& object, const char (&key)[N]) noexcept {
  const auto* members = object.get_ptr<const json::Value::object_t*>();
  if (members == nullptr) {
    return nullptr;
  }
  for (const auto& m : *members) {
    if (text_is(std::string_view(m.first), key)) {
      return &m.second;
    }
  }
  return nullptr;
}

template <std::size_t N>
json::Value* find_key(json::Value& object, const char (&key)[N]) noexcept {
  return const_cast<json::Value*>(find_key(std::as_const(object), key));
}

template <std::size_t N>
const std::string* find_text(const json::Value& object, const char (&key)[N]) noexcept {
  const json::Value* v = find_key(object, key);
  return v != nullptr ? v->get_ptr<const std::string*>() : nullptr;
}

// The string `text` in the node of the object's own member `key` when that is a string (the
// node moves over, so nothing is allocated), else in a new one. For members the conversion
// reads no more.
template <std::size_t N>
json::Value reuse_text(json::Value& object, const char (&key)[N], std::string_view text) {
  json::Value* v = find_key(object, key);
  if (v == nullptr || !v->is_string()) {
    return json::Value(text);
  }
  json::Value out = std::move(*v);
  auto& s = out.get_ref<std::string&>();
  if (std::string_view(s) == text) {
    return out;
  }
  if (text.data() >= s.data() && text.data() + text.size() <= s.data() + s.size()) {
    // A part of the node's own text (a trimmed name): cut to it.
    const auto at = static_cast<std::size_t>(text.data() - s.data());
    s.erase(at + text.size());
    s.erase(0, at);
  } else {
    s.assign(text);
  }
  return out;
}

inline std::string_view trim_text(std::string_view s) {
  if (!s.empty()) {
    const auto front = static_cast<unsigned char>(s.front());
    const auto back = static_cast<unsigned char>(s.back());
    if (front > 0x20 && front < 0x7F && back > 0x20 && back < 0x7F) {
      return s;
    }
  }
  return core::trim_white_space(s);
}

}  // namespace tallowby::proxy::converters
