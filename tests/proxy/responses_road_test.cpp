// Claude Code on an OpenAI Responses provider, end to end on loopback: the real server and a
// scripted Responses upstream; streamed answers as Anthropic events, a failed 2xx stream that
// fails over before the tool sees it, and event streams answering requests for one body; and
// the Responses body written from the tool's text against the tree road, sent once more without
// a refused sampling parameter.

#include <fmt/format.h>

#include <filesystem>

#include "converters/anthropic_event_checker.hpp"
#include "database/dao/failover.hpp"
#include "models/provider_auth.hpp"
#include "proxy/forwarder/claude_conversion.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/model_mapper.hpp"
#include "server_fixture.hpp"
#include "test_source_dir.hpp"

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

// Items the upstream announced and never sent take no block index: the tool's blocks start at 0
// with no gap, also when the upstream then resets the connection.
TEST_F(ResponsesRoadTest, BlockIndexesStartAtZeroWhateverTheUpstreamAnnounced) {
  const std::string events =
      event(
          R"({"type":"response.created","response":{"id":"resp_8","model":"gpt-5-upstream","status":"in_progress"}})") +
      event(
          R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[]}})") +
      event(
          R"({"type":"response.output_item.done","output_index":1,"item":{"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q"}}})");
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
                                      events.size(), events));
    boost::system::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);  // reset
  });
  set_provider(provider_settings(upstream.url("")));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kStreamRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  std::vector<json::Value> parsed;
  ASSERT_EQ(converters::testing::check_anthropic_events(split_events(r.body), &parsed), "")
      << r.body;
  std::vector<std::string> starts;
  for (const auto& e : parsed) {
    if (e["type"] == "content_block_start") {
      starts.push_back(fmt::format("{} {}", e["index"].get<int>(),
                                   e["content_block"]["type"].get<std::string>()));
    }
  }
  EXPECT_EQ(starts, std::vector<std::string>{"0 server_tool_use"}) << r.body;
  EXPECT_EQ(parsed.back()["type"], "error") << r.body;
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
  std::vector<models::Provider> cards;
  for (auto [id, url] : {std::pair{"p1", broken.url("")}, std::pair{"p2", good.url("")}}) {
    models::Provider& p = cards.emplace_back();
    p.id = id;
    p.name = id;
    p.sort_index = id[1] - '1';
    p.settings_config = provider_settings(url);
  }
  queue_for_failover(cards);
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

std::string claude_code_fixture() {
  return tallowby::testing::read_file(std::filesystem::path(tallowby::testing::source_dir()) /
                                      "tests/proxy/converters/fixtures/claude_code_request.json");
}

// The upstream gets the same bytes whether the body is written from the tool's text (info
// logging) or converted on the tree (debug logging, which prints the tree and so keeps it).
TEST_F(ResponsesRoadTest, TextRoadAndTreeRoadSendTheUpstreamTheSameRequest) {
  std::vector<MockRequest> seen;
  std::mutex mu;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    // Named first: g++ 12 destroys a conditional's temporary twice inside a co_await.
    const std::string answer = req.body.find(R"("stream":true)") != std::string::npos
                                   ? sse_answer(answer_events())
                                   : json_answer(kFinal);
    co_await write_all(s, answer);
  });
  set_provider(provider_settings(upstream.url("")));
  const auto port = start();
  const std::string shapes[] = {
      std::string(kResponsesRequest),
      std::string(kStreamRequest),
      claude_code_fixture(),
      R"({"model":"claude-opus-4-7[1m]","max_tokens":9,"system":[{"type":"text","text":"s",)"
      R"("cache_control":{"type":"ephemeral"}}],"tools":[{"name":"f","input_schema":{"type":"object",)"
      R"("properties":{"u":{"type":"string","format":"uri"}}}},{"type":"web_search_20250305",)"
      R"("name":"web_search","max_uses":3}],"tool_choice":{"type":"auto"},"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"q"},{"type":"image","source":)"
      R"({"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"},)"
      R"({"type":"tool_use","id":"c1","name":"f","input":{"b":2,"a":1}}]},{"role":"user",)"
      R"("content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]}]})",
      R"({"model":"gemini-3-pro","max_tokens":9,"system":"s","messages":[{"role":"user","content":"hi"}]})",
  };
  const log::Level level = log::max_level();
  const HeaderList session = {{"x-claude-code-session-id", "sess-1"}};
  for (const std::string& shape : shapes) {
    for (const log::Level road : {log::Level::Info, log::Level::Debug}) {
      log::set_max_level(road);
      Reply r = http_call(port, "POST", "/v1/messages", shape, session);
      log::set_max_level(level);
      ASSERT_EQ(r.status, 200u) << r.body;
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2 * std::size(shapes));
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    SCOPED_TRACE(shapes[i / 2].substr(0, 80));
    EXPECT_EQ(seen[i].head, seen[i + 1].head);
    EXPECT_EQ(seen[i].body, seen[i + 1].body);
  }
}

