#pragma once
// Poison-aware lock wrappers. A value lives next to the mutex that guards it
// and is reached only through `with_*` calls. When a holder's critical section
// throws, the lock is marked poisoned (the value may be half-updated); the next
// taker picks what happens per call:
//   Poison::TakeOver  logs "lock poisoned, taking over" under the caller's log
//                     target, clears the mark and carries on with the value;
//   Poison::Fail      answers a Lock error and leaves the mark; the caller may
//                     then `reset` the value (dropping it) to clear the mark.
// The wrappers are for sections that never suspend; the async switch lock is
// elsewhere.

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/log.hpp"
#include "core/result.hpp"

namespace tallowby::core {

enum class Poison { TakeOver, Fail };

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

namespace lock_detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, AppError>> : std::true_type {};

// Result<R> for a plain R, Status for void, and R itself when the section
// already answers a Result (so errors do not nest).
template <class R>
using Wrapped = std::conditional_t<IsResult<R>::value, R,
                                   std::conditional_t<std::is_void_v<R>, Status, Result<R>>>;

template <class F, class... Args>
auto run(F&& fn, Args&&... args) -> Wrapped<std::invoke_result_t<F, Args...>> {
  using R = std::invoke_result_t<F, Args...>;
  if constexpr (std::is_void_v<R>) {
    std::invoke(std::forward<F>(fn), std::forward<Args>(args)...);
    return {};
  } else {
    return std::invoke(std::forward<F>(fn), std::forward<Args>(args)...);
  }
}

// Decides whether a poisoned lock may be entered. True: go on.
inline bool admit(std::atomic<bool>& poisoned, Poison policy, std::string_view target) {
  if (!poisoned.load(std::memory_order_acquire)) {
    return true;
  }
  if (policy == Poison::Fail) {
    return false;
  }
  if (poisoned.exchange(false, std::memory_order_acq_rel)) {
    TLOG_WARN(target, "lock poisoned, taking over");
  }
  return true;
}

}  // namespace lock_detail

// A value guarded by a std::mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Sets the repair step a take-over runs on the value before the new holder
  // sees it (e.g. rolling back a transaction the failed holder left open).
  // Call before the lock is shared between threads.
  void set_take_over_repair(std::function<void(T&)> repair) { repair_ = std::move(repair); }

  // Runs `fn(T&)` under the lock. A throw from `fn` poisons the lock and
  // propagates.
  template <class F>
  auto with_lock(F&& fn, Poison policy = Poison::TakeOver, std::string_view target = "tallowby_lib")
      -> lock_detail::Wrapped<std::invoke_result_t<F, T&>> {
    std::lock_guard lock(mutex_);
    const bool was_poisoned = poisoned_.load(std::memory_order_acquire);
    if (!lock_detail::admit(poisoned_, policy, target)) {
      return fail(AppError::lock(std::string(kPoisonedLockText)));
    }
    try {
      if (was_poisoned && repair_) {
        repair_(value_);
      }
      return lock_detail::run(std::forward<F>(fn), value_);
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
  }

  // Replaces the value and clears the poison mark.
  void reset(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    poisoned_.store(false, std::memory_order_release);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  T value_{};  // guarded by mutex_
  std::atomic<bool> poisoned_{false};
  std::function<void(T&)> repair_;
};

// A value guarded by a std::shared_mutex: many readers or one writer. Only a
// writer that throws poisons the lock; readers cannot leave the value
// half-updated.
template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  // Runs `fn(const T&)` under the shared lock.
  template <class F>
  auto with_read(F&& fn, Poison policy = Poison::TakeOver,
                 std::string_view target = "tallowby_lib") const
      -> lock_detail::Wrapped<std::invoke_result_t<F, const T&>> {
    std::shared_lock lock(mutex_);
    if (!lock_detail::admit(poisoned_, policy, target)) {
      return fail(AppError::lock(std::string(kPoisonedLockText)));
    }
    return lock_detail::run(std::forward<F>(fn), std::as_const(value_));
  }

  // Runs `fn(T&)` under the exclusive lock. A throw poisons the lock and
  // propagates.
  template <class F>
  auto with_write(F&& fn, Poison policy = Poison::TakeOver,
                  std::string_view target = "tallowby_lib")
      -> lock_detail::Wrapped<std::invoke_result_t<F, T&>> {
    std::unique_lock lock(mutex_);
    if (!lock_detail::admit(poisoned_, policy, target)) {
      return fail(AppError::lock(std::string(kPoisonedLockText)));
    }
    try {
      return lock_detail::run(std::forward<F>(fn), value_);
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
  }

  // Replaces the value and clears the poison mark.
  void reset(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
    poisoned_.store(false, std::memory_order_release);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};  // guarded by mutex_
  mutable std::atomic<bool> poisoned_{false};
};

}  // namespace tallowby::core
