#pragma once
// The auto-sync suppression counters, one per back end: while a back end's counter is above
// zero (its download is restoring data), database changes do not wake its automatic sync.

#include <atomic>
#include <cstdint>

namespace tallowby::services::sync {

struct AutoSyncSuppression {
  std::atomic<std::uint32_t> webdav{0};
  std::atomic<std::uint32_t> s3{0};
};

}  // namespace tallowby::services::sync
