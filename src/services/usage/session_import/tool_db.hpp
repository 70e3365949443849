#pragma once
// The other tools' own SQLite stores, as the importers open them: read-only, with writes refused
// on the connection too, so that nothing the import runs can change a tool's data. Also the
// change time of a database together with its write-ahead log.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::database {
class Connection;
}

namespace tallowby::services::usage::session_import {

// Read-only and `PRAGMA query_only`; `busy_timeout_ms` 0 keeps SQLite's default.
Result<database::Connection> open_tool_db_read_only(const std::filesystem::path& path,
                                                    int busy_timeout_ms = 0);

// Modification time in nanoseconds since the epoch (0 before 1970, saturating); none when the
// file cannot be inspected.
std::optional<std::int64_t> modified_ns_of(const std::filesystem::path& path);
// The later of the file's and of `<path><wal_suffix>`'s modification times (the log only when it
// exists); none when the file itself cannot be inspected.
std::optional<std::int64_t> db_change_time_ns(const std::filesystem::path& path,
                                              std::string_view wal_suffix);

}  // namespace tallowby::services::usage::session_import
