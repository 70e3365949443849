// Signed-in xAI accounts in the real program, headless: the model list over the bridge finds
// the sign-in endpoints at a loopback mock named by the override file, refreshes the account's
// token once and hands the rotated login to the Grok CLI, and an official Grok Build card bound
// to another account signs the Grok CLI in with it, keeping the earlier login in the stash.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"
#include "models/base64_text.hpp"

namespace tallowby::e2e {
namespace {

// Part of the key under which the Grok CLI's login is stored, so the program has to use the same
// client id for the lookups through key() to succeed.
constexpr std::string_view kClient = "a6c71338-456e-31ac-789b-9f201352c042";

// Token segments are base64url without padding, so the "=" signs are cut: "a" encodes to "YQ=="
// and becomes "YQ".
std::string b64(std::string_view text) {
  std::string s = models::base64url_encode(text);
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
  }
  return s;
}

// Builds a token of three dot-separated parts whose last is just the text "sig". The same `sub`
// gives the same token each time, which lets the test compare tokens by value.
std::string access_for(std::string_view sub) {
  return b64(R"({"alg":"RS256"})") + "." +
         b64(json::dump_compact({{"sub", sub}, {"email", std::string(sub) + "@x.ai"}})) + ".sig";
}

// Content-Length counts the bytes of the body, so the client knows where the answer ends.
std::string answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Gives a test its own home and runtime folders, a mock vendor and a running headless program.
// Everything the program should find on disk is written before it starts.
class XaiAccountsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = dir_.path() / "home";
    env_.runtime_dir = dir_.path() / "run";
    fs::create_directories(env_.app_dir());
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    // The mock is a member and so exists before SetUp runs; its port is known here, and the
    // handler can use `origin_` once requests arrive.
    origin_ = "http://127.0.0.1:" + std::to_string(vendor_.port());
    write(env_.app_dir() / "service-endpoints.json",
          json::dump_compact({{"xai_auth_issuer", origin_}, {"xai_api", origin_ + "/v1"}}));
    auto account = [](std::string id, std::string refresh, std::int64_t at) {
      return json::Value{{"account_id", id},
                         {"refresh_token", refresh},
                         {"authenticated_at", at},
                         {"requires_reauth", false}};
    };
    // Two accounts with only refresh tokens, so a bearer token has to be fetched first. u1 is the
    // default; u2 comes into play only through the card bound to it.
    const json::Value store{{"version", 1},
                            {"accounts",
                             {{"u1", account("u1", "rt-stored-secret", 1700000000)},
                              {"u2", account("u2", "rt-second-secret", 1600000000)}}},
                            {"default_account_id", "u1"}};
    const fs::path store_file = env_.app_dir() / "xai_oauth_auth.json";
    write(store_file, json::dump_pretty(store));
    fs::permissions(store_file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    // The Grok CLI signed in as u1 with the stored refresh token, in its own form.
    json::Value cli = json::Value::object();
    // Holds the same refresh token as u1 in the store, so a rotation that updated just the store
    // would leave the CLI with an outdated one. The expiry lies in the past.
    cli[key()] = json::Value{{"key", "cli-access-secret"},
                             {"auth_mode", "oidc"},
                             {"user_id", "u1"},
                             {"email", "u1@x.ai"},
                             {"refresh_token", "rt-stored-secret"},
                             {"expires_at", "2020-01-01T00:00:00.000000Z"},
                             {"oidc_issuer", origin_},
                             {"oidc_client_id", std::string(kClient)}};
    write(grok_auth(), json::dump_pretty(cli));
    fs::permissions(grok_auth(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    // A fatal failure in SetUp keeps the test body from running without a bridge.
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  // The CLI's file is keyed by issuer and client id joined with "::"; the issuer is written
  // without a final slash.
  std::string key() const { return origin_ + "::" + std::string(kClient); }
  fs::path grok_auth() const { return env_.home / ".grok" / "auth.json"; }
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // Returns a copy taken under the lock, so callers can walk it while the mock goes on recording.
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Counts token requests, which shows whether a token was reused or fetched again.
  int grants() {
    int n = 0;
    for (const auto& h : heads()) {
      n += h.starts_with("post /oauth2/token") ? 1 : 0;
    }
    return n;
  }

  std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
  std::string origin_;
  // Declared after the mutex, the list and the origin because the handler uses all three: members
  // go in reverse order, so the mock goes before them. It is declared ahead of `main_`, so it
  // outlives the program that calls it.
  MockProvider vendor_{[this](const std::string& head, const std::string& body) {
    {
      std::lock_guard lock(mu_);
      // Heads are matched in lower case here and in the test, while the body keeps its case; the
      // two are stored as one text so that a search covers both.
      heads_.push_back(head + body);
    }
    if (head.starts_with("get /.well-known/openid-configuration")) {
      // The issuer is announced with a final slash that the override file and the CLI's login
      // lack, so the program has to accept both spellings as one issuer.
      return answer(
          json::dump_compact({{"issuer", origin_ + "/"},
                              {"token_endpoint", origin_ + "/oauth2/token"},
                              {"device_authorization_endpoint", origin_ + "/oauth2/device"}}));
    }
    if (head.starts_with("post /oauth2/token")) {
      // The refresh token tells the accounts apart. This answer carries no new refresh token, so
      // u2's stored one has to stay in use.
      if (body.find("refresh_token=rt-second-secret") != std::string::npos) {
        return answer(
            json::dump_compact({{"access_token", access_for("u2")}, {"expires_in", 3600}}));
      }
      // u1's refresh token is rotated: from here on the old one must be replaced wherever it is
      // kept.
      return answer(json::dump_compact({{"access_token", access_for("u1")},
                                        {"refresh_token", "rt-rotated-secret"},
                                        {"expires_in", 3600}}));
    }
    // Any other request gets the model list, out of order and with one owner left out, to show
    // what the program does with both.
    return answer(R"({"data":[{"id":"grok-b","owned_by":"xai"},{"id":"grok-a"}]})");
  }};
  // Declared before `main_`, so the program is gone before its folders are removed.
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(XaiAccountsBridge, ModelsRefreshOnceAndABoundCardSignsTheGrokCliIn) {
  const auto r = call("get_xai_oauth_models", json::Value::object());
  ASSERT_EQ(r.status, 200) << r.body << main_->stderr_text();
  // The mock sent grok-b first: the reply is sorted by id, and the absent owner becomes null.
  EXPECT_EQ(r.body, R"([{"id":"grok-a","ownedBy":null},{"id":"grok-b","ownedBy":"xai"}])");
  auto seen = heads();
  // Exactly three requests, in order: discovery, one token refresh, then the models. The assertion
  // also guards the indexing below.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("get /.well-known/openid-configuration")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("post /oauth2/token")) << seen[1];
  EXPECT_NE(seen[1].find("refresh_token=rt-stored-secret"), std::string::npos);
  EXPECT_TRUE(seen[2].starts_with("get /v1/models")) << seen[2];
  // Recorded heads are in lower case, so the expected header, token included, is lowered before
  // the search. The cast to unsigned char is needed because tolower is undefined for negative
  // values.
  std::string bearer = "authorization: bearer " + access_for("u1");
  for (char& c : bearer) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_NE(seen[2].find(bearer), std::string::npos) << seen[2];

  const fs::path store_file = env_.app_dir() / "xai_oauth_auth.json";
  // The rotated token must reach both places that held the old one: the account store and the
  // CLI's login.
  EXPECT_EQ(json::parse(read_file(store_file)).value()["accounts"]["u1"]["refresh_token"],
            "rt-rotated-secret");
  const auto cli = json::parse(read_file(grok_auth())).value();
  EXPECT_EQ(cli[key()]["refresh_token"], "rt-rotated-secret");
  EXPECT_EQ(cli[key()]["key"], access_for("u1"));
  struct stat st {};
  ASSERT_EQ(::stat(grok_auth().c_str(), &st), 0);
  // The mask leaves the permission bits only; the rewritten login must still be readable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The official Grok Build card bound to u2: the stash keeps u1, the CLI is signed in as u2.
  const json::Value card{
      {"id", "official-u2"},
      {"name", "Grok Official"},
      {"category", "official"},
      {"settingsConfig", {{"config", ""}}},
      {"meta",
       {{"authBinding",
         {{"source", "managed_account"}, {"authProvider", "xai_oauth"}, {"accountId", "u2"}}}}}};
  ASSERT_EQ(
      call("add_provider", {{"app", "grokbuild"}, {"provider", card}, {"addToLive", false}}).body,
      "true");
  const auto switched = call("switch_provider", {{"app", "grokbuild"}, {"id", "official-u2"}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  const auto after = json::parse(read_file(grok_auth())).value();
  EXPECT_EQ(after[key()]["user_id"], "u2") << switched.body;
  EXPECT_EQ(after[key()]["key"], access_for("u2"));
  // The grant for u2 returned no refresh token, so the CLI gets the stored one.
  EXPECT_EQ(after[key()]["refresh_token"], "rt-second-secret");
  const auto stash = json::parse(read_file(env_.app_dir() / "grok-login-stash.json"));
  ASSERT_TRUE(stash.has_value());
  EXPECT_EQ((*stash)["user_id"], "u1");
  // One grant for each account: the switch fetched a token for u2 and did not refresh u1 a second
  // time.
  EXPECT_EQ(grants(), 2);

  std::string logs;
  for (const auto& e : fs::directory_iterator(env_.app_dir() / "logs")) {
    logs += read_file(e.path());
  }
  // A line known to be logged shows that the logs were really read; without it, empty logs would
  // pass the checks for secrets below.
  EXPECT_NE(logs.find("XaiOAuthManager initialized"), std::string::npos);
  for (std::string_view secret :
       {"rt-stored-secret", "rt-rotated-secret", "rt-second-secret", "cli-access-secret"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(logs.find(access_for("u1")), std::string::npos);
}

}  // namespace
}  // namespace tallowby::e2e
