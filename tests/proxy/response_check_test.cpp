/*
 * Exercises the checks that stand between an upstream's answer and the client: the look at a 2xx
 * answer before it is passed on, the wait for first bytes, the reading of error bodies, the pooled
 * send's time-outs and the filtering of request bodies. Most cases script a body as a ByteStream
 * with after or chunks, run the check on the fixture's runtime, then collect the body that comes
 * out. Success and failure are flattened to one string, the body or the error's display, so a
 * comparison also catches bytes lost, repeated or reordered while the check held them.
 */
#include "proxy/forwarder/response_check.hpp"

#include <vector>

#include "core/log.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/http_client.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy::forwarder {
namespace {

using namespace std::chrono_literals;

// Yields the item once after the delay, then the end. An empty item makes the stream end without
// data, and an unexpected value makes it fail. The flag sits behind a shared_ptr because by-copy
// captures are const in the lambda and copies of the stream must share one progress. It is set
// before the sleep, so a read given up halfway is not repeated.
ByteStream after(std::chrono::milliseconds delay, std::optional<BodyItem> item) {
  auto done = std::make_shared<bool>(false);
  return [=]() -> awaitable<std::optional<BodyItem>> {
    if (*done) {
      co_return std::nullopt;
    }
    *done = true;
    co_await proxy::testing::sleep_for(delay);
    co_return item;
  };
}

// Yields the chunks in order, each after its delay, then the end (or a read error).
ByteStream chunks(std::vector<std::pair<std::chrono::milliseconds, std::string>> items,
                  std::optional<std::string> error = std::nullopt) {
  auto state = std::make_shared<std::pair<std::size_t, decltype(items)>>(0, std::move(items));
  // The coroutine reaches its captures through the closure, not through its own frame, so the
  // ByteStream has to stay alive while a read is pending.
  return [state, error]() -> awaitable<std::optional<BodyItem>> {
    if (state->first >= state->second.size()) {
      if (error) {
        co_return BodyItem(std::unexpected(*error));
      }
      co_return std::nullopt;
    }
    // The position moves on before the sleep. A reader that dropped a pending read and asked again
    // would get the chunk after it, so a check that abandons a read at its time-out shows up as
    // missing bytes.
    auto& [delay, bytes] = state->second[state->first++];
    if (delay.count() > 0) {
      co_await proxy::testing::sleep_for(delay);
    }
    co_return BodyItem(bytes);
  };
}

// Builds one server-sent event whose data repeats the event name as its type. The extra text is
// spliced in raw behind the type, so it must start with a comma and hold JSON members: event("a",
// ",\"b\":1") gives the data {"type":"a","b":1}.
std::string event(std::string_view type, std::string_view extra = "") {
  return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) + "\"" +
         std::string(extra) + "}\n\n";
}

class ResponseCheckTest : public proxy::testing::RuntimeTest {
 protected:
  // The check's error display, or the whole body the client would receive.
  std::string check(ByteStream body, const SuccessCheck& c, std::string content_type) {
    UpstreamResponse r;
    r.status = 200;
    r.headers = {{"content-type", std::move(content_type)}};
    r.body.stream = std::move(body);
    auto out = run(check_upstream_success(std::move(r), c, nullptr));
    if (!out) {
      return out.error().display();
    }
    // The 16 MiB limit lies far above the largest body used here (about 285 KB), so it does not
    // shape a result.
    auto bytes = run(collect_upstream_body(std::move(out->body), 1 << 24, nullptr));
    return bytes ? bytes->bytes : bytes.error().display();
  }
};

TEST_F(ResponseCheckTest, TwoXxErrorEnvelopesAndFailedResponsesBodies) {
  const std::string envelope =
      R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})";
  SuccessCheck anthropic{.codex_to_anthropic = true};
  EXPECT_EQ(
      check(chunks({{0ms, envelope}}), anthropic, "application/json"),
      "格式转换错误: Anthropic upstream returned a 2xx error envelope: overloaded_error: busy");
  // A streamed answer under an event-stream type is not read whole.
  anthropic.wait.streaming = true;
  EXPECT_EQ(check(chunks({{0ms, envelope}}), anthropic, "text/event-stream"), envelope);
  const std::string ok = R"({"type":"message","content":[]})";
  EXPECT_EQ(
      check(chunks({{0ms, ok}}), SuccessCheck{.codex_to_anthropic = true}, "application/json"), ok);
  // On this road the verdict comes from the body's status member: "failed" turns the 200 into an
  // error that shows the code and the message.
  SuccessCheck responses{.api_format = "openai_responses"};
  EXPECT_EQ(check(chunks({{0ms, R"({"status":"failed","error":{"code":"e","message":"m"}})"}}),
                  responses, "application/json"),
            "格式转换错误: Responses upstream returned a 2xx failure: e: m");
}

