#pragma once
// The record framework: every JSON record of the program is a plain struct plus one
// descriptor (type name, fields in declaration order, presence, write policy, extras),
// and is read from JSON text in one pass, from a parsed json::Value, or from buffered
// content, and written back, all by the generic code here. Record modules only declare.
//
// Declaring a record (any namespace; the descriptor is found by argument-dependent lookup):
//
//   struct CustomEndpoint {
//     std::string url;
//     std::int64_t added_at = 0;
//     std::optional<std::int64_t> last_used;
//   };
//   // header:
//   const models::RecordDesc<CustomEndpoint>& record_desc(models::Tag<CustomEndpoint>);
//   // source:
//   const models::RecordDesc<CustomEndpoint>& record_desc(models::Tag<CustomEndpoint>) {
//     static const auto d = models::record<CustomEndpoint>("CustomEndpoint")
//                               .field("url", &CustomEndpoint::url)
//                               .field("addedAt", &CustomEndpoint::added_at)
//                               .field("lastUsed", &CustomEndpoint::last_used);
//     return d;
//   }
//
// Presence follows from the member type and the options given to field():
//   - a std::optional<T> member is optional: absent or null reads as none;
//   - `Default{v}` / `DefaultFn{f}`: absent reads as v / f(); null still fails;
//   - `UseDefault{}`: absent leaves the member as a default-constructed record has it
//     (the struct's own member initialiser is the default);
//   - anything else is required ("missing field `k`").
// Write policy: optional members are written when present, others always; override with
// `WriteAlways{}` (an absent optional is written as null), `WriteWhenTrue{}` (bool only),
// `WriteIf{pred}` (pred(const Member&) -> bool) or `NoWrite{}`.
// Other options: `Alt{"k1", "k2"}` alternative keys; `DefaultNone{}` lets an optional field
// be left out at the end of the array form; `Custom<M>{read, write}` replaces the field's
// reading (and optionally writing) with a hook that sees the parsed JSON value.
//
// Enumerations of plain names:
//   const models::EnumDesc<SyncMethod>& enum_desc(models::Tag<SyncMethod>);
//   ... static const auto d = models::enumeration<SyncMethod>(
//           "SyncMethod", {{SyncMethod::Auto, "auto"}, {SyncMethod::Symlink, "symlink"}});
// Untagged enumerations: a struct holding a std::variant whose alternatives are the shapes,
// tried in order:
//   const models::UntaggedDesc<Content>& untagged_desc(models::Tag<Content>);
//   ... static const auto d = models::untagged<Content>("Content", &Content::value);
//
// Field types: std::string, bool, every integer width (plus models::Usize), double ("f64"),
// float ("f32"), json::Value, records, enumerations, untagged enumerations, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, std::unordered_map<std::string, T> and
// models::OrderedMap<T> (document order). A type the above cannot express can get its own
// `template <> struct tallowby::models::Codec<X>` (see record_impl.hpp for the shape).
//
// Only declarations live here; the generic code is in record_impl.hpp, which the files that
// define descriptors include (see TALLOWBY_RECORD_EXTERN below).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace tallowby::models {

// ---------------------------------------------------------------------------------------
// Failures

// One reading failure: the bare message ("missing field `url`") and, when read from JSON
// text, the position where the reader stood.
struct RecordError {
  std::string message;
  std::optional<json::Position> position;

  // The message, followed by " at line {} column {}" when a position is known.
  std::string display() const;

  static RecordError from_parse(const json::ParseError& e);
};

template <class T>
using ReadResult = std::expected<T, RecordError>;

// Message builders shared by the readers and by custom hooks.
std::string msg_invalid_type(std::string_view found, std::string_view expected);
std::string msg_invalid_type_of(const json::Value& found, std::string_view expected);
std::string msg_invalid_value(std::string_view found, std::string_view expected);
std::string msg_invalid_length(std::size_t len, std::string_view expected);
std::string msg_missing_field(std::string_view key);
std::string msg_duplicate_field(std::string_view key);
std::string msg_unknown_variant(std::string_view name, const std::vector<std::string>& names);
std::string msg_untagged_mismatch(std::string_view type_name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("there are no variants" for none).
std::string name_list(const std::vector<std::string>& names);
// "struct X" / "struct X with N elements" ("with 1 element").
std::string struct_text(std::string_view name);
std::string struct_array_text(std::string_view name, std::size_t fields);

// ---------------------------------------------------------------------------------------
// Helper types

template <class T>
struct Tag {};

// Platform-sized unsigned integer; its expected-side text is "usize".
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(std::uint64_t v) : value(v) {}              // NOLINT(google-explicit-constructor)
  constexpr operator std::uint64_t() const { return value; }  // NOLINT
  friend constexpr bool operator==(Usize, Usize) = default;
};

