/*
 * Runs the upload, download and remote-info flows for any back end that supplies a
 * `SnapshotTransport`. Uploads and downloads take `sync_lock`, do their steps and save the success
 * while still holding it; a failure is recorded after it is released. Blocking work, such as
 * building or applying a snapshot, is handed to `runtime::blocking` and awaited. An upload writes
 * the manifest after its artifacts, and a download checks the manifest before it fetches them.
 * While a download restores data, a suppression counter is raised so that its database changes do
 * not wake the automatic sync.
 */
#include "services/sync/sync_flow.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/sync/crypto.hpp"

namespace tallowby::services::sync {

namespace {

constexpr std::string_view kSupportLogTarget = "tallowby_lib::commands::sync_support";

struct UploadPiece {
  std::string_view name;
  std::string_view content_type;
};

// Steps after the lock: manifest, guard, build, size check, folder, encryption, writes, etag.
awaitable<Result<std::pair<std::string, std::optional<std::string>>>> upload_steps(
    const SyncRunEnv& env, const SnapshotTransport& t, Status checked, std::string key,
    bool allow_plaintext_overwrite) {
  // The settings verdict is handed in rather than acted on by the caller, so that bad settings
  // take the same path as other failures and get recorded.
  if (!checked) {
    co_return fail(std::move(checked.error()));
  }
  // False asks for the current layout; an upload does not look at a legacy one.
  auto remote = co_await t.fetch_manifest(false);
  if (!remote) {
    co_return fail(std::move(remote.error()));
  }
  // Points into `remote`, which therefore has to outlive the guard call. Null stands for a remote
  // without a manifest.
  const SyncManifest* manifest = *remote ? &(*remote)->manifest : nullptr;
  // Asked before the build, so that a refusal does not first cost a database export and an
  // archive.
  if (auto guard = check_upload_encryption(manifest, key, allow_plaintext_overwrite); !guard) {
    co_return fail(std::move(guard.error()));
  }

  // `env` is captured by reference, which holds because this coroutine waits for the job to end;
  // the key is copied.
  auto build = runtime::erased_job([&env, key]() { return build_snapshot(env.snapshot, key); });
  auto built_job = co_await runtime::blocking(std::move(build));
  // Two layers: the outer result says whether the job ran at all, the inner one whether the build
  // succeeded.
  if (!built_job) {
    co_return fail(std::move(built_job.error()));
  }
  if (!*built_job) {
    co_return fail(std::move(built_job->error()));
  }
  SnapshotArtifacts built = std::move(**built_job);
  // A snapshot no download would accept must not replace one that works.
  for (const auto& [name, bytes] :
       {std::pair<std::string_view, const std::string*>{kDbArtifact, &built.db_sql},
        std::pair<std::string_view, const std::string*>{kSkillsArtifact, &built.skills_zip}}) {
    // Measures the plain bytes, before encryption.
    if (auto size = check_artifact_size(name, bytes->size(), env.max_artifact_bytes); !size) {
      co_return fail(std::move(size.error()));
    }
  }

  // Optional, and run only after the build and size checks, so a snapshot that cannot be uploaded
  // leaves no new folder behind.
  if (t.prepare) {
    auto prepared = co_await t.prepare();
    if (!prepared) {
      co_return fail(std::move(prepared.error()));
    }
  }
  // Both bodies are encrypted before the first write, so an encryption failure leaves the remote
  // untouched. The content type sent comes from the result, not from the literal passed in here.
  auto db_body = encrypt_if_configured(std::move(built.db_sql), "application/sql", key);
  if (!db_body) {
    co_return fail(std::move(db_body.error()));
  }
  auto zip_body = encrypt_if_configured(std::move(built.skills_zip), "application/zip", key);
  if (!zip_body) {
    co_return fail(std::move(zip_body.error()));
  }
  auto put_db = co_await t.put(std::string(kDbArtifact), std::move(db_body->bytes),
                               std::move(db_body->content_type));
  if (!put_db) {
    co_return fail(std::move(put_db.error()));
  }
  auto put_zip = co_await t.put(std::string(kSkillsArtifact), std::move(zip_body->bytes),
                                std::move(zip_body->content_type));
  if (!put_zip) {
    co_return fail(std::move(put_zip.error()));
  }
  // Goes last, so a new manifest never appears before the artifacts it describes. Its bytes are
  // sent as built, without encryption, so that another device can read it before it has a matching
  // key.
  auto put_manifest = co_await t.put(std::string(kManifestFile), std::move(built.manifest_bytes),
                                     "");
  if (!put_manifest) {
    co_return fail(std::move(put_manifest.error()));
  }
  std::optional<std::string> etag;
  // All three files are already stored at this point, so a failed query is only logged and the
  // upload counts as successful without an ETag.
  auto head = co_await t.manifest_etag();
  if (head) {
    etag = std::move(*head);
  } else {
    TLOG_DEBUG(t.log_target, "[{}] Failed to fetch ETag after upload: {}", t.label,
               head.error().display());
  }
  co_return std::pair{std::move(built.manifest_hash), std::move(etag)};
}

// The error key comes from the transport, so each back end can report its own while the text stays
// shared.
AppError manifest_missing(const SnapshotTransport& t) {
  return AppError::localized(t.remote_empty_key, "远端没有可下载的同步数据",
                             "No downloadable sync data found on the remote.");
}

// Steps under the lock with the counter raised: manifest (current, then legacy), checks,
// artifacts, apply, success recording.
awaitable<Result<DownloadedSnapshot>> download_steps(const SyncRunEnv& env,
                                                     const SnapshotTransport& t,
                                                     settings::WebDavSyncStatus& status,
                                                     Status checked, std::string key) {
  if (!checked) {
    co_return fail(std::move(checked.error()));
  }
  auto current = co_await t.fetch_manifest(false);
  if (!current) {
    co_return fail(std::move(current.error()));
  }
  std::optional<RemoteManifest> remote = std::move(*current);
  // The legacy layout is tried only when the current one is truly absent. A failed fetch has
  // returned above, so a network error cannot lead to restoring older data.
  if (!remote && t.has_legacy_layout) {
    auto legacy = co_await t.fetch_manifest(true);
    if (!legacy) {
      co_return fail(std::move(legacy.error()));
    }
    remote = std::move(*legacy);
  }
  if (!remote) {
    co_return fail(manifest_missing(t));
  }
  // Validation and the key check both need only the manifest, so an unusable snapshot or a wrong
  // passphrase is refused before the large artifacts are fetched.
  if (auto valid = validate_manifest(remote->manifest, remote->legacy_layout); !valid) {
    co_return fail(std::move(valid.error()));
  }
  if (auto gate = check_download_encryption(remote->manifest, key); !gate) {
    co_return fail(std::move(gate.error()));
  }
  // Both artifacts are fetched completely before anything local changes, so a broken transfer
  // leaves the database and skills as they were.
  auto db_sql =
      co_await t.fetch_artifact(remote->legacy_layout, remote->manifest, std::string(kDbArtifact));
  if (!db_sql) {
    co_return fail(std::move(db_sql.error()));
  }
  auto skills_zip = co_await t.fetch_artifact(remote->legacy_layout, remote->manifest,
                                              std::string(kSkillsArtifact));
  if (!skills_zip) {
    co_return fail(std::move(skills_zip.error()));
  }
  // The references point to locals of this coroutine and stay valid because it waits for the job
  // before going on.
  auto apply = runtime::erased_job([&env, &db_sql, &skills_zip]() {
    return apply_snapshot(env.snapshot, *db_sql, *skills_zip, env.limits);
  });
  auto applied = co_await runtime::blocking(std::move(apply));
  if (!applied) {
    co_return fail(std::move(applied.error()));
  }
  if (!*applied) {
    co_return fail(std::move(applied->error()));
  }
  // Taken over the manifest bytes as received, not a re-serialized form, to match the hash that
  // `build_snapshot` computes from the bytes it writes. It is saved only after the apply has
  // succeeded.
  const std::string hash = core::fs::sha256_hex(remote->bytes);
  env.persist_success(status, hash, remote->etag, env.save_status);
  DownloadedSnapshot out;
  out.result = json::Value::object();
  out.result["status"] = "downloaded";
  // Passed on so that the caller can tell which layout the data came from.
  out.legacy_layout = remote->legacy_layout;
  co_return out;
}

}  // namespace

// A null counter is allowed and makes the guard do nothing, for flows that suppress no automatic
// sync.
SuppressionGuard::SuppressionGuard(std::atomic<std::uint32_t>* counter) : counter_(counter) {
  if (counter_ != nullptr) {
    counter_->fetch_add(1);
  }
}

// May be called more than once: the pointer is cleared at the end, so a later call returns at once
// and one guard lowers the counter by at most one.
void SuppressionGuard::release() {
  if (counter_ == nullptr) {
    return;
  }
  std::uint32_t seen = counter_->load();
  // A failed exchange reloads `seen`, so the zero test is repeated with the fresh value. A plain
  // decrement at 0 would wrap to 4,294,967,295 and keep the automatic sync suppressed.
  while (seen > 0 && !counter_->compare_exchange_weak(seen, seen - 1)) {
  }
  counter_ = nullptr;
}

// Reads the stored status afresh and changes only the two error fields, so the details of the last
// success stay. Without a stored record or a way to save, nothing happens. A failed save is
// ignored because the caller still has to return the original error.
void record_sync_failure(const SyncRunEnv& env, const AppError& error, std::string_view source) {
  std::optional<settings::WebDavSyncStatus> status =
      env.stored_status ? env.stored_status() : std::nullopt;
  if (!status || !env.save_status) {
    return;
  }
  status->last_error = error.display();
  status->last_error_source = std::string(source);
  (void)env.save_status(std::move(*status));
}

awaitable<Result<json::Value>> run_sync_upload(const SyncRunEnv& env,
                                               const SnapshotTransport& transport,
                                               settings::WebDavSyncStatus status, Status checked,
                                               std::string encryption_key,
                                               bool allow_plaintext_overwrite,
                                               std::string source) {
  // Taken here and then handed over, so that `run_auto_upload`, which already holds the lock, can
  // share the rest without locking twice.
  runtime::AsyncMutex::Guard held = co_await env.sync_lock.lock();
  auto done = co_await run_sync_upload_held(env, transport, std::move(status), std::move(checked),
                                            std::move(encryption_key), allow_plaintext_overwrite,
                                            std::move(source), std::move(held));
  co_return done;
}

// Needs `held` to be the guard of `env.sync_lock` and releases it itself.
awaitable<Result<json::Value>> run_sync_upload_held(const SyncRunEnv& env,
                                                    const SnapshotTransport& transport,
                                                    settings::WebDavSyncStatus status,
                                                    Status checked, std::string encryption_key,
                                                    bool allow_plaintext_overwrite,
                                                    std::string source,
                                                    runtime::AsyncMutex::Guard held) {
  // Trimmed once here, so that the encryption guard, the snapshot build and the encryption work
  // with the same key.
  const std::string key = trim_passphrase(encryption_key);
  auto done = co_await upload_steps(env, transport, std::move(checked), key,
                                    allow_plaintext_overwrite);
  if (done) {
    // Saved under the lock, so the next flow to obtain it finds this hash and ETag already in
    // place.
    env.persist_success(status, done->first, std::move(done->second), env.save_status);
  }
  held.unlock();
  if (!done) {
    record_sync_failure(env, done.error(), source);
    co_return fail(std::move(done.error()));
  }
  json::Value out = json::Value::object();
  out["status"] = "uploaded";
  co_return out;
}

// None means skipped, which differs from a finished run with a success or an error. The target is
// asked for twice: first to avoid waiting for the lock without need, then again under it.
awaitable<std::optional<Status>> run_auto_upload(
    const SyncRunEnv& env, std::function<std::optional<AutoUploadTarget>()> target) {
  if (!target()) {
    co_return std::nullopt;
  }
  runtime::AsyncMutex::Guard held = co_await env.sync_lock.lock();
  // The settings may have changed while another sync held the lock, so only this second answer is
  // used, and the upload is dropped if it is now none.
  std::optional<AutoUploadTarget> t = target();
  if (!t) {
    co_return std::nullopt;
  }
  // The false forbids plaintext over an encrypted remote, as nobody is present to confirm it. `t`
  // stays in this frame because the transport is passed by reference.
  auto done = co_await run_sync_upload_held(env, t->transport, std::move(t->status),
                                            std::move(t->checked), std::move(t->encryption_key),
                                            false, std::string(kSourceAuto), std::move(held));
  co_return done ? Status{} : Status(fail(std::move(done.error())));
}

// Runs in the order lock, suppression, restore, release, follow-up and unlock. A failure of the
// follow-up turns into a warning, since the data has already been restored by then.
awaitable<Result<DownloadedSnapshot>> run_sync_download(const SyncRunEnv& env,
                                                        const SnapshotTransport& transport,
                                                        settings::WebDavSyncStatus status,
                                                        Status checked,
                                                        std::string encryption_key) {
  const std::string key = trim_passphrase(encryption_key);
  runtime::AsyncMutex::Guard held = co_await env.sync_lock.lock();
  // Raised only after the lock is held, so a download that is still waiting does not suppress the
  // automatic sync.
  SuppressionGuard suppressed(env.suppress);
  auto done = co_await download_steps(env, transport, status, std::move(checked), key);
  // Lowered before the follow-up, so suppression covers the restore and nothing after it.
  suppressed.release();
  std::optional<std::string> warning;
  // Skipped after a failed download. The lock is still held, so no other upload or download starts
  // before the follow-up has finished.
  if (done && env.post_operation) {
    // A copy, because `env` is const and `blocking` takes the job by move.
    auto job = env.post_operation;
    auto outcome = co_await runtime::blocking(std::move(job));
    if (!outcome) {
      warning = post_operation_sync_warning(fail(std::move(outcome.error())));
    } else {
      warning = post_operation_sync_warning(*outcome);
    }
  }
  held.unlock();
  if (!done) {
    // A download is always recorded as manual; this function has no source parameter.
    record_sync_failure(env, done.error(), kSourceManual);
    co_return fail(std::move(done.error()));
  }
  if (warning) {
    TLOG_WARN(kSupportLogTarget, "[{}] post-download sync warning: {}", transport.label,
              *warning);
  }
  done->result = attach_sync_warning(std::move(done->result), std::move(warning));
  co_return std::move(*done);
}

namespace {

// The strings are the values of "encryptionStatus" in the result. There is no `default`, so a
// compiler can warn when a new state is not handled; a value outside the enum falls through to
// "malformed".
std::string_view encryption_status_text(RemoteEncryption kind) {
  switch (kind) {
    case RemoteEncryption::NotEncrypted:
      return "none";
    case RemoteEncryption::KeyMatches:
      return "matched";
    case RemoteEncryption::MissingKey:
      return "missing_key";
    case RemoteEncryption::KeyMismatch:
      return "key_mismatch";
    case RemoteEncryption::UnsupportedVersion:
      return "unsupported_version";
    case RemoteEncryption::InvalidMetadata:
      return "malformed";
  }
  return "malformed";
}

}  // namespace

// Reads the manifest and nothing else: no lock is taken, no artifact is fetched, and an error is
// returned without being recorded.
awaitable<Result<json::Value>> describe_remote_snapshot(
    const SnapshotTransport& transport, Status checked, std::string encryption_key,
    std::function<std::string(bool legacy)> remote_path) {
  if (!checked) {
    co_return fail(std::move(checked.error()));
  }
  auto current = co_await transport.fetch_manifest(false);
  if (!current) {
    co_return fail(std::move(current.error()));
  }
  std::optional<RemoteManifest> remote = std::move(*current);
  if (!remote && transport.has_legacy_layout) {
    auto legacy = co_await transport.fetch_manifest(true);
    if (!legacy) {
      co_return fail(std::move(legacy.error()));
    }
    remote = std::move(*legacy);
  }
  json::Value out = json::Value::object();
  // A remote without a manifest is a normal answer here, {"empty": true}, whereas a download
  // treats it as an error.
  if (!remote) {
    out["empty"] = true;
    co_return out;
  }
  const SyncManifest& m = remote->manifest;
  out["deviceName"] = m.device_name;
  out["createdAt"] = m.created_at;
  out["snapshotId"] = m.snapshot_id;
  // The same number is given under both keys.
  out["version"] = m.version;
  out["protocolVersion"] = m.version;
  // Three cases: the manifest's own number, the fixed legacy number when an old layout does not
  // state one, and null when a current manifest lacks it.
  if (m.db_compat_version) {
    out["dbCompatVersion"] = *m.db_compat_version;
  } else if (remote->legacy_layout) {
    out["dbCompatVersion"] = kLegacyDbCompatVersion;
  } else {
    out["dbCompatVersion"] = nullptr;
  }
  // An incompatible snapshot is still described in full; the validation result becomes a flag
  // instead of ending the call.
  out["compatible"] = static_cast<bool>(validate_manifest(m, remote->legacy_layout));
  json::Value artifacts = json::Value::object();
  for (const auto& [name, meta] : m.artifacts) {
    json::Value entry = json::Value::object();
    entry["sha256"] = meta.sha256;
    entry["size"] = meta.size;
    artifacts[name] = std::move(entry);
  }
  out["artifacts"] = std::move(artifacts);
  out["layout"] = remote->legacy_layout ? "legacy" : "current";
  out["remotePath"] = remote_path(remote->legacy_layout);
  out["encrypted"] = m.encryption.has_value();
  // A missing or wrong key is likewise a state to report, not an error, so the details are
  // available before a passphrase is entered.
  const auto state = remote_encryption_state(&m, trim_passphrase(encryption_key));
  out["encryptionStatus"] = encryption_status_text(state.kind);
  co_return out;
}

// A success gives none; a failure becomes display text, ready to attach to a result that is itself
// successful.
std::optional<std::string> post_operation_sync_warning(const Status& outcome) {
  if (outcome) {
    return std::nullopt;
  }
  const std::string text = outcome.error().display();
  return AppError::localized("sync.post_operation_sync_failed", "后置同步状态失败: " + text,
                             "Post-operation synchronization failed: " + text)
      .display();
}

json::Value attach_sync_warning(json::Value value, std::optional<std::string> warning) {
  // A value that is not an object has no place for the key, so it is returned unchanged and the
  // warning is dropped.
  if (warning && value.is_object()) {
    value["warning"] = std::move(*warning);
  }
  return value;
}

// The import counts as successful even with a warning: "success" stays true and "warning" is added
// beside "backupId".
json::Value sql_import_result(std::string backup_id, std::optional<std::string> warning) {
  json::Value out = json::Value::object();
  out["success"] = true;
  out["message"] = "SQL imported successfully";
  out["backupId"] = std::move(backup_id);
  return attach_sync_warning(std::move(out), std::move(warning));
}

}  // namespace tallowby::services::sync
