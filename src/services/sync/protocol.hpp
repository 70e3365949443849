#pragma once
// The sync protocol both storage back ends (WebDAV, S3) share: its constants, the snapshot
// manifest ("manifest.json") written byte for byte and read strictly, the checks a remote
// manifest and a received artifact must pass, the device name, the texts of failed HTTP requests
// and the recording of a successful sync. Callers: the snapshot build and apply, the WebDAV and
// S3 clients, and the upload, download and automatic-sync flows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/sync_records.hpp"
#include "settings/settings.hpp"

namespace tallowby::proxy {
struct SendError;
}

namespace tallowby::services::sync {

inline constexpr std::string_view kSyncFormat = "tallowby-webdav-sync";
inline constexpr std::uint32_t kSyncProtocolVersion = 2;
inline constexpr std::uint32_t kDbCompatVersion = 6;
// What a legacy-layout manifest without "dbCompatVersion" counts as.
inline constexpr std::uint32_t kLegacyDbCompatVersion = 5;
inline constexpr std::string_view kDbArtifact = "db.sql";
inline constexpr std::string_view kSkillsArtifact = "skills.zip";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::uint64_t kMaxArtifactBytes = 536'870'912;  // 512 MiB
// Magic, salt, nonce and tag of an encrypted artifact.
inline constexpr std::uint64_t kEncryptionOverheadBytes = 59;
inline constexpr std::uint64_t kMaxArtifactTransferBytes =
    kMaxArtifactBytes + kEncryptionOverheadBytes;
inline constexpr std::size_t kMaxDeviceNameChars = 64;
inline constexpr std::string_view kUnknownDevice = "Unknown Device";
inline constexpr std::string_view kProtocolLogTarget = "tallowby_lib::services::sync_protocol";

// "manifest.json". Artifacts are kept in byte order of their names, as they are written.
struct SyncManifest {
  std::string format;
  std::uint32_t version = 0;
  std::optional<std::uint32_t> db_compat_version;
  std::string device_name;
  std::string created_at;
  std::map<std::string, models::ArtifactMeta> artifacts;
  std::string snapshot_id;
  std::optional<models::SyncEncryptionMeta> encryption;
  friend bool operator==(const SyncManifest&, const SyncManifest&) = default;
};
const models::RecordDesc<SyncManifest>& record_desc(models::Tag<SyncManifest>);

// The written form: two-space pretty JSON, keys in declaration order, absent optional keys left
// out, no newline at the end. Its SHA-256 is the manifest hash the sync status records.
std::string write_manifest(const SyncManifest& manifest);
// Reads "manifest.json" (types and required keys checked); a failure is the Json error naming
// "manifest.json".
Result<SyncManifest> parse_manifest(std::string_view bytes);

// Format, protocol version and database compatibility version, in that order.
Status validate_manifest(const SyncManifest& manifest, bool legacy_layout);
// A declared size above `limit` (512 MiB) is refused before anything is fetched.
Status check_artifact_size(std::string_view name, std::uint64_t size,
                           std::uint64_t limit = kMaxArtifactBytes);
// The received plain bytes against their entry: length, then the lower-case hex digest.
Status verify_artifact(std::string_view name, std::string_view bytes,
                       const models::ArtifactMeta& meta);

// The artifact entry of these bytes.
models::ArtifactMeta artifact_meta_of(std::string_view bytes);
// SHA-256 over "name:digest" of every artifact, in name order, joined with "|".
std::string snapshot_id_of(const std::map<std::string, models::ArtifactMeta>& artifacts);
// RFC 3339 in UTC with "+00:00", the fewest fraction digits (3, 6 or 9) or none.
std::string manifest_created_at(std::chrono::system_clock::time_point now);

// White space becomes one space between words, control characters go, at most 64 characters;
// none when nothing is left.
std::optional<std::string> normalize_device_name(std::string_view raw);
// Where the device name comes from: the environment, then the `hostname` program's output.
struct DeviceNameSources {
  std::function<std::optional<std::string>(std::string_view name)> env;
  std::function<std::optional<std::string>()> hostname;
};
// The process environment and `hostname` run without arguments.
DeviceNameSources system_device_name_sources();
// TALLOWBY_DEVICE_NAME, COMPUTERNAME, HOSTNAME, then `hostname`, else "Unknown Device".
std::string resolve_device_name(const DeviceNameSources& sources);

// The two texts of a failed request: a label by the failure's kind and the client's text with
// `url` (and its log form) taken out.
struct HttpErrorTexts {
  std::string zh;
  std::string en;
};
HttpErrorTexts describe_http_error(const ::tallowby::proxy::SendError& error, std::string_view url);

// Saves a status into the settings file (the settings store's setter in the program).
using SaveSyncStatus = std::function<Status(settings::WebDavSyncStatus)>;
// Puts the success into `slot` and saves it; a failed save is logged and gives false, the sync
// itself staying successful.
bool persist_webdav_sync_success(settings::WebDavSyncStatus& slot, std::string_view manifest_hash,
                                 std::optional<std::string> etag, const SaveSyncStatus& save);
bool persist_s3_sync_success(settings::WebDavSyncStatus& slot, std::string_view manifest_hash,
                             std::optional<std::string> etag, const SaveSyncStatus& save);

// A table whose changes start an automatic sync (name trimmed, ASCII case ignored).
bool is_sync_trigger_table(std::string_view table);

// The limit in whole MiB, for messages ("512 MB").
inline std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / 1'048'576; }

}  // namespace tallowby::services::sync

TALLOWBY_RECORD_EXTERN(::tallowby::services::sync::SyncManifest);
