/*
 * Ties the result, backup and migration structs of the skills feature to their JSON keys. Each
 * record_desc overload builds one static descriptor that pairs keys with member pointers and,
 * where needed, adds a rule for a missing key or for leaving a key out; the Tag argument selects
 * the overload. Installed skills take another path: moved-aside entries are first matched to their
 * skills by directory, then written into the skill's own JSON object. Two thin readers at the end
 * turn stored text or a parsed value into lists of records.
 */
#include "models/skill_records.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<ImportSkillSelection>& record_desc(Tag<ImportSkillSelection>) {
  // The function-local static is built once, on the first call, even when threads race for it, and
  // lives until the program ends, so the returned reference stays valid. A selection may omit
  // `apps`, which then takes its default, but not `directory`.
  static const auto d = record<ImportSkillSelection>("ImportSkillSelection")
                            .field("directory", &ImportSkillSelection::directory)
                            .field("apps", &ImportSkillSelection::apps, UseDefault{});
  return d;
}

const RecordDesc<SkillSyncFailure>& record_desc(Tag<SkillSyncFailure>) {
  using R = SkillSyncFailure;
  static const auto d =
      record<R>("SkillSyncFailure").field("directory", &R::directory).field("error", &R::error);
  return d;
}

// Write condition shared by the records that leave out `movedAside` when the list is empty.
constexpr auto kListNotEmpty = [](const auto& c) { return !c.empty(); };

const RecordDesc<SkillMovedAside>& record_desc(Tag<SkillMovedAside>) {
  using R = SkillMovedAside;
  static const auto d = record<R>("SkillMovedAside")
                            .field("app", &R::app)
                            .field("directory", &R::directory)
                            .field("path", &R::path)
                            .field("backupId", &R::backup_id)
                            .field("backupPath", &R::backup_path);
  return d;
}

const RecordDesc<SkillToggleResult>& record_desc(Tag<SkillToggleResult>) {
  using R = SkillToggleResult;
  // `movedAside` has no write condition here, unlike in the re-sync and zip results.
  static const auto d =
      record<R>("SkillToggleResult").field("movedAside", &R::moved_aside, UseDefault{});
  return d;
}

// Starts from the skill's own JSON object and adds to it, so no `skill` key wraps the members.
// This struct has no record_desc: a new member of it reaches the JSON only if it is added here.
json::Value to_json(const InstalledSkillAnswer& answer) {
  json::Value out = to_value(answer.skill);
  // Applies the rule of kListNotEmpty by hand: with nothing moved aside, the output is just the
  // skill's JSON.
  if (!answer.moved_aside.empty()) {
    out["movedAside"] = to_value(answer.moved_aside);
  }
  return out;
}

// Joins the two lists on `directory` and keeps the order of both. For skills a, b and moved
// entries a, a, c, the answer for a gets two entries and the one for b none; c matches no skill
// and appears in no answer. Skills that share a directory each get their own copy of the matching
// entries.
std::vector<InstalledSkillAnswer> installed_skill_answers(
    std::vector<InstalledSkill> skills, const std::vector<SkillMovedAside>& moved) {
  std::vector<InstalledSkillAnswer> out;
  out.reserve(skills.size());
  for (InstalledSkill& skill : skills) {
    // Moves the skill out of the by-value argument, so `skill` must not be read after this line.
    InstalledSkillAnswer answer{std::move(skill), {}};
    for (const SkillMovedAside& m : moved) {
      // Compares with answer.skill because the loop variable has already been moved from. The
      // entry is copied, since a later skill may match it too.
      if (m.directory == answer.skill.directory) {
        answer.moved_aside.push_back(m);
      }
    }
    out.push_back(std::move(answer));
  }
  return out;
}

const RecordDesc<SkillResyncResult>& record_desc(Tag<SkillResyncResult>) {
  using R = SkillResyncResult;
  // The two rules on `movedAside` belong together: WriteIf drops the key for an empty list, and
  // UseDefault lets that output be read back without it.
  static const auto d =
      record<R>("SkillResyncResult")
          .field("app", &R::app)
          .field("ok", &R::ok)
          .field("error", &R::error)
          .field("failedSkills", &R::failed_skills, UseDefault{})
          .field("movedAside", &R::moved_aside, UseDefault{}, WriteIf{kListNotEmpty});
  return d;
}

const RecordDesc<SkillUninstallResult>& record_desc(Tag<SkillUninstallResult>) {
  using R = SkillUninstallResult;
  // False leaves `piCleanupIncomplete` out, and UseDefault turns the missing key back into false,
  // so both states survive a round trip.
  static const auto d =
      record<R>("SkillUninstallResult")
          .field("backupPath", &R::backup_path)
          .field("preservedPiPath", &R::preserved_pi_path)
          .field("piCleanupIncomplete", &R::pi_cleanup_incomplete, UseDefault{}, WriteWhenTrue{});
  return d;
}

