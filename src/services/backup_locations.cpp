#include "services/backup_locations.hpp"

#include <sys/stat.h>

#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "database/backup.hpp"

namespace tallowby::services {

namespace fs = std::filesystem;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void note_time(DirUsage& u, std::optional<fs::file_time_type> t) {
  if (t && (!u.newest || *t > *u.newest)) {
    u.newest = t;
  }
}

// Adds one path: its own metadata, links not followed. A file or a link adds its own length
// and time; a folder adds every entry below it (unreadable ones are skipped).
void add_item(DirUsage& u, const fs::path& item) {
  std::vector<fs::path> pending{item};
  while (!pending.empty()) {
    const fs::path path = std::move(pending.back());
    pending.pop_back();
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      u.size_bytes = sat_add(u.size_bytes, static_cast<std::uint64_t>(st.st_size));
      const auto since_epoch =
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      note_time(u, fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           since_epoch))));
      continue;
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      pending.push_back(it->path());
    }
  }
}

std::string to_utc_rfc3339(std::chrono::system_clock::time_point t) {
  return core::format_rfc3339_utc(t, core::UtcSuffix::PlusZero);
}

}  // namespace

DirUsage scan_dir_usage(const BackupLocationSpec& spec) {
  DirUsage u;
  std::vector<fs::path> items;
  if (spec.select) {
    items = spec.select(spec.dir);
  } else {
    std::error_code ec;
    for (auto it = fs::directory_iterator(spec.dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() != ".DS_Store") {
        items.push_back(it->path());
      }
    }
  }
  for (const auto& item : items) {
    ++u.item_count;
    add_item(u, item);
  }
  return u;
}

json::Value BackupLocationInfo::to_json() const {
  json::Value o = json::Value::object();
  o["id"] = id;
  o["path"] = path;
  o["sizeBytes"] = size_bytes;
  o["itemCount"] = item_count;
  o["lastModified"] = last_modified ? json::Value(*last_modified) : json::Value(nullptr);
  o["deletable"] = deletable;
  return o;
}

std::optional<BackupLocationInfo> summarize_backup_location(const database::Database& db,
                                                            const BackupLocationSpec& spec) {
  BackupLocationInfo info;
  info.id = spec.id;
  info.path = core::utf8_lossy(spec.dir.string());
  info.deletable = spec.deletable;
  if (spec.id == "database") {
    auto backups = database::list_db_backups(db);
    std::optional<std::chrono::system_clock::time_point> newest;
    for (const auto& b : backups ? *backups : std::vector<database::DbBackupEntry>{}) {
      ++info.item_count;
      info.size_bytes = sat_add(info.size_bytes, b.size_bytes);
      if (auto t = core::parse_rfc3339(b.created_at); t && (!newest || *t > *newest)) {
        newest = *t;
      }
    }
    if (newest) {
      info.last_modified = to_utc_rfc3339(*newest);
    }
    return info;
  }
  const auto usage = scan_dir_usage(spec);
  if (usage.item_count == 0) {
    return std::nullopt;
  }
  info.item_count = usage.item_count;
  info.size_bytes = usage.size_bytes;
  if (usage.newest) {
    info.last_modified = to_utc_rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        fs::file_time_type::clock::to_sys(*usage.newest)));
  }
  return info;
}

}  // namespace tallowby::services