TEST_F(ResponseCheckTest, ResponsesStreamPriming) {
  SuccessCheck c{.wait = {.streaming = true}, .api_format = "openai_responses"};
  const std::string created = event("response.created");
  // The first case cuts this event at byte 9, right after "event: re", so the check has to join
  // chunks before it can recognise the event.
  const std::string delta = event("response.output_text.delta", ",\"delta\":\"hi\"");
  const std::string done = event("response.completed");
  // Output seen: everything held, then the rest, unchanged and in order.
  EXPECT_EQ(
      check(
          chunks({{0ms, created}, {0ms, delta.substr(0, 9)}, {0ms, delta.substr(9)}, {0ms, done}}),
          c, "text/event-stream"),
      created + delta + done);
  // response.created is no output, so a stream that ends after it counts as failed. The next case
  // shows that a terminal event is enough, even without output.
  EXPECT_EQ(check(chunks({{0ms, created}}), c, "text/event-stream"),
            "请求转发失败: Responses stream ended before producing output or a terminal event");
  EXPECT_EQ(check(chunks({{0ms, created}, {0ms, done}}), c, "text/event-stream"), created + done);
  EXPECT_EQ(
      check(
          chunks({{0ms, created},
                  {0ms, event("response.failed",
                              R"(,"response":{"error":{"code":"server_error","message":"x"}})")}}),
          c, "text/event-stream"),
      "格式转换错误: Responses upstream server_error: x");
  // A read error during the hold is reported with the validation text, and the held created event
  // is not handed out.
  EXPECT_EQ(check(chunks({{0ms, created}}, "reset"), c, "text/event-stream"),
            "请求转发失败: Failed while validating Responses stream start: reset");
  // More than 256 KiB without semantic output is let through whole.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> many;
  std::string expected;
  // One such event is 4076 bytes long, so the 65th brings the total to 264940, past 256 KiB
  // (262144). The 70 events therefore cross the limit before the delta arrives.
  const std::string progress =
      event("response.in_progress", R"(,"pad":")" + std::string(4000, 'p') + "\"");
  for (int i = 0; i < 70; ++i) {
    many.emplace_back(0ms, progress);
    expected += progress;
  }
  many.emplace_back(0ms, delta);
  expected += delta;
  EXPECT_EQ(check(chunks(std::move(many)), c, "text/event-stream"), expected);
  // Set last because the cases above share this object and have to run without the window. The
  // delta comes after 1.5 s, past the 1 s allowed, and created does not count as output.
  c.wait.streaming_first_byte_timeout = 1s;
  EXPECT_EQ(check(chunks({{0ms, created}, {1500ms, delta}}), c, "text/event-stream"),
            "超时: Responses stream produced no semantic output within 1s");
}

TEST_F(ResponseCheckTest, OpaqueStatePrimingLetsTheStreamThroughWithoutLosingAChunk) {
  // The check holds a pointer to this value, so it must outlive the check.
  const json::Value replay = *json::parse(R"({"input":[]})");
  SuccessCheck c{.wait = {.streaming = true, .streaming_first_byte_timeout = 1s},
                 .replay_body = &replay};
  const std::string created = event("response.created");
  const std::string delta = event("response.output_text.delta");
  // The window (1 s) ends while the second chunk is still on its way.
  EXPECT_EQ(check(chunks({{0ms, created}, {1500ms, delta}}), c, "text/event-stream"),
            created + delta);
  // The error carries the plain stream-read text here, not the validation text that the Responses
  // road gives for the same chunks.
  EXPECT_EQ(check(chunks({{0ms, created}}, "reset"), c, "text/event-stream"),
            "请求转发失败: 读取流式响应失败: reset");
}

