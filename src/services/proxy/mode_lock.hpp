#pragma once
// The start of every mode change of one tool: its switch lock, then the settlement of any
// unfinished journaled live-configuration write. The mode controller and the proxy
// configuration command take it; the automatic failover switch too.

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"

namespace tallowby::services {
class SwitchLocks;
}

namespace tallowby::services::proxy {

// The tool's switch-lock guard; the localised "mode.unsettled" error (lock released again)
// while a journaled write of the tool cannot be settled.
awaitable<Result<runtime::AsyncMutex::Guard>> lock_app_for_mode_change(SwitchLocks& locks,
                                                                       const database::Database& db,
                                                                       const core::fs::Path& home,
                                                                       models::AppType app);

}  // namespace tallowby::services::proxy
