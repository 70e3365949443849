// The failover loop's one-time repairs against a scripted upstream: thinking signatures, budget
// and disabled thinking for Claude Code, another vendor's opaque state for Codex (refused with an
// error status or in a stream's first event), the classifier-loop guard, and that no repair runs
// twice for one request.

#include <fmt/format.h>

#include <mutex>

#include "core/log.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/forwarder/opaque_state.hpp"
#include "proxy/rewriters/thinking_rectifiers.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kAnswer =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":5}})";
constexpr std::string_view kResponse =
    R"({"id":"resp_1","object":"response","status":"completed","output":[]})";

std::string error_answer(unsigned status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      status, body.size(), body);
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class RectifierLoopTest : public ProxyServerTest {
 protected:
  void SetUp() override {
    ProxyServerTest::SetUp();
    log::set_max_level(log::Level::Info);
    log::set_capture([this](log::Level, std::string_view, std::string_view msg) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(msg);
    });
  }
  void TearDown() override {
    log::set_capture({});
    ProxyServerTest::TearDown();
  }
  void serve(std::function<std::string(const std::string&)> decide) {
    upstream_ = std::make_unique<MockUpstream>(
        rt_, [this, decide](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
          {
            std::lock_guard lock(mu_);
            bodies_.push_back(req.body);
          }
          const std::string answer = decide(req.body);
          co_await write_all(s, answer);
        });
    use_upstream(upstream_->url(""));
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The RECT codes logged so far, in order.
  std::vector<std::string> rect_codes() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      const auto at = l.find("[RECT-");
      if (at != std::string::npos) {
        out.push_back(l.substr(at + 1, 8));
      }
    }
    return out;
  }
  std::unique_ptr<MockUpstream> upstream_;
  std::mutex mu_;  // guards bodies_ and logs_
  std::vector<std::string> bodies_;
  std::vector<std::string> logs_;
};

constexpr std::string_view kSignedRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"thinking":{"type":"enabled","budget_tokens":2000},"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"foreign-sig"},{"type":"text","text":"ok"}]},{"role":"user","content":"more"}]})";
constexpr std::string_view kSignatureRejection =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1.content.0: Invalid `signature` in `thinking` block"}})";

TEST_F(RectifierLoopTest, SignatureRejectionIsRetriedOnceWithoutThinkingBlocks) {
  serve([](const std::string& body) {
    return has(body, "foreign-sig") ? error_answer(400, kSignatureRejection) : json_answer(kAnswer);
  });
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kSignedRequest));
  EXPECT_EQ(r.status, 200u) << r.body;
  const auto seen = bodies();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(has(seen[1], "\"thinking\":\"hm\""));
  EXPECT_TRUE(has(seen[1], "\"text\":\"ok\""));
  EXPECT_EQ(rect_codes(), (std::vector<std::string>{"RECT-001", "RECT-002"}));
}

TEST_F(RectifierLoopTest, RepairsRunOnceAndNothingToStripIsAClientError) {
  struct Case {
    std::string_view request;
    std::size_t upstream_requests;
    std::vector<std::string> codes;
  } cases[] = {
      // Still refused after the repair: the refusal goes back, no second repair.
      {kSignedRequest, 2, {"RECT-001", "RECT-003"}},
      // Nothing to strip and no budget match: answered at once.
      {R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
       1,
       {"RECT-006"}},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    bodies_.clear();
    logs_.clear();
    serve([](const std::string&) { return error_answer(400, kSignatureRejection); });
    const auto port = start();
    Reply r = http_call(port, "POST", "/v1/messages", std::string(c.request));
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(bodies().size(), c.upstream_requests);
    EXPECT_EQ(rect_codes(), c.codes);
  }
}