const RecordDesc<SkippedZipSkill>& record_desc(Tag<SkippedZipSkill>) {
  using R = SkippedZipSkill;
  static const auto d = record<R>("SkippedZipSkill")
                            .field("directory", &R::directory)
                            .field("existingId", &R::existing_id)
                            .field("existingName", &R::existing_name);
  return d;
}

const RecordDesc<ZipInstallResult>& record_desc(Tag<ZipInstallResult>) {
  using R = ZipInstallResult;
  static const auto d =
      record<R>("ZipInstallResult")
          .field("installed", &R::installed, UseDefault{})
          .field("skipped", &R::skipped, UseDefault{})
          .field("movedAside", &R::moved_aside, UseDefault{}, WriteIf{kListNotEmpty});
  return d;
}

const RecordDesc<SkillBackupMetadata>& record_desc(Tag<SkillBackupMetadata>) {
  using R = SkillBackupMetadata;
  // These keys are stored on disk: changing a string here would stop existing backups from being
  // read, while renaming a C++ member does not affect them. The time is `backupCreatedAt` here but
  // `createdAt` in SkillBackupEntry.
  static const auto d = record<R>("SkillBackupMetadata")
                            .field("skill", &R::skill)
                            .field("backupCreatedAt", &R::backup_created_at)
                            .field("sourcePath", &R::source_path);
  return d;
}

const RecordDesc<SkillBackupEntry>& record_desc(Tag<SkillBackupEntry>) {
  using R = SkillBackupEntry;
  static const auto d = record<R>("SkillBackupEntry")
                            .field("backupId", &R::backup_id)
                            .field("backupPath", &R::backup_path)
                            .field("createdAt", &R::created_at)
                            .field("skill", &R::skill);
  return d;
}

const RecordDesc<SkillStorageMigrationResult>& record_desc(Tag<SkillStorageMigrationResult>) {
  using R = SkillStorageMigrationResult;
  static const auto d = record<R>("SkillStorageMigrationResult")
                            .field("migratedCount", &R::migrated_count)
                            .field("skippedCount", &R::skipped_count)
                            .field("errors", &R::errors, UseDefault{});
  return d;
}

const RecordDesc<UnmanagedSkill>& record_desc(Tag<UnmanagedSkill>) {
  using R = UnmanagedSkill;
  static const auto d = record<R>("UnmanagedSkill")
                            .field("directory", &R::directory)
                            .field("name", &R::name)
                            .field("description", &R::description)
                            .field("foundIn", &R::found_in, UseDefault{})
                            .field("path", &R::path);
  return d;
}

const RecordDesc<AgentsLockSkill>& record_desc(Tag<AgentsLockSkill>) {
  using R = AgentsLockSkill;
  static const auto d = record<R>("AgentsLockSkill")
                            .field("source", &R::source)
                            .field("sourceType", &R::source_type)
                            .field("sourceUrl", &R::source_url)
                            .field("skillPath", &R::skill_path)
                            .field("branch", &R::branch)
                            .field("sourceBranch", &R::source_branch);
  return d;
}

const RecordDesc<AgentsLockFile>& record_desc(Tag<AgentsLockFile>) {
  // Each member name of the `skills` object becomes a map key, and its value is read through the
  // AgentsLockSkill descriptor.
  static const auto d =
      record<AgentsLockFile>("AgentsLockFile").field("skills", &AgentsLockFile::skills);
  return d;
}

const RecordDesc<LegacySkillMigrationRow>& record_desc(Tag<LegacySkillMigrationRow>) {
  using R = LegacySkillMigrationRow;
  // `app_type` keeps its underscore, unlike the camelCase keys elsewhere here; stored snapshots
  // are matched by this exact spelling.
  static const auto d = record<R>("LegacySkillMigrationRow")
                            .field("directory", &R::directory)
                            .field("app_type", &R::app_type);
  return d;
}

// Takes raw text, so malformed JSON is reported through the ReadResult just like a row that does
// not fit.
ReadResult<std::vector<LegacySkillMigrationRow>> read_legacy_skill_rows(std::string_view text) {
  return from_text<std::vector<LegacySkillMigrationRow>>(text);
}

// Takes a value that is already parsed, so only its shape can fail here.
ReadResult<std::vector<ImportSkillSelection>> read_import_selections(const json::Value& value) {
  return from_value<std::vector<ImportSkillSelection>>(value);
}

}  // namespace tallowby::models

// Each record with a descriptor above has a line here and a matching TALLOWBY_RECORD_EXTERN line
// in the header; a new record needs both. The names are fully qualified because these lines stand
// outside the namespace.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ImportSkillSelection);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillSyncFailure);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillMovedAside);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillToggleResult);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillResyncResult);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillUninstallResult);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkippedZipSkill);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ZipInstallResult);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillBackupMetadata);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillBackupEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillStorageMigrationResult);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UnmanagedSkill);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AgentsLockSkill);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AgentsLockFile);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::LegacySkillMigrationRow);
