/*
 * Turns the static type of a member into tables of plain functions working on void pointers, so
 * that non-template code can read and write it. A field or entry-point call picks a Codec by type.
 * Scalar codecs do the work in place, container codecs hand their object and a constexpr table to
 * a shared function, and described types go to the descriptor found for them. Reading from text
 * reports failures through the json::Reader, reading from a value through a ValueCtx, and both
 * signal them by returning false. The descriptor builder stores member offsets, table addresses
 * and option state, so a table, its state and the member must agree on the type behind each void
 * pointer.
 */
#pragma once
// Template part of the record framework: the codecs and the descriptor builder. Included by
// the files that define descriptors (and instantiate their types' codecs) and by the few that
// read or write shapes no record header declares (a vector of records, a bare scalar).
//
// A Codec<T> has:
//   static std::string expected();                                   // expected-side text
//   static bool read(json::Reader&, T&);                             // fails through the reader
//   static bool from(const json::Value&, T&, ValueCtx&);             // fails through ctx
//   static json::Value write(const T&);

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "models/record.hpp"

namespace tallowby::models {

namespace detail {

// Fails at what stands next with "invalid type: {found}, expected {expected}"; malformed
// text and the end of the text fail with the parser's own message instead.
bool fail_invalid_type_text(json::Reader& rd, std::string_view expected);

// The codecs below call value_number after is_number() has passed, so a value that is not a number
// never reaches it from here.
json::Value number_value(const json::Number& n);
json::Number value_number(const json::Value& v);

// Checks a number against an integer range; `text` names the type ("u32").
bool number_to_int(const json::Number& n, __int128 min, __int128 max, std::string_view text,
                   __int128& out, std::string& err);

// Text of an integer type.
template <class I>
constexpr const char* int_text() {
  // Usize has to be tested first: it is a class, so is_signed_v is false for it, and with its 8
  // bytes it would otherwise be named "u64".
  if constexpr (std::is_same_v<I, Usize>) {
    return "usize";
  } else if constexpr (std::is_signed_v<I>) {
    return sizeof(I) == 1 ? "i8" : sizeof(I) == 2 ? "i16" : sizeof(I) == 4 ? "i32" : "i64";
  } else {
    return sizeof(I) == 1 ? "u8" : sizeof(I) == 2 ? "u16" : sizeof(I) == 4 ? "u32" : "u64";
  }
}

// Tells kMemberOps whether reset and present exist for a member type, and lets DefaultNone refuse
// members that cannot be empty.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Matches maps keyed by std::string, whatever their value type, ordering, hash or allocator.
// nlohmann::ordered_map derives from std::vector, but a partial specialisation does not match
// through a base class, so it is handled as a map and not by the vector codec.
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class V, class C, class A>
struct IsStringMap<nlohmann::ordered_map<std::string, V, C, A>> : std::true_type {};

// bool is an integral type in C++ but is left out, since Codec<bool> reads true and false and not
// numbers. Usize is no integral type and has to be let in by name.
template <class T>
constexpr bool kIsInt =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, Usize>;

// The functions of one member type, and their table (one per type, shared by every field).
template <class M>
struct MemberFns {
  // The cast back is unchecked: `m` must point at an object of exactly type M. That holds when the
  // table and the offset come from the same pointer to member, as in RecordDesc::field().
  static bool read_text(json::Reader& rd, void* m) {
    return Codec<M>::read(rd, *static_cast<M*>(m));
  }
  static bool read_value(const json::Value& v, void* m, ValueCtx& c) {
    return Codec<M>::from(v, *static_cast<M*>(m), c);
  }
  static json::Value write(const void* m) { return Codec<M>::write(*static_cast<const M*>(m)); }
  // reset and present compile for optionals alone. This is fine for other types because a member
  // function of a class template is instantiated when it is used, and kMemberOps names these two
  // in its optional branch.
  static void reset(void* m) { static_cast<M*>(m)->reset(); }
  static bool present(const void* m) { return static_cast<const M*>(m)->has_value(); }
};

// An inline variable has one address in the whole program, so a FieldDesc can keep a plain pointer
// to its table without owning it.
template <class M>
inline constexpr MemberOps kMemberOps = [] {
  using F = MemberFns<M>;
  // if constexpr is needed here: with an ordinary if, both branches would be compiled and F::reset
  // would be instantiated for types that have no reset().
  if constexpr (IsOptional<M>::value) {
    return MemberOps{&F::read_text, &F::read_value, &F::write, &F::reset, &F::present};
  } else {
    return MemberOps{&F::read_text, &F::read_value, &F::write, nullptr, nullptr};
  }
}();

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static bool read(json::Reader& rd, std::string& out) {
    // Peeking first lets a wrong type be reported as "invalid type" with what was found, before
    // the reader has been asked to take a string. A null fails here too, as it is not a string.
    if (rd.peek() != json::Next::String) {
      return detail::fail_invalid_type_text(rd, expected());
    }
    return rd.read_string(out);
  }
  static bool from(const json::Value& v, std::string& out, ValueCtx& c) {
    if (!v.is_string()) {
      return c.fail(msg_invalid_type_of(v, expected()));
    }
    // get_ref gives access to the string held by the value, so the text is copied once, into
    // `out`.
    out = v.get_ref<const std::string&>();
    return true;
  }
  static json::Value write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(json::Reader& rd, bool& out) {
    auto n = rd.peek();
    // JSON's true and false are separate token kinds, so both must be let through. The number 1
    // and the string "true" are refused.
    if (n != json::Next::True && n != json::Next::False) {
      return detail::fail_invalid_type_text(rd, expected());
    }
    return rd.read_bool(out);
  }
  static bool from(const json::Value& v, bool& out, ValueCtx& c) {
    if (!v.is_boolean()) {
      return c.fail(msg_invalid_type_of(v, expected()));
    }
    out = v.get<bool>();
    return true;
  }
  static json::Value write(bool v) { return v; }
};

// Raw is the built-in type behind I. Usize needs it because std::numeric_limits is not specialised
// for Usize, and the general template would give 0 for both its min and its max.
template <class I>
requires detail::kIsInt<I>
struct Codec<I> {
  using Raw = std::conditional_t<std::is_same_v<I, Usize>, std::uint64_t, I>;
  static std::string expected() { return detail::int_text<I>(); }
  static bool convert(const json::Number& n, I& out, std::string& err) {
    // A signed 128-bit integer holds both the lowest std::int64_t and the highest std::uint64_t,
    // so one non-template range check serves each width. For std::uint8_t it is given 0, 255 and
    // the name "u8".
    __int128 x = 0;
    if (!detail::number_to_int(n, std::numeric_limits<Raw>::min(), std::numeric_limits<Raw>::max(),
                               detail::int_text<I>(), x, err)) {
      return false;
    }
    // The value has passed the range check, so this cast loses nothing. On failure the function
    // has already returned and `out` keeps what it held.
    out = static_cast<Raw>(x);
    return true;
  }
  static bool read(json::Reader& rd, I& out) {
    if (rd.peek() != json::Next::Number) {
      return detail::fail_invalid_type_text(rd, expected());
    }
    json::Number n;
    if (!rd.read_number(n)) {
      return false;
    }
    std::string err;
    // The left side of || runs to its end first, so `err` is filled before it is moved into the
    // failure. The number has already been taken from the reader by then.
    return convert(n, out, err) || rd.fail(std::move(err));
  }
  static bool from(const json::Value& v, I& out, ValueCtx& c) {
    if (!v.is_number()) {
      return c.fail(msg_invalid_type_of(v, expected()));
    }
    std::string err;
    // The value is turned into a json::Number so that both ways of reading share convert() and
    // give the same range messages.
    return convert(detail::value_number(v), out, err) || c.fail(std::move(err));
  }
  static json::Value write(I v) {
    // Usize is unwrapped so that the JSON value is built from a plain std::uint64_t.
    if constexpr (std::is_same_v<I, Usize>) {
      return v.value;
    } else {
      return v;
    }
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static std::string expected() { return sizeof(F) == 4 ? "f32" : "f64"; }
  // Whole numbers are accepted for floating members: 3 reads as 3.0. One with more digits than F
  // can hold is rounded, so 9007199254740993 (2^53 + 1) becomes 9007199254740992 in a double.
  static F of(const json::Number& n) {
    switch (n.kind) {
      case json::NumberKind::Unsigned:
        return static_cast<F>(n.u);
      case json::NumberKind::Signed:
        return static_cast<F>(n.i);
      case json::NumberKind::Float:
        // Leaves the switch for the shared return below it, so that the function has a return on
        // each path.
        break;
    }
    return static_cast<F>(n.f);
  }
  static bool read(json::Reader& rd, F& out) {
    if (rd.peek() != json::Next::Number) {
      return detail::fail_invalid_type_text(rd, expected());
    }
    json::Number n;
    if (!rd.read_number(n)) {
      return false;
    }
    out = of(n);
    return true;
  }
  static bool from(const json::Value& v, F& out, ValueCtx& c) {
    if (!v.is_number()) {
      return c.fail(msg_invalid_type_of(v, expected()));
    }
    out = of(detail::value_number(v));
    return true;
  }
  // A 32-bit value is written as the shortest decimal that reads back to it (66.666664, not the
  // 66.66667175292969 of its 64-bit widening): the 64-bit number nearest that decimal.
  static json::Value write(F v) {
    if constexpr (sizeof(F) == 4) {
      // Infinities and NaN have no decimal digits to round-trip, so they skip the text step and
      // are widened directly.
      if (std::isfinite(v)) {
        char buf[32];
        // to_chars without a precision gives the shortest text that reads back to the same float,
        // and writes no terminator, so `end` has to bound the parse. For 0.1f the text is "0.1",
        // which parses to the double 0.1, where plain widening would give 0.10000000149011612. The
        // longest float text is about 15 characters, well inside the 32.
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        double d = 0;
        std::from_chars(buf, end, d);
        return d;
      }
    }
    return static_cast<double>(v);
  }
};

// Takes whatever stands next, null included, so a required member of this type accepts an explicit
// null and `from` cannot fail.
template <>
struct Codec<json::Value> {
  static std::string expected() { return "any valid JSON value"; }
  static bool read(json::Reader& rd, json::Value& out) { return rd.read_value(out); }
  static bool from(const json::Value& v, json::Value& out, ValueCtx&) {
    out = v;
    return true;
  }
  static json::Value write(const json::Value& v) { return v; }
};

// ---------------------------------------------------------------------------------------
// Containers
//
// An optional, a sequence and a map from text are read and written by one non-template
// function each (record.cpp), given a table of their element type's functions and a few
// thunks for the container itself; one table per container type.

namespace detail {

// Fills a default-constructed element in place; `ctx` carries the reader or the value.
using FillFn = bool (*)(void* ctx, void* element);

// What the shared option functions need to know about one std::optional<T>: `elem` handles the T
// inside, the others handle the optional around it. emplace returns the address of the new T,
// ready to be filled through `elem`.
struct OptionOps {
  const MemberOps* elem;
  void (*reset)(void* opt);
  void* (*emplace)(void* opt);
  const void* (*get)(const void* opt);  // null when empty
};

// The same split for a sequence: `elem` for one element, the rest for the container. `at` does no
// bounds check, so its index must be below size().
struct SeqOps {
  const MemberOps* elem;
  void (*clear)(void* seq);
  void (*reserve)(void* seq, std::size_t n);
  // Fills a fresh element and appends it only when filled.
  bool (*append)(void* seq, void* ctx, FillFn fill);
  std::size_t (*size)(const void* seq);
  const void* (*at)(const void* seq, std::size_t i);
};

// The same split for a map from text. `each` replaces iterators, whose types differ from map to
// map: it calls `fn` once per entry and passes `ctx` through untouched.
struct MapOps {
  const MemberOps* elem;
  void (*clear)(void* map);
  // Fills a fresh value and stores it under `key` only when filled.
  bool (*put)(void* map, const std::string& key, void* ctx, FillFn fill);
  void (*each)(const void* map, void* ctx,
               void (*fn)(void* ctx, const std::string& key, const void* value));
};

bool read_option_text(json::Reader& rd, void* opt, const OptionOps& ops);
bool read_option_value(const json::Value& v, void* opt, const OptionOps& ops, ValueCtx& c);
json::Value write_option(const void* opt, const OptionOps& ops);

bool read_seq_text(json::Reader& rd, void* seq, const SeqOps& ops);
bool read_seq_value(const json::Value& v, void* seq, const SeqOps& ops, ValueCtx& c);
json::Value write_seq(const void* seq, const SeqOps& ops);

bool read_map_text(json::Reader& rd, void* map, const MapOps& ops);
bool read_map_value(const json::Value& v, void* map, const MapOps& ops, ValueCtx& c);
// Sets every kept entry on `object` (an object), in the map's order.
void write_map_into(const void* map, const MapOps& ops, json::Value& object);

template <class T>
struct OptionFns {
  static void reset(void* o) { static_cast<std::optional<T>*>(o)->reset(); }
  // emplace destroys a value already held and builds a new T, so nothing of an earlier value shows
  // through in the next read. addressof gives the true address even if T overloads the & operator.
  static void* emplace(void* o) {
    return std::addressof(static_cast<std::optional<T>*>(o)->emplace());
  }
  static const void* get(const void* o) {
    const auto& opt = *static_cast<const std::optional<T>*>(o);
    // Null stands for "empty", so a caller must test the pointer before handing it to the
    // element's write function.
    return opt ? std::addressof(*opt) : nullptr;
  }
};

// Tables nest through `elem`. For std::optional<std::vector<std::string>>, this one points at the
// member table of the vector, whose functions go through Codec to kSeqOps, whose `elem` is the
// table of std::string.
template <class T>
inline constexpr OptionOps kOptionOps{&kMemberOps<T>, &OptionFns<T>::reset, &OptionFns<T>::emplace,
                                      &OptionFns<T>::get};

template <class S>
struct SeqFns {
  using T = typename S::value_type;
  static void clear(void* s) { static_cast<S*>(s)->clear(); }
  static void reserve(void* s, std::size_t n) { static_cast<S*>(s)->reserve(n); }
  // The element is built in a local and moved in after it was filled, so a failing element leaves
  // the sequence with just those before it. T must therefore be default-constructible.
  static bool append(void* s, void* ctx, FillFn fill) {
    T e{};
    if (!fill(ctx, std::addressof(e))) {
      return false;
    }
    static_cast<S*>(s)->push_back(std::move(e));
    return true;
  }
  static std::size_t size(const void* s) { return static_cast<const S*>(s)->size(); }
  // The address points into the sequence and is good until the sequence is changed.
  static const void* at(const void* s, std::size_t i) {
    return std::addressof((*static_cast<const S*>(s))[i]);
  }
};

template <class S>
inline constexpr SeqOps kSeqOps{&kMemberOps<typename S::value_type>,
                                &SeqFns<S>::clear,
                                &SeqFns<S>::reserve,
                                &SeqFns<S>::append,
                                &SeqFns<S>::size,
                                &SeqFns<S>::at};

template <class M>
struct MapFns {
  using V = typename M::mapped_type;
  static void clear(void* m) { static_cast<M*>(m)->clear(); }
  // The value is filled before operator[] touches the map, because operator[] creates a missing
  // entry and a failure would otherwise leave an empty one behind. A repeated key is overwritten:
  // in an OrderedMap, putting a=1, b=2, a=3 leaves a=3 followed by b=2.
  static bool put(void* m, const std::string& key, void* ctx, FillFn fill) {
    V val{};
    if (!fill(ctx, std::addressof(val))) {
      return false;
    }
    (*static_cast<M*>(m))[key] = std::move(val);
    return true;
  }
  static void each(const void* m, void* ctx,
                   void (*fn)(void* ctx, const std::string& key, const void* value)) {
    // The order is the container's own: sorted by key for std::map, insertion order for
    // OrderedMap, unspecified for std::unordered_map. That order carries over to what the callback
    // writes.
    for (const auto& [k, v] : *static_cast<const M*>(m)) {
      fn(ctx, k, std::addressof(v));
    }
  }
};

template <class M>
inline constexpr MapOps kMapOps{&kMemberOps<typename M::mapped_type>, &MapFns<M>::clear,
                                &MapFns<M>::put, &MapFns<M>::each};

}  // namespace detail

// Holds the static type just long enough to choose the table. `&out` and kOptionOps<T> must name
// the same T, as the shared function cannot check it.
template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return "option"; }
  static bool read(json::Reader& rd, std::optional<T>& out) {
    return detail::read_option_text(rd, &out, detail::kOptionOps<T>);
  }
  static bool from(const json::Value& v, std::optional<T>& out, ValueCtx& c) {
    return detail::read_option_value(v, &out, detail::kOptionOps<T>, c);
  }
  static json::Value write(const std::optional<T>& v) {
    return detail::write_option(&v, detail::kOptionOps<T>);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  // SeqFns::at returns the address of an element, while std::vector<bool> packs its bits and
  // operator[] yields a temporary proxy.
  static_assert(!std::is_same_v<T, bool>, "a sequence of booleans has no element addresses");
  using S = std::vector<T, A>;
  static std::string expected() { return "a sequence"; }
  static bool read(json::Reader& rd, S& out) {
    return detail::read_seq_text(rd, &out, detail::kSeqOps<S>);
  }
  static bool from(const json::Value& v, S& out, ValueCtx& c) {
    return detail::read_seq_value(v, &out, detail::kSeqOps<S>, c);
  }
  static json::Value write(const S& v) { return detail::write_seq(&v, detail::kSeqOps<S>); }
};

template <class M>
requires detail::IsStringMap<M>::value struct Codec<M> {
  static std::string expected() { return "a map"; }
  static bool read(json::Reader& rd, M& out) {
    return detail::read_map_text(rd, &out, detail::kMapOps<M>);
  }
  static bool from(const json::Value& v, M& out, ValueCtx& c) {
    return detail::read_map_value(v, &out, detail::kMapOps<M>, c);
  }
  static json::Value write(const M& m) {
    // The object is created up front because a default json::Value is null: an empty map is thus
    // written as {}. write_map_into takes an existing object, which also lets extras join the
    // named keys of a record.
    json::Value o = json::Value::object();
    detail::write_map_into(&m, detail::kMapOps<M>, o);
    return o;
  }
};

// ---------------------------------------------------------------------------------------
// Records

namespace detail {
// Tag<R> carries R as a template argument, so argument-dependent lookup also searches R's
// namespace. That is how record_desc is found there without being registered anywhere.
template <class R>
struct RecordCodec {
  static const RecordDesc<R>& desc() { return record_desc(Tag<R>{}); }
  static std::string expected() { return struct_text(desc().name()); }
  static bool read(json::Reader& rd, R& out) { return desc().read(rd, &out); }
  static bool from(const json::Value& v, R& out, ValueCtx& c) { return desc().from(v, &out, c); }
  static json::Value write(const R& r) { return desc().write(&r); }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Enumerations

namespace detail {

// Read a variant name (or a one-key map of name to null; buffered content also takes the
// position) and give its position in `names`. `index` is set as soon as a name is
// recognised, even when the rest of the value then fails.
constexpr std::size_t kNoVariant = static_cast<std::size_t>(-1);
// `index` has to be set to kNoVariant by the caller, as EnumCodec does, so that "no name
// recognised" can be told from position 0.
bool read_enum_text(json::Reader& rd, const std::vector<std::string>& names, std::size_t& index);
bool read_enum_value(const json::Value& v, const std::vector<std::string>& names, ValueCtx& c,
                     std::size_t& index);

template <class E>
struct EnumCodec {
  static const EnumDesc<E>& desc() { return enum_desc(Tag<E>{}); }
  static std::string expected() { return "enum " + desc().name; }

