// The account manager over a temporary home with its token endpoint at a loopback mock: the
// store file, access tokens refreshed once at a time, tokens the Codex CLI rotated, the managed
// login's rewrite and removal.

#include "services/accounts/codex_oauth/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "eventually.hpp"
#include "services/codex_oauth/codex_oauth_fixture.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::services::accounts::codex_oauth {
namespace {

using testing::CodexOAuthTest;
using testing::token_answer;
using tallowby::testing::http_answer;
using Kind = CodexOAuthError::Kind;
using O = CodexTokenUpdateOutcome;

// The text is compared byte for byte. Optional members without a value are left out instead of
// written as null, which is why email and id_token are missing from the output.
TEST_F(CodexOAuthTest, TheStoreIsWrittenInItsExactForm) {
  auto a = account("a1", "rt");
  a.email.reset();
  a.id_token.reset();
  CodexOAuthManager::Accounts map{{"a1", a}};
  EXPECT_EQ(serialize_codex_oauth_store(map, std::string("a1")),
            "{\n  \"version\": 2,\n  \"accounts\": {\n    \"a1\": {\n      \"account_id\": \"a1\",\n"
            "      \"chatgpt_account_id\": \"ws-a1\",\n      \"refresh_token\": \"rt\",\n"
            "      \"authenticated_at\": 1700000000,\n      \"token_updated_at_ms\": 1000\n    }\n"
            "  },\n  \"default_account_id\": \"a1\"\n}");
  // The accounts object stays even when empty; only the default disappears.
  EXPECT_EQ(serialize_codex_oauth_store({}, std::nullopt),
            "{\n  \"version\": 2,\n  \"accounts\": {}\n}");
}

TEST_F(CodexOAuthTest, LoadingTakesWhatTheFileHolds) {
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t accounts;
    std::optional<std::string> default_id;
  };
  const std::string acct =
      R"({"account_id":"b","refresh_token":"r","authenticated_at":5})";
  // An unknown or missing version does not stop the load, and a default naming an absent account
  // falls back to one that exists. authenticated_at must be a JSON integer: 1.7e9 is a whole
  // number but parses as floating point, so that entry is dropped, and without accounts there is
  // no default.
  const Case cases[] = {
      {"no version", R"({"accounts":{"b":)" + acct + "}}", 1, "b"},
      {"version 7", R"({"version":7,"accounts":{"b":)" + acct + "}}", 1, "b"},
      {"stale default", R"({"version":2,"default_account_id":"gone","accounts":{"b":)" + acct + "}}",
       1, "b"},
      {"fractional time",
       R"({"accounts":{"b":{"account_id":"b","refresh_token":"r","authenticated_at":1.7e9}}})", 0,
       std::nullopt},
      {"string time",
       R"({"accounts":{"b":{"account_id":"b","refresh_token":"r","authenticated_at":"5"}}})", 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case starts without the directory, so nothing an earlier manager left there can be
    // loaded.
    std::filesystem::remove_all(app_dir());
    write(store_file(), c.text);
    auto m = make();
    EXPECT_EQ(run(m->accounts_snapshot()).size(), c.accounts) << c.name;
    EXPECT_EQ(run(m->effective_default_codex_account_id()), c.default_id) << c.name;
  }
  // A missing token_updated_at_ms reads as 0 and is written back as 0.
  std::filesystem::remove_all(app_dir());
  write(store_file(), R"({"accounts":{"b":)" + acct + "}}");
  auto m = make();
  ASSERT_TRUE(run(m->save_codex_oauth_store()));
  EXPECT_EQ(read_store().accounts.at("b").token_updated_at_ms, 0);
  EXPECT_EQ(read_store().version, 2u);
  struct stat st {};
  ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(CodexOAuthTest, AnUnparsableStoreIsMovedAsideAndNeverOverwritten) {
  write(store_file(), "{not json");
  auto m = make();
  EXPECT_EQ(m->loaded_state(), StoreFileState::MovedAside);
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(app_dir())) {
    aside = aside || e.path().filename().string().starts_with("codex_oauth_auth.json.unreadable-");
  }
  EXPECT_TRUE(aside);
}

TEST_F(CodexOAuthTest, TheConsistencyCheckNamesEachMismatch) {
  const std::string acct = R"({"account_id":"b","refresh_token":"r","authenticated_at":5})";
  // The text is the store file's content, none when there is no file, and memory says whether the
  // manager still holds accounts.
  struct Case {
    std::optional<std::string> text;
    bool memory;
    std::string display;
  };
  // The checks build up: an object with accounts, then a known version with keys equal to their
  // account_id, then the absence of account b. Unlike loading, a missing version fails here.
  // Without a file, accounts in memory are the mismatch.
  const Case cases[] = {
      {R"([])", false, "解析错误: Codex 账号存储缺少有效 accounts 字段"},
      {R"({"accounts":{"b":)" + acct + "}}", false, "解析错误: Codex 账号存储版本或账号索引无效"},
      {R"({"version":7,"accounts":{}})", false, "解析错误: Codex 账号存储版本或账号索引无效"},
      {R"({"version":2,"accounts":{"x":)" + acct + "}}", false,
       "解析错误: Codex 账号存储版本或账号索引无效"},
      {R"({"version":2,"accounts":{"b":)" + acct + "}}", false,
       "OAuth Token 获取失败: Codex 账号仍在磁盘存储中，请重启应用后重试"},
      {std::nullopt, true,
       "OAuth Token 获取失败: Codex 账号存储缺失但内存中仍有账号，请重启应用后重试"},
  };
  for (const auto& c : cases) {
    auto r = check_codex_store_text(c.text, "b", c.memory);
    ASSERT_FALSE(r) << c.text.value_or("<none>");
    EXPECT_EQ(r.error().display(), c.display);
  }
  // Version 1 passes too, and a file that lists no accounts is consistent even while memory still
  // has some.
  EXPECT_TRUE(check_codex_store_text(R"({"version":1,"accounts":{}})", "b", true));
  EXPECT_TRUE(check_codex_store_text(std::nullopt, "b", false));
}

TEST_F(CodexOAuthTest, SummariesSortDefaultThenNewestThenLabel) {
  auto a = account("a", "r");
  auto b = account("b", "r");
  auto c = account("c", "r");
  c.email.reset();
  c.chatgpt_account_id.reset();
  b.authenticated_at = a.authenticated_at;
  // Being newer by 1 is enough for c to win; with equal times below, a is chosen.
  c.authenticated_at = a.authenticated_at + 1;
  CodexOAuthManager::Accounts map{{"a", a}, {"b", b}, {"c", c}};
  EXPECT_EQ(latest_codex_account_id(map), "c");
  c.authenticated_at = a.authenticated_at;
  map["c"] = c;
  EXPECT_EQ(latest_codex_account_id(map), "a");
  const auto list = list_codex_accounts_sorted(map, std::string("b"));
  ASSERT_EQ(list.size(), 3u);
  // b leads as the default although its time is no newer. The other two tie on time and sort by
  // label in byte order, where the capital C of ChatGPT (c) comes before the small a. c has no
  // email for a label and no workspace, so it needs a new sign-in.
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].login, "ChatGPT (c)");
  EXPECT_TRUE(list[1].reauth_required);
  EXPECT_EQ(list[2].login, "a@example.com");
  EXPECT_FALSE(list[2].reauth_required);
}

