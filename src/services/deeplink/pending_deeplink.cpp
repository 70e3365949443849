/*
 * Parks one link behind a mutex and renders it as JSON. `set` replaces the entry under a fresh id,
 * `peek` copies it without removing it, and `ack` ignores an id that has since been replaced. The
 * script digests sit in a ring of their own that `ack` leaves alone, so `script_received` can
 * still answer once the link is gone.
 */
#include "services/deeplink/pending_deeplink.hpp"

#include <utility>

#include "core/crypto.hpp"

namespace tallowby::services::deeplink {

namespace {

std::string script_digest(std::string_view script) {
  const auto digest = core::crypto::sha256(script);
  return core::crypto::hex_lower(digest);
}

}  // namespace

json::Value PendingDeepLink::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  json::Value l = json::Value::object();
  if (const auto* imp = std::get_if<PendingDeepLinkImport>(&link)) {
    l["kind"] = "import";
    l["request"] = models::to_value(imp->request);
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
  std::optional<std::string> digest;
  if (const auto* imp = std::get_if<PendingDeepLinkImport>(&link);
      imp != nullptr && imp->request.usage_script) {
    digest = script_digest(*imp->request.usage_script);
  }
  // Declared outside the locked block so that the replaced link is destroyed after the mutex is
  // released.
  std::optional<PendingDeepLink> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(entry_, PendingDeepLink{std::move(link), id});
    if (digest) {
      scripts_[next_script_] = ScriptDigest{id, std::move(*digest)};
      // Wraps from the last slot to the first, overwriting the oldest digest.
      next_script_ = (next_script_ + 1) % scripts_.size();
    }
  }
  return id;
}

std::optional<PendingDeepLink> PendingDeepLinkSlot::peek() const {
  std::lock_guard lk(mu_);
  return entry_;
}

void PendingDeepLinkSlot::ack(std::uint64_t id) {
  // Must stay above the lock: locals are destroyed in reverse order, so the link is freed after
  // unlocking.
  std::optional<PendingDeepLink> released;
  std::lock_guard lk(mu_);
  if (entry_ && entry_->id == id) {
    released = std::exchange(entry_, std::nullopt);
  }
}

bool PendingDeepLinkSlot::script_received(std::string_view usage_script) const {
  const std::string digest = script_digest(usage_script);
  std::lock_guard lk(mu_);
  for (const auto& s : scripts_) {
    // Ids start at 1, so a zero marks a slot not yet filled.
    if (s.link_id != 0 && s.sha256_hex == digest) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::services::deeplink
