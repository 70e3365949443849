// The Kimi Code device sign-in and account commands against loopback stand-ins of the two
// regions' account services and coding APIs, over a Kimi Code home in Kimi Code's own style.
#include "services/accounts/kimi/kimi_oauth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "eventually.hpp"
#include "services/subscription/vendor_mock.hpp"
#include "tools/kimi/credentials.hpp"
#include "tools/kimi/kimi_config.hpp"

namespace tallowby::services::accounts::kimi {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::http_answer;
using tallowby::testing::MockAnswer;
using tallowby::testing::VendorMock;

std::string ok(std::string_view body) { return http_answer(200, "OK", body); }
std::string bad(std::string_view body) { return http_answer(400, "Bad Request", body); }

// There is no token_type in this reply, so the "Bearer" found later in the saved credentials is
// filled in by the sign-in.
constexpr std::string_view kTokenReply =
    R"({"access_token":"AT-secret","refresh_token":"RT-secret","expires_in":3600})";
// The context size is a string here, while the config must end up with the number 128000.
constexpr std::string_view kModelsReply =
    R"({"data":[{"id":"kimi-k2","limit":{"context":"128000"},"display_name":"Kimi K2"}]})";

// Both regions' servers give the same answers by default, and a test changes one by calling route
// again for that path. Time moves through skew_, so no test has to sleep through an interval.
class KimiOAuthTest : public proxy::testing::RuntimeTest {
 protected:
  KimiOAuthTest() {
    for (VendorMock* m : {&cn_, &global_}) {
      // The two raw strings join into one JSON object. The timing tests build on its numbers: a
      // poll is due every 5 seconds and the code lasts 600.
      m->route("/api/oauth/device_authorization",
               ok(R"({"device_code":"DC","user_code":"UC","verification_uri":"https://x.test/d",)"
                  R"("expires_in":600,"interval":5})"));
      m->route("/api/oauth/token", ok(kTokenReply));
      m->route("/coding/v1/me", ok(R"({"user_id":"U1","nickname":"Alice"})"));
      m->route("/coding/v1/models", ok(kModelsReply));
    }
    env_.client = [c = client_] { return c; };
    env_.endpoints.kimi_cn_api = cn_.origin();
    env_.endpoints.kimi_cn_oauth = cn_.origin();
    env_.endpoints.kimi_global_api = global_.origin();
    env_.endpoints.kimi_global_oauth = global_.origin();
    env_.kimi_home = [h = kimi_home_] { return h; };
    env_.ui_language = [] { return std::string("en"); };
    // Real time plus skew_, read anew on each call, so a change to skew_ takes effect at the next
    // step of a flow that is already running.
    env_.now = [this] { return Clock::now() + std::chrono::seconds(skew_.load()); };
    // Only the folder is made. Without a config.toml, a test starts as a user who has never signed
    // in.
    fs::create_directories(kimi_home_);
  }

