#pragma once
// OpenCode's sessions in both of its stores: the JSON files below `storage/` and the
// `opencode.db` database in its V1 (session, message, part) and V2 (session_v2,
// session_message, session_part, ...) tables. Lists them as one list, loads one session from
// whichever store holds it, and deletes one after proving source and id belong together.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::database {
class Connection;
}

namespace tallowby::session_manager::providers::opencode {

using Path = std::filesystem::path;

inline constexpr std::string_view kLogTarget = "tallowby_lib::session_manager::providers::opencode";

// <data folder>/storage.
Path opencode_storage_dir(const Path& home);

// Files with the extension "json" below `dir` at any depth (the link-safe walker).
std::vector<Path> list_json_files_recursive(const Path& dir, bool& incomplete);
bool sqlite_table_exists(database::Connection& conn, std::string_view name, bool& incomplete);
bool opencode_has_v2_tables(database::Connection& conn, bool& incomplete);

// "sqlite:<database path>:<id>", split at the last ":ses_"; nothing for any other text.
std::optional<std::pair<std::string, std::string>> parse_opencode_sqlite_source(
    std::string_view source);

// The JSON store's sessions and the database's, one entry per id (the database's first).
std::vector<SessionMeta> scan_opencode_sessions(const Path& storage_dir, const Path& db_path,
                                                bool& incomplete);

// A message folder of the JSON store.
Result<std::vector<SessionMessage>> load_opencode_messages(const Path& message_dir);
// A "sqlite:" source; the caller checked that it names the tool's own database.
Result<std::vector<SessionMessage>> load_opencode_sqlite_messages(const std::string& source);
Result<std::vector<SessionMessage>> load_opencode_v1_messages(database::Connection& conn,
                                                              const std::string& session_id);
Result<std::vector<SessionMessage>> load_opencode_v2_messages(database::Connection& conn,
                                                              const std::string& session_id);

// Removes the session's part folders, diff file, message folder and session file.
Result<bool> delete_opencode_file_session(const Path& storage_dir, const std::string& session_id,
                                          const Path& source);
// Removes the session's rows in one transaction; false when no session row existed.
Result<bool> delete_opencode_sqlite_session(const std::string& session_id,
                                            const std::string& source, const Path& expected_db);

}  // namespace tallowby::session_manager::providers::opencode
