#pragma once
// Template parts of core/runtime.hpp; included from there only.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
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

}  // namespace detail

template <class F>
auto blocking(Runtime& rt, F fn) -> asio::awaitable<Result<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  asio::thread_pool& pool = rt.blocking_pool();
  // g++ 12 destroys a capturing lambda written inline in a co_await expression
  // twice; keep the initiation in a named local.
  auto initiation = [&pool, f = std::move(fn)](auto handler) mutable {
        // Keep the caller's executor alive while the job runs on the pool.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), f = std::move(f),
                          work = std::move(work)]() mutable {
          Result<R> r = detail::run_catching<R>(f);
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
          work.reset();
        });
      };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<R>)>(
      std::move(initiation), asio::use_awaitable);
}

template <class F>
auto blocking(F fn) -> asio::awaitable<Result<std::invoke_result_t<F>>> {
  co_return co_await blocking(Runtime::global(), std::move(fn));
}

template <class F>
auto blocking_try(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  auto r = co_await blocking(Runtime::global(), std::move(fn));
  if (!r) {
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::move(*r);
}

}  // namespace tallowby::runtime