TEST_F(ResponseCheckTest, FirstFrameWait) {
  // The rows cover data in time, data too late, an end before data, a read error, a late complete
  // body and a deadline already past. In the last row the body is ready at once, and the deadline
  // still wins.
  struct Case {
    ByteStream body;
    FirstBytesWait wait;
    std::string expected;  // error display, or the re-assembled body
  } cases[] = {
      {after(10ms, BodyItem("data: a\n\n")),
       {.streaming = true, .streaming_first_byte_timeout = 1s},
       "data: a\n\n"},
      {after(1500ms, BodyItem("x")),
       {.streaming = true, .streaming_first_byte_timeout = 1s},
       "超时: 流式响应首包超时: 1s（上游已返回响应头但未返回数据）"},
      {after(0ms, std::nullopt),
       {.streaming = true, .streaming_first_byte_timeout = 1s},
       "请求转发失败: 流式响应在首包到达前结束"},
      {after(0ms, BodyItem(std::unexpected(std::string("reset")))),
       {.streaming = true, .streaming_first_byte_timeout = 1s},
       "请求转发失败: 读取流式响应首包失败: reset"},
      {after(1500ms, BodyItem("{}")),
       {.streaming = false, .non_streaming_timeout = 1s},
       "超时: 响应体读取超时: 1s（上游发完响应头后 body 未到达）"},
      {after(0ms, BodyItem("{}")),
       {.streaming = true, .deadline = std::chrono::steady_clock::now() - 1s},
       "超时: Copilot Auto first chunk deadline elapsed"},
  };
  // Taken by non-const reference since the stream is moved out of the row; each row can be run
  // once.
  for (auto& c : cases) {
    UpstreamResponse r;
    r.status = 200;
    r.body.stream = std::move(c.body);
    auto out = run(await_first_bytes(std::move(r), c.wait, nullptr));
    if (!out) {
      EXPECT_EQ(out.error().display(), c.expected);
      continue;
    }
    auto bytes = run(collect_upstream_body(std::move(out->body), 1 << 20, nullptr));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->bytes, c.expected);
  }
}

// The check runs without a coroutine exactly when it waits for nothing, and then gives what the
// coroutine gives; otherwise it leaves the response as it was.
TEST_F(ResponseCheckTest, CheckWithoutWaiting) {
  const std::string body = R"({"type":"message","content":[]})";
  struct Case {
    const char* name;
    // Designated initializers leave the other members at their defaults, so a row names just what
    // makes its check wait or inspect.
    SuccessCheck check;
    bool in_memory;  // else a stream
    bool now;
    std::string expected;  // error display, or the body the client would receive
  };
  // A passed deadline needs no waiting either: the immediate result is present and holds the
  // error. The last two rows have their body in memory and still go to the coroutine, because
  // their roads inspect the content.
  const std::vector<Case> cases = {
      {"body in memory, waited for", {.wait = {.non_streaming_timeout = 1s}}, true, true, body},
      {"body in memory, no wait", {}, true, true, body},
      {"stream, no wait", {}, false, true, body},
      {"stream, waited for", {.wait = {.non_streaming_timeout = 1s}}, false, false, body},
      {"first frame waited for",
       {.wait = {.streaming = true, .streaming_first_byte_timeout = 1s}},
       false,
       false,
       body},
      {"first frame, no wait", {.wait = {.streaming = true}}, false, true, body},
      {"deadline passed",
       {.wait = {.deadline = std::chrono::steady_clock::now() - 1s}},
       true,
       true,
       "超时: Copilot Auto response body deadline elapsed"},
      {"inspected road", {.codex_to_anthropic = true}, true, false, body},
      {"Responses road", {.api_format = "openai_responses"}, true, false, body},
  };
  // Builds a new response per call, since the immediate check and the coroutine each consume one.
  const auto response = [&](bool in_memory) {
    UpstreamResponse r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    if (in_memory) {
      r.body.buffered = body;
    } else {
      r.body.stream = chunks({{0ms, body}});
    }
    return r;
  };
  const auto shown = [&](ProxyResult<UpstreamResponse> out) {
    if (!out) {
      return out.error().display();
    }
    auto bytes = run(collect_upstream_body(std::move(out->body), 1 << 20, nullptr));
    return bytes ? bytes->bytes : bytes.error().display();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamResponse r = response(c.in_memory);
    auto now = upstream_success_now(r, c.check, nullptr);
    ASSERT_EQ(now.has_value(), c.now);
    if (now) {
      EXPECT_EQ(shown(std::move(*now)), c.expected);
    } else {
      // After a refusal the caller hands this same response to the coroutine, so neither the
      // stream nor the buffer may have been moved out.
      EXPECT_EQ(static_cast<bool>(r.body.stream), !c.in_memory);
      EXPECT_EQ(r.body.buffered, c.in_memory ? body : "");
    }
    // Run for the immediate rows too, which ties both ways to the same expected text.
    EXPECT_EQ(shown(run(check_upstream_success(response(c.in_memory), c.check, nullptr))),
              c.expected);
  }
}

