// The sync protocol: the manifest's exact bytes and strict reading, the remote manifest and
// artifact checks, the device name, request-failure texts and the recording of a success.

#include "services/sync/protocol.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/log.hpp"
#include "proxy/http_client.hpp"

namespace tallowby::services::sync {
namespace {

SyncManifest sample() {
  SyncManifest m;
  m.format = "tallowby-webdav-sync";
  m.version = 2;
  m.db_compat_version = 6;
  m.device_name = "desk";
  m.created_at = "2025-01-02T03:04:05.123+00:00";
  m.artifacts["skills.zip"] = {std::string(64, 'b'), 22};
  m.artifacts["db.sql"] = {std::string(64, 'a'), 11};
  m.snapshot_id = snapshot_id_of(m.artifacts);
  return m;
}

TEST(SyncManifest, WrittenFormIsFixedToTheByte) {
  SyncManifest m = sample();
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  EXPECT_EQ(write_manifest(m),
            "{\n"
            "  \"format\": \"tallowby-webdav-sync\",\n"
            "  \"version\": 2,\n"
            "  \"dbCompatVersion\": 6,\n"
            "  \"deviceName\": \"desk\",\n"
            "  \"createdAt\": \"2025-01-02T03:04:05.123+00:00\",\n"
            "  \"artifacts\": {\n"
            "    \"db.sql\": {\n"
            "      \"sha256\": \"" + a + "\",\n"
            "      \"size\": 11\n"
            "    },\n"
            "    \"skills.zip\": {\n"
            "      \"sha256\": \"" + b + "\",\n"
            "      \"size\": 22\n"
            "    }\n"
            "  },\n"
            "  \"snapshotId\": \"" + m.snapshot_id + "\"\n"
            "}");
  m.encryption = models::SyncEncryptionMeta{2, "00", "11"};
  const std::string with = write_manifest(m);
  EXPECT_TRUE(with.ends_with("  \"encryption\": {\n    \"version\": 2,\n    \"salt\": \"00\",\n"
                             "    \"keyCheck\": \"11\"\n  }\n}"))
      << with;
  EXPECT_EQ(*parse_manifest(with), m);
}

TEST(SyncManifest, SnapshotIdFollowsContentAndCreationTimeFollowsTheClock) {
  // "db.sql:<digest>|skills.zip:<digest>".
  std::map<std::string, models::ArtifactMeta> artifacts{{"db.sql", artifact_meta_of("x")},
                                                        {"skills.zip", artifact_meta_of("")}};
  EXPECT_EQ(snapshot_id_of(artifacts),
            artifact_meta_of("db.sql:" + artifacts["db.sql"].sha256 + "|skills.zip:" +
                             artifacts["skills.zip"].sha256)
                .sha256);
  using namespace std::chrono;
  const auto t = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  const struct {
    system_clock::duration extra;
    const char* want;
  } times[] = {
      {nanoseconds{0}, "2025-01-02T03:04:05+00:00"},
      {milliseconds{123}, "2025-01-02T03:04:05.123+00:00"},
      {nanoseconds{123456700}, "2025-01-02T03:04:05.123456700+00:00"},
  };
  for (const auto& c : times) {
    EXPECT_EQ(manifest_created_at(system_clock::time_point(t + c.extra)), c.want);
  }
  // Two builds of the same data: one id, two manifest hashes.
  SyncManifest first = sample();
  SyncManifest second = sample();
  second.created_at = manifest_created_at(system_clock::time_point(t));
  EXPECT_EQ(first.snapshot_id, second.snapshot_id);
  EXPECT_NE(artifact_meta_of(write_manifest(first)).sha256,
            artifact_meta_of(write_manifest(second)).sha256);
}

TEST(SyncManifest, ReadingIsStrictAboutTypesAndRequiredKeys) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"format":"f","version":2,"deviceName":"d","createdAt":"c","artifacts":{},"snapshotId":"s"})",
       true},
      {R"({"format":"f","version":"2","deviceName":"d","createdAt":"c","artifacts":{},"snapshotId":"s"})",
       false},
      {R"({"format":"f","version":2,"deviceName":"d","createdAt":"c","snapshotId":"s"})", false},
      {R"({"format":"f","version":2,"deviceName":"d","createdAt":"c","artifacts":{"db.sql":{"sha256":"a"}},"snapshotId":"s"})",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_manifest(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Json);
      EXPECT_EQ(r.error().text, "manifest.json");
    }
  }
}

