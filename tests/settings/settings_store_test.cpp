// The settings file store: loading, salvage and safety copies, normalisation, saving, the
// secrets kept out of the file, the lock, and the accessors built on it.

#include "settings/settings_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "parse_json.hpp"

namespace tallowby::settings {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::read_file;

// One captured log line. The message is an owned copy because the capture callback receives a
// string_view.
struct Logged {
  log::Level level;
  std::string message;
};

// Gives each test its own home folder, a fake credential store, short read retries and a captured
// settings log. The loaded settings outlive a single test unless they are reset, so TearDown
// forgets them and the next test loads from its own folder.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creds_ = std::make_shared<platform::FakeCredentialStore>();
    // The store shares the fake with the fixture, so tests can look at its entries and make its
    // writes fail through creds_.
    store_.emplace(creds_);
    // Tests with an unreadable file go through several retries; 1 ms keeps them quick. TearDown
    // puts back 200 ms.
    settings::testing::set_read_retry_pause(std::chrono::milliseconds(1));
    log::set_capture([this](log::Level level, std::string_view target, std::string_view msg) {
      // Lines from other log targets are dropped, so a test that expects an empty log is not upset
      // by them. The lock is needed because the concurrent writers test may log from several
      // threads.
      if (target == kSettingsLogTarget) {
        std::lock_guard lock(log_mutex_);
        logs_.push_back({level, std::string(msg)});
      }
    });
  }

  void TearDown() override {
    // The capture holds a pointer to this fixture, so it must be removed before the fixture is
    // destroyed.
    log::set_capture({});
    settings::testing::reset_settings_cell();
    settings::testing::set_read_retry_pause(std::chrono::milliseconds(200));
    store_.reset();
  }

  fs::path dir() const { return home_.path() / ".quillmark-tallowby"; }
  fs::path file() const { return dir() / "settings.json"; }

  void write_settings_text(std::string_view text) {
    fs::create_directories(dir());
    // Binary mode keeps the bytes exactly as given, which the byte-order mark and invalid UTF-8
    // cases need. The stream is a temporary, so the file is closed and complete when the statement
    // ends.
    std::ofstream(file(), std::ios::binary) << text;
  }

  // Lists the safety copies by name pattern. With the error code overload, a missing folder gives
  // an empty list instead of an exception. The order is whatever the directory yields, so callers
  // check the count before they use the first entry.
  std::vector<fs::path> broken_copies() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("settings.json.broken-") && name.ends_with(".bak")) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // Returns a copy made under the lock, so callers can loop over it while logging goes on.
  std::vector<Logged> logs() {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }
  void clear_logs() {
    std::lock_guard lock(log_mutex_);
    logs_.clear();
  }
  // Takes log_mutex_ through logs(). The mutex is not recursive, so this must not be called with
  // it held.
  std::string all_logs() {
    std::string out;
    for (const auto& l : logs()) {
      out += l.message + "\n";
    }
    return out;
  }

  // Forgets the in-memory copy so that the next access loads the file again.
  AppSettings load_fresh() {
    settings::testing::reset_settings_cell();
    return settings_snapshot();
  }

  // Declaration order matters: env_ takes its value from home_, and on destruction env_ goes
  // first, while the folder it names still exists. Both are in place before SetUp runs.
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::shared_ptr<platform::FakeCredentialStore> creds_;
  std::optional<SettingsStore> store_;
  std::mutex log_mutex_;
  std::vector<Logged> logs_;  // guarded by log_mutex_
};

// Permission bits alone; the mask removes the file type bits that st_mode also carries.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Loading with no file must neither warn nor create one. The file appears with the first save,
// which also writes the marker that loading set in memory.
TEST_F(SettingsStoreTest, MissingFileGivesDefaultsSilentlyAndTheFirstSaveCreatesIt) {
  AppSettings s = settings_snapshot();
  EXPECT_TRUE(logs().empty()) << all_logs();
  EXPECT_FALSE(fs::exists(file()));
  // Only the quota-protection marker differs from the record's defaults.
  ASSERT_TRUE(s.local_migrations.has_value());
  EXPECT_EQ(s.local_migrations->codex_quota_protection_default_on_v1, std::optional<bool>(true));
  EXPECT_TRUE(s.codex_quota_protection.enabled);

  ASSERT_TRUE(set_current_provider("claude", "p1").has_value());
  ASSERT_TRUE(fs::exists(file()));
  // Readable and writable by the owner alone.
  EXPECT_EQ(mode_of(file()), 0600u);
  json::Value written = parse_json(read_file(file()));
  EXPECT_EQ(written["currentProviderClaude"], "p1");
  // Compares the whole ledger, so a second marker written by mistake would fail here.
  EXPECT_EQ(json::dump_compact(written["localMigrations"]),
            R"({"codexQuotaProtectionDefaultOnV1":true})");
  EXPECT_TRUE(broken_copies().empty());
}

