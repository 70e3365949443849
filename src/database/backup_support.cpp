#include "database/backup_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tallowby::database {

std::string sqlite_error_text(const AppError& e) {
  return e.kind == ErrorKind::Database ? e.text : e.display();
}

AppError db_error_with_prefix(std::string_view prefix, const AppError& e) {
  return AppError::database(fmt::format("{}{}", prefix, sqlite_error_text(e)));
}

Result<std::int64_t> read_single_i64(Connection& conn, std::string_view sql, Params params) {
  return read_single_row(conn, sql, params, [](const Row& r) { return r.get_i64(0); });
}

void sort_for_retention(std::vector<BackupFileInfo>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const BackupFileInfo& a, const BackupFileInfo& b) {
                     if (!a.modified || !b.modified) {
                       return !a.modified && b.modified.has_value();
                     }
                     return *a.modified < *b.modified;
                   });
}

}  // namespace tallowby::database
