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

std::optional<fs::file_time_type> link_time(const fs::path& p) {
  // Modification time of the entry itself, links not followed.
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return std::nullopt;
  }
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

// Adds one item: a file (or link) counts itself; a folder counts every file below it.
void add_item(DirUsage& u, const fs::path& item) {
  std::error_code ec;
  const auto st = fs::symlink_status(item, ec);
  if (ec) {
    return;
  }
  if (fs::is_directory(st)) {
    for (auto it = fs::recursive_directory_iterator(
             item, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto est = it->symlink_status(ec);
      if (ec || fs::is_directory(est)) {
        ec.clear();
        continue;
      }
      const auto size = fs::is_regular_file(est) ? it->file_size(ec) : 0;
      u.size_bytes = sat_add(u.size_bytes, ec ? 0 : size);
      ec.clear();
      note_time(u, link_time(it->path()));
    }
    return;
  }
  const auto size = fs::is_regular_file(st) ? fs::file_size(item, ec) : 0;
  u.size_bytes = sat_add(u.size_bytes, ec ? 0 : size);
  note_time(u, link_time(item));
}

std::string to_local_rfc3339(fs::file_time_type t) {
  return core::format_rfc3339_local(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          fs::file_time_type::clock::to_sys(t)));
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
      info.last_modified = core::format_rfc3339_local(*newest);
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
    info.last_modified = to_local_rfc3339(*usage.newest);
  }
  return info;
}

}  // namespace tallowby::services
