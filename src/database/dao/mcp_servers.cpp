#include "database/dao/mcp_servers.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <span>
#include <utility>

#include "core/json.hpp"

namespace tallowby::database::dao {

namespace {

using models::McpApps;
using models::McpServer;

struct FlagColumn {
  int position;
  bool McpApps::*member;
};

// Positions 7 to 23 of kMcpServerSelect, which is also the column order of the insert.
constexpr std::array<FlagColumn, 17> kFlagColumns = {{
    {7, &McpApps::claude},
    {8, &McpApps::codex},
    {9, &McpApps::gemini},
    {10, &McpApps::grokbuild},
    {11, &McpApps::opencode},
    {12, &McpApps::hermes},
    {13, &McpApps::mcode},
    {14, &McpApps::pi},
    {15, &McpApps::agy},
    {16, &McpApps::kimi},
    {17, &McpApps::omp},
    {18, &McpApps::dsh},
    {19, &McpApps::copilot},
    {20, &McpApps::workbuddy},
    {21, &McpApps::codebuddy},
    {22, &McpApps::zcode},
    {23, &McpApps::qoder},
}};

constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO mcp_servers (id, name, server_config, description, homepage, docs, "
    "tags, enabled_claude, enabled_codex, enabled_gemini, enabled_grokbuild, enabled_opencode, "
    "enabled_hermes, enabled_mcode, enabled_pi, enabled_agy, enabled_kimi, enabled_omp, "
    "enabled_dsh, enabled_copilot, enabled_workbuddy, enabled_codebuddy, enabled_zcode, "
    "enabled_qoder) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)";

const std::string& select_ordered_sql() {
  static const std::string sql = fmt::format("{} ORDER BY name ASC, id ASC", kMcpServerSelect);
  return sql;
}

const std::string& select_by_id_sql() {
  static const std::string sql = fmt::format("{} WHERE id = ?1", kMcpServerSelect);
  return sql;
}

// A writer failure (an exception from the JSON layer) becomes the insert's own error text.
Result<std::string> compact_text(const json::Value& v, std::string_view what) {
  try {
    return json::dump_compact(v);
  } catch (const std::exception& e) {
    return fail(AppError::database(fmt::format("Failed to serialize {}: {}", what, e.what())));
  }
}

}  // namespace

ColumnResult<McpServer> mcp_server_from_row(const Row& row) {
  McpServer s;
  TALLOWBY_DAO_READ(s.id, read_required_text(row, 0));
  TALLOWBY_DAO_READ(s.name, read_required_text(row, 1));
  TALLOWBY_DAO_READ(s.description, read_optional_text(row, 3));
  TALLOWBY_DAO_READ(s.homepage, read_optional_text(row, 4));
  TALLOWBY_DAO_READ(s.docs, read_optional_text(row, 5));
  // claude to hermes come before the JSON columns, the rest after them.
  for (std::size_t k = 0; k < 6; ++k) {
    TALLOWBY_DAO_READ(s.apps.*kFlagColumns[k].member, read_flag(row, kFlagColumns[k].position));
  }
  const std::string label = fmt::format("MCP 服务器 {}", s.id);
  TALLOWBY_DAO_READ(s.server, parse_json_column_value(row, 2, label));
  TALLOWBY_DAO_READ(s.tags, parse_json_column_strings(row, 6, label));
  for (std::size_t k = 6; k < kFlagColumns.size(); ++k) {
    TALLOWBY_DAO_READ(s.apps.*kFlagColumns[k].member, read_flag(row, kFlagColumns[k].position));
  }
  return s;
}

Result<RowOutcome<McpServer>> mcp_server_row_outcome(const Row& row) {
  return row_outcome<McpServer>(row, mcp_server_from_row);
}

models::OrderedMap<McpServer> log_skipped_rows_mcp(std::string_view label, McpServerListing list) {
  return log_skipped_rows(label, std::move(list));
}

Status insert_mcp_server(const Database& db, const McpServer& server) {
  const std::string server_text = TRY(compact_text(server.server, "server config"));
  json::Value tags = json::Value::array();
  for (const std::string& t : server.tags) {
    tags.push_back(t);
  }
  const std::string tags_text = TRY(compact_text(tags, "tags"));

  std::array<SqlValue, 24> params;
  params[0] = SqlValue(server.id);
  params[1] = SqlValue(server.name);
  params[2] = SqlValue(server_text);
  params[3] = SqlValue(server.description);
  params[4] = SqlValue(server.homepage);
  params[5] = SqlValue(server.docs);
  params[6] = SqlValue(tags_text);
  for (const FlagColumn& c : kFlagColumns) {
    params[static_cast<std::size_t>(c.position)] = SqlValue(server.apps.*c.member);
  }
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(kInsertSql, std::span<const SqlValue>(params)));
  return {};
}

Status delete_mcp_server_row(const Database& db, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute("DELETE FROM mcp_servers WHERE id = ?1", {id}));
  return {};
}

