// Failover over three scripted upstreams: which statuses move on to the next provider, the
// attempt limit, the status counters, the breakers' refusals and the health rows.

#include "database/dao/failover.hpp"

#include <fmt/format.h>

#include "database/dao/provider_health.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/provider_router.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kAnswer =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":5}})";

std::string status_answer(unsigned status) {
  const std::string body = R"({"error":{"type":"x","message":"scripted"}})";
  return fmt::format(
      "HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n{}",
      status, body.size(), body);
}

// An upstream that answers every request with one status (200: a real answer).
std::unique_ptr<MockUpstream> upstream_with(runtime::Runtime& rt, unsigned status) {
  return std::make_unique<MockUpstream>(
      rt, [status](tcp::socket& s, const MockRequest&) -> awaitable<void> {
        // A named local: g++ 12 destroys a conditional's temporary inside co_await twice.
        const std::string answer = status == 200 ? json_answer(kAnswer) : status_answer(status);
        co_await write_all(s, answer);
      });
}

class FailoverTest : public ProxyServerTest {
 protected:
  // Providers p1..pN in queue order, p1 current, each on its own upstream.
  void queue_providers(const std::vector<unsigned>& statuses, std::uint32_t max_retries = 5) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      upstreams_.push_back(upstream_with(rt_, statuses[i]));
      models::Provider p;
      p.id = fmt::format("p{}", i + 1);
      p.name = fmt::format("Mock {}", i + 1);
      p.sort_index = i;
      json::Value env = json::Value::object();
      env["ANTHROPIC_BASE_URL"] = upstreams_.back()->url("");
      env["ANTHROPIC_API_KEY"] = "sk-test-key-0123456789";
      p.settings_config = json::Value::object();
      p.settings_config["env"] = std::move(env);
      ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Claude, p));
      ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, p.id));
    }
    ASSERT_TRUE(database::dao::set_current_provider_row(db(), models::AppType::Claude, "p1"));
    auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
    ASSERT_TRUE(cfg);
    cfg->auto_failover_enabled = true;
    cfg->max_retries = max_retries;
    ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
  }
  std::vector<int> hits() const {
    std::vector<int> out;
    for (const auto& u : upstreams_) {
      out.push_back(u->requests());
    }
    return out;
  }
  std::vector<std::unique_ptr<MockUpstream>> upstreams_;
};

TEST_F(FailoverTest, RetryableStatusesMoveOnAndClientErrorsEndAtOnce) {
  struct Case {
    std::vector<unsigned> statuses;
    unsigned answered;
    std::vector<int> hits;
    std::uint64_t failovers;
  };
  const std::vector<Case> cases = {
      {{503, 200, 200}, 200, {1, 1, 0}, 1}, {{401, 429, 200}, 200, {1, 1, 1}, 1},
      {{400, 200, 200}, 400, {1, 0, 0}, 0}, {{501, 200, 200}, 501, {1, 0, 0}, 0},
      {{200, 503, 503}, 200, {1, 0, 0}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (i > 0) {  // a fresh database and server for each case
      TearDown();
      upstreams_.clear();
      SetUp();
    }
    queue_providers(c.statuses);
    const auto port = start();
    Reply r = http_call(port, "POST", "/v1/messages", std::string(kRequest));
    EXPECT_EQ(r.status, c.answered) << r.body;
    EXPECT_EQ(hits(), c.hits);
    const ProxyStatus status = server_->status();
    EXPECT_EQ(status.failover_count, c.failovers);
    EXPECT_EQ(status.total_requests, 1u);
  }
}

TEST_F(FailoverTest, AttemptLimitStopsAfterTheFirstProviderWithNoRetries) {
  queue_providers({503, 200, 200}, /*max_retries=*/0);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kRequest));
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_EQ(hits(), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(server_->status().failed_requests, 1u);
}

