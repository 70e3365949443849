#pragma once
// Awaits several coroutines at once on the caller's executor and gives their results in the
// order they were given (not the order they finished). Included only by .cpp files: it pulls in
// Asio.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace tallowby::services::tools_install {

template <class T>
awaitable<std::vector<T>> join_all(std::vector<awaitable<T>> tasks) {
  namespace asio = boost::asio;
  if (tasks.empty()) {
    co_return std::vector<T>{};
  }
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) {
    ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  }
  // No structured bindings across a co_await: this compiler keeps them out of the frame.
  auto done = co_await asio::experimental::make_parallel_group(std::move(ops))
                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& e : std::get<1>(done)) {
    if (e) {
      std::rethrow_exception(e);
    }
  }
  co_return std::move(std::get<2>(done));
}

}  // namespace tallowby::services::tools_install
