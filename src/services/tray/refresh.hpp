#pragma once
// The limits that keep the tray's refreshes cheap: numbered menu rebuilds (the newest started one
// wins), the once-a-second hover refresh, the once-every-10-seconds usage pass, the per-provider
// usage query clock, and the signature comparison of the cheap menu refresh.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "models/app_type.hpp"
#include "services/tray/model.hpp"

namespace tallowby::services::tray {

using TrayClock = std::chrono::steady_clock;

// Rebuilds may run at once. Each takes a number when it starts; a finished rebuild installs its
// menu only when no rebuild started after it has installed one already, so a rebuild begun before
// a switch never brings the old state back by finishing last.
class TrayRebuildSequence {
 public:
  std::uint64_t begin() { return next_.fetch_add(1) + 1; }
  // Runs `install` (under the sequence's lock) and answers true unless a later-started rebuild
  // installed first.
  bool install(std::uint64_t ticket, const std::function<void()>& install);

 private:
  std::atomic<std::uint64_t> next_{0};
  std::mutex mu_;  // guards installed_ and serialises installs
  std::uint64_t installed_ = 0;
};

// Lets a call through when none went through yet or at least `interval` passed since the last
// one that did.
class TrayThrottle {
 public:
  explicit TrayThrottle(TrayClock::duration interval) : interval_(interval) {}
  bool try_pass(TrayClock::time_point now);

 private:
  TrayClock::duration interval_;
  std::mutex mu_;  // guards last_
  std::optional<TrayClock::time_point> last_;
};

inline constexpr std::chrono::seconds kTrayHoverInterval{1};
inline constexpr std::chrono::seconds kTrayUsageInterval{10};

// When each provider's own usage query last ran (or was first seen) from the tray.
class TrayUsageQueryClock {
 public:
  // True when the provider's query is due now (and stamps it): seen before and at least
  // `interval` ago, or never seen and nothing cached. Never seen with a cached usage only stamps.
  bool due(models::AppType app, const std::string& provider_id, std::chrono::minutes interval,
           bool usage_cached, TrayClock::time_point now);

 private:
  std::mutex mu_;  // guards seen_
  std::map<std::pair<models::AppType, std::string>, TrayClock::time_point> seen_;
};

// The signature of the last menu built (or panel refresh), compared by the cheap refresh.
class TrayMenuSignatureSlot {
 public:
  void store(TrayMenuSignature signature);
  // True when `signature` differs from the stored one (or none is stored).
  bool changed(const TrayMenuSignature& signature) const;

 private:
  mutable std::mutex mu_;  // guards signature_
  std::optional<TrayMenuSignature> signature_;
};

}  // namespace tallowby::services::tray
