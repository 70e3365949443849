#pragma once
// The tray's process-lifetime state, one per application (a managed state of the shell): the
// notices, the rebuild numbering, the last menu signature and the hover
// and usage limits.

#include "services/tray/model.hpp"
#include "services/tray/refresh.hpp"

namespace tallowby::services::tray {

struct TrayRuntime {
  TrayNotices notices;
  TrayRebuildSequence rebuilds;
  TrayMenuSignatureSlot signature;
  TrayThrottle hover{kTrayHoverInterval};
  TrayThrottle usage{kTrayUsageInterval};
  TrayUsageQueryClock usage_queries;
};

}  // namespace tallowby::services::tray
