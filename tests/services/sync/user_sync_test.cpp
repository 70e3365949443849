// The user's WebDAV and S3 sync over loopback stores: the settings rules, a snapshot uploaded
// by one device and downloaded by another, the encryption guards, the refusals that must leave
// local data alone, the recorded status and the remote snapshot's description.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "../../core/scoped_temp_home.hpp"
#include "core/fs.hpp"
#include "core/service_endpoints.hpp"
#include "database/database.hpp"
#include "fake_storage.hpp"
#include "sync_device.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/skills/store.hpp"
#include "services/sync/crypto.hpp"
#include "services/sync/s3_sync.hpp"
#include "services/sync/webdav_sync.hpp"

namespace tallowby::services::sync {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;
using testing::answer;
using testing::Device;
using testing::write_text;
using testing::FakeStore;
using testing::Seen;
using testing::tcp;

// The two devices have separate databases, skills folders and locks, so anything of `a_` that
// turns up on `b_` went through a store. Each test gets a new fixture and starts with nothing
// uploaded.
class UserSyncTest : public proxy::testing::RuntimeTest {
 protected:
  // The name and password have to stay the same as those in `dav_settings()`.
  UserSyncTest() { dav_.require_basic("me", "pw"); }

  // An empty `key` means a plain, unencrypted sync. The remote root and profile are not set here,
  // so a run ends up with "tallowby-sync" and "default", the folder names that `dav_file()` spells
  // out.
  settings::WebDavSyncSettings dav_settings(std::string key = "") const {
    settings::WebDavSyncSettings s;
    s.enabled = true;
    s.base_url = dav_.origin() + "/dav/";
    s.username = "me";
    s.password = "pw";
    s.encryption_key = std::move(key);
    return s;
  }
  // With this endpoint the bucket becomes the first part of the path, so objects are requested
  // under "/snap/".
  settings::S3SyncSettings s3_settings(std::string key = "") const {
    settings::S3SyncSettings s;
    s.enabled = true;
    s.region = "us-east-1";
    s.bucket = "snap";
    s.access_key_id = "AKID";
    s.secret_access_key = "secret";
    s.endpoint = s3_.origin() + "/";
    s.encryption_key = std::move(key);
    return s;
  }
  // The same value goes into the database and a skill file. OR REPLACE lets a test seed one device
  // repeatedly. The value is pasted into the SQL, so it must not contain a single quote.
  void seed(Device& d, std::string_view value) {
    d.exec(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('k', '{}')", value));
    write_text(d.skills / "alpha" / "SKILL.md", value);
  }
  std::string dav_file(std::string_view name) const {
    return "/dav/tallowby-sync/v2/db-v6/default/" + std::string(name);
  }

  // The order of the members counts: both variables and both devices take their paths from
  // `home_`, and the two clients at the end are built on `http_`.
  TempDir home_;
  ScopedEnv env_home_{"TALLOWBY_TEST_HOME", home_.path().string()};
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", home_.path().string()};
  Device a_{home_.path() / "a"};
  Device b_{home_.path() / "b"};
  FakeStore dav_{rt_};
  FakeStore s3_{rt_};
  proxy::HttpClient http_{rt_, proxy::default_client_settings()};
  core::ServiceEndpoints endpoints_;
  WebDavClient dav_client_{http_, endpoints_, std::chrono::seconds(5), std::chrono::seconds(5)};
  S3Client s3_client_{http_, endpoints_, std::chrono::seconds(5), std::chrono::seconds(5)};
};

TEST_F(UserSyncTest, WebDavSnapshotMovesFromOneDeviceToAnother) {
  dav_.add_dir("/dav/");
  // The second pass runs on what the first left behind, so it also covers an encrypted upload
  // replacing a plain snapshot. The spaces around the passphrase are deliberate: the download
  // below gives it without them and still has to match.
  for (const char* key : {"", " correct horse "}) {
    SCOPED_TRACE(key);
    seed(a_, key[0] == 0 ? "plain" : "secret");
    seed(b_, "stale");
    auto up = run(webdav_sync_upload(dav_client_, a_.env(), dav_settings(key), false, "manual"));
    ASSERT_TRUE(up) << up.error().display();
    EXPECT_EQ(json::dump_compact(*up), R"({"status":"uploaded"})");
    // The recorded hash is compared with the bytes the store holds, so it has to be taken from
    // exactly what was sent.
    EXPECT_EQ(a_.status.last_local_manifest_hash,
              core::fs::sha256_hex(*dav_.file(dav_file("manifest.json"))));
    EXPECT_TRUE(a_.status.last_remote_etag);
    // Encryption shows in the artifact itself: the stored SQL begins with the magic bytes exactly
    // when a key was given.
    EXPECT_EQ(dav_.file(dav_file("db.sql"))->starts_with(kEncryptionMagic), key[0] != 0);

    // An old error is planted so that the check after the download proves that success clears it.
    // Without it the field might have been empty all along.
    b_.status.last_error = "earlier";
    auto down = run(webdav_sync_download(dav_client_, b_.env(), dav_settings("correct horse")));
    if (key[0] == 0) {
      // A device with a key refuses a plain snapshot and changes nothing.
      ASSERT_FALSE(down);
      EXPECT_EQ(down.error().key, "sync.encryption.remote_not_encrypted");
      EXPECT_EQ(b_.setting("k"), "stale");
      EXPECT_EQ(b_.status.last_error_source, "manual");
      // Without a key the same plain snapshot is accepted, so the refusal came from the settings
      // and not from the remote data.
      down = run(webdav_sync_download(dav_client_, b_.env(), dav_settings()));
    }
    ASSERT_TRUE(down) << down.error().display();
    EXPECT_EQ((*down)["status"], "downloaded");
    EXPECT_EQ((*down)["sourceLayout"], "current");
    EXPECT_EQ((*down)["sourcePath"], "/tallowby-sync/v2/db-v6/default");
    EXPECT_EQ(b_.setting("k"), a_.setting("k"));
    EXPECT_TRUE(b_.status.last_sync_at);
    EXPECT_FALSE(b_.status.last_error);
    // The suppression counter has to be back at zero after each run. If it stayed up, the device
    // would still count as being in the middle of an import.
    EXPECT_EQ(b_.suppress.load(), 0u);
  }
}

TEST_F(UserSyncTest, S3SnapshotMovesWithItsKeyAndTheRightContentTypes) {
  s3_.s3_mode("snap");
  seed(a_, "from-a");
  auto up = run(s3_sync_upload(s3_client_, a_.env(), s3_settings("k1"), false, "manual"));
  ASSERT_TRUE(up) << up.error().display();
  // Collects the content type of each uploaded path. The paths include the bucket, as the prefix
  // below does.
  std::map<std::string, std::string> types;
  for (const Seen& r : s3_.seen()) {
    if (r.method == "PUT") {
      types[r.path] = r.header("content-type");
    }
  }
  const std::string prefix = "/snap/tallowby-sync/v2/db-v6/default/";
  EXPECT_EQ(types[prefix + "db.sql"], "application/octet-stream");
  EXPECT_EQ(types[prefix + "manifest.json"], "application/json");
  // The quotes belong to the ETag and are stored with it.
  EXPECT_EQ(a_.status.last_remote_etag, "\"3\"");

  auto wrong = run(s3_sync_download(s3_client_, b_.env(), s3_settings("k2")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().key, "sync.encryption.download_key_mismatch");
  // The key was uploaded as "k1", so spaces around it do not count here either.
  auto down = run(s3_sync_download(s3_client_, b_.env(), s3_settings(" k1 ")));
  ASSERT_TRUE(down) << down.error().display();
  // The S3 result has the status alone, while the WebDAV one also names the layout and path it
  // came from.
  EXPECT_EQ(json::dump_compact(*down), R"({"status":"downloaded"})");
  EXPECT_EQ(b_.setting("k"), "from-a");

  // Describing the remote works with the wrong key: the mismatch becomes a status in the result
  // and not an error. `compatible` stays true below because it does not depend on the key.
  auto info = run(s3_sync_remote_info(s3_client_, s3_settings("k2")));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["encryptionStatus"], "key_mismatch");
  EXPECT_EQ((*info)["remotePath"], "tallowby-sync/v2/db-v6/default");
  EXPECT_EQ((*info)["deviceName"], "desk");
  EXPECT_EQ((*info)["compatible"], true);
}

TEST_F(UserSyncTest, UploadGuardKeepsAnEncryptedRemoteUnlessPlaintextIsAllowed) {
  dav_.add_dir("/dav/");
  ASSERT_TRUE(run(webdav_sync_upload(dav_client_, a_.env(), dav_settings("k1"), false, "manual")));
  // Kept so that the bytes can be compared once both refusals below are through.
  const auto encrypted = dav_.file(dav_file("manifest.json"));
  // A marker value: a refused upload records its error but has to leave the time of the last
  // successful sync at 7.
  a_.status.last_sync_at = 7;

  // A key of spaces counts as no key. The `false` withholds permission to replace the encrypted
  // snapshot with a plain one, and "auto" has to come back as the source of the error.
  auto refused = run(webdav_sync_upload(dav_client_, a_.env(), dav_settings("  "), false, "auto"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "sync.encryption.remote_encrypted_missing_key");
  EXPECT_EQ(a_.status.last_error, refused.error().display());
  EXPECT_EQ(a_.status.last_error_source, "auto");
  EXPECT_EQ(a_.status.last_sync_at, 7);
  // Permission for plaintext does not extend to another key. With "k2" set the upload is refused
  // even though the flag is true.
  auto other_key = run(webdav_sync_upload(dav_client_, a_.env(), dav_settings("k2"), true, "manual"));
  EXPECT_EQ(other_key.error().key, "sync.encryption.key_mismatch");
  EXPECT_EQ(dav_.file(dav_file("manifest.json")), encrypted);

  // Only now, with no key and with the flag set, is the encrypted snapshot replaced. The success
  // also clears the error left by the refusals.
  ASSERT_TRUE(run(webdav_sync_upload(dav_client_, a_.env(), dav_settings(""), true, "manual")));
  EXPECT_FALSE(parse_manifest(*dav_.file(dav_file("manifest.json")))->encryption);
  EXPECT_FALSE(a_.status.last_error);
}

TEST_F(UserSyncTest, AnArtifactNoDownloadWouldTakeIsNeverWritten) {
  dav_.add_dir("/dav/");
  seed(a_, "x");
  // `env()` builds a new environment on each call, so the lowered limit applies to this run alone.
  // At 16 bytes even a small snapshot is too large.
  SyncRunEnv env = a_.env();
  env.max_artifact_bytes = 16;
  auto r = run(webdav_sync_upload(dav_client_, env, dav_settings(), false, "manual"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "sync.artifact_too_large");
  // MKCOL is checked along with PUT because the size has to be tested before the remote folders
  // are made, not just before the files are sent.
  for (const Seen& s : dav_.seen()) {
    EXPECT_NE(s.method, "PUT");
    EXPECT_NE(s.method, "MKCOL");
  }
  EXPECT_EQ(a_.status.last_error_source, "manual");
}

TEST_F(UserSyncTest, DownloadRefusalsLeaveLocalDataAlone) {
  dav_.add_dir("/dav/");
  seed(a_, "remote");
  ASSERT_TRUE(run(webdav_sync_upload(dav_client_, a_.env(), dav_settings(), false, "manual")));
  seed(b_, "local");

  // A damaged skills.zip: the hash check fails before anything local changes.
  const auto zip = *dav_.file(dav_file("skills.zip"));
  std::string damaged = zip;
  // Flipping one bit keeps the length the same, so a comparison of sizes would not notice it and
  // the hash has to.
  damaged.back() ^= 1;
  dav_.put_file(dav_file("skills.zip"), damaged);
  // A marker again: the failed download must keep 5 here while it records the error next to it.
  b_.status.last_sync_at = 5;
  auto bad = run(webdav_sync_download(dav_client_, b_.env(), dav_settings()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "sync.artifact_hash_mismatch");
  EXPECT_EQ(b_.setting("k"), "local");
  EXPECT_EQ(b_.status.last_sync_at, 5);
  EXPECT_EQ(b_.status.last_error_source, "manual");
  EXPECT_EQ(b_.suppress.load(), 0u);
  // The good archive goes back so that the failures below have their own cause and not this
  // damage.
  dav_.put_file(dav_file("skills.zip"), zip);

  // A 500 on the current location fails at once; the legacy one is not asked.
  dav_.set_override([](tcp::socket& s, const Seen& r, int) -> awaitable<bool> {
    if (r.path.ends_with("db-v6/default/manifest.json")) {
      co_await proxy::testing::write_all(s, answer(500, "Internal Server Error"));
      co_return true;
    }
    co_return false;
  });
  auto failed = run(webdav_sync_download(dav_client_, b_.env(), dav_settings()));
  ASSERT_FALSE(failed);
  // Current paths contain "/v2/db-v6/default/", which does not include "/v2/default/", so the
  // search can match only a request for the legacy folder.
  for (const Seen& r : dav_.seen()) {
    EXPECT_EQ(r.path.find("/v2/default/"), std::string::npos) << r.path;
  }
  dav_.set_override({});

  auto empty = dav_settings();
  // Nothing was uploaded under this profile, so neither the current nor the legacy folder has a
  // manifest for it.
  empty.profile = "nobody";
  auto none = run(webdav_sync_download(dav_client_, b_.env(), empty));
  EXPECT_EQ(none.error().key, "webdav.sync.remote_empty");
  // An empty remote is an ordinary answer when only a description is asked for, though the
  // download above reports it as an error.
  auto info = run(webdav_sync_remote_info(dav_client_, empty));
  ASSERT_TRUE(info);
  EXPECT_EQ(json::dump_compact(*info), R"({"empty":true})");
}

TEST_F(UserSyncTest, ALegacySnapshotDownloadsFromItsOwnFolder) {
  dav_.add_dir("/dav/");
  seed(a_, "legacy");
  ASSERT_TRUE(run(webdav_sync_upload(dav_client_, a_.env(), dav_settings(), false, "manual")));
  // Move the snapshot to the older folder, its manifest without a database version.
  auto manifest = *parse_manifest(*dav_.file(dav_file("manifest.json")));
  // The legacy layout has to be recognised without this field. The description below then reports
  // version 5, and the snapshot still counts as compatible.
  manifest.db_compat_version.reset();
  const std::string legacy = "/dav/tallowby-sync/v2/default/";
  dav_.add_dir(legacy);
  dav_.put_file(legacy + "manifest.json", write_manifest(manifest));
  // The artifacts are copied byte for byte, so the hashes in the rewritten manifest still fit
  // them.
  dav_.put_file(legacy + "db.sql", *dav_.file(dav_file("db.sql")));
  dav_.put_file(legacy + "skills.zip", *dav_.file(dav_file("skills.zip")));
  // The current folder answers that it has no manifest.
  dav_.set_override([](tcp::socket& s, const Seen& r, int) -> awaitable<bool> {
    if (r.path.ends_with("db-v6/default/manifest.json")) {
      co_await proxy::testing::write_all(s, answer(404, "Not Found"));
      co_return true;
    }
    co_return false;
  });
  auto info = run(webdav_sync_remote_info(dav_client_, dav_settings()));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ((*info)["layout"], "legacy");
  EXPECT_EQ((*info)["dbCompatVersion"], 5);
  EXPECT_EQ((*info)["compatible"], true);
  auto down = run(webdav_sync_download(dav_client_, b_.env(), dav_settings()));
  ASSERT_TRUE(down) << down.error().display();
  // Layout and path have to name the folder the files were taken from, not the current one that
  // was asked first.
  EXPECT_EQ((*down)["sourceLayout"], "legacy");
  EXPECT_EQ((*down)["sourcePath"], "/tallowby-sync/v2/default");
  EXPECT_EQ(b_.setting("k"), "legacy");
}

TEST_F(UserSyncTest, PostOperationFailureBecomesAWarningAndTheCounterIsDownFirst) {
  dav_.add_dir("/dav/");
  ASSERT_TRUE(run(webdav_sync_upload(dav_client_, a_.env(), dav_settings(), false, "manual")));
  SyncRunEnv env = b_.env();
  // 99 is a value the counter does not take here, so finding 0 afterwards proves both that the
  // callback ran and that the counter was already down.
  std::uint32_t seen_counter = 99;
  env.post_operation = [&]() -> Status {
    seen_counter = b_.suppress.load();
    return fail(AppError::message("部分导入后同步失败: prompts: boom"));
  };
  auto down = run(webdav_sync_download(dav_client_, env, dav_settings()));
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(seen_counter, 0u);
  // The failure text is looked for inside the warning and not compared whole, since the warning
  // may say more around it.
  const std::string warning = (*down)["warning"];
  EXPECT_NE(warning.find("Post-operation synchronization failed: 部分导入后同步失败: prompts: boom"),
            std::string::npos);
  // The data was imported, so the run counts as a success and its time is recorded despite the
  // warning.
  EXPECT_TRUE(b_.status.last_sync_at);
  // Without a warning the result has no "warning" field at all, not an empty or null one.
  EXPECT_EQ(json::dump_compact(sql_import_result("b1", std::nullopt)),
            R"({"success":true,"message":"SQL imported successfully","backupId":"b1"})");
}

TEST_F(UserSyncTest, AutomaticUploadRunsOnlyWhenTurnedOnAndNeverDropsTheKey) {
  dav_.add_dir("/dav/");
  std::optional<settings::WebDavSyncSettings> stored = dav_settings();
  // The callback captures `stored` by reference, so each upload reads the settings as they are at
  // that moment, including the changes made further down.
  auto source = [&stored] { return stored; };
  // The result has two layers: an empty optional means that no upload was tried, while a filled
  // one holds the success or error of a run. Here sync is enabled but `auto_sync` is not, so
  // nothing runs and no request is sent.
  auto off = run(webdav_auto_upload(dav_client_, a_.env(), source));
  EXPECT_FALSE(off);
  EXPECT_TRUE(dav_.seen().empty());

  stored->auto_sync = true;
  stored->encryption_key = "k1";
  auto first = run(webdav_auto_upload(dav_client_, a_.env(), source));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(a_.status.last_sync_at);

  // No key now: the encrypted remote stays, the failure is the automatic run's.
  stored->encryption_key = "";
  auto refused = run(webdav_auto_upload(dav_client_, a_.env(), source));
  // The outer value is present because the upload was tried; the refusal is in the inner result.
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().key, "sync.encryption.remote_encrypted_missing_key");
  EXPECT_EQ(a_.status.last_error_source, "auto");
}

TEST(UserSyncSettings, StoredPasswordOnlyGoesBackToItsOwnServer) {
  settings::WebDavSyncSettings stored;
  stored.base_url = "https://dav.example.com/remote.php/dav";
  stored.password = "kept";
  const struct {
    const char* base;
    const char* password;
    bool preserve;
    bool has_stored;
    const char* want;
  } cases[] = {
      {"https://dav.example.com/other/", "", true, true, "kept"},
      {"  HTTPS://DAV.example.com:443/x", "", true, true, "kept"},
      {"https://evil.example.net/dav", "", true, true, ""},
      {"http://dav.example.com/remote.php/dav", "", true, true, ""},
      {"https://dav.example.com:8443/remote.php/dav", "", true, true, ""},
      {"https://dav.example.com/", "", false, true, ""},
      {"https://dav.example.com/", "typed", true, true, "typed"},
      {"https://dav.example.com/", "", true, false, ""},
  };
  for (const auto& c : cases) {
    settings::WebDavSyncSettings in;
    in.base_url = c.base;
    in.password = c.password;
    auto out = keep_stored_webdav_password(in, c.has_stored ? std::optional(stored) : std::nullopt,
                                           c.preserve);
    EXPECT_EQ(out.password, c.want) << c.base;
  }
}

TEST(UserSyncSettings, StoredPassphraseSurvivesAFormThatNeverShowedIt) {
  settings::WebDavSyncSettings dav;
  dav.base_url = "https://dav.example.com/";
  dav.encryption_key = "dav-pass";
  settings::S3SyncSettings s3;
  s3.encryption_key = "s3-pass";
  // "stored" in the last column stands for the saved passphrase of the kind being checked,
  // "dav-pass" or "s3-pass". A typed value wins even when `cleared` is set, so the flag matters
  // only for a blank field.
  const struct {
    const char* submitted;
    bool cleared;
    bool has_stored;
    const char* base;
    const char* want;
  } cases[] = {
      {"", false, true, "https://dav.example.com/", "stored"},
      // The passphrase stays on this device, so another server keeps it too.
      {"", false, true, "https://other.example.net/", "stored"},
      {"typed", false, true, "https://dav.example.com/", "typed"},
      {"typed", true, true, "https://dav.example.com/", "typed"},
      // Only its own flag clears it.
      {"", true, true, "https://dav.example.com/", ""},
      {"", false, false, "https://dav.example.com/", ""},
  };
  for (const auto& c : cases) {
    settings::WebDavSyncSettings in;
    in.base_url = c.base;
    in.encryption_key = c.submitted;
    auto got = keep_stored_passphrase(in, c.has_stored ? std::optional(dav) : std::nullopt,
                                      c.cleared);
    EXPECT_EQ(got.encryption_key, std::string(c.want) == "stored" ? "dav-pass" : c.want)
        << c.submitted << " " << c.base << " " << c.cleared;
    // The S3 settings go through the same table without an address, so the two rows that differ
    // only in `base` are the same case here.
    settings::S3SyncSettings s3_in;
    s3_in.encryption_key = c.submitted;
    auto s3_got =
        keep_stored_passphrase(s3_in, c.has_stored ? std::optional(s3) : std::nullopt, c.cleared);
    EXPECT_EQ(s3_got.encryption_key, std::string(c.want) == "stored" ? "s3-pass" : c.want)
        << c.submitted << " " << c.cleared;
  }
}

TEST(UserSyncSettings, ChecksAndTidying) {
  settings::WebDavSyncSettings w;
  w.base_url = "  ";
  // Spaces alone count as a missing value.
  EXPECT_EQ(validate_webdav_settings(w).error().key, "webdav.base_url.required");
  w.base_url = " https://h/ ";
  w.username = "  ";
  EXPECT_EQ(validate_webdav_settings(w).error().key, "webdav.username.required");
  w.username = " me ";
  // The name is trimmed below but the password is not, because spaces can be a real part of it.
  w.password = " pw ";
  w.remote_root = "   ";
  w.profile = "";
  normalize_webdav_sync_settings(w);
  EXPECT_EQ(w.base_url, "https://h/");
  EXPECT_EQ(w.username, "me");
  EXPECT_EQ(w.password, " pw ");
  EXPECT_EQ(w.remote_root, "tallowby-sync");
  EXPECT_EQ(w.profile, "default");
  EXPECT_EQ(require_webdav_sync_settings(std::nullopt).error(),
            "未配置 WebDAV 同步 (WebDAV sync is not configured.)");
  // These settings are complete, but `enabled` was never set, and that alone is enough to refuse
  // them.
  EXPECT_EQ(require_webdav_sync_settings(w).error(), "WebDAV 同步未启用 (WebDAV sync is disabled.)");

  settings::S3SyncSettings s;
  EXPECT_EQ(validate_s3_settings(s).error().key, "s3.bucket.required");
  s.bucket = " b ";
  s.region = "r";
  s.access_key_id = "a";
  // Validation treats a secret of spaces as missing, yet `keep_stored_s3_secret` below takes it as
  // typed and leaves it alone. Only an empty string is filled from the stored secret, and only
  // when the last argument is true.
  s.secret_access_key = "   ";
  EXPECT_EQ(validate_s3_settings(s).error().key, "s3.secret_access_key.required");
  settings::S3SyncSettings stored = s;
  stored.secret_access_key = "kept";
  EXPECT_EQ(keep_stored_s3_secret(s, stored, true).secret_access_key, "   ");
  s.secret_access_key = "";
  EXPECT_EQ(keep_stored_s3_secret(s, stored, true).secret_access_key, "kept");
  EXPECT_EQ(keep_stored_s3_secret(s, stored, false).secret_access_key, "");
  s.remote_root = " ";
  s.profile = " p ";
  normalize_s3_sync_settings(s);
  EXPECT_EQ(s.bucket, "b");
  // The blank root became "tallowby-sync" and " p " became "p" in the call above. The key is put
  // together from the tidied values, so normalizing has to come first.
  EXPECT_EQ(s3_object_key(s, "db.sql"), "tallowby-sync/v2/db-v6/p/db.sql");
}

}  // namespace
}  // namespace tallowby::services::sync