  // The parent folder comes first because an ofstream does not create missing directories and
  // would fail without a word.
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Kimi Code's own sign-in: the primary entry with its models, default and services.
  void write_primary_home(std::string_view base_url) {
    // {0} puts the base URL into both the provider and the search service; doubled braces come out
    // as single ones, giving TOML inline tables.
    write(kimi_home_ / "config.toml", fmt::format(R"(default_model = "kimi-code/kimi-k2"

[providers."managed:kimi-code"]
type = "kimi"
base_url = "{0}"
api_key = ""
oauth = {{storage = "file", key = "oauth/kimi-code"}}

[models."kimi-code/kimi-k2"]
provider = "managed:kimi-code"
model = "kimi-k2"
max_context_size = 128000

[services.moonshot_search]
base_url = "{0}/search"
api_key = ""
oauth = {{storage = "file", key = "oauth/kimi-code"}}
)",
                                                  base_url));
    // The expiry lies 3000 seconds ahead, so these tokens count as valid. The tokens differ from
    // those the mocks grant, which lets a test tell an untouched login from a renewed one.
    write(kimi_home_ / "credentials" / "kimi-code.json",
          fmt::format(R"({{"access_token":"PRIMARY-AT","refresh_token":"PRIMARY-RT",)"
                      R"("expires_at":{},"expires_in":3600}})",
                      tools::kimi::unix_now_seconds() + 3000));
  }
  // Read from disk on each call, so it shows what the last step really wrote.
  json::Value config() { return *tools::kimi::read_config(kimi_home_ / "config.toml"); }
  // Counts requests by exact path. Comparing counts is how the tests show that a step sent
  // nothing.
  std::size_t count(const VendorMock& m, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : m.seen()) {
      n += r.path == path ? 1 : 0;
    }
    return n;
  }

  // A failed start is reported but does not stop the test; the caller then goes on with a null
  // value.
  json::Value start(KimiRegion region, std::optional<std::string> account = std::nullopt) {
    auto started = run(kimi_oauth_start(env_, state_, region, std::move(account)));
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    return started ? *started : json::Value();
  }
  // The 20 seconds add up over calls: two polls of one flow run at 20 and 40, each at least one
  // 5-second interval after the last and far below the 600-second limit.
  Result<json::Value> poll(const json::Value& started) {
    skew_ += 20;  // past the interval, well inside the device code's life
    return run(kimi_oauth_poll(env_, state_, started["flowId"].get<std::string>()));
  }

  // The order of these members matters: the paths are built from dir_, and state_ is built from
  // store_path_, so each must come after what it uses.
  tallowby::testing::TempDir dir_;
  fs::path kimi_home_ = dir_.path() / ".kimi-code";
  fs::path store_path_ = dir_.path() / "app" / "kimi_accounts.json";
  VendorMock cn_{rt_};
  VendorMock global_{rt_};
  // Its origin is not among env_'s endpoints, so to the code under test it is an unknown host.
  VendorMock foreign_{rt_};
  std::shared_ptr<proxy::HttpClient> client_ = std::make_shared<proxy::HttpClient>(rt_);
  // Atomic because a poll running on the runtime's executor may read it while the test's own
  // thread works on.
  std::atomic<long> skew_{0};
  KimiOAuthEnv env_;
  KimiOAuthState state_{store_path_};
};

TEST_F(KimiOAuthTest, StartReadsTheAuthorizationReply) {
  struct Case {
    std::string reply;
    std::string expected;  // "interval/expiresIn" or the failure
  };
  // Numbers may come as strings: "7" gives 7 and "+90" gives 90. Text that is no number ("soon")
  // falls back to 5, and a missing expires_in to 600, but an interval of 0 is an error, not a
  // reason to use the default. An empty verification_uri_complete gives way to verification_uri,
  // and a plain http address is refused.
  const Case cases[] = {
      {R"({"device_code":"D","user_code":"U","verification_uri":"https://v.test/a","interval":"7"})",
       "7/600"},
      {R"({"device_code":"D","user_code":"U","verification_uri_complete":"",)"
       R"("verification_uri":"https://v.test/a","interval":"soon","expires_in":"+90"})",
       "5/90"},
      {R"({"device_code":"D","user_code":"U","verification_uri":"https://v.test/a","interval":0})",
       "Kimi response has invalid interval"},
      {R"({"device_code":"D","user_code":"U","verification_uri":"http://v.test/a"})",
       "Invalid Kimi verification URL"},
      {R"({"device_code":"D","user_code":"U"})", "Kimi response missing verification URI"},
      {R"({"user_code":"U","verification_uri":"https://v.test/a"})",
       "Kimi response missing device_code"},
  };
  for (const auto& c : cases) {
    // Replaces the reply of the case before, so each start reads exactly the text of its own case.
    cn_.route("/api/oauth/device_authorization", ok(c.reply));
    auto started = run(kimi_oauth_start(env_, state_, KimiRegion::MainlandCn, std::nullopt));
    const std::string got = started ? fmt::format("{}/{}", (*started)["interval"].get<int>(),
                                                  (*started)["expiresIn"].get<int>())
                                    : started.error().display();
    EXPECT_EQ(got, c.expected) << c.reply;
  }
  const auto sent = cn_.seen();
  ASSERT_FALSE(sent.empty());
  // The client id is the whole form body; the device id travels as a header instead.
  EXPECT_EQ(sent[0].body, "client_id=98d7e249-f742-7ecf-8883-1877fd84e162");
  EXPECT_FALSE(sent[0].header("x-msh-device-id").empty());
}