// A map from text that keeps its keys in document order; a repeated key keeps its first
// position and takes the last value.
template <class V>
using OrderedMap = nlohmann::ordered_map<std::string, V>;

// How a parsed value is read. Buffered content differs only in that an enumeration also
// accepts the variant's position as an integer, and an over-long array reports
// "invalid length {}, expected {} elements in sequence".
enum class ValueMode : std::uint8_t { Value, Buffered };

// State of one read from a parsed value: the mode and the first failure.
struct ValueCtx {
  ValueMode mode = ValueMode::Value;
  std::string error;
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
};

// ---------------------------------------------------------------------------------------
// Field options

template <class V>
struct Default {
  V value;
};
template <class V>
Default(V) -> Default<V>;
Default(const char*)->Default<std::string>;

template <class F>
struct DefaultFn {
  F fn;
};
template <class F>
DefaultFn(F) -> DefaultFn<F>;

struct UseDefault {};
struct DefaultNone {};
struct WriteAlways {};
struct WriteWhenTrue {};
struct NoWrite {};

template <class F>
struct WriteIf {
  F pred;
};
template <class F>
WriteIf(F) -> WriteIf<F>;

struct Alt {
  std::vector<std::string> keys;
  Alt(std::initializer_list<const char*> k) : keys(k.begin(), k.end()) {}
};

// A field read through a hook that receives the parsed JSON value of the member (null
// included); it returns the member or the failure message. `write` is optional.
template <class M>
struct Custom {
  std::function<std::expected<M, std::string>(const json::Value&)> read;
  std::function<json::Value(const M&)> write;
};

// ---------------------------------------------------------------------------------------
// Descriptors
//
// A descriptor is data: each field holds its member's offset, a pointer to the one table of
// functions that reads and writes its member type (shared by every field of that type, in
// every record), and its options as values. One non-template reader and writer
// (record.cpp) walks the fields.

enum class Presence : std::uint8_t { Required, Optional, Default };

// Reading and writing one member type; `member` points at the member inside a record.
struct MemberOps {
  bool (*read_text)(json::Reader& rd, void* member);
  bool (*read_value)(const json::Value& v, void* member, ValueCtx& c);
  json::Value (*write)(const void* member);
  // Optional members only (else null): back to none, and whether a value is held.
  void (*reset)(void* member);
  bool (*present)(const void* member);
};

// What an absent key does to the member.
enum class DefaultKind : std::uint8_t {
  Keep,   // nothing: the default-constructed record's own value stays
  Reset,  // an optional member goes back to none
  Hook,   // apply_default(default_state, member): a stated value or a function's result
};

// Whether the key is written.
enum class WriteKind : std::uint8_t {
  Always,
  Never,
  Present,   // an optional member that holds a value
  WhenTrue,  // a bool member that is true
  Hook,      // should_write(write_state, member)
};

struct FieldDesc {
  std::string key;
  std::vector<std::string> alt_keys;
  Presence presence = Presence::Required;
  // May be left out at the end of the array form (defaults, and DefaultNone).
  bool array_default = false;
  DefaultKind default_kind = DefaultKind::Keep;
  WriteKind write_kind = WriteKind::Always;
  std::ptrdiff_t offset = 0;
  const MemberOps* ops = nullptr;
  void (*apply_default)(const void* state, void* member) = nullptr;
  bool (*should_write)(const void* state, const void* member) = nullptr;
  // A custom hook replaces ops' reading (and, when it has one, writing); it sees the
  // parsed JSON value and fails with a message.
  bool (*custom_read)(const void* state, const json::Value& v, void* member,
                      std::string& error) = nullptr;
  json::Value (*custom_write)(const void* state, const void* member) = nullptr;
  std::shared_ptr<const void> default_state;
  std::shared_ptr<const void> write_state;
  std::shared_ptr<const void> custom_state;

