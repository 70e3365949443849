#pragma once
// A skill chosen for import out of the tools' own skill folders, with the tools it is turned
// on for. The repository and discovered-skill records are `app::SkillRepo` and
// `DiscoverableSkill`; the flags are `SkillApps` (models/mcp_records.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/installed_skill.hpp"
#include "models/mcp_records.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct ImportSkillSelection {
  std::string directory;
  SkillApps apps;
  friend bool operator==(const ImportSkillSelection&, const ImportSkillSelection&) = default;
};
const RecordDesc<ImportSkillSelection>& record_desc(Tag<ImportSkillSelection>);

// One skill that could not be synced into a tool.
struct SkillSyncFailure {
  std::string directory;
  std::string error;
  friend bool operator==(const SkillSyncFailure&, const SkillSyncFailure&) = default;
};
const RecordDesc<SkillSyncFailure>& record_desc(Tag<SkillSyncFailure>);

// A folder or file of the user's that stood where a skill was written into a tool: moved into
// the skill backups first (`backupId` is what the restore command takes).
struct SkillMovedAside {
  std::string app;
  std::string directory;
  std::string path;
  std::string backup_id;
  std::string backup_path;
  friend bool operator==(const SkillMovedAside&, const SkillMovedAside&) = default;
};
const RecordDesc<SkillMovedAside>& record_desc(Tag<SkillMovedAside>);

// The answer of a toggle: what had to be moved aside for it.
struct SkillToggleResult {
  std::vector<SkillMovedAside> moved_aside;
  friend bool operator==(const SkillToggleResult&, const SkillToggleResult&) = default;
};
const RecordDesc<SkillToggleResult>& record_desc(Tag<SkillToggleResult>);

// An installed skill as the install, restore and import commands answer it: the skill's own
// members, then `movedAside` when folders of the user's had to be moved out of its way.
struct InstalledSkillAnswer {
  InstalledSkill skill;
  std::vector<SkillMovedAside> moved_aside;
  friend bool operator==(const InstalledSkillAnswer&, const InstalledSkillAnswer&) = default;
};
json::Value to_json(const InstalledSkillAnswer& answer);
// One answer per skill, each with the entries of `moved_aside` that name its directory.
std::vector<InstalledSkillAnswer> installed_skill_answers(
    std::vector<InstalledSkill> skills, const std::vector<SkillMovedAside>& moved);

// One tool of a re-sync of all tools; `error` only when the tool failed as a whole.
struct SkillResyncResult {
  std::string app;
  bool ok = false;
  std::optional<std::string> error;
  std::vector<SkillSyncFailure> failed_skills;
  std::vector<SkillMovedAside> moved_aside;
  friend bool operator==(const SkillResyncResult&, const SkillResyncResult&) = default;
};
const RecordDesc<SkillResyncResult>& record_desc(Tag<SkillResyncResult>);

struct SkillUninstallResult {
  std::optional<std::string> backup_path;
  std::optional<std::string> preserved_pi_path;
  // Written only when true.
  bool pi_cleanup_incomplete = false;
  friend bool operator==(const SkillUninstallResult&, const SkillUninstallResult&) = default;
};
const RecordDesc<SkillUninstallResult>& record_desc(Tag<SkillUninstallResult>);

struct SkippedZipSkill {
  std::string directory;
  std::string existing_id;
  std::string existing_name;
  friend bool operator==(const SkippedZipSkill&, const SkippedZipSkill&) = default;
};
const RecordDesc<SkippedZipSkill>& record_desc(Tag<SkippedZipSkill>);

struct ZipInstallResult {
  std::vector<InstalledSkill> installed;
  std::vector<SkippedZipSkill> skipped;
  std::vector<SkillMovedAside> moved_aside;
  friend bool operator==(const ZipInstallResult&, const ZipInstallResult&) = default;
};
const RecordDesc<ZipInstallResult>& record_desc(Tag<ZipInstallResult>);

