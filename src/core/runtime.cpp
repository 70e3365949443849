#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "core/lane_spin.hpp"
#include "core/log.hpp"

namespace tallowby::runtime {

namespace {

constexpr const char* kTarget = "tallowby_lib";
constexpr unsigned kDefaultBlockingThreads = 32;

std::atomic<Runtime*> g_runtime{nullptr};

void log_task_fault(std::exception_ptr e) {
  if (e) {
    TLOG_ERROR(kTarget, "异步任务异常退出: {}", exception_text(e));
  }
}

unsigned default_io_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

// The lane context the calling thread runs (set once, when its thread starts).
thread_local asio::io_context* t_lane = nullptr;

// A handler that throws (one connection's read step, say) is a fault of its own operation, never
// of the thread that ran it: it is logged and the thread goes on with the next handler. What the
// handler held (a connection's task and its socket) was released as the exception unwound.
void log_handler_fault(std::exception_ptr e) noexcept {
  try {
    TLOG_ERROR(kTarget, "[Runtime] a handler failed and its operation was dropped: {}",
               exception_text(e));
  } catch (...) {
    // Out of memory for the line itself: the thread goes on all the same.
  }
}

template <class Run>
void run_catching_faults(Run run) {
  for (;;) {
    try {
      run();
      return;
    } catch (...) {
      log_handler_fault(std::current_exception());
    }
  }
}

// Runs a lane's context until it stops. After its handlers ran the thread keeps polling for a
// while before it sleeps (detail::LaneSpin says how long): what arrives within that time (a local
// upstream's answer, the tool's next request on a kept-alive connection) is picked up without a
// scheduler wake-up.
void run_lane_until_stopped(asio::io_context& io) {
  using Clock = std::chrono::steady_clock;
  detail::LaneSpin spin;
  std::optional<Clock::time_point> idle_since;  // when the lane last ran out of work
  while (!io.stopped()) {
    if (io.run_one() == 0) {
      return;
    }
    Clock::time_point last_work = Clock::now();
    if (idle_since) {
      spin.woke(last_work - *idle_since);
    }
    while (!io.stopped()) {
      const Clock::time_point now = Clock::now();
      if (io.poll() > 0) {
        spin.caught(now - last_work);
        last_work = Clock::now();
      } else if (now - last_work >= spin.budget()) {
        break;
      } else {
        std::this_thread::yield();  // a runnable thread on this core goes first
      }
    }
    idle_since = last_work;
  }
}

void run_lane(asio::io_context& io) {
  t_lane = &io;
  run_catching_faults([&io] { run_lane_until_stopped(io); });
}

}  // namespace

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::io_context* current_lane() { return t_lane; }

namespace detail {

std::string blocking_fault_text(std::exception_ptr e) {
  return "后台线程异常退出: " + exception_text(e);
}

asio::awaitable<void> run_on_pool(asio::thread_pool& pool, PoolJob job) {
  // g++ 12 destroys a capturing lambda written inline in a co_await expression
  // twice; keep the initiation in a named local.
  auto initiation = [&pool, job](auto handler) mutable {
    // Keep the caller's executor alive while the job runs on the pool.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), job, work = std::move(work)]() mutable {
      job.run(job.state);
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      work.reset();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

}  // namespace detail

// A context whose queued work can be dropped before any context is destroyed: work left on one
// context may hold objects of another's (a strand, a socket), and such an object must go while
// the services it belongs to still stand.
template <class Context>
class Droppable : public Context {
 public:
  using Context::Context;
  // Destroys every handler still queued (the context's own destructor does the same, then
  // destroys its services).
  void drop_queued_work() { this->shutdown(); }
};

struct Runtime::Impl {
  // Single-threaded contexts (concurrency hint 1: no locking inside), each with its thread.
  // Declared first, so they outlive the shared context and the pool: a task queued there may
  // still hold a socket of a lane when it is destroyed.
  struct Lane {
    Droppable<asio::io_context> io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  };
  std::vector<std::unique_ptr<Lane>> lanes;  // guarded by threads_mu
  std::atomic<unsigned> next_lane{0};

  explicit Impl(unsigned io_threads, unsigned blocking_threads)
      : io_count(io_threads == 0 ? default_io_threads() : io_threads),
        io(static_cast<int>(io_count)),
        io_work(asio::make_work_guard(io)),
        pool(blocking_threads == 0 ? kDefaultBlockingThreads : blocking_threads),
        main(1),
        main_work(asio::make_work_guard(main)) {}

  // Every context's queued work is dropped before any context is destroyed, so that whatever
  // that work held is released while every service is still there.
  ~Impl() {
    for (auto& lane : lanes) {
      lane->io.drop_queued_work();
    }
    io.drop_queued_work();
    main.drop_queued_work();
    pool.drop_queued_work();
  }

  unsigned io_count;
  Droppable<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> io_work;
  Droppable<asio::thread_pool> pool;
  Droppable<asio::io_context> main;
  asio::executor_work_guard<asio::io_context::executor_type> main_work;
  std::mutex threads_mu;  // guards threads, stopped and lanes
  std::vector<std::thread> threads;
  bool stopped = false;
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads, blocking_threads)) {
  std::lock_guard lk(impl_->threads_mu);
  impl_->threads.reserve(impl_->io_count);
  for (unsigned i = 0; i < impl_->io_count; ++i) {
    impl_->threads.emplace_back([this] { run_catching_faults([this] { impl_->io.run(); }); });
  }
}

Runtime::~Runtime() {
  stop();
  Runtime* self = this;
  g_runtime.compare_exchange_strong(self, nullptr);
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::any_io_executor Runtime::io_executor() { return impl_->io.get_executor(); }
asio::any_io_executor Runtime::main_executor() { return impl_->main.get_executor(); }
asio::thread_pool& Runtime::blocking_pool() { return impl_->pool; }
unsigned Runtime::io_thread_count() const { return impl_->io_count; }

asio::any_io_executor Runtime::lane_executor() {
  std::lock_guard lk(impl_->threads_mu);
  if (impl_->lanes.empty()) {
    // Half the I/O threads: the other half keeps serving everything else.
    const unsigned count = std::max(1u, impl_->io_count / 2);
    for (unsigned i = 0; i < count; ++i) {
      auto& lane = impl_->lanes.emplace_back(std::make_unique<Impl::Lane>());
      if (impl_->stopped) {
        continue;  // handlers posted to a stopped runtime never run, as on the shared context
      }
      impl_->threads.emplace_back([io = &lane->io] { run_lane(*io); });
    }
  }
  const unsigned i = impl_->next_lane.fetch_add(1, std::memory_order_relaxed);
  return impl_->lanes[i % impl_->lanes.size()]->io.get_executor();
}

std::optional<std::size_t> Runtime::lane_index(const asio::any_io_executor& ex) const {
  if (!ex) {
    return std::nullopt;
  }
  const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
  std::lock_guard lk(impl_->threads_mu);
  for (std::size_t i = 0; i < impl_->lanes.size(); ++i) {
    if (static_cast<const asio::execution_context*>(&impl_->lanes[i]->io) == ctx) {
      return i;
    }
  }
  return std::nullopt;
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(impl_->io, std::move(task), log_task_fault);
}

void Runtime::spawn_main(asio::awaitable<void> task) {
  asio::co_spawn(impl_->main, std::move(task), log_task_fault);
}

void Runtime::post_main(std::function<void()> fn) {
  asio::post(impl_->main, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log_task_fault(std::current_exception());
    }
  });
}

void Runtime::run_main() {
  run_catching_faults([this] { impl_->main.run(); });
  // Ready for a later run (tests run several loops on one runtime).
  impl_->main.restart();
}

void Runtime::stop_main() { impl_->main.stop(); }

bool Runtime::on_main_thread() const { return impl_->main.get_executor().running_in_this_thread(); }

void Runtime::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->threads_mu);
    if (impl_->stopped) {
      return;
    }
    impl_->stopped = true;
    threads.swap(impl_->threads);
  }
  impl_->main.stop();
  impl_->io_work.reset();
  impl_->io.stop();
  for (auto& lane : impl_->lanes) {
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // stop() called from a task: that thread ends when the task returns.
      t.detach();
    } else {
      t.join();
    }
  }
  impl_->pool.stop();
  impl_->pool.join();
}

