#pragma once
// An xAI account manager over a temporary home, its sign-in origin (discovery and token
// endpoint) at a loopback mock, and a Grok CLI auth.json in the CLI's own form.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/codex_oauth/codex_oauth_fixture.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::accounts::xai_oauth::testing {

using codex_oauth::testing::jwt;
using tallowby::testing::http_answer;

// An access token naming subject `sub`.
inline std::string access_for(std::string_view sub, std::string_view tag = "at") {
  return jwt({{"sub", sub}, {"email", std::string(sub) + "@example.com"}, {"tag", tag}});
}

inline std::string token_reply(std::string_view access, std::optional<std::string> refresh,
                               std::optional<std::int64_t> expires_in = 3600) {
  json::Value v{{"access_token", access}};
  if (refresh) {
    v["refresh_token"] = *refresh;
  }
  if (expires_in) {
    v["expires_in"] = *expires_in;
  }
  return http_answer(200, "OK", json::dump_compact(v));
}

// The sign-in origin: answers by path, and the token endpoint by the refresh token the form
// carries (falling back to its path's answer); every request is recorded.
class SigninMock {
 public:
  explicit SigninMock(runtime::Runtime& rt)
      : state_(std::make_shared<State>()),
        mock_(
            rt,
            [state = state_](tallowby::proxy::testing::tcp::socket& s,
                             const tallowby::proxy::testing::MockRequest& req) -> awaitable<void> {
              const auto sp1 = req.head.find(' ');
              const std::string path =
                  req.head.substr(sp1 + 1, req.head.find(' ', sp1 + 1) - sp1 - 1);
              tallowby::testing::MockAnswer answer{http_answer(404, "Not Found", "{}"), {}};
              {
                std::lock_guard lock(state->mu);
                state->seen.push_back({path, req.head, req.body});
                if (auto it = state->routes.find(path); it != state->routes.end()) {
                  answer = it->second;
                }
                for (const auto& [token, a] : state->by_token) {
                  if (req.body.find("refresh_token=" + token + "&") != std::string::npos) {
                    answer = a;
                  }
                }
              }
              if (answer.delay.count() > 0) {
                co_await tallowby::proxy::testing::sleep_for(answer.delay);
              }
              co_await tallowby::proxy::testing::write_all(s, answer.raw);
            }) {}

  struct Seen {
    std::string path;
    std::string head;
    std::string body;
  };
  void route(std::string path, std::string raw, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(state_->mu);
    state_->routes[std::move(path)] = {std::move(raw), delay};
  }
  void answer_token(std::string refresh, std::string raw) {
    std::lock_guard lock(state_->mu);
    state_->by_token[std::move(refresh)] = {std::move(raw), {}};
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  std::string origin() const {
    std::string url = mock_.url("/");
    url.pop_back();
    return url;
  }

 private:
  struct State {
    std::mutex mu;  // guards the three members
    std::map<std::string, tallowby::testing::MockAnswer> routes;
    std::map<std::string, tallowby::testing::MockAnswer> by_token;
    std::vector<Seen> seen;
  };
  std::shared_ptr<State> state_;
  tallowby::proxy::testing::MockUpstream mock_;
};

class XaiOAuthTest : public tallowby::testing::VendorTest {
 protected:
  XaiOAuthTest() { serve_discovery(); }

  std::filesystem::path app_dir() const { return home_ / "app"; }
  std::filesystem::path store_file() const { return app_dir() / kStoreFileName; }
  std::filesystem::path grok_auth() const { return home_ / ".grok" / "auth.json"; }
  std::filesystem::path stash_file() const { return app_dir() / "grok-login-stash.json"; }
  std::string token_path() const { return "/oauth2/token"; }

  void serve_discovery(std::optional<std::string> issuer = std::nullopt) {
    const std::string o = signin_.origin();
    signin_.route(
        "/.well-known/openid-configuration",
        http_answer(200, "OK",
                    json::dump_compact({{"issuer", issuer.value_or(o + "/")},
                                        {"token_endpoint", o + token_path()},
                                        {"device_authorization_endpoint", o + "/oauth2/device"}})));
  }

  XaiOAuthEnv xai_env() {
    auto client = client_;
    auto auth = grok_auth();
    return XaiOAuthEnv{.app_dir = app_dir(),
                       .client = [client] { return client; },
                       .signin_origin = signin_.origin(),
                       .grok_auth_path = [auth] { return auth; },
                       .grok_stash_path = stash_file(),
                       .now_ms = clock_};
  }
  std::shared_ptr<XaiOAuthManager> make() { return XaiOAuthManager::create(xai_env()); }

  static XaiAccountData account(std::string id, std::string refresh,
                                std::int64_t at = 1'700'000'000, bool reauth = false) {
    XaiAccountData a;
    a.account_id = id;
    a.refresh_token = std::move(refresh);
    a.login = id + "@example.com";
    a.authenticated_at = at;
    a.requires_reauth = reauth;
    return a;
  }
  void write_store(const std::vector<XaiAccountData>& accounts,
                   std::optional<std::string> default_id = std::nullopt) {
    XaiAccounts map;
    for (const auto& a : accounts) {
      map[a.account_id] = a;
    }
    write(store_file(), serialize_xai_oauth_store(map, default_id));
  }
  XaiOAuthStore read_store() {
    return models::from_text<XaiOAuthStore>(read(store_file())).value();
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  std::string cli_key() const { return signin_.origin() + "::" + std::string(kClientId); }
  // The Grok CLI signed in as `user` with `refresh`, beside another member of its own.
  void write_cli_login(std::string user, std::string refresh) {
    json::Value v = json::Value::object();
    v["other"] = json::Value{{"keep", true}};
    v[cli_key()] = json::Value{{"key", "cli-access"},
                               {"auth_mode", "oidc"},
                               {"user_id", user},
                               {"email", user + "@example.com"},
                               {"refresh_token", refresh},
                               {"expires_at", "2020-01-01T00:00:00.000000Z"},
                               {"oidc_issuer", signin_.origin()},
                               {"oidc_client_id", std::string(kClientId)}};
    write(grok_auth(), json::dump_pretty(v));
  }
  json::Value cli_entry() { return (*json::parse(read(grok_auth())))[cli_key()]; }

  std::vector<SigninMock::Seen> grants() const {
    std::vector<SigninMock::Seen> out;
    for (auto& r : signin_.seen()) {
      if (r.path == token_path()) {
        out.push_back(r);
      }
    }
    return out;
  }

  SigninMock signin_{rt_};
  std::function<std::int64_t()> clock_;
};

}  // namespace tallowby::services::accounts::xai_oauth::testing
