// The Antigravity, WorkBuddy and CodeBuddy account stores: their records and written forms,
// sealing of sign-in material at rest, and the load/quarantine/save rules they share; the one
// seal key across sessions with and without a keyring (a session without it never makes a second
// key while accounts need the first; a home left with two keys is resealed under one).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "platform/credential_store.hpp"
#include "platform/secret_store.hpp"
#include "services/accounts/account_protection.hpp"
#include "services/accounts/agy_account_store.hpp"
#include "services/accounts/codebuddy_account_store.hpp"
#include "services/accounts/workbuddy_account_store.hpp"

namespace tallowby::services::accounts {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class AccountKindStores : public ::testing::Test {
 protected:
  void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  std::shared_ptr<platform::FakeCredentialStore> keys =
      std::make_shared<platform::FakeCredentialStore>();
};

TEST_F(AccountKindStores, SealingRoundTripAndTamperDetection) {
  auto sealed = seal_text(*keys, "refresh-token-123");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(is_sealed_text(*sealed));
  EXPECT_EQ(sealed->find("refresh-token-123"), std::string::npos);
  EXPECT_EQ(*unseal_text(*keys, *sealed), "refresh-token-123");
  EXPECT_NE(*seal_text(*keys, "refresh-token-123"), *sealed);  // fresh nonce each time

  std::string tampered = *sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unseal_text(*keys, tampered));
  // Another user's key cannot open it.
  platform::FakeCredentialStore other;
  EXPECT_FALSE(unseal_text(other, *sealed));
  // Without a key store the seal fails instead of writing plain text.
  keys->fail_reads(true);
  EXPECT_FALSE(seal_text(*keys, "x"));
  keys->fail_reads(false);
}

TEST_F(AccountKindStores, KeyOfTheEarlierKeyFileIsAdoptedSoOldSealsStayReadable) {
  const fs::path old_file = home.path() / std::string(kLegacySealKeyFile);
  platform::FakeCredentialStore earlier;
  auto sealed = seal_text(earlier, "refresh-token-123");
  ASSERT_TRUE(sealed);
  write(old_file,
        "{\"account-store-seal-key\":\"" + *earlier.get(kAccountSealKeyName).value() + "\"}");

  ASSERT_TRUE(adopt_legacy_seal_key(*keys, old_file));
  EXPECT_EQ(*unseal_text(*keys, *sealed), "refresh-token-123");
  EXPECT_FALSE(fs::exists(old_file));

  // A store that has a key keeps it; the old file is left for a person to look at.
  platform::FakeCredentialStore other;
  ASSERT_TRUE(seal_text(other, "x"));
  const auto own_key = *other.get(kAccountSealKeyName).value();
  write(old_file, "{\"account-store-seal-key\":\"" + std::string(64, 'a') + "\"}");
  ASSERT_TRUE(adopt_legacy_seal_key(other, old_file));
  EXPECT_EQ(*other.get(kAccountSealKeyName).value(), own_key);
  EXPECT_TRUE(fs::exists(old_file));

  // No old file: nothing to do.
  fs::remove(old_file);
  platform::FakeCredentialStore fresh;
  EXPECT_TRUE(adopt_legacy_seal_key(fresh, old_file));
  EXPECT_FALSE(fresh.get(kAccountSealKeyName).value());
}

TEST_F(AccountKindStores, AgyStoreReadingRules) {
  const auto path = home.path() / agy_account::kStoreFileName;
  struct Case {
    const char* text;
    bool moved_aside;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"([])", false},
      {R"({"accounts":{"s":{"sub":"s","credential":null,"authenticated_at":1}}})", false},
      {R"({"accounts":{"s":{"sub":"s","authenticated_at":1}}})", true},
      {R"({"accounts":{"s":{"sub":"s","credential":{},"authenticated_at":1,"requires_reauth":null}}})",
       true},
      {R"({"accounts":{"s":{"sub":"s","credential":{},"authenticated_at":1,"last_quota":null}}})",
       false},
      {R"({"accounts":{"s":["s",null,null,{"token":{}},1]}})", false},
      {R"({"dismissed":["a","a"],"switch_incomplete":true})", false},
      {R"({"switch_incomplete":null})", true},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    auto loaded = agy_account::load_store(*keys, path);
    EXPECT_EQ(loaded.state, c.moved_aside ? StoreFileState::MovedAside : StoreFileState::Loaded)
        << c.text;
    fs::remove(path);
  }
  write(path, R"({"dismissed":["a","a"]})");
  auto loaded = agy_account::load_store(*keys, path);
  EXPECT_EQ(loaded.store.dismissed.size(), 2u);
  EXPECT_TRUE(loaded.store.dismissed_emails.empty());
  EXPECT_FALSE(loaded.store.switch_incomplete);
}