Runtime& Runtime::global() {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt == nullptr) {
    TLOG_ERROR(kTarget, "runtime used before it was set up");
    std::abort();
  }
  return *rt;
}

void Runtime::set_global(Runtime* rt) { g_runtime.store(rt, std::memory_order_release); }

// ---- waiting for the asynchronous locks ----

namespace {

// A queued wait for `handler` (a completion handler taking an error code): granted, it completes
// without an error; cancelled, with operation_aborted. Posted to the handler's own executor.
template <class Handler>
detail::LockWaiter make_waiter(Handler handler, std::uint64_t id, bool exclusive) {
  return detail::LockWaiter{id, exclusive, [h = std::move(handler)](bool granted) mutable {
                              auto ex = asio::get_associated_executor(h);
                              const boost::system::error_code ec =
                                  granted ? boost::system::error_code{}
                                          : asio::error::operation_aborted;
                              asio::post(ex, asio::append(std::move(h), ec));
                            }};
}

// Lets a cancellation of the wait take waiter `id` out of the queue (through `cancel`, which
// locks the queue itself). A cancellation that comes after the wait was granted finds nothing.
template <class Handler, class Cancel>
void cancel_wait_on_request(const Handler& handler, std::uint64_t id, Cancel cancel) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([cancel, id](asio::cancellation_type) { cancel(id); });
  }
}

