#pragma once
// The automatic failover switch: after a request failed over and succeeded on another provider,
// a detached task makes that provider the tool's routed one (under the tool's switch lock,
// through the publish step), records it as the active target, refreshes the tray and tells
// the interface with "provider-switched". One switch per (tool, provider, mode generation).

#include <expected>
#include <mutex>
#include <set>
#include <string>

#include "core/async.hpp"
#include "proxy/handler_context.hpp"

namespace tallowby::services::proxy {

class ProxyService;

class FailoverSwitchManager {
 public:
  // False when the key is taken by a switch in progress.
  bool begin(const std::string& key);
  void end(const std::string& key);

 private:
  std::mutex mu_;  // guards in_progress_
  std::set<std::string> in_progress_;
};

// True: switched; false: skipped; a text: the attempt failed (routing left as it was).
awaitable<std::expected<bool, std::string>> try_switch(
    ProxyService& service, FailoverSwitchManager& manager,
    tallowby::proxy::FailoverSwitchRequest request);

}  // namespace tallowby::services::proxy