TEST_F(ResponseCheckTest, ErrorBodyText) {
  UpstreamResponse r{429, {}, {.buffered = R"({"error":"slow down"})"}, std::nullopt};
  auto out = run(read_upstream_error_body(std::move(r), std::nullopt, nullptr));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 429);
  EXPECT_EQ(out->body, R"({"error":"slow down"})");
  // 0xFF cannot occur in UTF-8, so these bytes are no text: the status is still reported and the
  // body is left empty instead of failing the read.
  UpstreamResponse bad{502, {}, {.buffered = "\xFF\xFE"}, std::nullopt};
  auto none = run(read_upstream_error_body(std::move(bad), std::nullopt, nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, std::nullopt);
}

TEST_F(ResponseCheckTest, PooledSendDerivesItsWaits) {
  // The answer comes after 2.5 s, later than both 1 s limits below. The streaming request runs out
  // while waiting for the head, the other one while waiting for the whole answer.
  proxy::testing::MockUpstream up(
      rt_,
      [](proxy::testing::tcp::socket& s, const proxy::testing::MockRequest&) -> awaitable<void> {
        co_await proxy::testing::sleep_for(2500ms);
        co_await proxy::testing::write_all(s, proxy::testing::json_answer("{}"));
      });
  HttpClient client(rt_);
  auto head = run(send_pooled(client, {.method = "POST",
                                       .url = up.url(),
                                       .is_streaming = true,
                                       .streaming_first_byte_timeout = 1s}));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().display(), "超时: 流式响应首包超时: 1s（上游未返回响应头）");
  auto whole =
      run(send_pooled(client, {.method = "POST", .url = up.url(), .non_streaming_timeout = 1s}));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, ProxyErrorKind::Timeout);
  // The trailing blank makes the URL unusable, which counts as a configuration error and not as a
  // failed transfer.
  auto bad = run(send_pooled(client, {.method = "POST", .url = up.url() + " "}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ProxyErrorKind::ConfigError);
}

// Members whose name starts with an underscore go, "_" included, while the empty name stays. Names
// directly under properties and $defs are the schema's own and stay, yet the filter goes on below
// them: "_id" is kept and its "_x" is dropped. What lies in a tool call's input or arguments is
// left whole.
TEST(FinalizeUpstreamBody, PrivateMembersGoKeysAreSorted) {
  auto body = *json::parse(
      R"({"z":1,"_trace":1,"_":2,"":3,"tools":[{"name":"t","input_schema":{"properties":{"_id":{"type":"string","_x":1}},"$defs":{"_d":{}}}}],"messages":[{"content":[{"type":"tool_use","name":"f","input":{"_keep":1}},{"type":"text","_drop":1}]}],"fn":{"name":"g","arguments":{"_a":1}}})");
  const auto out = finalize_upstream_body(std::move(body));
  EXPECT_EQ(
      json::dump_compact(out),
      R"({"":3,"fn":{"arguments":{"_a":1},"name":"g"},"messages":[{"content":[{"input":{"_keep":1},"name":"f","type":"tool_use"},{"type":"text"}]}],"tools":[{"input_schema":{"$defs":{"_d":{}},"properties":{"_id":{"type":"string"}}},"name":"t"}],"z":1})");
  // The rule concerns member names, so a string value that starts with an underscore is untouched.
  auto scalar = *json::parse(R"("_x")");
  EXPECT_EQ(finalize_upstream_body(scalar), scalar);
}

// The removed names are gathered for the debug line only; the members go either way.
TEST(FinalizeUpstreamBody, RemovedNamesAreGatheredOnlyForDebugLogging) {
  std::vector<std::string> lines;
  log::set_capture([&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  for (const log::Level level : {log::Level::Info, log::Level::Debug}) {
    SCOPED_TRACE(static_cast<int>(level));
    log::set_max_level(level);
    lines.clear();
    auto body = *json::parse(R"({"a":1,"_x":2,"m":[{"_y":3}]})");
    const auto removed = filter_private_params(body);
    EXPECT_EQ(json::dump_compact(body), R"({"a":1,"m":[{}]})");
    if (level == log::Level::Debug) {
      EXPECT_EQ(removed, (std::vector<std::string>{"_x", "_y"}));
      EXPECT_EQ(lines, (std::vector<std::string>{R"([BodyFilter] 过滤私有参数: ["_x", "_y"])"}));
    } else {
      EXPECT_TRUE(removed.empty());
      EXPECT_TRUE(lines.empty());
    }
  }
  // The capture refers to the local vector and the level is global, so both are put back before
  // the test ends.
  log::set_capture({});
  log::set_max_level(log::Level::Info);
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
