// Codex on a provider that speaks Anthropic Messages, through the real server and a scripted
// upstream: what the tool asked for (a stream or one body) decides the answer's form whatever
// the upstream labels its body, also after an image retry; requests that cannot be converted
// never leave the proxy; and the body written from the tool's text is the tree road's, byte for
// byte, both at the conversion step and as the upstream receives it.

#include <fmt/format.h>

#include <mutex>

#include "converters/responses_event_checker.hpp"
#include "core/log.hpp"
#include "eventually.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/forwarder/codex_rewrites.hpp"
#include "proxy/forwarder/request_body.hpp"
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

// A streamed answer built from Anthropic events, in either form (converted events, or a whole
// message turned into events), leaves no usage row when the upstream gave no usage or only
// zero counts, and says so at debug level; one with a count leaves its row.
TEST_F(CodexAnthropicRoadTest, StreamedAnswerWithoutUsageLeavesNoRow) {
  constexpr std::string_view kSkip =
      "[Codex] Anthropic streaming response usage is all-zero or missing, skipping usage "
      "recording";
  const std::string zero_events = replace_all(
      replace_all(message_events("msg_z"), R"("usage":{"input_tokens":9,"output_tokens":1})",
                  R"("usage":{"input_tokens":0,"output_tokens":0})"),
      R"(,"usage":{"output_tokens":5})", R"(,"usage":{"output_tokens":0})");
  const std::string zero_message =
      R"({"id":"msg_zm","type":"message","role":"assistant","model":"claude-up","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})";
  const std::string no_usage_message =
      R"({"id":"msg_nu","type":"message","role":"assistant","model":"claude-up","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn"})";
  struct Case {
    const char* name;
    std::string upstream;
  } cases[] = {
      {"converted events, zero counts", answer_with("text/event-stream", zero_events)},
      {"whole message, zero counts", answer_with("application/json", zero_message)},
      {"whole message, no usage", answer_with("application/json", no_usage_message)},
  };
  const log::Level before = log::max_level();
  log::set_max_level(log::Level::Debug);
  std::mutex log_mu;
  int skipped = 0;
  log::set_capture([&](log::Level level, std::string_view target, std::string_view msg) {
    if (level == log::Level::Debug && target == "tallowby_lib::proxy::handlers" && msg == kSkip) {
      std::lock_guard lock(log_mu);
      ++skipped;
    }
  });
  const std::uint16_t port = start();
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream upstream(rt_, answering(c.upstream));
    use_anthropic_upstream(upstream.url());
    Reply r = http_call(port, "POST", "/v1/responses",
                        R"({"model":"claude-up","input":"hi","stream":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find("event: response.completed\n"), std::string::npos) << r.body;
    ++expected;
    EXPECT_TRUE(tallowby::testing::eventually([&] {
      std::lock_guard lock(log_mu);
      return skipped == expected;
    }));
  }
  // A stream with a count after them: its row is the only one.
  MockUpstream counted(rt_, answering(answer_with("text/event-stream", message_events("msg_c"))));
  use_anthropic_upstream(counted.url());
  Reply r = http_call(port, "POST", "/v1/responses",
                      R"({"model":"claude-up","input":"hi","stream":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto rows = wait_rows(1);
  log::set_capture({});
  log::set_max_level(before);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 9);
  EXPECT_EQ(skipped, 3);
}

