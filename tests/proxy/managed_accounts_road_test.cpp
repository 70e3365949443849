// Cards bound to signed-in accounts, end to end on loopback: the real server, a scripted vendor
// and an accounts record that hands out tokens. The account's token (never the placeholder)
// reaches the vendor with its account headers; a failing account answers 401; the official
// Codex route records the answer's usage; an OpenCode upstream keeps one session per
// conversation.

#include <fmt/format.h>

#include <atomic>

#include "bound_card.hpp"
#include "proxy/rate_limit_headers.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kResponsesAnswer =
    R"({"id":"resp_1","object":"response","model":"gpt-5","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})";
constexpr std::string_view kMessagesAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";
constexpr std::string_view kClaudeBody =
    R"({"model":"gpt-5","max_tokens":16,"system":"be brief","messages":[{"role":"user","content":"hi"}]})";

bool head_has(const std::string& head, std::string_view line) {
  std::string lower = head;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.find(std::string(line)) != std::string::npos;
}

class ManagedAccountsRoadTest : public ProxyServerTest {
 protected:
  // A vendor answering every request with `answer` and `extra_headers`.
  std::unique_ptr<MockUpstream> vendor(std::string_view answer, std::string extra_headers = "") {
    return std::make_unique<MockUpstream>(
        rt_,
        [answer = std::string(answer), extra_headers](tcp::socket& s, const MockRequest&)
            -> awaitable<void> { co_await write_all(s, json_answer(answer, extra_headers)); });
  }
  void point_vendors_at(const MockUpstream& mock) {
    const std::string origin = mock.url("");
    vendor_bases_ = providers::VendorBases{.chatgpt_codex = origin + "/backend-api/codex",
                                           .xai_api = origin + "/v1",
                                           .copilot_api = origin};
  }
  void save_card(models::AppType app, models::Provider p) {
    ASSERT_TRUE(database::dao::save_provider(db(), app, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(db(), app, p.id));
  }
  // Codex's official card, on the tool's own sign-in.
  void save_official_codex_card() {
    models::Provider p;
    p.id = "codex-official";
    p.name = "OpenAI";
    p.category = "official";
    p.settings_config = json::Value{{"auth", json::Value::object()}};
    save_card(models::AppType::Codex, p);
  }
  void write_settings(std::string_view text) {
    std::filesystem::create_directories(home_.path() / ".quillmark-tallowby");
    std::ofstream(home_.path() / ".quillmark-tallowby" / "settings.json") << text;
    settings::testing::reset_settings_cell();
  }

  std::shared_ptr<ManagedAccounts> accounts_ = std::make_shared<ManagedAccounts>();
};

TEST_F(ManagedAccountsRoadTest, ChatgptCardSendsTheAccountTokenAndAccountIdNeverThePlaceholder) {
  auto mock = vendor(kResponsesAnswer);
  point_vendors_at(*mock);
  std::atomic<int> token_asks{0};
  accounts_->codex_default_account = []() -> awaitable<std::optional<std::string>> {
    co_return std::nullopt;
  };
  accounts_->codex_access_token =
      [&token_asks](std::string id) -> awaitable<AccountResult<std::string>> {
    ++token_asks;
    co_return "tok-fresh-for-" + id;
  };
  accounts_->codex_chatgpt_account_id = [](std::string) -> awaitable<AccountResult<std::string>> {
    co_return std::string("ws-1");
  };
  managed_accounts_ = accounts_;
  models::Provider p;
  p.id = "gpt";
  p.name = "ChatGPT account";
  p.settings_config = json::Value{{"env", json::Value{{"ANTHROPIC_AUTH_TOKEN", "PROXY_MANAGED"}}}};
  p.meta = bound_meta("codex_oauth", "acct-1");
  save_card(models::AppType::Claude, p);
  const auto port = start();

  Reply r = http_call(port, "POST", "/v1/messages", std::string(kClaudeBody),
                      {{"x-api-key", "PROXY_MANAGED"},
                       {"authorization", "Bearer PROXY_MANAGED"},
                       {"chatgpt-account-id", "ws-forged"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string head = mock->last_head();
  EXPECT_TRUE(head.starts_with("POST /backend-api/codex/responses ")) << head;
  EXPECT_TRUE(head_has(head, "authorization: bearer tok-fresh-for-acct-1")) << head;
  EXPECT_TRUE(head_has(head, "chatgpt-account-id: ws-1\r\n")) << head;
  EXPECT_FALSE(head_has(head, "ws-forged")) << head;
  EXPECT_EQ(head.find("PROXY_MANAGED"), std::string::npos) << head;
  EXPECT_EQ(token_asks.load(), 1);
}

TEST_F(ManagedAccountsRoadTest, AnAccountThatCannotGiveATokenAnswers401AndSendsNothing) {
  auto mock = vendor(kResponsesAnswer);
  point_vendors_at(*mock);
  accounts_->xai_default_account = []() -> awaitable<AccountResult<std::string>> {
    co_return std::unexpected(std::string("none"));
  };
  accounts_->xai_access_token = [](std::string id) -> awaitable<AccountResult<std::string>> {
    co_return std::unexpected("账号需要重新登录: " + id);
  };
  managed_accounts_ = accounts_;
  models::Provider p;
  p.id = "grok";
  p.name = "xAI account";
  p.settings_config = json::Value{{"env", json::Value{{"ANTHROPIC_AUTH_TOKEN", "PROXY_MANAGED"}}}};
  p.meta = bound_meta("xai_oauth", "x-1");
  save_card(models::AppType::Claude, p);
  const auto port = start();

  Reply r = http_call(port, "POST", "/v1/messages", std::string(kClaudeBody));
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_NE(r.body.find("xAI OAuth 认证失败: 账号需要重新登录: x-1"), std::string::npos) << r.body;
  EXPECT_EQ(mock->requests(), 0);
}

TEST_F(ManagedAccountsRoadTest, WithoutTheAccountsHandleTheCardFailsNamingIt) {
  auto mock = vendor(kResponsesAnswer);
  point_vendors_at(*mock);
  models::Provider p;
  p.id = "gpt";
  p.name = "ChatGPT account";
  p.settings_config = json::Value::object();
  p.meta = bound_meta("codex_oauth", "acct-1");
  save_card(models::AppType::Claude, p);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kClaudeBody));
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_NE(r.body.find("Codex OAuth 认证不可用（无 AppHandle）"), std::string::npos) << r.body;
  EXPECT_EQ(mock->requests(), 0);
}

TEST_F(ManagedAccountsRoadTest, CopilotCardCarriesTheCopilotHeaderSet) {
  auto mock = vendor(kMessagesAnswer);
  point_vendors_at(*mock);
  accounts_->copilot_token =
      [](std::optional<std::string> bound) -> awaitable<AccountResult<AccountToken>> {
    co_return AccountToken{bound.value_or("default-gh"), "cop-token-1"};
  };
  // The model's vendor serves Messages, so the request goes in its own format.
  accounts_->copilot_models = [](std::string, std::string)
      -> awaitable<std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError>> {
    providers::CopilotModel m;
    m.id = "gpt-5";
    m.vendor = "Anthropic";
    m.supported_endpoints = {"/v1/messages"};
    co_return std::vector<providers::CopilotModel>{m};
  };
  managed_accounts_ = accounts_;
  models::Provider p;
  p.id = "cop";
  p.name = "Copilot";
  p.settings_config = json::Value{{"env", json::Value{{"ANTHROPIC_BASE_URL", mock->url("")},
                                                      {"ANTHROPIC_AUTH_TOKEN", "PROXY_MANAGED"}}}};
  p.meta = bound_meta("github_copilot", "gh-7");
  save_card(models::AppType::Claude, p);
  const auto port = start();

  Reply r = http_call(port, "POST", "/v1/messages", std::string(kClaudeBody),
                      {{"x-api-key", "PROXY_MANAGED"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string head = mock->last_head();
  EXPECT_TRUE(head_has(head, "authorization: bearer cop-token-1")) << head;
  EXPECT_TRUE(head_has(head, "copilot-integration-id: vscode-chat")) << head;
  EXPECT_TRUE(head_has(head, "editor-version: vscode/")) << head;
  EXPECT_EQ(head.find("PROXY_MANAGED"), std::string::npos) << head;
}

TEST_F(ManagedAccountsRoadTest, AManagedTokenIsNotSentToAnotherHost) {
  auto mock = vendor(kMessagesAnswer);
  // The vendor's configured origin is elsewhere; the card points at the mock.
  vendor_bases_ = providers::VendorBases{};
  accounts_->copilot_token =
      [](std::optional<std::string>) -> awaitable<AccountResult<AccountToken>> {
    co_return AccountToken{"gh-7", "cop-token-1"};
  };
  // No API endpoint of the account is known, so the card's base URL stays.
  managed_accounts_ = accounts_;
  models::Provider p;
  p.id = "cop";
  p.name = "Copilot";
  p.settings_config = json::Value{{"env", json::Value{{"ANTHROPIC_BASE_URL", mock->url("")}}}};
  p.meta = bound_meta("github_copilot", "gh-7");
  save_card(models::AppType::Claude, p);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kClaudeBody));
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_NE(r.body.find("Managed account token is only sent to its vendor's hosts: 127.0.0.1"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(mock->requests(), 0);
}

TEST_F(ManagedAccountsRoadTest, OfficialCodexRouteRecordsTheAnswersUsageForTheToolsAccount) {
  codex_rate_limit_cache().clear();
  auto mock = vendor(kResponsesAnswer,
                     "x-codex-primary-used-percent: 42\r\nx-codex-primary-window-minutes: 300\r\n");
  point_vendors_at(*mock);
  accounts_->codex_usage =
      [](std::string,
         std::optional<std::string>) -> awaitable<AccountResult<models::SubscriptionQuota>> {
    co_return std::unexpected(std::string("not asked in this test"));
  };
  managed_accounts_ = accounts_;
  save_official_codex_card();
  const auto port = start();

  Reply r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})",
                      {{"authorization", "Bearer tool-own-token"}, {"chatgpt-account-id", "ws-9"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string head = mock->last_head();
  EXPECT_TRUE(head.starts_with("POST /backend-api/codex/responses ")) << head;
  EXPECT_TRUE(head_has(head, "authorization: bearer tool-own-token")) << head;
  auto snap = codex_rate_limit_cache().get(codex_account_fingerprint("tool-own-token", "ws-9"));
  ASSERT_TRUE(snap && snap->five_hour) << "the answer's usage was not recorded";
  EXPECT_EQ(snap->five_hour->used_percent, 42);

  // A placeholder credential is refused before anything is sent.
  const int before = mock->requests();
  r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})",
                {{"authorization", "Bearer PROXY_MANAGED"}});
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_NE(r.body.find("已切换到 OpenAI 官方供应商"), std::string::npos) << r.body;
  // The paused official login.
  write_settings(R"({"codexProxyWithoutOfficialLogin": true})");
  r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})",
                {{"authorization", "Bearer tool-own-token"}});
  EXPECT_NE(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("tallowby_codex_official_login_paused"), std::string::npos) << r.body;
  EXPECT_EQ(mock->requests(), before);
  codex_rate_limit_cache().clear();
}

