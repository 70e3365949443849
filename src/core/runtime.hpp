#pragma once
// The asynchronous runtime: one io_context run by max(2, cores) threads, a
// separate pool for blocking database and file work, and a serial "main"
// executor that stands in for the interface thread (inline commands, window
// and run events run there).

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"

namespace tallowby::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // io_threads 0 means max(2, hardware cores).
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  asio::any_io_executor io_executor();
  // Serial executor standing in for the interface thread.
  asio::any_io_executor main_executor();
  asio::thread_pool& blocking_pool();

  // Starts a detached task on the I/O threads. A thrown exception is a fault:
  // it is logged (target "tallowby_lib") and never escapes.
  void spawn(asio::awaitable<void> task);
  // Runs `fn` on the main executor.
  void post_main(std::function<void()> fn);

  // Stops the threads and joins them (idempotent).
  void stop();

  // The process-wide runtime; set by the entry before anything else uses it.
  static Runtime& global();
  static void set_global(Runtime* rt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the blocking pool and resumes on the caller's executor. A
// thrown exception becomes the Message error "后台线程异常退出: {}".
template <class F>
auto blocking(F fn) -> asio::awaitable<Result<std::invoke_result_t<F>>>;

}  // namespace tallowby::runtime

#include "core/runtime_inl.hpp"