TEST_F(AccountKindStores, AgyStoreSavesSealedAndLoadsBack) {
  const auto path = home.path() / agy_account::kStoreFileName;
  write(
      path,
      R"({"version":7,"accounts":{"s1":{"sub":"s1","email":"a@b","credential":{"token":{"refresh_token":"RT-plain"}},"authenticated_at":5}}})");
  auto loaded = agy_account::load_store(*keys, path);
  ASSERT_EQ(loaded.state, StoreFileState::Loaded);
  ASSERT_TRUE(agy_account::save_store(*keys, path, loaded.state, loaded.store));
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string text = slurp(path);
  EXPECT_EQ(text.find("RT-plain"), std::string::npos);
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
  EXPECT_EQ(text.find("dismissed"), std::string::npos);
  EXPECT_NE(text.find("\"switch_incomplete\": false"), std::string::npos);

  auto back = agy_account::load_store(*keys, path);
  ASSERT_EQ(back.store.accounts.size(), 1u);
  EXPECT_EQ(back.store.accounts.at("s1"), loaded.store.accounts.at("s1"));

  // A credential that this user's key cannot open stays sealed and is written back unchanged.
  platform::FakeCredentialStore other;
  auto foreign = agy_account::load_store(other, path);
  EXPECT_FALSE(foreign.store.accounts.at("s1").credential.usable());
  ASSERT_TRUE(agy_account::save_store(other, path, foreign.state, foreign.store));
  EXPECT_EQ(agy_account::load_store(*keys, path).store.accounts.at("s1"),
            loaded.store.accounts.at("s1"));
}

TEST_F(AccountKindStores, AgyAccountLifecycle) {
  agy_account::StoreFile store;
  json::Value cred = *json::parse(R"({"token":{"access_token":"a"}})");
  EXPECT_TRUE(agy_account::take_in_signin(
      store, {"sub-123456789", std::nullopt, std::nullopt, cred}, false, 100));
  auto& a = store.accounts.at("sub-123456789");
  EXPECT_EQ(a.authenticated_at, 100);
  EXPECT_EQ(agy_account::account_label(a), "Google (sub-12)");
  a.requires_reauth = true;
  EXPECT_FALSE(agy_account::take_in_signin(
      store, {"sub-123456789", std::nullopt, std::nullopt, cred}, false, 200));
  EXPECT_TRUE(agy_account::take_in_signin(
      store, {"sub-123456789", "e@x", std::nullopt, *json::parse(R"({"token":{}})")}, false, 300));
  EXPECT_FALSE(store.accounts.at("sub-123456789").requires_reauth);
  EXPECT_EQ(store.accounts.at("sub-123456789").authenticated_at, 100);

  EXPECT_TRUE(agy_account::remove_account(store, "sub-123456789"));
  EXPECT_EQ(store.dismissed, std::vector<std::string>{"sub-123456789"});
  EXPECT_EQ(store.dismissed_emails.at("sub-123456789"), "e@x");
  store.dismissed.push_back("sub-123456789");
  // The current sign-in of a removed account is not taken back in behind the user's back.
  EXPECT_TRUE(agy_account::take_in_signin(store, {"sub-123456789", "new@x", std::nullopt, cred},
                                          false, 400));
  EXPECT_TRUE(store.accounts.empty());
  EXPECT_EQ(store.dismissed_emails.at("sub-123456789"), "new@x");
  EXPECT_TRUE(
      agy_account::take_in_signin(store, {"sub-123456789", std::nullopt, "Ann", cred}, true, 500));
  EXPECT_TRUE(store.dismissed.empty() && store.dismissed_emails.empty());
  auto managed = agy_account::to_managed_account(store.accounts.at("sub-123456789"),
                                                 std::string("sub-123456789"));
  EXPECT_EQ(managed.login, "Ann");
  EXPECT_TRUE(managed.is_default);
  EXPECT_EQ(managed.provider, "agy_oauth");
}

