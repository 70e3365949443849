#include "services/usage/session_import/tool_db.hpp"

#include <sys/stat.h>

#include <optional>

#include "database/sqlite.hpp"
#include "services/usage/session_import/codex/files.hpp"

namespace tallowby::services::usage::session_import {

Result<database::Connection> open_tool_db_read_only(const std::filesystem::path& path,
                                                    int busy_timeout_ms) {
  auto conn = TRY(database::Connection::open(
      path, {.read_only = true, .uri = false, .busy_timeout_ms = busy_timeout_ms}));
  TRY_VOID(conn.execute_batch("PRAGMA query_only = ON"));
  return conn;
}

std::optional<std::int64_t> modified_ns_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return codex::unix_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::optional<std::int64_t> db_change_time_ns(const std::filesystem::path& path,
                                              std::string_view wal_suffix) {
  auto own = modified_ns_of(path);
  if (!own) {
    return std::nullopt;
  }
  std::filesystem::path wal = path;
  wal += std::string(wal_suffix);
  if (auto w = modified_ns_of(wal)) {
    return std::max(*own, *w);
  }
  return own;
}

}  // namespace tallowby::services::usage::session_import