TEST_F(KimiOAuthTest, SlowDownAddsFiveSecondsEachTimeAndHoldsBackTheNextRequest) {
  // The server answers slow_down with HTTP 400, so the error member has to be read before the
  // status is taken as a failure.
  cn_.route("/api/oauth/token", bad(R"({"error":"slow_down"})"));
  const json::Value started = start(KimiRegion::MainlandCn);
  const std::string id = started["flowId"].get<std::string>();
  // Traced in seconds after the start: at 5 the first poll is due and slow_down raises the
  // interval from 5 to 10, so the next one is due at 15. At 9 the poll only repeats the 10. At 15
  // a second request goes out and the interval becomes 15.
  skew_ = 5;
  EXPECT_EQ((*run(kimi_oauth_poll(env_, state_, id)))["interval"], 10);
  // Before the new interval has passed nothing is sent.
  skew_ = 9;
  EXPECT_EQ((*run(kimi_oauth_poll(env_, state_, id)))["interval"], 10);
  EXPECT_EQ(count(cn_, "/api/oauth/token"), 1u);
  skew_ = 15;
  EXPECT_EQ((*run(kimi_oauth_poll(env_, state_, id)))["interval"], 15);
  EXPECT_EQ(count(cn_, "/api/oauth/token"), 2u);
}

TEST_F(KimiOAuthTest, TwoPollsAtOnceSendOneTokenRequest) {
  // The delay keeps the first token request open long enough for the second poll to arrive while
  // it is running.
  cn_.route("/api/oauth/token", MockAnswer{bad(R"({"error":"authorization_pending"})"),
                                           std::chrono::milliseconds(400)});
  const json::Value started = start(KimiRegion::MainlandCn);
  const std::string id = started["flowId"].get<std::string>();
  skew_ = 5;
  // Started on the runtime's executor with a future, so that this thread is free to make the
  // second poll.
  auto first = boost::asio::co_spawn(rt_.io_executor(), kimi_oauth_poll(env_, state_, id),
                                     boost::asio::use_future);
  // Waits until the server has seen the first request. Without this the second poll could get in
  // first and the test would prove nothing.
  ASSERT_TRUE(tallowby::testing::eventually([&] { return count(cn_, "/api/oauth/token") == 1; }));
  const auto second = run(kimi_oauth_poll(env_, state_, id));
  ASSERT_TRUE(second);
  // The second caller gets the ordinary "still waiting" answer with the interval unchanged,
  // instead of an error or a request of its own.
  EXPECT_EQ(*second, json::parse(R"({"authenticated":false,"interval":5,"ended":null})").value());
  const auto answer = first.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ended"], nullptr);
  EXPECT_EQ(count(cn_, "/api/oauth/token"), 1u);
}

TEST_F(KimiOAuthTest, RefusalsEndTheFlow) {
  const std::pair<std::string, std::string> cases[] = {{"expired_token", "expired"},
                                                       {"access_denied", "denied"}};
  // Each word needs a fresh flow, since a refusal ends it. The first poll gives the reason; the
  // second finds the flow gone and reads "cancelled".
  for (const auto& [error, word] : cases) {
    cn_.route("/api/oauth/token", bad(fmt::format(R"({{"error":"{}"}})", error)));
    const json::Value started = start(KimiRegion::MainlandCn);
    EXPECT_EQ((*poll(started))["ended"], word);
    EXPECT_EQ((*poll(started))["ended"], "cancelled");
  }
  // An unknown error fails the poll but does not end the flow: the later poll still finds it and
  // says "expired", where an ended flow would say "cancelled".
  cn_.route("/api/oauth/token", bad(R"({"error":"mystery"})"));
  const json::Value started = start(KimiRegion::MainlandCn);
  EXPECT_EQ(poll(started).error().display(), "Kimi token request failed (HTTP 400)");
  // Far beyond the 600 seconds of the device code.
  skew_ += 10'000;
  EXPECT_EQ((*run(kimi_oauth_poll(env_, state_, started["flowId"].get<std::string>())))["ended"],
            "expired");
}

