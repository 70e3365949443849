/*
 * Puts the file store and the Secret Service store through the same credential rules, then checks
 * how secrets move from the first to the second. The Secret Service part needs a bus and a
 * keyring, so its test starts this program again in a private session and judges that run by its
 * exit status and output.
 */
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/scoped_temp_home.hpp"
#include "platform/spawn.hpp"
#include "private_keyring.hpp"

namespace tallowby::platform {
namespace {

// What every backend must answer alike.
void expect_credential_rules(CredentialStore& store) {
  // The result holds either an error or an optional: a missing secret is a success with nullopt,
  // and deleting it succeeds too.
  EXPECT_EQ(*read_credential(store, "tallowby-test/never"), std::nullopt);
  EXPECT_TRUE(delete_credential(store, "tallowby-test/never"));

  ASSERT_TRUE(write_credential(store, "tallowby-test/a", "alice", "first"));
  // Another user name under the same target must replace the secret, not add a second one.
  ASSERT_TRUE(write_credential(store, "tallowby-test/a", "bob", "second"));
  EXPECT_EQ(*read_credential(store, "tallowby-test/a"), "second");

  // An empty secret can be written but reads back as absent.
  ASSERT_TRUE(write_credential(store, "tallowby-test/empty", "u", ""));
  EXPECT_EQ(*read_credential(store, "tallowby-test/empty"), std::nullopt);

  ASSERT_TRUE(delete_credential(store, "tallowby-test/a"));
  EXPECT_EQ(*read_credential(store, "tallowby-test/a"), std::nullopt);
  EXPECT_TRUE(delete_credential(store, "tallowby-test/empty"));
}

TEST(SecretStore, WithoutASessionBusTheFileKeepsTheSecrets) {
  tallowby::testing::TempDir dir;
  // Comes before the store is opened, because the backend is chosen there.
  tallowby::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const auto file = dir.path() / "secrets.json";
  auto store = open_credential_store(file);
  ASSERT_NE(dynamic_cast<FileCredentialStore*>(store.get()), nullptr);
  EXPECT_FALSE(uses_secret_service(*store));
  expect_credential_rules(*store);
  ASSERT_TRUE(write_credential(*store, "kept", "u", "v"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the file.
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
  // The inner run ends inside this branch; without it, each run would start another.
  if (::getenv("TALLOWBY_SECRET_SERVICE_CHILD") != nullptr) {
    auto store = SecretServiceCredentialStore::connect();
    ASSERT_NE(store, nullptr) << "no Secret Service in the private session";
    expect_credential_rules(*store);
    auto opened = open_credential_store("/nonexistent/never-written.json");
    EXPECT_TRUE(uses_secret_service(*opened));
    expect_credential_rules(*opened);

    // What an earlier run without a Secret Service kept in the file goes on working, and moves.
    tallowby::testing::TempDir dir;
    const auto file = dir.path() / "credentials.json";
    // Works on the file directly, so it shows what the combined store leaves there.
    FileCredentialStore earlier(file);
    ASSERT_TRUE(earlier.set("tallowby-test/old", "kept"));
    ASSERT_TRUE(earlier.set("tallowby-test/replaced", "before"));
    ASSERT_TRUE(earlier.set("tallowby-test/removed", "gone"));
    auto both = open_credential_store(file);
    ASSERT_TRUE(uses_secret_service(*both));
    // Reading is enough to move a secret: it is then gone from the file, and the separate service
    // connection finds it.
    EXPECT_EQ(*read_credential(*both, "tallowby-test/old"), "kept");
    EXPECT_EQ(*earlier.get("tallowby-test/old"), std::nullopt);
    EXPECT_EQ(*read_credential(*store, "tallowby-test/old"), "kept");
    ASSERT_TRUE(write_credential(*both, "tallowby-test/replaced", "u", "after"));
    // A write must also clear the file's copy, or the replaced value would live on there.
    EXPECT_EQ(*earlier.get("tallowby-test/replaced"), std::nullopt);
    EXPECT_EQ(*read_credential(*both, "tallowby-test/replaced"), "after");
    ASSERT_TRUE(delete_credential(*both, "tallowby-test/removed"));
    EXPECT_EQ(*read_credential(*both, "tallowby-test/removed"), std::nullopt);
    for (const char* name : {"tallowby-test/old", "tallowby-test/replaced"}) {
      EXPECT_TRUE(delete_credential(*both, name));
    }
    return;
  }
  if (auto missing = tallowby::testing::missing_keyring_tool(false)) {
    GTEST_SKIP() << *missing << " is not installed: the Secret Service backend is not tested on "
                                "this machine (the file fallback is)";
  }
  auto out = tallowby::testing::run_in_private_keyring(
      "SecretStore.SecretServiceInAPrivateSession", "TALLOWBY_SECRET_SERVICE_CHILD",
      std::chrono::seconds(120));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status, 0) << out->stdout_text << out->stderr_text;
  // Status 0 alone proves little: a filter that matches no test, or a skipped test, also exits
  // with 0.
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
  EXPECT_EQ(out->stdout_text.find("SKIPPED"), std::string::npos) << out->stdout_text;
}

}  // namespace
}  // namespace tallowby::platform