TEST(SyncManifest, ValidationInBothLayouts) {
  auto with = [](auto edit) {
    SyncManifest m = sample();
    edit(m);
    return m;
  };
  const struct {
    SyncManifest manifest;
    bool legacy;
    const char* key;
    const char* en;
  } cases[] = {
      {sample(), false, "", ""},
      {with([](auto& m) { m.format = "Tallowby-Webdav-Sync"; }), false,
       "sync.manifest_format_incompatible",
       "Remote manifest format is incompatible: Tallowby-Webdav-Sync"},
      {with([](auto& m) {
         m.format = "other";
         m.version = 3;
       }),
       false, "sync.manifest_format_incompatible", "Remote manifest format is incompatible: other"},
      {with([](auto& m) { m.version = 3; }), false, "sync.manifest_version_incompatible",
       "Remote manifest protocol version is incompatible: v3 (local v2)"},
      {with([](auto& m) { m.db_compat_version.reset(); }), false,
       "sync.manifest_db_version_missing",
       "Remote manifest is missing the database compatibility version."},
      {with([](auto& m) { m.db_compat_version.reset(); }), true, "", ""},
      {with([](auto& m) { m.db_compat_version = 5; }), false,
       "sync.manifest_db_version_incompatible",
       "Remote database snapshot version is incompatible: db-v5 (local db-v6)"},
      {with([](auto& m) { m.db_compat_version = 0; }), true, "", ""},
      {with([](auto& m) { m.db_compat_version = 6; }), true, "", ""},
      {with([](auto& m) { m.db_compat_version = 7; }), true,
       "sync.manifest_db_version_incompatible",
       "Remote database snapshot version is incompatible: db-v7 (local supports up to db-v6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(write_manifest(c.manifest));
    auto r = validate_manifest(c.manifest, c.legacy);
    EXPECT_EQ(r ? "" : r.error().key, std::string(c.key));
    EXPECT_EQ(r ? "" : r.error().en, std::string(c.en));
  }
}

TEST(SyncArtifacts, SizeAndDigestChecks) {
  EXPECT_TRUE(check_artifact_size("db.sql", 536870912));
  EXPECT_EQ(check_artifact_size("db.sql", 536870913).error().en,
            "Artifact db.sql exceeds download limit (512 MB)");
  const auto meta = artifact_meta_of("hello");
  std::string upper = meta.sha256;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const struct {
    const char* bytes;
    models::ArtifactMeta meta;
    const char* en;
  } cases[] = {
      {"hello", meta, ""},
      {"hell", meta, "Artifact a size mismatch (expected: 5, got: 4)"},
      {"hellO", meta, nullptr},
      {"hello", {upper, 5}, nullptr},
      {"hello", {"abc", 5}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = verify_artifact("a", c.bytes, c.meta);
    if (c.en != nullptr) {
      EXPECT_EQ(r ? "" : r.error().en, std::string(c.en));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "sync.artifact_hash_mismatch");
    const std::string want_expected = c.meta.sha256.size() > 8 ? c.meta.sha256.substr(0, 8)
                                                               : c.meta.sha256;
    const std::string got = artifact_meta_of(c.bytes).sha256.substr(0, 8);
    EXPECT_EQ(r.error().en, "Artifact a SHA256 verification failed (expected: " + want_expected +
                                "..., got: " + got + "...)");
  }
}

TEST(SyncDeviceName, SourcesInOrderAndCleaned) {
  EXPECT_EQ(normalize_device_name(" a\tb\n  c "), "a b c");
  EXPECT_EQ(normalize_device_name("\x01\x7f \t"), std::nullopt);
  EXPECT_EQ(normalize_device_name(std::string(80, 'x')), std::string(64, 'x'));
  EXPECT_EQ(normalize_device_name("名\u00a0字\u0085x"), "名 字 x");
  const struct {
    std::map<std::string, std::string> env;
    std::optional<std::string> hostname;
    const char* want;
  } cases[] = {
      {{{"TALLOWBY_DEVICE_NAME", "mine"}, {"HOSTNAME", "h"}}, "host", "mine"},
      {{{"TALLOWBY_DEVICE_NAME", " \x01 "}, {"COMPUTERNAME", "pc"}}, "host", "pc"},
      {{{"TALLOWBY_DEVICE_NAME", "\xff"}, {"HOSTNAME", "h"}}, "host", "h"},
      {{}, "box\n", "box"},
      {{}, "\xff", "Unknown Device"},
      {{}, std::nullopt, "Unknown Device"},
  };
  for (const auto& c : cases) {
    DeviceNameSources sources{
        .env = [&](std::string_view name) -> std::optional<std::string> {
          auto it = c.env.find(std::string(name));
          return it == c.env.end() ? std::nullopt : std::optional(it->second);
        },
        .hostname = [&] { return c.hostname; },
    };
    EXPECT_EQ(resolve_device_name(sources), c.want);
  }
}

TEST(SyncHttpErrors, LabelByKindWithoutTheAddress) {
  const std::string url = "https://user:secret@dav.example.com/dav/x?token=abc";
  const struct {
    proxy::SendFailure failure;
    const char* en;
  } cases[] = {
      {proxy::SendFailure::Timeout, "request timed out: "},
      {proxy::SendFailure::HeadDeadline, "request timed out: "},
      {proxy::SendFailure::ConnectionRefused, "connection failed: "},
      {proxy::SendFailure::Connect, "connection failed: "},
      {proxy::SendFailure::InvalidHeader, "request build failed: "},
      {proxy::SendFailure::ClosedBeforeAnswer, "failed to send: "},
      {proxy::SendFailure::Other, "failed to send: "},
  };
  for (const auto& c : cases) {
    const auto texts = describe_http_error({c.failure, "boom at " + url}, url);
    EXPECT_EQ(texts.en, std::string(c.en) + "boom at <url>");
    EXPECT_EQ(texts.en.find("secret"), std::string::npos);
  }
  EXPECT_EQ(describe_http_error({proxy::SendFailure::Timeout, "x"}, url).zh, "请求超时: x");
}

TEST(SyncStatus, SuccessIsRecordedAndAFailedSaveOnlyWarns) {
  settings::WebDavSyncStatus slot;
  slot.last_error = "old";
  std::optional<settings::WebDavSyncStatus> saved;
  EXPECT_TRUE(persist_webdav_sync_success(slot, "h1", "\"e1\"", [&](settings::WebDavSyncStatus s) {
    saved = s;
    return Status{};
  }));
  EXPECT_EQ(slot, *saved);
  EXPECT_FALSE(slot.last_error);
  EXPECT_EQ(slot.last_remote_etag, "\"e1\"");
  EXPECT_EQ(slot.last_local_manifest_hash, "h1");
  EXPECT_EQ(slot.last_remote_manifest_hash, "h1");
  EXPECT_GT(slot.last_sync_at.value_or(0), 1700000000);

  std::mutex mu;
  std::vector<std::string> lines;
  log::set_capture([&](log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mu);
    if (target == kProtocolLogTarget) {
      lines.emplace_back(message);
    }
  });
  EXPECT_FALSE(persist_s3_sync_success(slot, "h2", std::nullopt, [](settings::WebDavSyncStatus) {
    return Status(fail(AppError::message("disk full")));
  }));
  log::set_capture({});
  EXPECT_EQ(slot.last_local_manifest_hash, "h2");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Sync] Persist sync status failed, keep operation success: disk full");
}

TEST(SyncTriggers, TablesThatStartAnAutomaticSync) {
  for (const char* yes : {"providers", " Providers ", "PROVIDER_ENDPOINTS", "skills", "settings",
                          "mcp_servers", "skill_repos", "proxy_config", "prompts", "profiles"}) {
    EXPECT_TRUE(is_sync_trigger_table(yes)) << yes;
  }
  for (const char* no : {"provider", "provider_endpoint", "proxy_request_logs", ""}) {
    EXPECT_FALSE(is_sync_trigger_table(no)) << no;
  }
}

}  // namespace
}  // namespace tallowby::services::sync
