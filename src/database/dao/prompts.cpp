#include "database/dao/prompts.hpp"

#include <utility>

#include "database/dao/row_conventions.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kSelectSql =
    "SELECT id, name, content, description, enabled, created_at, updated_at\n"
    "FROM prompts WHERE app_type = ?1\n"
    "ORDER BY created_at ASC, id ASC";

constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO prompts (\n"
    "id, app_type, name, content, description, enabled, created_at, updated_at\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kMcodeUpsertSql =
    "INSERT OR REPLACE INTO prompts (\n"
    "id, app_type, name, content, description, enabled, created_at, updated_at\n"
    ") VALUES (?1, 'mcode', ?2, ?3, ?4, ?5, ?6, ?7)";

}  // namespace

Result<models::Prompt> prompt_from_row(const Row& row) {
  models::Prompt p;
  p.id = TRY(column(read_required_text(row, 0)));
  p.name = TRY(column(read_required_text(row, 1)));
  p.content = TRY(column(read_required_text(row, 2)));
  p.description = TRY(column(read_optional_text(row, 3)));
  p.enabled = TRY(column(read_flag(row, 4)));
  p.created_at = TRY(column(read_optional_i64(row, 5)));
  p.updated_at = TRY(column(read_optional_i64(row, 6)));
  return p;
}

Result<models::OrderedMap<models::Prompt>> get_prompts(const Database& db, models::AppType app) {
  auto guard = TRY(db.lock_conn());
  auto rows = guard->query_map(kSelectSql, {models::app_type_id(app)}, prompt_from_row);
  if (!rows) {
    return fail(as_database_error(std::move(rows.error())));
  }
  models::OrderedMap<models::Prompt> out;
  for (models::Prompt& p : *rows) {
    std::string key = p.id;
    out[std::move(key)] = std::move(p);
  }
  return out;
}

Status upsert_prompt(const Database& db, models::AppType app, const models::Prompt& prompt) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(kUpsertSql,
                     {prompt.id, models::app_type_id(app), prompt.name, prompt.content,
                      prompt.description, prompt.enabled, prompt.created_at, prompt.updated_at}));
  return {};
}

Status delete_prompt_row(const Database& db, models::AppType app, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute("DELETE FROM prompts WHERE id = ?1 AND app_type = ?2",
                     {id, models::app_type_id(app)}));
  return {};
}

Status save_mcode_prompts(const Database& db, const std::vector<models::Prompt>& prompts) {
  auto guard = TRY(db.lock_conn());
  // Rolled back when dropped: a failed insert leaves none of the list written.
  auto tx = TRY(Transaction::begin(*guard));
  for (const models::Prompt& p : prompts) {
    auto st = guard->execute(kMcodeUpsertSql, {p.id, p.name, p.content, p.description, p.enabled,
                                               p.created_at, p.updated_at});
    if (!st) {
      return fail(as_database_error(std::move(st.error())));
    }
  }
  auto committed = tx.commit();
  if (!committed) {
    return fail(as_database_error(std::move(committed.error())));
  }
  return {};
}

}  // namespace tallowby::database::dao
