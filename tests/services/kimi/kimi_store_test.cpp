// kimi_accounts.json: the shared loader's rule for damaged and unreadable files, `version` kept
// as read, the dismissal rules of the primary account, and the written form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "services/accounts/kimi/store.hpp"

namespace tallowby::services::accounts::kimi {
namespace {

namespace fs = std::filesystem;

class KimiStoreTest : public ::testing::Test {
 protected:
  void write(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() const { return *core::fs::read_file_bytes(path_); }
  // Finds the copies that the loader sets aside. The directory is read in no particular order,
  // which is fine as the tests expect one copy or none.
  std::vector<fs::path> aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with("kimi_accounts.json.unreadable-")) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // Declared before path_, which is built from it.
  tallowby::testing::TempDir dir_;
  fs::path path_ = dir_.path() / "kimi_accounts.json";
};

TEST_F(KimiStoreTest, DamagedFileIsMovedAsideBeforeAChangeWritesANewOne) {
  // The closing brace is missing, so the text is not valid JSON although most of it could be read.
  write(R"({"version": 1, "accounts": {"a": {"user_id": "u1"}}, "dismissed": ["x")");
  ASSERT_TRUE(dismiss_kimi_account(path_, "managed:kimi-code"));
  const auto moved = aside();
  ASSERT_EQ(moved.size(), 1u);
  // The copy has to hold the old bytes unchanged, as it is the only place where account "a" and
  // the dismissed "x" still exist.
  EXPECT_EQ(*core::fs::read_file_bytes(moved[0]),
            R"({"version": 1, "accounts": {"a": {"user_id": "u1"}}, "dismissed": ["x")");
  // The new file starts from an empty store: "x" is not rescued from the damaged text.
  EXPECT_EQ(load_kimi_accounts_store(path_).store.dismissed,
            std::vector<std::string>{"managed:kimi-code"});
}

TEST_F(KimiStoreTest, AnAccountWithoutUserIdMakesTheFileInvalid) {
  // Valid JSON this time, but one account without user_id rejects the whole file, not just that
  // account. Loading alone is enough to move it aside.
  write(R"({"accounts": {"a": {"nickname": "n"}}})");
  const auto loaded = load_kimi_accounts_store(path_);
  EXPECT_EQ(loaded.store, KimiAccountsStore{});
  EXPECT_EQ(loaded.state, StoreFileState::MovedAside);
}

TEST_F(KimiStoreTest, UnreadableFileIsNeverOverwritten) {
  // Larger than any read the program takes in: it cannot be read, so it must stay.
  { std::ofstream(path_, std::ios::binary) << "x"; }
  // One byte over the limit, so the read fails before the content can be judged.
  fs::resize_file(path_, core::fs::kPlainReadLimit + 1);
  // A file that cannot be read may still be good, so the change fails and the file is neither
  // replaced nor moved aside as a damaged one would be.
  EXPECT_FALSE(record_kimi_identity(
      path_, "a", Identity{.user_id = "u", .nickname = {}, .avatar = {}, .token = {}}));
  EXPECT_EQ(fs::file_size(path_), core::fs::kPlainReadLimit + 1);
  EXPECT_TRUE(aside().empty());
}

TEST_F(KimiStoreTest, VersionIsWrittenBackAsReadAndAccountsSortedWithOptionalMembersLeftOut) {
  // The unusual version shows that it is carried over and not reset; the unknown member "extra" is
  // dropped on the next write.
  write(R"({"version": 7, "dismissed": ["old"], "extra": true})");
  // Recorded before "alpha", so the order in the written file can only come from sorting.
  ASSERT_TRUE(record_kimi_identity(
      path_, "zeta", Identity{.user_id = "z", .nickname = {}, .avatar = {}, .token = {}}));
  ASSERT_TRUE(record_kimi_identity(
      path_, "alpha", Identity{.user_id = "a", .nickname = "Al", .avatar = {}, .token = "f00d"}));
  // Compared as exact text: two-space indentation, no newline at the end, and no member for an
  // optional value that is not set.
  EXPECT_EQ(read(), R"({
  "version": 7,
  "accounts": {
    "alpha": {
      "user_id": "a",
      "nickname": "Al",
      "token": "f00d"
    },
    "zeta": {
      "user_id": "z"
    }
  },
  "dismissed": [
    "old"
  ]
})");
  // The test created this file with default permissions, so the narrower ones come from the
  // store's own write.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KimiStoreTest, PrimaryDismissalFollowsTheIdentity) {
  const std::string primary(kPrimaryAccount);
  ASSERT_TRUE(dismiss_kimi_account(path_, primary));
  // Dismissing twice must not add a second marker.
  ASSERT_TRUE(dismiss_kimi_account(path_, primary));
  // No user is known for the primary yet, so its account name stands in the list.
  EXPECT_EQ(load_kimi_accounts_store(path_).store.dismissed, std::vector<std::string>{primary});
  EXPECT_TRUE(is_kimi_account_dismissed(load_kimi_accounts_store(path_).store, primary));
  EXPECT_FALSE(is_kimi_account_dismissed(load_kimi_accounts_store(path_).store, "other"));

