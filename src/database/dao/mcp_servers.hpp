#pragma once
// The `mcp_servers` table: the program's one list of MCP servers, each row an McpServer with a
// flag column per tool that takes MCP servers. Read with the row conventions of
// row_conventions.hpp (an unreadable row is set aside, never changed). Callers: the MCP service
// and writers, the guarded configuration writes, the profile commands and the deep-link import.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/dao/row_conventions.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"
#include "models/mcp_records.hpp"
#include "models/record.hpp"

namespace tallowby::database::dao {

// The shared column list of the MCP server reads; callers append their condition.
inline constexpr std::string_view kMcpServerSelect =
    "SELECT id, name, server_config, description, homepage, docs, tags, enabled_claude, "
    "enabled_codex, enabled_gemini, enabled_grokbuild, enabled_opencode, enabled_hermes, "
    "enabled_mcode, enabled_pi, enabled_agy, enabled_kimi, enabled_omp, enabled_dsh, "
    "enabled_copilot, enabled_workbuddy, enabled_codebuddy, enabled_zcode, enabled_qoder "
    "FROM mcp_servers";

// The McpServer of one row of kMcpServerSelect, or the first failure met.
ColumnResult<models::McpServer> mcp_server_from_row(const Row& row);
Result<RowOutcome<models::McpServer>> mcp_server_row_outcome(const Row& row);

using McpServerListing = ListResult<models::McpServer>;

// Logs one warning per skipped row and keeps the readable servers.
models::OrderedMap<models::McpServer> log_skipped_rows_mcp(std::string_view label,
                                                           McpServerListing list);

// Inserts the server or wholly replaces the row with its id.
Status insert_mcp_server(const Database& db, const models::McpServer& server);
// Deleting an absent id succeeds.
Status delete_mcp_server_row(const Database& db, std::string_view id);

// Every row by name, then id: readable servers and the rows set aside. Logs nothing.
Result<McpServerListing> get_all_mcp_servers(const Database& db);
// Every server; fails with the reason of the first unreadable row.
Result<models::OrderedMap<models::McpServer>> get_all_mcp_servers_strict(const Database& db);
// The skipped row of that id when the row exists and cannot be read; none otherwise.
Result<std::optional<SkippedRow>> find_unreadable_mcp_server(const Database& db,
                                                             std::string_view id);

// Ids of the servers enabled for the tool, in the order SQLite yields them. A tool without a flag
// column gives an empty list without touching the database.
Result<std::vector<std::string>> get_mcp_ids_enabled_for(const Database& db, models::AppType app);

// Sets the tool's flag and reads the server back, in one transaction: none when no row has the
// id; an unreadable row fails and undoes the change. A tool without a column only reads.
Result<std::optional<models::McpServer>> update_mcp_app_flags(const Database& db,
                                                              std::string_view id,
                                                              models::AppType app, bool enabled);

}  // namespace tallowby::database::dao
