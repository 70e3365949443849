// One-time repairs of a rejected request through the real server against a scripted upstream: an
// image rejection retried with placeholders, a rejected optional sampling parameter resent once
// without it to a Responses card; and Claude Desktop's model routing in the attempt.

#include <fmt/format.h>

#include <mutex>

#include "database/dao/failover.hpp"
#include "proxy/forwarder/forward.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kRepairsAnswer =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":5}})";

// Content-Length is counted from the body in bytes, so the forwarder can tell where the answer
// ends without waiting for the connection to close. A hand-written length would go wrong as soon
// as a test changed its error text.
std::string repairs_error_answer(unsigned status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      status, body.size(), body);
}

// A test scripts the upstream with serve(), starts the proxy, sends a request and then compares
// bodies() with what should have gone out. The number of kept bodies is the number of attempts
// made on that upstream, which is how the tests tell one repair from none or from a loop.
class RepairsTest : public ProxyServerTest {
 protected:
  // The upstream answers with `decide(body)`; every request body is kept.
  void serve(std::function<std::string(const std::string&)> decide) {
    // The handler keeps its own copy of `decide`, so the callable outlives this call. Locals that
    // a test's lambda captures by reference are not copied, and must still be alive whenever a
    // request is answered.
    upstream_ = std::make_unique<MockUpstream>(
        rt_, [this, decide](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
          {
            // The inner block releases the lock before the co_await below. A std::mutex must be
            // unlocked by the thread that locked it, and a coroutine may resume on another one.
            // The body is stored before the answer is chosen, so rejected attempts count too.
            std::lock_guard lock(mu_);
            bodies_.push_back(req.body);
          }
          const std::string answer = decide(req.body);
          co_await write_all(s, answer);
        });
    use_upstream(upstream_->url(""));
  }
  // Returns a copy made under the lock, so a test can index and search it while the upstream may
  // still be adding entries.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::unique_ptr<MockUpstream> upstream_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST_F(RepairsTest, ImageRejectionIsRetriedOnceWithPlaceholders) {
  // The script looks only at the body: without a placeholder it gets a 400, with one a 200. A
  // retry that resent the image unchanged would therefore be rejected again, and the test would
  // see a 400.
  serve([](const std::string& body) {
    return body.find("[Unsupported Image]") != std::string::npos
               ? json_answer(kRepairsAnswer)
               : repairs_error_answer(400, R"({"error":{"message":"Model does not support image input"}})");
  });
  const auto port = start();
  const std::string request =
      R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},{"type":"text","text":"what is this?"}]}]})";
  Reply r = http_call(port, "POST", "/v1/messages", request);
  EXPECT_EQ(r.status, 200u) << r.body;
  const auto seen = bodies();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("iVBORw0KGgo="), std::string::npos);
  // The match is on serialised text, so it also depends on the key order, "text" before "type".
  EXPECT_NE(seen[1].find(R"({"text":"[Unsupported Image]","type":"text"})"), std::string::npos);
  EXPECT_EQ(seen[1].find("iVBORw0KGgo="), std::string::npos);
  // The text block beside the image must survive; only the image block is replaced.
  EXPECT_NE(seen[1].find("what is this?"), std::string::npos);
}

TEST_F(RepairsTest, ImageRejectionWithoutImagesIsAnsweredAsIs) {
  // The same rejection text as in the test above, so the missing image is the only reason left for
  // not retrying. There is nothing to replace, a resend would be identical, and the 400 goes to
  // the client after one upstream request.
  serve([](const std::string&) {
    return repairs_error_answer(400, R"({"error":{"message":"Model does not support image input"}})");
  });
  const auto port = start();
  Reply r = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(bodies().size(), 1u);
}