  static bool read(json::Reader& rd, E& out) {
    const auto& d = desc();
    std::size_t i = kNoVariant;
    const bool ok = read_enum_text(rd, d.names, i);
    // `out` is set whenever a name was recognised, so it may have changed even though false is
    // returned; the result must be tested before `out` is used. The position comes from `names`
    // and is used on `values`, so the two lists must run in parallel, as enumeration() builds
    // them.
    if (i != kNoVariant) {
      out = d.values[i];
    }
    return ok;
  }

  static bool from(const json::Value& v, E& out, ValueCtx& c) {
    const auto& d = desc();
    std::size_t i = kNoVariant;
    const bool ok = read_enum_value(v, d.names, c, i);
    if (i != kNoVariant) {
      out = d.values[i];
    }
    return ok;
  }

  // name_of takes the first entry with this value. If two names are listed for one enumerator,
  // both can be read and the first is written. An enumerator that is not listed is written as the
  // first name, so the list must not be empty.
  static json::Value write(const E& e) { return desc().name_of(e); }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Untagged enumerations

namespace detail {
template <class T>
struct UntaggedCodec {
  static const UntaggedDesc<T>& desc() { return untagged_desc(Tag<T>{}); }
  static std::string expected() { return desc().name; }

  // The whole value is taken from the reader first, because several shapes may have to look at it
  // from its start.
  static bool read(json::Reader& rd, T& out) {
    json::Value v;
    if (!rd.read_value(v)) {
      return false;
    }
    // The mode of this context does not matter: from() gives each shape a context of its own, and
    // `c` merely carries the final message.
    ValueCtx c;
    return from(v, out, c) || rd.fail(std::move(c.error));
  }

