#pragma once
// S3 sync for the user: the settings rules (check, tidying, the stored secret key kept for a
// form that does not show it, the configured and enabled record a flow needs), the connection
// test, and the upload, download and remote-info flows over the S3 client. Callers: the S3 sync
// commands and the automatic sync.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "services/sync/s3.hpp"
#include "services/sync/sync_flow.hpp"

namespace tallowby::services::sync {

// Bucket, region, access key id and secret key, in that order, must not be blank.
Status validate_s3_settings(const settings::S3SyncSettings& s);
// Trims every text but the two secrets; fills the default root and profile.
void normalize_s3_sync_settings(settings::S3SyncSettings& s);
// With `preserve`, an empty (zero-length) incoming secret key takes the stored one (the
// interface never receives it). The passphrase is `keep_stored_passphrase`'s.
settings::S3SyncSettings keep_stored_s3_secret(settings::S3SyncSettings incoming,
                                               const std::optional<settings::S3SyncSettings>& stored,
                                               bool preserve);
std::expected<settings::S3SyncSettings, std::string> require_s3_sync_settings(
    const std::optional<settings::S3SyncSettings>& stored);

// "<remoteRoot>/v2/db-v6/<profile>/<file>", nothing trimmed or escaped.
std::string s3_object_key(const settings::S3SyncSettings& s, std::string_view file_name);

// HEAD of the bucket with the settings as given (checked, not tidied).
awaitable<Status> test_s3_connection(const S3Client& client, settings::S3SyncSettings settings);

SnapshotTransport s3_transport(const S3Client& client, const settings::S3SyncSettings& settings);

awaitable<Result<json::Value>> s3_sync_upload(const S3Client& client, const SyncRunEnv& env,
                                              settings::S3SyncSettings settings,
                                              bool allow_plaintext_overwrite, std::string source);
// {"status": "downloaded"} (+ "warning").
awaitable<Result<json::Value>> s3_sync_download(const S3Client& client, const SyncRunEnv& env,
                                                settings::S3SyncSettings settings);
awaitable<Result<json::Value>> s3_sync_remote_info(const S3Client& client,
                                                   settings::S3SyncSettings settings);

// One automatic upload: none (skipped) when `stored` gives no record or one with `enabled` or
// `autoSync` off, before or once `sync_lock` is held; the record read under the lock is used,
// plaintext never replaces an encrypted remote, a failure is recorded with the source "auto".
awaitable<std::optional<Status>> s3_auto_upload(
    const S3Client& client, const SyncRunEnv& env,
    std::function<std::optional<settings::S3SyncSettings>()> stored);

}  // namespace tallowby::services::sync
