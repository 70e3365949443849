#pragma once
// The ledger of one-time migrations that ran on this machine (`localMigrations` in the
// settings file): the result records of the Codex history and provider-template migrations
// and the flag of the quota-protection default-on step. The settings store reads, writes
// and updates it; the Codex migrations consult it through the store's accessors.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace tallowby::settings {

struct CodexThirdPartyHistoryProviderBucketMigration {
  std::string completed_at;
  std::string target_provider_id;
  std::vector<std::string> source_provider_ids;  // written only when not empty
  models::Usize migrated_jsonl_files = 0;
  models::Usize migrated_state_rows = 0;
  bool scanned_history_files = false;

  friend bool operator==(const CodexThirdPartyHistoryProviderBucketMigration&,
                         const CodexThirdPartyHistoryProviderBucketMigration&) = default;
};

struct CodexProviderTemplateMigration {
  std::string completed_at;
  std::vector<std::string> migrated_provider_ids;  // written only when not empty

  friend bool operator==(const CodexProviderTemplateMigration&,
                         const CodexProviderTemplateMigration&) = default;
};

// The two history-bucket records share their fields and rules; they differ in their type
// names (which reading errors quote).
struct CodexOfficialHistoryUnifyMigration {
  std::string completed_at;
  std::string target_provider_id;
  models::Usize migrated_jsonl_files = 0;
  models::Usize migrated_state_rows = 0;
  std::optional<std::string> codex_config_dir;

  friend bool operator==(const CodexOfficialHistoryUnifyMigration&,
                         const CodexOfficialHistoryUnifyMigration&) = default;
};

struct CodexLegacyOfficialHistoryBucketMigration {
  std::string completed_at;
  std::string target_provider_id;
  models::Usize migrated_jsonl_files = 0;
  models::Usize migrated_state_rows = 0;
  std::optional<std::string> codex_config_dir;

  friend bool operator==(const CodexLegacyOfficialHistoryBucketMigration&,
                         const CodexLegacyOfficialHistoryBucketMigration&) = default;
};

struct LocalMigrations {
  std::optional<CodexThirdPartyHistoryProviderBucketMigration>
      codex_third_party_history_provider_bucket_v1;
  std::optional<CodexProviderTemplateMigration> codex_provider_template_v1;
  std::optional<CodexOfficialHistoryUnifyMigration> codex_official_history_unify_v1;
  std::optional<CodexLegacyOfficialHistoryBucketMigration> codex_legacy_official_history_bucket_v1;
  std::optional<bool> codex_quota_protection_default_on_v1;

  friend bool operator==(const LocalMigrations&, const LocalMigrations&) = default;
};

// `completedAt` text for a moment: UTC, RFC 3339 with the offset "+00:00" and the fewest
// fraction digits (0, 3, 6 or 9) that show the value exactly,
// e.g. "2025-01-31T08:15:30.123456789+00:00".
std::string migration_timestamp(std::chrono::system_clock::time_point when);
std::string migration_timestamp_now();

const models::RecordDesc<CodexThirdPartyHistoryProviderBucketMigration>& record_desc(
    models::Tag<CodexThirdPartyHistoryProviderBucketMigration>);
const models::RecordDesc<CodexProviderTemplateMigration>& record_desc(
    models::Tag<CodexProviderTemplateMigration>);
const models::RecordDesc<CodexOfficialHistoryUnifyMigration>& record_desc(
    models::Tag<CodexOfficialHistoryUnifyMigration>);
const models::RecordDesc<CodexLegacyOfficialHistoryBucketMigration>& record_desc(
    models::Tag<CodexLegacyOfficialHistoryBucketMigration>);
const models::RecordDesc<LocalMigrations>& record_desc(models::Tag<LocalMigrations>);

}  // namespace tallowby::settings

TALLOWBY_RECORD_EXTERN(::tallowby::settings::LocalMigrations);
