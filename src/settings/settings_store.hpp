#pragma once
// The settings file (~/.quillmark-tallowby/settings.json) and the process-wide in-memory
// copy: loading with retries, salvage of damaged members and a safety copy of a file that was
// not read fully, normalisation, saving, and the small accessors other subsystems use.
// Every change follows one pattern: exclusive guard, copy, change the copy, normalise, save,
// and replace the in-memory value only when the save succeeded.
//
// The secret members of the sync targets (WebDAV `password`/`encryptionKey`, S3
// `secretAccessKey`/`encryptionKey`) live in the credential store; settings.json holds them
// as empty texts. The in-memory copy holds the values; `settings_for_interface` blanks all
// four for the interface.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/app_type.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings.hpp"

namespace tallowby::settings {

inline constexpr std::string_view kSettingsLogTarget = "tallowby_lib::settings";

// ---- file, loading, saving -------------------------------------------------------------

// <home>/.quillmark-tallowby/settings.json (never moved by the application-directory
// override).
std::filesystem::path settings_file_path();

// Reads, salvages and normalises the settings file; never fails (defaults as the fallback).
AppSettings load_settings();
// Trims the directory overrides, drops unknown languages and quota displays, tidies the sync
// targets and drops targets that hold nothing.
void normalize_settings(AppSettings& settings);
// Writes the settings file (normalised copy, secrets moved to the credential store). Never
// touches the in-memory settings.
Status save_settings_file(const AppSettings& settings);
// Copies a damaged settings file aside as "<name>.broken-<YYYYmmdd-HHMMSS>.bak" (0600).
Result<std::filesystem::path> backup_broken_settings_file(const std::filesystem::path& path);

std::string default_sync_remote_root();
std::string default_sync_profile();

// ---- the process-wide copy ------------------------------------------------------------

class SettingsReadGuard {
 public:
  const AppSettings& operator*() const { return *value_; }
  const AppSettings* operator->() const { return value_; }

 private:
  friend SettingsReadGuard read_settings();
  SettingsReadGuard(std::shared_lock<std::shared_mutex> lock, const AppSettings* value)
      : lock_(std::move(lock)), value_(value) {}
  std::shared_lock<std::shared_mutex> lock_;
  const AppSettings* value_;
};

// An exception that leaves the scope of this guard marks the settings lock poisoned; the next
// taker logs the recovery and goes on with the value as it is.
class SettingsWriteGuard {
 public:
  SettingsWriteGuard(SettingsWriteGuard&&) noexcept = default;
  ~SettingsWriteGuard();
  AppSettings& operator*() const { return *value_; }
  AppSettings* operator->() const { return value_; }