std::optional<detail::LockWaiter> take_waiter(std::deque<detail::LockWaiter>& waiters,
                                              std::uint64_t id) {
  auto it = std::find_if(waiters.begin(), waiters.end(),
                         [id](const detail::LockWaiter& w) { return w.id == id; });
  if (it == waiters.end()) {
    return std::nullopt;
  }
  detail::LockWaiter w = std::move(*it);
  waiters.erase(it);
  return w;
}

}  // namespace

// ---- AsyncMutex ----

template <class Handler, class Queued>
void AsyncMutex::grant_or_queue(Handler& handler, Queued&& queued) {
  std::unique_lock lk(mu_);
  if (!locked_) {
    locked_ = true;
    lk.unlock();
    make_waiter(std::move(handler), 0, true).resume(true);
    return;
  }
  const std::uint64_t id = ++last_waiter_id_;
  // Assigned with the queue locked: a cancellation from another thread waits until the
  // waiter is in the queue.
  cancel_wait_on_request(handler, id, [this](std::uint64_t i) { cancel_wait(i); });
  waiters_.push_back(make_waiter(std::move(handler), id, true));
  queued(id);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) {
    co_return std::move(*g);
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this](auto handler) { grant_or_queue(handler, [](std::uint64_t) {}); },
      asio::use_awaitable);
  // Ownership was handed over by release() (or taken above).
  co_return Guard(this);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_within(
    std::chrono::steady_clock::duration limit) {
  if (auto g = try_lock()) {
    co_return std::move(g);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Set by the timer before it takes the waiter out, so that a wait ended by the caller's own
  // cancellation is told apart from one that ran out of time. Shared: the timer's handler may
  // still run once this frame has gone on.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(boost::system::error_code)>(
      [this, &timer, expired](auto handler) {
        grant_or_queue(handler, [this, &timer, expired](std::uint64_t id) {
          // A wait granted first is no longer in the queue: the time-out then finds nothing.
          timer.async_wait([this, id, expired](const boost::system::error_code& e) {
            if (!e) {
              expired->store(true);
              cancel_wait(id);
            }
          });
        });
      },
      asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec) {
    if (expired->load()) {
      co_return std::nullopt;
    }
    throw boost::system::system_error(ec);
  }
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_ || !waiters_.empty()) {
    return std::nullopt;
  }
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

