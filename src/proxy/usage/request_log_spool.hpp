#pragma once
// Rows of the request log that the database refused (a damaged file, a transaction that rolled
// back twice), kept as JSON lines in a private file beside the database until a sound database
// takes them. The usage writer appends and replays; start-up and a restore replay too.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "proxy/usage/logger.hpp"

namespace tallowby::proxy::usage {

inline constexpr std::string_view kRequestLogSpoolFileName = "request-log-spool.jsonl";
// Past this size rows are no longer kept; how many the bound dropped is counted and logged.
inline constexpr std::uint64_t kRequestLogSpoolLimitBytes = 256ull * 1024 * 1024;

// The spool beside `db`'s file; empty for an in-memory database (which keeps none).
std::filesystem::path request_log_spool_path(const database::Database& db);

// One row as one JSON line (with its newline), and back. The row keeps its time of writing.
std::string spool_line(const RequestLogEntry& entry);
Result<RequestLogEntry> entry_of_spool_line(std::string_view line);

// Appends and rewrites hold this lock; so does a replay, from reading the file to its end.
std::mutex& request_log_spool_lock();

struct SpoolAppend {
  std::size_t kept = 0;
  std::size_t dropped = 0;  // past the bound, or the file could not be written
};
// Appends `entries` (the caller holds request_log_spool_lock()), created 0600 and synced.
SpoolAppend append_to_request_log_spool(const std::filesystem::path& spool,
                                        std::span<const RequestLogEntry> entries);
// Rows the bound (or a failed write) dropped since the program started.
std::uint64_t request_log_spool_dropped();

// The rows of the spool, in their order; lines that do not read as a row are counted.
struct SpoolContent {
  std::vector<RequestLogEntry> entries;
  std::size_t unreadable = 0;
};
Result<SpoolContent> read_request_log_spool(const std::filesystem::path& spool);
// Replaces the spool with `entries` (removes it when there are none).
Status rewrite_request_log_spool(const std::filesystem::path& spool,
                                 std::span<const RequestLogEntry> entries);

}  // namespace tallowby::proxy::usage
