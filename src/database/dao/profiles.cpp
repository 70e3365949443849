#include "database/dao/profiles.hpp"

#include <utility>

#include "database/dao/row_conventions.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kSelectByIdSql =
    "SELECT id, name, payload, sort_order, created_at, updated_at\n"
    "FROM profiles WHERE id = ?1";

constexpr std::string_view kSelectAllSql =
    "SELECT id, name, payload, sort_order, created_at, updated_at\n"
    "FROM profiles\n"
    "ORDER BY sort_order IS NULL, sort_order, created_at, id";

constexpr std::string_view kSaveSql =
    "INSERT OR REPLACE INTO profiles (id, name, payload, sort_order, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace

Result<models::ProfileRow> profile_from_row(const Row& row) {
  models::ProfileRow p;
  p.id = TRY(column(read_required_text(row, 0)));
  p.name = TRY(column(read_required_text(row, 1)));
  p.payload = TRY(column(read_required_text(row, 2)));
  p.sort_order = TRY(column(read_optional_i64(row, 3)));
  p.created_at = TRY(column(read_optional_i64(row, 4)));
  p.updated_at = TRY(column(read_optional_i64(row, 5)));
  return p;
}

Result<std::optional<models::ProfileRow>> get_profile(const Database& db, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  auto row = guard->query_row_optional(kSelectByIdSql, {id}, profile_from_row);
  if (!row) {
    return fail(as_database_error(std::move(row.error())));
  }
  return std::move(*row);
}

Result<std::vector<models::ProfileRow>> get_all_profiles(const Database& db) {
  auto guard = TRY(db.lock_conn());
  auto rows = guard->query_map(kSelectAllSql, {}, profile_from_row);
  if (!rows) {
    return fail(as_database_error(std::move(rows.error())));
  }
  return std::move(*rows);
}

Status save_profile(const Database& db, const models::ProfileRow& profile) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(kSaveSql, {profile.id, profile.name, profile.payload, profile.sort_order,
                                profile.created_at, profile.updated_at}));
  return {};
}

Result<bool> delete_profile_row(const Database& db, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  const std::int64_t changed = TRY(guard->execute("DELETE FROM profiles WHERE id = ?1", {id}));
  return changed != 0;
}

}  // namespace tallowby::database::dao