  static bool from(const json::Value& v, T& out, ValueCtx& c) {
    const auto& d = desc();
    // The first shape that accepts the value wins, so order matters: with double listed before
    // std::int64_t, the number 5 is held as the double 5.0, and the integer shape is never tried.
    for (const auto& shape : d.shapes) {
      // Each shape gets a fresh context in buffered mode, even if the caller's mode is Value, so
      // an enumeration inside may be given by position. The reason a shape failed is dropped with
      // it, and the final message names just the untagged type.
      ValueCtx sub{ValueMode::Buffered, {}};
      if (shape(v, out, sub)) {
        return true;
      }
    }
    return c.fail(msg_untagged_mismatch(d.name));
  }

  static json::Value write(const T& v) { return desc().write(v); }
};

// A record descriptor takes precedence over an enumeration descriptor, and the untagged codec is
// what remains. Naming the codecs here does not instantiate those not chosen, so T needs no other
// descriptor.
template <class T>
using DescribedCodec =
    std::conditional_t<DescribedRecord<T>, RecordCodec<T>,
                       std::conditional_t<DescribedEnum<T>, EnumCodec<T>, UntaggedCodec<T>>>;
}  // namespace detail

// The requires clause has to be repeated on each of these definitions, as it is part of what ties
// them to the constrained specialisation of Codec.
template <class T>
requires Described<T> std::string Codec<T>::expected() {
  return detail::DescribedCodec<T>::expected();
}
template <class T>
requires Described<T>
bool Codec<T>::read(json::Reader& rd, T& out) { return detail::DescribedCodec<T>::read(rd, out); }
template <class T>
requires Described<T>
bool Codec<T>::from(const json::Value& v, T& out, ValueCtx& c) {
  return detail::DescribedCodec<T>::from(v, out, c);
}
template <class T>
requires Described<T> json::Value Codec<T>::write(const T& v) {
  return detail::DescribedCodec<T>::write(v);
}

template <class T, class... Vs>
UntaggedDesc<T> untagged(std::string name, std::variant<Vs...> T::*member) {
  UntaggedDesc<T> d;
  d.name = std::move(name);
  // The lambda is called at once to obtain the indices 0, 1, ... as a pack, and the fold adds one
  // shape per index in that order. The shapes outlive this function, so each captures `member` by
  // value.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (d.shapes.push_back([member](const json::Value& v, T& t, ValueCtx& c) {
      using A = std::variant_alternative_t<I, std::variant<Vs...>>;
      // The alternative is read into a local and stored on success, so a failed trial leaves `t`
      // as it was for the next one. emplace goes by index and not by type, so a variant may list
      // the same type twice.
      A a{};
      if (!Codec<A>::from(v, a, c)) {
        return false;
      }
      (t.*member).template emplace<I>(std::move(a));
      return true;
    }),
     ...);
  }
  (std::index_sequence_for<Vs...>{});
  // The value of the held alternative is written bare, with no mark of which one it was. Reading
  // it back goes through the trial order again and may choose an earlier alternative that also
  // fits.
  d.write = [member](const T& t) {
    return std::visit([](const auto& a) { return Codec<std::decay_t<decltype(a)>>::write(a); },
                      t.*member);
  };
  return d;
}

// ---------------------------------------------------------------------------------------
// Descriptor builder

namespace detail {

// One default-constructed record per type, kept for the life of the program: the member
// offsets are measured on it.
template <class R>
const R& offset_probe() {
  // Built on the first call, so R must be default-constructible. The pointer is never deleted, and
  // no destructor runs for the probe at exit.
  static const R* const probe = new R{};
  return *probe;
}

template <class R, class M>
std::ptrdiff_t member_offset(M R::*m) {
  // The distance in bytes between record and member is the same in each object of type R, so
  // measuring it once is enough. For CustomEndpoint, where std::string takes 32 bytes, `url` gives
  // 0 and `added_at` gives 32.
  const R& probe = offset_probe<R>();
  return reinterpret_cast<const char*>(std::addressof(probe.*m)) -
         reinterpret_cast<const char*>(std::addressof(probe));
}

// `state` must point at an M, which is what the Default option stores; it is copied from, so it
// serves any number of reads.
template <class M>
void assign_stated(const void* state, void* m) {
  *static_cast<M*>(m) = *static_cast<const M*>(state);
}

// The function runs anew for each absent key, so its result may differ from read to read. It is
// called through a const F, so a lambda marked mutable does not compile here.
template <class M, class F>
void assign_made(const void* state, void* m) {
  *static_cast<M*>(m) = (*static_cast<const F*>(state))();
}

template <class M, class F>
bool write_if(const void* state, const void* m) {
  // The explicit cast also allows a predicate whose result converts to bool only explicitly.
  return static_cast<bool>((*static_cast<const F*>(state))(*static_cast<const M*>(m)));
}

template <class M>
bool custom_read(const void* state, const json::Value& v, void* m, std::string& error) {
  // The member is assigned after the hook has succeeded and stays untouched when it fails. `read`
  // must be set, as calling an empty std::function throws.
  auto got = static_cast<const Custom<M>*>(state)->read(v);
  if (!got) {
    error = std::move(got.error());
    return false;
  }
  *static_cast<M*>(m) = std::move(*got);
  return true;
}

template <class M>
json::Value custom_write(const void* state, const void* m) {
  return static_cast<const Custom<M>*>(state)->write(*static_cast<const M*>(m));
}

void add_alt_keys(FieldDesc& f, const Alt& o);

// M is given by field() and the type of the option selects the overload. An option with no
// matching overload, such as a Custom for a different type than the member's, does not compile.
template <class M>
void apply_option(FieldDesc& f, const Alt& o) {
  add_alt_keys(f, o);
}

template <class M, class V>
void apply_option(FieldDesc& f, const Default<V>& o) {
  f.presence = Presence::Default;
  f.array_default = true;
  f.default_kind = DefaultKind::Hook;
  f.apply_default = &assign_stated<M>;
  // The stated value is converted to the member type once, while the descriptor is built, so that
  // assign_stated can copy an M: Default{5} on a std::int64_t member stores a std::int64_t. Copies
  // of the FieldDesc share this state.
  f.default_state = std::make_shared<const M>(M(o.value));
}

template <class M, class F>
void apply_option(FieldDesc& f, const DefaultFn<F>& o) {
  f.presence = Presence::Default;
  f.array_default = true;
  f.default_kind = DefaultKind::Hook;
  f.apply_default = &assign_made<M, F>;
  // The callable is stored here and not called. Its type F must be the one given to assign_made
  // above, which casts the state back to it.
  f.default_state = std::make_shared<const F>(o.fn);
}

template <class M>
void apply_option(FieldDesc& f, const UseDefault&) {
  f.presence = Presence::Default;
  f.array_default = true;
  // The record is read into a default-constructed value: leaving the member alone is
  // taking the struct's own default.
  f.default_kind = DefaultKind::Keep;
  // Clears what a Default or DefaultFn given earlier in the same field() call may have set.
  f.apply_default = nullptr;
  f.default_state.reset();
}

template <class M>
void apply_option(FieldDesc& f, const DefaultNone&) {
  static_assert(IsOptional<M>::value, "DefaultNone needs an optional member");
  // Presence and default_kind are left alone, since an optional member already reads as none when
  // its key is absent. What changes is the array form, where the field may now be missing at the
  // end.
  f.array_default = true;
}

template <class M>
void apply_option(FieldDesc& f, const WriteAlways&) {
  f.write_kind = WriteKind::Always;
}

template <class M>
void apply_option(FieldDesc& f, const WriteWhenTrue&) {
  static_assert(std::is_same_v<M, bool>, "WriteWhenTrue needs a bool member");
  f.write_kind = WriteKind::WhenTrue;
}

template <class M>
void apply_option(FieldDesc& f, const NoWrite&) {
  // Affects writing alone; the key is still read.
  f.write_kind = WriteKind::Never;
}

template <class M, class F>
void apply_option(FieldDesc& f, const WriteIf<F>& o) {
  f.write_kind = WriteKind::Hook;
  f.should_write = &write_if<M, F>;
  // The predicate is kept as its own type F, matching write_if<M, F>, so no std::function is
  // needed around it.
  f.write_state = std::make_shared<const F>(o.pred);
}

template <class M>
void apply_option(FieldDesc& f, const Custom<M>& o) {
  auto state = std::make_shared<const Custom<M>>(o);
  f.custom_read = &custom_read<M>;
  // custom_write stays null without a write hook, so the member type's own writing remains in
  // force. Setting it regardless would lead to a call of an empty std::function, which throws.
  if (o.write) {
    f.custom_write = &custom_write<M>;
  }
  f.custom_state = std::move(state);
}

// Extras kept as a json::Value object (document order) or as a map of typed values.
bool assign_json_extras(void* m, json::Value&& obj, ValueCtx& c);
void write_json_extras(const void* m, json::Value& o);

template <class M>
bool assign_map_extras(void* m, json::Value&& obj, ValueCtx& c) {
  // The gathered object is read like any other map, so a value of the wrong type fails the read
  // through `c`, in the mode the caller chose.
  return Codec<M>::from(obj, *static_cast<M*>(m), c);
}

template <class M>
void write_map_extras(const void* m, json::Value& o) {
  write_map_into(m, kMapOps<M>, o);
}

}  // namespace detail

// M is deduced from the pointer to member, which makes the offset and the table agree. The &&
// qualifier means the builder is called on a temporary or a moved descriptor, and each step moves
// it along.
template <class R>
template <class M, class... Opts>
RecordDesc<R> RecordDesc<R>::field(std::string key, M R::*member, Opts&&... opts) && {
  // The constructor sets presence and write policy from the member type before the options run, so
  // an option can override them. The fold below applies options from left to right, and of two
  // that set the same property the later one wins.
  FieldDesc f(std::move(key), detail::member_offset(member), &detail::kMemberOps<M>);
  (detail::apply_option<M>(f, std::forward<Opts>(opts)), ...);
  add_field(std::move(f));
  return std::move(*this);
}

template <class R>
template <class M>
RecordDesc<R> RecordDesc<R>::extras(M R::*member) && {
  ExtrasDesc e;
  e.offset = detail::member_offset(member);
  if constexpr (std::is_same_v<M, json::Value>) {
    e.assign = &detail::assign_json_extras;
    e.write = &detail::write_json_extras;
  } else {
    static_assert(detail::IsStringMap<M>::value, "extras need a json::Value or a map from text");
    e.assign = &detail::assign_map_extras<M>;
    e.write = &detail::write_map_extras<M>;
  }
  // There is one slot for extras: a second call replaces the first.
  set_extras(e);
  return std::move(*this);
}

template <class R>
RecordDesc<R> RecordDesc<R>::after_read(std::function<std::optional<std::string>(R&)> hook) && {
  // An empty hook must not be wrapped: the lambda around it would itself count as set, and calling
  // it would throw. Passing null keeps "no hook" recognisable.
  if (hook) {
    set_after_read([hook = std::move(hook)](void* r) { return hook(*static_cast<R*>(r)); });
  } else {
    set_after_read(nullptr);
  }
  return std::move(*this);
}

// ---------------------------------------------------------------------------------------
// Entry points

template <class T>
ReadResult<T> from_text(std::string_view text) {
  json::Reader rd(text);
  T out{};
  // finish() runs once the value has been read in full and rejects anything left over: for an
  // integer, "12 x" reads 12 and then fails at the x. Either failure is taken from the reader, so
  // a codec that returns false must have reported it there.
  if (!Codec<T>::read(rd, out) || !rd.finish()) {
    return std::unexpected(RecordError::from_parse(rd.error()));
  }
  return out;
}

template <class T>
ReadResult<T> from_value(const json::Value& v) {
  T out{};
  // In this mode an enumeration must be given by name; its position as an integer is accepted in
  // buffered mode.
  ValueCtx c{ValueMode::Value, {}};
  if (!Codec<T>::from(v, out, c)) {
    return std::unexpected(RecordError{std::move(c.error), std::nullopt});
  }
  return out;
}

template <class T>
ReadResult<T> from_buffered(const json::Value& v) {
  T out{};
  ValueCtx c{ValueMode::Buffered, {}};
  if (!Codec<T>::from(v, out, c)) {
    return std::unexpected(RecordError{std::move(c.error), std::nullopt});
  }
  return out;
}

// The result has the same form as that of Custom<T>::read, so a hook can inspect or adjust the
// value and then return decode<T>(v) directly.
template <class T>
std::expected<T, std::string> decode(const json::Value& v, ValueMode mode) {
  T out{};
  ValueCtx c{mode, {}};
  if (!Codec<T>::from(v, out, c)) {
    return std::unexpected(std::move(c.error));
  }
  return out;
}

template <class T>
json::Value to_value(const T& v) {
  return Codec<T>::write(v);
}

// The member types most records share: their thunks are compiled once, in record.cpp, instead of
// in every file that defines a descriptor (the descriptors only take their addresses).
namespace detail {
using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
}  // namespace detail

// The functions are named one by one because instantiating the whole MemberFns struct would
// include reset and present, which do not compile for a type such as std::string.
#define TALLOWBY_RECORD_MEMBER_FNS_(EXT, M)                                                   \
  EXT template bool detail::MemberFns<M>::read_text(json::Reader&, void*);                    \
  EXT template bool detail::MemberFns<M>::read_value(const json::Value&, void*, ValueCtx&);   \
  EXT template json::Value detail::MemberFns<M>::write(const void*)
// An optional member has reset and present as well, so they are added here. OptionFns can be
// instantiated as a whole, since each of its functions is valid for the T it is given.
#define TALLOWBY_RECORD_OPTIONAL_FNS_(EXT, T)                                                 \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, std::optional<T>);                                         \
  EXT template void detail::MemberFns<std::optional<T>>::reset(void*);                        \
  EXT template bool detail::MemberFns<std::optional<T>>::present(const void*);                \
  EXT template struct detail::OptionFns<T>
// One list serves both uses: with `extern` it declares the instances, with an empty argument it
// defines them. A type added here is thus covered on both sides, provided the source that defines
// them is rebuilt.
#define TALLOWBY_RECORD_COMMON_MEMBERS_(EXT)              \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, std::string);          \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, bool);                 \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, std::int64_t);         \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, std::uint32_t);        \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, std::uint64_t);        \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, double);               \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, json::Value);          \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, detail::StringList);   \
  TALLOWBY_RECORD_MEMBER_FNS_(EXT, detail::StringMap);    \
  TALLOWBY_RECORD_OPTIONAL_FNS_(EXT, std::string);        \
  TALLOWBY_RECORD_OPTIONAL_FNS_(EXT, bool);               \
  TALLOWBY_RECORD_OPTIONAL_FNS_(EXT, std::int64_t);       \
  TALLOWBY_RECORD_OPTIONAL_FNS_(EXT, std::uint32_t);      \
  TALLOWBY_RECORD_OPTIONAL_FNS_(EXT, std::uint64_t);      \
  TALLOWBY_RECORD_OPTIONAL_FNS_(EXT, json::Value);        \
  EXT template struct detail::SeqFns<detail::StringList>; \
  EXT template struct detail::MapFns<detail::StringMap>

// The declarations suppress implicit instantiation of these functions, so the program must link
// with the file that expands the list without `extern`.
TALLOWBY_RECORD_COMMON_MEMBERS_(extern);

}  // namespace tallowby::models