// Only a Claude request converted for a Responses card is sent again without the rejected
// parameter; an Anthropic card's rejection goes back to the tool as it came.
TEST_F(RepairsTest, RejectedTemperatureIsResentOnceWithoutItOnResponsesCards) {
  const std::string rejection =
      R"({"error":{"param":"temperature","code":"unsupported_parameter","message":"Unsupported parameter: temperature"}})";
  const std::string responses_answer =
      R"({"id":"resp_1","model":"gpt-up","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"hello"}]}],"usage":{"input_tokens":12,"output_tokens":5}})";
  // `api_format` left empty means an Anthropic card. `answered` is the status the client sees and
  // `sent` the number of upstream requests, the first one included.
  struct Case {
    const char* name;
    std::optional<std::string> api_format;
    bool reject_always;
    unsigned answered;
    std::size_t sent;
  } cases[] = {
      {"responses card, resend accepted", "openai_responses", false, 200, 2},
      {"responses card, resend rejected too", "openai_responses", true, 422, 2},
      {"anthropic card", std::nullopt, false, 422, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls SetUp and TearDown once for the whole test, so each case runs them by hand
    // to get a fresh server and database. The fixture object itself is reused and this class
    // overrides neither method, so bodies_ has to be cleared separately.
    TearDown();
    SetUp();
    bodies_.clear();
    serve([&](const std::string& body) {
      // In the first case the original body holds "temperature" and gets 422, then the resend
      // without it gets 200. In the second, `reject_always` turns the resend down as well, and the
      // 422 is passed on without a third attempt.
      if (c.reject_always || body.find("\"temperature\"") != std::string::npos) {
        return repairs_error_answer(422, rejection);
      }
      return json_answer(c.api_format ? responses_answer : std::string(kRepairsAnswer));
    });
    // Must follow serve(), which creates upstream_ and makes its own use_upstream call without a
    // format. This call is the one that carries the case's API format.
    use_upstream(upstream_->url(""), "sk-test-key-0123456789", c.api_format);
    const auto port = start();
    Reply r = http_call(
        port, "POST", "/v1/messages",
        R"({"model":"claude-sonnet-4","max_tokens":64,"temperature":0.2,"top_p":0.9,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(r.status, c.answered) << r.body;
    const auto seen = bodies();
    // Stops the test on a wrong count, so that seen[0] and seen[1] below are never read out of
    // range.
    ASSERT_EQ(seen.size(), c.sent);
    EXPECT_NE(seen[0].find("\"temperature\":0.2"), std::string::npos);
    if (c.sent == 2) {
      // Only the parameter named in the rejection may go. top_p is optional too, and it has to
      // reach the upstream with its value unchanged.
      EXPECT_EQ(seen[1].find("temperature"), std::string::npos);
      EXPECT_NE(seen[1].find("\"top_p\":0.9"), std::string::npos);
    }
  }
}

// After a failed image retry: a transient failure moves on to the next provider, a client error
// ends the request.
TEST_F(RepairsTest, FailedImageRetryFailsOverOnlyWhenTransient) {
  const std::string request =
      R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})";
  const std::string rejection = R"({"error":{"message":"image input is not supported"}})";
  // With 503 the placeholder retry counts as transient, so the second provider is asked once and
  // its 200 reaches the client. With 400 the fault lies in the request, so the client gets that
  // 400 and the second provider is not contacted.
  struct Case {
    unsigned retry_status;
    unsigned answered;
    int second_provider_hits;
  } cases[] = {{503, 200, 1}, {400, 400, 0}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    bodies_.clear();
    serve([&](const std::string& body) {
      return body.find("[Unsupported Image]") != std::string::npos
                 ? repairs_error_answer(c.retry_status, R"({"error":{"message":"still failing"}})")
                 : repairs_error_answer(400, rejection);
    });
    // Accepts whatever it receives, so its request count alone shows whether the failover took
    // place.
    MockUpstream second(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
      co_await write_all(s, json_answer(kRepairsAnswer));
    });
    models::Provider p1;
    p1.id = "p1";
    p1.name = "Mock 1";
    // The expectations hold only if p1 is tried before p2: p1 has to see the original and the
    // placeholder body in both cases.
    p1.sort_index = 0;
    p1.settings_config = json::Value::object();
    p1.settings_config["env"] = json::Value{{"ANTHROPIC_BASE_URL", upstream_->url("")},
                                            {"ANTHROPIC_API_KEY", "sk-test-key-0123456789"}};
    ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Claude, p1));
    models::Provider p2;
    p2.id = "p2";
    p2.name = "Mock 2";
    p2.sort_index = 1;
    p2.settings_config = json::Value::object();
    p2.settings_config["env"] = json::Value{{"ANTHROPIC_BASE_URL", second.url("")},
                                            {"ANTHROPIC_API_KEY", "sk-test-key-0123456789"}};
    ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Claude, p2));
    for (const char* id : {"p1", "p2"}) {
      ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, id));
    }
    // The stored settings are read, changed in one field and written back, so the others keep
    // their values. This happens before start(), as does queueing both providers.
    auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
    ASSERT_TRUE(cfg);
    cfg->auto_failover_enabled = true;
    ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
    const auto port = start();
    Reply r = http_call(port, "POST", "/v1/messages", request);
    EXPECT_EQ(r.status, c.answered) << r.body;
    // Two in both cases, the original and its one placeholder retry. Even after a 503, p1 does not
    // get a third request.
    EXPECT_EQ(bodies().size(), 2u);
    EXPECT_EQ(second.requests(), c.second_provider_hits);
  }
}