// A repair counts for the whole client request: once the opaque-state repair ran on the first
// provider, the next provider's signature refusal is answered as it is, without a second repair.
TEST_F(RectifierLoopTest, OpaqueStateRepairOnOneProviderRulesOutTheSignatureRepairOnTheNext) {
  const std::string signature =
      std::string(converters::kReasoningSignaturePrefix) +
      models::base64url_encode(R"({"type":"reasoning","id":"rs_1","encrypted_content":"e"})");
  const std::string request = fmt::format(
      R"({{"model":"claude-sonnet-4","max_tokens":64,"messages":[{{"role":"user","content":"hi"}},{{"role":"assistant","content":[{{"type":"thinking","thinking":"hm","signature":"{}"}},{{"type":"text","text":"ok"}}]}},{{"role":"user","content":"more"}}]}})",
      signature);
  // The first refuses the other vendor's reasoning, then fails on its own once it is gone; the
  // second refuses the thinking signatures.
  MockUpstream first(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    const std::string answer =
        has(req.body, signature)
            ? error_answer(400, R"({"error":{"code":"invalid_encrypted_content","message":"x"}})")
            : error_answer(503, R"({"error":{"message":"busy"}})");
    co_await write_all(s, answer);
  });
  MockUpstream second(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, error_answer(400, kSignatureRejection));
  });
  int n = 0;
  std::vector<models::Provider> cards;
  for (const MockUpstream* up : {&first, &second}) {
    models::Provider& p = cards.emplace_back();
    p.id = fmt::format("q{}", ++n);
    p.name = p.id;
    p.sort_index = n;
    p.settings_config = json::Value{
        {"env",
         {{"ANTHROPIC_BASE_URL", up->url("")}, {"ANTHROPIC_API_KEY", "sk-test-0123456789"}}}};
  }
  queue_for_failover(cards);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", request);
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(first.requests(), 2);
  EXPECT_EQ(second.requests(), 1);
  EXPECT_EQ(rect_codes(), (std::vector<std::string>{"RECT-020", "RECT-022"}));
}

TEST_F(RectifierLoopTest, BudgetAndDisabledThinkingRejections) {
  struct Case {
    std::string_view request;
    std::string_view rejection;
    std::string_view repaired;  // a text the retried body carries
    std::string_view gone;      // a text it no longer carries
  } cases[] = {
      {R"({"model":"claude-sonnet-4","max_tokens":1000,"thinking":{"type":"enabled","budget_tokens":500},"messages":[{"role":"user","content":"hi"}]})",
       R"({"error":{"message":"thinking.budget_tokens: Input should be greater than or equal to 1024"}})",
       R"("budget_tokens":32000)", R"("max_tokens":1000)"},
      {R"({"model":"claude-sonnet-4","max_tokens":1000,"thinking":{"type":"disabled"},"messages":[{"role":"user","content":"hi"}]})",
       R"({"error":{"message":"thinking type disabled is not allowed for this model"}})",
       R"("max_tokens":1000)", R"("thinking")"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    bodies_.clear();
    logs_.clear();
    serve([&](const std::string& body) {
      return bodies().size() == 1 ? error_answer(400, c.rejection) : json_answer(kAnswer);
    });
    const auto port = start();
    Reply r = http_call(port, "POST", "/v1/messages", std::string(c.request));
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto seen = bodies();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(has(seen[1], c.repaired)) << seen[1];
    EXPECT_FALSE(has(seen[1], c.gone)) << seen[1];
    EXPECT_EQ(rect_codes(), (std::vector<std::string>{"RECT-010", "RECT-011"}));
  }
}

TEST_F(RectifierLoopTest, ClassifierLoopSendsNothingUpstream) {
  serve([](const std::string&) { return json_answer(kAnswer); });
  const auto port = start();
  const std::string failed =
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":"Bash is temporarily unavailable, so auto mode cannot determine the safety of this command"}]})";
  const std::string turn =
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{}}]},)" +
      failed;
  const std::string request =
      R"({"model":"claude-sonnet-4","max_tokens":64,"tools":[{"name":"Bash","input_schema":{}}],"messages":[{"role":"user","content":"go"},)" +
      turn + "," + turn + "," + turn + "]}";
  Reply r = http_call(port, "POST", "/v1/messages", request);
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_TRUE(has(r.body, "three consecutive tool-result turns")) << r.body;
  EXPECT_TRUE(bodies().empty());
}