TEST_F(CodexOAuthTest, TwoRequestsLackingATokenCauseOneGrant) {
  write_store({account("a1", "rt-old")});
  // The answer is held for 200 ms so that the second call arrives while the first grant is still
  // running.
  mock_.route("/oauth/token", tallowby::testing::MockAnswer{
                                  token_answer("at-new", std::string("rt-new")),
                                  std::chrono::milliseconds(200)});
  auto m = make();
  auto both = [&]() -> awaitable<std::pair<OAuthResult<std::string>, OAuthResult<std::string>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && runs both calls concurrently and resumes when both are done; awaiting one after the
    // other would let the second be served from memory and prove nothing.
    auto [x, y] = co_await (m->get_valid_codex_access_token("a1") &&
                            m->get_valid_codex_access_token("a1"));
    co_return std::pair{std::move(x), std::move(y)};
  };
  auto [x, y] = run(both());
  ASSERT_TRUE(x) << x.error().display();
  ASSERT_TRUE(y) << y.error().display();
  EXPECT_EQ(*x, "at-new");
  EXPECT_EQ(*y, "at-new");
  EXPECT_EQ(grants().size(), 1u);
  EXPECT_EQ(read_store().accounts.at("a1").refresh_token, "rt-new");
  // Served from memory now.
  EXPECT_EQ(*run(m->get_valid_codex_access_token("a1")), "at-new");
  EXPECT_EQ(grants().size(), 1u);
}

