#pragma once
// Bringing the running program in line with data that was just replaced (a sync download, a
// configuration import, a database-backup restore): the tools' files, prompts, prices, the
// settings cache, the log level, the global proxy and the in-memory caches. Every step runs;
// the failures come back together. Blocking: run it on a blocking worker.

#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::sync {

// None, or the Message "部分导入后同步失败: " with "<step>: <text>" entries joined by "; ".
Status run_post_operation_sync(AppContext& ctx);

}  // namespace tallowby::services::sync
