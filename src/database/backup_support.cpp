#include "database/backup_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

namespace tallowby::database {

std::string sqlite_error_text(const AppError& e) {
  return e.kind == ErrorKind::Database ? e.text : e.display();
}

AppError db_error_with_prefix(std::string_view prefix, const AppError& e) {
  return AppError::database(fmt::format("{}{}", prefix, sqlite_error_text(e)));
}

std::string local_time_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::array<char, 64> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), format, &tm);
  return std::string(buf.data(), n);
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
