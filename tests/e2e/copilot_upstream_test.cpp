// Codex routed to GitHub Copilot in the real program, headless: a GitHub account signed in over
// the bridge through the sign-in centre, a Codex card bound to it, Codex taken over by the proxy.
// GitHub and Copilot are one loopback mock named by the override file; the account's record
// names its own API endpoint (a path of the mock), whose catalogue and Responses stream the
// proxy must use. The stream changes its item's id on every event: Codex gets one id.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "core/json.hpp"
#include "database/database.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"
#include "e2e/signin_vendor.hpp"
#include "proxy/copilot_transcript.hpp"

namespace tallowby::e2e {
namespace {

// The account's catalogue: "gpt-5" is OpenAI's and is served at /responses only.
constexpr std::string_view kCatalogue =
    R"({"data":[{"id":"gpt-5","name":"GPT-5","vendor":"OpenAI","model_picker_enabled":true,"supported_endpoints":["/responses"]},{"id":"gpt-4.1","name":"GPT-4.1","vendor":"Azure OpenAI","model_picker_enabled":true,"supported_endpoints":["/chat/completions"]}]})";

const json::Value kQuota{
    {"entitlement", 300}, {"remaining", 120}, {"percent_remaining", 40}, {"unlimited", false}};

struct Seen {
  std::string head;  // lower-cased
  std::string body;
};

class CopilotUpstreamBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = dir_.path() / "home";
    env_.runtime_dir = dir_.path() / "run";
    fs::create_directories(env_.app_dir());
    fs::create_directories(env_.home / ".codex");
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    host_ = "127.0.0.1:" + std::to_string(vendor_.port());
    origin_ = "http://" + host_;
    signin_.origin = origin_;
    std::ofstream(env_.app_dir() / "service-endpoints.json")
        << json::dump_compact({{"github_domain", host_},
                               {"github_enterprise_scheme", "http"},
                               {"github_api", origin_},
                               {"copilot_api", origin_}});
    {
      // The proxy listens on a port of its own: another run may hold the default one.
      auto db = database::Database::init(
          {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
      ASSERT_TRUE(db) << db.error().display();
      ASSERT_TRUE(save_proxy_on_any_port(*db));
    }
    auto b = start_headless(main_, env_, dir_.path(), "copilot-upstream", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  std::vector<Seen> seen_at(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      const std::size_t from = s.head.find(' ') + 1;
      if (s.head.substr(from, s.head.find(' ', from) - from) == path) {
        out.push_back(s);
      }
    }
    return out;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string host_;
  std::string origin_;
  SigninVendor signin_{.origin = {}, .xai_access_token = {}, .chatgpt_token = {}};
  MockProvider vendor_{[this](const std::string& head, const std::string& body) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({head, body});
    }
    if (auto signed_in = signin_.answer(head, body)) {
      return *signed_in;
    }
    if (head.starts_with("get /copilot_internal/user ")) {
      // The account's record, naming its own API endpoint under "/acct".
      return json_reply(json::dump_compact(
          {{"copilot_plan", "individual"},
           {"quota_reset_date", "2026-02-01"},
           {"quota_snapshots",
            {{"chat", kQuota}, {"completions", kQuota}, {"premium_interactions", kQuota}}},
           {"endpoints", {{"api", origin_ + "/acct"}}}}));
    }
    if (head.starts_with("get /acct/models ")) {
      return json_reply(kCatalogue);
    }
    if (head.starts_with("post /acct/responses ")) {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
             std::to_string(proxy::testing::kCopilotDivergingIds.size()) + "\r\n\r\n" + std::string(proxy::testing::kCopilotDivergingIds);
    }
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }};
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(CopilotUpstreamBridge, CodexStreamsFromTheAccountEndpointArriveWithOneItemId) {
  const std::string account = sign_in_over_bridge(bridge_, "github_copilot", "gh-dc");
  ASSERT_FALSE(account.empty());
  // The card names the public Copilot origin; the account's record names its own endpoint.
  const json::Value card{
      {"id", "cop"},
      {"name", "Copilot"},
      {"settingsConfig",
       {{"auth", json::Value::object()},
        {"config", "model_provider = \"cop\"\nmodel = \"gpt-5\"\n[model_providers.cop]\nname = "
                   "\"cop\"\nbase_url = \"" +
                       origin_ + "\"\nwire_api = \"responses\"\n"}}},
      {"meta",
       {{"providerType", "github_copilot"},
        {"authBinding",
         {{"source", "managed_account"},
          {"authProvider", "github_copilot"},
          {"accountId", account}}}}}};
  auto added = call("add_provider", {{"app", "codex"}, {"provider", card}, {"addToLive", false}});
  ASSERT_EQ(added.body, "true") << added.body;
  ASSERT_EQ(call("start_proxy_server", json::Value::object()).status, 200);
  auto entered = call("set_proxy_takeover_for_app",
                      {{"appType", "codex"}, {"enabled", true}, {"route", "cop"}});
  ASSERT_EQ(entered.body, "null") << main_->stderr_text();
  auto status = json::parse(call("get_proxy_status", json::Value::object()).body);
  ASSERT_TRUE(status && (*status)["running"] == true);
  const auto port = (*status)["port"].get<unsigned short>();

  HttpRequest req;
  req.target = "/v1/responses";
  req.body = R"({"model":"gpt-5","input":"hi","stream":true})";
  req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer PROXY_MANAGED"}};
  auto reply = http_call(port, req);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("\"item_id\":\"A\""), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("\"B\""), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("\"C\""), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("response.completed"), std::string::npos) << reply.body;

  // The request went to the account's endpoint, with the resolved model and Copilot's headers.
  const auto sent = seen_at("/acct/responses");
  ASSERT_EQ(sent.size(), 1u);
  const std::string& head = sent[0].head;
  EXPECT_NE(head.find("authorization: bearer cop-e2e-secret\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("copilot-integration-id: vscode-chat\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("x-initiator: user\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("openai-intent: conversation-agent\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("x-request-id: "), std::string::npos) << head;
  EXPECT_EQ(head.find("proxy_managed"), std::string::npos) << head;
  auto body = json::parse(sent[0].body);
  ASSERT_TRUE(body) << sent[0].body;
  EXPECT_EQ((*body)["model"], "gpt-5");
  EXPECT_TRUE(seen_at("/responses").empty());
  EXPECT_TRUE(seen_at("/v1/responses").empty());
  // The catalogue that chose /responses came from the account's endpoint, read once.
  const auto listed = seen_at("/acct/models");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].head.find("authorization: bearer cop-e2e-secret\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::e2e
