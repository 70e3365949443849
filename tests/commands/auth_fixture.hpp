#pragma once
// The sign-in centre's commands over a Copilot and a ChatGPT account manager whose GitHub and
// OpenAI account service are one loopback mock, an application context for the database and
// the switch locks, and a tray counter.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "commands/auth.hpp"
#include "loopback_ports.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/codex_oauth/codex_oauth_fixture.hpp"
#include "services/test_app_context.hpp"

namespace tallowby::commands::auth::testing {

namespace cp = services::accounts::copilot;
namespace cx = services::accounts::codex_oauth;
using cx::testing::id_token;
using cx::testing::token_answer;
using models::ManagedAuthAccount;
using tallowby::testing::http_answer;

inline std::string json_body(const json::Value& v) {
  return http_answer(200, "OK", json::dump_compact(v));
}

class AuthTest : public cx::testing::CodexOAuthTest {
 public:
  AuthTest() {
    copilot_->manager = cp::CopilotAuthManager::create(
        cp::CopilotAuthEnv{.app_dir = app_dir(),
                           .hosts = hosts(),
                           .global_client = [c = client_] { return c; },
                           .client_for_url = [c = client_](std::string_view) { return c; },
                           .now = [] { return std::int64_t{1'700'000'000}; }});
    codex_ = make();
    deps_ = AuthDeps{.copilot = [this] { return copilot_; },
                     .codex = [this] { return codex_; },
                     .context = [this] { return context_shared(); },
                     .refresh_tray = [this] { ++tray_; },
                     .codex_callback_port = callback_port_};
  }

  // The browser sign-in's callback port: a free one, so that nothing else on the machine holding
  // the usual port can disturb these tests.
  const std::uint16_t callback_port_ =
      static_cast<std::uint16_t>(tallowby::testing::free_loopback_port());

  // The public GitHub domain is the mock's "127.0.0.1:port"; "localhost:port" is an Enterprise
  // host on the same mock.
  std::string public_host() const { return mock_.origin().substr(7); }
  std::string enterprise_host() const {
    return "localhost:" + public_host().substr(public_host().find(':') + 1);
  }
  cp::CopilotHosts hosts() const {
    return {.github_domain = public_host(),
            .github_api = mock_.origin(),
            .copilot_api = mock_.origin(),
            .copilot_api_label = "copilot-api",
            .enterprise_scheme = "http"};
  }
  std::shared_ptr<services::AppContext> context_shared() {
    return std::shared_ptr<services::AppContext>(std::shared_ptr<void>(), &*app_context_);
  }

  int seen_at(std::string_view path) const {
    int n = 0;
    for (const auto& r : mock_.seen()) {
      n += r.path == path ? 1 : 0;
    }
    return n;
  }
  const tallowby::testing::SeenRequest* last_at(std::string_view path) const {
    static thread_local std::vector<tallowby::testing::SeenRequest> seen;
    seen = mock_.seen();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->path == path) {
        return &*it;
      }
    }
    return nullptr;
  }
  std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Command bodies.
  Result<models::ManagedLoginStart> start(std::string kind, std::optional<std::string> method = {},
                                          std::optional<std::string> target = {},
                                          std::optional<std::string> domain = {}) {
    return run(start_login(deps_, StartLoginArgs{.command = "auth_start_login",
                                                 .auth_provider = std::move(kind),
                                                 .github_domain = std::move(domain),
                                                 .target_account_id = std::move(target),
                                                 .login_method = std::move(method)}));
  }
  Result<std::optional<ManagedAuthAccount>> poll(std::string kind, std::string code,
                                                 std::optional<std::string> domain = {}) {
    return run(poll_for_account(deps_, "auth_poll_for_account", std::move(kind), std::move(code),
                                std::move(domain)));
  }
  Result<models::ManagedAuthStatus> status(std::string kind) {
    return run(get_status(deps_, "auth_get_status", std::move(kind)));
  }
  Status set_default(std::string kind, std::string id) {
    return run(
        set_default_account(deps_, "auth_set_default_account", std::move(kind), std::move(id)));
  }
  Status remove(std::string kind, std::string id) {
    return run(remove_account(deps_, "auth_remove_account", std::move(kind), std::move(id)));
  }
  Status sign_out(std::string kind) { return run(logout(deps_, "auth_logout", std::move(kind))); }
  Result<bool> cancel(std::string kind, std::string code) {
    return run(cancel_login(deps_, "auth_cancel_login", std::move(kind), std::move(code)));
  }

  template <class T>
  static std::string error_of(const T& r) {
    return r ? std::string("<success>") : r.error().display();
  }

  // GitHub's answers for a public sign-in of user `id`.
  void route_github_user(std::uint64_t id, std::string login) {
    mock_.route("/login/oauth/access_token", json_body({{"access_token", "gho_" + login}}));
    mock_.route("/user", json_body({{"login", login}, {"id", id}, {"avatar_url", nullptr}}));
    mock_.route("/api/v3/user", json_body({{"login", login}, {"id", id}, {"avatar_url", nullptr}}));
    mock_.route("/copilot_internal/v2/token",
                json_body({{"token", "cop-1"}, {"expires_at", 1'700'003'600}}));
  }
  ManagedAuthAccount sign_in_copilot(std::uint64_t id, std::string login,
                                     std::optional<std::string> domain = {}) {
    route_github_user(id, login);
    auto r = poll("github_copilot", "dc", domain);
    EXPECT_TRUE(r && *r) << error_of(r);
    return r && *r ? **r : ManagedAuthAccount{};
  }
  // The ChatGPT device sign-in of user `sub` up to a stored account.
  Result<std::optional<ManagedAuthAccount>> sign_in_codex(std::string sub, std::string workspace,
                                                          std::optional<std::string> target = {}) {
    mock_.route("/api/accounts/deviceauth/usercode",
                json_body({{"device_auth_id", "dev-" + sub}, {"user_code", "U-1"}}));
    auto started = start("codex_oauth", std::nullopt, target);
    EXPECT_TRUE(started) << error_of(started);
    mock_.route("/api/accounts/deviceauth/token",
                json_body({{"authorization_code", "code-" + sub}, {"code_verifier", "ver"}}));
    mock_.route("/oauth/token", token_answer("at-" + sub, "rt-" + sub, id_token(sub, workspace)));
    return poll("codex_oauth", "dev-" + sub);
  }

  tallowby::testing::TestAppContext app_context_;
  std::shared_ptr<cp::CopilotAuthState> copilot_ = std::make_shared<cp::CopilotAuthState>();
  std::shared_ptr<cx::CodexOAuthManager> codex_;
  std::atomic<int> tray_{0};
  AuthDeps deps_;
};

}  // namespace tallowby::commands::auth::testing