// The warning and the copy are checked separately, since they do not always go together: invalid
// UTF-8 is repaired without a warning about fields, yet the original bytes are still copied aside.
TEST_F(SettingsStoreTest, DamagedFilesAreSalvagedAndCopiedAside) {
  struct Case {
    const char* name;
    std::string content;
    const char* warning;  // beginning of the expected warning, or nullptr for none
    bool copied;
    std::function<void(const AppSettings&)> check;
  };
  // Salvage works per top-level member. With language 5, only language is dropped, while
  // showInTray false and backupRetainCount 3 are kept. A bad threshold of 300 inside
  // codexQuotaProtection drops that whole object, which returns to its defaults. A repeated key
  // drops nothing, so the list is empty and the last value wins.
  const Case cases[] = {
      {"empty file", "",
       "设置文件不是合法的 JSON 对象，本次使用默认设置: EOF while parsing a value at line 1", true,
       [](const AppSettings& s) { EXPECT_TRUE(s.show_in_tray); }},
      {"not an object", "[1,2]", "设置文件不是合法的 JSON 对象，本次使用默认设置: invalid type",
       true, [](const AppSettings& s) { EXPECT_TRUE(s.show_in_tray); }},
      {"byte-order mark", "\xEF\xBB\xBF{\"showInTray\":false}", nullptr, false,
       [](const AppSettings& s) { EXPECT_FALSE(s.show_in_tray); }},
      {"unknown keys", R"({"showInTray":false,"somethingNew":{"a":1}})", nullptr, false,
       [](const AppSettings& s) { EXPECT_FALSE(s.show_in_tray); }},
      {"one invalid member", R"({"showInTray":false,"language":5,"backupRetainCount":3})",
       "设置文件有无效字段，已丢弃 [\"language\"]，其余设置照常读取: invalid type: integer `5`, "
       "expected a string at line 1 column",
       true,
       [](const AppSettings& s) {
         EXPECT_FALSE(s.show_in_tray);
         EXPECT_FALSE(s.language.has_value());
         EXPECT_EQ(s.backup_retain_count, std::optional<std::uint32_t>(3));
       }},
      {"two invalid members",
       R"({"language":5,"codexQuotaProtection":{"fiveHourThreshold":300},"silentStartup":true})",
       "设置文件有无效字段，已丢弃 [\"language\", \"codexQuotaProtection\"]", true,
       [](const AppSettings& s) {
         EXPECT_TRUE(s.silent_startup);
         EXPECT_EQ(s.codex_quota_protection, CodexQuotaProtection{});
       }},
      {"repeated key", R"({"showInTray":true,"showInTray":false})",
       "设置文件有无效字段，已丢弃 []，其余设置照常读取: duplicate field `showInTray`", true,
       [](const AppSettings& s) { EXPECT_FALSE(s.show_in_tray); }},
      {"invalid UTF-8", "{\"whatsNewSeenVersion\":\"1.0\xFF\",\"silentStartup\":true}", nullptr,
       true,
       [](const AppSettings& s) {
         EXPECT_TRUE(s.silent_startup);
         EXPECT_EQ(s.whats_new_seen_version, std::optional<std::string>("1.0\xEF\xBF\xBD"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copies of the previous case, so that the count below belongs to this case.
    fs::remove_all(dir());
    write_settings_text(c.content);
    clear_logs();
    AppSettings s = load_fresh();
    c.check(s);

    auto entries = logs();
    // A case without an expected warning counts as found from the start. The others are matched by
    // their beginning, because the full message goes on with details such as the column.
    bool found = c.warning == nullptr;
    for (const auto& l : entries) {
      if (c.warning != nullptr && l.message.starts_with(c.warning)) {
        found = true;
        EXPECT_EQ(l.level, log::Level::Warn);
      }
    }
    EXPECT_TRUE(found) << all_logs();

    auto copies = broken_copies();
    ASSERT_EQ(copies.size(), c.copied ? 1u : 0u) << all_logs();
    if (c.copied) {
      EXPECT_EQ(read_file(copies[0]), c.content) << "the copy holds the bytes as found";
      EXPECT_EQ(mode_of(copies[0]), 0600u);
      EXPECT_NE(all_logs().find("设置文件未能完整读取，原文件已备份到 " + copies[0].string()),
                std::string::npos)
          << all_logs();
    } else {
      // A byte-order mark and unknown keys are ordinary input, so they must not log at all.
      EXPECT_TRUE(entries.empty()) << all_logs();
    }
    EXPECT_EQ(read_file(file()), c.content) << "loading never rewrites the file";
  }
}

// Follows the path from failed reads to a blocked save and back. As long as the original can be
// neither read nor copied, saving would destroy it, so the save is refused.
TEST_F(SettingsStoreTest, UnreadableFileIsRetriedThenBlocksSavesUntilItCanBeCopied) {
  // A folder fails to read for any user, whereas permission bits would not stop a test run as
  // root.
  fs::create_directories(file());  // a folder where the file should be: reads fail
  AppSettings s = settings_snapshot();
  EXPECT_TRUE(s.show_in_tray);

  auto entries = logs();
  std::vector<std::string> retries;
  for (const auto& l : entries) {
    if (l.message.starts_with("读取设置文件失败（第 ")) {
      // Cuts the message after the attempt number and drops the system's error text. The closing
      // full-width bracket takes three bytes in UTF-8, hence the + 3.
      retries.push_back(l.message.substr(0, l.message.find("）") + 3));
      EXPECT_EQ(l.level, log::Level::Warn);
    }
  }
  EXPECT_EQ(retries, (std::vector<std::string>{
                         "读取设置文件失败（第 1 次）", "读取设置文件失败（第 2 次）",
                         "读取设置文件失败（第 3 次）", "读取设置文件失败（第 4 次）"}));
  EXPECT_NE(all_logs().find("读取设置文件失败，本次使用默认设置。路径: " + file().string()),
            std::string::npos);
  EXPECT_NE(
      all_logs().find("设置文件未能完整读取，备份原文件也失败，保存前会再试: " + file().string()),
      std::string::npos)
      << all_logs();
  // The failed copy is remembered here and decides what the next save does.
  EXPECT_TRUE(settings::testing::settings_backup_pending());

  // Saves are refused while the damaged file cannot be copied; memory keeps its value.
  auto refused = set_current_provider("codex", "p2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Config);
  EXPECT_TRUE(refused.error().text.starts_with(
      "设置文件之前没能读取，备份原文件也失败，为免覆盖已取消保存 (The settings file could not be "
      "read earlier and backing it up failed; saving was cancelled to avoid overwriting it): " +
      file().string() + ": "))
      << refused.error().text;
  // The new value must not stay in memory when its save was refused, or readers would see a
  // setting that the file never got.
  EXPECT_EQ(current_provider_setting("codex"), std::nullopt);
  // The flag survives the refusal, so the next save tries the copy again.
  EXPECT_TRUE(settings::testing::settings_backup_pending());

  // Once the damaged file is gone the save goes through.
  fs::remove_all(file());
  // With nothing left at the path there is nothing to overwrite, so the save passes and the flag
  // is cleared.
  ASSERT_TRUE(set_current_provider("codex", "p2").has_value());
  EXPECT_FALSE(settings::testing::settings_backup_pending());
  EXPECT_EQ(current_provider_setting("codex"), std::optional<std::string>("p2"));
  EXPECT_EQ(parse_json(read_file(file()))["currentProviderCodex"], "p2");
}

// The copy is taken from what is at the path at the time of the save, not from what was there when
// loading failed. Here that is "not json", which no load has ever read.
TEST_F(SettingsStoreTest, PendingCopyIsMadeBeforeTheNextSave) {
  fs::create_directories(file());
  (void)settings_snapshot();
  ASSERT_TRUE(settings::testing::settings_backup_pending());
  // The folder is replaced by a readable damaged file: the next save copies it first.
  fs::remove_all(file());
  write_settings_text("not json");
  // Drops the lines from the failed load, so that the search below sees only what the save logged.
  clear_logs();
  ASSERT_TRUE(set_current_provider("gemini", "g").has_value());
  auto copies = broken_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), "not json");
  EXPECT_NE(all_logs().find("保存设置前已备份未能读取的原文件到 " + copies[0].string()),
            std::string::npos);
  EXPECT_FALSE(settings::testing::settings_backup_pending());
}

// Calls normalize_settings directly, with no file involved. It trims first and then decides
// whether the rest is empty or allowed, so a value of blanks ends up the same as a missing one.
TEST_F(SettingsStoreTest, NormalisationTrimsAndDropsValues) {
  AppSettings s;
  s.language = " en ";
  // Only the exact lower-case spelling is accepted, so "Used" is dropped. " left " further down
  // passes because it is valid once trimmed.
  s.quota_display = "Used";
  s.claude_config_dir = "  ";
  s.codex_config_dir = "\xE3\x80\x80/codex\t";  // U+3000 counts as white space
  s.qoder_cn_config_dir = "";
  s.current_provider_claude = " id ";  // provider ids are kept as given
  WebDavSyncSettings w;
  w.base_url = " https://dav.example ";
  w.remote_root = "  ";
  w.profile = "";
  // Blanks can be part of a password, so it is not trimmed, unlike the address beside it.
  w.password = " p ";
  s.webdav_sync = w;
  // A target with nothing but a secret still counts as filled in and is kept. Compare the blank
  // targets at the end, which are dropped.
  S3SyncSettings only_secret;
  only_secret.secret_access_key = "k";
  s.s3_sync = only_secret;
  normalize_settings(s);
  EXPECT_EQ(s.language, std::optional<std::string>("en"));
  EXPECT_FALSE(s.quota_display.has_value());
  EXPECT_FALSE(s.claude_config_dir.has_value());
  EXPECT_EQ(s.codex_config_dir, std::optional<std::string>("/codex"));
  EXPECT_FALSE(s.qoder_cn_config_dir.has_value());
  EXPECT_EQ(s.current_provider_claude, std::optional<std::string>(" id "));
  ASSERT_TRUE(s.webdav_sync.has_value());
  EXPECT_EQ(s.webdav_sync->base_url, "https://dav.example");
  // A blank root or profile is replaced by its default instead of staying empty.
  EXPECT_EQ(s.webdav_sync->remote_root, "tallowby-sync");
  EXPECT_EQ(s.webdav_sync->profile, "default");
  EXPECT_EQ(s.webdav_sync->password, " p ");
  EXPECT_TRUE(s.s3_sync.has_value());

  struct Allowed {
    const char* language;
    std::optional<std::string> kept;
  };
  // Trimmed, then compared with case: " tr\n" becomes "tr", but "EN" is dropped although "en" is
  // accepted above.
  for (const auto& c : {Allowed{"zh-TW", "zh-TW"}, Allowed{"EN", std::nullopt},
                        Allowed{"fr", std::nullopt}, Allowed{" tr\n", "tr"}}) {
    AppSettings l;
    l.language = c.language;
    normalize_settings(l);
    EXPECT_EQ(l.language, c.kept) << c.language;
  }
  AppSettings left;
  left.quota_display = " left ";
  normalize_settings(left);
  EXPECT_EQ(left.quota_display, std::optional<std::string>("left"));

  // A target whose members are all blank is removed as a whole. Blanks count as empty here, so the
  // base URL "  " and the region " " do not keep their targets alive.
  AppSettings blank;
  blank.webdav_sync = WebDavSyncSettings{};
  blank.webdav_sync->base_url = "  ";
  blank.s3_sync = S3SyncSettings{};
  blank.s3_sync->region = " ";
  normalize_settings(blank);
  EXPECT_FALSE(blank.webdav_sync.has_value());
  EXPECT_FALSE(blank.s3_sync.has_value());
}

// The marker tells a one-time switch from the user's own choice. Without it, loading turns
// protection on and sets the marker to true.
TEST_F(SettingsStoreTest, QuotaProtectionIsSwitchedOnOnceByTheMarker) {
  struct Case {
    const char* file;
    bool enabled;
    bool marker;
  };
  // The first three files lack the marker in different ways: no ledger, a null ledger and an empty
  // one. In the last two the marker is present, and even false counts as present, so enabled stays
  // false and the marker keeps its value.
  const Case cases[] = {
      {R"({"codexQuotaProtection":{"enabled":false}})", true, true},
      {R"({"codexQuotaProtection":{"enabled":false},"localMigrations":null})", true, true},
      {R"({"codexQuotaProtection":{"enabled":false},"localMigrations":{}})", true, true},
      {R"({"codexQuotaProtection":{"enabled":false},)"
       R"("localMigrations":{"codexQuotaProtectionDefaultOnV1":false}})",
       false, false},
      {R"({"codexQuotaProtection":{"enabled":false},)"
       R"("localMigrations":{"codexQuotaProtectionDefaultOnV1":true}})",
       false, true},
  };
  for (const auto& c : cases) {
    write_settings_text(c.file);
    AppSettings s = load_fresh();
    EXPECT_EQ(s.codex_quota_protection.enabled, c.enabled) << c.file;
    ASSERT_TRUE(s.local_migrations.has_value());
    EXPECT_EQ(s.local_migrations->codex_quota_protection_default_on_v1, c.marker) << c.file;
    EXPECT_EQ(read_file(file()), c.file) << "the change waits for the next save";
  }
}

// Follows secrets through the places they can reach: the file, the credential store, memory, the
// copy for the interface and a fresh load.
TEST_F(SettingsStoreTest, SecretsStayOutOfTheFileAndAwayFromTheInterface) {
  WebDavSyncSettings w;
  w.base_url = "https://dav.example";
  w.username = "me";
  w.password = "dav-password";
  w.encryption_key = "dav-passphrase";
  S3SyncSettings s3;
  s3.region = "eu";
  s3.bucket = "b";
  s3.access_key_id = "AKIA";
  s3.secret_access_key = "s3-secret";
  ASSERT_TRUE(set_webdav_sync_settings(w).has_value());
  ASSERT_TRUE(set_s3_sync_settings(s3).has_value());

  const std::string text = read_file(file());
  for (const char* secret : {"dav-password", "dav-passphrase", "s3-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  json::Value written = parse_json(text);
  // The keys stay in the file with empty strings. Those blanks are what a later load fills in from
  // the credential store.
  EXPECT_EQ(written["webdavSync"]["password"], "");
  EXPECT_EQ(written["webdavSync"]["encryptionKey"], "");
  EXPECT_EQ(written["s3Sync"]["secretAccessKey"], "");
  // Comparing the whole map also shows that nothing but the three secrets went in; the user name
  // and the access key id are not there.
  EXPECT_EQ(creds_->entries(),
            (std::map<std::string, std::string>{{"s3Sync.secretAccessKey", "s3-secret"},
                                                {"webdavSync.encryptionKey", "dav-passphrase"},
                                                {"webdavSync.password", "dav-password"}}));

  // Memory keeps the values; the interface's copy does not carry them.
  EXPECT_EQ(get_webdav_sync_settings()->password, "dav-password");
  AppSettings shown = settings_for_interface();
  EXPECT_EQ(shown.webdav_sync->password, "");
  EXPECT_EQ(shown.s3_sync->secret_access_key, "");
  EXPECT_EQ(shown.webdav_sync->encryption_key, "");
  // Searches the serialised text too, which would catch a secret carried by some other member.
  EXPECT_EQ(app_settings_to_compact(shown).find("s3-secret"), std::string::npos);
  EXPECT_EQ(app_settings_to_compact(shown).find("dav-passphrase"), std::string::npos);

  // A fresh load completes the blank members from the credential store.
  AppSettings reloaded = load_fresh();
  EXPECT_EQ(reloaded.webdav_sync->password, "dav-password");
  EXPECT_EQ(reloaded.webdav_sync->encryption_key, "dav-passphrase");
  EXPECT_EQ(reloaded.s3_sync->secret_access_key, "s3-secret");
  // Neither saving nor loading with blank secrets counts as a damaged file.
  EXPECT_TRUE(logs().empty()) << all_logs();

  // Clearing a target removes its entries once the file is written.
  ASSERT_TRUE(set_s3_sync_settings(std::nullopt).has_value());
  EXPECT_EQ(creds_->entries().count("s3Sync.secretAccessKey"), 0u);
  // Clearing one target must not touch the entries of the other.
  EXPECT_EQ(creds_->entries().count("webdavSync.password"), 1u);
}

// An older file may hold the password in plain text. It is used as it stands, and the next save of
// any setting moves it, here a change of provider that has nothing to do with sync.
TEST_F(SettingsStoreTest, SecretsFromAnOlderFileMoveToTheCredentialStoreOnSave) {
  write_settings_text(
      R"({"webdavSync":{"baseUrl":"https://dav.example","username":"me","password":"old-pw"}})");
  EXPECT_EQ(get_webdav_sync_settings()->password, "old-pw");
  EXPECT_TRUE(creds_->entries().empty()) << "loading writes nothing";
  ASSERT_TRUE(set_current_provider("claude", "c").has_value());
  EXPECT_EQ(read_file(file()).find("old-pw"), std::string::npos);
  EXPECT_EQ(creds_->entries().at("webdavSync.password"), "old-pw");
}

// A save whose secret cannot be stored must fail as a whole. If the file were written anyway, its
// blank password would stand for a value kept nowhere, so the file, memory and the store must all
// keep "first".
TEST_F(SettingsStoreTest, FailedCredentialWriteRefusesTheSaveAndLosesNothing) {
  WebDavSyncSettings w;
  w.base_url = "https://dav.example";
  w.username = "me";
  w.password = "first";
  ASSERT_TRUE(set_webdav_sync_settings(w).has_value());
  // Taken as raw text, so even a rewrite with equal settings but other formatting would show.
  const std::string before = read_file(file());

  creds_->fail_writes(true);
  w.password = "second";
  auto r = set_webdav_sync_settings(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(get_webdav_sync_settings()->password, "first");
  creds_->fail_writes(false);
  EXPECT_EQ(creds_->entries().at("webdavSync.password"), "first");
}

TEST_F(SettingsStoreTest, CredentialEntriesSurviveAFailedFileWrite) {
  // The file has no password, so the load has to take "kept" from the store. That puts the same
  // value in memory and in the store before the failures begin.
  creds_->put("webdavSync.password", "kept");
  write_settings_text(R"({"webdavSync":{"baseUrl":"https://dav.example","username":"me"}})");
  ASSERT_EQ(get_webdav_sync_settings()->password, "kept");

  // The folder turns into a file: writing the settings file now fails.
  fs::remove_all(dir());
  // No file can be created below a path that is itself a regular file, so the write fails whatever
  // the user's rights.
  std::ofstream(dir()) << "x";
  auto r = set_webdav_sync_settings(std::nullopt);
  ASSERT_FALSE(r.has_value());
  // Entries may be deleted only after the file is written. Deleted earlier, the password would be
  // lost while the old settings remain in force.
  EXPECT_EQ(creds_->entries().at("webdavSync.password"), "kept");
  EXPECT_TRUE(get_webdav_sync_settings().has_value());

  // A new password is put back as it was when the file cannot be written.
  WebDavSyncSettings w = *get_webdav_sync_settings();
  w.password = "replacement";
  ASSERT_FALSE(set_webdav_sync_settings(w).has_value());
  // Writing a new secret comes with an undo: when the file write fails, the old value is put back
  // over "replacement".
  EXPECT_EQ(creds_->entries().at("webdavSync.password"), "kept");
}

// The reader quotes the value it cannot accept. Here "enabled" holds the same text as the
// password, so an unfiltered message would put the secret in the log.
TEST_F(SettingsStoreTest, ReaderMessagesDoNotLeakSecrets) {
  write_settings_text(R"({"webdavSync":{"baseUrl":"u","username":"me","password":"hunter2-secret",)"
                      R"("enabled":"hunter2-secret"},"silentStartup":true})");
  AppSettings s = settings_snapshot();
  EXPECT_TRUE(s.silent_startup);
  // One mistyped member costs the whole webdavSync object, while silentStartup beside it is kept.
  EXPECT_FALSE(s.webdav_sync.has_value());
  const std::string logged = all_logs();
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[\"webdavSync\"]"), std::string::npos) << logged;
  // The message must still be logged, with the value replaced. Without this check, logging nothing
  // would pass as well.
  EXPECT_NE(logged.find("[REDACTED]"), std::string::npos) << logged;
}

// Each thread changes its own tool's provider, but a save writes the whole record. If reading,
// changing and writing were not one locked step, a thread could write back an old value of another
// tool.
TEST_F(SettingsStoreTest, ConcurrentWritersKeepEachOthersChanges) {
  const std::vector<std::string> tools = {"claude", "codex", "gemini",  "opencode",
                                          "hermes", "agy",   "copilot", "zcode"};
  std::vector<std::thread> threads;
  for (const auto& tool : tools) {
    // The reference to tool points into the vector, which outlives the threads because they are
    // joined below.
    threads.emplace_back([&tool] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(set_current_provider(tool, tool + std::to_string(i)).has_value());
        (void)settings_snapshot();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  (void)load_fresh();
  for (const auto& tool : tools) {
    // Each thread saves its values in order from 0 to 4, so the file must end with 4 for every
    // tool.
    EXPECT_EQ(current_provider_setting(tool), std::optional<std::string>(tool + "4")) << tool;
  }
}

// The exception destroys the guard while the stack unwinds, which marks the lock as poisoned. The
// change made before the throw is kept, and reading goes on with it.
TEST_F(SettingsStoreTest, PoisonedLockIsRecoveredOnceWithItsValue) {
  try {
    auto guard = write_settings();
    guard->silent_startup = true;
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  // Drops anything logged by the first load, so the count below covers the recovery alone.
  clear_logs();
  EXPECT_TRUE(read_settings()->silent_startup);
  EXPECT_TRUE(settings_snapshot().silent_startup);
  auto entries = logs();
  // Two reads but one warning: the first read lifts the poisoned state, so the second finds an
  // ordinary lock.
  ASSERT_EQ(entries.size(), 1u) << all_logs();
  EXPECT_EQ(entries[0].message, "设置锁已毒化，使用恢复值");
  EXPECT_EQ(entries[0].level, log::Level::Warn);
}

// Validation comes before any change. The threshold 0 lies outside 1 to 99, so neither the file
// nor memory may show the new language.
TEST_F(SettingsStoreTest, UpdateValidatesNormalisesAndReplacesWhole) {
  AppSettings next;
  next.language = " ja ";
  next.codex_quota_protection.five_hour_threshold = 0;
  auto refused = update_settings(next);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "配置错误: Codex quota protection thresholds must be integers from 1 to 99");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(settings_snapshot().language.has_value());

  // Same record with a valid threshold: the save passes, and " ja " arrives trimmed.
  next.codex_quota_protection.five_hour_threshold = 50;
  ASSERT_TRUE(update_settings(next).has_value());
  AppSettings now = settings_snapshot();
  EXPECT_EQ(now.language, std::optional<std::string>("ja"));
  EXPECT_FALSE(now.local_migrations.has_value()) << "nothing is merged with the old value";
  EXPECT_EQ(parse_json(read_file(file()))["codexQuotaProtection"]["fiveHourThreshold"], 50);
}

TEST_F(SettingsStoreTest, ReloadReadsTheFileAgain) {
  EXPECT_FALSE(settings_snapshot().silent_startup);
  write_settings_text(R"({"silentStartup":true})");
  // A changed file has no effect yet, because reads are served from memory until a reload.
  EXPECT_FALSE(settings_snapshot().silent_startup);
  ASSERT_TRUE(reload_settings().has_value());
  EXPECT_TRUE(settings_snapshot().silent_startup);
}

TEST_F(SettingsStoreTest, SimpleReadersApplyTheirFallbacks) {
  struct Case {
    const char* file;
    std::uint32_t retain;
    std::optional<std::string> host;
  };
  // A missing count gives 10, 0 is raised to 1, and 3 is used as it is. A host of blanks reads as
  // unset, and one with blanks around it is trimmed.
  const Case cases[] = {
      {"{}", 10, std::nullopt},
      {R"({"backupRetainCount":0,"proxyClientHost":"   "})", 1, std::nullopt},
      {R"({"backupRetainCount":3,"proxyClientHost":" 192.168.1.5 "})", 3, "192.168.1.5"},
  };
  for (const auto& c : cases) {
    write_settings_text(c.file);
    (void)load_fresh();
    EXPECT_EQ(backup_retain_count(), c.retain) << c.file;
    EXPECT_EQ(proxy_client_host_setting(), c.host) << c.file;
  }

  write_settings_text(R"({"qoderConfigDir":"/q","qoderCnConfigDir":"~/qcn","zcodeConfigDir":"~",)"
                      R"("skillSyncMethod":"copy","preferredTerminal":"kitty"})");
  (void)load_fresh();
  // The argument picks the field: true reads qoderCnConfigDir, false reads qoderConfigDir. Both
  // are set to different folders here, so a mix-up would show.
  EXPECT_EQ(qoder_config_dir_override(true), home_.path() / "qcn");
  EXPECT_EQ(qoder_config_dir_override(false), fs::path("/q"));
  EXPECT_EQ(zcode_config_dir_override(), home_.path());
  EXPECT_EQ(config_dir_override(models::AppType::ZCode), home_.path());
  EXPECT_EQ(config_dir_override(models::AppType::Claude), std::nullopt);
  EXPECT_EQ(skill_sync_method_setting(), SyncMethod::Copy);
  EXPECT_EQ(preferred_terminal_setting(), std::optional<std::string>("kitty"));
  write_settings_text("{}");
  (void)load_fresh();
  EXPECT_EQ(qoder_config_dir_override(false), std::nullopt);

  // Every tool reads its own field; "~" alone or before a separator is the home directory.
  write_settings_text(R"({"claudeConfigDir":"~/.claude-alt","geminiConfigDir":"~",)"
                      R"("codebuddyConfigDir":"/cb","qoderConfigDir":"/q","language":"en",)"
                      R"("claudeDesktopConfigDir":"~\\cd"})");
  (void)load_fresh();
  EXPECT_EQ(config_dir_override(models::AppType::Claude), home_.path() / ".claude-alt");
  EXPECT_EQ(config_dir_override(models::AppType::Gemini), home_.path());
  EXPECT_EQ(config_dir_override(models::AppType::Codebuddy), fs::path("/cb"));
  EXPECT_EQ(config_dir_override(models::AppType::Qoder), fs::path("/q"));
  // The raw string holds a JSON escape, so the stored value is "~" with a single backslash and
  // "cd". The backslash counts as a separator here too.
  EXPECT_EQ(config_dir_override(models::AppType::ClaudeDesktop), home_.path() / "cd");
  EXPECT_EQ(config_dir_override(models::AppType::Codex), std::nullopt);
}

TEST_F(SettingsStoreTest, CurrentProviderKeysExistForElevenTools) {
  write_settings_text(R"({"currentProviderClaudeDesktop":"cd","currentProviderZcode":"z"})");
  // The key can be asked for by AppType or by the tool's name in text; both forms are used here.
  EXPECT_EQ(current_provider_setting(models::AppType::ClaudeDesktop),
            std::optional<std::string>("cd"));
  EXPECT_EQ(current_provider_setting("zcode"), std::optional<std::string>("z"));
  EXPECT_EQ(current_provider_setting("qoder"), std::nullopt);

  // A tool without a key changes nothing, but the settings are still saved.
  ASSERT_TRUE(set_current_provider("qoder", "q").has_value());
  json::Value written = parse_json(read_file(file()));
  EXPECT_EQ(written["currentProviderClaudeDesktop"], "cd");
  EXPECT_FALSE(written.contains("currentProviderQoder"));
  // Setting no provider removes the key from the file instead of writing null.
  ASSERT_TRUE(set_current_provider("zcode", std::nullopt).has_value());
  EXPECT_FALSE(parse_json(read_file(file())).contains("currentProviderZcode"));
}

// The locally stored provider wins as long as the database knows it. An unknown one is removed
// from the settings, and the database's current provider is returned instead.
TEST_F(SettingsStoreTest, EffectiveProviderDropsAStaleSettingOnce) {
  write_settings_text(R"({"currentProviderClaude":"gone"})");
  int exists_calls = 0;
  ProviderLookup db;
  db.exists = [&](std::string_view app, std::string_view id) -> Result<bool> {
    ++exists_calls;
    EXPECT_EQ(app, "claude");
    // Every id but "gone" exists, which makes "live" below a valid setting.
    return id != "gone";
  };
  db.current = [](std::string_view) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("from-db");
  };
  (void)settings_snapshot();
  // The load comes first and its log is dropped, so the single expected line is the one about the
  // stale provider.
  clear_logs();

  auto first = get_effective_current_provider(db, "claude");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::optional<std::string>("from-db"));
  auto entries = logs();
  ASSERT_EQ(entries.size(), 1u) << all_logs();
  EXPECT_EQ(entries[0].message,
            "本地 settings 中的供应商 gone (claude) 在数据库中不存在，将清理并 fallback 到数据库");
  EXPECT_EQ(current_provider_setting("claude"), std::nullopt);
  EXPECT_FALSE(parse_json(read_file(file())).contains("currentProviderClaude"));

  clear_logs();
  EXPECT_EQ(*get_effective_current_provider(db, "claude"), std::optional<std::string>("from-db"));
  EXPECT_TRUE(logs().empty());
  // The second call finds no local setting, so it goes straight to the database's current
  // provider. The count stays at the one lookup made for "gone".
  EXPECT_EQ(exists_calls, 1);

  ASSERT_TRUE(set_current_provider("claude", "live").has_value());
  EXPECT_EQ(*get_effective_current_provider(db, "claude"), std::optional<std::string>("live"));

  // A failing lookup is passed on as an error. Treated as "does not exist", a locked database
  // would cost the user a valid setting.
  db.exists = [](std::string_view, std::string_view) -> Result<bool> {
    return fail(AppError::database("locked"));
  };
  auto failed = get_effective_current_provider(db, "claude");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "locked");
}

// Each migration has its own entry in the ledger, so recording one leaves the others alone.
TEST_F(SettingsStoreTest, MigrationMarkersAreRecordedAndMatchedExactly) {
  // Settings without a ledger: the writer creates one holding its entry alone.
  ASSERT_TRUE(update_settings(AppSettings{}).has_value());
  CodexThirdPartyHistoryProviderBucketMigration third;
  third.completed_at = "t";
  third.target_provider_id = "custom";
  third.scanned_history_files = true;
  ASSERT_TRUE(set_codex_third_party_history_bucket_migration(third).has_value());
  json::Value ledger = parse_json(read_file(file()))["localMigrations"];
  // update_settings replaced the whole record, including the quota marker that loading had set, so
  // the new entry is the only one.
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_TRUE(ledger.contains("codexThirdPartyHistoryProviderBucketV1"));

  EXPECT_FALSE(codex_legacy_official_history_bucket_recorded("/home/u/.codex"));
  CodexLegacyOfficialHistoryBucketMigration legacy;
  legacy.completed_at = "t1";
  legacy.target_provider_id = "openai";
  legacy.codex_config_dir = "/home/u/.codex";
  ASSERT_TRUE(set_codex_legacy_official_history_bucket_migration(legacy).has_value());
  // Recording the same migration again replaces the entry: the stored one has "t2", not "t1".
  legacy.completed_at = "t2";
  ASSERT_TRUE(set_codex_legacy_official_history_bucket_migration(legacy).has_value());
  EXPECT_EQ(settings_snapshot().local_migrations->codex_legacy_official_history_bucket_v1, legacy);
  // The folder is compared as plain text, so a trailing slash, another letter case or a parent
  // folder does not match.
  for (const char* other : {"/home/u/.codex/", "/home/u/.Codex", "/home/u"}) {
    EXPECT_FALSE(codex_legacy_official_history_bucket_recorded(other)) << other;
  }
  EXPECT_TRUE(codex_legacy_official_history_bucket_recorded("/home/u/.codex"));

  CodexProviderTemplateMigration tpl;
  tpl.completed_at = "t";
  ASSERT_TRUE(set_codex_provider_template_migration(tpl).has_value());
  EXPECT_TRUE(settings_snapshot().local_migrations->codex_provider_template_v1.has_value());
}

// The marker is stored only if history is unified and migrating existing sessions is switched on.
// An unset migrate_existing counts as off, and so does a true one while unify_history is false.
TEST_F(SettingsStoreTest, UnifyMarkerIsStoredOnlyWhileBothSwitchesAreOn) {
  CodexOfficialHistoryUnifyMigration unify;
  unify.completed_at = "t";
  unify.target_provider_id = "custom";
  unify.codex_config_dir = "/c";
  struct Case {
    bool unify_history;
    std::optional<bool> migrate_existing;
    bool stored;
  };
  const Case cases[] = {
      {true, std::nullopt, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    AppSettings s;
    s.unify_codex_session_history = c.unify_history;
    s.unify_codex_migrate_existing = c.migrate_existing;
    // Replaces the whole record, so a marker stored by an earlier case cannot carry over.
    ASSERT_TRUE(update_settings(s).has_value());
    // The file must be gone before the call. Otherwise its presence afterwards would not show that
    // the setter saved.
    fs::remove(file());
    auto r = set_codex_official_history_unify_migration_if_enabled(unify);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.stored);
    EXPECT_TRUE(fs::exists(file())) << "the settings are saved either way";
    EXPECT_EQ(codex_official_history_unify_recorded("/c"), c.stored);
  }
  ASSERT_TRUE(clear_codex_official_history_unify_migration().has_value());
  EXPECT_FALSE(codex_official_history_unify_recorded("/c"));

  // A marker without a folder can be stored, but it matches no folder, not even an empty path.
  unify.codex_config_dir.reset();
  AppSettings on;
  on.unify_codex_session_history = true;
  on.unify_codex_migrate_existing = true;
  ASSERT_TRUE(update_settings(on).has_value());
  // The star reads the returned bool, so this requires that the marker was stored, not just that
  // the call succeeded.
  ASSERT_TRUE(*set_codex_official_history_unify_migration_if_enabled(unify));
  EXPECT_FALSE(codex_official_history_unify_recorded(""));
}

TEST_F(SettingsStoreTest, SyncWritersReplaceStatusesAndDropBlankTargets) {
  WebDavSyncStatus status;
  status.last_sync_at = 42;
  // A status for a target that is not set up is accepted without effect; it must not create a
  // target holding only a status.
  ASSERT_TRUE(set_s3_sync_status(status).has_value());
  EXPECT_FALSE(get_s3_sync_settings().has_value());

  S3SyncSettings s3;
  s3.region = " eu ";
  s3.bucket = "b";
  ASSERT_TRUE(set_s3_sync_settings(s3).has_value());
  ASSERT_TRUE(set_s3_sync_status(status).has_value());
  EXPECT_EQ(get_s3_sync_settings()->region, "eu");
  EXPECT_EQ(get_s3_sync_settings()->status.last_sync_at, std::optional<std::int64_t>(42));

  // Saving a blank target works like clearing it. The status stored before does not keep it alive,
  // and the key leaves the file.
  ASSERT_TRUE(set_s3_sync_settings(S3SyncSettings{}).has_value());
  EXPECT_FALSE(get_s3_sync_settings().has_value());
  EXPECT_FALSE(parse_json(read_file(file())).contains("s3Sync"));
}

// Needs no fixture, because the settings are passed in and no file is read.
TEST(QoderEdition, ExplicitEditionElseLanguageElseSystem) {
  struct Case {
    std::optional<QoderEdition> edition;
    std::optional<std::string> language;
    const char* lang_env;
    bool cn;
  };
  // The rows go down the order of precedence: the edition beats the language, and the language
  // beats the environment. "ZH_cn" shows that letter case does not matter there, while "z" and an
  // empty value do not count as Chinese.
  const Case cases[] = {
      {QoderEdition::Global, "zh", "zh_CN.UTF-8", false},
      {QoderEdition::Cn, "en", "en_US.UTF-8", true},
      {std::nullopt, "zh-TW", "en_US.UTF-8", true},
      {std::nullopt, "en", "zh_CN.UTF-8", false},
      {std::nullopt, std::nullopt, "ZH_cn", true},
      {std::nullopt, std::nullopt, "z", false},
      {std::nullopt, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    // LC_ALL and LC_MESSAGES rank above LANG in POSIX locales, so they are unset; otherwise the
    // machine's own locale could decide the result. The three objects last for one case each.
    tallowby::testing::ScopedEnv all("LC_ALL", std::nullopt);
    tallowby::testing::ScopedEnv messages("LC_MESSAGES", std::nullopt);
    tallowby::testing::ScopedEnv lang("LANG", std::string(c.lang_env));
    AppSettings s;
    s.qoder_edition = c.edition;
    s.language = c.language;
    EXPECT_EQ(qoder_edition_is_cn(s), c.cn) << c.lang_env;
  }
}

}  // namespace
}  // namespace tallowby::settings
