#include "services/deeplink/pending_deeplink.hpp"

#include <utility>

namespace tallowby::services::deeplink {

json::Value PendingDeepLink::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  json::Value l = json::Value::object();
  if (const auto* imp = std::get_if<PendingDeepLinkImport>(&link)) {
    l["kind"] = "import";
    l["request"] = imp->request;
  } else {
    const auto& err = std::get<PendingDeepLinkError>(link);
    l["kind"] = "error";
    l["url"] = err.url;
    l["error"] = err.error;
  }
  out["link"] = std::move(l);
  return out;
}

std::uint64_t PendingDeepLinkSlot::set(PendingDeepLinkPayload link) {
  // The id is taken before the lock, so two links arriving together get
  // different ids and the one that locks last stays.
  std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::optional<PendingDeepLink> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(entry_, PendingDeepLink{std::move(link), id});
  }
  return id;
}

std::optional<PendingDeepLink> PendingDeepLinkSlot::peek() const {
  std::lock_guard lk(mu_);
  return entry_;
}

void PendingDeepLinkSlot::ack(std::uint64_t id) {
  std::optional<PendingDeepLink> released;
  std::lock_guard lk(mu_);
  if (entry_ && entry_->id == id) {
    released = std::exchange(entry_, std::nullopt);
  }
}

namespace {
PendingDeepLinkSlot& global_slot() {
  static PendingDeepLinkSlot slot;
  return slot;
}
}  // namespace

void set_pending_deeplink(PendingDeepLinkPayload link) { global_slot().set(std::move(link)); }
std::optional<PendingDeepLink> peek_pending_deeplink() { return global_slot().peek(); }
void ack_pending_deeplink(std::uint64_t id) { global_slot().ack(id); }

}  // namespace tallowby::services::deeplink
