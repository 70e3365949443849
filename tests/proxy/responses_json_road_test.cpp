// Claude Code on a Responses provider, whole answers end to end on loopback: the request sent
// in the Responses shape, the answer converted back with its searches and citations, one usage
// row, the requested model restored; an event stream answering a whole request; and a web
// search the Responses API cannot express refused before anything is sent; plain answers
// (written in one pass) and compressed ones (converted as trees) coming back alike.

#include <fmt/format.h>

#include <atomic>

#include "compression.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kRequest = R"({"model":"claude-sonnet-4","max_tokens":64,
  "tools":[{"type":"web_search_20250305","name":"web_search","max_uses":1},{"name":"Read","input_schema":{}}],
  "messages":[{"role":"user","content":"search it"}]})";

constexpr std::string_view kAnswer =
    R"({"id":"resp_1","model":"gpt-5","status":"completed","output":[
  {"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q","sources":[{"url":"https://a.example"}]}},
  {"type":"message","content":[{"type":"output_text","text":"Found it.","annotations":[{"type":"url_citation","url":"https://a.example","title":"A","start_index":0,"end_index":5}]}]},
  {"type":"function_call","call_id":"call_1","name":"Read","arguments":"{\"file_path\":\"/x\",\"pages\":\"\"}"},
  {"type":"web_search_call","id":"ws_2","status":"completed","action":{"type":"search","query":"more"}},
  {"type":"message","content":[{"type":"output_text","text":"cut off"}]}],
  "usage":{"input_tokens":30,"output_tokens":7,"input_tokens_details":{"cached_tokens":10}}})";

class ResponsesJsonRoadTest : public ProxyServerTest {
 protected:
  void use_responses_upstream(const std::string& base_url) {
    use_upstream(base_url, "sk-resp-key-0123456789", "openai_responses");
  }
};

TEST_F(ResponsesJsonRoadTest, WholeAnswerComesBackAsOneAnthropicMessage) {
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(std::string(kAnswer)));
  });
  use_responses_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto answer = json::parse(r.body);
  ASSERT_TRUE(answer) << r.body;
  EXPECT_EQ((*answer)["model"], "claude-sonnet-4");
  EXPECT_EQ((*answer)["stop_reason"], "tool_use");
  const json::Value& content = (*answer)["content"];
  ASSERT_EQ(content.size(), 6u) << r.body;
  EXPECT_EQ(content[0]["type"], "server_tool_use");
  EXPECT_EQ(content[2]["text"], "[Found](https://a.example) it.");
  EXPECT_EQ(json::dump_compact(content[3]["input"]), R"({"file_path":"/x"})");
  EXPECT_EQ(content[5]["content"]["error_code"], "max_uses_exceeded");
  EXPECT_EQ(
      json::dump_compact((*answer)["usage"]),
      R"({"input_tokens":20,"output_tokens":7,"cache_read_input_tokens":10,"server_tool_use":{"web_search_requests":1}})");

  const std::string head = upstream.last_head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /v1/responses HTTP/1.1");
  auto sent = json::parse(upstream.last_body());
  ASSERT_TRUE(sent) << upstream.last_body();
  EXPECT_EQ(json::dump_compact((*sent)["input"]),
            R"([{"content":[{"text":"search it","type":"input_text"}],"role":"user"}])");
  EXPECT_EQ((*sent)["max_tool_calls"], 1);
  EXPECT_EQ(json::dump_compact((*sent)["include"]), R"(["web_search_call.action.sources"])");

  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 20);
  EXPECT_EQ(rows[0].output, 7);
  EXPECT_EQ(rows[0].model, "gpt-5");
}