// Codex on a native Responses upstream that refuses another vendor's encrypted state.
class CodexOpaqueStateTest : public RectifierLoopTest {
 protected:
  models::Provider codex_provider() {
    models::Provider p;
    p.id = "cx";
    p.name = "Codex mock";
    p.settings_config =
        json::Value{{"base_url", upstream_->url("/v1")}, {"apiKey", "sk-test-key-0123456789"}};
    return p;
  }
  std::expected<forwarder::ForwardResult, forwarder::ForwardError> forward(json::Value body) {
    RequestContext ctx;
    ctx.app = models::AppType::Codex;
    ctx.app_id = "codex";
    auto f = forwarder::create_forwarder(ctx, server_->state());
    forwarder::RequestEnvelope env;
    env.raw = json::dump_compact(body);
    env.body = std::move(body);
    return run(forwarder::forward_request(f, "POST", "/v1/responses", std::move(env), {},
                                          {codex_provider()}));
  }
};

TEST_F(CodexOpaqueStateTest, ForeignReasoningAndIdsAreDroppedForOneRetry) {
  serve([](const std::string& body) {
    return has(body, "\"reasoning\"")
               ? error_answer(400,
                              R"({"error":{"code":"invalid_encrypted_content","message":"x"}})")
               : json_answer(kResponse);
  });
  start();
  auto body = json::parse(R"({"model":"m","input":[
    {"type":"reasoning","id":"rs_1","encrypted_content":"blob","summary":[]},
    {"type":"message","id":"foreign_1","role":"assistant","content":[{"type":"output_text","text":"a"}]},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"next"}]}]})");
  ASSERT_TRUE(body);
  auto out = forward(std::move(*body));
  ASSERT_TRUE(out) << out.error().error.display();
  const auto seen = bodies();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(has(seen[1], "\"reasoning\""));
  EXPECT_FALSE(has(seen[1], "foreign_1"));
  EXPECT_TRUE(has(seen[1], "next"));
  EXPECT_EQ(rect_codes(), (std::vector<std::string>{"RECT-020", "RECT-021"}));
}

// A stream answered 200 whose first event refuses the foreign state: caught before the tool sees
// a byte, and the request sent once more without that state.
TEST_F(CodexOpaqueStateTest, StreamRefusingForeignStateInItsFirstEventIsSentAgainWithout) {
  const std::string refused =
      "event: error\n"
      "data: {\"type\":\"error\",\"error\":{\"code\":\"invalid_encrypted_content\","
      "\"message\":\"x\"}}\n\n";
  const std::string answered =
      "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
      "event: response.output_text.delta\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n";
  serve([&](const std::string& body) {
    const std::string& events = has(body, "\"reasoning\"") ? refused : answered;
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
        events.size(), events);
  });
  start();
  auto body = json::parse(R"({"model":"m","stream":true,"input":[
    {"type":"reasoning","id":"rs_1","encrypted_content":"blob","summary":[]},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"next"}]}]})");
  ASSERT_TRUE(body);
  auto out = forward(std::move(*body));
  ASSERT_TRUE(out) << out.error().error.display();
  auto text = run(collect_upstream_body(std::move(out->response.body), 1 << 20, nullptr));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->bytes, answered);
  const auto seen = bodies();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(has(seen[1], "\"reasoning\""));
  EXPECT_TRUE(has(seen[1], "next"));
}

TEST_F(CodexOpaqueStateTest, UnreadableSubAgentTaskGetsItsOwnError) {
  serve([](const std::string&) {
    return error_answer(400, R"({"error":{"code":"invalid_encrypted_content","message":"x"}})");
  });
  start();
  auto body = json::parse(
      R"({"model":"m","input":[{"type":"agent_message","content":[{"type":"encrypted_content","encrypted_content":"task"}]}]})");
  ASSERT_TRUE(body);
  auto out = forward(std::move(*body));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.status, 400);
  EXPECT_EQ(out.error().error.body, forwarder::unreadable_agent_task_body());
  EXPECT_EQ(bodies().size(), 1u);
  EXPECT_EQ(rect_codes(), (std::vector<std::string>{"RECT-023"}));
}

}  // namespace
}  // namespace tallowby::proxy::testing
