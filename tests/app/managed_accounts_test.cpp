// The proxy over the application's account managers: the accounts record made from the ChatGPT,
// Copilot and xAI managers (their stores in a temporary home, their vendors one loopback mock),
// a real proxy server, and cards bound to the accounts. A token that must be renewed is renewed
// once however many requests wait for it.

#include "app/managed_accounts.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "database/dao/providers.hpp"
#include "models/base64_text.hpp"
#include "platform/credential_store.hpp"
#include "proxy/body_budget.hpp"
#include "proxy/bound_card.hpp"
#include "proxy/server.hpp"
#include "proxy/server_fixture.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/copilot/copilot_fixture.hpp"
#include "services/subscription/vendor_mock.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::app {
namespace {

namespace codex = services::accounts::codex_oauth;
namespace cp = services::accounts::copilot;
namespace xai = services::accounts::xai_oauth;
using proxy::testing::bound_meta;
using tallowby::testing::http_answer;
using tallowby::testing::MockAnswer;

constexpr std::string_view kResponsesAnswer =
    R"({"id":"resp_1","object":"response","model":"gpt-5","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})";
constexpr std::string_view kMessagesAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";
constexpr std::string_view kClaudeBody =
    R"({"model":"gpt-5","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
// What a Copilot account offers: one Anthropic model served at the Messages endpoint.
constexpr std::string_view kCopilotCatalogue =
    R"({"data":[{"id":"claude-sonnet-4","name":"Claude Sonnet 4","vendor":"Anthropic","model_picker_enabled":true,"supported_endpoints":["/v1/messages","/chat/completions"]}]})";
constexpr std::string_view kCopilotClaudeBody =
    R"({"model":"claude-sonnet-4","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

class ManagedAccountsTest : public tallowby::testing::VendorTest {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    store_ = std::make_shared<settings::SettingsStore>(
        std::make_shared<platform::FakeCredentialStore>());
    auto opened = database::Database::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(*opened);
    endpoints_ = mock_.endpoints();
    endpoints_.openai_auth = mock_.origin();
    endpoints_.xai_api = mock_.origin() + "/v1";
    endpoints_.copilot_api = mock_.origin();
    endpoints_.github_api = mock_.origin();
  }
  void TearDown() override {
    if (server_) {
      (void)server_->stop();
      server_.reset();
    }
    settings::testing::reset_settings_cell();
  }

  std::filesystem::path app_dir() const { return home_ / "app"; }

  std::shared_ptr<codex::CodexOAuthManager> codex_manager() {
    auto client = client_;
    const tools::codex::LiveAuthFiles files{home_ / ".codex", app_dir()};
    return codex::CodexOAuthManager::create(
        {.app_dir = app_dir(),
         .live_files = [files] { return files; },
         .token_endpoint = {.client = [client] { return client; }, .auth_origin = mock_.origin()},
         .now_ms = {}});
  }
  std::shared_ptr<cp::CopilotAuthState> copilot_state() {
    auto client = client_;
    auto state = std::make_shared<cp::CopilotAuthState>();
    state->manager = cp::CopilotAuthManager::create(
        {.app_dir = app_dir(),
         .hosts = cp::CopilotHosts::from(endpoints_),
         .global_client = [client] { return client; },
         .client_for_url = [client](std::string_view) { return client; },
         .now = {}});
    return state;
  }
  std::shared_ptr<xai::XaiOAuthManager> xai_manager() {
    auto client = client_;
    const auto grok = home_ / ".grok" / "auth.json";
    return xai::XaiOAuthManager::create({.app_dir = app_dir(),
                                         .client = [client] { return client; },
                                         .signin_origin = mock_.origin(),
                                         .grok_auth_path = [grok] { return grok; },
                                         .grok_stash_path = home_ / "grok_stash.json",
                                         .now_ms = {}});
  }

  std::uint16_t start(ManagedAccountSources sources) {
    auto client = client_;
    sources.client = [client] { return client; };
    sources.endpoints = endpoints_;
    proxy::ProxyServerOptions opts;
    opts.home = home_;
    opts.budget = &budget_;
    opts.vendor_bases = proxy::providers::vendor_bases_from(endpoints_);
    opts.managed_accounts = make_managed_accounts(std::move(sources));
    server_ = std::make_unique<proxy::ProxyServer>(proxy::ProxyServerConfig{"127.0.0.1", 0, true},
                                                   *db_, rt_, std::move(opts));
    auto info = server_->start();
    EXPECT_TRUE(info) << (info ? "" : info.error().display());
    return info ? info->port : 0;
  }
  void claude_card(models::Provider p) {
    ASSERT_TRUE(database::dao::save_provider(*db_, models::AppType::Claude, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(*db_, models::AppType::Claude, p.id));
  }
  // Sends `n` requests at once; their statuses.
  std::vector<unsigned> concurrently(std::uint16_t port, int n,
                                     std::string_view body = kClaudeBody) {
    std::vector<unsigned> statuses(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        statuses[static_cast<std::size_t>(i)] =
            proxy::testing::http_call(port, "POST", "/v1/messages", std::string(body),
                                      {{"x-api-key", "PROXY_MANAGED"}})
                .status;
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    return statuses;
  }
  int seen(std::string_view path) {
    int n = 0;
    for (const auto& r : mock_.seen()) {
      n += r.path == path ? 1 : 0;
    }
    return n;
  }

  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.string()};
  std::shared_ptr<settings::SettingsStore> store_;
  std::optional<database::Database> db_;
  core::ServiceEndpoints endpoints_;
  proxy::BodyBudget budget_;
  std::unique_ptr<proxy::ProxyServer> server_;
};