TEST_F(AccountKindStores, WorkBuddyStore) {
  const auto path = home.path() / workbuddy_account::kStoreFileName;
  struct Case {
    const char* account;
    bool moved_aside;
  };
  const Case cases[] = {
      {R"({"id":"u","bundle":{"info":"aQ=="},"added_at":1,"captured_at":2})", false},
      {R"({"id":"u","bundle":{"info":"aQ=="},"added_at":1,"captured_at":2,"expires_at":null})",
       false},
      {R"({"id":"u","added_at":1,"captured_at":2})", true},
      {R"({"id":"u","bundle":{"info":"aQ=="},"captured_at":2})", true},
      {R"({"id":"u","bundle":{"observations":{}},"added_at":1,"captured_at":2})", true},
      {R"({"id":"u","bundle":{"info":"aQ==","observations":null},"added_at":1,"captured_at":2})",
       true},
  };
  for (const auto& c : cases) {
    write(path, std::string(R"({"accounts":{"u":)") + c.account + "}}");
    auto loaded = workbuddy_account::load_store(*keys, path);
    EXPECT_EQ(loaded.state, c.moved_aside ? StoreFileState::MovedAside : StoreFileState::Loaded)
        << c.account;
    fs::remove(path);
  }

  write(path, R"({"dismissed":["b","a","b"]})");
  auto loaded = workbuddy_account::load_store(*keys, path);
  EXPECT_EQ(loaded.store.dismissed, (std::vector<std::string>{"a", "b"}));

  workbuddy_account::Capture cap;
  cap.id = "u1";
  cap.nickname = "Nick";
  cap.bundle = {"aW5mbw==", {{"workbuddy-desktop.info.x.observation.json", "b2Jz"}}, "a2V5"};
  workbuddy_account::store_capture(loaded.store, cap, 10);
  cap.nickname.reset();
  cap.plan = "pro";
  workbuddy_account::store_capture(loaded.store, cap, 20);
  const auto& acct = loaded.store.accounts.at("u1");
  EXPECT_EQ(acct.nickname, "Nick");
  EXPECT_EQ(acct.plan, "pro");
  EXPECT_EQ(acct.added_at, 10);
  EXPECT_EQ(acct.captured_at, 20);
  auto decoded = workbuddy_account::decode_bundle(*acct.bundle.plain);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->info, "info");
  EXPECT_EQ(decoded->keyblob, "key");

  loaded.store.dismissed.clear();
  ASSERT_TRUE(workbuddy_account::save_store(*keys, path, loaded.state, loaded.store));
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string text = slurp(path);
  EXPECT_EQ(text.find("aW5mbw=="), std::string::npos);
  EXPECT_EQ(text.find("dismissed"), std::string::npos);
  EXPECT_EQ(workbuddy_account::load_store(*keys, path).store, [&] {
    auto s = loaded.store;
    s.version = 1;
    return s;
  }());

  auto managed = workbuddy_account::to_managed_account(acct, std::nullopt);
  EXPECT_EQ(managed.login, "Nick");
  EXPECT_EQ(managed.account_kind, "pro");
  EXPECT_EQ(managed.github_domain, "workbuddy");

  auto broken = workbuddy_account::decode_bundle({"!!!", {}, std::nullopt});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display().rfind("WorkBuddy 账号副本已损坏: ", 0), 0u);
  EXPECT_FALSE(workbuddy_account::decode_bundle({"aQ==", {{"../evil", "aQ=="}}, std::nullopt}));
  EXPECT_TRUE(
      workbuddy_account::is_observation_file_name("workbuddy-desktop.info.1.observation.json"));
  EXPECT_FALSE(
      workbuddy_account::is_observation_file_name("workbuddy-desktop.info..observation.json"));
}

