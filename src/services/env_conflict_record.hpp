#pragma once
// The reading side of an environment-variable conflict: the `conflicts` argument of
// `delete_env_vars` is a list of the objects `check_env_conflicts` reported, read back by the
// record rules (all four keys required, unknown keys ignored).

#include <string>
#include <vector>

#include "models/record.hpp"
#include "services/env_conflicts.hpp"

namespace tallowby::services {

const models::RecordDesc<EnvConflict>& record_desc(models::Tag<EnvConflict>);

// The `conflicts` argument: an array of conflicts; the first element that fails fails all.
models::ReadResult<std::vector<EnvConflict>> read_env_conflicts(const json::Value& value);

// The two written layouts of a list of conflicts: compact (the scan's reply and the removal's
// "conflicts"), and indented by two spaces a level with one member a line (the removal's backup).
std::string env_conflicts_compact(const std::vector<EnvConflict>& conflicts);
std::string env_conflicts_indented(const std::vector<EnvConflict>& conflicts);

}  // namespace tallowby::services

TALLOWBY_RECORD_EXTERN(::tallowby::services::EnvConflict);
