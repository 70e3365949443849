// Skill repository tokens in the credential store: one entry per account key.

#include "services/skill_repo_tokens.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/scoped_temp_home.hpp"

namespace tallowby::services {
namespace {

TEST(SkillRepoTokensTest, TokensAreKeptPerAccountKeyAndMissingOnesAreNoError) {
  tallowby::testing::TempDir dir;
  platform::FileCredentialStore store(dir.path() / "credentials.json");
  SkillRepoTokenBackend tokens(store);
  // A key without an entry is a successful read with no token, so callers can tell "none stored"
  // from a failing store.
  EXPECT_EQ(tokens.get("github:alice").value(), std::nullopt);
  ASSERT_TRUE(tokens.set("github:alice", "ghp_one"));
  // This key begins with the other one, so the later reads show that keys are matched whole and
  // that a change to one leaves its neighbour alone.
  ASSERT_TRUE(tokens.set("github:alice2", "ghp_two"));
  EXPECT_EQ(tokens.get("github:alice").value(), std::optional<std::string>("ghp_one"));
  ASSERT_TRUE(tokens.set("github:alice", "ghp_three"));
  EXPECT_EQ(tokens.get("github:alice").value(), std::optional<std::string>("ghp_three"));
  EXPECT_EQ(tokens.get("github:alice2").value(), std::optional<std::string>("ghp_two"));
  EXPECT_EQ(store.get("quillmark-tallowby-skill-repo:github:alice").value(),
            std::optional<std::string>("ghp_three"));
  ASSERT_TRUE(tokens.remove("github:alice"));
  // Removing an entry that is already gone succeeds.
  ASSERT_TRUE(tokens.remove("github:alice"));
  EXPECT_EQ(tokens.get("github:alice").value(), std::nullopt);
}

TEST(SkillRepoTokensTest, StoreFailuresKeepTheirFormAndBadTextIsAnError) {
  platform::FakeCredentialStore store;
  SkillRepoTokenBackend tokens(store);
  // The bytes ff and fe cannot occur in UTF-8, so the read reports an error instead of handing on
  // broken text.
  store.put("quillmark-tallowby-skill-repo:k", "\xff\xfe");
  EXPECT_FALSE(tokens.get("k"));
  // A stored empty string reads as no token.
  store.put("quillmark-tallowby-skill-repo:empty", "");
  EXPECT_EQ(tokens.get("empty").value(), std::nullopt);
  store.fail_writes(true);
  auto st = tokens.set("k", "v");
  ASSERT_FALSE(st);
  // Compares the start only, because the system's error code follows.
  EXPECT_TRUE(st.error().display().starts_with("写入凭据 失败（系统错误码 "))
      << st.error().display();
}

TEST(SkillRepoTokensTest, DeleteIsIdempotentUsesTheKeyAsItIsAndReportsTheStoresError) {
  platform::FakeCredentialStore store;
  SkillRepoTokenBackend tokens(store);
  // The account key itself contains colons. It is used whole after the prefix, so removing
  // "gitlab:team:x" must not touch the entry for "gitlab".
  store.put("quillmark-tallowby-skill-repo:gitlab:team:x", "t");
  store.put("quillmark-tallowby-skill-repo:gitlab", "other");
  ASSERT_TRUE(tokens.remove("gitlab:team:x"));
  ASSERT_TRUE(tokens.remove("gitlab:team:x"));
  EXPECT_EQ(
      store.entries(),
      (std::map<std::string, std::string>{{"quillmark-tallowby-skill-repo:gitlab", "other"}}));
  // With writes failing, the removal of an existing entry passes on the store's error, unlike the
  // removal of a missing one above.
  store.fail_writes(true);
  auto st = tokens.remove("gitlab");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().display().starts_with("删除凭据 失败（系统错误码 "))
      << st.error().display();
  EXPECT_NE(st.error().display().find("credential store unavailable"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::services
