// The Grok CLI hand-off: the CLI's own login taken into the account store before a switch, the
// requested account's login entry, and the CLI's earlier login given back on removal.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "services/accounts/xai_oauth/manager.hpp"
#include "services/xai_oauth/xai_oauth_fixture.hpp"
#include "tools/grok/auth.hpp"

namespace tallowby::services::accounts::xai_oauth {
namespace {

using tallowby::testing::http_answer;
using testing::access_for;
using testing::token_reply;
using testing::XaiOAuthTest;
namespace grok = tools::grok;

class GrokHandoffTest : public XaiOAuthTest {
 protected:
  static grok::GrokLoginIdentity cli(std::string user, std::optional<std::string> refresh) {
    return grok::GrokLoginIdentity{std::move(user), std::nullopt, std::move(refresh)};
  }
  void write_stash(std::optional<std::string> user) {
    grok::GrokLoginStash stash;
    stash.user_id = std::move(user);
    stash.file_existed = true;
    ASSERT_TRUE(grok::write_grok_login_stash(stash_file(), stash));
  }
};

TEST_F(GrokHandoffTest, AbsorptionCases) {
  struct Case {
    std::string name;
    std::vector<XaiAccountData> stored;
    std::optional<std::string> cli_refresh;
    std::string answer;  // for the CLI's refresh token
    std::size_t grants;
    std::optional<std::string> error_key;
    std::optional<std::string> stored_refresh;  // u1's afterwards (none: absent)
  };
  const std::string ok_rotated = token_reply(access_for("u1"), std::string("rt-rot"));
  const Case cases[] = {
      {"api key login", {}, std::nullopt, ok_rotated, 0, std::nullopt, std::nullopt},
      {"already held", {account("u1", "rt-cli")}, "rt-cli", ok_rotated, 0, std::nullopt, "rt-cli"},
      {"held but re-auth",
       {account("u1", "rt-cli", 1, true)},
       "rt-cli",
       ok_rotated,
       1,
       std::nullopt,
       "rt-rot"},
      {"new account, no rotation",
       {},
       "rt-cli",
       token_reply(access_for("u1"), std::string("  ")),
       1,
       std::nullopt,
       "rt-cli"},
      {"rejected",
       {},
       "rt-cli",
       http_answer(401, "Unauthorized", "{}"),
       1,
       std::nullopt,
       std::nullopt},
      {"server error",
       {},
       "rt-cli",
       http_answer(500, "Internal Server Error", "{}"),
       1,
       "grokbuild.login.absorb_failed",
       std::nullopt},
      {"tokens of another subject",
       {},
       "rt-cli",
       token_reply(access_for("intruder"), std::string("rt-x")),
       1,
       "grokbuild.login.absorb_failed",
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(app_dir());
    write_store(c.stored);
    signin_.answer_token("rt-cli", c.answer);
    const auto before = grants().size();
    auto m = make();
    auto r = run(m->prepare_grok_cli_login(cli("u1", c.cli_refresh), std::nullopt));
    EXPECT_EQ(grants().size() - before, c.grants) << c.name;
    if (c.error_key) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().key, *c.error_key) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_FALSE(r->login_entry) << c.name;
    }
    const auto accounts = run(m->accounts_snapshot());
    const auto it = accounts.find("u1");
    EXPECT_EQ(it == accounts.end() ? std::nullopt : std::optional(it->second.refresh_token),
              c.stored_refresh)
        << c.name;
    if (it != accounts.end()) {
      EXPECT_FALSE(it->second.requires_reauth) << c.name;
    }
  }
}

TEST_F(GrokHandoffTest, AbsorbingARotatedLoginRewritesTheCliAndReportsItsNewLogin) {
  write_cli_login("u1", "rt-cli");
  signin_.answer_token("rt-cli", token_reply(access_for("u1"), std::string("rt-rot")));
  write_store({account("u2", "rt-u2")});
  signin_.answer_token("rt-u2", token_reply(access_for("u2"), std::nullopt));
  auto m = make();
  auto r = run(m->prepare_grok_cli_login(cli("u1", "rt-cli"), std::string("u2")));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->cli_login);
  EXPECT_EQ(r->cli_login->refresh_token, "rt-rot");
  EXPECT_EQ(cli_entry()["refresh_token"], "rt-rot");
  ASSERT_TRUE(r->login_entry);
  EXPECT_EQ(r->login_entry->user_id, "u2");
  EXPECT_EQ(r->login_entry->access_token, access_for("u2"));
  EXPECT_EQ(read_store().accounts.at("u1").refresh_token, "rt-rot");
}

