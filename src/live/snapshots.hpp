#pragma once
// Whole-file snapshots and what happens when a guarded change ends with an exception instead of
// a result: the file is put back first, then the same exception goes on outward.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/guarded_write.hpp"
#include "core/result.hpp"

namespace tallowby::live {

using FileSnapshot = core::fs::FileSnapshot;

// The file's whole content, none when it does not exist, Io naming the path otherwise (a
// directory, access denied, ...).
Result<FileSnapshot> read_file_snapshot(const std::filesystem::path& path);

// Runs a guarded change. A returned result (errors included) is passed on unchanged: the caller
// rolls back for those itself. A thrown exception first runs `rollback` (its failure only
// logged), then is re-thrown as it was.
template <class Change>
auto resume_after_guarded_write(Change&& change, const std::function<Status()>& rollback)
    -> std::invoke_result_t<Change> {
  try {
    return std::invoke(std::forward<Change>(change));
  } catch (...) {
    core::fs::run_rollback_after_panic(rollback);
    throw;
  }
}

// The standard roll-back context of a guarded configuration write.
template <class Change>
auto resume_after_guarded_write(Change&& change, const core::fs::ConfigWriteSnapshot& snapshot)
    -> std::invoke_result_t<Change> {
  try {
    return std::invoke(std::forward<Change>(change));
  } catch (...) {
    core::fs::rollback_after_panic(snapshot);
    throw;
  }
}

}  // namespace tallowby::live