TEST_F(KimiOAuthTest, FirstSignInGoesIntoKimiCodesOwnEntry) {
  // There is no config yet, so the sign-in creates Kimi Code's primary entry and does not add one
  // of the program's own.
  const json::Value started = start(KimiRegion::MainlandCn);
  auto done = poll(started);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ((*done)["authenticated"], true);

  const json::Value doc = config();
  const json::Value& entry = doc["providers"]["managed:kimi-code"];
  EXPECT_EQ(entry["oauth"]["key"], "oauth/kimi-code");
  EXPECT_EQ(entry["base_url"], cn_.origin() + "/coding/v1");
  EXPECT_EQ(doc["models"]["kimi-code/kimi-k2"]["provider"], "managed:kimi-code");
  EXPECT_EQ(doc["models"]["kimi-code/kimi-k2"]["max_context_size"], 128000);
  const fs::path creds = kimi_home_ / "credentials" / "kimi-code.json";
  // Masked with perms::all to compare only the permission bits; the tokens must be readable and
  // writable by the owner alone.
  EXPECT_EQ(fs::status(creds).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const json::Value saved = json::parse(*core::fs::read_file_bytes(creds)).value();
  EXPECT_EQ(saved["refresh_token"], "RT-secret");
  EXPECT_EQ(saved["token_type"], "Bearer");
  const auto store = load_kimi_accounts_store(store_path_).store;
  // The user id comes from the /me reply. Next to it the store keeps a fingerprint of the refresh
  // token, never compared here with the token itself but with the same function run over the saved
  // file.
  EXPECT_EQ(store.accounts.at("managed:kimi-code").user_id, "U1");
  EXPECT_EQ(store.accounts.at("managed:kimi-code").token,
            tools::kimi::kimi_refresh_token_fingerprint(saved));
  // The identity and the model list were asked for with the granted token.
  for (const auto& r : cn_.seen()) {
    if (r.path.starts_with("/coding/v1")) {
      EXPECT_EQ(r.header("authorization"), "Bearer AT-secret");
    }
  }
}

TEST_F(KimiOAuthTest, ASignInUnderTheManagedKeyUndismissesItAndItsUserOnly) {
  // Matching is exact. The sign-in removes "managed:kimi-code" and "U1", the latter although it
  // was dismissed twice, while "Managed:Kimi-Code" differs in case and stays along with "a".
  for (const char* value : {"a", "managed:kimi-code", "U1", "Managed:Kimi-Code", "U1"}) {
    ASSERT_TRUE(dismiss_kimi_account(store_path_, value));
  }
  ASSERT_TRUE(poll(start(KimiRegion::MainlandCn)));
  EXPECT_EQ(load_kimi_accounts_store(store_path_).store.dismissed,
            (std::vector<std::string>{"a", "Managed:Kimi-Code"}));

  // A second entry of the same user leaves the list as it is.
  ASSERT_TRUE(dismiss_kimi_account(store_path_, "U1"));
  // This sign-in gets an entry of its own beside the managed one, so the dismissed "U1" is not
  // lifted.
  ASSERT_TRUE(poll(start(KimiRegion::Global)));
  EXPECT_EQ(load_kimi_accounts_store(store_path_).store.dismissed,
            (std::vector<std::string>{"a", "Managed:Kimi-Code", "U1"}));
}

TEST_F(KimiOAuthTest, SigningTheSameUserInAgainReusesItsEntry) {
  write_primary_home(cn_.origin() + "/coding/v1");
  // The stored user id ties the existing entry to U1. With it in place, the sign-in finds that
  // entry and renews it.
  ASSERT_TRUE(record_kimi_sign_in_identity(
      store_path_, "managed:kimi-code",
      Identity{.user_id = "U1", .nickname = {}, .avatar = {}, .token = {}}));
  ASSERT_TRUE(poll(start(KimiRegion::MainlandCn)));
  const json::Value doc = config();
  EXPECT_EQ(doc["providers"].size(), 1u);
  const json::Value saved =
      json::parse(*core::fs::read_file_bytes(kimi_home_ / "credentials" / "kimi-code.json"))
          .value();
  // PRIMARY-AT has been replaced, so the entry was really signed in again and not just left alone.
  EXPECT_EQ(saved["access_token"], "AT-secret");
}

TEST_F(KimiOAuthTest, OneUserInBothRegionsGetsTwoEntries) {
  // Takes the primary entry, so the global sign-in of the same user needs a place of its own.
  ASSERT_TRUE(poll(start(KimiRegion::MainlandCn)));
  auto global = poll(start(KimiRegion::Global));
  ASSERT_TRUE(global) << global.error().display();
  const json::Value doc = config();
  ASSERT_EQ(doc["providers"].size(), 2u);
  const json::Value& second = doc["providers"]["Kimi Subscription Alice"];
  // The id depends on region as well as user, true being the global one. The resulting name serves
  // as oauth key, credentials file name and model prefix, which keeps the two logins of U1 from
  // overwriting each other.
  const std::string own = "kimi-code-tallowby-" + kimi_id8(true, "U1");
  EXPECT_EQ(second["oauth"]["key"], "oauth/" + own);
  EXPECT_EQ(second["oauth"]["oauth_host"], global_.origin());
  EXPECT_EQ(second["base_url"], global_.origin() + "/coding/v1");
  EXPECT_TRUE(doc["models"].contains(own + "/kimi-k2"));
  // The nickname is added to the label because both entries offer the same model.
  EXPECT_EQ(doc["models"][own + "/kimi-k2"]["display_name"], "Kimi K2 (Alice)");
  EXPECT_NE(kimi_id8(true, "U1"), kimi_id8(false, "U1"));
  EXPECT_TRUE(fs::exists(kimi_home_ / "credentials" / (own + ".json")));
}

TEST_F(KimiOAuthTest, AFailedSaveKeepsTheTokenForTheNextPoll) {
  // Unparsable TOML makes the save fail only after the token has been granted. The file must then
  // stay as it is, byte for byte.
  write(kimi_home_ / "config.toml", "not [valid toml");
  const json::Value started = start(KimiRegion::MainlandCn);
  EXPECT_FALSE(poll(started));
  EXPECT_EQ(*core::fs::read_file_bytes(kimi_home_ / "config.toml"), "not [valid toml");
  // With the obstacle gone, the same flow can finish. The token count of 1 below shows that the
  // second poll used the token it already held and did not ask again.
  fs::remove(kimi_home_ / "config.toml");
  ASSERT_TRUE(poll(started));
  EXPECT_EQ(count(cn_, "/api/oauth/token"), 1u);
}

// The save takes the credential's lock: one left behind by an ended process is taken over (its
// age starts anew), and the lock is gone once the save is over; a lock another holds makes the
// step wait and then give up with the busy text, changing nothing.
TEST_F(KimiOAuthTest, TheSaveTakesTheCredentialLockAndReleasesIt) {
  // The lock is a directory next to the credentials file, named after the credential, so each
  // login has its own.
  const fs::path lock = kimi_oauth_lock_path(kimi_home_, "kimi-code");
  EXPECT_EQ(lock, kimi_home_ / "credentials" / ".kimi-code.tallowby.lock");
  fs::create_directories(lock);
  // Thirty seconds without a change makes the lock look abandoned; one with a fresh time would be
  // respected.
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(30));
  auto done = poll(start(KimiRegion::MainlandCn));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fs::exists(kimi_home_ / "credentials" / "kimi-code.json"));

  fs::create_directories(lock);
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(30));
  // True means the lock was taken over. That also renews its time, so the very next call sees a
  // fresh lock and returns false, even though the same process holds it.
  ASSERT_EQ(lock_kimi_oauth(lock), true);
  EXPECT_GT(fs::last_write_time(lock), fs::file_time_type::clock::now() - std::chrono::seconds(5));
  EXPECT_EQ(lock_kimi_oauth(lock), false);
  auto busy = run(acquire_kimi_oauth_lock(kimi_home_, "kimi-code", 2));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Kimi Code is refreshing the \"kimi-code\" login; try again in a moment");
  // Giving up must leave the lock in place, since it belongs to whoever holds it.
  EXPECT_TRUE(fs::exists(lock));
  {
    // Takes charge of the existing lock directory and removes it when the object goes out of
    // scope, which is why it sits in a block of its own.
    auto held = hold_kimi_oauth_lock(lock);
    EXPECT_TRUE(held.holds());
  }
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(kimi_lock_retry_delay(0), std::chrono::milliseconds(500));
  // 582 % 501 is 81, so the delay is 581 ms. The remainder can only be 0 to 500, which keeps a
  // delay made this way between 500 and 1000 ms.
  EXPECT_EQ(kimi_lock_retry_delay(6), std::chrono::milliseconds(500 + 582 % 501));
}