// A thinking block opened and never stopped nor signed, then a call, then the end: every item
// the tool is told of is done before the response ends, and listed in it.
TEST_F(CodexAnthropicRoadTest, EveryItemAddedIsDoneBeforeTheResponseEnds) {
  const std::string events =
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"msg_t","model":"claude-up","content":[],"usage":{"input_tokens":9,"output_tokens":1}}})"
      "\n\nevent: content_block_start\ndata: "
      R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})"
      "\n\nevent: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hm"}})"
      "\n\nevent: content_block_start\ndata: "
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"shell","input":{}}})"
      "\n\nevent: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":\"ls\"}"}})"
      "\n\n";
  MockUpstream upstream(rt_, answering(answer_with("text/event-stream", events)));
  use_anthropic_upstream(upstream.url());
  const std::uint16_t port = start();
  Reply r = http_call(port, "POST", "/v1/responses",
                      R"({"model":"claude-up","input":"hi","stream":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::vector<std::string> split;
  SseTextCursor cursor(r.body);
  while (auto ev = cursor.next_field()) {
    split.push_back(std::string(*ev) + "\n\n");
  }
  std::vector<json::Value> parsed;
  ASSERT_EQ(converters::testing::check_responses_events(split, &parsed), "") << r.body;
  const json::Value& output = parsed.back()["response"]["output"];
  ASSERT_EQ(output.size(), 2u) << r.body;
  EXPECT_EQ(output[0]["type"], "reasoning");
  EXPECT_EQ(output[1]["type"], "function_call");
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

// The same Codex request sent twice, once as the proxy sends it (its Anthropic body written
// from the tool's text) and once with debug logging on, which keeps the body a tree to the end:
// the upstream gets the same bytes.
TEST_F(CodexAnthropicRoadTest, TheUpstreamGetsTheSameBytesFromTheTextAsFromTheTree) {
  std::mutex mu;
  std::vector<std::string> bodies;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    {
      std::lock_guard lock(mu);
      bodies.push_back(req.body);
    }
    co_await write_all(s, answer_with("application/json", bodies.size() == 1 ? kMessage : kMessage2));
  });
  use_anthropic_upstream(upstream.url());
  const std::uint16_t port = start();
  const std::string replay = *converters::encode_thinking_replay(
      json::Value{{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig"}});
  const std::string request = fmt::format(
      R"({{"model":"claude-sonnet-4-5[1m]","instructions":"be brief","stream":false,
          "reasoning":{{"effort":"high"}},"max_output_tokens":40000,
          "tools":[{{"type":"function","name":"shell","parameters":{{"type":"object",
          "properties":{{"cmd":{{"type":"string"}}}},"additionalProperties":false}}}},
          {{"type":"custom","name":"apply_patch"}}],"tool_choice":"auto",
          "input":[{{"role":"user","content":[{{"type":"input_text","text":"list é"}}]}},
          {{"type":"reasoning","summary":[],"encrypted_content":"{}"}},
          {{"type":"function_call","call_id":"c1","name":"shell","arguments":"{{\"cmd\":\"ls\"}}"}},
          {{"type":"function_call_output","call_id":"c1","output":"a\nb"}}]}})",
      replay);
  Reply text_road = http_call(port, "POST", "/v1/responses", request);
  ASSERT_EQ(text_road.status, 200u) << text_road.body;
  const log::Level before = log::max_level();
  log::set_max_level(log::Level::Debug);
  Reply tree_road = http_call(port, "POST", "/v1/responses", request);
  log::set_max_level(before);
  ASSERT_EQ(tree_road.status, 200u) << tree_road.body;
  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_TRUE(bodies[0].starts_with(R"({"max_tokens":40000,"messages":[)")) << bodies[0];
  EXPECT_NE(bodies[0].find(R"("model":"claude-sonnet-4-5")"), std::string::npos) << bodies[0];
}

}  // namespace
}  // namespace tallowby::proxy::testing