Result<McpServerListing> get_all_mcp_servers(const Database& db) {
  auto guard = TRY(db.lock_conn());
  auto stmt = TRY(guard->prepare_cached(select_ordered_sql()));
  McpServerListing out;
  auto st = collect_rows(*stmt, out, mcp_server_from_row, [](const McpServer& s) { return s.id; });
  if (!st) {
    return fail(as_database_error(std::move(st.error())));
  }
  return out;
}

Result<models::OrderedMap<McpServer>> get_all_mcp_servers_strict(const Database& db) {
  McpServerListing list = TRY(get_all_mcp_servers(db));
  if (!list.skipped.empty()) {
    return fail(AppError::database(list.skipped.front().reason));
  }
  return std::move(list.records);
}

Result<std::optional<SkippedRow>> find_unreadable_mcp_server(const Database& db,
                                                             std::string_view id) {
  auto guard = TRY(db.lock_conn());
  auto stmt = TRY(guard->prepare_cached(select_by_id_sql()));
  TRY_VOID(stmt->bind_all({id}));
  auto has = stmt->step();
  if (!has) {
    return fail(as_database_error(std::move(has.error())));
  }
  if (!*has) {
    return std::optional<SkippedRow>{};
  }
  auto outcome = mcp_server_row_outcome(stmt->row());
  if (!outcome) {
    return fail(as_database_error(std::move(outcome.error())));
  }
  if (auto* skipped = std::get_if<1>(&*outcome)) {
    return std::optional<SkippedRow>(std::move(*skipped));
  }
  return std::optional<SkippedRow>{};
}

Result<std::vector<std::string>> get_mcp_ids_enabled_for(const Database& db, models::AppType app) {
  const std::optional<std::string> column = mcp_enabled_column(app);
  if (!column) {
    return std::vector<std::string>{};
  }
  // The column name is one of the program's own, never outside input.
  const std::string sql = fmt::format("SELECT id FROM mcp_servers WHERE {} <> 0", *column);
  auto guard = TRY(db.lock_conn());
  auto ids = guard->query_map(sql, {}, [](const Row& r) -> Result<std::string> {
    auto id = read_required_text(r, 0);
    if (!id) {
      return fail(id.error().to_app_error());
    }
    return std::move(*id);
  });
  if (!ids) {
    return fail(as_database_error(std::move(ids.error())));
  }
  return std::move(*ids);
}

Result<std::optional<McpServer>> update_mcp_app_flags(const Database& db, std::string_view id,
                                                      models::AppType app, bool enabled) {
  auto guard = TRY(db.lock_conn());
  // Dropped without commit on every early return: the change, if any, is rolled back.
  auto tx = TRY(Transaction::begin(*guard));
  if (const std::optional<std::string> column = mcp_enabled_column(app)) {
    const std::string sql = fmt::format("UPDATE mcp_servers SET {} = ?1 WHERE id = ?2", *column);
    const std::int64_t changed = TRY(guard->execute(sql, {enabled, id}));
    if (changed == 0) {
      return std::optional<McpServer>{};
    }
  }
  std::optional<McpServer> stored;
  {
    auto stmt = TRY(guard->prepare_cached(select_by_id_sql()));
    TRY_VOID(stmt->bind_all({id}));
    const bool has = TRY(stmt->step());
    if (has) {
      auto read = mcp_server_from_row(stmt->row());
      if (!read) {
        return fail(read.error().to_app_error());
      }
      stored = std::move(*read);
    }
  }
  TRY_VOID(tx.commit());
  return stored;
}

}  // namespace tallowby::database::dao
