// A Copilot card end to end on loopback: the real server, a scripted Copilot API and an accounts
// record with a token, a catalogue and the account's own API endpoint. Claude-side models reach
// the account endpoint in the Copilot spelling and the wire format their vendor offers; Codex
// requests go to the endpoint their model advertises, or fail naming what it lacks; warm-ups
// go to the cheaper model.

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "bound_card.hpp"
#include "copilot_transcript.hpp"
#include "server_fixture.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kMessagesAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";
constexpr std::string_view kChatAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4.1","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";

std::string event_stream_answer(std::string_view events) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: {}\r\n"
      "connection: close\r\n\r\n{}",
      events.size(), events);
}

providers::CopilotModel model(std::string id, std::string vendor,
                              std::vector<std::string> endpoints) {
  providers::CopilotModel m;
  m.id = std::move(id);
  m.vendor = std::move(vendor);
  m.supported_endpoints = std::move(endpoints);
  return m;
}

class CopilotRoadTest : public ProxyServerTest {
 protected:
  // The account's API endpoint: answers Messages on "/v1/messages", Chat Completions elsewhere,
  // and keeps what it saw.
  void SetUp() override {
    ProxyServerTest::SetUp();
    api_ = std::make_unique<MockUpstream>(
        rt_, [this](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
          SeenRequest seen = parse_mock_request(req);
          {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
          }
          if (seen.path.starts_with("/responses")) {
            co_await write_all(s, event_stream_answer(kCopilotDivergingIds));
            co_return;
          }
          const bool messages = seen.path.starts_with("/v1/messages");
          co_await write_all(s, json_answer(messages ? kMessagesAnswer : kChatAnswer));
        });
    // The card's configured base is another origin: requests must take the account's own.
    configured_ = std::make_unique<MockUpstream>(
        rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
          co_await write_all(s, json_answer(R"({"error":"wrong origin"})"));
        });
    vendor_bases_ = providers::VendorBases{.copilot_api = configured_->url("")};
    accounts_->copilot_token =
        [](std::optional<std::string> bound) -> awaitable<AccountResult<AccountToken>> {
      co_return AccountToken{bound.value_or("gh-default"), "cop-token-1"};
    };
    accounts_->copilot_api_endpoint = [this](std::string) -> awaitable<std::string> {
      co_return api_->url("");
    };
    accounts_->copilot_models = [this](std::string, std::string)
        -> awaitable<std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError>> {
      co_return catalogue_;
    };
    managed_accounts_ = accounts_;
  }
  void save_card(models::AppType app, std::optional<std::string> codex_format = std::nullopt,
                 std::optional<std::string> claude_format = std::nullopt) {
    models::Provider p;
    p.id = "cop";
    p.name = "Copilot";
    // The card names the configured origin; the account's own endpoint replaces it.
    p.settings_config =
        app == models::AppType::Claude
            ? json::Value{{"env", json::Value{{"ANTHROPIC_BASE_URL", configured_->url("")}}}}
            : json::Value::object();
    if (claude_format) {
      p.settings_config["api_format"] = *claude_format;
    }
    p.meta = bound_meta("github_copilot", "gh-7");
    p.meta->codex_copilot_api_format = std::move(codex_format);
    ASSERT_TRUE(database::dao::save_provider(db(), app, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(db(), app, p.id));
  }
  SeenRequest last_seen() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }

  std::unique_ptr<MockUpstream> api_;
  std::unique_ptr<MockUpstream> configured_;
  std::vector<providers::CopilotModel> catalogue_ = {
      model("claude-sonnet-4.5", "Anthropic", {"/v1/messages", "/chat/completions"}),
      model("gpt-4.1", "Azure OpenAI", {"/chat/completions"}),
      model("gpt-5-mini", "Anthropic", {"/v1/messages"}),
      model("gpt-5", "OpenAI", {"/responses"}),
  };
  std::shared_ptr<ManagedAccounts> accounts_ = std::make_shared<ManagedAccounts>();
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

