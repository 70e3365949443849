#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agy_fixture.hpp"
#include "models/signin_records.hpp"
#include "platform/private_temp.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/accounts/agy/service.hpp"
#include "services/accounts/agy/stash.hpp"
#include "services/accounts/agy/switch.hpp"

namespace tallowby::services::accounts::agy_account::testing {
namespace {

// ---- entry texts ------------------------------------------------------------------------------

TEST(AgyKeyringValue, DecodesBothFormsAndNamesWhatIsWrong) {
  const std::string object = R"({"token":{}})";
  struct Case {
    std::string text;
    std::string failure;  // empty: decodes to {"token":{}}
  };
  const Case cases[] = {
      {object, ""},
      {"  " + object + "\n", ""},
      {" go-keyring-base64:" + models::base64_encode(object) + " ", ""},
      {"go-keyring-base64:!!!", "Antigravity 登录数据不是有效的 base64"},
      {"[]", "Antigravity 登录数据不是 JSON 对象"},
      {"null", "Antigravity 登录数据不是 JSON 对象"},
      {"{not json", "Antigravity 登录数据不是 JSON"},
  };
  for (const auto& c : cases) {
    auto v = decode_agy_keyring_value(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(json::dump_compact(*v), object);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_NE(v.error().display().find(c.failure), std::string::npos) << v.error().display();
    }
  }
}

TEST(AgyKeyringValue, OversizedSigninLosesOnlyItsIdTokenAndKeepsTheEmail) {
  json::Value s = signin("s1", "big@example.com", "rt");
  s["padding"] = std::string(2400, 'x');
  auto text = encode_agy_login(s);
  ASSERT_TRUE(text) << text.error().display();
  auto back = *json::parse(*text);
  EXPECT_FALSE(back.contains("id_token"));
  EXPECT_EQ(back["id_token_email"], "big@example.com");
  s["id_token_email"] = "kept@example.com";
  back = *json::parse(*encode_agy_login(s));
  EXPECT_EQ(back["id_token_email"], "kept@example.com");
  s["padding"] = std::string(3000, 'x');
  auto refused = encode_agy_login(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "agy.account.credential_too_large");
}

TEST(AgyKeyringValue, EntryLengthLimitIsCheckedBeforeAnythingIsWritten) {
  platform::FakeSecretItems items;
  EXPECT_TRUE(write_agy_credential(items, std::string(2560, 'a')));
  EXPECT_FALSE(write_agy_credential(items, std::string(2561, 'b')));
  EXPECT_FALSE(write_agy_credential(items, ""));
  EXPECT_EQ(items.peek(agy_item()), std::string(2560, 'a'));
  EXPECT_EQ(items.writes(), 1);
  // Deleting a missing entry is no error.
  platform::FakeSecretItems empty;
  EXPECT_TRUE(delete_agy_credential(empty));
}

TEST(AgyKeyringValue, FallbackFileIsKeptCurrentButNeverCreated) {
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "fallback";
  ASSERT_TRUE(sync_agy_fallback_credential(file, signin("s", "e", "r")));
  EXPECT_FALSE(std::filesystem::exists(file));
  { std::ofstream(file) << "old"; }
  ASSERT_TRUE(sync_agy_fallback_credential(file, signin("s", "e", "r")));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            json::dump_compact(signin("s", "e", "r")));
  EXPECT_TRUE(clear_agy_desktop_scope(dir.path()));  // missing scope file: fine
}

TEST(AgyDesktopLaunch, NoPathAndAMissingProgramNameTheirCause) {
  auto none = launch_agy_desktop_app(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().key, "agy.account.desktop_launch_unavailable");
  auto missing = launch_agy_desktop_app(std::filesystem::path("/nonexistent/antigravity"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "agy.account.desktop_launch_failed");
  EXPECT_NE(missing.error().display().find("启动 Antigravity 桌面端失败: "), std::string::npos);
}

// ---- identity ---------------------------------------------------------------------------------

TEST(AgyIdentity, MatchesByTokenRefreshTokenEmailOrDismissedEmail) {
  StoreFile store;
  AccountData a;
  a.sub = "stored";
  a.email = "Stored@Example.com";
  a.credential = Sealed<json::Value>(signin("stored", "stored@example.com", "rt-stored"));
  store.accounts["stored"] = a;
  store.dismissed = {"gone"};
  store.dismissed_emails["gone"] = "gone@example.com";

  json::Value no_token{{"token", {{"refresh_token", "rt-x"}}}};
  struct Case {
    std::string what;
    json::Value signin;
    std::optional<std::string> sub;
    std::optional<std::string> email;
  };
  json::Value by_refresh = signin("unknown-sub", "new@example.com", "rt-stored");
  json::Value by_email = no_token;
  by_email["id_token_email"] = " STORED@example.com ";
  json::Value by_dismissed = no_token;
  by_dismissed["id_token_email"] = "gone@example.com";
  json::Value by_key = no_token;
  by_key["id_token_email"] = "  New.User@Example.COM ";
  // A token whose subject is empty names nobody, and its e-mail is no hint either.
  json::Value no_subject = signin("", "stored@example.com", "rt-x");
  const Case cases[] = {
      {"token names a stored id", signin("stored", "x@y", "other"), "stored", "x@y"},
      {"token names a dismissed id", signin("gone", "g@y", "other"), "gone", "g@y"},
      {"refresh token of a stored account", by_refresh, "stored", "new@example.com"},
      {"e-mail of a stored account", by_email, "stored", "STORED@example.com"},
      {"e-mail of a dismissed account", by_dismissed, "gone", "gone@example.com"},
      {"unknown token", signin("fresh", "f@y", "rt-f"), "fresh", "f@y"},
      {"only an e-mail", by_key, "email:new.user@example.com", "New.User@Example.COM"},
      {"nothing to go by", no_token, std::nullopt, std::nullopt},
      {"a token naming no subject", no_subject, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = identify_agy_login(store, c.signin);
    if (!c.sub) {
      EXPECT_FALSE(id) << c.what;
      continue;
    }
    ASSERT_TRUE(id) << c.what;
    EXPECT_EQ(id->sub, c.sub) << c.what;
    EXPECT_EQ(id->email, c.email) << c.what;
  }
}

TEST(AgyIdentity, EmptyTokensReadAsNoSigninAndAccessOnlyAsUnrecognized) {
  StoreFile store;
  struct Case {
    std::string raw;
    AgyLogin::State state;
  };
  const Case cases[] = {
      {R"({"token":{}})", AgyLogin::State::Absent},
      {R"({"token":null})", AgyLogin::State::Absent},
      {R"({"token":{"access_token":"a"}})", AgyLogin::State::Unrecognized},
      {"not json", AgyLogin::State::Unrecognized},
      {json::dump_compact(signin("s", "e@x", "r")), AgyLogin::State::Identified},
  };
  for (const auto& c : cases) {
    auto login = classify_agy_login(store, c.raw);
    EXPECT_EQ(login.state, c.state) << c.raw;
    EXPECT_EQ(login.raw.has_value(), c.state != AgyLogin::State::Absent) << c.raw;
  }
}

// ---- switch -----------------------------------------------------------------------------------

TEST_F(AgyStateTest, SwitchingToTheHeldAccountWritesNothing) {
  store_account("a", signin("a", "a@example.com", "rt-a"));
  agy_holds(signin("a", "a@example.com", "rt-a"));
  const std::string before = store_text();
  ASSERT_TRUE(run(switch_agy_account(*state_, "a")));
  EXPECT_EQ(items_->writes(), 0);
  EXPECT_EQ(store_text(), before);
  EXPECT_EQ(state_->snapshot->current, "a");
}

TEST_F(AgyStateTest, SwitchWritesVerifiesAndStashesAnUnknownSignin) {
  store_account("a", signin("a", "a@example.com", "rt-a"));
  store_account("b", signin("b", "b@example.com", "rt-b"));
  agy_holds(json::Value{{"token", {{"access_token", "only"}}}});  // no stored account's
  { std::ofstream(scope_file()) << "scope"; }
  std::filesystem::create_directories(fallback_file().parent_path());
  { std::ofstream(fallback_file()) << "{}"; }

  ASSERT_TRUE(run(switch_agy_account(*state_, "b")));
  EXPECT_EQ(agy_token_refresh_token(*agy_credential()), "rt-b");
  EXPECT_FALSE(std::filesystem::exists(scope_file()));
  EXPECT_NE(store_text().find("\"switch_incomplete\": false"), std::string::npos);
  EXPECT_EQ(state_->snapshot->current, "b");
  auto stash = models::agy::load_login_stash(agy_stash_path(*state_));
  ASSERT_TRUE(stash);
  ASSERT_TRUE(stash->logins.contains("unrecognized"));
  EXPECT_EQ(stash->logins.at("unrecognized").raw, R"({"token":{"access_token":"only"}})");
  std::ifstream in(fallback_file());
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("rt-b"), std::string::npos);
}

TEST_F(AgyStateTest, TargetWithoutRefreshTokenFailsVerificationAfterTwoReads) {
  store_account("nort", signin("nort", "n@example.com", ""));
  const int reads_before = items_->reads();
  auto result = run(switch_agy_account(*state_, "nort"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().key, "agy.account.write_verify_failed");
  // One read of the sign-in to replace, then exactly two verification reads.
  EXPECT_EQ(items_->reads() - reads_before, 3);
  EXPECT_TRUE(state_->store.switch_incomplete);
}

TEST_F(AgyStateTest, FailedScopeCleanupIsFinishedByTheNextSwitch) {
  store_account("a", signin("a", "a@example.com", "rt-a"));
  // A folder where the scope file should be cannot be removed as a file.
  std::filesystem::create_directories(scope_file() / "blocker");
  auto first = run(switch_agy_account(*state_, "a"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().key, "agy.account.desktop_scope_cleanup_failed");
  EXPECT_NE(store_text().find("\"switch_incomplete\": true"), std::string::npos);
  std::filesystem::remove_all(scope_file());
  rebuild();  // survives a restart
  const int writes = items_->writes();
  ASSERT_TRUE(run(switch_agy_account(*state_, "a")));
  EXPECT_EQ(items_->writes(), writes);  // agy already held it: only the follow-up steps ran
  EXPECT_NE(store_text().find("\"switch_incomplete\": false"), std::string::npos);
}

TEST_F(AgyStateTest, RefusalsChangeNothing) {
  store_account("a", signin("a", "a@example.com", "rt-a"));
  state_->store.accounts["a"].requires_reauth = true;
  auto expired = run(switch_agy_account(*state_, "a"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().key, "agy.account.requires_reauth");
  EXPECT_EQ(items_->reads(), 0);
  auto missing = run(switch_agy_account(*state_, "zz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "找不到这个 Antigravity 账号: zz");
}

TEST_F(AgyStateTest, AnUnreadableStashStopsTheSwitchBeforeAgyIsTouched) {
  store_account("a", signin("a", "a@example.com", "rt-a"));
  agy_holds(json::Value{{"token", {{"access_token", "only"}}}});
  { std::ofstream(agy_stash_path(*state_)) << "{broken"; }
  auto result = run(switch_agy_account(*state_, "a"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().key, "agy.account.login_stash_unreadable");
  EXPECT_EQ(items_->writes(), 0);
}

// ---- flows ------------------------------------------------------------------------------------

TEST_F(AgyStateTest, CancelledTerminalFlowRestoresTheOldSigninButNeverOverANewerOne) {
  store_account("a", signin("a", "a@example.com", "rt-a"));
  const json::Value old = signin("a", "a@example.com", "rt-a");
  agy_holds(old);
  auto start = run(begin_agy_add_account_flow(*state_, AgyFlowKind::Terminal));
  ASSERT_TRUE(start) << start.error().display();
  EXPECT_FALSE(items_->peek(agy_item()));  // agy starts signed out in the terminal
  ASSERT_TRUE(start->status_path);
  EXPECT_NE(start->status_path->filename().string(), start->flow_id);
  // The terminal's shell writes the exit status there: the owner-only folder, not /tmp.
  EXPECT_EQ(start->status_path->parent_path(), *platform::private_temp_dir());
  struct stat st {};
  ASSERT_EQ(::stat(start->status_path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(run(cancel_agy_login(*state_, start->flow_id)));
  EXPECT_EQ(agy_credential(), old);
  EXPECT_EQ(state_->snapshot->current, "a");
  EXPECT_FALSE(run(cancel_agy_login(*state_, start->flow_id)));

  // A sign-in made during the attempt stays.
  auto again = run(begin_agy_add_account_flow(*state_, AgyFlowKind::Terminal));
  ASSERT_TRUE(again);
  const json::Value newer = signin("n", "n@example.com", "rt-n");
  agy_holds(newer);
  EXPECT_TRUE(run(cancel_agy_login(*state_, again->flow_id)));
  EXPECT_EQ(agy_credential(), newer);
}

TEST_F(AgyStateTest, ChainedFlowsRestoreTheSigninFromBeforeTheFirst) {
  const json::Value old = signin("u", "u@example.com", "rt-u");  // no stored account
  agy_holds(old);
  auto first = run(begin_agy_add_account_flow(*state_, AgyFlowKind::Terminal));
  ASSERT_TRUE(first);
  auto second = run(begin_agy_add_account_flow(*state_, AgyFlowKind::Terminal));
  ASSERT_TRUE(second);
  EXPECT_EQ(state_->flows.size(), 1u);
  EXPECT_TRUE(run(cancel_agy_login(*state_, second->flow_id)));
  EXPECT_EQ(agy_credential(), old);
  // The unknown sign-in was kept in the stash under its id before agy's entry was emptied.
  auto stash = models::agy::load_login_stash(agy_stash_path(*state_));
  ASSERT_TRUE(stash);
  EXPECT_TRUE(stash->logins.contains("u"));
}

TEST_F(AgyStateTest, DesktopFlowTakesInANewSigninAndTheExitRestoresEveryFlow) {
  agy_holds(signin("d", "d@example.com", "rt-d"));
  auto start = run(begin_agy_add_account_flow(*state_, AgyFlowKind::Desktop));
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->new_account);
  EXPECT_TRUE(state_->store.accounts.contains("d"));
  EXPECT_FALSE(start->status_path);

  // A terminal flow empties agy; the exit clean-up writes the sign-in back.
  auto terminal = run(begin_agy_add_account_flow(*state_, AgyFlowKind::Terminal));
  ASSERT_TRUE(terminal);
  EXPECT_FALSE(items_->peek(agy_item()));
  run(restore_all_agy_logins(*state_));
  EXPECT_TRUE(state_->flows.empty());
  EXPECT_EQ(agy_token_refresh_token(*agy_credential()), "rt-d");
}

TEST_F(AgyStateTest, SuccessfulSwitchClearsFlowsAndAFailedOneKeepsThem) {
  store_account("a", signin("a", "a@example.com", "rt-a"));
  store_account("nort", signin("nort", "n@example.com", ""));
  auto flow = run(begin_agy_add_account_flow(*state_, AgyFlowKind::Desktop));
  ASSERT_TRUE(flow);
  ASSERT_FALSE(run(switch_agy_account(*state_, "nort")));
  EXPECT_EQ(state_->flows.size(), 1u);
  ASSERT_TRUE(run(switch_agy_account(*state_, "a")));
  EXPECT_TRUE(state_->flows.empty());
}

TEST_F(AgyStateTest, AdoptedSigninBecomesTheCurrentAccountEvenWhenDismissed) {
  state_->store.dismissed = {"x"};
  const json::Value s = signin("x", "x@example.com", "rt-x");
  agy_holds(s);
  auto adopted = [](AgyAccountState& st) -> awaitable<Result<std::optional<AgyAccountSummary>>> {
    auto guard = co_await st.store_mu.lock();
    auto login = co_await read_current_agy_login(st, false);
    if (!login) {
      co_return fail(login.error());
    }
    auto r = co_await adopt_agy_login_as_account(st, *login);
    co_return r;
  };
  auto summary = run(adopted(*state_));
  ASSERT_TRUE(summary) << summary.error().display();
  ASSERT_TRUE(*summary);
  EXPECT_EQ((*summary)->sub, "x");
  EXPECT_TRUE(state_->store.dismissed.empty());
  EXPECT_FALSE(state_->store.switch_incomplete);
  EXPECT_EQ(state_->snapshot->current, "x");
}

TEST_F(AgyStateTest, AnUnparsableStoreIsMovedAsideAndAnUnreadableOneIsNeverOverwritten) {
  const auto file = dir_.path() / "app" / "agy_accounts.json";
  { std::ofstream(file) << "{broken"; }
  rebuild();
  EXPECT_EQ(state_->loaded, StoreFileState::MovedAside);
  EXPECT_TRUE(state_->store.accounts.empty());
  store_account("a", signin("a", "a@example.com", "rt-a"));
  EXPECT_NE(store_text().find("\"a\""), std::string::npos);

  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "cannot-read-me");
  rebuild();
  EXPECT_EQ(state_->loaded, StoreFileState::Kept);
  state_->store.accounts["b"] = state_->store.accounts["a"];
  EXPECT_FALSE(save_agy_accounts(*state_));
  EXPECT_TRUE(std::filesystem::is_directory(file / "cannot-read-me"));
}

TEST_F(AgyStateTest, AccountsAreListedOldestFirstThenById) {
  store_account("b", signin("b", "b@x", "1"), 5);
  store_account("a", signin("a", "a@x", "2"), 5);
  store_account("c", signin("c", "c@x", "3"), 1);
  std::vector<std::string> order;
  for (const auto& s : list_agy_accounts(state_->store)) {
    order.push_back(s.sub);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

}  // namespace
}  // namespace tallowby::services::accounts::agy_account::testing
