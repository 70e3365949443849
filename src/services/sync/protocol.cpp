/*
 * Holds the rules by which a snapshot is described and accepted. On the writing side each artifact
 * gets its digest and size, the digests give the snapshot id, and the manifest is serialized. A
 * reader parses the manifest, validates its versions, checks the declared sizes before fetching
 * and verifies the bytes once they are there. The remaining functions choose a device name, word
 * request failures, record a successful sync and pick the tables that trigger one.
 */
#include "services/sync/protocol.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "platform/spawn.hpp"
#include "proxy/http_client.hpp"

namespace tallowby::services::sync {

// Built once on first use, which the language makes thread-safe, and kept until the program ends.
// The fields stand in the order in which the keys are written, so moving one changes the
// manifest's bytes and its hash.
const models::RecordDesc<SyncManifest>& record_desc(models::Tag<SyncManifest>) {
  static const auto d = models::record<SyncManifest>("SyncManifest")
                            .field("format", &SyncManifest::format)
                            .field("version", &SyncManifest::version)
                            .field("dbCompatVersion", &SyncManifest::db_compat_version)
                            .field("deviceName", &SyncManifest::device_name)
                            .field("createdAt", &SyncManifest::created_at)
                            .field("artifacts", &SyncManifest::artifacts)
                            .field("snapshotId", &SyncManifest::snapshot_id)
                            .field("encryption", &SyncManifest::encryption);
  return d;
}

std::string write_manifest(const SyncManifest& manifest) {
  return json::dump_pretty(models::to_value(manifest));
}

Result<SyncManifest> parse_manifest(std::string_view bytes) {
  auto read = models::from_text<SyncManifest>(bytes);
  if (!read) {
    return fail(AppError::json(std::string(kManifestFile), read.error().display()));
  }
  return std::move(*read);
}

Status validate_manifest(const SyncManifest& manifest, bool legacy_layout) {
  if (manifest.format != kSyncFormat) {
    return fail(AppError::localized(
        "sync.manifest_format_incompatible",
        fmt::format("远端 manifest 格式不兼容: {}", manifest.format),
        fmt::format("Remote manifest format is incompatible: {}", manifest.format)));
  }
  if (manifest.version != kSyncProtocolVersion) {
    return fail(AppError::localized(
        "sync.manifest_version_incompatible",
        fmt::format("远端 manifest 协议版本不兼容: v{} (本地 v{})", manifest.version,
                    kSyncProtocolVersion),
        fmt::format("Remote manifest protocol version is incompatible: v{} (local v{})",
                    manifest.version, kSyncProtocolVersion)));
  }
  // Only a legacy layout may leave the version out.
  if (!manifest.db_compat_version && !legacy_layout) {
    return fail(AppError::localized("sync.manifest_db_version_missing",
                                    "远端 manifest 缺少数据库兼容版本",
                                    "Remote manifest is missing the database compatibility version."));
  }
  // The fallback to 5 can apply only to the legacy layout, because the test above has already
  // returned for the other one.
  const std::uint32_t d = manifest.db_compat_version.value_or(kLegacyDbCompatVersion);
  if (!legacy_layout && d != kDbCompatVersion) {
    return fail(AppError::localized(
        "sync.manifest_db_version_incompatible",
        fmt::format("远端数据库快照版本不兼容: db-v{} (本地 db-v{})", d, kDbCompatVersion),
        fmt::format("Remote database snapshot version is incompatible: db-v{} (local db-v{})", d,
                    kDbCompatVersion)));
  }
  // The legacy layout accepts older databases too: a missing version counts as 5 and passes, as
  // does 6, while 7 is refused. The current layout takes 6 alone.
  if (legacy_layout && d > kDbCompatVersion) {
    return fail(AppError::localized(
        "sync.manifest_db_version_incompatible",
        fmt::format("远端数据库快照版本不兼容: db-v{} (本地最高支持 db-v{})", d, kDbCompatVersion),
        fmt::format(
            "Remote database snapshot version is incompatible: db-v{} (local supports up to db-v{})",
            d, kDbCompatVersion)));
  }
  return {};
}

Status check_artifact_size(std::string_view name, std::uint64_t size, std::uint64_t limit) {
  // A size equal to the limit passes. The default of 536,870,912 bytes shows as 512 in the
  // message.
  if (size > limit) {
    return fail(AppError::localized(
        "sync.artifact_too_large",
        fmt::format("artifact {} 超过下载上限（{} MB）", name, whole_mib(limit)),
        fmt::format("Artifact {} exceeds download limit ({} MB)", name, whole_mib(limit))));
  }
  return {};
}

namespace {

// The first 8 bytes of a digest, or all of it when that would cut a character.
std::string_view digest_head(std::string_view digest) {
  if (digest.size() <= 8) {
    return digest;
  }
  // An expected digest comes from the manifest and need not be hex. Eight characters that fill
  // exactly eight bytes are all ASCII, so the cut falls between characters; with one two-byte
  // character the head is 9 bytes and the digest is shown whole. The result views the argument,
  // not the local `head`.
  const std::string head = core::first_chars(digest, 8);
  return head.size() == 8 ? digest.substr(0, 8) : digest;
}

std::string hex_sha256(std::string_view bytes) {
  return core::crypto::hex_lower(core::crypto::sha256(bytes));
}

}  // namespace

Status verify_artifact(std::string_view name, std::string_view bytes,
                       const models::ArtifactMeta& meta) {
  // Length goes first: it costs nothing, and a truncated artifact gets a clearer message than a
  // digest mismatch.
  if (bytes.size() != meta.size) {
    return fail(AppError::localized(
        "sync.artifact_size_mismatch",
        fmt::format("artifact {} 大小不匹配 (expected: {}, got: {})", name, meta.size,
                    bytes.size()),
        fmt::format("Artifact {} size mismatch (expected: {}, got: {})", name, meta.size,
                    bytes.size())));
  }
  const std::string actual = hex_sha256(bytes);
  // An exact text comparison against lower-case hex, so an entry with upper-case digits is refused
  // even when the digest is the same.
  if (actual != meta.sha256) {
    const auto expected = digest_head(meta.sha256);
    const auto got = digest_head(actual);
    return fail(AppError::localized(
        "sync.artifact_hash_mismatch",
        fmt::format("artifact {} SHA256 校验失败 (expected: {}..., got: {}...)", name, expected,
                    got),
        fmt::format("Artifact {} SHA256 verification failed (expected: {}..., got: {}...)", name,
                    expected, got)));
  }
  return {};
}

// Counts and hashes just as verify_artifact does, so it has to be given the bytes before
// encryption.
models::ArtifactMeta artifact_meta_of(std::string_view bytes) {
  return {hex_sha256(bytes), bytes.size()};
}

// The map's sorted order makes the id independent of the order of insertion. Two artifacts give
// "db.sql:<digest>|skills.zip:<digest>" as input; sizes are left out, and an empty map hashes the
// empty string.
std::string snapshot_id_of(const std::map<std::string, models::ArtifactMeta>& artifacts) {
  std::string input;
  for (const auto& [name, meta] : artifacts) {
    if (!input.empty()) {
      input += '|';
    }
    input += name;
    input += ':';
    input += meta.sha256;
  }
  return hex_sha256(input);
}

std::string manifest_created_at(std::chrono::system_clock::time_point now) {
  return core::format_rfc3339_utc(now, core::UtcSuffix::PlusZero);
}

// Expects valid UTF-8, which resolve_device_name checks before calling.
std::optional<std::string> normalize_device_name(std::string_view raw) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < raw.size();) {
    const core::Utf8Char c = core::decode_utf8(raw, i);
    i += c.len;
    // Tab and newline are also control codes, so this test must come before the next one. "a\tb"
    // then becomes "a b" and not "ab".
    if (core::is_white_space(c.code_point)) {
      pending_space = true;
      continue;
    }
    // Dropping a control character leaves a pending space pending, so white space on both sides of
    // it still gives a single space.
    if (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F)) {
      continue;
    }
    // The space is written only when another kept character follows and something stands before
    // it. "  My   Mac \n" therefore gives "My Mac", with nothing left at either end.
    if (pending_space && !out.empty()) {
      out += ' ';
    }
    pending_space = false;
    core::append_utf8(out, c.code_point);
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return core::first_chars(out, kMaxDeviceNameChars);
}