// A sampling parameter the upstream refuses is sent again without it, on the text road as on
// the tree road: the first bytes are the tree road's, and the second are those bytes with the
// member removed as the tree road removes it from its tree.
TEST_F(ResponsesRoadTest, RefusedSamplingParameterIsResentWithoutItOnBothRoads) {
  std::vector<std::string> seen;
  std::mutex mu;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      seen.push_back(req.body);
      n = seen.size();
    }
    std::string answer = json_answer(kFinal);
    if (n % 2 == 1) {
      const std::string param =
          req.body.find(R"("top_p":)") != std::string::npos ? "top_p" : "temperature";
      const std::string refusal = fmt::format(
          R"({{"error":{{"param":"{}","code":"unsupported_parameter","message":"no"}}}})", param);
      answer = fmt::format(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: "
          "{}\r\n\r\n{}",
          refusal.size(), refusal);
    }
    co_await write_all(s, answer);
  });
  set_provider(provider_settings(upstream.url("")));
  const auto port = start();
  struct Case {
    std::string request;
    const char* refused;
  };
  const Case cases[] = {
      {claude_code_fixture(), "temperature"},
      {R"({"model":"claude-sonnet-4","max_tokens":64,"temperature":0.5,"top_p":0.9,"tools":[)"
       R"({"name":"f","input_schema":{"type":"object"}}],)"
       R"("messages":[{"role":"user","content":"hi"}]})",
       "top_p"},
  };
  const log::Level level = log::max_level();
  const HeaderList session = {{"x-claude-code-session-id", "sess-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    for (const log::Level road : {log::Level::Info, log::Level::Debug}) {
      log::set_max_level(road);
      Reply r = http_call(port, "POST", "/v1/messages", c.request, session);
      log::set_max_level(level);
      ASSERT_EQ(r.status, 200u) << r.body;
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[3]);
    json::Value sent = json::parse(seen[2]).value();
    ASSERT_TRUE(json::remove_member(sent, c.refused));
    EXPECT_EQ(seen[1], json::dump_compact(sent));
  }
}

models::Provider responses_provider(std::string_view extra_env = "",
                                    std::optional<std::string> cache_key = std::nullopt) {
  models::Provider p;
  p.id = "p";
  p.name = "Relay";
  p.settings_config = json::parse(fmt::format(
                                      R"({{"api_format":"openai_responses","env":{{)"
                                      R"("ANTHROPIC_BASE_URL":"https://llm.example.com/v1",)"
                                      R"("ANTHROPIC_API_KEY":"k"{}}}}})",
                                      extra_env))
                          .value();
  if (cache_key) {
    p.meta.emplace();
    p.meta->prompt_cache_key = std::move(cache_key);
  }
  return p;
}

