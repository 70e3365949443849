// Repository tokens over the fake credential store: the host and token rules, the index file
// (its mode, a corrupt one, legacy entries that kept the token) and the secure-storage flag.

#include "services/skills/repo_tokens.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "services/skills/service_state.hpp"

namespace tallowby::services::skills {
namespace {

namespace fs = std::filesystem;

// The index path and the store are built from members declared above them, so home_, index_,
// creds_ and store_ must keep this order. Tests work through store_ and look behind it through
// index_ and creds_.
class RepoTokens : public ::testing::Test {
 protected:
  // Folds success and failure into one string, so a table row can expect either the normalised
  // host after "ok:" or the exact error JSON.
  std::string error_of(const Result<std::string>& r) {
    return r ? "ok:" + *r : r.error().display();
  }
  // Writes the index behind the store's back. The parent folder is made first because the store
  // may not have written anything yet, and the temporary stream closes at the end of the
  // statement, so the text is on disk before the next read.
  void write_index(std::string_view text) {
    fs::create_directories(index_.parent_path());
    std::ofstream(index_) << text;
  }

  tallowby::testing::TempDir home_;
  fs::path index_ = home_.path() / ".quillmark-tallowby" / "skill-repo-tokens.json";
  // Shared with store_, so a test can read the saved credentials, plant one or make writes fail
  // while the store is in use.
  std::shared_ptr<platform::FakeCredentialStore> creds_ =
      std::make_shared<platform::FakeCredentialStore>();
  RepoTokenStore store_{index_, creds_, true};
};

TEST_F(RepoTokens, HostAndTokenRules) {
  // The context holds the length limit and not the token, and it is the same for a token that is
  // too long, blank or has an inner space.
  const std::string bad_token = R"({"code":"INVALID_REPO_TOKEN","context":{"limit":"1024"},"suggestion":null})";
  auto bad_host = [](std::string h) {
    return R"({"code":"INVALID_TOKEN_HOST","context":{"host":")" + h + R"("},"suggestion":null})";
  };
  // The edges come in pairs: port 65535 passes and a six-digit port fails, a token of 1024
  // characters passes and one of 1025 fails. A host label of 64 letters is one over the DNS limit
  // of 63. Plain github.com is accepted, but not with a port.
  struct Case {
    std::string host, token, expected;
  } cases[] = {
      {"  GitLab.Example.COM ", "abc", "ok:gitlab.example.com"},
      {"git.example.com:65535", "abc", "ok:git.example.com:65535"},
      {"github.com", "ghp_x", "ok:github.com"},
      {"github.com:443", "abc", bad_host("github.com:443")},
      {"", "abc", bad_host("")},
      {"under_score.com", "abc", bad_host("under_score.com")},
      {std::string(64, 'a') + ".com", "abc", bad_host(std::string(64, 'a') + ".com")},
      {"git.example.com:123456", "abc", bad_host("git.example.com:123456")},
      {"h.com", std::string(1024, 'a'), "ok:h.com"},
      {"h.com", std::string(1025, 'a'), bad_token},
      {"h.com", "   ", bad_token},
      {"h.com", "a b", bad_token},
      {"h.com", "  a+b-c./=_~Z9  ", "ok:h.com"},
  };
  // The rows share one store, so each accepted row for h.com replaces the token of the one before.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(store_.set(c.host, c.token)), c.expected) << c.host << " / " << c.token;
  }
  // The last row wins, and its token was stored without the surrounding blanks.
  EXPECT_EQ(*store_.get("h.com"), "a+b-c./=_~Z9");
  // The credential key is a fixed prefix plus the normalised host, so "  GitLab.Example.COM " is
  // found under gitlab.example.com.
  EXPECT_EQ(creds_->entries().at("quillmark-tallowby-skill-repo:gitlab.example.com"), "abc");
}

TEST_F(RepoTokens, TheIndexListsHostsOnlyAndIsPrivate) {
  // Hosts are added out of order and b.example.com twice, so the checks below also show sorting
  // and one entry per host.
  ASSERT_TRUE(store_.set("b.example.com", "one"));
  ASSERT_TRUE(store_.set("a.example.com", "two"));
  ASSERT_TRUE(store_.set("b.example.com", "three"));
  EXPECT_EQ(*store_.get("b.example.com"), "three");
  auto text = core::fs::read_file_bytes(index_);
  ASSERT_TRUE(text);
  // Comparing the whole text means that a token, an extra key or a change of layout in the index
  // fails here.
  EXPECT_EQ(*text, "{\n  \"hosts\": {\n    \"a.example.com\": {},\n    \"b.example.com\": {}\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(index_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = store_.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->hosts, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_TRUE(listed->secure_storage);

  // Deleting an unlisted host still deletes its credential and leaves the file alone.
  creds_->put("quillmark-tallowby-skill-repo:c.example.com", "stray");
  // Taken before the removal, so that an unchanged time afterwards shows the index was not
  // rewritten.
  const auto before = fs::last_write_time(index_);
  EXPECT_EQ(*store_.remove("C.example.com"), "c.example.com");
  EXPECT_FALSE(creds_->entries().contains("quillmark-tallowby-skill-repo:c.example.com"));
  EXPECT_EQ(fs::last_write_time(index_), before);
  EXPECT_EQ(*store_.remove("a.example.com"), "a.example.com");
  EXPECT_EQ(store_.list()->hosts, (std::vector<std::string>{"b.example.com"}));
  // A host without a token is a successful answer holding nothing, not an error, hence the
  // dereference before the comparison.
  EXPECT_EQ(*store_.get("a.example.com"), std::nullopt);
}

TEST_F(RepoTokens, ACorruptIndexMeansNoTokenForReadsAndFailsChanges) {
  write_index("{not json");
  // get treats an unreadable index as no token, while list, set and remove report the failure.
  EXPECT_EQ(*store_.get("h.com"), std::nullopt);
  const std::string failed =
      R"({"code":"REPO_TOKEN_STORAGE_FAILED","context":{"host":"h.com"},"suggestion":null})";
  EXPECT_EQ(error_of(store_.set("h.com", "t")), failed);
  EXPECT_EQ(error_of(store_.remove("h.com")), failed);
  EXPECT_FALSE(store_.list());
  // The refused set must not leave a credential behind that no index entry names.
  EXPECT_TRUE(creds_->entries().empty());
  // A repeated key is as broken as bad syntax.
  write_index(R"({"hosts":{},"hosts":{}})");
  EXPECT_FALSE(store_.list());
}

TEST_F(RepoTokens, LegacyEntriesAreHonouredAndMovedOnTheNextSet) {
  // h.com still carries its token in the index, k.com has a null one, which counts as none, and
  // the unknown key "other" does not make the file corrupt.
  write_index(R"({"hosts":{"h.com":{"token":"old"},"k.com":{"token":null}},"other":1})");
  EXPECT_EQ(*store_.get("h.com"), "old");
  EXPECT_EQ(*store_.get("k.com"), std::nullopt);  // listed, but the credential store has none
  ASSERT_TRUE(store_.set("h.com", "new"));
  EXPECT_EQ(creds_->entries().at("quillmark-tallowby-skill-repo:h.com"), "new");
  // Storing the new token also rewrites the index entry, so the old plain-text token is gone from
  // the file.
  EXPECT_EQ(core::fs::read_file_bytes(index_)->find("old"), std::string::npos);
  EXPECT_EQ(*store_.get("h.com"), "new");
  // The credential store failing is a storage failure, and the index stays as it was.
  creds_->fail_writes(true);
  EXPECT_NE(error_of(store_.set("z.com", "t")).find("REPO_TOKEN_STORAGE_FAILED"),
            std::string::npos);
  // A host may be listed only once its credential is stored, otherwise the index would name a host
  // without a token.
  EXPECT_EQ(core::fs::read_file_bytes(index_)->find("z.com"), std::string::npos);
}

TEST(RepoTokenState, TheFileFallbackIsNotSecureStorage) {
  // No session bus: the Secret Service cannot answer, so the tokens sit in the 0600 file.
  tallowby::testing::TempDir home;
  // Both overrides are in place before the state is made, so whatever it looks up while being
  // built sees the temporary home and no bus.
  tallowby::testing::ScopedEnv home_env("TALLOWBY_TEST_HOME", home.path().string());
  tallowby::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto state = make_skill_service_state(std::make_shared<platform::FakeCredentialStore>());
  auto listed = state->tokens->list();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_FALSE(listed->secure_storage);
  EXPECT_EQ(state->tokens->index_path(),
            home.path() / ".quillmark-tallowby" / "skill-repo-tokens.json");
}

}  // namespace
}  // namespace tallowby::services::skills