  // Presence and write policy follow from the member type (optional or not).
  FieldDesc(std::string key, std::ptrdiff_t offset, const MemberOps* ops);
  FieldDesc(const FieldDesc&);
  FieldDesc(FieldDesc&&) noexcept;
  FieldDesc& operator=(const FieldDesc&);
  FieldDesc& operator=(FieldDesc&&) noexcept;
  ~FieldDesc();
};

struct ExtrasDesc {
  std::ptrdiff_t offset = 0;
  // Receives the unnamed members gathered into one object (document order; a repeated key
  // keeps its first position and its last value) and stores them, converting each value
  // by the map's value type as buffered content.
  bool (*assign)(void* member, json::Value&& object, ValueCtx& c) = nullptr;
  // Appends the kept members to the written object.
  void (*write)(const void* member, json::Value& object) = nullptr;
};

namespace detail {

// The untyped part of a record descriptor, and the reader and writer that walk it.
class RecordCore {
 public:
  RecordCore(std::string name, void (*reset)(void* record));
  RecordCore(const RecordCore&);
  RecordCore(RecordCore&&) noexcept;
  RecordCore& operator=(const RecordCore&);
  RecordCore& operator=(RecordCore&&) noexcept;
  ~RecordCore();

  const std::string& name() const { return name_; }
  const std::vector<FieldDesc>& fields() const { return fields_; }
  const std::optional<ExtrasDesc>& extras_desc() const { return extras_; }
  bool array_form() const { return array_form_ && !extras_; }
  // Field position for a key or alternative key, or -1.
  int find(std::string_view key) const;

  // `record` points at the record the descriptor describes.
  bool read(json::Reader& rd, void* record) const;
  bool from(const json::Value& v, void* record, ValueCtx& c) const;
  json::Value write(const void* record) const;

 protected:
  // Appends a field (declaration order = array position = write order).
  void add_field(FieldDesc&& f);
  void set_extras(const ExtrasDesc& e) { extras_ = e; }
  void set_no_array() { array_form_ = false; }
  void set_after_read(std::function<std::optional<std::string>(void*)> hook);

 private:
  bool settle(void* out, const std::vector<char>& seen, json::Value&& extras, ValueCtx& c) const;
  bool after_read_fails(void* out, std::string& error) const;
  bool read_map(json::Reader& rd, void* out) const;
  bool read_seq(json::Reader& rd, void* out) const;
  bool from_map(const json::Value& v, void* out, ValueCtx& c) const;
  bool from_seq(const json::Value& v, void* out, ValueCtx& c) const;

  std::string name_;
  void (*reset_)(void*);
  std::vector<FieldDesc> fields_;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int, KeyHash, std::equal_to<>> index_;
  std::optional<ExtrasDesc> extras_;
  bool array_form_ = true;
  std::function<std::optional<std::string>(void*)> after_read_;
};

// A record starts every read from its own defaults, whatever the member held before.
template <class R>
void reset_record(void* record) {
  *static_cast<R*>(record) = R{};
}

}  // namespace detail

template <class R>
class RecordDesc : public detail::RecordCore {
 public:
  explicit RecordDesc(std::string name)
      : detail::RecordCore(std::move(name), &detail::reset_record<R>) {}

  // Adds a field (declaration order = array position = write order).
  template <class M, class... Opts>
  RecordDesc field(std::string key, M R::*member, Opts&&... opts) &&;

  // Unnamed members go into `member`, written back after the named keys. The member is a
  // json::Value (object; document order), OrderedMap<V>, std::map or std::unordered_map of
  // string to V. A record with extras has no array form.
  template <class M>
  RecordDesc extras(M R::*member) &&;

  // Refuse the array form (an array then fails as an invalid type).
  RecordDesc no_array() && {
    set_no_array();
    return std::move(*this);
  }

  // Runs after a successful read; a returned message fails the read (at the end of the
  // object when read from text).
  RecordDesc after_read(std::function<std::optional<std::string>(R&)> hook) &&;
};

template <class R>
RecordDesc<R> record(std::string name) {
  return RecordDesc<R>(std::move(name));
}

template <class E>
struct EnumDesc {
  std::string name;
  std::vector<E> values;
  std::vector<std::string> names;
  // Position of a name, or -1.
  int find(std::string_view n) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == n) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  const std::string& name_of(E e) const {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == e) {
        return names[i];
      }
    }
    return names.front();
  }
};

