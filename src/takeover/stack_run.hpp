#pragma once
// Runs a task of the mode controller on the context's runtime and waits for it: for the
// provider service's synchronous calls, made on worker threads (never on a runtime thread that
// the task itself needs).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "services/app_context.hpp"

namespace tallowby::takeover {

template <class T>
T run_to_completion(services::AppContext& ctx, awaitable<T> task) {
  auto future = boost::asio::co_spawn(ctx.runtime.io(), std::move(task), boost::asio::use_future);
  return future.get();
}

}  // namespace tallowby::takeover
