/*
 * Ties EnvConflict to the shared record templates, so a list of conflicts can be read from JSON
 * and written back as text without parsing code of its own.
 */
#include "services/env_conflict_record.hpp"

#include "models/record_impl.hpp"

namespace tallowby::services {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The keys and their order repeat those of to_json(const EnvConflict&); change both together.
const models::RecordDesc<EnvConflict>& record_desc(models::Tag<EnvConflict>) {
  static const auto d = models::record<EnvConflict>("EnvConflict")
                            .field("varName", &EnvConflict::var_name)
                            .field("varValue", &EnvConflict::var_value)
                            .field("sourceType", &EnvConflict::source_type)
                            .field("sourcePath", &EnvConflict::source_path);
  return d;
}

models::ReadResult<std::vector<EnvConflict>> read_env_conflicts(const json::Value& value) {
  return models::from_value<std::vector<EnvConflict>>(value);
}

std::string env_conflicts_compact(const std::vector<EnvConflict>& conflicts) {
  return models::to_compact(conflicts);
}

std::string env_conflicts_indented(const std::vector<EnvConflict>& conflicts) {
  return models::to_pretty(conflicts);
}

}  // namespace tallowby::services

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::EnvConflict);
