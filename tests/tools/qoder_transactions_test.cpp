// The saved Qoder logins and the live-login transactions: the owner-only catalogue, the
// credential lock folder, the machine-identity check and the compare-and-set with its undo.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "tools/qoder/qoder_accounts.hpp"

namespace tallowby::tools::qoder {
namespace {

namespace fs = std::filesystem;

class QoderTransactionsTest : public ::testing::Test {
 protected:
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const fs::path& p) { return core::fs::read_file_bytes(p).value_or("<none>"); }

  tallowby::testing::ScopedEnv env_{"QODER_ENV", std::nullopt};
  tallowby::testing::ScopedEnv cn_env_{"QODERCN_ENV", std::nullopt};
  tallowby::testing::TempDir dir_;
  fs::path config_ = dir_.path() / ".qoder";
  fs::path auth_ = config_ / ".auth";
  const QoderCredential alice_{"machine-1", "blob-alice"};
  const QoderCredential bob_{"machine-1", "blob-bob"};
};

TEST_F(QoderTransactionsTest, CatalogIsWrittenOwnerOnlyWithSortedScopes) {
  const fs::path file = dir_.path() / "qoder_accounts.json";
  auto empty = load_qoder_account_catalog(file);
  ASSERT_TRUE(empty);
  json::Value catalog = *empty;
  catalog["scopes"]["zz"] = json::Value::array();
  catalog["scopes"]["aa"] =
      json::parse(
          R"([{"id":"1","profile":{"username":null,"email":"a@x.test","plan":null,"organizationId":null},)"
          R"("credential":{"machineId":"m","encryptedUser":"u"}}])")
          .value();
  catalog["active"] = json::Value::object();
  ASSERT_TRUE(save_qoder_account_catalog(file, catalog));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = read(file);
  EXPECT_LT(text.find("\"aa\""), text.find("\"zz\""));
  EXPECT_EQ(text.find("active"), std::string::npos);
  auto loaded = load_qoder_account_catalog(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["scopes"]["aa"][0]["credential"]["encryptedUser"], "u");

  write(file, R"({"scopes":{},"scopes":{}})");
  EXPECT_EQ(load_qoder_account_catalog(file).error().display(),
            "Qoder account catalog is invalid; the existing file was preserved");
}

TEST_F(QoderTransactionsTest, AnExistingLockFolderIsBusyAtOnce) {
  fs::create_directories(auth_ / ".credential-transaction.lock");
  auto swapped = swap_qoder_live_credential(config_, false, std::nullopt, alice_);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().display(),
            "Another Qoder process is updating this login. Refresh and retry");
  EXPECT_FALSE(fs::exists(auth_ / "user"));
  fs::remove(auth_ / ".credential-transaction.lock");
  {
    auto held = lock_qoder_credentials(config_);
    ASSERT_TRUE(held);
    EXPECT_FALSE(lock_qoder_credentials(config_));
  }
  EXPECT_TRUE(lock_qoder_credentials(config_));
}

TEST_F(QoderTransactionsTest, SwapWritesOnlyOverTheExpectedLogin) {
  const mode_t saved = ::umask(0);
  ASSERT_TRUE(swap_qoder_live_credential(config_, false, std::nullopt, alice_));
  ::umask(saved);
  // The sign-in's folder is made owner-only whatever the umask.
  EXPECT_EQ(fs::status(auth_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read(auth_ / "machine_id"), "machine-1");
  EXPECT_EQ(read(auth_ / "user"), "blob-alice");
  // Changed outside: the program still believes nobody is signed in.
  auto refused = swap_qoder_live_credential(config_, false, std::nullopt, bob_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Qoder login changed outside Tallowby. Refresh and retry");
  EXPECT_EQ(read(auth_ / "user"), "blob-alice");
  ASSERT_TRUE(swap_qoder_live_credential(config_, false, alice_, bob_));
  EXPECT_EQ(read(auth_ / "user"), "blob-bob");
  auto foreign = swap_qoder_live_credential(config_, false, bob_, QoderCredential{" other ", "x"});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(),
            "This account belongs to a different Qoder machine identity. Add the account again");
  ASSERT_TRUE(
      swap_qoder_live_credential(config_, false, bob_, QoderCredential{" machine-1\n", "c"}));
  ASSERT_TRUE(
      swap_qoder_live_credential(config_, false, QoderCredential{"machine-1", "c"}, std::nullopt));
  EXPECT_FALSE(fs::exists(auth_ / "user"));
  EXPECT_FALSE(fs::exists(auth_ / ".credential-transaction.lock"));
}

TEST_F(QoderTransactionsTest, AFailedUserWriteRemovesTheMachineIdItMade) {
  fs::create_directories(auth_);
  // A user file that cannot be replaced: its link points at a name too long for a temp file.
  fs::create_symlink(auth_ / std::string(250, 'x'), auth_ / "user");
  auto failed = swap_qoder_live_credential(config_, false, std::nullopt, alice_);
  ASSERT_FALSE(failed);
  // It got as far as the write: the live login read as signed out.
  EXPECT_EQ(read_qoder_live_credential(config_, false).value(), std::nullopt);
  EXPECT_NE(failed.error().display().find(std::string(250, 'x')), std::string::npos)
      << failed.error().display();
  EXPECT_FALSE(fs::exists(auth_ / "machine_id"));
}

TEST_F(QoderTransactionsTest, TheTestEnvironmentUsesItsOwnUserFile) {
  tallowby::testing::ScopedEnv test_env{"QODER_ENV", std::string("test")};
  ASSERT_TRUE(swap_qoder_live_credential(config_, false, std::nullopt, alice_));
  EXPECT_EQ(read(auth_ / "user.test"), "blob-alice");
  EXPECT_FALSE(fs::exists(auth_ / "user"));
  const std::string test_scope = qoder_scope_key(false, config_);
  tallowby::testing::ScopedEnv prod_env{"QODER_ENV", std::nullopt};
  EXPECT_NE(qoder_scope_key(false, config_), test_scope);
}

}  // namespace
}  // namespace tallowby::tools::qoder