// `meta.json` of a skill backup.
struct SkillBackupMetadata {
  InstalledSkill skill;
  std::int64_t backup_created_at = 0;
  std::string source_path;
  friend bool operator==(const SkillBackupMetadata&, const SkillBackupMetadata&) = default;
};
const RecordDesc<SkillBackupMetadata>& record_desc(Tag<SkillBackupMetadata>);

struct SkillBackupEntry {
  std::string backup_id;
  std::string backup_path;
  std::int64_t created_at = 0;
  InstalledSkill skill;
  friend bool operator==(const SkillBackupEntry&, const SkillBackupEntry&) = default;
};
const RecordDesc<SkillBackupEntry>& record_desc(Tag<SkillBackupEntry>);

struct SkillStorageMigrationResult {
  std::uint64_t migrated_count = 0;
  std::uint64_t skipped_count = 0;
  std::vector<std::string> errors;
  friend bool operator==(const SkillStorageMigrationResult&,
                         const SkillStorageMigrationResult&) = default;
};
const RecordDesc<SkillStorageMigrationResult>& record_desc(Tag<SkillStorageMigrationResult>);

// A skill folder in a tool's (or the shared) skills folder that no installed skill owns.
struct UnmanagedSkill {
  std::string directory;
  std::string name;
  // Left out when absent.
  std::optional<std::string> description;
  std::vector<std::string> found_in;
  std::string path;
  friend bool operator==(const UnmanagedSkill&, const UnmanagedSkill&) = default;
};
const RecordDesc<UnmanagedSkill>& record_desc(Tag<UnmanagedSkill>);

// One entry of the shared agents lock file `.agents/.skill-lock.json`: where a skill installed
// through it came from. Every key is a text, null or absent.
struct AgentsLockSkill {
  std::optional<std::string> source;
  std::optional<std::string> source_type;
  std::optional<std::string> source_url;
  std::optional<std::string> skill_path;
  std::optional<std::string> branch;
  std::optional<std::string> source_branch;
  friend bool operator==(const AgentsLockSkill&, const AgentsLockSkill&) = default;
};
const RecordDesc<AgentsLockSkill>& record_desc(Tag<AgentsLockSkill>);

// The agents lock file: skill name (its folder name) to entry; `skills` is required.
struct AgentsLockFile {
  std::map<std::string, AgentsLockSkill> skills;
  friend bool operator==(const AgentsLockFile&, const AgentsLockFile&) = default;
};
const RecordDesc<AgentsLockFile>& record_desc(Tag<AgentsLockFile>);

// One installed skill of the old per-tool skills table, as kept for the start-up migration.
struct LegacySkillMigrationRow {
  std::string directory;
  std::string app_type;
  friend bool operator==(const LegacySkillMigrationRow&, const LegacySkillMigrationRow&) = default;
};
const RecordDesc<LegacySkillMigrationRow>& record_desc(Tag<LegacySkillMigrationRow>);

// The stored migration snapshot: a JSON array of old rows; the first element that fails fails all.
ReadResult<std::vector<LegacySkillMigrationRow>> read_legacy_skill_rows(std::string_view text);

// The `imports` argument: an array of selections; the first element that fails fails all.
ReadResult<std::vector<ImportSkillSelection>> read_import_selections(const json::Value& value);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ImportSkillSelection);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillSyncFailure);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillMovedAside);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillToggleResult);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillResyncResult);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillUninstallResult);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkippedZipSkill);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ZipInstallResult);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillBackupMetadata);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillBackupEntry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillStorageMigrationResult);
TALLOWBY_RECORD_EXTERN(::tallowby::models::UnmanagedSkill);
TALLOWBY_RECORD_EXTERN(::tallowby::models::AgentsLockSkill);
TALLOWBY_RECORD_EXTERN(::tallowby::models::AgentsLockFile);
TALLOWBY_RECORD_EXTERN(::tallowby::models::LegacySkillMigrationRow);
