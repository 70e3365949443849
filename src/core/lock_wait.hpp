#pragma once
// How long a caller waits for a lock that an earlier operation holds: the per-file locks of
// other tools' configurations and the per-tool switch locks. An operation held in the kernel (a
// file on a dead network mount) keeps its lock for as long as the kernel holds it; a caller
// waiting behind it gives up after this limit, with an error that says so, rather than waiting
// for good and keeping the thread it waits on.

#include <chrono>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::core {

// Far above any ordinary write of a configuration file, however slow the disk.
inline constexpr std::chrono::seconds kLockWaitLimit{15};

// The Lock error of a wait that gave up: "<what> is still being changed by an earlier operation
// that has not finished after 15 s; nothing was changed".
AppError lock_wait_expired(std::string_view what);

}  // namespace tallowby::core