namespace tallowby::proxy::forwarder {
namespace {

// The conversion step with and without the tool's text: the text road's payload is the tree
// road's upstream text (finalize_upstream_body's), the body keeps the model and stream flag the
// attempt reads afterwards; where the writer declines, the tree road's body is left.
TEST(CodexAnthropicTextRoad, WritesTheTreeRoadsUpstreamBytesOrLeavesTheRequestToIt) {
  const auto provider = [](bool impersonate, std::optional<std::uint64_t> max_output) {
    models::Provider p;
    p.id = "a1";
    p.name = "Relay";
    p.settings_config = json::Value{{"base_url", "https://relay.example/v1"}};
    p.meta = models::ProviderMeta{};
    p.meta->api_format = "anthropic";
    p.meta->impersonate_claude_code = impersonate;
    p.meta->max_output_tokens = max_output;
    return p;
  };
  const std::string replay = *converters::encode_thinking_replay(
      json::Value{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}});
  const std::string session = fmt::format(
      R"({{"model":"claude-opus-4-6[1M]","instructions":"sys","stream":true,
          "reasoning":{{"effort":"medium"}},"parallel_tool_calls":false,
          "tools":[{{"type":"function","name":"Read","parameters":{{"type":"object"}}}}],
          "input":[{{"role":"developer","content":"dev"}},{{"role":"user","content":"q"}},
          {{"type":"reasoning","encrypted_content":"{}"}},
          {{"type":"function_call","call_id":"c","name":"Read","arguments":"{{\"pages\":\"\",\"p\":1}}"}},
          {{"type":"function_call_output","call_id":"c","output":"r"}}]}})",
      replay);
  struct Case {
    const char* name;
    std::string request;
    models::Provider provider;
    bool cache;
    bool text_road;
  };
  const Case cases[] = {
      {"a tool session", session, provider(false, std::nullopt), true, true},
      {"the identity, the card's output limit, no breakpoints", session,
       provider(true, 12345), false, true},
      {"no model", R"({"input":"hi"})", provider(true, std::nullopt), true, true},
      {"a private member the upstream filter would remove",
       R"({"model":"m","tools":[{"type":"function","name":"f","parameters":{"_x":1}}],"input":"x"})",
       provider(false, std::nullopt), true, false},
      {"a text-only model the media repair walks the body for",
       R"({"model":"deepseek-chat","input":[{"role":"user","content":[{"type":"input_image",
           "image_url":"https://x/a.png"},{"type":"input_text","text":"what?"}]}]})",
       provider(false, std::nullopt), true, false},
  };
  const models::RectifierConfig rectifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexRewriteContext ctx;
    ctx.app = models::AppType::Codex;
    ctx.provider = &c.provider;
    ctx.route.to_anthropic = true;
    ctx.cache_injection = c.cache;
    json::Value tree_body = *json::parse(c.request);
    auto tree = convert_codex_request(tree_body, ctx);
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE(tree->payload.empty());
    const std::string tree_text = json::dump_compact(finalize_upstream_body(tree_body));

    ctx.client_text = c.request;
    ctx.rectifier = &rectifier;
    json::Value body = *json::parse(c.request);
    auto text = convert_codex_request(body, ctx);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->one_m_stripped, tree->one_m_stripped);
    EXPECT_TRUE(text->converted);
    if (!c.text_road) {
      EXPECT_TRUE(text->payload.empty());
      EXPECT_EQ(json::dump_compact(finalize_upstream_body(std::move(body))), tree_text);
      continue;
    }
    EXPECT_EQ(text->payload, tree_text);
    json::Value left = json::Value::object();
    for (const char* key : {"model", "stream"}) {
      if (const json::Value* v = json::find_member(tree_body, key)) {
        left[key] = *v;
      }
    }
    EXPECT_EQ(json::dump_compact(body), json::dump_compact(left));
  }
  // A request the conversion refuses fails the same way on both roads.
  CodexRewriteContext ctx;
  ctx.app = models::AppType::Codex;
  const models::Provider p = provider(false, std::nullopt);
  ctx.provider = &p;
  ctx.route.to_anthropic = true;
  const std::string refused =
      R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"f","arguments":"[1]"}]})";
  ctx.client_text = refused;
  json::Value body = *json::parse(refused);
  auto out = convert_codex_request(body, ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().display().find("must be a JSON object"), std::string::npos)
      << out.error().display();
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
