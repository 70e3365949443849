#include "services/usage/session_import/workbuddy.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "tools/workbuddy/usage.hpp"

namespace tallowby::services::usage::session_import {

std::optional<ImportedRow> workbuddy_record_row(const json::Value& record,
                                                const std::optional<std::string>& owner) {
  const auto usage = tools::workbuddy::workbuddy_entry_usage(record);
  if (!usage) {
    return std::nullopt;
  }
  const auto& c = usage->counts;
  if (c.input_tokens == 0 && c.output_tokens == 0 && c.cache_read_tokens == 0 &&
      c.cache_write_tokens == 0) {
    return std::nullopt;
  }
  const std::string* id = json::find_string(record, "id");
  if (id == nullptr) {
    return std::nullopt;
  }
  const std::string* sid = json::find_string(record, "sessionId");
  const std::string session = owner ? *owner : sid != nullptr ? *sid : "unknown";
  const auto ts = json::signed_integer(json::find_member(record, "timestamp"));
  if (!ts) {
    return std::nullopt;
  }
  ImportedRow row;
  row.request_id = fmt::format("workbuddy:{}:{}", session, *id);
  row.provider_id = "_workbuddy_session";
  row.app_type = "workbuddy";
  row.model = usage->model.value_or("unknown");
  row.usage.input_tokens = saturate_u32(c.input_tokens);
  row.usage.output_tokens = saturate_u32(c.output_tokens);
  row.usage.cache_read_tokens = saturate_u32(c.cache_read_tokens);
  row.usage.cache_creation_tokens = saturate_u32(c.cache_write_tokens);
  row.session_id = session;
  row.provider_type = "workbuddy_session";
  row.data_source = "workbuddy_session";
  row.created_at = millis_to_secs(*ts);
  return row;
}

SessionSyncResult sync_workbuddy_projects(const database::Database& db,
                                          const CursorSnapshot& snapshot,
                                          const std::filesystem::path& projects_dir) {
  const AppendedLogSource source{"workbuddy:v2:", "workbuddy_session", "WorkBuddy session",
                                 &workbuddy_record_row};
  return import_appended_logs(db, snapshot, source,
                              tools::workbuddy::workbuddy_usage_files(projects_dir));
}

Result<SessionSyncResult> sync_workbuddy_session_usage(const database::Database& db,
                                                       const CursorSnapshot& snapshot) {
  SessionSyncResult total;
  for (const auto& root : tools::workbuddy::workbuddy_usage_roots()) {
    total.merge(sync_workbuddy_projects(db, snapshot, root));
  }
  return total;
}

}  // namespace tallowby::services::usage::session_import