TEST_F(KimiOAuthTest, CancelAndASecondStartEndTheFirstFlow) {
  const json::Value first = start(KimiRegion::MainlandCn);
  const json::Value second = start(KimiRegion::MainlandCn);
  // The second start has already ended the first flow, so there is nothing left to cancel and the
  // call returns false; for the live second flow it returns true.
  EXPECT_FALSE(run(kimi_oauth_cancel(state_, first["flowId"].get<std::string>())));
  EXPECT_EQ((*poll(first))["ended"], "cancelled");
  EXPECT_TRUE(run(kimi_oauth_cancel(state_, second["flowId"].get<std::string>())));
}

TEST_F(KimiOAuthTest, AForeignBaseUrlNeverReceivesTheToken) {
  // The foreign server would answer each request properly. A refusal can therefore only come from
  // the check of the base URL, not from a failed call.
  foreign_.route("/coding/v1/usages", ok(R"({"usage":{"limit":10,"remaining":5}})"));
  foreign_.route("/coding/v1/me", ok(R"({"user_id":"X"})"));
  foreign_.route("/coding/v1/models", ok(kModelsReply));
  // The login itself is valid and unexpired; only the address is wrong.
  write_primary_home(foreign_.origin() + "/coding/v1");

  auto quota = run(kimi_oauth_quota(env_, state_, "managed:kimi-code"));
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().display(), kNotKimiApi);
  auto models = run(kimi_oauth_models(env_, state_, "managed:kimi-code"));
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().display(), kNotKimiApi);
  // Status does not fail because of such an entry, but it must not look up its identity there
  // either, hence the empty store below.
  ASSERT_TRUE(run(kimi_oauth_status(env_, state_, true)));
  EXPECT_TRUE(foreign_.seen().empty());
  EXPECT_TRUE(load_kimi_accounts_store(store_path_).store.accounts.empty());
}