TEST_F(ResponsesJsonRoadTest, EventStreamForAWholeRequestComesBackAsOneMessage) {
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    const std::string body =
        "event: response.created\ndata: "
        "{\"type\":\"response.created\",\"response\":{\"id\":\"resp_7\","
        "\"status\":\"in_progress\",\"output\":[]}}\n\n"
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":"
        "\"resp_7\",\"model\":\"gpt-5\",\"status\":\"completed\",\"output\":[{\"type\":\"message\","
        "\"content\":[{\"type\":\"output_text\",\"text\":\"streamed whole\"}]}],\"usage\":"
        "{\"input_tokens\":9,\"output_tokens\":3}}}\n\n";
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  use_responses_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"id":"resp_7","type":"message","role":"assistant","content":[{"type":"text","text":"streamed whole"}],"model":"claude-sonnet-4","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":3}})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(wait_rows(1).size(), 1u);
}

TEST_F(ResponsesJsonRoadTest, InexpressibleSearchIsRefusedAndAnIncompleteCallIsKept) {
  std::atomic<int> served{0};
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    ++served;
    co_await write_all(
        s,
        json_answer(
            R"({"id":"r","status":"incomplete","output":[{"type":"function_call","name":"Edit","arguments":"[1]"}]})"));
  });
  use_responses_upstream(upstream.url(""));
  const auto port = start();
  Reply refused = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"claude-sonnet-4","tools":[{"type":"web_search_20260209","name":"web_search"}],"messages":[]})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_NE(refused.body.find("defaults to code execution"), std::string::npos) << refused.body;
  EXPECT_EQ(served.load(), 0);

  // An incomplete answer keeps a call whose arguments are unusable, with an empty input.
  Reply kept = http_call(port, "POST", "/v1/messages", std::string(kRequest));
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_NE(kept.body.find(R"("input":{})"), std::string::npos) << kept.body;
  EXPECT_NE(kept.body.find(R"("stop_reason":"max_tokens")"), std::string::npos) << kept.body;
}

TEST_F(ResponsesJsonRoadTest, PlainAndCompressedAnswersComeBackAlike) {
  // A plain answer is written from its compact document; a compressed one takes the tree road.
  const std::string final_answer =
      R"({"id":"resp_2","model":"gpt-5","status":"completed","output":[
  {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"plan \u00e9"}],"encrypted_content":"gAAA"},
  {"type":"message","content":[{"type":"output_text","text":"See \"this\".","annotations":[{"type":"url_citation","url":"https://b.example","title":"B","start_index":4,"end_index":10}]}]}],
  "usage":{"prompt_tokens":12,"completion_tokens":3}})";
  std::atomic<int> served{0};
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    const int n = served++;
    // Each answer its own id (rows of one id are one row): "resp_1a" plain, "resp_1b" compressed.
    std::string body = n / 2 == 0 ? std::string(kAnswer) : final_answer;
    body.insert(body.find("\","), n % 2 == 0 ? "a" : "b");
    const std::string reply =
        n % 2 == 0 ? json_answer(body) : json_answer(gzip(body), "Content-Encoding: gzip\r\n");
    co_await write_all(s, reply);
  });
  use_responses_upstream(upstream.url(""));
  const auto port = start();
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    Reply r = http_call(port, "POST", "/v1/messages", std::string(kRequest));
    ASSERT_EQ(r.status, 200u) << r.body;
    bodies.push_back(r.body);
  }
  for (std::string* b : {&bodies[1], &bodies[3]}) {
    const std::size_t at = b->find("b\",");
    ASSERT_NE(at, std::string::npos) << *b;
    (*b)[at] = 'a';
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[2], bodies[3]);
  EXPECT_NE(bodies[2].find(R"("model":"claude-sonnet-4","stop_reason":"end_turn")"),
            std::string::npos)
      << bodies[2];
  auto rows = wait_rows(4);
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < 4; i += 2) {
    EXPECT_EQ(rows[i].status, rows[i + 1].status) << i;
    EXPECT_EQ(rows[i].input, rows[i + 1].input) << i;
    EXPECT_EQ(rows[i].output, rows[i + 1].output) << i;
    EXPECT_EQ(rows[i].model, rows[i + 1].model) << i;
    EXPECT_EQ(rows[i].error, rows[i + 1].error) << i;
  }
  EXPECT_EQ(rows[2].input, 12);
  EXPECT_EQ(rows[2].model, "gpt-5");
}

}  // namespace
}  // namespace tallowby::proxy::testing
