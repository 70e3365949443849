#pragma once
// The tray's process-lifetime state, one per application (a managed state of the shell): the
// notices, the rebuild numbering, the last menu signature, the hover and usage limits, and what
// the menu needs of the application layer.

#include <atomic>
#include <functional>
#include <string>

#include "services/tray/model.hpp"
#include "services/tray/refresh.hpp"

namespace tallowby::shell {
class Application;
}

namespace tallowby::services::tray {

struct TrayRuntime {
  TrayNotices notices;
  TrayRebuildSequence rebuilds;
  TrayMenuSignatureSlot signature;
  TrayThrottle hover{kTrayHoverInterval};
  TrayThrottle usage{kTrayUsageInterval};
  TrayUsageQueryClock usage_queries;
  // True while a title refresh waits for its worker.
  std::atomic<bool> title_refresh_pending{false};
  std::atomic<std::uint64_t> titles_refreshed{0};  // title refreshes that ran to the end
  // Lightweight mode's flag (the application layer's), read at each build; none: off.
  std::function<bool()> lightweight_active;
  // The product site the "open_website" entry opens; empty hides the entry.
  std::string website_url;
  // The quick panel's side (the application layer's): told after every refresh that its data
  // may have changed, and hidden when the native menu takes over. Empty: no panel.
  std::function<void(shell::Application&)> notify_panel_changed;
  std::function<void(shell::Application&)> hide_panel;
};

}  // namespace tallowby::services::tray
