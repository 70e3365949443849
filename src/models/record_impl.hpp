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

#include <limits>
#include <type_traits>

#include "models/record.hpp"

namespace tallowby::models {

namespace detail {

// Fails at what stands next with "invalid type: {found}, expected {expected}"; malformed
// text and the end of the text fail with the parser's own message instead.
bool fail_invalid_type_text(json::Reader& rd, std::string_view expected);

json::Value number_value(const json::Number& n);
json::Number value_number(const json::Value& v);

// Checks a number against an integer range; `text` names the type ("u32").
bool number_to_int(const json::Number& n, __int128 min, __int128 max, std::string_view text,
                   __int128& out, std::string& err);

// Text of an integer type.
template <class I>
constexpr const char* int_text() {
  if constexpr (std::is_same_v<I, Usize>) {
    return "usize";
  } else if constexpr (std::is_signed_v<I>) {
    return sizeof(I) == 1 ? "i8" : sizeof(I) == 2 ? "i16" : sizeof(I) == 4 ? "i32" : "i64";
  } else {
    return sizeof(I) == 1 ? "u8" : sizeof(I) == 2 ? "u16" : sizeof(I) == 4 ? "u32" : "u64";
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class V, class C, class A>
struct IsStringMap<nlohmann::ordered_map<std::string, V, C, A>> : std::true_type {};

template <class T>
constexpr bool kIsInt =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, Usize>;

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static bool read(json::Reader& rd, std::string& out) {
    if (rd.peek() != json::Next::String) {
      return detail::fail_invalid_type_text(rd, expected());
    }
    return rd.read_string(out);
  }
  static bool from(const json::Value& v, std::string& out, ValueCtx& c) {
    if (!v.is_string()) {
      return c.fail(msg_invalid_type_of(v, expected()));
    }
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

template <class I>
requires detail::kIsInt<I>
struct Codec<I> {
  using Raw = std::conditional_t<std::is_same_v<I, Usize>, std::uint64_t, I>;
  static std::string expected() { return detail::int_text<I>(); }
  static bool convert(const json::Number& n, I& out, std::string& err) {
    __int128 x = 0;
    if (!detail::number_to_int(n, std::numeric_limits<Raw>::min(), std::numeric_limits<Raw>::max(),
                               detail::int_text<I>(), x, err)) {
      return false;
    }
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
    return convert(n, out, err) || rd.fail(std::move(err));
  }
  static bool from(const json::Value& v, I& out, ValueCtx& c) {
    if (!v.is_number()) {
      return c.fail(msg_invalid_type_of(v, expected()));
    }
    std::string err;
    return convert(detail::value_number(v), out, err) || c.fail(std::move(err));
  }
  static json::Value write(I v) {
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
  static F of(const json::Number& n) {
    switch (n.kind) {
      case json::NumberKind::Unsigned:
        return static_cast<F>(n.u);
      case json::NumberKind::Signed:
        return static_cast<F>(n.i);
      case json::NumberKind::Float:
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
  static json::Value write(F v) { return static_cast<double>(v); }
};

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

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return "option"; }
  static bool read(json::Reader& rd, std::optional<T>& out) {
    if (rd.peek() == json::Next::Null) {
      out.reset();
      return rd.read_null();
    }
    out.emplace();
    return Codec<T>::read(rd, *out);
  }
  static bool from(const json::Value& v, std::optional<T>& out, ValueCtx& c) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::from(v, *out, c);
  }
  static json::Value write(const std::optional<T>& v) {
    return v ? Codec<T>::write(*v) : json::Value(nullptr);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static std::string expected() { return "a sequence"; }
  static bool read(json::Reader& rd, std::vector<T, A>& out) {
    if (rd.peek() != json::Next::Array) {
      return detail::fail_invalid_type_text(rd, expected());
    }
    if (!rd.begin_array()) {
      return false;
    }
    out.clear();
    for (;;) {
      bool more = false;
      if (!rd.next_element(more)) {
        return false;
      }
      if (!more) {
        break;
      }
      T e{};
      if (!Codec<T>::read(rd, e)) {
        return false;
      }
      out.push_back(std::move(e));
    }
    return rd.end_array();
  }
  static bool from(const json::Value& v, std::vector<T, A>& out, ValueCtx& c) {
    if (!v.is_array()) {
      return c.fail(msg_invalid_type_of(v, expected()));
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& el : v) {
      T e{};
      if (!Codec<T>::from(el, e, c)) {
        return false;
      }
      out.push_back(std::move(e));
    }
    return true;
  }
  static json::Value write(const std::vector<T, A>& v) {
    json::Value a = json::Value::array();
    for (const auto& e : v) {
      a.push_back(Codec<T>::write(e));
    }
    return a;
  }
};

template <class M>
requires detail::IsStringMap<M>::value struct Codec<M> {
  using V = typename M::mapped_type;
  static std::string expected() { return "a map"; }
  static bool read(json::Reader& rd, M& out) {
    if (rd.peek() != json::Next::Object) {
      return detail::fail_invalid_type_text(rd, expected());
    }
    if (!rd.begin_object()) {
      return false;
    }
    out.clear();
    std::string key;
    for (;;) {
      bool more = false;
      if (!rd.next_key(key, more)) {
        return false;
      }
      if (!more) {
        break;
      }
      if (!rd.read_colon()) {
        return false;
      }
      V val{};
      if (!Codec<V>::read(rd, val)) {
        return false;
      }
      out[key] = std::move(val);
    }
    return rd.end_object();
  }
  static bool from(const json::Value& v, M& out, ValueCtx& c) {
    if (!v.is_object()) {
      return c.fail(msg_invalid_type_of(v, expected()));
    }
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      V val{};
      if (!Codec<V>::from(it.value(), val, c)) {
        return false;
      }
      out[it.key()] = std::move(val);
    }
    return true;
  }
  static json::Value write(const M& m) {
    json::Value o = json::Value::object();
    for (const auto& [k, v] : m) {
      o[k] = Codec<V>::write(v);
    }
    return o;
  }
};

// ---------------------------------------------------------------------------------------
// Records

namespace detail {
template <class R>
struct RecordCodec {
  static const RecordDesc<R>& desc() { return record_desc(Tag<R>{}); }
  static std::string expected() { return struct_text(desc().name()); }

  static bool read(json::Reader& rd, R& out) {
    const auto& d = desc();
    switch (rd.peek()) {
      case json::Next::Object:
        return read_map(rd, out, d);
      case json::Next::Array:
        if (d.array_form()) {
          return read_seq(rd, out, d);
        }
        break;
      default:
        break;
    }
    return detail::fail_invalid_type_text(rd, struct_text(d.name()));
  }

  static bool from(const json::Value& v, R& out, ValueCtx& c) {
    const auto& d = desc();
    if (v.is_object()) {
      return from_map(v, out, d, c);
    }
    if (v.is_array() && d.array_form()) {
      return from_seq(v, out, d, c);
    }
    return c.fail(msg_invalid_type_of(v, struct_text(d.name())));
  }

  static json::Value write(const R& r) {
    const auto& d = desc();
    json::Value o = json::Value::object();
    for (const auto& f : d.fields()) {
      if (f.should_write(r)) {
        o[f.key] = f.write(r);
      }
    }
    if (d.extras_desc()) {
      d.extras_desc()->write(r, o);
    }
    return o;
  }

 private:
  static bool settle(R& out, const RecordDesc<R>& d, const std::vector<char>& seen,
                     json::Value&& extras, ValueCtx& c) {
    const auto& fs = d.fields();
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (seen[i]) {
        continue;
      }
      if (fs[i].presence == Presence::Required) {
        return c.fail(msg_missing_field(fs[i].key));
      }
      fs[i].apply_default(out);
    }
    if (d.extras_desc()) {
      ValueCtx bc{ValueMode::Buffered, {}};
      if (!d.extras_desc()->assign(out, std::move(extras), bc)) {
        return c.fail(std::move(bc.error));
      }
    }
    if (d.after_read_hook()) {
      if (auto err = d.after_read_hook()(out)) {
        return c.fail(std::move(*err));
      }
    }
    return true;
  }

  static bool read_map(json::Reader& rd, R& out, const RecordDesc<R>& d) {
    // A record always starts from its own defaults, whatever the member held before.
    out = R{};
    const auto& fs = d.fields();
    if (!rd.begin_object()) {
      return false;
    }
    std::vector<char> seen(fs.size(), 0);
    json::Value extras = json::Value::object();
    std::string key;
    for (;;) {
      bool more = false;
      if (!rd.next_key(key, more)) {
        return false;
      }
      if (!more) {
        break;
      }
      int i = d.find(key);
      if (i >= 0) {
        if (seen[i]) {
          return rd.fail(msg_duplicate_field(fs[i].key));
        }
        seen[i] = 1;
        if (!rd.read_colon() || !fs[i].read_text(rd, out)) {
          return false;
        }
      } else if (d.extras_desc()) {
        json::Value v;
        if (!rd.read_colon() || !rd.read_value(v)) {
          return false;
        }
        extras[key] = std::move(v);
      } else if (!rd.read_colon() || !rd.skip_value()) {
        return false;
      }
    }
    if (!rd.end_object()) {
      return false;
    }
    ValueCtx c;
    if (!settle(out, d, seen, std::move(extras), c)) {
      return rd.fail(std::move(c.error));
    }
    return true;
  }

  static bool read_seq(json::Reader& rd, R& out, const RecordDesc<R>& d) {
    // A record always starts from its own defaults, whatever the member held before.
    out = R{};
    const auto& fs = d.fields();
    if (!rd.begin_array()) {
      return false;
    }
    bool ended = false;
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (!ended) {
        bool more = false;
        if (!rd.next_element(more)) {
          return false;
        }
        ended = !more;
      }
      if (ended) {
        if (!fs[i].array_default) {
          return rd.fail(msg_invalid_length(i, struct_array_text(d.name(), fs.size())));
        }
        fs[i].apply_default(out);
        continue;
      }
      if (!fs[i].read_text(rd, out)) {
        return false;
      }
    }
    if (!rd.end_array()) {
      return false;
    }
    if (d.after_read_hook()) {
      if (auto err = d.after_read_hook()(out)) {
        return rd.fail(std::move(*err));
      }
    }
    return true;
  }

  static bool from_map(const json::Value& v, R& out, const RecordDesc<R>& d, ValueCtx& c) {
    // A record always starts from its own defaults, whatever the member held before.
    out = R{};
    const auto& fs = d.fields();
    std::vector<char> seen(fs.size(), 0);
    json::Value extras = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      int i = d.find(it.key());
      if (i >= 0) {
        if (seen[i]) {
          return c.fail(msg_duplicate_field(fs[i].key));
        }
        seen[i] = 1;
        if (!fs[i].read_value(it.value(), out, c)) {
          return false;
        }
      } else if (d.extras_desc()) {
        extras[it.key()] = it.value();
      }
    }
    return settle(out, d, seen, std::move(extras), c);
  }

  static bool from_seq(const json::Value& v, R& out, const RecordDesc<R>& d, ValueCtx& c) {
    // A record always starts from its own defaults, whatever the member held before.
    out = R{};
    const auto& fs = d.fields();
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (i >= v.size()) {
        if (!fs[i].array_default) {
          return c.fail(msg_invalid_length(i, struct_array_text(d.name(), fs.size())));
        }
        fs[i].apply_default(out);
        continue;
      }
      if (!fs[i].read_value(v[i], out, c)) {
        return false;
      }
    }
    if (v.size() > fs.size()) {
      if (c.mode == ValueMode::Buffered) {
        return c.fail(msg_invalid_length(
            v.size(), std::to_string(fs.size()) +
                          (fs.size() == 1 ? " element in sequence" : " elements in sequence")));
      }
      return c.fail(msg_invalid_length(v.size(), "fewer elements in array"));
    }
    if (d.after_read_hook()) {
      if (auto err = d.after_read_hook()(out)) {
        return c.fail(std::move(*err));
      }
    }
    return true;
  }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Enumerations

namespace detail {
template <class E>
struct EnumCodec {
  static const EnumDesc<E>& desc() { return enum_desc(Tag<E>{}); }
  static std::string expected() { return "enum " + desc().name; }

  static bool read(json::Reader& rd, E& out) {
    const auto& d = desc();
    std::string name;
    switch (rd.peek()) {
      case json::Next::String: {
        if (!rd.read_string(name)) {
          return false;
        }
        return pick(d, name, out) || rd.fail(msg_unknown_variant(name, d.names));
      }
      case json::Next::Object: {
        bool more = false;
        if (!rd.begin_object() || !rd.next_key(name, more)) {
          return false;
        }
        if (!more) {
          return rd.fail_at_peek("expected value");
        }
        if (!pick(d, name, out)) {
          return rd.fail(msg_unknown_variant(name, d.names));
        }
        if (!rd.read_colon()) {
          return false;
        }
        if (rd.peek() != json::Next::Null) {
          return detail::fail_invalid_type_text(rd, "unit");
        }
        if (!rd.read_null()) {
          return false;
        }
        if (rd.peek() != json::Next::ObjectEnd) {
          return rd.fail_at_peek("expected value");
        }
        return rd.end_object();
      }
      case json::Next::End:
        return rd.skip_value();
      default:
        return rd.fail_at_peek("expected value");
    }
  }

  static bool from(const json::Value& v, E& out, ValueCtx& c) {
    const auto& d = desc();
    if (v.is_string()) {
      const auto& name = v.get_ref<const std::string&>();
      return pick(d, name, out) || c.fail(msg_unknown_variant(name, d.names));
    }
    if (v.is_object()) {
      if (v.size() != 1) {
        return c.fail(msg_invalid_value("map", "map with a single key"));
      }
      auto it = v.begin();
      if (!pick(d, it.key(), out)) {
        return c.fail(msg_unknown_variant(it.key(), d.names));
      }
      if (!it.value().is_null()) {
        return c.fail(msg_invalid_type_of(it.value(), "unit"));
      }
      return true;
    }
    if (c.mode == ValueMode::Buffered && v.is_number_integer()) {
      const bool non_negative = v.is_number_unsigned() || v.get<std::int64_t>() >= 0;
      if (non_negative && v.get<std::uint64_t>() < d.values.size()) {
        out = d.values[v.get<std::uint64_t>()];
        return true;
      }
      return c.fail(msg_invalid_value(json::describe_found(v),
                                      "variant index 0 <= i < " + std::to_string(d.values.size())));
    }
    return c.fail(msg_invalid_type_of(v, "string or map"));
  }

  static json::Value write(const E& e) { return desc().name_of(e); }

 private:
  static bool pick(const EnumDesc<E>& d, std::string_view name, E& out) {
    int i = d.find(name);
    if (i < 0) {
      return false;
    }
    out = d.values[static_cast<std::size_t>(i)];
    return true;
  }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Untagged enumerations

namespace detail {
template <class T>
struct UntaggedCodec {
  static const UntaggedDesc<T>& desc() { return untagged_desc(Tag<T>{}); }
  static std::string expected() { return desc().name; }

  static bool read(json::Reader& rd, T& out) {
    json::Value v;
    if (!rd.read_value(v)) {
      return false;
    }
    ValueCtx c;
    return from(v, out, c) || rd.fail(std::move(c.error));
  }

  static bool from(const json::Value& v, T& out, ValueCtx& c) {
    const auto& d = desc();
    for (const auto& shape : d.shapes) {
      ValueCtx sub{ValueMode::Buffered, {}};
      if (shape(v, out, sub)) {
        return true;
      }
    }
    return c.fail(msg_untagged_mismatch(d.name));
  }

  static json::Value write(const T& v) { return desc().write(v); }
};

template <class T>
using DescribedCodec =
    std::conditional_t<DescribedRecord<T>, RecordCodec<T>,
                       std::conditional_t<DescribedEnum<T>, EnumCodec<T>, UntaggedCodec<T>>>;
}  // namespace detail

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
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (d.shapes.push_back([member](const json::Value& v, T& t, ValueCtx& c) {
      using A = std::variant_alternative_t<I, std::variant<Vs...>>;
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
  d.write = [member](const T& t) {
    return std::visit([](const auto& a) { return Codec<std::decay_t<decltype(a)>>::write(a); },
                      t.*member);
  };
  return d;
}

// ---------------------------------------------------------------------------------------
// Descriptor builder

namespace detail {

template <class R, class M>
void apply_option(FieldDesc<R>& f, M R::*m, const Alt& o) {
  (void)m;
  f.alt_keys.insert(f.alt_keys.end(), o.keys.begin(), o.keys.end());
}

template <class R, class M, class V>
void apply_option(FieldDesc<R>& f, M R::*m, const Default<V>& o) {
  f.presence = Presence::Default;
  f.array_default = true;
  f.apply_default = [m, val = M(o.value)](R& r) { r.*m = val; };
}

template <class R, class M, class F>
void apply_option(FieldDesc<R>& f, M R::*m, const DefaultFn<F>& o) {
  f.presence = Presence::Default;
  f.array_default = true;
  f.apply_default = [m, fn = o.fn](R& r) { r.*m = fn(); };
}

template <class R, class M>
void apply_option(FieldDesc<R>& f, M R::*m, const UseDefault&) {
  f.presence = Presence::Default;
  f.array_default = true;
  // The record is read into a default-constructed value: leaving the member alone is
  // taking the struct's own default.
  f.apply_default = [](R&) {};
  (void)m;
}

template <class R, class M>
void apply_option(FieldDesc<R>& f, M R::*m, const DefaultNone&) {
  static_assert(IsOptional<M>::value, "DefaultNone needs an optional member");
  (void)m;
  f.array_default = true;
}

template <class R, class M>
void apply_option(FieldDesc<R>& f, M R::*m, const WriteAlways&) {
  (void)m;
  f.should_write = [](const R&) { return true; };
}

template <class R, class M>
void apply_option(FieldDesc<R>& f, M R::*m, const WriteWhenTrue&) {
  static_assert(std::is_same_v<M, bool>, "WriteWhenTrue needs a bool member");
  f.should_write = [m](const R& r) { return r.*m; };
}

template <class R, class M>
void apply_option(FieldDesc<R>& f, M R::*m, const NoWrite&) {
  (void)m;
  f.should_write = [](const R&) { return false; };
}

template <class R, class M, class F>
void apply_option(FieldDesc<R>& f, M R::*m, const WriteIf<F>& o) {
  f.should_write = [m, pred = o.pred](const R& r) { return static_cast<bool>(pred(r.*m)); };
}

template <class R, class M>
void apply_option(FieldDesc<R>& f, M R::*m, const Custom<M>& o) {
  auto hook = o.read;
  f.read_value = [m, hook](const json::Value& v, R& r, ValueCtx& c) {
    auto got = hook(v);
    if (!got) {
      return c.fail(std::move(got.error()));
    }
    r.*m = std::move(*got);
    return true;
  };
  f.read_text = [m, hook](json::Reader& rd, R& r) {
    json::Value v;
    if (!rd.read_value(v)) {
      return false;
    }
    auto got = hook(v);
    if (!got) {
      return rd.fail(std::move(got.error()));
    }
    r.*m = std::move(*got);
    return true;
  };
  if (o.write) {
    f.write = [m, w = o.write](const R& r) { return w(r.*m); };
  }
}

// Extras kept as a json::Value object (document order) or as a map of typed values.
template <class R, class M>
ExtrasDesc<R> make_extras(M R::*m) {
  ExtrasDesc<R> e;
  if constexpr (std::is_same_v<M, json::Value>) {
    e.assign = [m](R& r, json::Value&& obj, ValueCtx&) {
      r.*m = std::move(obj);
      return true;
    };
    e.write = [m](const R& r, json::Value& o) {
      if (!(r.*m).is_object()) {
        return;
      }
      for (auto it = (r.*m).begin(); it != (r.*m).end(); ++it) {
        o[it.key()] = it.value();
      }
    };
  } else {
    static_assert(IsStringMap<M>::value, "extras need a json::Value or a map from text");
    e.assign = [m](R& r, json::Value&& obj, ValueCtx& c) { return Codec<M>::from(obj, r.*m, c); };
    e.write = [m](const R& r, json::Value& o) {
      for (const auto& [k, v] : r.*m) {
        o[k] = Codec<typename M::mapped_type>::write(v);
      }
    };
  }
  return e;
}

}  // namespace detail

template <class R>
template <class M, class... Opts>
RecordDesc<R> RecordDesc<R>::field(std::string key, M R::*member, Opts&&... opts) && {
  FieldDesc<R> f;
  f.key = std::move(key);
  constexpr bool kOptional = detail::IsOptional<M>::value;
  f.presence = kOptional ? Presence::Optional : Presence::Required;
  f.apply_default = [member](R& r) {
    if constexpr (kOptional) {
      (r.*member).reset();
    }
  };
  f.read_text = [member](json::Reader& rd, R& r) { return Codec<M>::read(rd, r.*member); };
  f.read_value = [member](const json::Value& v, R& r, ValueCtx& c) {
    return Codec<M>::from(v, r.*member, c);
  };
  if constexpr (kOptional) {
    f.should_write = [member](const R& r) { return (r.*member).has_value(); };
  } else {
    f.should_write = [](const R&) { return true; };
  }
  f.write = [member](const R& r) { return Codec<M>::write(r.*member); };
  (detail::apply_option(f, member, std::forward<Opts>(opts)), ...);

  const int pos = static_cast<int>(fields_.size());
  index_.emplace(f.key, pos);
  for (const auto& k : f.alt_keys) {
    index_.emplace(k, pos);
  }
  fields_.push_back(std::move(f));
  return std::move(*this);
}

template <class R>
template <class M>
RecordDesc<R> RecordDesc<R>::extras(M R::*member) && {
  extras_ = detail::make_extras(member);
  return std::move(*this);
}

template <class R>
RecordDesc<R> RecordDesc<R>::no_array() && {
  array_form_ = false;
  return std::move(*this);
}

template <class R>
RecordDesc<R> RecordDesc<R>::after_read(std::function<std::optional<std::string>(R&)> hook) && {
  after_read_ = std::move(hook);
  return std::move(*this);
}

template <class R>
int RecordDesc<R>::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------------------
// Entry points

template <class T>
ReadResult<T> from_text(std::string_view text) {
  json::Reader rd(text);
  T out{};
  if (!Codec<T>::read(rd, out) || !rd.finish()) {
    return std::unexpected(RecordError::from_parse(rd.error()));
  }
  return out;
}

template <class T>
ReadResult<T> from_value(const json::Value& v) {
  T out{};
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

}  // namespace tallowby::models