void AsyncMutex::release() {
  detail::LockWaiter next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken: it passes to the oldest waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next.resume(true);
}

void AsyncMutex::cancel_wait(std::uint64_t id) {
  std::optional<detail::LockWaiter> gone;
  {
    std::lock_guard lk(mu_);
    // The lock stays with its holder; waiters exist only while it is held.
    gone = take_waiter(waiters_, id);
  }
  if (gone) {
    gone->resume(false);
  }
}

// ---- AsyncSharedMutex ----

std::optional<AsyncSharedMutex::Guard> AsyncSharedMutex::try_lock_shared() {
  std::lock_guard lk(mu_);
  if (writer_ || !waiters_.empty()) {
    return std::nullopt;
  }
  ++readers_;
  return Guard(this, false);
}

std::optional<AsyncSharedMutex::Guard> AsyncSharedMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) {
    return std::nullopt;
  }
  writer_ = true;
  return Guard(this, true);
}

asio::awaitable<void> AsyncSharedMutex::wait(bool exclusive) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this, exclusive](auto handler) {
        std::unique_lock lk(mu_);
        const bool free_now = waiters_.empty() && !writer_ && (!exclusive || readers_ == 0);
        if (free_now) {
          if (exclusive) {
            writer_ = true;
          } else {
            ++readers_;
          }
          lk.unlock();
          make_waiter(std::move(handler), 0, exclusive).resume(true);
          return;
        }
        const std::uint64_t id = ++last_waiter_id_;
        cancel_wait_on_request(handler, id, [this](std::uint64_t i) { cancel_wait(i); });
        waiters_.push_back(make_waiter(std::move(handler), id, exclusive));
      },
      asio::use_awaitable);
}

asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::lock_shared() {
  if (auto g = try_lock_shared()) {
    co_return std::move(*g);
  }
  co_await wait(false);
  // The hold was granted by release() (or taken in wait()).
  co_return Guard(this, false);
}

asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::lock() {
  if (auto g = try_lock()) {
    co_return std::move(*g);
  }
  co_await wait(true);
  co_return Guard(this, true);
}

std::vector<detail::LockWaiter> AsyncSharedMutex::admit_waiting() {
  std::vector<detail::LockWaiter> admitted;
  if (writer_ || waiters_.empty()) {
    return admitted;
  }
  if (waiters_.front().exclusive) {
    if (readers_ == 0) {
      writer_ = true;
      admitted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  } else {
    // Every reader at the head of the queue goes in together.
    while (!waiters_.empty() && !waiters_.front().exclusive) {
      ++readers_;
      admitted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }
  return admitted;
}

void AsyncSharedMutex::release(bool exclusive) {
  std::vector<detail::LockWaiter> wake;
  {
    std::lock_guard lk(mu_);
    if (exclusive) {
      writer_ = false;
    } else if (readers_ > 0) {
      --readers_;
    }
    wake = admit_waiting();
  }
  for (auto& w : wake) {
    w.resume(true);
  }
}

void AsyncSharedMutex::cancel_wait(std::uint64_t id) {
  std::optional<detail::LockWaiter> gone;
  std::vector<detail::LockWaiter> wake;
  {
    std::lock_guard lk(mu_);
    gone = take_waiter(waiters_, id);
    if (gone) {
      // A writer that leaves may have held back the readers behind it.
      wake = admit_waiting();
    }
  }
  if (gone) {
    gone->resume(false);
  }
  for (auto& w : wake) {
    w.resume(true);
  }
}

}  // namespace tallowby::runtime
