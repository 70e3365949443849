#include "models/skill_records.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<ImportSkillSelection>& record_desc(Tag<ImportSkillSelection>) {
  static const auto d = record<ImportSkillSelection>("ImportSkillSelection")
                            .field("directory", &ImportSkillSelection::directory)
                            .field("apps", &ImportSkillSelection::apps, UseDefault{});
  return d;
}

ReadResult<std::vector<ImportSkillSelection>> read_import_selections(const json::Value& value) {
  return from_value<std::vector<ImportSkillSelection>>(value);
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ImportSkillSelection);
