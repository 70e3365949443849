#pragma once
// Hermes' sessions: the newest 500 of its state.db (native route, or the WSL reader for a home
// on the WSL share) and its session files, listed once per id; messages read with the column
// probe, the visibility filter, model-only rows hidden and copies shown once; both deleters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::database {
class Connection;
}

namespace tallowby::session_manager::providers::hermes {

using Path = std::filesystem::path;

inline constexpr std::string_view kLogTarget = "tallowby_lib::session_manager::providers::hermes";

std::vector<std::string> sqlite_table_columns(database::Connection& conn, std::string_view table,
                                              bool& incomplete);
std::string hermes_visibility_filter(const std::vector<std::string>& columns);
// A cell marked with NUL + "json:" holds JSON whose content text is shown.
std::string hermes_content_text(std::string_view cell);

struct HermesMessageRow {
  std::int64_t id = 0;
  std::string role;
  std::optional<std::string> content;
  std::optional<double> timestamp;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_calls;
  std::optional<std::string> tool_name;
  std::int64_t active = 1;
  std::optional<std::string> display_metadata;
  std::optional<std::string> reasoning;
};
std::optional<SessionMessage> hermes_message_from_row(const HermesMessageRow& row);
bool is_hermes_model_only(const std::optional<std::string>& display_metadata);
std::optional<HermesMessageRow> hermes_message_row_from_json(const json::Value& v);

// `home` is the Hermes home: state.db and sessions/ below it.
std::vector<SessionMeta> scan_hermes_sessions(const Path& home, bool& incomplete);
Result<std::vector<SessionMessage>> load_hermes_sqlite_messages(const std::string& source);
Result<std::vector<SessionMessage>> load_hermes_messages(const Path& file);
Result<bool> delete_hermes_sqlite_session(const std::string& session_id, const std::string& source,
                                          const Path& expected_db);
Result<bool> delete_hermes_session_file(const Path& file);

}  // namespace tallowby::session_manager::providers::hermes
