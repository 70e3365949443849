#pragma once
// Parameter taking for command handlers: typed readers for JSON arguments of the
// call's payload, managed states and channels, with the failure texts the
// interface receives, plus the helpers that turn an outcome into the answer.
// Every command handler takes its parameters through this header.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/application.hpp"
#include "shell/ipc.hpp"

namespace tallowby::app {

// A parameter that could not be taken: the whole text answered to the interface.
template <class T>
using ArgResult = std::expected<T, std::string>;

// A JSON value that does not fit the wanted type: the reader's reason text
// ("invalid type: string \"x\", expected u64").
template <class T>
using ReadResult = std::expected<T, std::string>;

// ---- reason texts in the JSON reader's wording ---------------------------------------------

inline std::string invalid_type(const json::Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe_found(found), expected);
}
inline std::string invalid_value(const json::Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json::describe_found(found), expected);
}
inline std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}
// "unknown variant `X`, expected `a` or `b`" (one, two or more known names).
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& known);

// ---- readers ------------------------------------------------------------------------------
// JsonReader<T>::read(value) reads one T from a JSON value. Records specialise it
// in their own headers (use `invalid_type(v, "struct X")` for a non-object and
// `missing_field` for a required member).
template <class T>
struct JsonReader;

template <>
struct JsonReader<json::Value> {
  static ReadResult<json::Value> read(const json::Value& v) { return v; }
};

template <>
struct JsonReader<std::string> {
  static ReadResult<std::string> read(const json::Value& v) {
    if (!v.is_string()) {
      return std::unexpected(invalid_type(v, "a string"));
    }
    return v.get_ref<const std::string&>();
  }
};

template <>
struct JsonReader<bool> {
  static ReadResult<bool> read(const json::Value& v) {
    if (!v.is_boolean()) {
      return std::unexpected(invalid_type(v, "a boolean"));
    }
    return v.get<bool>();
  }
};

template <>
struct JsonReader<double> {
  static ReadResult<double> read(const json::Value& v) {
    if (!v.is_number()) {
      return std::unexpected(invalid_type(v, "f64"));
    }
    return v.get<double>();
  }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<I, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<I, std::uint8_t>)
    return "u8";
  else
    return "i8";
}

template <class I>
ReadResult<I> read_integer(const json::Value& v) {
  constexpr std::string_view name = int_name<I>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return std::unexpected(invalid_value(v, name));
    }
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max()) {
        return std::unexpected(invalid_value(v, name));
      }
    } else {
      if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) {
        return std::unexpected(invalid_value(v, name));
      }
    }
    return static_cast<I>(s);
  }
  return std::unexpected(invalid_type(v, name));
}
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct JsonReader<I> {
  static ReadResult<I> read(const json::Value& v) { return detail::read_integer<I>(v); }
};

template <class T>
struct JsonReader<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const json::Value& v) {
    if (v.is_null()) {
      return std::optional<T>{};
    }
    auto r = JsonReader<T>::read(v);
    if (!r) {
      return std::unexpected(std::move(r.error()));
    }
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const json::Value& v) {
    if (!v.is_array()) {
      return std::unexpected(invalid_type(v, "a sequence"));
    }
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = JsonReader<T>::read(item);
      if (!r) {
        return std::unexpected(std::move(r.error()));
      }
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct JsonReader<std::map<std::string, T>> {
  static ReadResult<std::map<std::string, T>> read(const json::Value& v) {
    if (!v.is_object()) {
      return std::unexpected(invalid_type(v, "a map"));
    }
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = JsonReader<T>::read(it.value());
      if (!r) {
        return std::unexpected(std::move(r.error()));
      }
      out.insert_or_assign(it.key(), std::move(*r));
    }
    return out;
  }
};

template <class T>
ReadResult<T> read_json(const json::Value& v) {
  return JsonReader<T>::read(v);
}

// ---- failure texts of the handler contract -------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view key, std::string_view command);
std::string invalid_channel_text(std::string_view value);

// The payload member named `key`, or null when the payload has none (a payload
// that is not an object has no members).
const json::Value* payload_member(const shell::Invocation& inv, std::string_view key);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A JSON argument. An optional T (std::optional<U>) is absent when the member is
// missing or null; every other T requires the member.
template <class T>
ArgResult<T> arg(const shell::Invocation& inv, std::string_view key) {
  if (inv.bytes_payload) {
    return std::unexpected(
        invalid_args_text(key, inv.command, bytes_payload_reason(inv.command, key)));
  }
  const json::Value* member = payload_member(inv, key);
  if (member == nullptr) {
    if constexpr (detail::is_optional<T>::value) {
      return T{};
    } else {
      return std::unexpected(
          invalid_args_text(key, inv.command, missing_key_reason(inv.command, key)));
    }
  }
  auto r = JsonReader<T>::read(*member);
  if (!r) {
    return std::unexpected(invalid_args_text(key, inv.command, r.error()));
  }
  return std::move(*r);
}

template <class T>
ArgResult<std::optional<T>> opt_arg(const shell::Invocation& inv, std::string_view key) {
  return arg<std::optional<T>>(inv, key);
}