TEST_F(AccountKindStores, CodeBuddyStoreCaptures) {
  codebuddy_account::StoreFile store;
  codebuddy_account::Capture cap{"u1", std::nullopt, "", 99, "{\"token\":1}"};
  EXPECT_FALSE(codebuddy_account::apply_capture(store, cap, false, 5));
  EXPECT_TRUE(codebuddy_account::apply_capture(store, cap, true, 5));
  ASSERT_TRUE(store.accounts.contains("u1@"));
  EXPECT_FALSE(store.accounts.at("u1@").nickname);
  EXPECT_FALSE(codebuddy_account::apply_capture(store, cap, true, 6));
  cap.nickname = "N";
  EXPECT_TRUE(codebuddy_account::apply_capture(store, cap, false, 7));
  cap.nickname = "";
  cap.raw = "{\"token\":2}";
  cap.refresh_expires_at.reset();
  EXPECT_TRUE(codebuddy_account::apply_capture(store, cap, false, 8));
  const auto& a = store.accounts.at("u1@");
  EXPECT_EQ(a.nickname, "N");
  EXPECT_FALSE(a.refresh_expires_at);
  EXPECT_EQ(a.authenticated_at, 5);
  EXPECT_EQ(codebuddy_account::account_key("u", std::string("d.com")), "u@d.com");

  const auto path = home.path() / codebuddy_account::kStoreFileName;
  ASSERT_TRUE(codebuddy_account::save_store(*keys, path, StoreFileState::Missing, store));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp(path).find("token"), std::string::npos);
  EXPECT_EQ(codebuddy_account::load_store(*keys, path).store.accounts, store.accounts);
}

TEST_F(AccountKindStores, CodeBuddyLoginStash) {
  const auto path = home.path() / codebuddy_account::kStashFileName;
  ASSERT_TRUE(codebuddy_account::stash_login(*keys, path, "", 1));
  EXPECT_FALSE(fs::exists(path));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(codebuddy_account::stash_login(*keys, path, "login-" + std::to_string(i), 100 + i));
  }
  ASSERT_TRUE(codebuddy_account::stash_login(*keys, path, "login-5", 200));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp(path).find("login-"), std::string::npos);
  auto stash = codebuddy_account::load_stash(*keys, path);
  ASSERT_EQ(stash.store.entries.size(), 5u);
  EXPECT_EQ(stash.store.entries.front()["raw"], json::Value("login-1"));
  EXPECT_EQ(stash.store.entries.back()["saved_at"], json::Value(105));

  ASSERT_TRUE(codebuddy_account::stash_login(*keys, path, std::string("\xff\xfe", 2), 300));
  EXPECT_EQ(codebuddy_account::load_stash(*keys, path).store.entries.back()["raw_base64"],
            json::Value("//4="));

  // Entries of any shape are kept and never match; an empty object is an empty stash.
  write(path, R"({"entries":[1,"login-x",{"raw":5}],"other":true})");
  ASSERT_TRUE(codebuddy_account::stash_login(*keys, path, "login-x", 400));
  auto mixed = codebuddy_account::load_stash(*keys, path);
  EXPECT_EQ(mixed.store.entries.size(), 4u);
  EXPECT_EQ(slurp(path).find("other"), std::string::npos);
  write(path, "{}");
  EXPECT_EQ(codebuddy_account::load_stash(*keys, path).state, StoreFileState::Loaded);
}

TEST_F(AccountKindStores, UnreadableFilesAreNeitherMovedAsideNorOverwritten) {
  // A folder in the file's place cannot be read: it must stay, and no save may replace it.
  const auto agy = home.path() / agy_account::kStoreFileName;
  const auto stash = home.path() / codebuddy_account::kStashFileName;
  fs::create_directories(agy / "inner");
  fs::create_directories(stash / "inner");
  auto loaded = agy_account::load_store(*keys, agy);
  EXPECT_EQ(loaded.state, StoreFileState::Kept);
  EXPECT_FALSE(agy_account::save_store(*keys, agy, loaded.state, loaded.store));
  EXPECT_FALSE(codebuddy_account::stash_login(*keys, stash, "login", 1));
  EXPECT_TRUE(fs::is_directory(agy / "inner"));
  EXPECT_TRUE(fs::is_directory(stash / "inner"));
  for (const auto& e : fs::directory_iterator(home.path())) {
    EXPECT_EQ(e.path().filename().string().find(".unreadable-"), std::string::npos);
  }

  // A stash that does not parse is moved aside and started afresh with the new entry.
  fs::remove_all(stash);
  write(stash, "not json");
  ASSERT_TRUE(codebuddy_account::stash_login(*keys, stash, "login", 2));
  EXPECT_EQ(codebuddy_account::load_stash(*keys, stash).store.entries.size(), 1u);
}

