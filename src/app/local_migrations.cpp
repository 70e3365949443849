#include "app/local_migrations.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tallowby::app {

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
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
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

}  // namespace tallowby::app
