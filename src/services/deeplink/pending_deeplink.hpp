#pragma once
// The one parked deep link that the interface has not dealt with yet. The
// deep-link handler stores every incoming link here (parsed or not) and emits
// "deeplink-pending"; the interface peeks at it and acknowledges it by id.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"

namespace tallowby::services::deeplink {

// A link that parsed: the import request in its own JSON form (the request's
// record type joins with the deep-link module; until then its JSON stands in).
struct PendingDeepLinkImport {
  json::Value request;
};

// A link that could not be parsed: the text as received and the failure's display text.
struct PendingDeepLinkError {
  std::string url;
  std::string error;
};

using PendingDeepLinkPayload = std::variant<PendingDeepLinkImport, PendingDeepLinkError>;

struct PendingDeepLink {
  PendingDeepLinkPayload link;
  std::uint64_t id = 0;

  // {"id": n, "link": {"kind": "import", "request": {...}}} or
  // {"id": n, "link": {"kind": "error", "url": "...", "error": "..."}}
  json::Value to_json() const;
};

// The slot and its id counter. Ids start at 1 and only grow; a newer link
// replaces an unacknowledged older one.
class PendingDeepLinkSlot {
 public:
  // Returns the id given to the link.
  std::uint64_t set(PendingDeepLinkPayload link);
  std::optional<PendingDeepLink> peek() const;
  // Empties the slot only when it holds exactly this id.
  void ack(std::uint64_t id);

 private:
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;  // guards entry_
  std::optional<PendingDeepLink> entry_;
};

// The process-wide slot.
void set_pending_deeplink(PendingDeepLinkPayload link);
std::optional<PendingDeepLink> peek_pending_deeplink();
void ack_pending_deeplink(std::uint64_t id);

}  // namespace tallowby::services::deeplink