// Claude Desktop's requested model goes upstream as its route's model; a request without a
// model fails the attempt before anything is sent.
TEST_F(RepairsTest, ClaudeDesktopRequestsTakeTheirRoutesModel) {
  serve([](const std::string&) { return json_answer(kRepairsAnswer); });
  // The server is started for the state it holds. The requests below skip its HTTP side and go
  // straight to forward_request, so the port is not used.
  const auto port = start();
  (void)port;
  models::Provider p;
  p.id = "cd";
  p.name = "Desktop";
  p.settings_config = json::Value::object();
  p.settings_config["env"] = json::Value{{"ANTHROPIC_BASE_URL", upstream_->url("")},
                                         {"ANTHROPIC_API_KEY", "sk-test-key-0123456789"}};
  // `meta` is optional and has to be given a value before the routes in it can be filled.
  p.meta.emplace();
  p.meta->claude_desktop_model_routes["claude-sonnet-4-6"] = {.model = "glm-5"};
  RequestContext ctx;
  ctx.app = models::AppType::ClaudeDesktop;
  ctx.app_id = "claude-desktop";
  auto f = forwarder::create_forwarder(ctx, server_->state());
  // Runs one forwarding attempt to its end with `p` as the only provider, so an error comes back
  // as it is, with no other provider to hide it. The body must be valid JSON, because the parse
  // result is dereferenced unchecked.
  auto send = [&](std::string_view body) {
    forwarder::RequestEnvelope env;
    env.body = *json::parse(body);
    return run(forwarder::forward_request(f, "POST", "/v1/messages", std::move(env), {}, {p}));
  };
  auto ok = send(R"({"model":"claude-sonnet-4-6","max_tokens":8,"messages":[]})");
  ASSERT_TRUE(ok) << ok.error().error.display();
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_NE(bodies()[0].find(R"("model":"glm-5")"), std::string::npos) << bodies()[0];
  auto missing = send(R"({"max_tokens":8,"messages":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.kind, ProxyErrorKind::ConfigError);
  // Still one, the request from the successful call: the model is checked before the upstream is
  // contacted.
  EXPECT_EQ(bodies().size(), 1u);
}

// Codex: images go before sending when the catalogue says the model takes none, and after an
// image rejection otherwise.
TEST_F(RepairsTest, CodexImagesReplacedBeforeSendingOrAfterARejection) {
  // The decision rests on the image's URL, not on the placeholder, so a request passes as soon as
  // the image is gone, whether that happened before the first send or after a rejection.
  serve([](const std::string& body) {
    return body.find("https://x/a.png") == std::string::npos
               ? json_answer(
                     R"({"id":"resp_1","object":"response","status":"completed","output":[]})")
               : repairs_error_answer(400,
                              R"({"error":{"message":"This model does not support image input"}})");
  });
  const auto port = start();
  (void)port;
  models::Provider p;
  p.id = "cx";
  p.name = "Codex mock";
  // The catalogue lists only text-model, with text as its single input. vision-model has no entry,
  // so nothing rules images out beforehand and its image is sent first.
  p.settings_config =
      json::Value{{"base_url", upstream_->url("/v1")},
                  {"apiKey", "sk-test-key-0123456789"},
                  {"models", json::Value::array({json::Value{
                                 {"id", "text-model"}, {"input", json::Value::array({"text"})}}})}};
  RequestContext ctx;
  ctx.app = models::AppType::Codex;
  ctx.app_id = "codex";
  auto f = forwarder::create_forwarder(ctx, server_->state());
  for (std::string_view model : {"text-model", "vision-model"}) {
    SCOPED_TRACE(model);
    bodies_.clear();
    forwarder::RequestEnvelope env;
    env.body = json::Value{
        {"model", model},
        {"input",
         json::Value::array({json::Value{
             {"type", "message"},
             {"role", "user"},
             {"content", json::Value::array({json::Value{{"type", "input_image"},
                                                         {"image_url", "https://x/a.png"}}})}}})}};
    // The raw text is made from the finished body so that both forms of the request agree, and it
    // has to be made before `env` is moved into the call.
    env.raw = json::dump_compact(env.body);
    auto out = run(forwarder::forward_request(f, "POST", "/v1/responses", std::move(env), {}, {p}));
    ASSERT_TRUE(out) << out.error().error.display();
    const auto seen = bodies();
    // text-model needs one request because its image was replaced in advance. vision-model needs
    // two: the image is rejected, then the placeholder is accepted. The last body is thus the
    // repaired one for both, with the Responses type input_text instead of text.
    ASSERT_EQ(seen.size(), model == "text-model" ? 1u : 2u);
    EXPECT_NE(seen.back().find(R"({"text":"[Unsupported Image]","type":"input_text"})"),
              std::string::npos)
        << seen.back();
  }
}

}  // namespace
}  // namespace tallowby::proxy::testing
