// Codex on a provider that speaks Anthropic Messages, through the real server and a scripted
// upstream: what the tool asked for (a stream or one body) decides the answer's form whatever
// the upstream labels its body, also after an image retry; and requests that cannot be converted
// never leave the proxy.

#include <fmt/format.h>

#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kMessage =
    R"({"id":"msg_r","type":"message","role":"assistant","model":"claude-up","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":11,"output_tokens":4}})";
// Each answer has its own message id: usage rows are keyed by it.
constexpr std::string_view kMessage2 =
    R"({"id":"msg_r2","type":"message","role":"assistant","model":"claude-up","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":11,"output_tokens":4}})";

std::string message_events(std::string_view id) {
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" +
         std::string(id) +
         "\","
         R"("model":"claude-up","content":[],"usage":{"input_tokens":9,"output_tokens":1}}})"
         "\n\nevent: content_block_start\ndata: "
         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
         "\n\nevent: content_block_delta\ndata: "
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello"}})"
         "\n\nevent: content_block_stop\ndata: "
         R"({"type":"content_block_stop","index":0})"
         "\n\nevent: message_delta\ndata: "
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})"
         "\n\nevent: message_stop\ndata: "
         R"({"type":"message_stop"})"
         "\n\n";
}

std::string answer_with(std::string_view type, std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", type,
                     body.size(), body);
}

class CodexAnthropicRoadTest : public ProxyServerTest {
 protected:
  void use_anthropic_upstream(const std::string& base_url) {
    models::Provider p;
    p.id = "a1";
    p.name = "Claude relay";
    p.settings_config = json::Value{{"base_url", base_url}, {"apiKey", "sk-relay-0123456789"}};
    p.meta = models::ProviderMeta{};
    p.meta->api_format = "anthropic";
    ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Codex, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(db(), models::AppType::Codex, "a1"));
  }
  MockUpstream::Handler answering(std::string raw) {
    return [raw](tcp::socket& s, const MockRequest&) -> awaitable<void> {
      co_await write_all(s, raw);
    };
  }
};

TEST_F(CodexAnthropicRoadTest, AnswerFormFollowsTheToolsRequest) {
  struct Case {
    const char* name;
    std::string upstream;
    bool stream;
    std::int64_t input_tokens;
  } cases[] = {
      {"stream asked, whole JSON message", answer_with("application/json", kMessage), true, 11},
      {"stream asked, events labelled text/plain",
       answer_with("text/plain", message_events("msg_a")), true, 9},
      {"stream asked, events", answer_with("text/event-stream", message_events("msg_b")), true, 9},
      {"one body asked, unlabelled events",
       answer_with("application/json", message_events("msg_c")), false, 9},
      {"one body asked, JSON", answer_with("application/json", kMessage2), false, 11},
  };
  const std::uint16_t port = start();
  std::size_t expected_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream upstream(rt_, answering(c.upstream));
    use_anthropic_upstream(upstream.url());
    Reply r = http_call(port, "POST", "/v1/responses",
                        fmt::format(R"({{"model":"claude-up","input":"hi","stream":{}}})",
                                    c.stream ? "true" : "false"));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(upstream.requests(), 1);
    if (c.stream) {
      EXPECT_NE(r.header("content-type").value_or("").find("text/event-stream"), std::string::npos);
      EXPECT_TRUE(r.body.starts_with("event: response.created\n")) << r.body;
      EXPECT_NE(r.body.find("event: response.completed\n"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(R"("text":"hello")"), std::string::npos) << r.body;
    } else {
      auto answer = json::parse(r.body);
      ASSERT_TRUE(answer) << r.body;
      EXPECT_EQ((*answer)["object"], "response");
      EXPECT_EQ((*answer)["output"][0]["content"][0]["text"], "hello");
    }
    auto rows = wait_rows(++expected_rows);
    ASSERT_EQ(rows.size(), expected_rows);
    EXPECT_EQ(rows.back().input, c.input_tokens);
  }
}

TEST_F(CodexAnthropicRoadTest, FailuresNeverReachTheToolAsSuccess) {
  MockUpstream garbage(rt_, answering(answer_with("application/json", "<html>oops</html>")));
  use_anthropic_upstream(garbage.url());
  const std::uint16_t port = start();
  Reply r = http_call(port, "POST", "/v1/responses", R"({"model":"m","input":"hi"})");
  EXPECT_EQ(r.status, 422u) << r.body;
  EXPECT_NE(r.body.find("Failed to parse upstream anthropic response"), std::string::npos)
      << r.body;

  // A request that cannot be converted is the client's error, and is not sent.
  MockUpstream unused(rt_, answering(answer_with("application/json", kMessage)));
  use_anthropic_upstream(unused.url());
  r = http_call(
      port, "POST", "/v1/responses",
      R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"shell","arguments":"[1]"}]})");
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_NE(r.body.find("Function call arguments for 'shell' must be a JSON object"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(unused.requests(), 0);
}

// An upstream that refuses the image and then takes the placeholder still answers the tool in
// the Responses form, the retry having gone the same converted road.
TEST_F(CodexAnthropicRoadTest, ImageRetryAnswerIsConvertedLikeAFirstAnswer) {
  const std::string rejection = R"({"error":{"message":"This model does not support image input"}})";
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    const std::string answer =
        req.body.find("[Unsupported Image]") != std::string::npos
            ? answer_with("application/json", kMessage)
            : fmt::format(
                  "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                  "Content-Length: {}\r\n\r\n{}",
                  rejection.size(), rejection);
    co_await write_all(s, answer);
  });
  use_anthropic_upstream(upstream.url());
  const std::uint16_t port = start();
  Reply r = http_call(
      port, "POST", "/v1/responses",
      R"({"model":"claude-up","stream":false,"input":[{"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x/a.png"},{"type":"input_text","text":"what is this?"}]}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(upstream.requests(), 2);
  auto answer = json::parse(r.body);
  ASSERT_TRUE(answer) << r.body;
  EXPECT_EQ((*answer)["object"], "response") << r.body;
  EXPECT_EQ((*answer)["output"][0]["content"][0]["text"], "hello") << r.body;
}

}  // namespace
}  // namespace tallowby::proxy::testing
