#include "app/usage_events.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::app {
namespace {
namespace asio = boost::asio;
constexpr const char* kTarget = "tallowby_lib::usage_events";
}  // namespace

struct UsageEventNotifier::Shared {
  struct Target {
    runtime::Runtime* rt;
    Emit emit;
  };
  std::chrono::milliseconds delay;
  std::atomic<Target*> target{nullptr};  // set once, freed with the notifier
  std::atomic<bool> pending{false};      // an event is scheduled
  ~Shared() { delete target.load(); }
};

UsageEventNotifier::UsageEventNotifier(std::chrono::milliseconds delay)
    : shared_(std::make_shared<Shared>()) {
  shared_->delay = delay;
}

UsageEventNotifier::~UsageEventNotifier() = default;

bool UsageEventNotifier::init(runtime::Runtime& rt, Emit emit) {
  auto* fresh = new Shared::Target{&rt, std::move(emit)};
  Shared::Target* expected = nullptr;
  if (!shared_->target.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    TLOG_DEBUG(kTarget, "UsageEventNotifier::init 重复调用，已忽略");
    return false;
  }
  TLOG_INFO(kTarget, "[usage-event] AppHandle 已注入，事件推送启用");
  return true;
}

void UsageEventNotifier::notify() {
  Shared::Target* target = shared_->target.load(std::memory_order_acquire);
  if (target == nullptr) {
    return;
  }
  if (shared_->pending.exchange(true, std::memory_order_acq_rel)) {
    return;  // an event is already scheduled
  }
  target->rt->spawn([](std::shared_ptr<Shared> shared, Shared::Target* t) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, shared->delay);
    co_await timer.async_wait(asio::use_awaitable);
    // Cleared before the emit, so a write that lands during the emit schedules
    // another event and the last write of a burst is never left without one.
    shared->pending.store(false, std::memory_order_release);
    Status sent = t->emit(kUsageLogRecordedEvent);
    if (!sent) {
      TLOG_WARN(kTarget, "emit {} 失败: {}", kUsageLogRecordedEvent, sent.error().display());
    }
  }(shared_, target));
}

std::shared_ptr<UsageEventNotifier> make_usage_event_notifier(shell::Application& app) {
  auto notifier = std::make_shared<UsageEventNotifier>();
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  notifier->init(app.runtime(), [weak](std::string_view event) -> Status {
    if (auto a = weak.lock()) {
      return a->emit(event);
    }
    return {};
  });
  return notifier;
}

}  // namespace tallowby::app
