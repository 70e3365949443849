// Claude Code on a Gemini provider, end to end on loopback: the real server, a scripted Gemini
// upstream answering generateContent and streamGenerateContent, the Anthropic answers, and the
// second turn replaying Gemini's own content and thought signatures from the proxy's store; the
// Gemini body written from the tool's text against the tree road; and Codex requests for Gemini
// models on Chat providers losing the enums Gemini refuses.

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "compression.hpp"
#include "converters/anthropic_event_checker.hpp"
#include "core/scoped_temp_home.hpp"
#include "proxy/converters/gemini/gemini_request.hpp"
#include "proxy/forwarder/claude_conversion.hpp"
#include "proxy/forwarder/codex_rewrites.hpp"
#include "proxy/forwarder/codex_wire.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/model_mapper.hpp"
#include "server_fixture.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kFirstTurn =
    R"({"model":"gemini-3-pro","max_tokens":64,"metadata":{"user_id":"u"},
        "tools":[{"name":"Read","input_schema":{"type":"object","properties":{"file_path":
          {"type":"string"}},"required":["file_path"]}}],
        "messages":[{"role":"user","content":"read x"}]})";

class GeminiRoadTest : public ProxyServerTest {
 protected:
  void use_gemini_upstream(const std::string& base_url) {
    json::Value env = json::Value::object();
    env["ANTHROPIC_BASE_URL"] = base_url;
    env["ANTHROPIC_API_KEY"] = "gm-key-0123456789";
    json::Value settings = json::Value::object();
    settings["env"] = std::move(env);
    settings["api_format"] = "gemini_native";
    set_provider(std::move(settings));
  }

  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void keep_body(const MockRequest& req) {
    std::lock_guard lock(mu_);
    bodies_.push_back(req.body);
  }

  std::mutex mu_;
  std::vector<std::string> bodies_;
};

json::Value parse_or_null(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

// The client's second request: the first answer's tool call, its result, and a new question.
std::string second_turn(const json::Value& first_answer) {
  json::Value body = parse_or_null(kFirstTurn);
  json::Value assistant = json::Value::object();
  assistant["role"] = "assistant";
  assistant["content"] = first_answer["content"];
  body["messages"].push_back(std::move(assistant));
  json::Value result = parse_or_null(R"({"role":"user","content":[{"type":"tool_result"}]})");
  result["content"][0]["tool_use_id"] = first_answer["content"][0]["id"];
  result["content"][0]["content"] = "file text";
  body["messages"].push_back(std::move(result));
  return json::dump_compact(body);
}

TEST_F(GeminiRoadTest, WholeAnswerConvertsAndTheNextTurnReplaysSignatures) {
  std::atomic<int> served{0};
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    keep_body(req);
    if (++served == 1) {
      // A call without id, its arguments wrapped the way Gemini sometimes does.
      co_await write_all(s, json_answer(R"({"responseId":"resp-1","modelVersion":"gemini-3-pro",
          "candidates":[{"content":{"role":"model","parts":[{"text":"Reading."},
            {"functionCall":{"name":"Read","args":{"path":"x"}},"thoughtSignature":"SIG-1"}]},
            "finishReason":"STOP"}],
          "usageMetadata":{"promptTokenCount":12,"totalTokenCount":20}})"));
    } else {
      co_await write_all(s, json_answer(R"({"candidates":[{"content":{"role":"model",
          "parts":[{"text":"done"}]},"finishReason":"STOP"}],
          "usageMetadata":{"promptTokenCount":30,"totalTokenCount":33}})"));
    }
  });
  use_gemini_upstream(upstream.url("/v1beta"));
  const auto port = start();
  const HeaderList session = {{"x-claude-code-session-id", "sess-g"}};
  Reply first = http_call(port, "POST", "/v1/messages", std::string(kFirstTurn), session);
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value answer = parse_or_null(first.body);
  EXPECT_EQ(answer["stop_reason"], "tool_use") << first.body;
  EXPECT_EQ(answer["model"], "gemini-3-pro");
  EXPECT_EQ(answer["content"][0], parse_or_null(R"({"type":"text","text":"Reading."})"));
  EXPECT_EQ(answer["content"][1]["input"], parse_or_null(R"({"file_path":"x"})"));
  const std::string call_id = answer["content"][1]["id"].get<std::string>();
  EXPECT_TRUE(call_id.starts_with("gemini_synth_")) << call_id;

  const std::string head = upstream.last_head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")),
            "POST /v1beta/models/gemini-3-pro:generateContent HTTP/1.1");
  EXPECT_NE(head.find("x-goog-api-key: gm-key-0123456789"), std::string::npos) << head;
  const json::Value sent = parse_or_null(bodies().at(0));
  EXPECT_FALSE(sent.contains("model"));
  EXPECT_EQ(sent["tools"][0]["functionDeclarations"][0]["name"], "Read");

  // The client sends its own history back: the proxy puts Gemini's turn and signature in.
  json::Value answer_blocks = answer;
  answer_blocks["content"] = json::Value::array({answer["content"][1]});
  Reply second = http_call(port, "POST", "/v1/messages", second_turn(answer_blocks), session);
  ASSERT_EQ(second.status, 200u) << second.body;
  const json::Value replay = parse_or_null(bodies().at(1));
  const json::Value& model_turn = replay["contents"][1];
  EXPECT_EQ(model_turn["role"], "model");
  EXPECT_EQ(model_turn["parts"][0], parse_or_null(R"({"text":"Reading."})")) << replay;
  EXPECT_EQ(model_turn["parts"][1]["thoughtSignature"], "SIG-1");
  EXPECT_FALSE(model_turn["parts"][1]["functionCall"].contains("id"));
  EXPECT_EQ(replay["contents"][2]["parts"][0]["functionResponse"]["name"], "Read");

  auto rows = wait_rows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].input, 12);
  EXPECT_EQ(rows[0].output, 8);
}

