#pragma once
// A skill chosen for import out of the tools' own skill folders, with the tools it is turned
// on for. The repository and discovered-skill records are `app::SkillRepo` and
// `DiscoverableSkill`; the flags are `SkillApps` (models/mcp_records.hpp).

#include <string>
#include <vector>

#include "models/mcp_records.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct ImportSkillSelection {
  std::string directory;
  SkillApps apps;
  friend bool operator==(const ImportSkillSelection&, const ImportSkillSelection&) = default;
};
const RecordDesc<ImportSkillSelection>& record_desc(Tag<ImportSkillSelection>);

// The `imports` argument: an array of selections; the first element that fails fails all.
ReadResult<std::vector<ImportSkillSelection>> read_import_selections(const json::Value& value);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ImportSkillSelection);
