/*
 * Decides whether a menu install, refresh or usage query goes ahead by comparing each call with
 * state that an earlier one left behind its class's own mutex.
 */
#include "services/tray/refresh.hpp"

namespace tallowby::services::tray {

bool TrayRebuildSequence::install(std::uint64_t ticket, const std::function<void()>& install) {
  std::lock_guard lock(mu_);
  if (ticket < installed_) {
    return false;
  }
  // Recorded before the callback runs, and under the lock, so the callback must not call back into
  // install on this sequence.
  installed_ = ticket;
  install();
  return true;
}

bool TrayThrottle::try_pass(TrayClock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < interval_) {
    return false;
  }
  last_ = now;
  return true;
}

bool TrayUsageQueryClock::due(models::AppType app, const std::string& provider_id,
                              std::chrono::minutes interval, bool usage_cached,
                              TrayClock::time_point now) {
  std::lock_guard lock(mu_);
  const auto key = std::make_pair(app, provider_id);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    seen_.emplace(key, now);
    // A cached usage starts the clock here, so its first query comes one interval later.
    return !usage_cached;
  }
  if (now - it->second >= interval) {
    it->second = now;
    return true;
  }
  return false;
}

void TrayMenuSignatureSlot::store(TrayMenuSignature signature) {
  std::lock_guard lock(mu_);
  signature_ = std::move(signature);
}

bool TrayMenuSignatureSlot::changed(const TrayMenuSignature& signature) const {
  std::lock_guard lock(mu_);
  return !signature_ || !(*signature_ == signature);
}

}  // namespace tallowby::services::tray
