#pragma once
// Parameter taking for command handlers: JSON arguments of the call's payload read by
// name through the record readers of `models` (one reader per type, one set of messages),
// managed states and channels, with the failure texts the interface receives, plus the
// helpers that turn an outcome into the answer. The handler adapters of handler.hpp take
// every parameter through this header.

#include <concepts>
#include <cstdint>
#include <expected>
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
#include "models/record_impl.hpp"  // arguments of any shape are read through models::decode
#include "shell/application.hpp"
#include "shell/ipc.hpp"

namespace tallowby::commands {

// A parameter that could not be taken: the whole text answered to the interface.
template <class T>
using ArgResult = std::expected<T, std::string>;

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

// The member an argument is read from: null for a missing `optional` one; the failure text
// for a missing required one or for a call with a bytes payload.
ArgResult<const json::Value*> argument_member(const shell::Invocation& inv, std::string_view key,
                                              bool optional);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A JSON argument, read by T's record reader (any type `models` reads: scalars, records,
// enumerations, containers). An optional T (std::optional<U>) is absent when the member is
// missing or null; every other T requires the member.
template <class T>
ArgResult<T> arg(const shell::Invocation& inv, std::string_view key) {
  auto member = argument_member(inv, key, detail::is_optional<T>::value);
  if (!member) {
    return std::unexpected(std::move(member.error()));
  }
  if (*member == nullptr) {
    return T{};
  }
  auto r = models::decode<T>(**member);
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

// The JSON form of a success value: nothing as null, a described record, enumeration or
// untagged enumeration through its `models` writer, another type through its to_json (a
// member, or a free `to_json(const T&)` found by argument-dependent lookup), or nlohmann's
// serialiser.
template <class T>
json::Value to_answer_json(const T& value) {
  if constexpr (models::DescribedRecord<T> || models::DescribedEnum<T> ||
                models::DescribedUntagged<T>) {
    return models::to_value(value);
  } else if constexpr (detail::HasToJsonMember<T>) {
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

// A success answered as raw bytes (200, application/octet-stream) instead of JSON.
struct RawBytes {
  std::string bytes;
};

// A success answered with JSON text the handler wrote itself (a large answer written once,
// without building a value for it); the text must be one well-formed JSON document.
struct JsonText {
  std::string text;
};

// Answers a success value; a value that cannot be written as JSON answers a
// failure describing the writing error instead.
template <class T>
void resolve_with(const shell::Responder& responder, const T& value) {
  if constexpr (std::is_same_v<T, RawBytes>) {
    responder.resolve_bytes(value.bytes);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    responder.resolve_raw(value.text);
  } else {
    json::Value j;
    try {
      j = to_answer_json(value);
    } catch (const std::exception& e) {
      responder.reject(e.what());
      return;
    }
    responder.resolve(j);
  }
}
inline void resolve_null(const shell::Responder& responder) { responder.resolve(nullptr); }

// The text a failure is answered with: an AppError as its display text, a text as it is.
inline std::string failure_text(AppError&& e) { return app_error_into_string(std::move(e)); }
inline std::string failure_text(std::string&& text) { return std::move(text); }

// Answers an outcome (a Result<T> or an expected with a failure text): the value, or the
// failure's text.
template <class T, class E>
void answer(const shell::Responder& responder, std::expected<T, E>&& outcome) {
  if (!outcome) {
    responder.reject(failure_text(std::move(outcome.error())));
    return;
  }
  if constexpr (std::is_void_v<T>) {
    resolve_null(responder);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    responder.resolve_raw(std::move(outcome->text));  // a large answer is not copied
  } else if constexpr (std::is_same_v<T, RawBytes>) {
    responder.resolve_bytes(std::move(outcome->bytes));
  } else {
    resolve_with(responder, *outcome);
  }
}

// The argument types most handlers take are read once, in args.cpp.
extern template ArgResult<std::string> arg<std::string>(const shell::Invocation&, std::string_view);
extern template ArgResult<bool> arg<bool>(const shell::Invocation&, std::string_view);
extern template ArgResult<std::int32_t> arg<std::int32_t>(const shell::Invocation&,
                                                          std::string_view);
extern template ArgResult<std::int64_t> arg<std::int64_t>(const shell::Invocation&,
                                                          std::string_view);
extern template ArgResult<std::uint32_t> arg<std::uint32_t>(const shell::Invocation&,
                                                            std::string_view);
extern template ArgResult<std::uint64_t> arg<std::uint64_t>(const shell::Invocation&,
                                                            std::string_view);
extern template ArgResult<double> arg<double>(const shell::Invocation&, std::string_view);
extern template ArgResult<json::Value> arg<json::Value>(const shell::Invocation&, std::string_view);
extern template ArgResult<std::vector<std::string>> arg<std::vector<std::string>>(
    const shell::Invocation&, std::string_view);
extern template ArgResult<std::optional<std::string>> arg<std::optional<std::string>>(
    const shell::Invocation&, std::string_view);
extern template ArgResult<std::optional<bool>> arg<std::optional<bool>>(const shell::Invocation&,
                                                                        std::string_view);
extern template ArgResult<std::optional<std::uint64_t>> arg<std::optional<std::uint64_t>>(
    const shell::Invocation&, std::string_view);
extern template void answer(const shell::Responder&, Result<json::Value>&&);
extern template void answer(const shell::Responder&, Result<bool>&&);
extern template void answer(const shell::Responder&, Status&&);

}  // namespace tallowby::commands