// The quota gate waits for the account's usage at most five seconds and then decides without it;
// the query still running then is given up, not left behind the request.
TEST_F(ManagedAccountsRoadTest, OfficialCodexRouteGivesUpAUsageQueryPastItsDeadline) {
  codex_rate_limit_cache().clear();
  auto mock = vendor(kResponsesAnswer, "");
  point_vendors_at(*mock);
  auto running = std::make_shared<std::atomic<int>>(0);
  accounts_->codex_usage =
      [running](std::string, std::optional<std::string>)
      -> awaitable<AccountResult<models::SubscriptionQuota>> {
    ++*running;
    struct Ended {
      std::atomic<int>& count;
      ~Ended() { --count; }
    } ended{*running};
    co_await sleep_for(std::chrono::seconds(8));
    co_return std::unexpected(std::string("too late"));
  };
  managed_accounts_ = accounts_;
  save_official_codex_card();
  const auto port = start();

  Reply r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})",
                      {{"authorization", "Bearer slow-usage-token"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(mock->requests(), 1);
  EXPECT_EQ(running->load(), 0);
  codex_rate_limit_cache().clear();
}

TEST_F(ManagedAccountsRoadTest, OpenCodeUpstreamKeepsOneSessionPerConversation) {
  std::mutex mu;
  std::vector<std::string> heads;
  MockUpstream mock(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    {
      std::lock_guard lock(mu);
      heads.push_back(req.head);
    }
    co_await write_all(s, json_answer(kMessagesAnswer));
  });
  opencode_domain_ = "127.0.0.1";
  use_upstream(mock.url(""));
  const auto port = start();
  auto session_of = [](const std::string& head) {
    const std::string name = "x-opencode-session: ";
    auto at = head.find(name);
    if (at == std::string::npos) {
      return std::string();
    }
    at += name.size();
    return head.substr(at, head.find("\r\n", at) - at);
  };
  // Two turns of one conversation: same system prompt and first user message.
  const std::string second =
      R"({"model":"m","max_tokens":16,"system":"be brief","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},{"role":"user","content":"more"}]})";
  ASSERT_EQ(http_call(port, "POST", "/v1/messages", std::string(kClaudeBody)).status, 200u);
  ASSERT_EQ(http_call(port, "POST", "/v1/messages", second).status, 200u);
  // The tool's own session header wins; its own x-opencode-session goes alone.
  ASSERT_EQ(http_call(port, "POST", "/v1/messages", std::string(kClaudeBody),
                      {{"session_id", "  tool-session  "}})
                .status,
            200u);
  ASSERT_EQ(http_call(port, "POST", "/v1/messages", std::string(kClaudeBody),
                      {{"x-opencode-session", "mine"}})
                .status,
            200u);
  std::lock_guard lock(mu);
  ASSERT_EQ(heads.size(), 4u);
  const std::string first = session_of(heads[0]);
  EXPECT_TRUE(first.starts_with("tallowby-")) << heads[0];
  EXPECT_EQ(first.size(), 9u + 32u);
  EXPECT_EQ(session_of(heads[1]), first);
  EXPECT_EQ(session_of(heads[2]), "tool-session");
  EXPECT_EQ(session_of(heads[3]), "mine");
  std::string lower = heads[3];
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(lower.find("x-opencode-session"), lower.rfind("x-opencode-session")) << heads[3];
}

}  // namespace
}  // namespace tallowby::proxy::testing
