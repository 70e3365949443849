#pragma once
// Local data as a sync snapshot and back: "db.sql" (the database export for sync),
// "skills.zip" (the central skills folder, byte-identical for the same files) and
// "manifest.json"; applying a downloaded snapshot replaces the skills folder by renames beside
// it and imports the SQL, putting the skills back when the import fails. Callers: the upload,
// download and automatic-sync flows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "services/sync/protocol.hpp"

namespace tallowby::database {
class Database;
}
namespace tallowby::services::skills {
class SkillsLock;
}

namespace tallowby::services::sync {

namespace fs = std::filesystem;

inline constexpr std::string_view kArchiveLogTarget =
    "tallowby_lib::services::webdav_sync::archive";
inline constexpr std::uint64_t kMaxSqlImportBytes = 536'870'912;

struct SnapshotArtifacts {
  std::string db_sql;
  std::string skills_zip;
  std::string manifest_bytes;
  std::string manifest_hash;
};

// What a build and an apply work with. `skills_dir` finds the central skills folder (the skill
// store's in the program).
struct SnapshotEnv {
  const database::Database& db;
  skills::SkillsLock& skills_lock;
  std::function<Result<fs::path>()> skills_dir;
  DeviceNameSources device = system_device_name_sources();
};

// Bounds of a downloaded "skills.zip".
struct RestoreLimits {
  std::uint64_t max_entries = 30'000;
  std::uint64_t max_extracted_bytes = 536'870'912;  // over all entries together
};

// Under the skills lock for reading. `passphrase` as configured: a non-empty trimmed one adds
// the manifest's encryption block (the artifacts stay plain here).
Result<SnapshotArtifacts> build_snapshot(const SnapshotEnv& env, std::string_view passphrase);
// Under the skills lock for writing: the skills folder from the archive, then the SQL import;
// the old folder is moved aside (not copied) until the import succeeded, and a failed import
// moves it back as it was.
Status apply_snapshot(const SnapshotEnv& env, std::string_view db_sql, std::string_view skills_zip,
                      const RestoreLimits& limits = {});

// The archive of `skills_dir`: hidden names left out, links outside it skipped, entries in
// byte order per folder, every entry deflated and dated 1980-01-01. A folder that cannot be
// read gives an archive without entries.
Result<std::string> zip_skills_dir(const fs::path& skills_dir);
// Extracts into a ".skills-restore-XXXXXX" folder beside `skills_dir` and swaps the result in
// by renames; on any failure `skills_dir` is as it was.
Status restore_skills_from_zip(std::string_view archive, const fs::path& skills_dir,
                               const RestoreLimits& limits = {});
// Puts `source` (a copy of it; none: nothing) in place of `target` through renames inside a
// ".skills-restore-XXXXXX" folder beside it.
Status replace_skills_dir(const std::optional<fs::path>& source, const fs::path& target);

// SQL text above `limit` bytes is refused ("backup.sql.too_large").
Status check_sql_backup_size(std::uint64_t size, std::uint64_t limit);

}  // namespace tallowby::services::sync
