#pragma once
// The handler contract. A command handler is a plain function that returns its answer:
//
//   Result<T> name(Params...)                           an inline command
//   awaitable<Result<T>> name(Params...)                a task command
//
// where T is any value with a JSON form (a described record, json::Value, a plain type; see
// `to_answer_json`). The parameters are the call's JSON arguments, read by name through the
// record readers (`arg<T>`); a std::optional<U> parameter may be missing or null, a
// shell::Channel parameter is a channel named in the payload. A handler that needs more than
// its arguments takes `const CommandContext&` as its first parameter.
//
// The command table registers a handler with the names of its arguments, one per parameter
// after the context:
//
//   inline_cmd<&ack_pending_deeplink, "id">("ack_pending_deeplink")
//
// and the adapters here read the arguments, run the handler and answer its outcome. The
// dispatcher runs the adapters and answers a thrown exception as a fault, so every call is
// answered exactly once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/args.hpp"
#include "commands/context.hpp"
#include "core/result.hpp"
#include "shell/ipc.hpp"

namespace tallowby::commands {

// An argument name given as a template argument ("id").
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) {
    std::copy_n(s, N, text);
  }  // NOLINT(google-explicit-constructor)
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

template <class P>
struct ParamSpec {
  using type = Json<P>;
};
template <class T>
struct ParamSpec<std::optional<T>> {
  using type = Opt<T>;
};
// A managed state of the application (such as the application context), never read from the
// payload; its name is the parameter's key in the state-not-managed text.
template <class T>
struct ParamSpec<std::shared_ptr<T>> {
  using type = State<T>;
};
template <>
struct ParamSpec<shell::Channel> {
  using type = ChannelKey;
};
template <class P>
using SpecOf = typename ParamSpec<std::remove_cvref_t<P>>::type;

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
struct IsTaskResult : std::false_type {};
template <class T>
struct IsTaskResult<awaitable<Result<T>>> : std::true_type {};

// Reads the arguments named by Keys for the parameters P..., or answers the first failure.
template <class... P>
struct Params {
  template <Key... Keys>
  static std::optional<std::tuple<std::remove_cvref_t<P>...>> read(shell::Invocation& inv) {
    static_assert(sizeof...(P) == sizeof...(Keys), "one argument name for each parameter");
    if constexpr (sizeof...(P) == 0) {
      return std::tuple<>{};
    } else {
      auto args = take_args(inv, SpecOf<P>{Keys.view()}...);
      if (!args) {
        inv.responder.reject(std::move(args.error()));
        return std::nullopt;
      }
      return std::move(*args);
    }
  }
};

template <auto H, class F = decltype(H)>
struct Adapter;

// A handler without context.
template <auto H, class R, class... P>
struct Adapter<H, R (*)(P...)> {
  template <Key... Keys>
  static void run_inline(shell::Invocation& inv, const CommandContext&) {
    static_assert(IsResult<R>::value, "an inline handler returns Result<T>");
    auto args = Params<P...>::template read<Keys...>(inv);
    if (args) {
      answer(inv.responder, std::apply(H, std::move(*args)));
    }
  }
  template <Key... Keys>
  static awaitable<void> run_task(shell::Invocation inv, CommandContext) {
    static_assert(IsTaskResult<R>::value, "a task handler returns awaitable<Result<T>>");
    auto args = Params<P...>::template read<Keys...>(inv);
    if (args) {
      answer(inv.responder, co_await std::apply(H, std::move(*args)));
    }
  }
};

// A handler that takes the call's context first.
template <auto H, class R, class... P>
struct Adapter<H, R (*)(const CommandContext&, P...)> {
  template <Key... Keys>
  static void run_inline(shell::Invocation& inv, const CommandContext& ctx) {
    static_assert(IsResult<R>::value, "an inline handler returns Result<T>");
    auto args = Params<P...>::template read<Keys...>(inv);
    if (args) {
      answer(inv.responder,
             std::apply([&](auto&&... a) { return H(ctx, std::move(a)...); }, std::move(*args)));
    }
  }
  template <Key... Keys>
  static awaitable<void> run_task(shell::Invocation inv, CommandContext ctx) {
    static_assert(IsTaskResult<R>::value, "a task handler returns awaitable<Result<T>>");
    auto args = Params<P...>::template read<Keys...>(inv);
    if (args) {
      answer(inv.responder,
             co_await std::apply([&](auto&&... a) { return H(ctx, std::move(a)...); },
                                 std::move(*args)));
    }
  }
};

}  // namespace detail

// The runners of one handler, its argument names in parameter order. They are plain
// (non-inline) function templates, so a group of handlers can instantiate its runners once in
// its own source file and everyone else only refers to them (see the macros below).
template <auto H, Key... Keys>
void run_inline(shell::Invocation& inv, const CommandContext& ctx) {
  detail::Adapter<H>::template run_inline<Keys...>(inv, ctx);
}
template <auto H, Key... Keys>
awaitable<void> run_task(shell::Invocation inv, CommandContext ctx) {
  return detail::Adapter<H>::template run_task<Keys...>(std::move(inv), std::move(ctx));
}

template <auto H, Key... Keys>
constexpr InlineRunner inline_runner() {
  return &run_inline<H, Keys...>;
}
template <auto H, Key... Keys>
constexpr TaskRunner task_runner() {
  return &run_task<H, Keys...>;
}

}  // namespace tallowby::commands

// A group's header declares the runners of its handlers and its source file instantiates
// them, so the command table, which registers them all, compiles none of them itself:
//   TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::ack_pending_deeplink, "id");
//   TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::ack_pending_deeplink, "id");
// Both stand outside any namespace (an explicit instantiation must be in a namespace that
// encloses `commands`), with the same handler and argument names as the table's entry; a
// missing instantiation is a link error.
#define TALLOWBY_EXTERN_INLINE_RUNNER(...)                          \
  extern template void tallowby::commands::run_inline<__VA_ARGS__>( \
      tallowby::shell::Invocation&, const tallowby::commands::CommandContext&)
#define TALLOWBY_INSTANTIATE_INLINE_RUNNER(...)              \
  template void tallowby::commands::run_inline<__VA_ARGS__>( \
      tallowby::shell::Invocation&, const tallowby::commands::CommandContext&)
#define TALLOWBY_EXTERN_TASK_RUNNER(...)                                                         \
  extern template tallowby::commands::awaitable<void> tallowby::commands::run_task<__VA_ARGS__>( \
      tallowby::shell::Invocation, tallowby::commands::CommandContext)
#define TALLOWBY_INSTANTIATE_TASK_RUNNER(...)                                             \
  template tallowby::commands::awaitable<void> tallowby::commands::run_task<__VA_ARGS__>( \
      tallowby::shell::Invocation, tallowby::commands::CommandContext)