TEST_F(CopilotRoadTest, ClaudeModelReachesTheAccountEndpointInCopilotSpelling) {
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply r = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"claude-sonnet-4-5-20250929","max_tokens":16,"metadata":{"user_id":"u1"},"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(configured_->requests(), 0);
  const SeenRequest seen = last_seen();
  EXPECT_EQ(seen.path, "/v1/messages");
  EXPECT_EQ(json::parse(seen.body).value()["model"], "claude-sonnet-4.5") << seen.body;
  EXPECT_EQ(seen.header("authorization"), "Bearer cop-token-1");
  EXPECT_EQ(seen.header("x-initiator"), "user");
  EXPECT_FALSE(seen.header("x-interaction-id").empty());
}

TEST_F(CopilotRoadTest, ToolResultTurnIsSentAsTheAgentsWithStableRequestIds) {
  save_card(models::AppType::Claude);
  const auto port = start();
  const std::string body =
      R"({"model":"claude-sonnet-4.5","max_tokens":16,"metadata":{"user_id":"u1"},"messages":[{"role":"user","content":"run it"},{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"x","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"done"}]}]})";
  ASSERT_EQ(http_call(port, "POST", "/v1/messages", body).status, 200u);
  const SeenRequest first = last_seen();
  ASSERT_EQ(http_call(port, "POST", "/v1/messages", body).status, 200u);
  const SeenRequest second = last_seen();
  EXPECT_EQ(first.header("x-initiator"), "agent");
  EXPECT_FALSE(first.header("x-request-id").empty());
  EXPECT_EQ(first.header("x-request-id"), second.header("x-request-id"));
  EXPECT_EQ(first.header("x-interaction-id"), second.header("x-interaction-id"));
}

// Claude Code's request on a card set to Chat Completions, for a model the account offers only
// there. Copilot's shaping reads the whole conversation: the account endpoint gets it all in
// Chat form, with the initiator and request id of the tool's last turn, and the interaction
// keyed by the request's own session whatever the caller's session header says.
TEST_F(CopilotRoadTest, ClaudeCodeRequestOnAChatCardArrivesWholeInChatForm) {
  catalogue_ = {model("claude-sonnet-4.5", "Anthropic", {"/chat/completions"})};
  save_card(models::AppType::Claude, std::nullopt, "openai_chat");
  const auto port = start();
  const std::string request = tallowby::testing::read_file(
      std::filesystem::path(tallowby::testing::source_dir()) /
      "tests/proxy/converters/fixtures/claude_code_request.json");
  const json::Value tool_sent = json::parse(request).value();
  std::vector<SeenRequest> sent;
  for (const char* caller : {"sess-1", "sess-2"}) {
    Reply r = http_call(port, "POST", "/v1/messages", request,
                        {{"x-claude-code-session-id", caller}});
    ASSERT_EQ(r.status, 200u) << r.body;
    sent.push_back(last_seen());
  }
  EXPECT_EQ(configured_->requests(), 0);
  const SeenRequest& seen = sent.front();
  EXPECT_EQ(seen.path, "/chat/completions");
  EXPECT_EQ(seen.header("authorization"), "Bearer cop-token-1");
  EXPECT_EQ(seen.header("x-initiator"), "agent");  // the last turn carries tool results
  for (const char* id : {"x-request-id", "x-interaction-id"}) {
    EXPECT_FALSE(seen.header(id).empty()) << id;
    EXPECT_EQ(seen.header(id), sent.back().header(id)) << id;
  }

  const json::Value body = json::parse(seen.body).value();
  EXPECT_EQ(body["model"], "claude-sonnet-4.5");
  // Copilot folds the turn's closing text into its last tool result.
  std::vector<std::string> turns;
  for (const json::Value& m : body["messages"]) {
    const json::Value* content = json::find_member(m, "content");
    turns.push_back(m["role"].get<std::string>() + ": " +
                    (content != nullptr && content->is_string() ? content->get<std::string>()
                                                                : std::string("[parts]")));
  }
  ASSERT_EQ(turns.size(), 6u) << seen.body;
  EXPECT_EQ(turns[0].find("system: You are Claude Code, the official CLI.\nWork in /repo."), 0u)
      << turns[0];
  EXPECT_EQ(turns[1], "user: [parts]");
  EXPECT_EQ(turns[2], "assistant: Reading both.");
  EXPECT_EQ(body["messages"][2]["tool_calls"].size(), 2u);
  EXPECT_EQ(body["messages"][3]["tool_call_id"], "toolu_01");
  EXPECT_EQ(turns[4], "tool: total 0\nNow fix it.");
  EXPECT_EQ(turns[5], "user: [parts]");  // the tool result's image

  std::set<std::string> names;
  for (const json::Value& t : body["tools"]) {
    names.insert(t["function"]["name"].get<std::string>());
  }
  std::set<std::string> tool_names;
  for (const json::Value& t : tool_sent["tools"]) {
    tool_names.insert(t["name"].get<std::string>());
  }
  tool_names.erase("BatchTool");  // a typed tool, which Chat has no form for
  EXPECT_EQ(names, tool_names);
}

