#pragma once
// The one parked deep link that the interface has not dealt with yet, kept by the application
// (a managed state of the shell application). The intake stores every incoming link here
// (parsed or not) and emits "deeplink-pending"; the interface peeks at it and acknowledges it by
// id. The slot also remembers the usage scripts of the last links it received, so that an
// import only accepts a script the user was shown with a link.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "models/deeplink_request.hpp"

namespace tallowby::services::deeplink {

// A link that parsed: its import request.
struct PendingDeepLinkImport {
  models::DeepLinkImportRequest request;
};

// A link that could not be parsed: the text as received (credential values hidden) and the
// failure's display text.
struct PendingDeepLinkError {
  std::string url;
  std::string error;
};

using PendingDeepLinkPayload = std::variant<PendingDeepLinkImport, PendingDeepLinkError>;

struct PendingDeepLink {
  PendingDeepLinkPayload link;
  std::uint64_t id = 0;

  // {"id": n, "link": {"kind": "import", "request": {<the import request>}}} or
  // {"id": n, "link": {"kind": "error", "url": "...", "error": "..."}}
  json::Value to_json() const;
};

// How many received links' usage scripts are remembered.
inline constexpr std::size_t kRememberedScripts = 16;

// The slot and its id counter. Ids start at 1 and only grow; a newer link replaces an
// unacknowledged older one.
class PendingDeepLinkSlot {
 public:
  // Returns the id given to the link. A parsed link's usage script is remembered (the oldest
  // of the remembered ones is forgotten).
  std::uint64_t set(PendingDeepLinkPayload link);
  std::optional<PendingDeepLink> peek() const;
  // Empties the slot only when it holds exactly this id.
  void ack(std::uint64_t id);
  // Whether one of the last received links carried exactly this usage script text.
  bool script_received(std::string_view usage_script) const;

 private:
  struct ScriptDigest {
    std::uint64_t link_id = 0;
    std::string sha256_hex;
  };
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;  // guards entry_, scripts_ and next_script_
  std::optional<PendingDeepLink> entry_;
  std::array<ScriptDigest, kRememberedScripts> scripts_{};
  std::size_t next_script_ = 0;
};

}  // namespace tallowby::services::deeplink