TEST_F(GeminiRoadTest, StreamedAnswerComesBackAsAnthropicEvents) {
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    keep_body(req);
    const std::string body =
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hel\"}]}}],"
        "\"modelVersion\":\"gemini-2.5-flash\",\"usageMetadata\":{\"promptTokenCount\":5}}\r\n\r\n"
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lo\"}]},"
        "\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":5,"
        "\"totalTokenCount\":9}}\r\n\r\n";
    co_await write_all(s,
                       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n");
    for (std::string_view part :
         {std::string_view(body).substr(0, 41), std::string_view(body).substr(41)}) {
      co_await write_all(s, fmt::format("{:x}\r\n{}\r\n", part.size(), part));
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    co_await write_all(s, "0\r\n\r\n");
  });
  use_gemini_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"gemini-2.5-flash","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  const std::string head = upstream.last_head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")),
            "POST /v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse HTTP/1.1");
  std::vector<std::string> events;
  for (std::size_t at = 0; at < r.body.size();) {
    const auto end = r.body.find("\n\n", at);
    events.push_back(r.body.substr(at, end + 2 - at));
    at = end == std::string::npos ? r.body.size() : end + 2;
  }
  EXPECT_EQ(converters::testing::check_anthropic_events(events), "") << r.body;
  EXPECT_NE(r.body.find(R"({"type":"text_delta","text":"lo"})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("usage":{"input_tokens":5,"output_tokens":4})"), std::string::npos)
      << r.body;
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 5);
  EXPECT_EQ(rows[0].output, 4);
}

std::string claude_code_request_on_gemini() {
  json::Value request = parse_or_null(
      tallowby::testing::read_file(std::filesystem::path(tallowby::testing::source_dir()) /
                                   "tests/proxy/converters/fixtures/claude_code_request.json"));
  request["model"] = "gemini-3-pro-preview";
  return json::dump_compact(request);
}

// A request head without its session line (each road runs in a session of its own).
std::string without_session(std::string head) {
  const auto at = head.find("x-claude-code-session-id:");
  if (at != std::string::npos) {
    head.erase(at, head.find("\r\n", at) + 2 - at);
  }
  return head;
}

