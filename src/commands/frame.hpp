#pragma once
// The frame of the provider and profile command bodies: a worker body runs its closure on the
// blocking pool and answers a closure that threw (or a job the pool could not finish) with the
// command's own failure text; a body that only has the application handle looks the
// application context up itself. Included by the command groups' sources, not by headers (it
// brings the runtime with it).

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/context.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/app_context.hpp"

namespace tallowby::commands {

// The answer of a body whose handle finds no application context (start-up stopped before it
// registered one).
inline constexpr std::string_view kAppStateUnavailable = "应用状态不可用";

// `text` with its one "{}" filled by `description`.
std::string worker_failure_text(std::string_view text, std::string_view description);

// The application context the call's handle carries, or the "应用状态不可用" failure.
Result<std::shared_ptr<services::AppContext>> app_context_of(const CommandContext& ctx);

// The services the call's context carries, or "The application context is not ready".
Result<services::AppContext*> services_of(const CommandContext& ctx);

namespace detail {
// The coroutine behind worker_body, one per result type: the callable arrives type-erased.
template <class R>
awaitable<R> worker_body_on(std::string text, std::move_only_function<R()> fn) {
  std::move_only_function<R()> guarded = [fn = std::move(fn), text]() mutable -> R {
    try {
      return fn();
    } catch (const std::exception& e) {
      return fail(AppError::message(worker_failure_text(text, e.what())));
    } catch (...) {
      return fail(AppError::message(worker_failure_text(text, "unknown exception")));
    }
  };
  auto r = co_await runtime::blocking(std::move(guarded));
  if (!r) {
    co_return fail(AppError::message(worker_failure_text(text, r.error().display())));
  }
  co_return std::move(*r);
}
}  // namespace detail

// Runs `fn` (returning Result<T>) on the blocking pool. An exception thrown by `fn`, or a job
// that did not complete, is answered as the Message error `failure_text` (its "{}" filled with
// the description of what went wrong); `fn`'s own error passes through unchanged. Pass `fn` as a
// named local (g++ 12 destroys a capturing lambda written inside a co_await expression twice),
// made by runtime::erased_job when the caller is a coroutine.
template <class F>
auto worker_body(std::string_view failure_text, F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  return detail::worker_body_on<R>(std::string(failure_text),
                                   std::move_only_function<R()>(std::move(fn)));
}

}  // namespace tallowby::commands