TEST_F(CodexOAuthTest, ABlankRotatedTokenKeepsTheStoredOneAndNoExpiryMeansAnHour) {
  write_store({account("a1", "rt-old")});
  // A blank refresh token and an empty id token count as absent, so the stored ones stay. With no
  // expires_in the token is taken to last 3600 seconds.
  mock_.route("/oauth/token", token_answer("at", std::string("  "), std::string(""), std::nullopt));
  auto m = make();
  // Read before the call, so the expiry must lie at least 3,600,000 ms after it however long the
  // call takes.
  const std::int64_t before = now_unix_ms();
  ASSERT_TRUE(run(m->get_valid_codex_access_token("a1")));
  const auto cached = run(m->cached_access_token("a1"));
  ASSERT_TRUE(cached);
  EXPECT_GE(cached->expires_at_ms, before + 3'600'000);
  const auto stored = read_store().accounts.at("a1");
  EXPECT_EQ(stored.refresh_token, "rt-old");
  // account() derives the id token from the id alone, so this rebuilds the stored one whatever
  // refresh token is given.
  EXPECT_EQ(stored.id_token, account("a1", "x").id_token);
}

TEST_F(CodexOAuthTest, AnAccountWithoutIdentityGetsNoToken) {
  auto a = account("a1", "rt");
  // Without a workspace the account is refused before any grant is requested, and an unknown id
  // likewise, as the empty grant list shows.
  a.chatgpt_account_id.reset();
  write_store({a});
  auto m = make();
  auto r = run(m->get_valid_codex_access_token("a1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "解析错误: 账号 a1 缺少 id_token 中可证明的用户身份或 workspace，请重新认证");
  EXPECT_EQ(run(m->get_valid_codex_access_token("zz")).error().display(), "账号不存在: zz");
  EXPECT_TRUE(grants().empty());
}

TEST_F(CodexOAuthTest, ARejectedTokenWithoutANewerCliTokenIsInvalid) {
  const auto a = account("a1", "rt-old");
  write_store({a});
  // The live login holds the same token that the endpoint rejects, so there is nothing newer to
  // try and one grant is all that is sent.
  write_managed_live(a, "rt-old");
  mock_.route("/oauth/token", http_answer(400, "Bad Request", R"({"error":"invalid_grant"})"));
  auto m = make();
  auto r = run(m->get_valid_codex_access_token("a1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::RefreshTokenInvalid);
  EXPECT_EQ(grants().size(), 1u);
}

// The endpoint rejects the stored token; the Codex CLI has rotated it in the managed login:
// taken over by force, the second grant with it succeeds, and the live file is rewritten while
// it still holds the token that grant replaced.
TEST_F(CodexOAuthTest, ATokenTheCliRotatedIsTakenOverAndTheLiveLoginRewritten) {
  // 5'000 is the store's change time in ms; the live login below is dated one second after the
  // epoch, 1'000 ms, and so counts as older.
  const auto a = account("a1", "rt-old", 5'000);
  write_store({a});
  // Older change time than the store: an ordinary take-over leaves it (Stale).
  write_managed_live(a, "rt-cli", "1970-01-01T00:00:01Z");
  // The answer has to depend on the token sent: rt-cli is accepted and the rest get 401. The
  // routes of mock_ are set by path, so a server with its own handler is used.
  proxy::testing::MockUpstream auth(
      rt_, [](proxy::testing::tcp::socket& s, const proxy::testing::MockRequest& req) -> awaitable<void> {
        if (req.body.find("refresh_token=rt-cli") != std::string::npos) {
          co_await proxy::testing::write_all(s, token_answer("at-2", std::string("rt-2")));
        } else {
          co_await proxy::testing::write_all(
              s, http_answer(401, "Unauthorized", ""));
        }
      });
  auto env = oauth_env();
  env.token_endpoint.auth_origin = auth.url("");
  auto m = CodexOAuthManager::create(env);
  auto r = run(m->get_valid_codex_access_token("a1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "at-2");
  // The first request sends rt-old and is refused, the second sends rt-cli and brings rt-2.
  EXPECT_EQ(auth.requests(), 2);
  EXPECT_EQ(read_store().accounts.at("a1").refresh_token, "rt-2");
  const auto live = read_live();
  EXPECT_EQ(live["tokens"]["refresh_token"], "rt-2");
  EXPECT_EQ(live["tokens"]["access_token"], "at-2");
  struct stat st {};
  ASSERT_EQ(::stat((codex_dir() / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The rewritten file still has to match its marker; otherwise it would no longer count as a1's
  // managed login.
  EXPECT_TRUE(tools::codex::check_live_auth_managed_for_account(files(), live, "a1"));
}

TEST_F(CodexOAuthTest, TheLiveLoginIsLeftAloneWhenItNoLongerHoldsTheReplacedToken) {
  const auto a = account("a1", "rt-old", 5'000);
  write_store({a});
  // The CLI wrote a token of an unknown age: nothing is taken, and the file no longer holds
  // rt-old, so the refresh does not rewrite it.
  write_managed_live(a, "rt-cli", "1970-01-01T00:00:01Z");
  // Here the endpoint accepts rt-old at once, so the forced take-over of the test above never
  // starts.
  mock_.route("/oauth/token", token_answer("at", std::string("rt-new")));
  auto m = make();
  ASSERT_TRUE(run(m->get_valid_codex_access_token("a1")));
  EXPECT_EQ(read_live()["tokens"]["refresh_token"], "rt-cli");
}

TEST_F(CodexOAuthTest, TheTwelveUpdateCases) {
  struct Case {
    std::string_view name;
    std::string refresh;
    std::optional<std::string> id;
    std::optional<std::int64_t> t;
    bool forced;
    std::int64_t stored_e;
    O outcome;
    std::string refresh_after;
    std::optional<std::int64_t> e_after;  // none: at least now
  };
  const std::string same = "rt";
  // A forced update is applied in each of its three cases; its time is kept when newer than the
  // stored one and replaced by the present otherwise. Unforced, a different token needs a known,
  // strictly newer time: 9'000 against 5'000 is applied, 1'000 is stale, and a missing or equal
  // time, or a stored 0, is ambiguous and changes nothing. When the token is the same only the
  // time can move: forward, as from 5'000 to 9'000, or from 0 to the given or present time.
  const Case cases[] = {
      {"forced, newer", "rt2", std::nullopt, 9'000, true, 5'000, O::Applied, "rt2", 9'000},
      {"forced, older", "rt2", std::nullopt, 1'000, true, 5'000, O::Applied, "rt2", std::nullopt},
      {"forced, no time", "rt2", std::nullopt, std::nullopt, true, 5'000, O::Applied, "rt2",
       std::nullopt},
      {"no stored time", "rt2", std::nullopt, 9'000, false, 0, O::Ambiguous, "rt", 0},
      {"newer", "rt2", std::nullopt, 9'000, false, 5'000, O::Applied, "rt2", 9'000},
      {"older", "rt2", std::nullopt, 1'000, false, 5'000, O::Stale, "rt", 5'000},
      {"no time", "rt2", std::nullopt, std::nullopt, false, 5'000, O::Ambiguous, "rt", 5'000},
      {"equal time", "rt2", std::nullopt, 5'000, false, 5'000, O::Ambiguous, "rt", 5'000},
      {"same, no stored time, time", same, std::nullopt, 7'000, false, 0, O::TimestampUpdated,
       "rt", 7'000},
      {"same, no stored time, no time", same, std::nullopt, std::nullopt, false, 0,
       O::TimestampUpdated, "rt", std::nullopt},
      {"same, newer", same, std::nullopt, 9'000, false, 5'000, O::TimestampUpdated, "rt", 9'000},
      {"same, older", same, std::string("  "), 1'000, false, 5'000, O::Unchanged, "rt", 5'000},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(app_dir());
    write_store({account("a1", "rt", c.stored_e)});
    auto m = make();
    // Taken before the update to give a lower bound where the time is expected to be the present
    // one.
    const std::int64_t before = now_unix_ms();
    auto r = run(m->apply_codex_token_update("a1", c.refresh, c.id, c.t, c.forced));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.outcome) << c.name;
    const auto stored = run(m->accounts_snapshot()).at("a1");
    EXPECT_EQ(stored.refresh_token, c.refresh_after) << c.name;
    if (c.e_after) {
      EXPECT_EQ(stored.token_updated_at_ms, *c.e_after) << c.name;
    } else {
      EXPECT_GE(stored.token_updated_at_ms, before) << c.name;
    }
  }
  auto m = make();
  EXPECT_EQ(*run(m->apply_codex_token_update("zz", "r", std::nullopt, 1, false)),
            O::AccountMissing);
}

TEST_F(CodexOAuthTest, TheManagedLoginCarriesTheAccountsTokens) {
  const auto a = account("a1", "rt-old");
  write_store({a});
  mock_.route("/oauth/token", token_answer("at-new", std::string("rt-new")));
  auto m = make();
  // Nothing is in memory yet, so building the login first makes a grant; the login then carries
  // rt-new, not the rt-old that the grant replaced.
  auto built = run(m->build_codex_managed_live_auth("a1"));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)["auth_mode"], "chatgpt");
  EXPECT_EQ((*built)["tokens"]["access_token"], "at-new");
  EXPECT_EQ((*built)["tokens"]["refresh_token"], "rt-new");
  EXPECT_EQ((*built)["tokens"]["account_id"], "ws-a1");
  EXPECT_TRUE((*built)["last_refresh"].get<std::string>().ends_with("000000Z"));
  auto missing = run(m->build_codex_managed_live_auth("zz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "绑定的 ChatGPT 账号不可用，请在供应商卡片中点击“选择账号”并重新绑定: zz");
}

TEST_F(CodexOAuthTest, RemovalDeletesOnlyALoginItCanProveItsOwn) {
  auto a = account("a1", "rt");
  auto b = account("b1", "rt");
  write_store({a, b}, std::string("a1"));
  // A version-2 marker naming a1 over a login of another user in the same workspace id.
  const json::Value other = tools::codex::build_codex_chatgpt_auth_json(
      "a1", "x", testing::id_token("someone-else", "a1"), "rt", "2026-01-01T00:00:00Z");
  write(codex_dir() / "auth.json", json::dump_pretty(other));
  // The marker names a1, but the login's id token belongs to another subject, so the marker is not
  // proof enough and removal fails.
  write(app_dir() / tools::codex::kMarkerFile,
        R"({"version":2,"account_id":"a1"})");
  auto m = make();
  auto refused = run(m->remove_codex_account("a1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::TokenFetchFailed);
  EXPECT_TRUE(std::filesystem::exists(codex_dir() / "auth.json"));
  EXPECT_EQ(run(m->accounts_snapshot()).size(), 2u);

  // A version-3 marker of a1's own managed login: both go, and the default moves on.
  write_managed_live(a, "rt");
  ASSERT_TRUE(run(m->remove_codex_account("a1")));
  EXPECT_FALSE(std::filesystem::exists(codex_dir() / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(app_dir() / tools::codex::kMarkerFile));
  EXPECT_EQ(read_store().accounts.size(), 1u);
  EXPECT_EQ(read_store().default_account_id, "b1");
  EXPECT_EQ(run(m->remove_codex_account("a1")).error().display(), "账号不存在: a1");

  // Clearing all deletes the store file.
  ASSERT_TRUE(run(m->clear_codex_accounts()));
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  EXPECT_TRUE(run(m->accounts_snapshot()).empty());
}

// Resumes once the mock auth server has received a token grant (it holds its answer for a
// while), so that what follows runs while that grant is in flight.
awaitable<void> wait_until_grant_received(const tallowby::testing::VendorMock& mock) {
  // The limit keeps a grant that never arrives from hanging the test; the function then returns
  // without reporting it.
  const auto until = std::chrono::steady_clock::now() + tallowby::testing::kWaitLimit;
  auto received = [&] {
    for (const auto& r : mock.seen()) {
      if (r.path == "/oauth/token") {
        return true;
      }
    }
    return false;
  };
  while (!received() && std::chrono::steady_clock::now() < until) {
    // Waiting by co_await gives the executor back, so the grant and the mock can make progress; a
    // blocking sleep could stall them.
    co_await proxy::testing::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(CodexOAuthTest, RemovalWaitsForARunningRefresh) {
  write_store({account("a1", "rt")});
  // The 1500 ms hold is much longer than the 2 ms polling of wait_until_grant_received, so the
  // removal starts while the answer is outstanding.
  mock_.route("/oauth/token", tallowby::testing::MockAnswer{token_answer("at", std::string("rt2")),
                                                            std::chrono::milliseconds(1500)});
  auto m = make();
  auto grant_sent = [&] { return wait_until_grant_received(mock_); };
  auto both = [&]() -> awaitable<std::pair<OAuthResult<std::string>, OAuthStatus>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // A coroutine lambda finds its captures in the lambda object, so delayed_remove is a named
    // local that lives until the co_await below is done; a temporary could be gone by the first
    // resumption.
    auto delayed_remove = [&]() -> awaitable<OAuthStatus> {
      co_await grant_sent();
      co_return co_await m->remove_codex_account("a1");
    };
    auto [x, y] = co_await (m->get_valid_codex_access_token("a1") && delayed_remove());
    co_return std::pair{std::move(x), std::move(y)};
  };
  auto [token, removed] = run(both());
  // The refresh finished with its token before the removal took the account away.
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "at");
  EXPECT_TRUE(removed);
  EXPECT_TRUE(run(m->accounts_snapshot()).empty());
}

TEST_F(CodexOAuthTest, ASignInDuringAGrantDiscardsItsAnswer) {
  write_store({account("a1", "rt")});
  mock_.route("/oauth/token", tallowby::testing::MockAnswer{token_answer("at", std::string("rt2")),
                                                            std::chrono::milliseconds(1500)});
  auto m = make();
  auto grant_sent = [&] { return wait_until_grant_received(mock_); };
  auto both = [&]() -> awaitable<OAuthResult<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto relogin = [&]() -> awaitable<OAuthResult<CodexTokenUpdateOutcome>> {
      co_await grant_sent();
      // The forced update plays the part of a new sign-in: it replaces the refresh token while the
      // grant for rt is unanswered. It must not wait for that grant, or there would be no old
      // answer to discard.
      co_return co_await m->apply_codex_token_update("a1", "rt-signin", std::nullopt, std::nullopt,
                                                     true);
    };
    auto [x, y] = co_await (m->get_valid_codex_access_token("a1") && relogin());
    co_return std::move(x);
  };
  auto r = run(both());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OAuth Token 获取失败: 账号凭据已更新，已丢弃旧刷新响应");
  // Had the late answer been kept, rt2 would have overwritten the newer rt-signin and at would be
  // in memory.
  EXPECT_EQ(read_store().accounts.at("a1").refresh_token, "rt-signin");
  EXPECT_FALSE(run(m->cached_access_token("a1")));
}

TEST_F(CodexOAuthTest, ASignInIsSavedOnlyWhileCurrentAndNeverTwice) {
  auto m = make();
  // 900'000 ms is 15 minutes, far enough ahead that no pending entry runs out during the test.
  const std::int64_t later = now_unix_ms() + 900'000;
  auto response = [](std::string sub, std::string workspace) {
    models::OAuthTokenResponse r;
    r.access_token = "at-" + sub;
    r.refresh_token = "rt-" + sub;
    r.id_token = testing::id_token(sub, workspace);
    return r;
  };
  // A blank account id means a new account, so the ticket has no target.
  auto ticket = run(m->begin_codex_login(std::string("  ")));
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(ticket->target_account_id);
  // The generation comes from the ticket and has to be current when the login is registered;
  // clearing all accounts further down makes older ones fail.
  ASSERT_TRUE(run(m->register_pending_codex_login("dev1", {.expires_at_ms = later},
                                                  ticket->login_generation)));
  auto done = run(m->complete_codex_login(response("u1", "ws"), std::string("dev1"), {}));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->login, "u1@example.com");
  EXPECT_FALSE(done->reauth_required);
  EXPECT_EQ(read_store().default_account_id, done->id);
  EXPECT_EQ(read_store().accounts.at(done->id).refresh_token, "rt-u1");
  EXPECT_EQ(*run(m->get_valid_codex_access_token(done->id)), "at-u1");
  // The sign-in's access token was kept in memory, so fetching it needed no grant.
  EXPECT_TRUE(grants().empty());

  // The pending entry is spent; an unknown login id is expired.
  EXPECT_EQ(run(m->complete_codex_login(response("u1", "ws"), std::string("dev1"), {}))
                .error()
                .kind,
            Kind::ExpiredToken);
  // The same user and workspace as a new account.
  ASSERT_TRUE(run(m->register_pending_codex_login("dev2", {.expires_at_ms = later}, 0)));
  EXPECT_EQ(run(m->complete_codex_login(response("u1", "ws"), std::string("dev2"), {})).error(),
            CodexOAuthError::of(Kind::DuplicateAccount));
  // A re-login of the account by another user is refused, the account unchanged.
  auto relogin = run(m->begin_codex_login(done->id));
  ASSERT_TRUE(relogin);
  // A re-login names its target and the generation begun for it; u2 is in the same workspace as
  // u1, so only the user tells them apart.
  PendingCodexLogin pending{.relogin_generation = relogin->relogin_generation,
                            .target_account_id = done->id,
                            .expires_at_ms = later};
  ASSERT_TRUE(run(m->register_pending_codex_login("dev3", pending, relogin->login_generation)));
  EXPECT_EQ(run(m->complete_codex_login(response("u2", "ws"), std::string("dev3"), pending))
                .error()
                .display(),
            "OAuth Token 获取失败: 重新登录的 ChatGPT 用户与账号 " + done->id + " 不一致");
  EXPECT_EQ(read_store().accounts.at(done->id).refresh_token, "rt-u1");
  // After a clear-all a sign-in begun before cannot register.
  ASSERT_TRUE(run(m->clear_codex_accounts()));
  // Generation 0 was good for dev2 above; the clear-all has moved on from it.
  EXPECT_EQ(run(m->register_pending_codex_login("dev4", {.expires_at_ms = later}, 0)).error().kind,
            Kind::ExpiredToken);
  // No refresh token, no workspace, no stable identity.
  models::OAuthTokenResponse bad = response("u3", "ws");
  bad.refresh_token.reset();
  // No login id is given in these cases, so none of them needs a pending entry; each fails on the
  // answer itself.
  EXPECT_EQ(run(m->complete_codex_login(bad, std::nullopt, {})).error().display(),
            "OAuth Token 获取失败: 响应缺少 refresh_token");
  bad = response("u3", "ws");
  bad.id_token = testing::jwt({{"sub", " "}, {"chatgpt_account_id", "ws"}});
  EXPECT_EQ(run(m->complete_codex_login(bad, std::nullopt, {})).error().display(),
            "OAuth Token 获取失败: 登录响应无法确认稳定用户身份，账号未保存，请重新登录");
  bad.id_token = testing::jwt({{"sub", "x"}});
  // Neither token names a workspace now: the id token has just a sub, and opaque is not a JWT.
  bad.access_token = "opaque";
  EXPECT_EQ(run(m->complete_codex_login(bad, std::nullopt, {})).error().display(),
            "解析错误: 无法从 token 中提取 chatgpt_account_id");
}

TEST(JwtSubject, SegmentsHeaderAndSubject) {
  using testing::b64;
  const std::string payload = b64(R"({"sub":"  user 1 "})");
  struct Case {
    std::string token;
    std::optional<std::string> subject;
  };
  // A token needs exactly three segments: two or four give nothing, while an empty third one, as
  // after the trailing dot in the second case, still counts. The header has to hold a non-blank
  // alg, for which RS256 and none both do, and the subject is trimmed.
  const Case cases[] = {
      {b64(R"({"alg":"RS256"})") + "." + payload + ".sig", "user 1"},
      {b64(R"({"alg":"none"})") + "." + payload + ".", "user 1"},
      {b64(R"({"alg":" "})") + "." + payload + ".s", std::nullopt},
      {b64(R"({"typ":"JWT"})") + "." + payload + ".s", std::nullopt},
      {b64(R"({"alg":"RS256"})") + "." + payload, std::nullopt},
      {b64(R"({"alg":"RS256"})") + "." + payload + ".a.b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jwt_subject(c.token), c.subject) << c.token;
  }
}

}  // namespace
}  // namespace tallowby::services::accounts::codex_oauth
