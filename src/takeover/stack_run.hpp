#pragma once
// Runs a task of the mode controller on the context's runtime and waits for it: for the
// provider service's synchronous calls, made on worker threads (never on a runtime thread that
// the task itself needs).

#include <exception>
#include <future>

#include "core/runtime.hpp"
#include "services/app_context.hpp"

namespace tallowby::takeover {

template <class T>
T run_to_completion(services::AppContext& ctx, awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  runtime::asio::co_spawn(ctx.runtime.io(), std::move(task),
                          [&done](std::exception_ptr error, T value) {
                            if (error) {
                              done.set_exception(error);
                            } else {
                              done.set_value(std::move(value));
                            }
                          });
  return future.get();
}

}  // namespace tallowby::takeover
