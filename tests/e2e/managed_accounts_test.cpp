// Cards bound to signed-in accounts in the real program, headless, with every vendor at one
// loopback mock named by the override file: a ChatGPT, a GitHub and an xAI account signed in
// through the sign-in centre's start and poll commands, a Claude Code card bound to each, the tool
// taken over and routed to each card in turn. Each proxied request reaches the vendor with the
// token the mock issued to that sign-in, never the placeholder; the log holds none of the tokens.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "core/json.hpp"
#include "database/database.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"
#include "e2e/signin_vendor.hpp"
#include "models/base64_text.hpp"

namespace tallowby::e2e {
namespace {

constexpr std::string_view kResponsesAnswer =
    R"({"id":"resp_1","object":"response","model":"m","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})";
constexpr std::string_view kMessagesAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";

// The Copilot account's catalogue: the requested model, Anthropic's, served at /v1/messages.
constexpr std::string_view kCopilotCatalogue =
    R"({"data":[{"id":"m","name":"M","vendor":"Anthropic","model_picker_enabled":true,"supported_endpoints":["/v1/messages","/chat/completions"]}]})";

const std::string kChatgptIdToken =
    models::base64url_encode(R"({"alg":"RS256"})") + "." +
    models::base64url_encode(
        R"({"sub":"alice","email":"alice@example.com","https://api.openai.com/auth":{"chatgpt_account_id":"ws-a"}})") +
    ".sig";
const std::string kXaiAccess =
    models::base64url_encode(R"({"alg":"RS256"})") + "." +
    models::base64url_encode(R"({"sub":"xai-user","email":"x@example.com"})") + ".sig-xai";

class ManagedAccountsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = dir_.path() / "home";
    env_.runtime_dir = dir_.path() / "run";
    fs::create_directories(env_.app_dir());
    fs::create_directories(env_.home / ".claude");
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(env_.home / ".claude" / "settings.json") << "{\n  \"env\": {}\n}\n";
    host_ = "127.0.0.1:" + std::to_string(vendor_.port());
    origin_ = "http://" + host_;
    signin_.origin = origin_;
    std::ofstream(env_.app_dir() / "service-endpoints.json")
        << json::dump_compact({{"github_domain", host_},
                               {"github_enterprise_scheme", "http"},
                               {"github_api", origin_},
                               {"copilot_api", origin_},
                               {"openai_auth", origin_},
                               {"xai_auth_issuer", origin_},
                               {"xai_api", origin_ + "/v1"},
                               {"chatgpt_backend", origin_}});
    {
      // The proxy listens on a port of its own: another run may hold the default one.
      auto db = database::Database::init(
          {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
      ASSERT_TRUE(db) << db.error().display();
      ASSERT_TRUE(save_proxy_on_any_port(*db));
    }
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  std::string sign_in(const std::string& kind, const std::string& code) {
    return sign_in_over_bridge(bridge_, kind, code);
  }
  void add_card(const std::string& id, const std::string& kind, const std::string& account,
                json::Value settings) {
    const json::Value card{
        {"id", id},
        {"name", id},
        {"settingsConfig", std::move(settings)},
        {"meta",
         {{"providerType", kind},
          {"authBinding",
           {{"source", "managed_account"}, {"authProvider", kind}, {"accountId", account}}}}}};
    auto added =
        call("add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}});
    ASSERT_EQ(added.body, "true") << added.body;
  }
  unsigned short proxy_port() {
    auto status = json::parse(call("get_proxy_status", json::Value::object()).body);
    return status ? (*status)["port"].get<unsigned short>() : 0;
  }
  // One Claude Code request through the proxy; the head the vendor received at `path`.
  std::string proxied(unsigned short port, const std::string& path) {
    HttpRequest req;
    req.target = "/v1/messages";
    req.body = R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                   {"Content-Type", "application/json"},
                   {"x-api-key", "PROXY_MANAGED"}};
    auto reply = http_call(port, req);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    std::lock_guard lock(mu_);
    return heads_[path];
  }

  std::mutex mu_;
  std::map<std::string, std::string> heads_;  // the last head per vendor path, lower-cased
  std::string host_;
  std::string origin_;
  SigninVendor signin_{
      .origin = {}, .xai_access_token = kXaiAccess, .chatgpt_token = [](const std::string&) {
        return json::dump_compact({{"access_token", "at-chatgpt-secret"},
                                   {"refresh_token", "rt-chatgpt-secret"},
                                   {"id_token", kChatgptIdToken},
                                   {"expires_in", 3600}});
      }};
  MockProvider vendor_{[this](const std::string& head, const std::string& body) {
    const std::string path =
        head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    {
      std::lock_guard lock(mu_);
      heads_[path] = head;
    }
    if (auto signed_in = signin_.answer(head, body)) {
      return *signed_in;
    }
    if (head.starts_with("post /backend-api/codex/responses ") ||
        head.starts_with("post /v1/responses ")) {
      return json_reply(kResponsesAnswer);
    }
    if (head.starts_with("get /models ")) {
      return json_reply(kCopilotCatalogue);
    }
    if (head.starts_with("post /v1/messages ")) {
      return json_reply(kMessagesAnswer);
    }
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }};
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(ManagedAccountsBridge, EachBoundCardSendsItsAccountsToken) {
  const std::string chatgpt = sign_in("codex_oauth", "dev-1");
  const std::string github = sign_in("github_copilot", "gh-dc");
  const std::string grok = sign_in("xai_oauth", "xai-dc");
  ASSERT_FALSE(chatgpt.empty() || github.empty() || grok.empty());

  ASSERT_NO_FATAL_FAILURE(add_card("cx", "codex_oauth", chatgpt, json::Value::object()));
  ASSERT_NO_FATAL_FAILURE(add_card(
      "cop", "github_copilot", github,
      {{"env", {{"ANTHROPIC_BASE_URL", origin_}, {"ANTHROPIC_AUTH_TOKEN", "PROXY_MANAGED"}}}}));
  ASSERT_NO_FATAL_FAILURE(add_card("xa", "xai_oauth", grok, json::Value::object()));

  ASSERT_EQ(call("start_proxy_server", json::Value::object()).status, 200);
  auto entered = call("set_proxy_takeover_for_app",
                      {{"appType", "claude"}, {"enabled", true}, {"route", "cx"}});
  ASSERT_EQ(entered.body, "null");
  const unsigned short port = proxy_port();
  ASSERT_NE(port, 0);

  std::string head = proxied(port, "/backend-api/codex/responses");
  EXPECT_NE(head.find("authorization: bearer at-chatgpt-secret\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("chatgpt-account-id: ws-a\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("proxy_managed"), std::string::npos) << head;

  ASSERT_EQ(call("set_proxy_route", {{"appType", "claude"}, {"providerId", "cop"}}).status, 200);
  head = proxied(port, "/v1/messages");
  EXPECT_NE(head.find("authorization: bearer cop-e2e-secret\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("copilot-integration-id: vscode-chat\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("proxy_managed"), std::string::npos) << head;
  {
    // The catalogue that chose /v1/messages was read with the same account's token.
    std::lock_guard lock(mu_);
    EXPECT_NE(heads_["/models"].find("authorization: bearer cop-e2e-secret\r\n"),
              std::string::npos)
        << heads_["/models"];
  }

  ASSERT_EQ(call("set_proxy_route", {{"appType", "claude"}, {"providerId", "xa"}}).status, 200);
  head = proxied(port, "/v1/responses");
  std::string lower_token = kXaiAccess;
  for (char& c : lower_token) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_NE(head.find("authorization: bearer " + lower_token + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("proxy_managed"), std::string::npos) << head;

  std::string logs;
  for (const auto& e : fs::directory_iterator(env_.app_dir() / "logs")) {
    logs += read_file(e.path());
  }
  for (const std::string& secret :
       {std::string("at-chatgpt-secret"), std::string("rt-chatgpt-secret"),
        std::string("gho_e2e_secret_token"), std::string("cop-e2e-secret"), kXaiAccess,
        std::string("xai-refresh-secret")}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tallowby::e2e
