#pragma once
// Template parts of core/runtime.hpp; included from there only.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tallowby::runtime {

namespace detail {

// The display text of a blocking job that ended by throwing.
std::string blocking_fault_text(std::exception_ptr e);

template <class R, class F>
Result<R> run_catching(F& fn) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return Result<R>(std::in_place, fn());
    }
  } catch (...) {
    return fail(AppError::message(blocking_fault_text(std::current_exception())));
  }
}

// A job for the blocking pool: a plain function over state that lives in the calling
// coroutine's frame. The posting to the pool and the hop back to the caller's executor are
// compiled once (run_on_pool, in runtime.cpp) instead of once per call site.
struct PoolJob {
  void (*run)(void*);
  void* state;
};

// Runs `job` on `pool`, keeping the caller's executor alive meanwhile, and resumes the caller
// on its own executor once the job has run.
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, PoolJob job);

// The callable and its result for one blocking job. The callable is destroyed on the pool
// thread as soon as it has run; the result is read by the caller once it resumes.
template <class F, class R>
struct PoolCall {
  explicit PoolCall(F&& fn) : f(std::in_place, std::move(fn)) {}
  std::optional<F> f;
  std::optional<Result<R>> out;
  PoolJob job() {
    return PoolJob{[](void* p) {
                     auto* self = static_cast<PoolCall*>(p);
                     self->out.emplace(run_catching<R>(*self->f));
                     self->f.reset();
                   },
                   this};
  }
};

// Runs `fn` on the pool of `rt`, or of the global runtime when `rt` is null (looked up when
// the coroutine starts).
template <class F>
auto blocking_on(Runtime* rt, F fn) -> asio::awaitable<Result<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  asio::thread_pool& pool = (rt != nullptr ? *rt : Runtime::global()).blocking_pool();
  PoolCall<F, R> call(std::move(fn));
  co_await run_on_pool(pool, call.job());
  co_return std::move(*call.out);
}

}  // namespace detail

template <class F>
auto blocking(Runtime& rt, F fn) -> asio::awaitable<Result<std::invoke_result_t<F>>> {
  return detail::blocking_on(&rt, std::move(fn));
}

template <class F>
auto blocking(F fn) -> asio::awaitable<Result<std::invoke_result_t<F>>> {
  return detail::blocking_on(nullptr, std::move(fn));
}

template <class F>
auto blocking_try(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  detail::PoolCall<F, R> call(std::move(fn));
  co_await detail::run_on_pool(Runtime::global().blocking_pool(), call.job());
  Result<R>& r = *call.out;
  if (!r) {
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::move(*r);
}

}  // namespace tallowby::runtime