 private:
  friend SettingsWriteGuard write_settings();
  SettingsWriteGuard(std::unique_lock<std::shared_mutex> lock, AppSettings* value);
  std::unique_lock<std::shared_mutex> lock_;
  AppSettings* value_;
  int uncaught_;
};

// Both load the settings on first use (once per process).
SettingsReadGuard read_settings();
SettingsWriteGuard write_settings();
// Advances whenever a write guard is released or the settings are (re)loaded; readers that keep
// values derived from the settings compare it to see whether they may still use them.
std::uint64_t settings_change_count();
AppSettings settings_snapshot();
// Replaces the in-memory value by a fresh load; always succeeds.
Status reload_settings();
// Validates, normalises, saves and then replaces the whole record.
Status update_settings(AppSettings settings);
// The current record with the WebDAV `password`, the S3 `secretAccessKey` and both
// `encryptionKey`s emptied.
AppSettings settings_for_interface();

// Whether the China edition of the Qoder CLI is meant: `qoderEdition` when set, else the
// language setting, else the system language, beginning with "zh" (any case).
bool qoder_edition_is_cn(const AppSettings& settings);

// ---- accessors -----------------------------------------------------------------------------

// Current provider kept in the settings, for the 11 tools that have such a key (by tool id:
// "claude", "claude-desktop", "codex", ...); nothing for the others.
std::optional<std::string> current_provider_setting(std::string_view app_id);
Status set_current_provider(std::string_view app_id, std::optional<std::string> provider_id);
std::optional<std::string> current_provider_setting(models::AppType app);
Status set_current_provider(models::AppType app, std::optional<std::string> provider_id);

std::optional<S3SyncSettings> get_s3_sync_settings();
std::optional<WebDavSyncSettings> get_webdav_sync_settings();
Status set_s3_sync_settings(std::optional<S3SyncSettings> settings);
Status set_webdav_sync_settings(std::optional<WebDavSyncSettings> settings);
Status set_s3_sync_status(WebDavSyncStatus status);
Status set_webdav_sync_status(WebDavSyncStatus status);

std::optional<std::string> proxy_client_host_setting();
// Stores the trimmed host (blank: cleared); the in-memory record changes only when the save did.
Status set_proxy_client_host_setting(std::string_view host);
SyncMethod skill_sync_method_setting();
bool unify_codex_session_history_enabled();
// `backupRetainCount`; 10 when unset, 0 read as 1.
std::uint32_t backup_retain_count();
std::optional<std::string> preferred_terminal_setting();
std::optional<std::filesystem::path> qoder_config_dir_override(bool cn_edition);
std::optional<std::filesystem::path> zcode_config_dir_override();
// The tool's configuration-folder override (`claudeConfigDir`, `geminiConfigDir`, ...; Qoder's
// by its edition) with a leading "~" expanded against the home directory; none when unset.
// No existence check; never fails.
std::optional<std::filesystem::path> config_dir_override(models::AppType app);

// Migration ledger.
bool codex_official_history_unify_recorded(std::string_view codex_config_dir);
bool codex_legacy_official_history_bucket_recorded(std::string_view codex_config_dir);
Status set_codex_third_party_history_bucket_migration(
    CodexThirdPartyHistoryProviderBucketMigration record);
Status set_codex_provider_template_migration(CodexProviderTemplateMigration record);
Status set_codex_legacy_official_history_bucket_migration(
    CodexLegacyOfficialHistoryBucketMigration record);
// Stores the record only while `unifyCodexSessionHistory` and `unifyCodexMigrateExisting` are
// both on; answers whether it did. The settings are saved either way.
Result<bool> set_codex_official_history_unify_migration_if_enabled(
    CodexOfficialHistoryUnifyMigration record);
Status clear_codex_official_history_unify_migration();
// Makes `unifyCodexMigrateExisting` absent, under the settings write lock.
Status clear_codex_unify_migrate_existing();

// The provider database as the reconciliation needs it.
struct ProviderLookup {
  // Whether a provider with this id exists for the tool.
  std::function<Result<bool>(std::string_view app_id, std::string_view provider_id)> exists;
  // The database's current provider of the tool.
  std::function<Result<std::optional<std::string>>(std::string_view app_id)> current;
};

// The settings' current provider when the database still has it; otherwise the stale id is
// cleared from the settings and the database's choice is answered.
Result<std::optional<std::string>> get_effective_current_provider(const ProviderLookup& db,
                                                                  std::string_view app_id);
Result<std::optional<std::string>> get_effective_current_provider(const ProviderLookup& db,
                                                                  models::AppType app);

// ---- wiring and test seams --------------------------------------------------------------

// The open settings store: the process's one copy of settings.json (the functions above) with
// the credential store that keeps its secrets, given by whoever builds the application context.
// Opening forgets the loaded copy, so the next access loads with these credentials; closing
// forgets it too. While no store is open, secrets read as empty and saves fail rather than
// dropping them.
class SettingsStore {
 public:
  explicit SettingsStore(std::shared_ptr<platform::CredentialStore> credentials);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  platform::CredentialStore& credentials() const { return *credentials_; }

 private:
  std::shared_ptr<platform::CredentialStore> credentials_;
};

// The file of the credential store start-up opens: "<application directory>/credentials.json".
inline constexpr std::string_view kCredentialsFile = "credentials.json";
// Credential-store entry names of the four secret members.
inline constexpr std::string_view kCredWebdavPassword = "webdavSync.password";
inline constexpr std::string_view kCredWebdavEncryptionKey = "webdavSync.encryptionKey";
inline constexpr std::string_view kCredS3SecretAccessKey = "s3Sync.secretAccessKey";
inline constexpr std::string_view kCredS3EncryptionKey = "s3Sync.encryptionKey";

namespace testing {
// Forgets the loaded settings (the next access loads again) and clears the pending
// safety-copy mark and the poison mark.
void reset_settings_cell();
bool settings_backup_pending();
// Pause between read attempts (200 ms by default).
void set_read_retry_pause(std::chrono::milliseconds pause);
}  // namespace testing

}  // namespace tallowby::settings