template <class E>
EnumDesc<E> enumeration(std::string name, std::initializer_list<std::pair<E, const char*>> vs) {
  EnumDesc<E> d;
  d.name = std::move(name);
  for (const auto& [v, n] : vs) {
    d.values.push_back(v);
    d.names.emplace_back(n);
  }
  return d;
}

template <class T>
struct UntaggedDesc {
  std::string name;
  // Shapes in trial order; each reads a whole buffered value.
  std::vector<std::function<bool(const json::Value&, T&, ValueCtx&)>> shapes;
  std::function<json::Value(const T&)> write;
};

// An untagged enumeration whose shapes are the alternatives of `member` in order.
template <class T, class... Vs>
UntaggedDesc<T> untagged(std::string name, std::variant<Vs...> T::*member);

// Lookup hooks (argument-dependent); these declarations only make the names visible.
void record_desc();
void enum_desc();
void untagged_desc();

template <class T>
concept DescribedRecord = requires {
  record_desc(Tag<T>{});
};
template <class T>
concept DescribedEnum = requires {
  enum_desc(Tag<T>{});
};
template <class T>
concept DescribedUntagged = requires {
  untagged_desc(Tag<T>{});
};

// The codec of a type: expected-side text, reading from text and from a value, writing.
template <class T>
struct Codec;

template <class T>
concept Described = DescribedRecord<T> || DescribedEnum<T> || DescribedUntagged<T>;

// Records, enumerations and untagged enumerations share one codec shape. Its members are
// defined in record_impl.hpp and instantiated once per type, in the file that defines the
// type's descriptor (TALLOWBY_RECORD_INSTANTIATE); the type's header declares them
// extern (TALLOWBY_RECORD_EXTERN), so other files only call them.
template <class T>
requires Described<T>
struct Codec<T> {
  static std::string expected();
  static bool read(json::Reader& rd, T& out);
  static bool from(const json::Value& v, T& out, ValueCtx& c);
  static json::Value write(const T& v);
};

// ---------------------------------------------------------------------------------------
// Entry points

// Reads T from JSON text in one pass; only white space may follow. Failures carry the
// position. For an optional record use from_text<std::optional<R>>(...) (null => none).
template <class T>
ReadResult<T> from_text(std::string_view text);

// Reads T from a parsed value (no position in failures).
template <class T>
ReadResult<T> from_value(const json::Value& v);

// Reads T from buffered content (a parsed value captured by a container that had to see it
// first).
template <class T>
ReadResult<T> from_buffered(const json::Value& v);

// For custom hooks: reads a parsed value by T's standard rules, giving the bare message.
template <class T>
std::expected<T, std::string> decode(const json::Value& v, ValueMode mode = ValueMode::Value);

// Writers.
template <class T>
json::Value to_value(const T& v);
template <class T>
std::string to_compact(const T& v) {
  return json::dump_compact(to_value(v));
}
template <class T>
std::string to_pretty(const T& v) {
  return json::dump_pretty(to_value(v));
}

}  // namespace tallowby::models

// The instances of one described type (codec and entry points). EXTERN goes at global scope
// after the type's descriptor declaration in its header; INSTANTIATE at global scope in the
// source that defines the descriptor (which includes models/record_impl.hpp). `T` is the
// fully qualified type. Files that read or write other shapes (a vector of records, an
// optional record, a plain scalar) include models/record_impl.hpp themselves.
#define TALLOWBY_RECORD_INSTANCES_(EXT, T)                                             \
  namespace tallowby::models {                                                         \
  EXT template struct Codec<T>;                                                        \
  EXT template ReadResult<T> from_text<T>(std::string_view);                           \
  EXT template ReadResult<T> from_value<T>(const json::Value&);                        \
  EXT template ReadResult<T> from_buffered<T>(const json::Value&);                     \
  EXT template std::expected<T, std::string> decode<T>(const json::Value&, ValueMode); \
  EXT template json::Value to_value<T>(const T&);                                      \
  }                                                                                    \
  static_assert(true)
#define TALLOWBY_RECORD_EXTERN(T) TALLOWBY_RECORD_INSTANCES_(extern, T)
#define TALLOWBY_RECORD_INSTANTIATE(T) TALLOWBY_RECORD_INSTANCES_(, T)
