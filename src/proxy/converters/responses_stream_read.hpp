#pragma once
// One way of reading an event, whether it is a json::Value or a node of its compact document:
// the handlers that only read an event are written once over these, and keep values only of
// what they hold on to (value_of).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace tallowby::proxy::converters::responses_stream::read {

// The member `key` of an object; null for a missing member or a value that is not an object.
inline const json::Value* member(const json::Value& v, std::string_view key) {
  return json::find_member(v, key);
}
inline const json::Node* member(const json::Node& n, std::string_view key) { return n.find(key); }

inline bool is_string(const json::Value& v) { return v.is_string(); }
inline bool is_string(const json::Node& n) { return n.is_string(); }
inline bool is_object(const json::Value& v) { return v.is_object(); }
inline bool is_object(const json::Node& n) { return n.is_object(); }
inline bool is_array(const json::Value& v) { return v.is_array(); }
inline bool is_array(const json::Node& n) { return n.is_array(); }
inline bool is_null(const json::Value& v) { return v.is_null(); }
inline bool is_null(const json::Node& n) { return n.is_null(); }

// A string's text; none for any other kind or a missing member.
inline std::optional<std::string_view> text(const json::Value* v) {
  return v != nullptr && v->is_string()
             ? std::optional<std::string_view>(v->get_ref<const std::string&>())
             : std::nullopt;
}
inline std::optional<std::string_view> text(const json::Node* n) {
  return n != nullptr && n->is_string() ? std::optional<std::string_view>(n->string())
                                        : std::nullopt;
}

// A non-negative integer (as the reader takes one).
inline std::optional<std::uint64_t> unsigned_number(const json::Value* v) {
  return v != nullptr && v->is_number_unsigned() ? std::optional(v->get<std::uint64_t>())
                                                 : std::nullopt;
}
inline std::optional<std::uint64_t> unsigned_number(const json::Node* n) {
  return n != nullptr && n->kind() == json::Kind::Unsigned ? std::optional(n->unsigned_value())
                                                           : std::nullopt;
}

// Elements of an array; none for any other kind.
inline std::span<const json::Value> items(const json::Value& v) {
  if (!v.is_array()) {
    return {};
  }
  const auto& a = v.get_ref<const json::Value::array_t&>();
  return {a.data(), a.size()};
}
inline std::span<const json::Node> items(const json::Node& n) { return n.items(); }

// What is kept of a value the handler holds on to.
inline json::Value value_of(const json::Value& v) { return v; }
inline json::Value value_of(const json::Node& n) { return json::to_value(n); }

template <class J>
std::optional<std::string_view> string_of(const J& object, std::string_view key) {
  return text(member(object, key));
}
template <class J>
std::optional<std::string_view> nonempty_string_of(const J& object, std::string_view key) {
  const auto t = string_of(object, key);
  return t && !t->empty() ? t : std::nullopt;
}
template <class J>
std::optional<std::uint64_t> unsigned_of(const J& object, std::string_view key) {
  return unsigned_number(member(object, key));
}
// The member when it is an array; null otherwise.
template <class J>
const J* array_of(const J& object, std::string_view key) {
  const J* v = member(object, key);
  return v != nullptr && is_array(*v) ? v : nullptr;
}

}  // namespace tallowby::proxy::converters::responses_stream::read