TEST_F(KimiOAuthTest, QuotaKeepsTheIdentityAndShowsTheMembershipLevel) {
  // The plan name is taken from user_level_name in the /me reply, not from the usage reply.
  cn_.route("/coding/v1/usages", ok(R"({"usage":{"limit":100,"remaining":25}})"));
  cn_.route("/coding/v1/me", ok(R"({"user_id":"U1","nickname":"Alice","user_level_name":"Pro"})"));
  write_primary_home(cn_.origin() + "/coding/v1");
  // No sign-in has run in this test, so the nickname found in the store afterwards was learned by
  // this query.
  auto quota = run(kimi_oauth_quota(env_, state_, "managed:kimi-code"));
  ASSERT_TRUE(quota) << quota.error().display();
  EXPECT_EQ(quota->tool, "kimi_oauth");
  EXPECT_TRUE(quota->success);
  EXPECT_EQ(quota->plan_name, "Pro");
  EXPECT_EQ(load_kimi_accounts_store(store_path_).store.accounts.at("managed:kimi-code").nickname,
            "Alice");
  // Known tokens: the next query asks for the level, not the identity again.
  const auto me_before = count(cn_, "/coding/v1/me");
  ASSERT_TRUE(run(kimi_oauth_quota(env_, state_, "managed:kimi-code")));
  // Exactly one more: the level is asked for each time, while a second identity lookup would have
  // made it two.
  EXPECT_EQ(count(cn_, "/coding/v1/me"), me_before + 1);

  auto missing = run(kimi_oauth_quota(env_, state_, "nobody"));
  // An unknown account is not an error: the call succeeds and the quota itself says NotFound,
  // without a message.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->credential_status, models::CredentialStatus::NotFound);
  EXPECT_EQ(missing->credential_message, std::nullopt);
}

TEST_F(KimiOAuthTest, ExpiredTokensAreNotSentForTheQuota) {
  write_primary_home(cn_.origin() + "/coding/v1");
  // Replaces only the tokens. An expires_at of 1000 is in Unix seconds, so it lies in 1970 and has
  // long passed.
  write(kimi_home_ / "credentials" / "kimi-code.json",
        R"({"access_token":"OLD","refresh_token":"RT","expires_at":1000,"expires_in":3600})");
  auto quota = run(kimi_oauth_quota(env_, state_, "managed:kimi-code"));
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->credential_status, models::CredentialStatus::RefreshPending);
  EXPECT_EQ(quota->credential_message, "Use this account once in Kimi Code, then refresh");
  // The account's state is judged from the file alone, before any usage request is sent.
  EXPECT_EQ(count(cn_, "/coding/v1/usages"), 0u);
}