// The Gemini body is written from the tool's text unless debug logging is on, which takes the
// tree road: each shape, and the next turn that replays the first answer from the store,
// reaches the upstream with the same request line, headers and bytes either way.
TEST_F(GeminiRoadTest, TextRoadAndTreeRoadSendTheUpstreamTheSameRequest) {
  std::vector<MockRequest> seen;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    {
      std::lock_guard lock(mu_);
      seen.push_back(req);
    }
    const std::string candidate =
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Reading."},)"
        R"({"functionCall":{"name":"Read","args":{"file_path":"x"},"id":"call-1"},)"
        R"("thoughtSignature":"SIG-1"}]},"finishReason":"STOP"}],)"
        R"("usageMetadata":{"promptTokenCount":3,"totalTokenCount":5}})";
    if (req.head.find("alt=sse") != std::string::npos) {
      const std::string events = "data: " + candidate + "\r\n\r\n";
      co_await write_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                        "Content-Length: {}\r\n\r\n{}",
                                        events.size(), events));
      co_return;
    }
    co_await write_all(s, json_answer(candidate));
  });
  use_gemini_upstream(upstream.url("/v1beta"));
  const auto port = start();
  const std::string shapes[] = {
      std::string(kFirstTurn),
      claude_code_request_on_gemini(),
      R"({"model":"gemini-2.5-flash","max_tokens":9,"stream":true,"system":"s",)"
      R"("thinking":{"type":"enabled","budget_tokens":5000},"tool_choice":{"type":"any"},)"
      R"("tools":[{"name":"Read","input_schema":{"$schema":"x","type":"object",)"
      R"("properties":{"file_path":{"type":["string","null"]}}}}],)"
      R"("messages":[{"role":"user","content":"read x"}]})",
  };
  const log::Level level = log::max_level();
  int session = 0;
  for (const std::string& shape : shapes) {
    for (const log::Level road : {log::Level::Info, log::Level::Debug}) {
      // Each road in a session of its own, the second turn answering the first one's call.
      const HeaderList headers = {{"x-claude-code-session-id", fmt::format("sess-{}", ++session)}};
      log::set_max_level(road);
      Reply first = http_call(port, "POST", "/v1/messages", shape, headers);
      log::set_max_level(level);
      ASSERT_EQ(first.status, 200u) << first.body;
      json::Value next = parse_or_null(shape);
      json::Value assistant = json::Value::object();
      assistant["role"] = "assistant";
      assistant["content"] = parse_or_null(
          R"([{"type":"text","text":"Reading."},{"type":"tool_use","id":"call-1","name":"Read",)"
          R"("input":{"file_path":"x"}}])");
      next["messages"].push_back(std::move(assistant));
      next["messages"].push_back(
          parse_or_null(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call-1",)"
                        R"("content":"file text"}]})"));
      log::set_max_level(road);
      Reply second = http_call(port, "POST", "/v1/messages", json::dump_compact(next), headers);
      log::set_max_level(level);
      ASSERT_EQ(second.status, 200u) << second.body;
    }
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen.size(), 4 * std::size(shapes));
  for (std::size_t i = 0; i < seen.size(); i += 4) {
    SCOPED_TRACE(shapes[i / 4].substr(0, 80));
    for (std::size_t turn = 0; turn < 2; ++turn) {
      EXPECT_EQ(without_session(seen[i + turn].head), without_session(seen[i + 2 + turn].head));
      EXPECT_EQ(seen[i + turn].body, seen[i + 2 + turn].body);
    }
    // The second turn carries the stored signature: the replay was taken.
    EXPECT_NE(seen[i + 1].body.find(R"("thoughtSignature":"SIG-1")"), std::string::npos)
        << seen[i + 1].body;
  }
}