namespace tallowby::tools::qoder {
namespace {

json::Value catalog_with(std::string_view accounts) {
  return json::parse(std::string(R"({"scopes":{"s":)") + std::string(accounts) + "}}").value();
}

std::string saved(std::string_view id, std::string_view email, std::string_view user) {
  return fmt::format(
      R"({{"id":"{}","profile":{{"username":null,"email":"{}","plan":null,"organizationId":null}},)"
      R"("credential":{{"machineId":"m","encryptedUser":"{}"}}}})",
      id, email, user);
}

TEST(QoderCatalogEdits, MatchingFollowsTheRulesInOrder) {
  const QoderProfile ann{std::nullopt, "ann@x.test", "pro", std::nullopt};
  // Same credential: the profile is refreshed.
  json::Value c = catalog_with("[" + saved("a", "old@x.test", "u1") + "]");
  EXPECT_EQ(match_qoder_account(c, "s", {"m", "u1"}, ann, std::nullopt), "a");
  EXPECT_EQ(c["scopes"]["s"][0]["profile"]["email"], "ann@x.test");
  // One account with the identity: the refreshed login is stored into it.
  c = catalog_with("[" + saved("a", "ann@x.test", "u1") + "]");
  EXPECT_EQ(match_qoder_account(c, "s", {"m", "u2"}, ann, std::nullopt), "a");
  EXPECT_EQ(c["scopes"]["s"][0]["credential"]["encryptedUser"], "u2");
  // Two with the same email: no answer, so the upsert adds a third.
  c = catalog_with("[" + saved("a", "ann@x.test", "u1") + "," + saved("b", "ann@x.test", "u2") +
                   "]");
  EXPECT_EQ(match_qoder_account(c, "s", {"m", "u3"}, ann, std::nullopt), std::nullopt);
  // ...unless the previous login names one of them.
  EXPECT_EQ(match_qoder_account(c, "s", {"m", "u3"}, ann, QoderCredential{"m", "u2"}), "b");
  const std::string added = upsert_qoder_account(c, "s", {"m", "u9"}, ann, std::nullopt);
  EXPECT_EQ(added.size(), 36u);
  EXPECT_EQ(c["scopes"]["s"].size(), 3u);
}

TEST(QoderCatalogEdits, RemovingTheActiveAccountClearsActive) {
  json::Value c =
      catalog_with("[" + saved("a", "a@x.test", "u1") + "," + saved("b", "b@x.test", "u2") + "]");
  set_active_qoder_account(c, "s", "a");
  ASSERT_TRUE(remove_qoder_account(c, "s", "b"));
  EXPECT_EQ(c["active"]["s"], "a");
  ASSERT_TRUE(remove_qoder_account(c, "s", "a"));
  EXPECT_FALSE(c["active"].contains("s"));
  EXPECT_TRUE(c["scopes"]["s"].empty());
  EXPECT_EQ(remove_qoder_account(c, "other", "a").error().display(),
            "Qoder account no longer exists. Refresh the account list");
}

TEST(QoderCatalogEdits, ReloginReplacesOnlyAnUnchangedTarget) {
  const QoderProfile bob{std::nullopt, "b@x.test", std::nullopt, std::nullopt};
  json::Value c =
      catalog_with("[" + saved("a", "a@x.test", "u1") + "," + saved("b", "b@x.test", "u2") + "]");
  EXPECT_EQ(
      replace_qoder_account_login(c, "s", "a", {"m", "stale"}, {"m", "n"}, {}).error().display(),
      "This Qoder account changed during sign-in. Refresh the account list and retry");
  EXPECT_EQ(
      replace_qoder_account_login(c, "s", "a", {"m", "u1"}, {"m", "n"}, bob).error().display(),
      "This Qoder account is already saved. Use the existing account instead");
  ASSERT_TRUE(replace_qoder_account_login(c, "s", "a", {"m", "u1"}, {"m", "n"}, {}));
  EXPECT_EQ(c["scopes"]["s"][0]["credential"]["encryptedUser"], "n");
}

TEST_F(QoderTransactionsTest, ReloginCommitPutsTheLiveLoginBackWhenTheSaveFails) {
  ASSERT_TRUE(swap_qoder_live_credential(config_, false, std::nullopt, alice_));
  const json::Value catalog = json::parse(R"({"scopes":{}})").value();
  // The catalogue cannot be written: its path is a folder.
  const fs::path blocked = dir_.path() / "blocked";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(commit_qoder_relogin(blocked, catalog, config_, false, alice_, bob_, true));
  EXPECT_EQ(read(auth_ / "user"), "blob-alice");
  // Changed outside while the target was live: refused, nothing written.
  EXPECT_EQ(
      commit_qoder_relogin(dir_.path() / "c.json", catalog, config_, false, bob_, alice_, true)
          .error()
          .display(),
      "Qoder login changed outside Tallowby. Refresh and retry");
  EXPECT_FALSE(fs::exists(dir_.path() / "c.json"));
  ASSERT_TRUE(
      commit_qoder_relogin(dir_.path() / "c.json", catalog, config_, false, alice_, bob_, true));
  EXPECT_EQ(read(auth_ / "user"), "blob-bob");
}

}  // namespace
}  // namespace tallowby::tools::qoder
