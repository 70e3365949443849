#include "proxy/forwarder/response_check.hpp"

#include "proxy/forwarder/request_body.hpp"
#include "proxy/http_client.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy::forwarder {
namespace {

using namespace std::chrono_literals;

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

class ResponseCheckTest : public proxy::testing::RuntimeTest {};

TEST_F(ResponseCheckTest, FirstFrameWait) {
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

TEST_F(ResponseCheckTest, ErrorBodyText) {
  UpstreamResponse r{429, {}, {.buffered = R"({"error":"slow down"})"}, std::nullopt};
  auto out = run(read_upstream_error_body(std::move(r), std::nullopt, nullptr));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 429);
  EXPECT_EQ(out->body, R"({"error":"slow down"})");
  UpstreamResponse bad{502, {}, {.buffered = "\xFF\xFE"}, std::nullopt};
  auto none = run(read_upstream_error_body(std::move(bad), std::nullopt, nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, std::nullopt);
}

TEST_F(ResponseCheckTest, PooledSendDerivesItsWaits) {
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
  auto bad = run(send_pooled(client, {.method = "POST", .url = up.url() + " "}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ProxyErrorKind::ConfigError);
}

TEST(FinalizeUpstreamBody, PrivateMembersGoKeysAreSorted) {
  auto body = *json::parse(
      R"({"z":1,"_trace":1,"_":2,"":3,"tools":[{"name":"t","input_schema":{"properties":{"_id":{"type":"string","_x":1}},"$defs":{"_d":{}}}}],"messages":[{"content":[{"type":"tool_use","name":"f","input":{"_keep":1}},{"type":"text","_drop":1}]}],"fn":{"name":"g","arguments":{"_a":1}}})");
  const auto out = finalize_upstream_body(std::move(body));
  EXPECT_EQ(
      json::dump_compact(out),
      R"({"":3,"fn":{"arguments":{"_a":1},"name":"g"},"messages":[{"content":[{"input":{"_keep":1},"name":"f","type":"tool_use"},{"type":"text"}]}],"tools":[{"input_schema":{"$defs":{"_d":{}},"properties":{"_id":{"type":"string"}}},"name":"t"}],"z":1})");
  auto scalar = *json::parse(R"("_x")");
  EXPECT_EQ(finalize_upstream_body(scalar), scalar);
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