TEST_F(GrokHandoffTest, TheRequestedAccountsRefusalsAreLocalised) {
  write_store({account("gone-bad", "rt-x", 1, true), account("flaky", "rt-f")});
  signin_.answer_token("rt-f", http_answer(503, "Service Unavailable", "{}"));
  auto m = make();
  auto reauth = run(m->prepare_grok_cli_login(std::nullopt, std::string("gone-bad")));
  ASSERT_FALSE(reauth);
  EXPECT_EQ(reauth.error().key, "grokbuild.login.account_unavailable");
  EXPECT_NE(reauth.error().display().find("账号需要重新登录: gone-bad"), std::string::npos);
  auto missing = run(m->prepare_grok_cli_login(std::nullopt, std::string("nobody")));
  EXPECT_EQ(missing.error().key, "grokbuild.login.account_unavailable");
  auto flaky = run(m->prepare_grok_cli_login(std::nullopt, std::string("flaky")));
  EXPECT_EQ(flaky.error().key, "grokbuild.login.refresh_unavailable");
}

TEST_F(GrokHandoffTest, AbsorptionAndATokenRequestForOneAccountDoNotDeadlock) {
  write_store({account("u1", "rt-stored")});
  signin_.route(token_path(), token_reply(access_for("u1"), std::nullopt),
                std::chrono::milliseconds(100));
  auto m = make();
  using namespace boost::asio::experimental::awaitable_operators;
  for (int order = 0; order < 2; ++order) {
    auto both = [&]() -> awaitable<bool> {
      if (order == 0) {
        auto [p, t] = co_await (m->prepare_grok_cli_login(cli("u1", "rt-cli"), std::string("u1")) &&
                                m->get_valid_xai_access_token("u1"));
        co_return p.has_value() && t.has_value();
      }
      auto [t, p] = co_await (m->get_valid_xai_access_token("u1") &&
                              m->prepare_grok_cli_login(cli("u1", "rt-cli"), std::string("u1")));
      co_return p.has_value() && t.has_value();
    };
    EXPECT_TRUE(run(both())) << order;
  }
}

TEST_F(GrokHandoffTest, RemovalCases) {
  struct Case {
    std::string name;
    std::string cli_user;
    std::optional<std::string> stash_user;
    std::vector<std::string> removed;
    std::string earlier_answer;
    std::optional<std::string> cli_after;  // the CLI's user afterwards (none: signed out)
    bool stash_kept;
  };
  const std::string earlier_ok = token_reply(access_for("p"), std::nullopt);
  const Case cases[] = {
      {"not the CLI's account", "u1", "p", {"other"}, earlier_ok, "u1", true},
      {"no earlier login", "u1", std::nullopt, {"u1"}, earlier_ok, std::nullopt, false},
      {"earlier one removed too", "u1", "p", {"u1", "p"}, earlier_ok, std::nullopt, false},
      {"earlier one restored", "u1", "p", {"u1"}, earlier_ok, "p", false},
      {"earlier one rejected",
       "u1",
       "p",
       {"u1"},
       http_answer(401, "Unauthorized", "{}"),
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(app_dir());
    write_store({account("u1", "rt-u1"), account("p", "rt-p"), account("other", "rt-o")});
    write_cli_login(c.cli_user, "rt-u1");
    write_stash(c.stash_user);
    signin_.answer_token("rt-p", c.earlier_answer);
    auto m = make();
    ASSERT_TRUE(run(m->remove_accounts(c.removed))) << c.name;
    const json::Value file = *json::parse(read(grok_auth()));
    const auto user = file.contains(cli_key())
                          ? std::optional(file[cli_key()]["user_id"].get<std::string>())
                          : std::nullopt;
    EXPECT_EQ(user, c.cli_after) << c.name;
    EXPECT_EQ(std::filesystem::exists(stash_file()), c.stash_kept) << c.name;
    EXPECT_TRUE(file.contains("other")) << c.name;
    for (const auto& id : c.removed) {
      EXPECT_FALSE(read_store().accounts.contains(id)) << c.name;
    }
  }
  // The rejected earlier account is marked for a new sign-in.
  EXPECT_TRUE(read_store().accounts.at("p").requires_reauth);
}

}  // namespace
}  // namespace tallowby::services::accounts::xai_oauth
