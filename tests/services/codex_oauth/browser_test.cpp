// The browser sign-in: PKCE and the authorize URL, the reading of callbacks, and the callback
// server on a port-0 loopback listener driven by real GETs, through cancel, a short lifetime
// and clear-all.

#include "services/accounts/codex_oauth/browser.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "eventually.hpp"
#include "services/codex_oauth/codex_oauth_fixture.hpp"

namespace tallowby::services::accounts::codex_oauth {
namespace {

using testing::CodexOAuthTest;
using OK = BrowserCallbackOutcome::Kind;

// Connected stays false when the connection is refused, which is how the tests tell a stopped
// server from one that answers with an error.
struct Reply {
  bool connected = false;
  std::string text;  // the whole answer
  // The status line starts with nine characters, HTTP/1.1 and a space, then come three digits; an
  // answer too short to hold them gives 0, which matches no expected status.
  unsigned status() const { return text.size() > 12 ? std::stoi(text.substr(9, 3)) : 0; }
};

// One blocking GET to 127.0.0.1:`port`; the answer read until the server closes.
Reply get(std::uint16_t port, const std::string& target) {
  Reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  r.connected = true;
  // The request does not ask for the connection to be closed, so get() returns only when the
  // server closes it by itself.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), 0);
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

// Returns the value still percent-encoded. The key must be present and not be the first pair,
// because the search needs the & before it; the 2 skips that & and the =. For the last pair find
// gives npos, and substr cuts the length at the end of the text.
std::string query_value(const std::string& url, const std::string& key) {
  const auto at = url.find("&" + key + "=");
  const auto from = at + key.size() + 2;
  return url.substr(from, url.find('&', from) - from);
}

TEST(CodexBrowserSecrets, TheChallengeIsS256OfTheVerifierAndTheSecretsHaveTheirForms) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto a = new_browser_login_secrets();
  const auto b = new_browser_login_secrets();
  EXPECT_EQ(a.login_id.size(), 44u);
  EXPECT_TRUE(a.login_id.starts_with("browser:"));
  for (const auto& s : {a.code_verifier, a.state}) {
    // 64 hex digits lie within the 43 to 128 characters that PKCE allows a verifier, and they need
    // no escaping in a URL or form body.
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  // A SHA-256 digest is 32 bytes, which base64url without padding writes in 43 characters.
  EXPECT_EQ(pkce_s256_challenge(a.code_verifier).size(), 43u);
  // The set drops duplicates, so a size of 6 means that no two values are equal, neither within
  // one sign-in nor between the two.
  EXPECT_EQ(std::set<std::string>({a.login_id, b.login_id, a.code_verifier, b.code_verifier,
                                   a.state, b.state})
                .size(),
            6u);
}

TEST(CodexBrowserSecrets, TheAuthorizeUrlCarriesTheTenPairsInOrder) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The whole URL is compared, so the order of the pairs counts. The base ends in a slash, yet a
  // single one stands before oauth; blanks in the scope become + and the redirect address is
  // percent-encoded.
  EXPECT_EQ(build_codex_authorize_url("https://auth.example/", verifier, "st"),
            "https://auth.example/oauth/authorize?response_type=code&client_id="
            "ksw_QTpisAAG91p3XwUnZv8wcxxx&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2F"
            "callback&scope=openid+profile+email+offline_access+api.connectors.read+api."
            "connectors.invoke&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_"
            "challenge_method=S256&state=st&id_token_add_organizations=true&codex_cli_"
            "simplified_flow=true&originator=codex_cli_rs");
}

TEST(CodexBrowserCallback, QueriesAreReadByTheirRules) {
  // A default outcome is the invalid one, and the expected state is S throughout.
  const BrowserCallbackOutcome invalid{};
  const auto code = [](std::string c) { return BrowserCallbackOutcome{OK::Code, std::move(c)}; };
  const BrowserCallbackOutcome denied{OK::Denied, std::string(kBrowserDeniedText)};
  // A repeated code or state makes the query invalid even when both values agree, and so does an
  // error next to a code, while an empty error still counts as a denial. Values are decoded before
  // they are used: a+b%2Fc%3D gives a b/c= and %53 matches S.
  const std::vector<std::pair<std::string, BrowserCallbackOutcome>> cases = {
      {"", invalid},
      {"&&", invalid},
      {"code=c1&state=S", code("c1")},
      {"state=S&code=c1&extra=1", code("c1")},
      {"code=c1&state=T", invalid},
      {"code=c1&state=S2", invalid},
      {"code=c1", invalid},
      {"code=&state=S", invalid},
      {"state=S", invalid},
      {"error=access_denied&state=S", denied},
      {"error=&state=S", denied},
      {"error=x&code=c1&state=S", invalid},
      {"code=c1&state=S&state=S", invalid},
      {"code=c1&code=c1&state=S", invalid},
      {"code=a+b%2Fc%3D&state=S", code("a b/c=")},
      {"code=c1&state=%53", code("c1")},
      {"error=x&code=c1&state=T", invalid},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(parse_codex_browser_callback(query, "S"), expected) << query;
  }
}

class CodexBrowserTest : public CodexOAuthTest {
 protected:
  // Initialised right after the base fixture is constructed, so home_, client_ and mock_ have to
  // be ready by then; SetUp would be too late.
  std::shared_ptr<CodexOAuthManager> m = make();
  // Port 0 lets the system choose a free port; the one in use is read from callback_port.
  BrowserLoginStart start(std::chrono::milliseconds ttl = std::chrono::seconds(60)) {
    auto s = run(m->start_codex_browser_login(std::nullopt, 0, ttl));
    EXPECT_TRUE(s) << s.error().display();
    return *s;
  }
};

TEST_F(CodexBrowserTest, TheRightStateCompletesTheSignInAndAWrongOneIsRefused) {
  const auto s = start();
  EXPECT_EQ(s.expires_in, 60);
  EXPECT_TRUE(s.pending.user_code.empty());
  auto server = run(m->codex_browser_server(s.login_id));
  ASSERT_TRUE(server);
  EXPECT_EQ(query_value(s.authorize_url, "code_challenge"),
            pkce_s256_challenge(server->code_verifier()));
  const std::string state = query_value(s.authorize_url, "state");
  std::string wrong = state;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const auto p = s.callback_port;

  EXPECT_EQ(get(p, "/auth/callback").status(), 400u);
  EXPECT_EQ(get(p, "/auth/callback?code=c1&state=" + wrong).status(), 400u);
  EXPECT_EQ(get(p, "/elsewhere?code=c1&state=" + state).status(), 404u);
  auto polled = run(server->poll_outcome());
  EXPECT_FALSE(polled.busy);
  EXPECT_FALSE(polled.outcome) << "a refused callback reaches the slot";

  // %2B is a plus and + a blank, so the code arrives as c+1 x.
  const Reply ok = get(p, "/auth/callback?code=c%2B1+x&state=" + state);
  EXPECT_EQ(ok.status(), 200u);
  EXPECT_NE(ok.text.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(ok.text.find("Referrer-Policy: no-referrer"), std::string::npos);
  EXPECT_NE(ok.text.find("text/plain; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(ok.text.ends_with("Authorization received. Return to Tallowby to finish signing in."));
  // The slot still holds the first code, so a second callback gets 409 and does not replace it.
  EXPECT_EQ(get(p, "/auth/callback?code=c2&state=" + state).status(), 409u);

  polled = run(server->poll_outcome());
  ASSERT_TRUE(polled.outcome);
  EXPECT_EQ(*polled.outcome, (BrowserCallbackOutcome{OK::Code, "c+1 x"}));
  EXPECT_FALSE(run(server->poll_outcome()).outcome) << "the poll empties the slot";

  run(stop_browser_callback_server(server));
  EXPECT_TRUE(server->ended());
  EXPECT_FALSE(get(p, "/auth/callback?code=c3&state=" + state).connected);
  run(stop_browser_callback_server(server));  // a second stop does nothing

  mock_.route("/oauth/token",
              testing::token_answer("at-u1", std::string("rt-u1"), testing::id_token("u1", "ws")));
  auto tokens = run(exchange_codex_authorization_code(m->env().token_endpoint, polled.outcome->text,
                                                      server->code_verifier(),
                                                      std::string(kBrowserRedirectUri)));
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_NE(grants().at(0).body.find("code_verifier=" + server->code_verifier()), std::string::npos);
  auto done = run(m->complete_codex_login(*tokens, s.login_id, s.pending));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_store().accounts.at(done->id).refresh_token, "rt-u1");
}

TEST_F(CodexBrowserTest, ADenialIsRecordedOnce) {
  const auto s = start();
  const std::string state = query_value(s.authorize_url, "state");
  EXPECT_EQ(get(s.callback_port, "/auth/callback?error=access_denied&state=" + state).status(),
            200u);
  // A denial fills the slot as a code does, so the code that follows is turned away and the poll
  // still reports the denial.
  EXPECT_EQ(get(s.callback_port, "/auth/callback?code=c1&state=" + state).status(), 409u);
  auto server = run(m->codex_browser_server(s.login_id));
  EXPECT_EQ(run(server->poll_outcome()).outcome,
            (BrowserCallbackOutcome{OK::Denied, std::string(kBrowserDeniedText)}));
}

TEST_F(CodexBrowserTest, CancelStopsTheServerAndForgetsTheSignIn) {
  const auto s = start();
  // The pointer is fetched before the cancel, as afterwards the manager no longer finds a server
  // by this id.
  auto server = run(m->codex_browser_server(s.login_id));
  EXPECT_TRUE(run(m->cancel_codex_browser_login(s.login_id)));
  EXPECT_TRUE(server->ended());
  EXPECT_FALSE(get(s.callback_port, "/auth/callback").connected);
  EXPECT_FALSE(run(m->codex_browser_server(s.login_id)));
  EXPECT_FALSE(run(m->cancel_codex_browser_login(s.login_id)));
}

TEST_F(CodexBrowserTest, ANewSignInCancelsTheWaitingOne) {
  const auto first = start();
  auto old_server = run(m->codex_browser_server(first.login_id));
  // A single sign-in waits at a time: the second start ends the first one's server and removes its
  // id, so cancelling the first afterwards finds nothing.
  const auto second = start();
  EXPECT_TRUE(old_server->ended());
  EXPECT_FALSE(run(m->codex_browser_server(first.login_id)));
  EXPECT_TRUE(run(m->codex_browser_server(second.login_id)));
  EXPECT_FALSE(run(m->cancel_codex_browser_login(first.login_id)));
}

TEST_F(CodexBrowserTest, TheLifetimeEndsTheServerAndForgetsTheSignIn) {
  const auto s = start(std::chrono::milliseconds(100));
  auto server = run(m->codex_browser_server(s.login_id));
  ASSERT_TRUE(server);
  // Both conditions are polled together, as the server ending and the manager forgetting it may
  // not show at the same instant.
  ASSERT_TRUE(tallowby::testing::eventually([&] {
    return server->ended() && !run(m->codex_browser_server(s.login_id));
  }));
  EXPECT_FALSE(get(s.callback_port, "/auth/callback").connected);
  EXPECT_FALSE(run(m->cancel_codex_browser_login(s.login_id))) << "the pending entry is gone";
}

TEST_F(CodexBrowserTest, ClearingAllAccountsStopsRunningServers) {
  const auto s = start();
  auto server = run(m->codex_browser_server(s.login_id));
  // Clearing covers waiting sign-ins as well as stored accounts; here no account exists, and the
  // server still has to stop.
  ASSERT_TRUE(run(m->clear_codex_accounts()));
  EXPECT_TRUE(server->ended());
  EXPECT_FALSE(run(m->codex_browser_server(s.login_id)));
  EXPECT_FALSE(get(s.callback_port, "/auth/callback").connected);
}

TEST_F(CodexBrowserTest, ABusyPortFailsTheStartNamingThePortAndLeavesNothing) {
  // The listener stays in scope until the test ends, which keeps the port occupied while the start
  // tries to bind it.
  auto taken = bind_browser_callback_listener(rt_.io_executor(), 0);
  ASSERT_TRUE(taken);
  const auto port = taken->port();
  auto s = run(m->start_codex_browser_login(std::nullopt, port, std::chrono::seconds(60)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, CodexOAuthError::Kind::Io);
  EXPECT_NE(s.error().text.find("localhost:" + std::to_string(port)), std::string::npos);
}

}  // namespace
}  // namespace tallowby::services::accounts::codex_oauth