// prepare_claude_body with the tool's text, read afresh or from the intake's document, and the
// request as a whole tree or as its head, gives the bytes finalize_upstream_body's tree of the
// tree road dumps to, and leaves the attempt the model and stream flag that tree has; or leaves
// the tree road to run on the whole request.
TEST(ResponsesTextRoad, WritesTheTreeRoadsUpstreamBytesOrLeavesTheRequestToIt) {
  struct Case {
    const char* name;
    std::string request;
    // The text road answers, unless the mapped model is one it declines (Gemini, or one that
    // takes developer messages).
    bool text_road;
  };
  const Case cases[] = {
      {"a plain request with its metadata and effort",
       R"({"model":"claude-sonnet-4","max_tokens":64,"metadata":{"user_id":"u"},
           "output_config":{"effort":"high"},"thinking":{"type":"enabled","budget_tokens":9},
           "messages":[{"role":"user","content":"hi"}]})",
       true},
      {"a stream with tools, a hosted search, tool calls and results",
       R"({"model":"claude-opus-4-7[1m]","stream":true,"system":[{"type":"text","text":"s"}],
           "tools":[{"name":"Read","description":"d","input_schema":{"type":"object",
           "properties":{"path":{"type":"string","format":"uri"}},"required":["path"]}},
           {"type":"web_search_20250305","name":"web_search","max_uses":2}],
           "tool_choice":{"type":"tool","name":"web_search"},"messages":[{"role":"user","content":"hi"},
           {"role":"assistant","content":[{"type":"text","text":"t"},
           {"type":"tool_use","id":"c1","name":"Read","input":{"z":1,"a":"p"}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1",
           "content":[{"type":"text","text":"r"}]},{"type":"text","text":"next"}]}]})",
       true},
      {"a model that takes adaptive thinking by default", R"({"model":"claude-opus-4-7","messages":[]})",
       true},
      {"no model, no messages", R"({"max_tokens":5})", true},
      {"Claude Code's request, with its temperature", claude_code_fixture(), true},
      {"a top_p", R"({"model":"m","top_p":0.5,"messages":[]})", true},
      {"a model that takes developer messages unless mapped",
       R"({"model":"gpt-6.2-astra","system":"s","messages":[{"role":"user","content":"x"}]})",
       true},
      {"a hosted search the bridge refuses (the tree road's error)",
       R"({"model":"m","tools":[{"type":"web_search_1999"}],"messages":[]})", false},
      {"a private member the upstream filter would remove",
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":{"_x":1}})", false},
      {"a Gemini model unless mapped", R"({"model":"gemini-3","messages":[]})", true},
  };
  models::Provider codex = responses_provider(R"(,"ANTHROPIC_MODEL":"gpt-5.1-codex")");
  codex.meta.emplace();
  codex.meta->provider_type = std::string(models::kAuthCodexOauth);
  codex.meta->codex_fast_mode = true;
  const models::Provider providers[] = {
      responses_provider(),
      responses_provider(R"(,"ANTHROPIC_DEFAULT_OPUS_MODEL":"gpt-5.1-codex")", "key-1"),
      responses_provider(R"(,"ANTHROPIC_MODEL":"gpt-5.2")"),
      codex,
  };
  const std::optional<std::string> session = "sess-1";
  const std::string_view endpoint = "/v1/messages?beta=true";
  for (const Case& c : cases) {
    for (const models::Provider& provider : providers) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(provider.settings_config.dump());
      const auto mapped = [&] {
        return strip_local_1m_marker(map_request_model(json::parse(c.request).value(), provider).body);
      };
      json::Value tree = mapped();
      const std::string* model = json::find_string(tree, "model");
      const bool text_road =
          c.text_road && !(model != nullptr &&
                           (model->starts_with("gemini") || model->starts_with("gpt-6.2-astra")));
      auto converted =
          forwarder::prepare_claude_body(tree, provider, "openai_responses", endpoint, session);
      std::string tree_text;
      std::string tree_endpoint;
      if (converted) {
        tree = forwarder::finalize_upstream_body(std::move(tree));
        tree_text = json::dump_compact(tree);
        tree_endpoint = converted->endpoint;
      }
      auto doc = json::Document::parse(c.request);
      ASSERT_TRUE(doc.has_value());
      forwarder::ReadText read{std::move(*doc), c.request};
      // The head as the intake reads it: every member but the conversation, system and tools,
      // in the text's order; the edits before the conversion then run on it.
      json::Value head = json::Value::object();
      const json::Value request = json::parse(c.request).value();
      for (const auto& [key, value] : request.items()) {
        if (std::ranges::find(forwarder::kHeadLeavesOut, key) ==
            std::end(forwarder::kHeadLeavesOut)) {
          json::append_member(head, key, value);
        }
      }
      head = strip_local_1m_marker(map_request_model(std::move(head), provider).body);
      for (const auto& [intake, head_only] :
           {std::pair{static_cast<const forwarder::ReadText*>(nullptr), false},
            std::pair{static_cast<const forwarder::ReadText*>(&read), false},
            std::pair{static_cast<const forwarder::ReadText*>(nullptr), true},
            std::pair{static_cast<const forwarder::ReadText*>(&read), true}}) {
        SCOPED_TRACE(intake != nullptr ? "the intake's document" : "the text read again");
        SCOPED_TRACE(head_only ? "given the head" : "given the whole tree");
        json::Value body = head_only ? head : mapped();
        forwarder::ChatTextRoad road{c.request, {}, head_only, intake};
        auto written = forwarder::prepare_claude_body(body, provider, "openai_responses",
                                                      endpoint, session, nullptr, {}, &road);
        ASSERT_EQ(written.has_value(), converted.has_value());
        EXPECT_EQ(road.payload.empty(), !text_road);
        if (!written) {
          continue;
        }
        EXPECT_EQ(written->endpoint, tree_endpoint);
        EXPECT_TRUE(written->converted);
        if (road.payload.empty()) {
          EXPECT_EQ(json::dump_compact(forwarder::finalize_upstream_body(std::move(body))),
                    tree_text);
          continue;
        }
        EXPECT_EQ(road.payload, tree_text);
        json::Value left = json::Value::object();
        for (const char* key : {"model", "stream"}) {
          if (tree.contains(key)) {
            left[key] = tree[key];
          }
        }
        EXPECT_EQ(json::dump_compact(body), json::dump_compact(left));
      }
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::testing
