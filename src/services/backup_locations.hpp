#pragma once
// One backup location of the backup-location listing summed up: how many items it holds, their
// size and the newest modification time. The database location counts the database backups;
// every other location walks its folder (or the items its selector lists).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services {

struct BackupLocationSpec {
  std::filesystem::path dir = {};
  std::string id = {};
  // Lists the location's items; without one, every entry of `dir` but ".DS_Store".
  std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> select = {};
  bool deletable = false;
};

struct DirUsage {
  std::uint64_t item_count = 0;
  std::uint64_t size_bytes = 0;
  std::optional<std::filesystem::file_time_type> newest;
};
// Sizes and times over every file below each item (a link counts as a file of its own length,
// never followed; folder times do not count); a missing or unreadable folder has no items.
DirUsage scan_dir_usage(const BackupLocationSpec& spec);

struct BackupLocationInfo {
  std::string id;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t item_count = 0;
  std::optional<std::string> last_modified;  // RFC 3339 in UTC, written "+00:00"
  bool deletable = false;
  // {"id", "path", "sizeBytes", "itemCount", "lastModified", "deletable"} in that order.
  json::Value to_json() const;
};
// Nothing for an empty location other than "database", which is always listed.
std::optional<BackupLocationInfo> summarize_backup_location(const database::Database& db,
                                                            const BackupLocationSpec& spec);

}  // namespace tallowby::services
