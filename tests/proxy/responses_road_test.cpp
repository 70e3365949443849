// Claude Code on an OpenAI Responses provider, end to end on loopback: the real server and a
// scripted Responses upstream; streamed answers as Anthropic events, a failed 2xx stream that
// fails over before the tool sees it, and event streams answering requests for one body.

#include <fmt/format.h>

#include "converters/anthropic_event_checker.hpp"
#include "database/dao/failover.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kResponsesRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

std::string event(std::string_view json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  return fmt::format("event: {}\ndata: {}\n\n", v->value("type", ""), json::dump_compact(*v));
}

const std::string kFinal =
    R"({"id":"resp_7","object":"response","model":"gpt-5-upstream","status":"completed","output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}],"usage":{"input_tokens":21,"output_tokens":7}})";

// A streamed Responses answer: "Hel" + "lo", then the final response with its usage.
std::string answer_events() {
  return event(
             R"({"type":"response.created","response":{"id":"resp_7","model":"gpt-5-upstream","status":"in_progress"}})") +
         event(
             R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})") +
         event(
             R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hel"})") +
         event(
             R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"lo"})") +
         event(
             R"({"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,"text":"Hello"})") +
         event(fmt::format(R"({{"type":"response.completed","response":{}}})", kFinal));
}

std::string sse_answer(const std::string& events) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
      events.size(), events);
}

std::vector<std::string> split_events(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size();) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) {
      out.push_back(body.substr(at));
      break;
    }
    out.push_back(body.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

json::Value provider_settings(const std::string& base_url) {
  json::Value env = json::Value::object();
  env["ANTHROPIC_BASE_URL"] = base_url;
  env["ANTHROPIC_API_KEY"] = "sk-responses-key-0123456789";
  json::Value settings = json::Value::object();
  settings["env"] = std::move(env);
  settings["api_format"] = "openai_responses";
  return settings;
}

using ResponsesRoadTest = ProxyServerTest;

TEST_F(ResponsesRoadTest, StreamedAnswerComesBackAsAnthropicEventsWithTheRequestedModel) {
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, sse_answer(answer_events()));
  });
  set_provider(provider_settings(upstream.url("")));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kStreamRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  const std::string head = upstream.last_head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /v1/responses HTTP/1.1");
  std::vector<json::Value> parsed;
  ASSERT_EQ(converters::testing::check_anthropic_events(split_events(r.body), &parsed), "")
      << r.body;
  EXPECT_EQ(parsed.front()["message"]["model"], "claude-sonnet-4");
  std::string text;
  for (const auto& e : parsed) {
    if (e["type"] == "content_block_delta") {
      text += e["delta"].value("text", "");
    }
  }
  EXPECT_EQ(text, "Hello");
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 200);
  EXPECT_EQ(rows[0].input, 21);
  EXPECT_EQ(rows[0].output, 7);
}

TEST_F(ResponsesRoadTest, FailedTwoHundredStreamFailsOverBeforeTheToolSeesIt) {
  const std::string failed = event(
      R"({"type":"response.failed","response":{"id":"r0","status":"failed","error":{"code":"server_error","message":"upstream broke"}}})");
  MockUpstream broken(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, sse_answer(failed));
  });
  MockUpstream good(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, sse_answer(answer_events()));
  });
  for (auto [id, url] : {std::pair{"p1", broken.url("")}, std::pair{"p2", good.url("")}}) {
    models::Provider p;
    p.id = id;
    p.name = id;
    p.sort_index = id[1] - '1';
    p.settings_config = provider_settings(url);
    ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Claude, p));
    ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, p.id));
  }
  ASSERT_TRUE(database::dao::set_current_provider_row(db(), models::AppType::Claude, "p1"));
  auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
  ASSERT_TRUE(cfg);
  cfg->auto_failover_enabled = true;
  ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kStreamRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(broken.requests(), 1);
  EXPECT_EQ(good.requests(), 1);
  EXPECT_EQ(r.body.find("upstream broke"), std::string::npos) << r.body;
  EXPECT_EQ(converters::testing::check_anthropic_events(split_events(r.body)), "") << r.body;
}

TEST_F(ResponsesRoadTest, WholeAnswersComeBackAsOneMessageWithOneRowEach) {
  // The first request is answered with one JSON body, the second with an event stream.
  int served = 0;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    // Two answers with their own ids: the usage log keeps one row per answer id.
    std::string events = answer_events();
    for (std::size_t at = 0; (at = events.find("resp_7", at)) != std::string::npos;) {
      events.replace(at, 6, "resp_8");
    }
    const std::string answer = ++served == 1 ? json_answer(kFinal) : sse_answer(events);
    co_await write_all(s, answer);
  });
  set_provider(provider_settings(upstream.url("")));
  const auto port = start();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Reply r = http_call(port, "POST", "/v1/messages", std::string(kResponsesRequest));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto answer = json::parse(r.body);
    ASSERT_TRUE(answer) << r.body;
    EXPECT_EQ((*answer)["model"], "claude-sonnet-4");
    EXPECT_EQ(json::dump_compact((*answer)["content"]), R"([{"type":"text","text":"Hello"}])");
  }
  auto rows = wait_rows(2);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.input, 21);
    EXPECT_EQ(row.output, 7);
  }
}

TEST_F(ResponsesRoadTest, EventStreamForAWholeAnswerWithASearchLimitComesBackAsOneMessage) {
  const std::string call =
      R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"weather","sources":[{"type":"url","url":"https://a.example/x"}]}})";
  const std::string message =
      R"({"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"It is sunny.","annotations":[{"type":"url_citation","url":"https://a.example/x","title":"A","start_index":6,"end_index":11}]}]})";
  const std::string events =
      event(R"({"type":"response.created","response":{"id":"resp_9","model":"gpt-5-upstream"}})") +
      event(fmt::format(R"({{"type":"response.output_item.added","output_index":0,"item":{}}})",
                        call)) +
      event(fmt::format(R"({{"type":"response.output_item.done","output_index":0,"item":{}}})",
                        call)) +
      event(
          R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"It is sunny."})") +
      event(fmt::format(R"({{"type":"response.output_item.done","output_index":1,"item":{}}})",
                        message)) +
      event(fmt::format(
          R"({{"type":"response.completed","response":{{"id":"resp_9","model":"gpt-5-upstream","status":"completed","output":[{},{}],"usage":{{"input_tokens":30,"output_tokens":9}}}}}})",
          call, message));
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, sse_answer(events));
  });
  set_provider(provider_settings(upstream.url("")));
  const auto port = start();
  const std::string request =
      R"({"model":"claude-sonnet-4","max_tokens":64,"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":2}],"messages":[{"role":"user","content":"weather?"}]})";
  Reply r = http_call(port, "POST", "/v1/messages", request);
  ASSERT_EQ(r.status, 200u) << r.body;
  auto answer = json::parse(r.body);
  ASSERT_TRUE(answer) << r.body;
  EXPECT_EQ((*answer)["model"], "claude-sonnet-4");
  std::vector<std::string> kinds;
  for (const auto& block : (*answer)["content"]) {
    kinds.push_back(block.value("type", ""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"server_tool_use", "web_search_tool_result", "text"}));
  EXPECT_NE(r.body.find("](https://a.example/x)"), std::string::npos) << r.body;
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 30);
  EXPECT_EQ(rows[0].output, 9);
}

}  // namespace
}  // namespace tallowby::proxy::testing