// ---- The one seal key across sessions with and without a keyring ---------------------------

class AccountSealKey : public ::testing::Test {
 protected:
  // A session whose keyring answers (the fake stands in for the Secret Service).
  platform::KeyringCredentialStore with_keyring() {
    auto service = std::make_unique<platform::FakeCredentialStore>();
    for (const auto& [name, secret] : keyring_entries) {
      service->put(name, secret);
    }
    service->fail_reads(keyring_fails);
    keyring_fake = service.get();
    return platform::KeyringCredentialStore(std::move(service), credentials);
  }
  // Keeps what the session's keyring holds for the next session.
  void end_session() { keyring_entries = keyring_fake->entries(); }
  // A session without a session bus: the file alone.
  platform::FileCredentialStore without_keyring() { return platform::FileCredentialStore(credentials); }

  void write_accounts(const std::string& text) { std::ofstream(accounts, std::ios::binary) << text; }
  std::string account_file(const std::string& sealed) {
    return R"({"version":1,"accounts":{"a":{"raw":")" + sealed + R"("}}})";
  }

  tallowby::testing::TempDir dir;
  fs::path credentials = dir.path() / "credentials.json";
  fs::path accounts = dir.path() / "codebuddy_accounts.json";
  std::map<std::string, std::string> keyring_entries;
  bool keyring_fails = false;
  platform::FakeCredentialStore* keyring_fake = nullptr;
};

TEST_F(AccountSealKey, ASessionWithoutTheKeyringReportsTheAccountsLockedAndMakesNoSecondKey) {
  std::string first;
  {
    auto keys = with_keyring();
    first = *seal_text(keys, "first-account");
    write_accounts(account_file(first));
    end_session();
  }
  const std::string stored = slurp(accounts);
  for (const bool bus : {false, true}) {
    SCOPED_TRACE(bus ? "keyring locked" : "no session bus");
    keyring_fails = bus;
    auto session = with_keyring();
    auto file_only = without_keyring();
    platform::CredentialStore& keys = bus ? static_cast<platform::CredentialStore&>(session)
                                          : static_cast<platform::CredentialStore&>(file_only);
    auto sealed = seal_text(keys, "second-account");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().key, "accounts.sealKey.keyringUnavailable");
    EXPECT_NE(sealed.error().en.find("remove the locked accounts"), std::string::npos);
    EXPECT_NE(sealed.error().zh.find("已锁定"), std::string::npos);
    auto opened = unseal_text(keys, first);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().key, "accounts.sealKey.keyringUnavailable");
    auto lock = seal_key_lock(keys);
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ(slurp(accounts), stored);
    EXPECT_EQ(slurp(credentials).find("\"" + std::string(kAccountSealKeyName) + "\""),
              std::string::npos);
  }
  keyring_fails = false;
  auto keys = with_keyring();
  EXPECT_EQ(*unseal_text(keys, first), "first-account");
  EXPECT_EQ(*unseal_text(keys, *seal_text(keys, "second-account")), "second-account");
  EXPECT_FALSE(*seal_key_lock(keys));
}

