/*
 * Connects the S3 client to the general snapshot sync. s3_transport wraps the object operations in
 * callbacks, and the upload, download, remote-info and auto-upload entry points hand that
 * transport to the shared run functions along with the settings check. Settings should be
 * normalized before use, since object keys are built directly from their root and profile. The
 * callbacks keep a reference to the S3Client but their own copies of the settings, so the client
 * must outlive a transport and later edits to the settings do not reach it.
 */
#include "services/sync/s3_sync.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "services/sync/crypto.hpp"

namespace tallowby::services::sync {

namespace {

constexpr std::string_view kS3SyncLogTarget = "tallowby_lib::services::s3_sync";

void trim_in_place(std::string& s) { s = std::string(core::trim_white_space(s)); }

// A missing manifest is a success with an empty optional, meaning the remote has no snapshot at
// this key; a manifest that cannot be parsed is an error.
awaitable<Result<std::optional<RemoteManifest>>> fetch_s3_manifest(const S3Client& client,
                                                                   S3Connection conn,
                                                                   std::string key) {
  auto got = co_await s3_get_object(client, std::move(conn), std::move(key), kMaxManifestBytes);
  if (!got) {
    co_return fail(std::move(got.error()));
  }
  if (!*got) {
    co_return std::optional<RemoteManifest>();
  }
  auto manifest = parse_manifest((*got)->bytes);
  if (!manifest) {
    co_return fail(std::move(manifest.error()));
  }
  // Parsing has to come before this, because the raw bytes are moved out here. They are kept next
  // to the parsed form together with the etag from the same response.
  RemoteManifest out{.manifest = std::move(*manifest),
                     .bytes = std::move((*got)->bytes),
                     .etag = std::move((*got)->etag),
                     .legacy_layout = false};
  co_return std::optional<RemoteManifest>(std::move(out));
}

// Runs its checks in a fixed order: listed in the manifest, acceptable declared size, download,
// decryption, verification. `manifest` is taken by value, so `entry` stays valid across the
// co_await.
awaitable<Result<std::string>> fetch_s3_artifact(const S3Client& client,
                                                 settings::S3SyncSettings settings,
                                                 SyncManifest manifest, std::string name) {
  auto entry = manifest.artifacts.find(name);
  if (entry == manifest.artifacts.end()) {
    co_return fail(AppError::localized("s3.sync.manifest_missing_artifact",
                                       fmt::format("manifest 中缺少 artifact: {}", name),
                                       fmt::format("Manifest missing artifact: {}", name)));
  }
  // Checked from the manifest alone, so an artifact declared too large costs no download.
  if (auto size = check_artifact_size(name, entry->second.size); !size) {
    co_return fail(std::move(size.error()));
  }
  auto got = co_await s3_get_object(client, s3_connection_from_settings(settings),
                                    s3_object_key(settings, name), kMaxArtifactTransferBytes);
  if (!got) {
    co_return fail(std::move(got.error()));
  }
  // Here a 404 is an error, unlike for the manifest: the manifest lists this artifact, so the
  // snapshot is incomplete.
  if (!*got) {
    co_return fail(AppError::localized("s3.sync.remote_missing_artifact",
                                       fmt::format("远端缺少 artifact 文件: {}", name),
                                       fmt::format("Remote artifact file missing: {}", name)));
  }
  // Decryption precedes verification because the manifest entry is compared with the plain bytes;
  // verifying the stored bytes would fail for encrypted artifacts.
  auto plain = decrypt_if_encrypted(std::move((*got)->bytes), settings.encryption_key, name);
  if (!plain) {
    co_return fail(std::move(plain.error()));
  }
  if (auto verified = verify_artifact(name, *plain, entry->second); !verified) {
    co_return fail(std::move(verified.error()));
  }
  co_return std::move(*plain);
}

}  // namespace

// Reports the first missing field in table order, and a value of blanks only counts as missing.
// The endpoint is not required, since an empty one selects the AWS address.
Status validate_s3_settings(const settings::S3SyncSettings& s) {
  // The rows hold references into `s`, so neither credential is copied for the check.
  const struct {
    const std::string& value;
    const char* key;
    const char* zh;
    const char* en;
  } checks[] = {
      {s.bucket, "s3.bucket.required", "S3 存储桶不能为空", "S3 bucket is required."},
      {s.region, "s3.region.required", "S3 区域不能为空", "S3 region is required."},
      {s.access_key_id, "s3.access_key_id.required", "S3 Access Key ID 不能为空",
       "S3 Access Key ID is required."},
      {s.secret_access_key, "s3.secret_access_key.required", "S3 Secret Access Key 不能为空",
       "S3 Secret Access Key is required."},
  };
  for (const auto& c : checks) {
    if (core::trim_white_space(c.value).empty()) {
      return fail(AppError::localized(c.key, c.zh, c.en));
    }
  }
  return {};
}

// Trims the listed fields in place. The secret access key and the encryption key are not in the
// list and stay exactly as entered.
void normalize_s3_sync_settings(settings::S3SyncSettings& s) {
  for (std::string* field : {&s.region, &s.bucket, &s.access_key_id, &s.endpoint, &s.remote_root,
                             &s.profile, &s.preset}) {
    trim_in_place(*field);
  }
  // Defaults are filled in after trimming, so a field of blanks gets one too. An empty profile
  // would otherwise leave an empty segment in each object key.
  if (s.remote_root.empty()) {
    s.remote_root = std::string(settings::kDefaultSyncRemoteRoot);
  }
  if (s.profile.empty()) {
    s.profile = std::string(settings::kDefaultSyncProfile);
  }
}

settings::S3SyncSettings keep_stored_s3_secret(settings::S3SyncSettings incoming,
                                               const std::optional<settings::S3SyncSettings>& stored,
                                               bool preserve) {
  if (!preserve || !stored) {
    return incoming;
  }
  // An empty secret means "unchanged" when `preserve` is set, so a form that does not send the
  // secret back cannot erase it. A non-empty one always wins over the stored one.
  if (incoming.secret_access_key.empty()) {
    incoming.secret_access_key = stored->secret_access_key;
  }
  return incoming;
}

// Returns a copy of the stored settings, or the reason as display text. It checks presence and the
// enabled flag only; required fields are left to validate_s3_settings.
std::expected<settings::S3SyncSettings, std::string> require_s3_sync_settings(
    const std::optional<settings::S3SyncSettings>& stored) {
  if (!stored) {
    return std::unexpected(AppError::localized("s3.sync.not_configured", "未配置 S3 同步",
                                               "S3 sync is not configured.")
                               .display());
  }
  if (!stored->enabled) {
    return std::unexpected(
        AppError::localized("s3.sync.disabled", "S3 同步未启用", "S3 sync is disabled.")
            .display());
  }
  return *stored;
}

// Both versions are part of the path, so raising either one moves to a new set of objects and
// leaves the old ones untouched. With versions 2 and 6, root "r", profile "p" and file "f" give
// "r/v2/db-v6/p/f".
std::string s3_object_key(const settings::S3SyncSettings& s, std::string_view file_name) {
  return fmt::format("{}/v{}/db-v{}/{}/{}", s.remote_root, kSyncProtocolVersion, kDbCompatVersion,
                     s.profile, file_name);
}

// Incomplete settings are reported without any network traffic. The test is a HEAD of the bucket,
// so it writes nothing and does not show whether uploads are permitted.
awaitable<Status> test_s3_connection(const S3Client& client, settings::S3SyncSettings settings) {
  if (auto valid = validate_s3_settings(settings); !valid) {
    co_return valid;
  }
  auto reached = co_await s3_head_bucket(client, s3_connection_from_settings(settings));
  co_return reached;
}

// The callbacks are plain lambdas that return a coroutine, not coroutines themselves. The
// connection, key and settings are passed on by value, so a started operation does not depend on
// the transport's captures; only `client` is held by reference.
SnapshotTransport s3_transport(const S3Client& client, const settings::S3SyncSettings& settings) {
  const S3Connection conn = s3_connection_from_settings(settings);
  SnapshotTransport t;
  t.label = "S3";
  t.log_target = std::string(kS3SyncLogTarget);
  t.remote_empty_key = "s3.sync.remote_empty";
  // The unnamed bool is ignored, as in fetch_artifact: there is a single S3 layout, and
  // fetch_s3_manifest always reports legacy_layout as false.
  t.fetch_manifest = [&client, conn, key = s3_object_key(settings, kManifestFile)](bool) {
    return fetch_s3_manifest(client, conn, key);
  };
  t.put = [&client, conn, settings](std::string name, std::string body, std::string content_type) {
    // An empty content type is replaced before the request is built, so the header is present and
    // signed for every upload made through this callback.
    if (content_type.empty()) {
      content_type = "application/json";
    }
    return s3_put_object(client, conn, s3_object_key(settings, name), std::move(body),
                         std::move(content_type));
  };
  // Uses the same key as fetch_manifest, so this etag can be compared with the one that came with
  // the manifest.
  t.manifest_etag = [&client, conn, key = s3_object_key(settings, kManifestFile)]() {
    return s3_head_object(client, conn, key);
  };
  t.fetch_artifact = [&client, settings](bool, SyncManifest manifest, std::string name) {
    return fetch_s3_artifact(client, settings, std::move(manifest), std::move(name));
  };
  return t;
}

awaitable<Result<json::Value>> s3_sync_upload(const S3Client& client, const SyncRunEnv& env,
                                              settings::S3SyncSettings settings,
                                              bool allow_plaintext_overwrite, std::string source) {
  // A failed check is passed to the shared run function instead of being returned here. Building
  // the transport with incomplete settings is harmless, as it only copies values and formats keys.
  Status checked = validate_s3_settings(settings);
  const SnapshotTransport transport = s3_transport(client, settings);
  auto done = co_await run_sync_upload(env, transport, settings.status, std::move(checked),
                                       settings.encryption_key, allow_plaintext_overwrite,
                                       std::move(source));
  co_return done;
}

awaitable<Result<json::Value>> s3_sync_download(const S3Client& client, const SyncRunEnv& env,
                                                settings::S3SyncSettings settings) {
  Status checked = validate_s3_settings(settings);
  const SnapshotTransport transport = s3_transport(client, settings);
  auto done = co_await run_sync_download(env, transport, settings.status, std::move(checked),
                                         settings.encryption_key);
  if (!done) {
    co_return fail(std::move(done.error()));
  }
  // Callers get the result value alone; anything else in `done` is dropped here.
  co_return std::move(done->result);
}

awaitable<Result<json::Value>> s3_sync_remote_info(const S3Client& client,
                                                   settings::S3SyncSettings settings) {
  Status checked = validate_s3_settings(settings);
  const SnapshotTransport transport = s3_transport(client, settings);
  // The directory part of s3_object_key without a file name. The two formats must change together,
  // or the path shown would no longer be where the objects are.
  std::function<std::string(bool)> remote_path = [settings](bool) {
    return fmt::format("{}/v{}/db-v{}/{}", settings.remote_root, kSyncProtocolVersion,
                       kDbCompatVersion, settings.profile);
  };
  auto info = co_await describe_remote_snapshot(transport, std::move(checked),
                                                settings.encryption_key, std::move(remote_path));
  co_return info;
}

awaitable<std::optional<Status>> s3_auto_upload(
    const S3Client& client, const SyncRunEnv& env,
    std::function<std::optional<settings::S3SyncSettings>()> stored) {
  // The settings are read inside the callback, when run_auto_upload asks for a target, rather than
  // once at the start. `stored` is moved into the closure, which keeps it alive for the run.
  std::function<std::optional<AutoUploadTarget>()> target =
      [&client, stored = std::move(stored)]() -> std::optional<AutoUploadTarget> {
    auto s = stored();
    // No stored settings, sync disabled and auto sync off all mean that there is no target, not an
    // error.
    if (!s || !s->enabled || !s->auto_sync) {
      return std::nullopt;
    }
    // Incomplete settings still give a target, with the failed check inside it, so the shared code
    // can tell them apart from auto sync being off. The initializers are positional and must
    // follow the field order of AutoUploadTarget.
    return AutoUploadTarget{s3_transport(client, *s), validate_s3_settings(*s), s->status, s->encryption_key};
  };
  auto done = co_await run_auto_upload(env, std::move(target));
  co_return done;
}

}  // namespace tallowby::services::sync