TEST_F(ManagedAccountsTest, ChatgptCardRenewsTheTokenOnceForThirtyTwoWaitingRequests) {
  const std::string id_token =
      models::base64url_encode(R"({"alg":"RS256"})") + "." +
      models::base64url_encode(
          R"({"sub":"user-a1","https://api.openai.com/auth":{"chatgpt_account_id":"ws-a1"}})") +
      ".sig";
  models::CodexAccountData account;
  account.account_id = "a1";
  account.chatgpt_account_id = "ws-a1";
  account.refresh_token = "refresh-1";
  account.authenticated_at = 1'700'000'000;
  account.id_token = id_token;
  write(app_dir() / codex::kStoreFileName,
        codex::serialize_codex_oauth_store({{"a1", account}}, std::string("a1")));
  mock_.route(
      "/oauth/token",
      MockAnswer{http_answer(200, "OK",
                             json::dump_compact(json::Value{{"access_token", "fresh-access"},
                                                            {"refresh_token", "refresh-2"},
                                                            {"id_token", id_token},
                                                            {"expires_in", 3600}})),
                 std::chrono::milliseconds(300)});
  mock_.route("/backend-api/codex/responses", http_answer(200, "OK", kResponsesAnswer));
  models::Provider p;
  p.id = "gpt";
  p.name = "ChatGPT";
  p.settings_config = json::Value::object();
  p.meta = bound_meta("codex_oauth", "a1");
  claude_card(p);
  const auto port = start({.codex = codex_manager()});

  for (unsigned status : concurrently(port, 32)) {
    EXPECT_EQ(status, 200u);
  }
  EXPECT_EQ(seen("/oauth/token"), 1);
  int sent = 0;
  for (const auto& r : mock_.seen()) {
    if (r.path != "/backend-api/codex/responses") {
      continue;
    }
    ++sent;
    EXPECT_EQ(r.header("authorization"), "Bearer fresh-access");
    EXPECT_EQ(r.header("chatgpt-account-id"), "ws-a1");
    EXPECT_EQ(r.header("x-api-key"), "");
  }
  EXPECT_EQ(sent, 32);
}

TEST_F(ManagedAccountsTest, CopilotCardExchangesAnExpiredTokenOnce) {
  cp::CopilotAccounts accounts;
  accounts["7"] = cp::GitHubAccountData{.github_token = "gho_octo",
                                        .user = {"octo", 7, std::nullopt},
                                        .authenticated_at = 100,
                                        .github_domain = "github.com"};
  write(app_dir() / cp::kStoreFileName,
        cp::serialize_copilot_auth_store(accounts, std::string("7")));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  mock_.route("/copilot_internal/v2/token",
              MockAnswer{http_answer(200, "OK",
                                     json::dump_compact(json::Value{{"token", "cop-fresh"},
                                                                    {"expires_at", now + 3600}})),
                         std::chrono::milliseconds(300)});
  // The account's record names its API endpoint; the catalogue is read from there.
  mock_.route("/copilot_internal/user",
              http_answer(200, "OK",
                          json::dump_compact(
                              cp::testing::user_record(mock_.origin() + "/copilot-api"))));
  mock_.route("/copilot-api/models", http_answer(200, "OK", kCopilotCatalogue));
  mock_.route("/copilot-api/v1/messages", http_answer(200, "OK", kMessagesAnswer));
  models::Provider p;
  p.id = "cop";
  p.name = "Copilot";
  p.settings_config = json::Value{{"env", json::Value{{"ANTHROPIC_BASE_URL", mock_.origin()}}}};
  p.meta = bound_meta("github_copilot", "7");
  claude_card(p);
  auto state = copilot_state();
  const auto port = start({.copilot = state});

  for (unsigned status : concurrently(port, 8, kCopilotClaudeBody)) {
    EXPECT_EQ(status, 200u);
  }
  EXPECT_EQ(seen("/copilot_internal/v2/token"), 1);
  EXPECT_EQ(seen("/copilot-api/v1/messages"), 8);
  EXPECT_GE(seen("/copilot-api/models"), 1);
  for (const auto& r : mock_.seen()) {
    if (r.path.starts_with("/copilot-api/")) {
      EXPECT_EQ(r.header("authorization"), "Bearer cop-fresh") << r.path;
      EXPECT_EQ(r.header("copilot-integration-id"), "vscode-chat") << r.path;
    }
  }
}

TEST_F(ManagedAccountsTest, XaiCardWhoseAccountMustSignInAgainAnswers401) {
  xai::XaiAccounts accounts;
  models::XaiAccountData a;
  a.account_id = "x-1";
  a.refresh_token = "xr";
  a.authenticated_at = 1'700'000'000;
  a.requires_reauth = true;
  accounts["x-1"] = a;
  write(app_dir() / xai::kStoreFileName, xai::serialize_xai_oauth_store(accounts, std::nullopt));
  models::Provider p;
  p.id = "grok";
  p.name = "xAI";
  p.settings_config = json::Value::object();
  p.meta = bound_meta("xai_oauth", "x-1");
  claude_card(p);
  const auto port = start({.xai = xai_manager()});

  auto r = proxy::testing::http_call(port, "POST", "/v1/messages", std::string(kClaudeBody));
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_NE(r.body.find("xAI OAuth 认证失败: 账号需要重新登录: x-1"), std::string::npos) << r.body;
  EXPECT_EQ(seen("/v1/responses"), 0);
}

}  // namespace
}  // namespace tallowby::app