  // A lookup that learns the primary's user replaces the marker with the user id.
  ASSERT_TRUE(record_kimi_identity(
      path_, primary, Identity{.user_id = "U", .nickname = {}, .avatar = {}, .token = {}}));
  EXPECT_EQ(load_kimi_accounts_store(path_).store.dismissed, std::vector<std::string>{"U"});
  // The list now holds "U" and no longer the account name; the primary still counts as dismissed
  // because its recorded user is "U".
  EXPECT_TRUE(is_kimi_account_dismissed(load_kimi_accounts_store(path_).store, primary));

  // Signing the primary in again as that user shows it again.
  ASSERT_TRUE(record_kimi_sign_in_identity(
      path_, primary, Identity{.user_id = "U", .nickname = {}, .avatar = {}, .token = {}}));
  // Only the sign-in call lifts the dismissal. The plain record call above, for the same user,
  // kept it.
  EXPECT_TRUE(load_kimi_accounts_store(path_).store.dismissed.empty());
}

TEST_F(KimiStoreTest, MarkerIsDroppedWithoutCarryingOverToAnotherUser) {
  const std::string primary(kPrimaryAccount);
  // Unlike the test before, the user is already known as "U" when the primary is dismissed.
  ASSERT_TRUE(record_kimi_identity(
      path_, primary, Identity{.user_id = "U", .nickname = {}, .avatar = {}, .token = {}}));
  ASSERT_TRUE(dismiss_kimi_account(path_, primary));
  // A lookup now finds another user. The dismissal was meant for "U", so the marker goes away and
  // is not turned into "V", and the primary shows again.
  ASSERT_TRUE(record_kimi_identity(
      path_, primary, Identity{.user_id = "V", .nickname = {}, .avatar = {}, .token = {}}));
  const auto store = load_kimi_accounts_store(path_).store;
  EXPECT_TRUE(store.dismissed.empty());
  EXPECT_EQ(store.accounts.at(primary).user_id, "V");
}

TEST_F(KimiStoreTest, ForgetRemovesOnlyTheAccount) {
  ASSERT_TRUE(record_kimi_identity(
      path_, "a", Identity{.user_id = "u", .nickname = {}, .avatar = {}, .token = {}}));
  // The dismissed "U" differs in case from the account's user "u"; the entry has to outlast the
  // account's removal.
  ASSERT_TRUE(dismiss_kimi_account(path_, "U"));
  ASSERT_TRUE(forget_kimi_account(path_, "a"));
  const auto store = load_kimi_accounts_store(path_).store;
  EXPECT_TRUE(store.accounts.empty());
  EXPECT_EQ(store.dismissed, std::vector<std::string>{"U"});
}

}  // namespace
}  // namespace tallowby::services::accounts::kimi