TEST_F(CopilotRoadTest, WarmupGoesToTheWarmupModel) {
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages",
                      R"({"model":"claude-sonnet-4.5","max_tokens":1,"messages":[{"role":"user","content":"."}]})",
                      {{"anthropic-beta", "x"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(last_seen().body).value()["model"], "gpt-5-mini");
}

TEST_F(CopilotRoadTest, CodexChatOnlyModelGoesToChatCompletionsAndComesBackAsResponses) {
  save_card(models::AppType::Codex);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-4.1","input":"hi"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const SeenRequest seen = last_seen();
  EXPECT_EQ(seen.path, "/chat/completions");
  EXPECT_EQ(json::parse(seen.body).value()["model"], "gpt-4.1");
  EXPECT_NE(r.body.find("\"object\":\"response\""), std::string::npos) << r.body;
  EXPECT_EQ(configured_->requests(), 0);
}

// A Codex conversation's requests carry one interaction id, made from the client's session.
TEST_F(CopilotRoadTest, CodexRequestsOfOneSessionCarryItsInteractionId) {
  save_card(models::AppType::Codex);
  const auto port = start();
  const HeaderList session = {{"session_id", "019a6c52-7e1d-7bb2-9b61-3c0ad1e2f4aa"}};
  Reply a = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})", session);
  ASSERT_EQ(a.status, 200u) << a.body;
  const std::string first = last_seen().header("x-interaction-id");
  EXPECT_FALSE(first.empty());
  Reply b =
      http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"again"})", session);
  ASSERT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(last_seen().header("x-interaction-id"), first);
  // Without a session of the client's there is no conversation to name.
  Reply c = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})");
  ASSERT_EQ(c.status, 200u) << c.body;
  EXPECT_TRUE(last_seen().header("x-interaction-id").empty());
}

TEST_F(CopilotRoadTest, CodexStreamArrivesWithOneIdPerItem) {
  save_card(models::AppType::Codex);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/responses",
                      R"({"model":"gpt-5","input":"hi","stream":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(last_seen().path, "/responses");
  EXPECT_EQ(last_seen().header("x-initiator"), "user");
  EXPECT_NE(r.body.find("\"item_id\":\"A\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"B\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"C\""), std::string::npos) << r.body;
}

TEST_F(CopilotRoadTest, CodexResponsesFormatWithChatOnlyModelFailsNamingIt) {
  save_card(models::AppType::Codex, "openai_responses");
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-4.1","input":"hi"})");
  EXPECT_NE(r.status, 200u);
  EXPECT_NE(r.body.find("GitHub Copilot model gpt-4.1 does not advertise the requested Responses "
                        "endpoint (codexCopilotApiFormat=openai_responses)"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(last_seen().path.empty());
}

}  // namespace
}  // namespace tallowby::proxy::testing

