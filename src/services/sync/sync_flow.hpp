#pragma once
// The steps an upload and a download take whatever the storage: the remote manifest, the
// encryption guards, the snapshot build and its size check, the writes in order, the artifact
// fetches and the apply; around them `sync_lock`, the back end's auto-sync suppression counter,
// the status recording and the post-operation sync. The WebDAV and S3 flows give the transport.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/result.hpp"
#include "services/sync/protocol.hpp"
#include "services/sync/snapshot.hpp"
#include "services/sync/webdav.hpp"


namespace tallowby::services::sync {

inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceAuto = "auto";

// The interface never receives the sync passphrase, so a form sends it empty unless the user
// typed a new one: an empty (zero-length) incoming `encryptionKey` keeps the stored one, unless
// `cleared` says the user emptied the field on purpose. The password's flag plays no part.
template <class SyncSettings>
SyncSettings keep_stored_passphrase(SyncSettings incoming,
                                    const std::optional<SyncSettings>& stored, bool cleared) {
  if (!cleared && stored && incoming.encryption_key.empty()) {
    incoming.encryption_key = stored->encryption_key;
  }
  return incoming;
}

// How one back end reaches its snapshot. Every function returns a request already started over
// values it copied, so the transport only has to live while the flow runs.
struct SnapshotTransport {
  std::string label;  // "WebDAV", "S3"
  std::string log_target;
  std::string remote_empty_key;  // "webdav.sync.remote_empty"
  bool has_legacy_layout = false;
  std::function<awaitable<Result<std::optional<RemoteManifest>>>(bool legacy)> fetch_manifest;
  // Before the first write (WebDAV: the snapshot folder).
  std::function<awaitable<Status>()> prepare;
  std::function<awaitable<Status>(std::string name, std::string body, std::string content_type)>
      put;
  std::function<awaitable<Result<std::optional<std::string>>>()> manifest_etag;
  std::function<awaitable<Result<std::string>>(bool legacy, SyncManifest manifest,
                                               std::string name)>
      fetch_artifact;
};

// What a run holds and records.
struct SyncRunEnv {
  SnapshotEnv snapshot;
  runtime::AsyncMutex& sync_lock;
  // This back end's auto-sync suppression counter (raised while a download runs); may be null.
  std::atomic<std::uint32_t>* suppress = nullptr;
  // The back end's stored status (none once its settings are gone) and its setter.
  std::function<std::optional<settings::WebDavSyncStatus>()> stored_status;
  SaveSyncStatus save_status;
  // The success recording of the back end (`persist_webdav_sync_success` or the S3 one).
  std::function<bool(settings::WebDavSyncStatus&, std::string_view, std::optional<std::string>,
                     const SaveSyncStatus&)>
      persist_success;
  // Brings the running program in line after a download, on a blocking worker; empty: none.
  std::function<Status()> post_operation;
  RestoreLimits limits;
  // The largest artifact a download accepts; an upload refuses to write a bigger one.
  std::uint64_t max_artifact_bytes = kMaxArtifactBytes;
};

// Sets `lastError` to the error's display text and `lastErrorSource` to `source` on the stored
// status and saves it; nothing when the settings are gone, a failed save is dropped.
void record_sync_failure(const SyncRunEnv& env, const AppError& error, std::string_view source);

// The whole upload under `sync_lock`: `checked` is the settings check of the copy the run uses.
// A failure is recorded with `source` after the lock is released. {"status": "uploaded"}.
awaitable<Result<json::Value>> run_sync_upload(const SyncRunEnv& env,
                                               const SnapshotTransport& transport,
                                               settings::WebDavSyncStatus status, Status checked,
                                               std::string encryption_key,
                                               bool allow_plaintext_overwrite,
                                               std::string source);

// The same with `sync_lock` already held by the caller (`held`, released before the failure is
// recorded).
awaitable<Result<json::Value>> run_sync_upload_held(const SyncRunEnv& env,
                                                    const SnapshotTransport& transport,
                                                    settings::WebDavSyncStatus status,
                                                    Status checked, std::string encryption_key,
                                                    bool allow_plaintext_overwrite,
                                                    std::string source,
                                                    runtime::AsyncMutex::Guard held);

// What an automatic upload works with, read from the back end's settings.
struct AutoUploadTarget {
  SnapshotTransport transport;
  Status checked;
  settings::WebDavSyncStatus status;
  std::string encryption_key;
};
// `target` gives none while automatic sync is off; it is read before and once more under
// `sync_lock`, and the second reading is uploaded (source "auto", plaintext never replacing an
// encrypted remote). None: skipped.
awaitable<std::optional<Status>> run_auto_upload(
    const SyncRunEnv& env, std::function<std::optional<AutoUploadTarget>()> target);

struct DownloadedSnapshot {
  json::Value result;  // {"status": "downloaded"} (+ "warning")
  bool legacy_layout = false;
};
// The whole download under `sync_lock` with the suppression counter raised until the apply and
// the success recording are done; then the post-operation sync, still under the lock.
awaitable<Result<DownloadedSnapshot>> run_sync_download(const SyncRunEnv& env,
                                                        const SnapshotTransport& transport,
                                                        settings::WebDavSyncStatus status,
                                                        Status checked,
                                                        std::string encryption_key);

// What the remote snapshot is ({"empty": true} without one); reads only the manifest, takes no
// lock. `remote_path` gives the shown location of a layout.
awaitable<Result<json::Value>> describe_remote_snapshot(
    const SnapshotTransport& transport, Status checked, std::string encryption_key,
    std::function<std::string(bool legacy)> remote_path);

// None on success, else "sync.post_operation_sync_failed" around the failure's text.
std::optional<std::string> post_operation_sync_warning(const Status& outcome);
// Adds "warning" to an object value when a warning is given.
json::Value attach_sync_warning(json::Value value, std::optional<std::string> warning);
// {"success": true, "message": "SQL imported successfully", "backupId": id} (+ "warning").
json::Value sql_import_result(std::string backup_id, std::optional<std::string> warning);

// The raised counter, lowered on every path (never below zero).
class SuppressionGuard {
 public:
  explicit SuppressionGuard(std::atomic<std::uint32_t>* counter);
  ~SuppressionGuard() { release(); }
  SuppressionGuard(const SuppressionGuard&) = delete;
  SuppressionGuard& operator=(const SuppressionGuard&) = delete;
  void release();

 private:
  std::atomic<std::uint32_t>* counter_;
};

}  // namespace tallowby::services::sync
