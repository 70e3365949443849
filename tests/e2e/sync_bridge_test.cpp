// WebDAV sync over the real program's bridge: one program saves its settings pointing at a
// loopback WebDAV store, tests the connection and uploads an encrypted snapshot; a second
// program in another home downloads it and lists the same providers. With automatic sync on, a
// change uploads by itself and the outcome reaches the interface as an event.

#include <gtest/gtest.h>
#include <signal.h>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"
#include "platform/spawn.hpp"
#include "private_keyring.hpp"
#include "services/sync/fake_storage.hpp"

namespace tallowby::e2e {
namespace {

// The WebDAV store runs inside the test process, and one or more real programs reach it over
// loopback through its origin URL. start launches a program in a home named under root_, settings
// builds the form that the sync commands take, and call sends a command to whichever program's
// bridge it is given. Tests then check the reply text, the files in the store and what the program
// keeps on its own disk. Starting again under the same name reuses the same home, which is how a
// restart is played out, while a new name acts as another machine.
class SyncBridge : public ::testing::Test {
 protected:
  // The login and the /dav/ folder match what settings puts in its form, so the two must be
  // changed together.
  SyncBridge() { dav_.require_basic("me", "pw"); dav_.add_dir("/dav/"); }

  // The caller owns program and env, so the program lives as long as the test's local variable.
  // The function returns a value, which rules out ASSERT; a failed start is recorded and an empty
  // BridgeInfo comes back.
  BridgeInfo start(std::unique_ptr<Program>& program, ProgramEnv& env, const std::string& name) {
    env = private_program_env(root_.path() / name);
    auto b = start_headless(program, env, root_.path(), name, kWait);
    EXPECT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << program->stderr_text();
    return b.value_or(BridgeInfo{});
  }
  // Automatic sync is off here, so uploads wait for a command unless a test switches it on. Both
  // programs get the same encryption key, which lets the second read what the first uploaded.
  json::Value settings(std::string password) const {
    return {{"enabled", true},          {"autoSync", false},
            {"baseUrl", dav_.origin() + "/dav/"}, {"username", "me"},
            {"password", std::move(password)},    {"remoteRoot", "tallowby-sync"},
            {"profile", "default"},     {"encryptionKey", "bridge key"}};
  }
  static HttpReply call(const BridgeInfo& b, const std::string& command, const json::Value& body) {
    return invoke(b, command, json::dump_compact(body));
  }

