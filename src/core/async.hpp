#pragma once
// The light half of core/runtime.hpp: the coroutine type and the blocking-pool entry points,
// declared without Asio. Headers that declare coroutines include this; the files that define
// coroutines or call blocking() include core/runtime.hpp, which holds the definitions.

#include <functional>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

// Asio's awaitable frames are allocated by the frame's own operator new (a recycling allocator
// over aligned_alloc) and released by its own operator delete. Once g++ 12 inlines the
// allocation into a coroutine's ramp, it pairs that aligned_alloc with the class's operator
// delete and reports a mismatch at the end of every such coroutine: the compiler's known false
// report for coroutine frames (GCC bug 109224). Silenced for the units that hold coroutines,
// which all include this header.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tallowby {

// A coroutine on the runtime's executors.
template <class T>
using awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

namespace runtime {

class Runtime;

// Runs `fn` on the global runtime's blocking pool and resumes on the caller's executor. A
// thrown exception becomes the Message error "后台线程异常退出: {}".
template <class F>
auto blocking(F fn) -> awaitable<Result<std::invoke_result_t<F>>>;
// Same on a given runtime's pool.
template <class F>
auto blocking(Runtime& rt, F fn) -> awaitable<Result<std::invoke_result_t<F>>>;
// For a `fn` that itself returns Result<T>: the two failures folded into one.
template <class F>
auto blocking_try(F fn) -> awaitable<std::invoke_result_t<F>>;

// `fn` behind a type that names no lambda, for a coroutine that keeps it across a suspension:
// g++ asks the types a coroutine frame holds to have linkage wherever the coroutine's source is
// not the unit's main file (as in a unity batch), and a lambda's type has none.
template <class F>
std::move_only_function<std::invoke_result_t<F&>()> erased_job(F fn) {
  return std::move_only_function<std::invoke_result_t<F&>()>(std::move(fn));
}

}  // namespace runtime
}  // namespace tallowby