DeviceNameSources system_device_name_sources() {
  return {
      .env = [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view doesn't promise. The value is
        // copied below because later changes to the environment may overwrite it.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) {
          return std::nullopt;
        }
        return std::string(v);
      },
      .hostname = []() -> std::optional<std::string> {
        auto out = platform::run_captured({.program = "hostname",
                                           .timeout = std::chrono::seconds(10)});
        // A program that can't be run, or that exits with an error, counts as no name. On success
        // its output is returned raw, and the line end goes in normalize_device_name.
        if (!out || out->status != 0) {
          return std::nullopt;
        }
        return std::move(out->stdout_text);
      },
  };
}

std::string resolve_device_name(const DeviceNameSources& sources) {
  for (std::string_view var : {"TALLOWBY_DEVICE_NAME", "COMPUTERNAME", "HOSTNAME"}) {
    // An empty source function counts as an unset variable. A value that is blank or invalid UTF-8
    // also moves on to the next name, so a TALLOWBY_DEVICE_NAME of spaces falls through to
    // COMPUTERNAME.
    auto value = sources.env ? sources.env(var) : std::nullopt;
    if (!value || !core::is_valid_utf8(*value)) {
      continue;
    }
    if (auto name = normalize_device_name(*value)) {
      return std::move(*name);
    }
  }
  if (sources.hostname) {
    auto out = sources.hostname();
    if (out && core::is_valid_utf8(*out)) {
      if (auto name = normalize_device_name(*out)) {
        return std::move(*name);
      }
    }
  }
  return std::string(kUnknownDevice);
}