TEST_F(KimiOAuthTest, StatusListsUseSwitchesAndRemovalGuardsTheCurrentAccount) {
  // Both sign-ins are user U1, giving the primary entry and "Kimi Subscription Alice", which the
  // rest of the test switches between.
  ASSERT_TRUE(poll(start(KimiRegion::MainlandCn)));
  ASSERT_TRUE(poll(start(KimiRegion::Global)));
  auto status = run(kimi_oauth_status(env_, state_, false));
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["accounts"].size(), 2u);
  EXPECT_EQ((*status)["accounts"][0]["name"], "Kimi Official · Alice");
  EXPECT_EQ((*status)["accounts"][1]["region"], "global");
  // The second sign-in added an account but did not make it the current one.
  EXPECT_EQ((*status)["currentAccountId"], "managed:kimi-code");

  const std::string second = "Kimi Subscription Alice";
  ASSERT_TRUE(run(kimi_oauth_use_account(env_, state_, second)));
  EXPECT_EQ((*run(kimi_oauth_status(env_, state_, false)))["currentAccountId"], second);

  database::Database db = database::Database::open_in_memory().value();
  // The second account is the current one at this point, so its removal is refused with a hint to
  // switch first.
  auto refused = run(kimi_oauth_remove(env_, state_, db, second));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("switch to another account"), std::string::npos);

  // Switching back lifts that guard, and the same removal then succeeds.
  ASSERT_TRUE(run(kimi_oauth_use_account(env_, state_, "managed:kimi-code")));
  const std::string own = "kimi-code-tallowby-" + kimi_id8(true, "U1");
  ASSERT_TRUE(run(kimi_oauth_remove(env_, state_, db, second)));
  // A removal has to clear three places: the provider entry, the credentials file and the stored
  // identity.
  EXPECT_FALSE(config()["providers"].contains(second));
  EXPECT_FALSE(fs::exists(kimi_home_ / "credentials" / (own + ".json")));
  EXPECT_FALSE(load_kimi_accounts_store(store_path_).store.accounts.contains(second));

  // The primary is only hidden.
  ASSERT_TRUE(run(kimi_oauth_remove(env_, state_, db, "managed:kimi-code")));
  // The primary was the current account when it was removed, yet the guard did not apply, because
  // its entry is merely left out of the list.
  const auto hidden = run(kimi_oauth_status(env_, state_, false));
  EXPECT_TRUE((*hidden)["accounts"].empty());
  EXPECT_EQ((*hidden)["primaryHidden"], true);
}

TEST_F(KimiOAuthTest, KeyringLoginsAndSignedOutAccountsAreRefused) {
  // Two entries without credentials files: "ring" keeps its login in a keyring, "gone" names a
  // file that is not there. "gone" has a model too, so the missing login is what stands in its
  // way.
  write(kimi_home_ / "config.toml", R"([providers.ring]
type = "kimi"
base_url = "https://example.invalid/coding/v1"
oauth = {storage = "keyring", key = "oauth/ring"}

[providers.gone]
type = "kimi"
base_url = "https://example.invalid/coding/v1"
oauth = {storage = "file", key = "oauth/gone"}

[models."gone/m"]
provider = "gone"
model = "m"
max_context_size = 1
)");
  database::Database db = database::Database::open_in_memory().value();
  auto ring = run(kimi_oauth_remove(env_, state_, db, "ring"));
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error().display(), "This Kimi login uses a keyring; manage it in Kimi Code");
  // A refused removal must leave the config as it was.
  EXPECT_TRUE(config()["providers"].contains("ring"));
  auto gone = run(kimi_oauth_use_account(env_, state_, "gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Sign in to Kimi Code first");
  // Status still lists both in config order, with the problem noted on the entry, so one unusable
  // login does not hide the others.
  const auto listed = (*run(kimi_oauth_status(env_, state_, false)))["accounts"];
  EXPECT_EQ(listed[0]["error"], "This Kimi login uses a keyring; manage it in Kimi Code");
  EXPECT_EQ(listed[1]["authenticated"], false);
}

}  // namespace
}  // namespace tallowby::services::accounts::kimi
