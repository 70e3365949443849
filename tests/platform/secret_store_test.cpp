#include "platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/scoped_temp_home.hpp"
#include "platform/spawn.hpp"

namespace tallowby::platform {
namespace {

// What every backend must answer alike.
void expect_credential_rules(CredentialStore& store) {
  EXPECT_EQ(*read_credential(store, "tallowby-test/never"), std::nullopt);
  EXPECT_TRUE(delete_credential(store, "tallowby-test/never"));

  ASSERT_TRUE(write_credential(store, "tallowby-test/a", "alice", "first"));
  ASSERT_TRUE(write_credential(store, "tallowby-test/a", "bob", "second"));
  EXPECT_EQ(*read_credential(store, "tallowby-test/a"), "second");

  ASSERT_TRUE(write_credential(store, "tallowby-test/empty", "u", ""));
  EXPECT_EQ(*read_credential(store, "tallowby-test/empty"), std::nullopt);

  ASSERT_TRUE(delete_credential(store, "tallowby-test/a"));
  EXPECT_EQ(*read_credential(store, "tallowby-test/a"), std::nullopt);
  EXPECT_TRUE(delete_credential(store, "tallowby-test/empty"));
}

TEST(SecretStore, WithoutASessionBusTheFileKeepsTheSecrets) {
  tallowby::testing::TempDir dir;
  tallowby::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const auto file = dir.path() / "secrets.json";
  auto store = open_credential_store(file);
  ASSERT_NE(dynamic_cast<FileCredentialStore*>(store.get()), nullptr);
  expect_credential_rules(*store);
  ASSERT_TRUE(write_credential(*store, "kept", "u", "v"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SecretStore, ASecretThatIsNotUtf8IsAnError) {
  FakeCredentialStore store;
  store.put("bad", std::string("\xff\xfe", 2));
  auto r = read_credential(store, "bad");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("utf-8"), std::string::npos) << r.error().display();
}

// Starts this test again inside a private session bus with a keyring of its own; there, the
// second run checks the rules on the Secret Service.
TEST(SecretStore, SecretServiceInAPrivateSession) {
  if (::getenv("TALLOWBY_SECRET_SERVICE_CHILD") != nullptr) {
    auto store = SecretServiceCredentialStore::connect();
    ASSERT_NE(store, nullptr) << "no Secret Service in the private session";
    expect_credential_rules(*store);
    auto opened = open_credential_store("/nonexistent/never-written.json");
    EXPECT_NE(dynamic_cast<SecretServiceCredentialStore*>(opened.get()), nullptr);
    return;
  }
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0 ||
      ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed: the Secret "
                    "Service backend is not tested on this machine (the file fallback is)";
  }
  tallowby::testing::TempDir home;
  const auto runtime_dir = home.path() / "run";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A login keyring of its own in the temp home, made and unlocked with a password (an empty
  // one would make the daemon ask through a prompter, which needs a display).
  const std::string script =
      "printf 'tallowby-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
      "2>&1; "
      "exec \"$0\" --gtest_filter=SecretStore.SecretServiceInAPrivateSession";
  auto out = run_captured({.program = "/usr/bin/dbus-run-session",
                           .args = {"--", "/bin/sh", "-c", script, self},
                           .env = {{"HOME", home.path().string()},
                                   {"XDG_DATA_HOME", (home.path() / "data").string()},
                                   {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                   {"XDG_RUNTIME_DIR", runtime_dir.string()},
                                   {"TALLOWBY_SECRET_SERVICE_CHILD", "1"}},
                           .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status, 0) << out->stdout_text << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
  EXPECT_EQ(out->stdout_text.find("SKIPPED"), std::string::npos) << out->stdout_text;
}

}  // namespace
}  // namespace tallowby::platform