// A whole Gemini answer is written in one pass from its text unless it came compressed, which
// takes the tree road: the client gets the same bytes, the same usage row is written, and the
// turn recorded on either road makes the next turn's upstream body the same.
TEST_F(GeminiRoadTest, OnePassAndTreeRoadAnswerTheClientAlike) {
  std::atomic<int> served{0};
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    keep_body(req);
    // Two turns a road: the second road's answers come compressed. No answer has an id, which
    // would make the second road's row the first one's.
    const bool compressed = ++served > 2;
    const std::string answer =
        served % 2 == 1
            ? R"({"modelVersion":"gemini-3-pro","candidates":[{"content":)"
              R"({"role":"model","parts":[{"text":"plan","thought":true,"thoughtSignature":"T-1"},)"
              R"({"text":"Reading \"x\"\n\u00e9."},{"inlineData":{"mimeType":"image/png","data":"QQ=="}},)"
              R"({"functionCall":{"name":"Read","args":{"path":"x"},"id":"call-1"},)"
              R"("thoughtSignature":"SIG-1"}]},"finishReason":"STOP","groundingMetadata":)"
              R"({"webSearchQueries":["x"]}}],"usageMetadata":{"promptTokenCount":12,)"
              R"("cachedContentTokenCount":4,"totalTokenCount":20}})"
            : R"({"candidates":[{"content":{"role":"model","parts":[{"text":"done"}]},)"
              R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":30,"totalTokenCount":33}})";
    // Made before the co_await: g++ 12 destroys a conditional's temporaries twice inside one.
    std::string reply = json_answer(answer);
    if (compressed) {
      reply = json_answer(gzip(answer), "Content-Encoding: gzip\r\n");
    }
    co_await write_all(s, reply);
  });
  use_gemini_upstream(upstream.url("/v1beta"));
  const auto port = start();
  std::vector<Reply> replies;
  for (const char* session : {"sess-one-pass", "sess-tree"}) {
    const HeaderList headers = {{"x-claude-code-session-id", session}};
    Reply first = http_call(port, "POST", "/v1/messages", std::string(kFirstTurn), headers);
    ASSERT_EQ(first.status, 200u) << first.body;
    // The client answers the call.
    json::Value call = parse_or_null(first.body);
    call["content"] = json::Value::array({call["content"][1]});
    Reply second = http_call(port, "POST", "/v1/messages", second_turn(call), headers);
    ASSERT_EQ(second.status, 200u) << second.body;
    replies.push_back(std::move(first));
    replies.push_back(std::move(second));
  }
  EXPECT_EQ(replies[0].body, replies[2].body);
  EXPECT_EQ(replies[1].body, replies[3].body);
  EXPECT_EQ(parse_or_null(replies[0].body)["content"][1]["input"],
            parse_or_null(R"({"file_path":"x"})"));
  const std::vector<std::string> sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], sent[3]);
  EXPECT_NE(sent[1].find(R"("thoughtSignature":"SIG-1")"), std::string::npos) << sent[1];
  const auto rows = wait_rows(4);
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    EXPECT_EQ(rows[turn].status, rows[turn + 2].status);
    EXPECT_EQ(rows[turn].input, rows[turn + 2].input);
    EXPECT_EQ(rows[turn].output, rows[turn + 2].output);
    EXPECT_EQ(rows[turn].model, rows[turn + 2].model);
    EXPECT_EQ(rows[turn].error, rows[turn + 2].error);
  }
  EXPECT_EQ(rows[0].input, 8);
  EXPECT_EQ(rows[0].output, 8);
}

// A chain whose first card takes Chat Completions keeps the request's head for that card's text
// road; the Gemini card it fails over to still gets the tool schemas, read from the intake's
// document, and repairs the call's arguments by them.
TEST_F(GeminiRoadTest, GeminiCardAfterAChatCardRepairsArgumentsByTheRequestsTools) {
  std::atomic<int> chat_hits{0};
  MockUpstream chat(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    ++chat_hits;
    const std::string body = R"({"error":{"type":"x","message":"scripted"}})";
    co_await write_all(s, fmt::format("HTTP/1.1 503 Scripted\r\nContent-Type: application/json\r\n"
                                      "Content-Length: {}\r\n\r\n{}",
                                      body.size(), body));
  });
  MockUpstream gemini(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    keep_body(req);
    co_await write_all(
        s, json_answer(R"({"candidates":[{"content":{"role":"model","parts":[)"
                       R"({"functionCall":{"name":"Read","args":{"path":"x"}}}]},)"
                       R"("finishReason":"STOP"}],)"
                       R"("usageMetadata":{"promptTokenCount":3,"totalTokenCount":5}})"));
  });
  const std::pair<std::string, std::string> cards[] = {{"openai_chat", chat.url("/v1")},
                                                       {"gemini_native", gemini.url("/v1beta")}};
  std::vector<models::Provider> providers;
  for (std::size_t i = 0; i < std::size(cards); ++i) {
    models::Provider& p = providers.emplace_back();
    p.id = fmt::format("p{}", i + 1);
    p.name = cards[i].first;
    p.sort_index = i;
    p.settings_config = *json::parse(fmt::format(
        R"({{"api_format":"{}","env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"k-0123456789"}}}})",
        cards[i].first, cards[i].second));
  }
  queue_for_failover(providers);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kFirstTurn));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(chat_hits.load(), 1);
  const json::Value answer = parse_or_null(r.body);
  EXPECT_EQ(answer["content"][0]["name"], "Read") << r.body;
  EXPECT_EQ(answer["content"][0]["input"], parse_or_null(R"({"file_path":"x"})")) << r.body;
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(parse_or_null(bodies()[0])["tools"][0]["functionDeclarations"][0]["name"], "Read");
}

}  // namespace
}  // namespace tallowby::proxy::testing