// A managed state registered by type with Application::manage; never read from the payload.
template <class T>
ArgResult<std::shared_ptr<T>> state(const shell::Invocation& inv, std::string_view key) {
  std::shared_ptr<T> s = inv.app ? inv.app->template state<T>() : nullptr;
  if (!s) {
    return std::unexpected(state_not_managed_text(key, inv.command));
  }
  return s;
}

// The application handle of the call (the interface cannot supply it).
ArgResult<std::shared_ptr<shell::Application>> app_handle(const shell::Invocation& inv);

// A channel named in the payload as "__CHANNEL__:<id>"; messages go to the calling window.
ArgResult<shell::Channel> channel_arg(const shell::Invocation& inv, std::string_view key);

// ---- taking several parameters in declaration order ----------------------------------------
// auto args = take_args(inv, Json<std::string>{"app"}, Opt<bool>{"force"},
// State<AppState>{"state"}); The first parameter that cannot be taken is the failure; later ones
// are not looked at.

template <class T>
struct Json {
  std::string_view key;
  using type = T;
  ArgResult<T> take(const shell::Invocation& inv) const { return arg<T>(inv, key); }
};
template <class T>
struct Opt {
  std::string_view key;
  using type = std::optional<T>;
  ArgResult<type> take(const shell::Invocation& inv) const { return opt_arg<T>(inv, key); }
};
template <class T>
struct State {
  std::string_view key;
  using type = std::shared_ptr<T>;
  ArgResult<type> take(const shell::Invocation& inv) const { return state<T>(inv, key); }
};
struct ChannelKey {
  std::string_view key;
  using type = shell::Channel;
  ArgResult<type> take(const shell::Invocation& inv) const { return channel_arg(inv, key); }
};

template <class... Specs>
ArgResult<std::tuple<typename Specs::type...>> take_args(const shell::Invocation& inv,
                                                         const Specs&... specs) {
  std::tuple<std::optional<typename Specs::type>...> slots;
  std::string failure;
  bool failed = false;
  auto take_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>, const auto& spec) {
    if (failed) {
      return;
    }
    auto r = spec.take(inv);
    if (!r) {
      failed = true;
      failure = std::move(r.error());
      return;
    }
    std::get<I>(slots).emplace(std::move(*r));
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (take_one(std::integral_constant<std::size_t, I>{}, specs), ...);
  }
  (std::index_sequence_for<Specs...>{});
  if (failed) {
    return std::unexpected(std::move(failure));
  }
  return std::apply(
      [](auto&&... s) { return std::tuple<typename Specs::type...>(std::move(*s)...); },
      std::move(slots));
}

// ---- answering -----------------------------------------------------------------------------

namespace detail {
template <class T>
concept HasToJsonMember = requires(const T& t) {
  { t.to_json() } -> std::convertible_to<json::Value>;
};
template <class T>
concept HasToJsonFree = requires(const T& t) {
  { to_json(t) } -> std::convertible_to<json::Value>;
};
}  // namespace detail

// The JSON form of a success value: nothing as null, a record through its
// to_json (a member, a free `to_json(const T&)` found by argument-dependent
// lookup, or nlohmann's serialiser).
template <class T>
json::Value to_answer_json(const T& value) {
  if constexpr (detail::HasToJsonMember<T>) {
    return value.to_json();
  } else if constexpr (detail::HasToJsonFree<T>) {
    return to_json(value);
  } else {
    return json::Value(value);
  }
}
template <class T>
json::Value to_answer_json(const std::optional<T>& value) {
  return value ? to_answer_json(*value) : json::Value(nullptr);
}
template <class T>
json::Value to_answer_json(const std::vector<T>& values) {
  json::Value out = json::Value::array();
  for (const auto& v : values) {
    out.push_back(to_answer_json(v));
  }
  return out;
}

// Answers a success value; a value that cannot be written as JSON answers a
// failure describing the writing error instead.
template <class T>
void resolve_with(const shell::Responder& responder, const T& value) {
  json::Value j;
  try {
    j = to_answer_json(value);
  } catch (const std::exception& e) {
    responder.reject(e.what());
    return;
  }
  responder.resolve(j);
}
inline void resolve_null(const shell::Responder& responder) { responder.resolve(nullptr); }

// Answers an outcome: the value, or the failure's text (an AppError as its display text).
template <class T>
void answer(const shell::Responder& responder, Result<T>&& outcome) {
  if (!outcome) {
    responder.reject(app_error_into_string(std::move(outcome.error())));
    return;
  }
  if constexpr (std::is_void_v<T>) {
    resolve_null(responder);
  } else {
    resolve_with(responder, *outcome);
  }
}
template <class T>
void answer(const shell::Responder& responder, std::expected<T, std::string>&& outcome) {
  if (!outcome) {
    responder.reject(std::move(outcome.error()));
    return;
  }
  if constexpr (std::is_void_v<T>) {
    resolve_null(responder);
  } else {
    resolve_with(responder, *outcome);
  }
}

}  // namespace tallowby::app
