#pragma once
// Coalesces the "usage-log-recorded" notifications of the usage writers (request
// log, session-usage import, roll-up) into at most one event per 200 ms window.
// Start-up makes the application's notifier and hands its `notify` to the writers (the
// database handle's `on_usage_log_recorded` hook).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::runtime {
class Runtime;
}
namespace tallowby::shell {
class Application;
}

namespace tallowby::app {

inline constexpr std::string_view kUsageLogRecordedEvent = "usage-log-recorded";

// The notifier itself.
class UsageEventNotifier {
 public:
  // Emits one event to every window.
  using Emit = std::function<Status(std::string_view event)>;

  explicit UsageEventNotifier(std::chrono::milliseconds delay = std::chrono::milliseconds(200));
  ~UsageEventNotifier();
  UsageEventNotifier(const UsageEventNotifier&) = delete;
  UsageEventNotifier& operator=(const UsageEventNotifier&) = delete;

  // Stores the target when none is stored yet; returns false (and keeps the
  // first) otherwise. `rt` must outlive the notifier.
  bool init(runtime::Runtime& rt, Emit emit);
  // Never blocks; any thread.
  void notify();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A notifier that emits to every window of `app` (while it lives).
std::shared_ptr<UsageEventNotifier> make_usage_event_notifier(shell::Application& app);

}  // namespace tallowby::app