  // dav_ is built on rt_, so rt_ must be declared before it and is destroyed after it.
  TempDir root_;
  runtime::Runtime rt_{1, 1};
  services::sync::testing::FakeStore dav_{rt_};
};

TEST_F(SyncBridge, UploadOnOneProgramDownloadOnAnother) {
  std::unique_ptr<Program> a_prog;
  ProgramEnv a_env;
  const BridgeInfo a = start(a_prog, a_env, "a");
  const json::Value card{{"id", "synced"},
                         {"name", "Synced card"},
                         {"settingsConfig", {{"env", {{"ANTHROPIC_BASE_URL", "https://x.example"}}}}}};
  ASSERT_EQ(call(a, "add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}})
                .body,
            "true");
  const HttpReply saved = call(a, "webdav_sync_save_settings", {{"settings", settings("pw")}});
  ASSERT_EQ(saved.body, R"({"success":true})");
  // The form never shows the password: an empty one keeps it for the same server.
  const HttpReply tested = call(a, "webdav_test_connection", {{"settings", settings("")}});
  ASSERT_EQ(tested.body, R"({"success":true,"message":"WebDAV connection ok"})");
  const HttpReply up = call(a, "webdav_sync_upload", {{"allowPlaintextOverwrite", false}});
  ASSERT_EQ(up.body, R"({"status":"uploaded"})");

  // The path joins the remoteRoot and profile values from settings around the layout folders, so
  // changing either value there moves these files.
  const std::string dir = "/dav/tallowby-sync/v2/db-v6/default/";
  ASSERT_TRUE(dav_.file(dir + "manifest.json"));
  ASSERT_TRUE(dav_.file(dir + "skills.zip"));
  // A missing file turns into an empty string and fails the check. The prefix shows that the dump
  // went up encrypted and not as readable SQL.
  EXPECT_TRUE(dav_.file(dir + "db.sql").value_or("").starts_with("TALLOWBY ENC v2"));
  const std::string stored = read_file(a_env.app_dir() / "settings.json");
  // The quotes are part of the search because the bare letters pw could turn up inside some other
  // word.
  EXPECT_EQ(stored.find("\"pw\""), std::string::npos);
  EXPECT_EQ(stored.find("bridge key"), std::string::npos);
  const HttpReply shown = call(a, "get_settings", json::Value::object());
  EXPECT_EQ(shown.body.find("\"pw\""), std::string::npos) << shown.body;

  std::unique_ptr<Program> b_prog;
  ProgramEnv b_env;
  const BridgeInfo b = start(b_prog, b_env, "b");
  // The second program has its own home, so the first one's sync settings must not be visible to
  // it.
  EXPECT_EQ(call(b, "webdav_sync_download", json::Value::object()).body,
            "\"未配置 WebDAV 同步 (WebDAV sync is not configured.)\"");
  ASSERT_EQ(call(b, "webdav_sync_save_settings", {{"settings", settings("pw")}}).body,
            R"({"success":true})");
  const HttpReply info = call(b, "webdav_sync_fetch_remote_info", json::Value::object());
  // "matched" means that the key given to this program fits the snapshot in the store, checked
  // before anything is downloaded.
  EXPECT_NE(info.body.find(R"("encryptionStatus":"matched")"), std::string::npos) << info.body;
  const HttpReply down = call(b, "webdav_sync_download", json::Value::object());
  const json::Value got = json::Value::parse(down.body);
  ASSERT_EQ(got.value("status", ""), "downloaded") << down.body;
  EXPECT_EQ(got.value("sourceLayout", ""), "current");
  // Both programs are still running, so their whole provider lists can be compared as text, not
  // just the one card.
  EXPECT_EQ(call(b, "get_providers", {{"app", "claude"}}).body,
            call(a, "get_providers", {{"app", "claude"}}).body);
  EXPECT_EQ(call(b, "webdav_sync_clear_settings", json::Value::object()).body,
            R"({"success":true})");
  // After clearing, upload gives the same answer as a program that was never configured.
  EXPECT_EQ(call(b, "webdav_sync_upload", {{"allowPlaintextOverwrite", false}}).body,
            "\"未配置 WebDAV 同步 (WebDAV sync is not configured.)\"");
}

// The program's secret `name` in the Secret Service, "" when there is none.
std::string keyring_secret(const std::string& name) {
  // secret-tool prints the secret that has this target attribute and exits with a non-zero status
  // when it finds none, so its output counts only when the status is 0.
  auto out = platform::run_captured({.program = "/usr/bin/secret-tool",
                                     .args = {"lookup", "target", name},
                                     .timeout = std::chrono::seconds(20)});
  return out && out->status == 0 ? out->stdout_text : std::string();
}

// Marks the inner run of the test below: while it is unset the test starts itself again in a
// private keyring, and once it is set the real steps run.
constexpr const char* kKeyringChild = "TALLOWBY_SYNC_KEYRING_CHILD";

// With a Secret Service on the session bus the sync password is kept there, never in the
// program's files; a password an earlier run left in credentials.json still serves and moves.
TEST_F(SyncBridge, SecretsGoToTheSecretServiceAndEarlierFileSecretsMoveThere) {
  // The outer run does nothing but start the inner one and report its result. The string must
  // equal this test's full name, so renaming the test means changing it here too.
  if (::getenv(kKeyringChild) == nullptr) {
    tallowby::testing::expect_passes_in_private_keyring(
        "SyncBridge.SecretsGoToTheSecretServiceAndEarlierFileSecretsMoveThere", kKeyringChild,
        std::chrono::seconds(240));
    return;
  }
  std::unique_ptr<Program> prog;
  ProgramEnv env;
  const fs::path credentials =
      root_.path() / "k" / "home" / ".quillmark-tallowby" / "credentials.json";
  {
    const BridgeInfo a = start(prog, env, "k");
    ASSERT_EQ(call(a, "webdav_sync_save_settings", {{"settings", settings("pw")}}).body,
              R"({"success":true})");
    EXPECT_EQ(keyring_secret("webdavSync.password"), "pw");
    EXPECT_EQ(read_file(credentials).find("\"pw\""), std::string::npos);
    EXPECT_EQ(read_file(env.app_dir() / "settings.json").find("\"pw\""), std::string::npos);
    // The program has to be gone before its credentials are edited, since the next start uses the
    // same home.
    prog->signal(SIGTERM);
    ASSERT_TRUE(prog->wait(std::chrono::seconds(20)));
  }
  // As a run without a Secret Service leaves it: the password in the 0600 file only.
  auto cleared = platform::run_captured({.program = "/usr/bin/secret-tool",
                                         .args = {"clear", "target", "webdavSync.password"},
                                         .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(cleared && cleared->status == 0);
  // Without this check, a secret left over from the first run could make the later lookup pass
  // even if nothing had been moved.
  ASSERT_EQ(keyring_secret("webdavSync.password"), "");
  write_file(credentials, R"({"webdavSync.password": "pw"})");
  // The mode is set outright, since the one the file was created with depends on the umask.
  fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  // The old file describes a program that has exited; with it gone, a bridge.json found later must
  // come from the new run.
  fs::remove(env.app_dir() / "bridge.json");

  const BridgeInfo b = start(prog, env, "k");
  // The form's password is empty and the keyring was just emptied, so the login can succeed only
  // with the password from credentials.json.
  EXPECT_EQ(call(b, "webdav_test_connection", {{"settings", settings("")}}).body,
            R"({"success":true,"message":"WebDAV connection ok"})");
  EXPECT_EQ(keyring_secret("webdavSync.password"), "pw");
  EXPECT_EQ(read_file(credentials).find("\"pw\""), std::string::npos);
}

TEST_F(SyncBridge, AutomaticUploadsAreAnnouncedOnTheEventStream) {
  std::unique_ptr<Program> prog;
  ProgramEnv env;
  const BridgeInfo a = start(prog, env, "auto");
  EventStream events(a);
  // The stream must be open before automatic sync is switched on, or an early event could be
  // missed.
  ASSERT_TRUE(events.wait_open(kWait));
  json::Value form = settings("pw");
  form["autoSync"] = true;
  ASSERT_EQ(call(a, "webdav_sync_save_settings", {{"settings", form}}).body, R"({"success":true})");
  const json::Value card{{"id", "auto-1"}, {"name", "Auto"}, {"settingsConfig", {{"env", {}}}}};
  // Adding a card is the change that sets off the upload; no upload command is sent in this test.
  ASSERT_EQ(call(a, "add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}})
                .body,
            "true");
  ASSERT_TRUE(events.wait_text(R"({"source":"auto","status":"success"})", kWait))
      << prog->stderr_text();
  // Polling makes the check independent of whether the event or the manifest becomes visible
  // first.
  EXPECT_TRUE(eventually([&] {
    return dav_.file("/dav/tallowby-sync/v2/db-v6/default/manifest.json").has_value();
  }));

  // A password the server refuses: the automatic run's failure is announced with its text.
  form["password"] = "wrong";
  // passwordTouched goes with a password that was really edited, so the wrong one replaces the
  // stored one.
  ASSERT_EQ(call(a, "webdav_sync_save_settings", {{"settings", form}, {"passwordTouched", true}})
                .body,
            R"({"success":true})");
  json::Value second = card;
  // A new id makes this a second card, and so a fresh change to upload.
  second["id"] = "auto-2";
  ASSERT_EQ(call(a, "add_provider", {{"app", "claude"}, {"provider", second}, {"addToLive", false}})
                .body,
            "true");
  // The search text stops where the error message begins, since its wording may vary; 401, the
  // HTTP status for a refused login, is looked for separately.
  ASSERT_TRUE(events.wait_text(R"({"source":"auto","status":"error","error":")", kWait));
  EXPECT_TRUE(events.wait_text("401", kWait));
}

}  // namespace
}  // namespace tallowby::e2e