namespace tallowby::proxy::testing {
namespace {

// The automatic model: "/auto" picks a model and hands out a session token; one resolution per
// client session; a 401 on the route is retried once with a fresh route.
class CopilotAutoRoadTest : public CopilotRoadTest {
 protected:
  void SetUp() override {
    CopilotRoadTest::SetUp();
    api_ = std::make_unique<MockUpstream>(
        rt_, [this](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
          SeenRequest seen = parse_mock_request(req);
          int auto_n = 0;
          int upstream_n = 0;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
            if (seen.path == "/auto") {
              auto_n = ++auto_calls_;
            } else {
              upstream_n = ++upstream_calls_;
            }
          }
          if (seen.path == "/auto") {
            if (auto_delay_.count() > 0) {
              co_await sleep_for(auto_delay_);
            }
            const std::string answer = fmt::format(
                R"({{"session_token":"st-{}","selected_model":"claude-sonnet-4.5","expires_at":{}}})",
                auto_n, std::time(nullptr) + 3600);
            co_await write_all(s, json_answer(answer));
            co_return;
          }
          if (upstream_n <= static_cast<int>(scripted_.size())) {
            co_await write_all(s, scripted_[upstream_n - 1]);
            co_return;
          }
          if (upstream_n <= unauthorized_answers_) {
            co_await write_all(s, "HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json\r\n"
                                  "content-length: 2\r\nconnection: close\r\n\r\n{}");
            co_return;
          }
          co_await write_all(s, json_answer(kMessagesAnswer));
        });
  }
  int auto_calls() {
    std::lock_guard lock(mu_);
    return auto_calls_;
  }
  std::vector<std::string> session_tokens() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const SeenRequest& r : seen_) {
      if (r.path != "/auto") {
        out.push_back(r.header("copilot-session-token"));
      }
    }
    return out;
  }

  int auto_calls_ = 0;
  int upstream_calls_ = 0;
  std::chrono::milliseconds auto_delay_{0};  // before "/auto" answers
  int unauthorized_answers_ = 0;
  std::vector<std::string> scripted_;  // the first upstream answers, as they are written
  std::atomic<bool> lookup_done_{false};
  const std::string body_ =
      R"({"model":"copilot-fusion-auto[1M]","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  const HeaderList session_ = {{"x-claude-code-session-id", "sess-1"}};
};

TEST_F(CopilotAutoRoadTest, OneResolutionPerClientSession) {
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply a = http_call(port, "POST", "/v1/messages", body_, session_);
  ASSERT_EQ(a.status, 200u) << a.body;
  Reply b = http_call(port, "POST", "/v1/messages", body_, session_);
  ASSERT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(auto_calls(), 1);
  const SeenRequest last = last_seen();
  EXPECT_EQ(last.path, "/v1/messages");
  EXPECT_EQ(json::parse(last.body).value()["model"], "claude-sonnet-4.5");
  EXPECT_EQ(session_tokens(), (std::vector<std::string>{"st-1", "st-1"}));
}

TEST_F(CopilotAutoRoadTest, A401IsRetriedOnceWithAFreshRoute) {
  unauthorized_answers_ = 1;
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", body_, session_);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(auto_calls(), 2);
  EXPECT_EQ(session_tokens(), (std::vector<std::string>{"st-1", "st-2"}));
}

// The repaired body of a rectifier retry whose route went stale is sent again on a fresh one.
TEST_F(CopilotAutoRoadTest, A401DuringARectifierRetryIsRetriedWithTheRepairedBody) {
  const std::string refused = R"({"type":"error","error":{"type":"invalid_request_error",)"
                              R"("message":"Invalid signature in thinking block"}})";
  scripted_ = {fmt::format("HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\n"
                           "content-length: {}\r\nconnection: close\r\n\r\n{}",
                           refused.size(), refused),
               "HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json\r\n"
               "content-length: 2\r\nconnection: close\r\n\r\n{}"};
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply r = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"copilot-fusion-auto","max_tokens":16,"messages":[{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"},)"
      R"({"type":"text","text":"a"}]},{"role":"user","content":"again"}]})",
      session_);
  ASSERT_EQ(r.status, 200u) << r.body;
  // The refused first try kept no session; the repaired one resolved its own, which went stale.
  EXPECT_EQ(auto_calls(), 3);
  EXPECT_EQ(session_tokens(), (std::vector<std::string>{"st-1", "st-2", "st-3"}));
  const SeenRequest last = last_seen();
  EXPECT_EQ(last.body.find("signature"), std::string::npos) << last.body;
}

// A session is kept for the conversation only once a request on it completed.
TEST_F(CopilotAutoRoadTest, ARouteWhoseRequestFailedIsResolvedAgain) {
  scripted_ = {
      "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\n"
      "content-length: 2\r\nconnection: close\r\n\r\n{}"};
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply failed = http_call(port, "POST", "/v1/messages", body_, session_);
  EXPECT_EQ(failed.status, 500u) << failed.body;
  Reply a = http_call(port, "POST", "/v1/messages", body_, session_);
  ASSERT_EQ(a.status, 200u) << a.body;
  Reply b = http_call(port, "POST", "/v1/messages", body_, session_);
  ASSERT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(auto_calls(), 2);
  EXPECT_EQ(session_tokens(), (std::vector<std::string>{"st-1", "st-2", "st-2"}));
}

// The account lookup has what is left of the request's time, and is given up past it.
TEST_F(CopilotAutoRoadTest, AnAccountLookupPastTheDeadlineIsGivenUp) {
  save_card(models::AppType::Claude);
  auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
  ASSERT_TRUE(cfg);
  cfg->auto_failover_enabled = true;
  cfg->non_streaming_timeout = 1;
  ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
  ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, "cop"));
  accounts_->copilot_token =
      [this](std::optional<std::string>) -> awaitable<AccountResult<AccountToken>> {
    co_await sleep_for(std::chrono::seconds(4));
    lookup_done_ = true;
    co_return AccountToken{"gh-default", "cop-token-1"};
  };
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", body_, session_);
  EXPECT_NE(r.status, 200u);
  EXPECT_NE(r.body.find("Copilot Auto account lookup timed out"), std::string::npos) << r.body;
  EXPECT_FALSE(lookup_done_.load());
  EXPECT_EQ(auto_calls(), 0);
}