TEST_F(FailoverTest, FailuresReachTheBreakerAndTheHealthRowsAndSuccessesClearThem) {
  queue_providers({503, 200, 200});
  const auto port = start();
  ASSERT_EQ(http_call(port, "POST", "/v1/messages", std::string(kRequest)).status, 200u);
  auto health = database::dao::get_provider_health(db(), "p1", models::AppType::Claude);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->consecutive_failures, 1u);
  EXPECT_TRUE(health->last_error.has_value());
  auto breaker =
      server_->state()->router->get_or_create_circuit_breaker(models::AppType::Claude, "p1");
  EXPECT_EQ(breaker->failed_requests(), 1u);
  // The success of p2 is recorded in the background.
  (void)tallowby::testing::eventually([&] {
    auto ok = database::dao::get_provider_health(db(), "p2", models::AppType::Claude);
    return ok && ok->last_success_at;
  });
  auto ok = database::dao::get_provider_health(db(), "p2", models::AppType::Claude);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->last_success_at.has_value());
  EXPECT_TRUE(ok->is_healthy);
}

TEST_F(FailoverTest, LargeRequestReachesTheNextProviderByteForByte) {
  // Long texts, escapes and keys out of order: while the first upstream answers, the kept request
  // shares its long texts with the body that left (and packs the structure between them); the
  // replay must rebuild it exactly.
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += fmt::format("line {} with \\\"quotes\\\", a tab\\t, caf\u00e9 and \\\\\\n", i);
  }
  std::string turns;
  for (int i = 0; i < 120; ++i) {
    turns += fmt::format(
        R"({{"role":"assistant","content":[{{"type":"text","text":"{0} {1}"}},)"
        R"({{"type":"tool_use","id":"toolu_{1}","name":"Read","input":{{"path":"src/{1}.cpp"}}}}]}},)"
        R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_{1}",)"
        R"("content":"{0}"}}]}},)",
        std::string(300, static_cast<char>('a' + i % 26)), i);
  }
  const std::string requests[] = {
      fmt::format(
          R"({{"model":"claude-sonnet-4","messages":[{{"role":"user","content":"{0}"}},)"
          R"({{"role":"assistant","content":[{{"type":"text","text":"{1}"}}]}}],"max_tokens":64,)"
          R"("system":"{0}"}})",
          text, std::string(50 * 1024, 'z')),
      // A conversation: many messages whose structure repeats between their texts.
      R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[)" + turns +
          R"({"role":"user","content":"go on"}]})",
  };
  queue_providers({503, 200});
  const auto port = start();
  int sent = 0;
  for (const std::string& request : requests) {
    ++sent;
    Reply r = http_call(port, "POST", "/v1/messages", request);
    EXPECT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(hits(), (std::vector<int>{sent, sent}));
    const std::string first = upstreams_[0]->last_body();
    EXPECT_GT(first.size(), request.size() / 2);
    EXPECT_EQ(upstreams_[1]->last_body(), first) << sent;
  }
}

TEST_F(FailoverTest, OpenBreakersAreLeftOutAndAllOpenAnswersWithoutSending) {
  queue_providers({200, 200, 200});
  const auto port = start();
  auto& router = *server_->state()->router;
  for (const char* id : {"p1", "p2", "p3"}) {
    auto b = router.get_or_create_circuit_breaker(models::AppType::Claude, id);
    for (int i = 0; i < 20; ++i) {
      b->record_failure();
    }
  }
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kRequest));
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_EQ(hits(), (std::vector<int>{0, 0, 0}));

  // Providers handed to the loop whose breakers refuse: nothing is sent, and the status says so.
  RequestContext ctx;
  ctx.app = models::AppType::Claude;
  ctx.app_id = "claude";
  ctx.config.auto_failover_enabled = true;
  ctx.config.max_retries = 3;
  auto forwarder = forwarder::create_forwarder(ctx, server_->state());
  std::vector<models::Provider> providers(2);
  providers[0].id = "p1";
  providers[1].id = "p2";
  forwarder::RequestEnvelope body;
  body.body = json::Value::object();
  auto result = run(forwarder::forward_request(forwarder, "POST", "/v1/messages", std::move(body),
                                               {}, providers));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind, ProxyErrorKind::NoAvailableProvider);
  EXPECT_EQ(server_->status().last_error,
            std::optional<std::string>("所有供应商暂时不可用（熔断器限制）"));
  EXPECT_EQ(hits(), (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace tallowby::proxy::testing