namespace tallowby::proxy::forwarder {
namespace {

// prepare_claude_body on a Gemini card with the tool's text: the payload is the text the tree
// road's body finalizes to, the path and its model are the tree road's, the body keeps only the
// members the attempt reads; a request the writer leaves alone gets the tree road's body.
TEST(GeminiTextRoad, WritesTheTreeRoadsUpstreamBytesOrLeavesTheRequestToIt) {
  models::Provider provider;
  provider.id = "p";
  provider.name = "Gemini";
  provider.settings_config = *json::parse(
      R"({"api_format":"gemini_native","env":{"ANTHROPIC_BASE_URL":"https://g.example/v1beta",)"
      R"("ANTHROPIC_API_KEY":"k"}})");
  struct Case {
    const char* name;
    std::string request;
    bool text_road;
  };
  const Case cases[] = {
      {"a first turn", std::string(testing::kFirstTurn), true},
      {"a streamed request with a mapped 1M model",
       R"({"model":"gemini-3-pro[1m]","stream":true,"max_tokens":5,"system":"s",
           "messages":[{"role":"user","content":"x"}]})",
       true},
      {"a model that takes adaptive thinking", R"({"model":"claude-opus-4-7","messages":[]})",
       true},
      {"a tool choice only the tree road reports",
       R"({"model":"gemini-3-pro","tool_choice":"any"})", false},
  };
  converters::gemini::GeminiShadowStore store(4, 4);
  const GeminiReplay replay{&store, "sess-1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mapped = [&] {
      return strip_local_1m_marker(map_request_model(*json::parse(c.request), provider).body);
    };
    json::Value tree = mapped();
    auto by_tree = prepare_claude_body(tree, provider, "gemini_native", "/v1/messages", "sess-1",
                                       nullptr, replay);
    json::Value body = mapped();
    ChatTextRoad road{c.request, {}};
    auto by_text = prepare_claude_body(body, provider, "gemini_native", "/v1/messages", "sess-1",
                                       nullptr, replay, &road);
    ASSERT_EQ(by_tree.has_value(), by_text.has_value());
    EXPECT_EQ(road.payload.empty(), !c.text_road);
    if (!by_tree) {
      EXPECT_EQ(by_tree.error().display(), by_text.error().display());
      continue;
    }
    EXPECT_EQ(by_text->endpoint, by_tree->endpoint);
    EXPECT_EQ(by_text->path_model, by_tree->path_model);
    const std::string tree_text = json::dump_compact(finalize_upstream_body(std::move(tree)));
    if (c.text_road) {
      EXPECT_EQ(road.payload, tree_text);
      for (const auto& [key, value] : body.items()) {
        EXPECT_TRUE(key == "model" || key == "thinking" || key == "output_config" ||
                    key == "stream")
            << key;
      }
    } else {
      EXPECT_EQ(json::dump_compact(finalize_upstream_body(std::move(body))), tree_text);
    }
  }
}

TEST(CodexChatRoadForGemini, NonStringToolEnumsBecomeDescriptions) {
  const core::CodexUpstreamHosts hosts;
  models::Provider card;
  card.id = "p";
  card.settings_config =
      *json::parse(R"({"base_url":"https://relay.example/v1","apiFormat":"openai_chat"})");
  CodexRewriteContext ctx;
  ctx.app = models::AppType::Codex;
  ctx.hosts = &hosts;
  ctx.provider = &card;
  ctx.route = codex_route(ctx.app, "/v1/responses", card, false, false);
  ctx.upstream_url = "https://relay.example/v1/chat/completions";
  for (std::string_view model : {"gemini-2.5-pro", "gpt-5"}) {
    json::Value body = *json::parse(fmt::format(
        R"({{"model":"{}","input":[{{"role":"user","content":"hi"}}],
            "tools":[{{"type":"function","name":"f","parameters":{{"type":"object",
              "properties":{{"n":{{"type":"integer","enum":[1,2]}}}}}}}}]}})",
        model));
    ASSERT_TRUE(convert_codex_request(body, ctx)) << model;
    const json::Value& n = body["tools"][0]["function"]["parameters"]["properties"]["n"];
    EXPECT_EQ(n.contains("enum"), model == "gpt-5") << n;
    if (model != "gpt-5") {
      EXPECT_EQ(n["description"], "Allowed values: 1, 2");
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