// The resolution's time limit also runs while the request waits for another request of its
// session to resolve it: the second request gives up at its own deadline.
TEST_F(CopilotAutoRoadTest, AResolutionWaitingForItsSessionIsGivenUpAtTheTimeLimit) {
  save_card(models::AppType::Claude);
  auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
  ASSERT_TRUE(cfg);
  cfg->auto_failover_enabled = true;
  cfg->non_streaming_timeout = 1;
  ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
  ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, "cop"));
  auto_delay_ = std::chrono::seconds(3);
  const auto port = start();
  std::thread first([&] { (void)http_call(port, "POST", "/v1/messages", body_, session_); });
  ASSERT_TRUE(tallowby::testing::eventually([&] { return auto_calls() == 1; }));
  Reply second = http_call(port, "POST", "/v1/messages", body_, session_);
  first.join();
  EXPECT_NE(second.status, 200u);
  EXPECT_NE(second.body.find("Copilot Auto resolution timed out after "), std::string::npos)
      << second.body;
  EXPECT_EQ(second.body.find("/auto request timed out"), std::string::npos) << second.body;
}

TEST_F(CopilotAutoRoadTest, NoAccountToChooseFailsNamingIt) {
  save_card(models::AppType::Claude);
  accounts_->copilot_account =
      [](std::optional<std::string>) -> awaitable<std::optional<std::string>> {
    co_return std::nullopt;
  };
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", body_, session_);
  EXPECT_NE(r.status, 200u);
  EXPECT_NE(r.body.find("No GitHub Copilot account is available"), std::string::npos) << r.body;
  EXPECT_EQ(auto_calls(), 0);
}

TEST_F(CopilotAutoRoadTest, ASecond401IsReturned) {
  unauthorized_answers_ = 2;
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", body_, session_);
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_EQ(auto_calls(), 2);
  EXPECT_EQ(session_tokens().size(), 2u);
}

TEST_F(CopilotAutoRoadTest, A401OfAnOrdinaryModelIsNotRetried) {
  unauthorized_answers_ = 1;
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages",
                      R"({"model":"claude-sonnet-4.5","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
                      session_);
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_EQ(auto_calls(), 0);
  EXPECT_EQ(session_tokens().size(), 1u);
}

TEST_F(CopilotAutoRoadTest, WarmupNeverAsksForARoute) {
  save_card(models::AppType::Claude);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages",
                      R"({"model":"copilot-fusion-auto","max_tokens":1,"messages":[{"role":"user","content":"."}]})",
                      {{"anthropic-beta", "x"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(auto_calls(), 0);
  EXPECT_EQ(json::parse(last_seen().body).value()["model"], "gpt-5-mini");
}

}  // namespace
}  // namespace tallowby::proxy::testing
