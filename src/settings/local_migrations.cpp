#include "settings/local_migrations.hpp"

#include <fmt/format.h>

#include <ctime>

#include "core/rfc3339.hpp"
#include "models/record_impl.hpp"

namespace tallowby::settings {

namespace {

const auto kNotEmpty = [](const std::vector<std::string>& v) { return !v.empty(); };

// The two history-bucket records have the same layout under different type names.
template <class R>
models::RecordDesc<R> history_bucket_desc(const char* name) {
  return models::record<R>(name)
      .field("completedAt", &R::completed_at)
      .field("targetProviderId", &R::target_provider_id)
      .field("migratedJsonlFiles", &R::migrated_jsonl_files, models::UseDefault{})
      .field("migratedStateRows", &R::migrated_state_rows, models::UseDefault{})
      .field("codexConfigDir", &R::codex_config_dir, models::DefaultNone{});
}

}  // namespace

std::string migration_timestamp(std::chrono::system_clock::time_point when) {
  return core::format_rfc3339_utc(when, core::UtcSuffix::PlusZero);
}

std::string migration_timestamp_now() {
  return migration_timestamp(std::chrono::system_clock::now());
}

const models::RecordDesc<CodexThirdPartyHistoryProviderBucketMigration>& record_desc(
    models::Tag<CodexThirdPartyHistoryProviderBucketMigration>) {
  using R = CodexThirdPartyHistoryProviderBucketMigration;
  static const auto d =
      models::record<R>("CodexThirdPartyHistoryProviderBucketMigration")
          .field("completedAt", &R::completed_at)
          .field("targetProviderId", &R::target_provider_id)
          .field("sourceProviderIds", &R::source_provider_ids, models::UseDefault{},
                 models::WriteIf{kNotEmpty})
          .field("migratedJsonlFiles", &R::migrated_jsonl_files, models::UseDefault{})
          .field("migratedStateRows", &R::migrated_state_rows, models::UseDefault{})
          .field("scannedHistoryFiles", &R::scanned_history_files, models::UseDefault{});
  return d;
}

const models::RecordDesc<CodexProviderTemplateMigration>& record_desc(
    models::Tag<CodexProviderTemplateMigration>) {
  using R = CodexProviderTemplateMigration;
  static const auto d = models::record<R>("CodexProviderTemplateMigration")
                            .field("completedAt", &R::completed_at)
                            .field("migratedProviderIds", &R::migrated_provider_ids,
                                   models::UseDefault{}, models::WriteIf{kNotEmpty});
  return d;
}

const models::RecordDesc<CodexOfficialHistoryUnifyMigration>& record_desc(
    models::Tag<CodexOfficialHistoryUnifyMigration>) {
  static const auto d =
      history_bucket_desc<CodexOfficialHistoryUnifyMigration>("CodexOfficialHistoryUnifyMigration");
  return d;
}

const models::RecordDesc<CodexLegacyOfficialHistoryBucketMigration>& record_desc(
    models::Tag<CodexLegacyOfficialHistoryBucketMigration>) {
  static const auto d = history_bucket_desc<CodexLegacyOfficialHistoryBucketMigration>(
      "CodexLegacyOfficialHistoryBucketMigration");
  return d;
}

const models::RecordDesc<LocalMigrations>& record_desc(models::Tag<LocalMigrations>) {
  using R = LocalMigrations;
  static const auto d =
      models::record<R>("LocalMigrations")
          .field("codexThirdPartyHistoryProviderBucketV1",
                 &R::codex_third_party_history_provider_bucket_v1, models::DefaultNone{})
          .field("codexProviderTemplateV1", &R::codex_provider_template_v1, models::DefaultNone{})
          .field("codexOfficialHistoryUnifyV1", &R::codex_official_history_unify_v1,
                 models::DefaultNone{})
          .field("codexLegacyOfficialHistoryBucketV1", &R::codex_legacy_official_history_bucket_v1,
                 models::DefaultNone{})
          .field("codexQuotaProtectionDefaultOnV1", &R::codex_quota_protection_default_on_v1,
                 models::DefaultNone{});
  return d;
}

}  // namespace tallowby::settings

TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::LocalMigrations);
