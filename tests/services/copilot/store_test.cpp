// The Copilot account store: what loading takes from each form of copilot_auth.json, the bytes
// written, the default-account rule and the domain normalisation.

#include "services/accounts/copilot/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/copilot/copilot_fixture.hpp"

namespace tallowby::services::accounts::copilot {
namespace {

using testing::CopilotTest;
using Kind = CopilotAuthError::Kind;

// Compares the whole text because the layout is part of the contract: two-space indentation, a
// fixed member order and no newline at the end. An account without an avatar still gets
// "avatar_url": null, so that member is never simply missing from an entry here.
TEST_F(CopilotTest, TheStoreIsWrittenInItsExactForm) {
  CopilotAccounts map{{"7", account(7, "octo", 5)}};
  EXPECT_EQ(
      serialize_copilot_auth_store(map, std::string("7")),
      "{\n  \"version\": 3,\n  \"accounts\": {\n    \"7\": {\n      \"github_token\": "
      "\"gho_octo\",\n      \"user\": {\n        \"login\": \"octo\",\n        \"id\": 7,\n"
      "        \"avatar_url\": null\n      },\n      \"authenticated_at\": 5,\n"
      "      \"github_domain\": \"github.com\"\n    }\n  },\n  \"default_account_id\": \"7\"\n}");
  // With no accounts the object closes on the same line as {}, and an absent default leaves
  // default_account_id out instead of writing null.
  EXPECT_EQ(serialize_copilot_auth_store({}, std::nullopt),
            "{\n  \"version\": 3,\n  \"accounts\": {}\n}");
}

TEST_F(CopilotTest, LoadingTakesWhatTheFileHolds) {
  // A complete account in its smallest form: no avatar_url and no github_domain. Several cases
  // reuse it under different keys, so its user id 1001 need not match the key it is stored under,
  // as with "1002" below.
  const std::string acct =
      R"({"github_token":"t","user":{"login":"a","id":1001},"authenticated_at":5})";
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t accounts;
    // The top-level github_token, reported only when the version is 1 or absent. The version 3
    // case carries the same key and expects nothing.
    std::optional<std::string> legacy;
    // The account chosen as default after loading, which can differ from the default_account_id in
    // the file. The stale case names "gone", which matches no account, and so ends at "1001".
    std::optional<std::string> effective_default;
  };
  // Version 1 and a missing version yield no accounts even where a valid one is listed; accounts
  // count from version 2 on. In the tie case both accounts have time 5, so "1001" wins although
  // "1002" stands first in the text. An account with no user, a time of 5.5 or an id of -1 is not
  // loaded. The version 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
  const Case cases[] = {
      {"version 1 with a token",
       R"({"version":1,"github_token":"old","accounts":{"1001":)" + acct + "}}", 0, "old",
       std::nullopt},
      {"no version", R"({"github_token":"old"})", 0, "old", std::nullopt},
      {"no version, no token", R"({"accounts":{"1001":)" + acct + "}}", 0, std::nullopt,
       std::nullopt},
      {"version 2 without domains", R"({"version":2,"accounts":{"1001":)" + acct + "}}", 1,
       std::nullopt, "1001"},
      {"version 3 with legacy keys",
       R"({"version":3,"github_token":"old","authenticated_at":9,"accounts":{"1001":)" + acct +
           "}}",
       1, std::nullopt, "1001"},
      {"stale default",
       R"({"version":3,"default_account_id":"gone","accounts":{"1001":)" + acct + "}}", 1,
       std::nullopt, "1001"},
      {"ties to the smaller key",
       R"({"version":3,"accounts":{"1002":)" + acct + R"(,"1001":)" + acct + "}}", 2, std::nullopt,
       "1001"},
      {"an id given twice", R"({"version":3,"accounts":{"1001":)" + acct + R"(,"1001":)" + acct + "}}",
       1, std::nullopt, "1001"},
      {"a key given twice", R"({"version":3,"version":3,"accounts":{}})", 0, std::nullopt,
       std::nullopt},
      {"not JSON", "{", 0, std::nullopt, std::nullopt},
      {"account without user",
       R"({"version":3,"accounts":{"1":{"github_token":"t","authenticated_at":5}}})", 0,
       std::nullopt, std::nullopt},
      {"fractional time",
       R"({"version":3,"accounts":{"1":{"github_token":"t","user":{"login":"a","id":1},"authenticated_at":5.5}}})",
       0, std::nullopt, std::nullopt},
      {"negative id",
       R"({"version":3,"accounts":{"1":{"github_token":"t","user":{"login":"a","id":-1},"authenticated_at":5}}})",
       0, std::nullopt, std::nullopt},
      {"version beyond 32 bits", R"({"version":4294967296,"accounts":{}})", 0, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A file that cannot be parsed is moved aside within this directory, so the directory is
    // emptied to keep one case's leftovers out of the next.
    std::filesystem::remove_all(app_dir());
    write(store_file(), c.text);
    // A new object is made after the file is written, so no accounts or legacy token from an
    // earlier case can show up in the three checks.
    auto m = make();
    EXPECT_EQ(run(m->accounts_snapshot()).size(), c.accounts) << c.name;
    EXPECT_EQ(run(m->legacy_github_token()), c.legacy) << c.name;
    EXPECT_EQ(run(m->effective_default_copilot_account_id()), c.effective_default) << c.name;
  }
}

// Covers two optional members at once: github_domain is missing and becomes github.com, while
// avatar_url is an explicit null and reads as no avatar.
TEST_F(CopilotTest, AccountsWithoutDomainGetThePublicOne) {
  write(
      store_file(),
      R"({"version":2,"accounts":{"5":{"github_token":"t","user":{"login":"a","id":5,"avatar_url":null},"authenticated_at":1}}})");
  auto m = make();
  const auto accounts = run(m->accounts_snapshot());
  // Stops the test here if the account was not loaded, since the at("5") lookups below depend on
  // it.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts.at("5").github_domain, "github.com");
  EXPECT_EQ(accounts.at("5").user.avatar_url, std::nullopt);
}

// The input differs from what should be written in three ways: a legacy token, a legacy time, and
// a default that names no account. One load and one write must settle them together.
TEST_F(CopilotTest, PersistWritesTheEffectiveDefaultAndDropsLegacyKeys) {
  write(
      store_file(),
      R"({"version":3,"github_token":"old","authenticated_at":9,"default_account_id":"gone","accounts":{"1001":{"github_token":"t","user":{"login":"a","id":1001},"authenticated_at":5}}})");
  auto m = make();
  // The commit lock is taken before persisting, and the guard lives to the end of the test, so the
  // file is written and then read back under the same lock.
  auto guard = run(m->commit_lock().lock());
  ASSERT_TRUE(run(m->persist_copilot_accounts()));
  const std::string text = read_file(store_file());
  // The searched text has a space after the colon, as the serialiser writes it; the input has
  // none. The token check therefore speaks about rewritten text, and the default_account_id check
  // further down shows that the rewrite took place.
  EXPECT_EQ(text.find("github_token\": \"old"), std::string::npos);
  // The value 9 belongs to the top-level time alone. The account's own authenticated_at is 5 and
  // must stay, so the search includes the number.
  EXPECT_EQ(text.find("\"authenticated_at\": 9"), std::string::npos);
  EXPECT_NE(text.find("\"default_account_id\": \"1001\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others, because the file holds tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// A store that does not parse behaves as an empty one, but its file is renamed, so a later write
// to the usual path cannot overwrite the old content.
TEST_F(CopilotTest, AnUnparsableStoreIsMovedAsideAndNotLost) {
  write(store_file(), "{not json");
  auto m = make();
  EXPECT_TRUE(run(m->accounts_snapshot()).empty());
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  bool kept_aside = false;
  for (const auto& e : std::filesystem::directory_iterator(app_dir())) {
    // Only the start of the new name is fixed; whatever follows the dash is left open. The |=
    // keeps an earlier match when the directory holds other entries too.
    kept_aside |= e.path().filename().string().starts_with("copilot_auth.json.unreadable-");
  }
  EXPECT_TRUE(kept_aside);
}

TEST_F(CopilotTest, TheAccountListPutsTheDefaultFirstThenTheNewest) {
  // Accounts 1 and 2 share the time 10, and their logins run against their ids: "b" for 1 and "a"
  // for 2. A tie settled by ascending id would therefore give a different list from one settled by
  // login.
  CopilotAccounts map{
      {"1", account(1, "b", 10)}, {"2", account(2, "a", 10)}, {"3", account(3, "c", 20)}};
  // Reduces the returned list to its ids, so each expectation shows nothing but the order.
  auto ids = [&](std::optional<std::string> def) {
    std::vector<std::string> out;
    for (const auto& a : list_copilot_accounts(hosts(), map, def)) {
      out.push_back(a.id);
    }
    return out;
  };
  EXPECT_EQ(ids(std::string("1")), (std::vector<std::string>{"1", "3", "2"}));
  // A default that matches no account moves nothing to the front. Account 3 leads with time 20,
  // then 2 comes before 1, which is login order.
  EXPECT_EQ(ids(std::string("gone")), (std::vector<std::string>{"3", "2", "1"}));
  // The bare id is used only for the public domain, and the comparison is case-sensitive:
  // "GitHub.com" counts as another host and gets the prefix. Domains should be normalised to lower
  // case before a key is built from them.
  EXPECT_EQ(github_account_key(hosts(), "GitHub.com", 5), "GitHub.com:5");
  EXPECT_EQ(github_account_key(hosts(), "github.com", 5), "5");
}

TEST(CopilotDomains, OnlyAHostWithAnOptionalPortIsAccepted) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"  https://GHE.Example.com/some/path  ", "ghe.example.com"},
      {"http://ghe.example.com:8443?x", "ghe.example.com:8443"},
      {"ghe.example.com#frag", "ghe.example.com"},
      {"127.0.0.1:3000", "127.0.0.1:3000"},
      {"[::1]:8080", "[::1]:8080"},
      {"HTTPS://ghe.example.com", std::nullopt},  // the scheme prefix is case-sensitive
      {"user@ghe.example.com", std::nullopt},
      {"   ", std::nullopt},
      {"/ghe.example.com", std::nullopt},
      {"ghe example.com", std::nullopt},
      {"ghe.example.com\r\nx", std::nullopt},
      {"ghe.example.com:0", std::nullopt},
      {"ghe.example.com:65536", std::nullopt},
      {"ghe.example.com:", std::nullopt},
      {"-ghe.example.com", std::nullopt},
      {"ghe..example.com", std::nullopt},
      {"ghe.example.com%2f", std::nullopt},
      {"[::1", std::nullopt},
      {"[zz]", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    auto got = normalize_github_domain(input);
    if (expected) {
      // Must be an ASSERT, because the next line dereferences the result. It also ends the whole
      // loop, so later rows do not run after such a failure.
      ASSERT_TRUE(got) << input;
      EXPECT_EQ(*got, *expected) << input;
    } else {
      ASSERT_FALSE(got) << input;
      // The error carries the input exactly as given, before trimming or lower-casing. For the row
      // of three spaces the message ends in those three spaces.
      EXPECT_EQ(got.error(), CopilotAuthError::of(Kind::InvalidGitHubDomain, std::string(input)));
      EXPECT_EQ(got.error().display(), "无效的 GitHub 域名: " + std::string(input));
    }
  }
}

TEST(CopilotDomains, UrlsFollowTheDomainClass) {
  const CopilotHosts h{"github.com", "https://api.github.com", "https://api.githubcopilot.com",
                       "copilot-api", "https"};
  EXPECT_EQ(github_user_url(h, "github.com"), "https://api.github.com/user");
  EXPECT_EQ(copilot_token_url(h, "ghe.io"), "https://ghe.io/api/v3/copilot_internal/v2/token");
  EXPECT_EQ(copilot_usage_url(h, "ghe.io"), "https://ghe.io/api/v3/copilot_internal/user");
  EXPECT_EQ(default_copilot_api_endpoint(h, "github.com"), "https://api.githubcopilot.com");
  EXPECT_EQ(default_copilot_api_endpoint(h, "ghe.io"), "https://copilot-api.ghe.io");
  EXPECT_EQ(usable_copilot_api_endpoint(h, "https://api.individual.githubcopilot.com"),
            "https://api.individual.githubcopilot.com");
  // An endpoint is either returned unchanged or refused; nothing is repaired. The rows cover a
  // scheme other than https, a user and password, an empty host, a missing scheme, a relative path
  // and a trailing line break.
  for (std::string_view bad :
       {"http://api.example.com", "https://user:pw@api.example.com", "https://", "api.example.com",
        "/relative", "file:///etc/passwd", "https://api.example.com\r\n"}) {
    EXPECT_EQ(usable_copilot_api_endpoint(h, bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tallowby::services::accounts::copilot