HttpErrorTexts describe_http_error(const ::tallowby::proxy::SendError& error, std::string_view url) {
  using ::tallowby::proxy::SendFailure;
  std::string_view zh = "网络请求失败";
  std::string_view en = "network request failed";
  switch (error.failure) {
    case SendFailure::Timeout:
    case SendFailure::HeadDeadline:
      zh = "请求超时";
      en = "request timed out";
      break;
    case SendFailure::ConnectionRefused:
    case SendFailure::Connect:
      zh = "连接失败";
      en = "connection failed";
      break;
    case SendFailure::InvalidUrl:
    case SendFailure::InvalidHeader:
      zh = "请求构造失败";
      en = "request build failed";
      break;
    case SendFailure::ClosedBeforeAnswer:
    case SendFailure::Other:
      zh = "发送失败";
      en = "failed to send";
      break;
  }
  // Neither the address nor a credential written into it reaches a message.
  std::string text = error.text;
  // The full address goes first. Were the log form a leading part of it, replacing that one first
  // would leave the remainder, such as a query, in the text.
  for (const std::string& form :
       {std::string(url), core::sanitize_url_for_log(url, std::initializer_list<std::string_view>{})}) {
    // An empty search text matches at every position, and the loop below would insert placeholders
    // without end.
    if (form.empty()) {
      continue;
    }
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.replace(at, form.size(), "<url>");
    }
  }
  return {fmt::format("{}: {}", zh, text), fmt::format("{}: {}", en, text)};
}

namespace {

bool persist_sync_success(settings::WebDavSyncStatus& slot, std::string_view manifest_hash,
                          std::optional<std::string> etag, const SaveSyncStatus& save) {
  // Starts from a default status, so whatever an earlier sync left in the other fields is cleared.
  // Both manifest hashes get the same value, as the two sides hold the same snapshot after a
  // success.
  settings::WebDavSyncStatus status;
  status.last_sync_at = static_cast<std::int64_t>(std::time(nullptr));
  status.last_remote_etag = std::move(etag);
  status.last_local_manifest_hash = std::string(manifest_hash);
  status.last_remote_manifest_hash = std::string(manifest_hash);
  // Set before saving, so the caller's copy shows the success even when the save fails.
  slot = status;
  if (auto saved = save(std::move(status)); !saved) {
    TLOG_WARN(kProtocolLogTarget, "[Sync] Persist sync status failed, keep operation success: {}",
              saved.error().display());
    return false;
  }
  return true;
}

}  // namespace

bool persist_webdav_sync_success(settings::WebDavSyncStatus& slot, std::string_view manifest_hash,
                                 std::optional<std::string> etag, const SaveSyncStatus& save) {
  return persist_sync_success(slot, manifest_hash, std::move(etag), save);
}

bool persist_s3_sync_success(settings::WebDavSyncStatus& slot, std::string_view manifest_hash,
                             std::optional<std::string> etag, const SaveSyncStatus& save) {
  return persist_sync_success(slot, manifest_hash, std::move(etag), save);
}

bool is_sync_trigger_table(std::string_view table) {
  // The list below is in lower case to match this. Names are compared whole: " Providers " is
  // found, "providers_old" is not.
  const std::string name = core::ascii_lower(core::trim_white_space(table));
  for (std::string_view t : {"skills", "prompts", "profiles", "settings", "providers",
                             "mcp_servers", "skill_repos", "proxy_config", "provider_endpoints"}) {
    if (name == t) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::services::sync

// Counterpart of the TALLOWBY_RECORD_EXTERN line that ends protocol.hpp; both stand outside the
// namespace and so use the full name.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::sync::SyncManifest);