TEST_F(AccountSealKey, AHomeWithTwoKeysOpensEveryRecordAndIsResealedUnderOne) {
  // Today's state after the sequence above in earlier versions: the first key in the keyring,
  // a second one in the file, and records under each, with no record of where the key lives.
  std::string under_file_key;
  {
    auto file = without_keyring();
    under_file_key = *seal_text(file, "sealed-with-the-file-key");
  }
  auto strip_home = [&] {
    platform::FileCredentialStore file(credentials);
    ASSERT_TRUE(file.remove(kAccountSealKeyHomeName));
  };
  strip_home();
  std::string under_keyring_key;
  {
    platform::FakeCredentialStore lone;
    under_keyring_key = *seal_text(lone, "sealed-with-the-keyring-key");
    keyring_entries[std::string(kAccountSealKeyName)] = *lone.get(kAccountSealKeyName).value();
  }
  write_accounts(R"({"version":1,"accounts":{"a":{"raw":")" + under_keyring_key +
                 R"("},"b":{"raw":")" + under_file_key + R"("}}})");
  std::ofstream(dir.path() / "codebuddy-login-stash.json")
      << R"({"entries":[{"raw":")" + under_file_key + R"(","saved_at":1}]})";

  auto keys = with_keyring();
  EXPECT_EQ(*unseal_text(keys, under_keyring_key), "sealed-with-the-keyring-key");
  EXPECT_EQ(*unseal_text(keys, under_file_key), "sealed-with-the-file-key");

  ASSERT_EQ(reseal_under_one_key(keys).value(), 2u);
  // The file's key is gone; the keyring's key alone opens everything, in every file.
  EXPECT_EQ(slurp(credentials).find("\"" + std::string(kAccountSealKeyName) + "\""),
            std::string::npos);
  EXPECT_EQ(slurp(accounts).find(under_file_key), std::string::npos);
  EXPECT_NE(slurp(accounts).find(under_keyring_key), std::string::npos);
  end_session();
  platform::FakeCredentialStore keyring_alone;
  keyring_alone.put(std::string(kAccountSealKeyName), keyring_entries[std::string(kAccountSealKeyName)]);
  std::size_t opened = 0;
  for (const auto& file : {accounts, dir.path() / "codebuddy-login-stash.json"}) {
    const std::string text = slurp(file);
    for (auto at = text.find(kSealedPrefix); at != std::string::npos;
         at = text.find(kSealedPrefix, at + 1)) {
      auto token = text.substr(at, text.find('"', at) - at);
      EXPECT_TRUE(unseal_text(keyring_alone, token)) << file;
      ++opened;
    }
  }
  EXPECT_EQ(opened, 3u);
  EXPECT_EQ(reseal_under_one_key(keys).value(), 0u);
}

TEST_F(AccountSealKey, RemovingTheLockedAccountsLetsANewKeyStartOver) {
  {
    auto keys = with_keyring();
    write_accounts(account_file(*seal_text(keys, "lost")));
    end_session();
  }
  auto file = without_keyring();
  ASSERT_FALSE(seal_text(file, "new"));
  // The keyring is gone for good: the user removes the locked account.
  write_accounts(R"({"version":1,"accounts":{}})");
  auto sealed = seal_text(file, "new");
  ASSERT_TRUE(sealed) << sealed.error().display();
  write_accounts(account_file(*sealed));
  EXPECT_EQ(*file.get(kAccountSealKeyHomeName).value(), kSealKeyInFile);
  // Later sessions keep using the key the file now holds, keyring or not.
  auto keys = with_keyring();
  EXPECT_EQ(*unseal_text(keys, *sealed), "new");
  EXPECT_EQ(*unseal_text(keys, *seal_text(keys, "newer")), "newer");
  EXPECT_EQ(*unseal_text(file, *seal_text(keys, "newest")), "newest");
}

TEST_F(AccountSealKey, AKeyOfAnEarlierVersionInTheFileMovesToTheKeyringAndIsRecorded) {
  std::string sealed;
  {
    auto file = without_keyring();
    sealed = *seal_text(file, "from-before-the-keyring");
    ASSERT_TRUE(file.remove(kAccountSealKeyHomeName));
  }
  auto keys = with_keyring();
  EXPECT_EQ(*unseal_text(keys, sealed), "from-before-the-keyring");
  EXPECT_TRUE(keyring_fake->entries().contains(std::string(kAccountSealKeyName)));
  platform::FileCredentialStore file(credentials);
  EXPECT_FALSE(file.get(kAccountSealKeyName).value());
  EXPECT_EQ(*file.get(kAccountSealKeyHomeName).value(), kSealKeyInKeyring);
}

}  // namespace
}  // namespace tallowby::services::accounts
