// Claude Code on a Chat Completions provider, end to end on loopback: the real server, a
// scripted Chat upstream, whole and streamed Anthropic answers with their usage rows; the Chat
// body written from the tool's text against the tree road; and the Bedrock optimisers on an
// Anthropic-format provider.

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "converters/anthropic_event_checker.hpp"
#include "converters/chat_answer_row.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/settings_keys.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/chat_to_anthropic_doc.hpp"
#include "proxy/forwarder/claude_conversion.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/model_mapper.hpp"
#include "server_fixture.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"metadata":{"user_id":"u"},"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

class ConvertedRoadTest : public ProxyServerTest {
 protected:
  void use_chat_upstream(const std::string& base_url) {
    json::Value env = json::Value::object();
    env["ANTHROPIC_BASE_URL"] = base_url;
    env["ANTHROPIC_API_KEY"] = "sk-chat-key-0123456789";
    json::Value settings = json::Value::object();
    settings["env"] = std::move(env);
    settings["api_format"] = "openai_chat";
    set_provider(std::move(settings));
  }

  std::string last_body() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  void keep_body(const MockRequest& req) {
    std::lock_guard lock(mu_);
    last_body_ = req.body;
  }

  std::mutex mu_;
  std::string last_body_;
};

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

TEST_F(ConvertedRoadTest, WholeChatAnswerComesBackAsOneAnthropicMessageWithOneRowPerAnswer) {
  std::atomic<int> served{0};
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    keep_body(req);
    const int n = ++served;
    co_await write_all(
        s,
        json_answer(fmt::format(
            R"({{"id":"chatcmpl-{}","object":"chat.completion","model":"deepseek-chat","choices":[{{"index":0,"message":{{"role":"assistant","content":"hello"}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":11,"completion_tokens":4}}}})",
            n)));
  });
  use_chat_upstream(upstream.url(""));
  const auto port = start();
  const HeaderList session = {{"x-claude-code-session-id", "sess-1"}};
  Reply first = http_call(port, "POST", "/v1/messages", std::string(kRequest), session);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(
      first.body,
      R"({"id":"chatcmpl-1","type":"message","role":"assistant","content":[{"type":"text","text":"hello"}],"model":"claude-sonnet-4","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":11,"output_tokens":4}})");
  EXPECT_EQ(first.header("content-type"), "application/json");

  const std::string head = upstream.last_head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /v1/chat/completions HTTP/1.1");
  EXPECT_NE(head.find("authorization: Bearer sk-chat-key-0123456789"), std::string::npos) << head;
  auto sent = json::parse(last_body());
  ASSERT_TRUE(sent) << last_body();
  EXPECT_EQ(json::dump_compact((*sent)["messages"]), R"([{"content":"hi","role":"user"}])");
  EXPECT_EQ((*sent)["model"], "claude-sonnet-4");

  // The same answer again in the same session is a second answer, not a repeat of the first.
  Reply second = http_call(port, "POST", "/v1/messages", std::string(kRequest), session);
  ASSERT_EQ(second.status, 200u) << second.body;
  auto rows = wait_rows(2);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, 200);
    EXPECT_EQ(row.input, 11);
    EXPECT_EQ(row.output, 4);
    EXPECT_EQ(row.model, "deepseek-chat");
  }
}

std::string claude_code_request() {
  return tallowby::testing::read_file(std::filesystem::path(tallowby::testing::source_dir()) /
                                      "tests/proxy/converters/fixtures/claude_code_request.json");
}

// The Chat body is written from the tool's text unless debug logging is on, which prints the
// converted tree and so takes the tree road: every shape reaches the upstream with the same
// request line, headers and bytes either way, and each answer leaves its row.
TEST_F(ConvertedRoadTest, TextRoadAndTreeRoadSendTheUpstreamTheSameRequest) {
  std::vector<MockRequest> seen;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      seen.push_back(req);
      n = seen.size();
    }
    co_await write_all(s, small_chat_answer(req, n));
  });
  use_chat_upstream(upstream.url(""));
  const auto port = start();
  const std::string shapes[] = {
      std::string(kRequest),
      std::string(kStreamRequest),
      claude_code_request(),
      R"({"model":"claude-opus-4-7[1m]","max_tokens":9,"system":"s","tools":[{"name":"f",)"
      R"("input_schema":{"type":"object"}}],"messages":[{"role":"assistant","content":[)"
      R"({"type":"thinking","thinking":"t","signature":"sig"},{"type":"tool_use","id":"c1",)"
      R"("name":"f","input":{"b":2,"a":1}}]},{"role":"user","content":[{"type":"tool_result",)"
      R"("tool_use_id":"c1","content":"ok"}]}]})",
  };
  const log::Level level = log::max_level();
  const HeaderList session = {{"x-claude-code-session-id", "sess-1"}};
  int answered = 0;
  for (const std::string& shape : shapes) {
    for (const log::Level road : {log::Level::Info, log::Level::Debug}) {
      log::set_max_level(road);
      Reply r = http_call(port, "POST", "/v1/messages", shape, session);
      log::set_max_level(level);
      ASSERT_EQ(r.status, 200u) << r.body;
      ++answered;
    }
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen.size(), 2 * std::size(shapes));
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    SCOPED_TRACE(shapes[i / 2].substr(0, 80));
    EXPECT_EQ(seen[i].head, seen[i + 1].head);
    EXPECT_EQ(seen[i].body, seen[i + 1].body);
  }
  EXPECT_EQ(wait_rows(static_cast<std::size_t>(answered)).size(),
            static_cast<std::size_t>(answered));
}

// A Claude Code request is routed on its head; every road but the Chat text road reads the
// whole request again. What leaves for the upstream carries the tool's conversation, system
// prompt and tools, in the provider's own format.
TEST_F(ConvertedRoadTest, EveryOtherFormatGetsTheWholeRequestBack) {
  std::vector<MockRequest> seen;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    {
      std::lock_guard lock(mu_);
      seen.push_back(req);
    }
    co_await write_all(s, json_answer(R"({"id":"seen"})"));
  });
  const std::string request = claude_code_request();
  const json::Value sent = json::parse(request).value();
  struct Case {
    std::optional<std::string> api_format;
    const char* messages;  // where the conversation goes
    const char* tools;
  };
  const Case cases[] = {
      {std::nullopt, "messages", "tools"},
      {"openai_responses", "input", "tools"},
      {"gemini_native", "contents", "tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api_format.value_or("anthropic"));
    use_upstream(upstream.url(""), "sk-test-key-0123456789", c.api_format);
    const auto port = start();
    (void)http_call(port, "POST", "/v1/messages", request,
                    {{"x-claude-code-session-id", "sess-1"}});
    std::lock_guard lock(mu_);
    ASSERT_FALSE(seen.empty());
    const json::Value body = json::parse(seen.back().body).value();
    ASSERT_TRUE(body.contains(c.messages)) << seen.back().body.substr(0, 200);
    EXPECT_FALSE(body[c.messages].empty());
    EXPECT_TRUE(body.contains(c.tools));
    if (!c.api_format) {
      for (const char* key : {"messages", "system", "tools", "metadata", "max_tokens"}) {
        EXPECT_TRUE(json::equal(body[key], sent[key])) << key;
      }
    }
  }
}

TEST_F(ConvertedRoadTest, StreamedChatAnswerComesBackAsAnthropicEventsWithItsUsageRow) {
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    keep_body(req);
    const std::string body =
        "data: {\"id\":\"chatcmpl-9\",\"model\":\"kimi-k2\",\"choices\":[{\"index\":0,"
        "\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
        "data: {\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}"
        "\n\n"
        "data: {\"id\":\"chatcmpl-9\",\"choices\":[{\"index\":0,\"delta\":{},"
        "\"finish_reason\":\"stop\"}]}\n\n"
        "data: {\"id\":\"chatcmpl-9\",\"choices\":[],\"usage\":{\"prompt_tokens\":21,"
        "\"completion_tokens\":7}}\n\n"
        "data: [DONE]\n\n";
    co_await write_all(s,
                       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n");
    // Cut inside an event, so the conversion sees partial lines.
    for (std::string_view part :
         {std::string_view(body).substr(0, 57), std::string_view(body).substr(57)}) {
      co_await write_all(s, fmt::format("{:x}\r\n{}\r\n", part.size(), part));
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    co_await write_all(s, "0\r\n\r\n");
  });
  use_chat_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kStreamRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  std::vector<json::Value> events;
  const auto fault = converters::testing::check_anthropic_events(split_events(r.body), &events);
  EXPECT_EQ(fault, "") << r.body;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["message"]["model"], "claude-sonnet-4");
  EXPECT_NE(r.body.find(R"({"type":"text_delta","text":"Hel"})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("usage":{"input_tokens":21,"output_tokens":7})"), std::string::npos)
      << r.body;

  auto sent = json::parse(last_body());
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::dump_compact((*sent)["stream_options"]), R"({"include_usage":true})");
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 21);
  EXPECT_EQ(rows[0].output, 7);
  EXPECT_EQ(rows[0].model, "kimi-k2");
}

TEST_F(ConvertedRoadTest, UnlabelledEventStreamForAWholeAnswerIsGatheredIntoOneMessage) {
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    const std::string body =
        "data: {\"id\":\"chatcmpl-5\",\"model\":\"glm-5\",\"choices\":[{\"delta\":"
        "{\"content\":\"gath\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"ered\"},\"finish_reason\":\"stop\"}],"
        "\"usage\":{\"prompt_tokens\":8,\"completion_tokens\":2}}\n\n"
        "data: [DONE]\n\n";
    co_await write_all(
        s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  use_chat_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"id":"chatcmpl-5","type":"message","role":"assistant","content":[{"type":"text","text":"gathered"}],"model":"claude-sonnet-4","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":8,"output_tokens":2}})");
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].model, "glm-5");
}

TEST_F(ConvertedRoadTest, UnreadableChatAnswerFailsWithItsDiagnosisAndNoContent) {
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    const std::string body = "<html>secret page</html>";
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  use_chat_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kRequest));
  EXPECT_EQ(r.status, 422u) << r.body;
  EXPECT_NE(r.body.find("Failed to parse upstream response: "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("(content-type: text/html; content-encoding: <none>; body-bytes: 24; "
                        "body-kind: html; content omitted)"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
}

TEST_F(ConvertedRoadTest, BedrockProviderBodyCarriesThinkingBetaFlagsAndCacheBreakpoints) {
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    keep_body(req);
    co_await write_all(
        s,
        json_answer(
            R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"));
  });
  json::Value env = json::Value::object();
  env["ANTHROPIC_BASE_URL"] = upstream.url("");
  env["ANTHROPIC_API_KEY"] = "sk-bedrock-0123456789";
  env["CLAUDE_CODE_USE_BEDROCK"] = "1";
  set_provider(json::Value{{"env", std::move(env)}});
  ASSERT_TRUE(database::dao::set_optimizer_config(db(), models::OptimizerConfig{.enabled = true}));
  const auto port = start();
  Reply r = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"claude-sonnet-4","max_tokens":8000,"system":"be brief","tools":[{"name":"t","input_schema":{"type":"object"}}],"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto sent = json::parse(last_body());
  ASSERT_TRUE(sent) << last_body();
  EXPECT_EQ(json::dump_compact((*sent)["thinking"]), R"({"budget_tokens":7999,"type":"enabled"})");
  EXPECT_EQ(json::dump_compact((*sent)["anthropic_beta"]),
            R"(["interleaved-thinking-2025-05-14"])");
  EXPECT_EQ(json::dump_compact((*sent)["system"]),
            R"([{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}])");
  EXPECT_EQ((*sent)["tools"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_EQ((*sent)["messages"][0]["content"][0]["cache_control"]["type"], "ephemeral");
}

}  // namespace
}  // namespace tallowby::proxy::testing

namespace tallowby::proxy::handlers {
namespace {

TEST(ConvertedAnswer, BodyDiagnosisAndStreamChoice) {
  struct Case {
    std::string body;
    const char* kind;
  } cases[] = {
      {"\xEF\xBB\xBF \n\t", "empty"},
      {"\xEF\xBB\xBF\n data: {}", "sse"},
      {": ping", "sse"},
      {"\n\n<!DOCTYPE HTML><p>", "html"},
      {"{\"a\"\x01}", "binary-or-encoded"},
      {"[1] \xFF", "binary-or-encoded"},
      {"[1]", "json-like"},
      {"plain words", "text"},
      // C1 controls (U+0080 to U+009F, two bytes in UTF-8) count like the C0 ones.
      {"{\"a\":\"\xC2\x80\"}", "binary-or-encoded"},
      {"plain \xC2\x85words", "binary-or-encoded"},
      {"plain words\xC2\x9F", "binary-or-encoded"},
      {"{\"a\":\"\xC2\xA0\xC3\xA9\"}", "json-like"},
      {"plain \x7F", "binary-or-encoded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnose_body({}, c.body),
              fmt::format("(content-type: <none>; content-encoding: <none>; body-bytes: {}; "
                          "body-kind: {}; content omitted)",
                          c.body.size(), c.kind))
        << c.body;
  }
  EXPECT_EQ(diagnose_body({{"Content-Type", "text/plain"}, {"content-encoding", "gz\x01"}}, "x"),
            "(content-type: text/plain; content-encoding: <none>; body-bytes: 1; body-kind: "
            "text; content omitted)");

  const HeaderList upstream = {{"Transfer-Encoding", "chunked"}, {"set-cookie", "a=1"},
                               {"Connection", "close"},           {"content-length", "9"},
                               {"Set-Cookie", "b=2"},             {"x-request-id", "r"}};
  EXPECT_EQ(upstream_response_head(upstream),
            (HeaderList{{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"x-request-id", "r"}}));

  EXPECT_TRUE(should_stream_answer(true, false, "openai_chat"));
  EXPECT_FALSE(should_stream_answer(false, true, "openai_chat"));
  EXPECT_FALSE(should_stream_answer(false, true, "openai_responses"));
  EXPECT_TRUE(should_stream_answer(false, true, "gemini_native"));
  EXPECT_FALSE(should_stream_answer(false, false, "gemini_native"));
}

class HoldBlockStopTest : public testing::RuntimeTest {
 protected:
  // `chunks`, then `error` when given, then the end.
  static ByteStream chunks_then(std::vector<std::string> chunks,
                                std::optional<std::string> error) {
    auto next = std::make_shared<std::size_t>(0);
    return [chunks = std::move(chunks), error = std::move(error),
            next]() -> awaitable<std::optional<BodyItem>> {
      if (*next < chunks.size()) {
        co_return BodyItem(chunks[(*next)++]);
      }
      if (error && (*next)++ == chunks.size()) {
        co_return BodyItem(std::unexpected(*error));
      }
      co_return std::nullopt;
    };
  }

  // The items the stage hands out over `chunks` (then `error`, when given).
  std::vector<BodyItem> held_over(std::vector<std::string> chunks,
                                  std::optional<std::string> error) {
    ByteStream out = hold_block_stop_events(chunks_then(std::move(chunks), std::move(error)));
    std::vector<BodyItem> items;
    run([&]() -> awaitable<void> {
      while (auto item = co_await out()) {
        items.push_back(std::move(*item));
        if (!items.back()) {
          break;
        }
      }
    }());
    return items;
  }
};

TEST_F(HoldBlockStopTest, BlockStopGoesOutOnlyWithWhatFollowsIt) {
  const std::string start = "event: content_block_start\ndata: {\"index\":0}\n\n";
  const std::string delta = "event: content_block_delta\ndata: {\"index\":0}\n\n";
  const std::string stop =
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  const std::string end = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const auto chunks = [](std::vector<BodyItem> items) {
    std::vector<std::string> out;
    for (auto& i : items) {
      out.push_back(i ? *i : "error: " + i.error());
    }
    return out;
  };
  // Whole: nothing to hold, the chunk passes as it came.
  EXPECT_EQ(chunks(held_over({start + delta + stop + end}, std::nullopt)),
            std::vector<std::string>{start + delta + stop + end});
  // In pieces: the stop waits for the next chunk and leaves in front of it.
  EXPECT_EQ(chunks(held_over({start, delta, stop, end}, std::nullopt)),
            (std::vector<std::string>{start, delta, stop + end}));
  EXPECT_EQ(chunks(held_over({start + delta + stop, stop, end}, std::nullopt)),
            (std::vector<std::string>{start + delta, stop + stop + end}));
  // Released at the end, and before an error.
  EXPECT_EQ(chunks(held_over({start, stop}, std::nullopt)),
            (std::vector<std::string>{start, stop}));
  EXPECT_EQ(chunks(held_over({start, stop}, "reset")),
            (std::vector<std::string>{start, stop, "error: reset"}));
}

// The Chat road's layers each tell whether their next pull ends the stream at once (the server
// then sends the end with the last events): never while more is to come, and once the last
// events are out (but for a completion hook, which runs at the end).
TEST_F(HoldBlockStopTest, EndOfTheChatRoadIsKnownOnlyWhenNothingFollows) {
  const std::string text = R"(data: {"id":"c1","model":"m","choices":[{"index":0,"delta":)"
                           R"({"content":"Hi there"}}]})"
                           "\n\n";
  const std::string tool =
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t1",)"
      R"("function":{"name":"Read","arguments":"{\"a\":1}"}}]}}]})"
      "\n\n";
  const std::string finish =
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
      "\n\n";
  const std::string usage =
      R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"
      "\n\n";
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::string> error;  // the upstream fails after its pieces
    bool hook = false;
    bool end_known = true;  // the end is known once the last events are out
  };
  const Case cases[] = {
      {"whole", {text + tool + finish + usage + done}, std::nullopt},
      {"event by event", {text, tool, finish, usage, done}, std::nullopt},
      {"the finish with [DONE]", {text + tool, finish + usage + done}, std::nullopt},
      {"[DONE] cut in two", {text + tool + finish + usage + "data: [DO", "NE]\n\n"}, std::nullopt},
      {"no [DONE]", {text, tool + finish + usage}, std::nullopt},
      {"a failing upstream", {text, tool}, "reset"},
      {"a completion hook", {text + tool + finish + usage + done}, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<bool()> chat_ends;
    ByteStream chat =
        chat_to_anthropic_byte_stream(chunks_then(c.pieces, c.error), std::nullopt, &chat_ends);
    MonitorConfig cfg;
    cfg.client_model = "claude-sonnet-4";
    if (c.hook) {
      cfg.hook = []() -> awaitable<void> { co_return; };
    }
    ByteStream held = hold_block_stop_events(std::move(chat), chat_ends, &cfg.inner_ends_next);
    std::function<bool()> ends;
    ByteStream out = monitor_sse_stream(std::move(held), std::move(cfg), &ends);
    std::string events;
    bool said_end = false;  // what the test said after the last item
    run([&]() -> awaitable<void> {
      while (auto item = co_await out()) {
        if (!*item) {
          break;
        }
        events += **item;
        said_end = ends();
        if (said_end) {
          EXPECT_FALSE(co_await out()) << "more came after " << events;
          break;
        }
      }
    }());
    EXPECT_EQ(said_end, c.end_known);
    EXPECT_NE(events.find("event: message_start"), std::string::npos);
  }
}

TEST(ConvertedAnswer, UsageRecordNeedsACount) {
  ResponseContext ctx;
  ctx.request_model = "claude-sonnet-4";
  ctx.upstream_model = "mapped-model";
  auto parse = [](std::string_view text) { return *json::parse(text); };
  EXPECT_FALSE(build_response_usage_record(
      ctx, parse(R"({"id":"m","model":"x","usage":{"input_tokens":0,"output_tokens":0}})"), 200,
      false));
  auto one = build_response_usage_record(
      ctx, parse(R"({"id":"m","model":"","usage":{"input_tokens":0,"output_tokens":1}})"), 200,
      false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->model, "mapped-model");
  EXPECT_EQ(one->usage.message_id, "m");
  auto named = build_response_usage_record(
      ctx, parse(R"({"model":"up","usage":{"input_tokens":3,"output_tokens":0}})"), 200, false);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->model, "up");
}

// The Chat writer's answer gives the job the tree of its row members would give: the counts
// (a cache count 0 is left out of the row), an empty id or model, no count at all.
TEST(ConvertedAnswer, ChatAnswerJobIsTheJobOfItsRow) {
  const char* const answers[] = {
      R"({"id":"chatcmpl-1","model":"deepseek-chat","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5}})",
      R"({"id":"","model":"","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":30,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":20},"prompt_cache_miss_tokens":10}})",
      R"({"model":"m","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":0,"completion_tokens":0,"cache_creation_input_tokens":7}})",
      R"({"id":"x","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":0,"completion_tokens":0}})",
      R"({"id":"x","model":"m","choices":[{"message":{"content":"hi"}}]})",
  };
  ResponseContext ctx;
  ctx.request_model = "claude-sonnet-4";
  ctx.app_id = "claude";
  ctx.provider_id = "p";
  for (const bool mapped : {false, true}) {
    ctx.upstream_model = mapped ? std::optional<std::string>("mapped-model") : std::nullopt;
    for (const char* text : answers) {
      SCOPED_TRACE(::testing::Message() << text << (mapped ? " (mapped)" : ""));
      auto doc = json::Document::parse(text);
      ASSERT_TRUE(doc);
      auto answer = converters::chat_answer_to_anthropic_text(doc->root(), std::nullopt);
      ASSERT_TRUE(answer);
      const auto typed = chat_answer_usage_record(ctx, *answer, 200);
      const auto tree =
          build_response_usage_record(ctx, converters::chat_answer_row(*answer), 200, false);
      ASSERT_EQ(typed.has_value(), tree.has_value());
      if (!tree) {
        continue;
      }
      EXPECT_EQ(typed->usage, tree->usage);
      EXPECT_EQ(typed->model, tree->model);
      EXPECT_EQ(typed->pricing_request_model, tree->pricing_request_model);
      EXPECT_EQ(typed->request_model, tree->request_model);
      EXPECT_EQ(typed->provider_id, tree->provider_id);
      EXPECT_EQ(typed->app_type, tree->app_type);
      EXPECT_EQ(typed->status_code, tree->status_code);
      EXPECT_EQ(typed->is_streaming, tree->is_streaming);
      EXPECT_EQ(typed->first_token_ms, tree->first_token_ms);
      EXPECT_EQ(typed->session_id, tree->session_id);
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::handlers

namespace tallowby::proxy::forwarder {
namespace {

// The Chat body written from the tool's text against the tree road: prepare_claude_body with the
// client's text gives the bytes finalize_upstream_body's tree dumps to, or leaves the tree road
// to run; the everyday Claude Code requests must take the text road.
json::Value text_road_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

models::Provider chat_provider(std::string_view base_url, std::string_view extra_env = "",
                               std::optional<std::string> cache_key = std::nullopt) {
  models::Provider p;
  p.id = "p";
  p.name = "Relay";
  p.settings_config = text_road_json(fmt::format(
      R"({{"api_format":"openai_chat","env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"k"{}}}}})",
      base_url, extra_env));
  if (cache_key) {
    p.meta.emplace();
    p.meta->prompt_cache_key = std::move(cache_key);
  }
  return p;
}

struct Roads {
  std::string tree;  // finalize_upstream_body's text of the tree road's conversion
  std::string tree_endpoint;
  std::optional<std::string> text;  // the text road's payload, when it answered
  std::string text_endpoint;
  // The text road left the members the attempt reads afterwards as the mapping made them.
  bool body_left = false;
};

// Both roads over the same request, each after the model mapping and the 1M-marker strip the
// attempt runs before the conversion.
Roads run_both(const std::string& request, const models::Provider& provider) {
  Roads r;
  const auto mapped = [&] {
    return strip_local_1m_marker(map_request_model(text_road_json(request), provider).body);
  };
  const std::optional<std::string> session = "sess-1";
  json::Value tree = mapped();
  auto converted = forwarder::prepare_claude_body(tree, provider, "openai_chat", "/v1/messages?beta=true",
                                       session);
  EXPECT_TRUE(converted.has_value());
  if (converted) {
    r.tree = json::dump_compact(forwarder::finalize_upstream_body(std::move(tree)));
    r.tree_endpoint = converted->endpoint;
  }
  json::Value body = mapped();
  const json::Value before = body;
  forwarder::ChatTextRoad road{request, {}};
  auto written = forwarder::prepare_claude_body(body, provider, "openai_chat", "/v1/messages?beta=true",
                                     session, nullptr, {}, &road);
  EXPECT_TRUE(written.has_value());
  if (written && !road.payload.empty()) {
    EXPECT_TRUE(written->converted);
    r.text = std::move(road.payload);
    r.text_endpoint = written->endpoint;
    // An added adaptive thinking is the only edit the conversion step makes to them.
    json::Value expected = json::Value::object();
    for (const char* key : {"model", "thinking", "output_config", "stream"}) {
      if (before.contains(key)) {
        expected[key] = before[key];
      } else if (std::string_view(key) == "thinking" && body.contains(key)) {
        expected[key] = body[key];
      }
    }
    r.body_left = json::equal(body, expected);
  } else if (written) {
    r.text_endpoint = written->endpoint;
    EXPECT_EQ(json::dump_compact(forwarder::finalize_upstream_body(std::move(body))), r.tree);
  }
  // The same from the request's head alone, as the intake hands it on: the same payload, or
  // the body made whole again for the tree road.
  json::Value head = mapped();
  for (std::string_view key : forwarder::kHeadLeavesOut) {
    json::remove_member(head, key);
  }
  forwarder::ChatTextRoad head_road{request, {}, true};
  auto from_head = forwarder::prepare_claude_body(head, provider, "openai_chat",
                                                  "/v1/messages?beta=true", session, nullptr, {},
                                                  &head_road);
  EXPECT_TRUE(from_head.has_value());
  if (from_head) {
    EXPECT_EQ(from_head->endpoint, r.tree_endpoint);
    EXPECT_EQ(head_road.payload.empty(), !r.text.has_value());
    if (r.text) {
      EXPECT_EQ(head_road.payload, *r.text);
      EXPECT_TRUE(json::equal(head, body));
    } else {
      EXPECT_EQ(json::dump_compact(forwarder::finalize_upstream_body(std::move(head))), r.tree);
    }
  }
  return r;
}

TEST(WholeRequest, TheHeadsEditsStandInTheTextsTreeWhereTheyWould) {
  struct Case {
    const char* name;
    const char* text;
    const char* head;  // the head as the steps left it
    const char* whole;  // what the same steps make of the text's tree
  };
  const Case cases[] = {
      {"an untouched head",
       R"({"model":"m","system":"s","max_tokens":5,"messages":[1],"tools":[],"stream":true})",
       R"({"model":"m","max_tokens":5,"stream":true})",
       R"({"model":"m","system":"s","max_tokens":5,"messages":[1],"tools":[],"stream":true})"},
      {"a mapped model stays in its place, an added member goes last",
       R"({"messages":[],"model":"a","metadata":{"user_id":"u"}})",
       R"({"model":"b","metadata":{"user_id":"u"},"thinking":{"type":"adaptive"}})",
       R"({"messages":[],"model":"b","metadata":{"user_id":"u"},"thinking":{"type":"adaptive"}})"},
      {"a removed member stays out",
       R"({"model":"a","output_config":{"effort":"high"},"tools":[{"name":"t"}]})",
       R"({"model":"a"})", R"({"model":"a","tools":[{"name":"t"}]})"},
      {"a repeated key of the text", R"({"model":"a","messages":[1],"messages":[2]})",
       R"({"model":"a"})", R"({"model":"a","messages":[2]})"},
      {"a text that is no object", R"([1,2])", R"({})", R"([1,2])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = forwarder::whole_request(c.text, text_road_json(c.head));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(json::dump_compact(*whole), json::dump_compact(text_road_json(c.whole)));
  }
  EXPECT_FALSE(forwarder::whole_request(R"({"model":)", json::Value::object()).has_value());
}


TEST(ChatTextRoad, WritesTheTreeRoadsUpstreamBytesOrLeavesTheRequestToIt) {
  struct Case {
    const char* name;
    std::string request;
    bool text_road;  // the text road answers, unless the mapped model is a reasoning model
  };
  const Case cases[] = {
      {"Claude Code's request", testing::claude_code_request(), true},
      {"a plain request with its metadata and effort",
       R"({"model":"claude-sonnet-4","max_tokens":64,"metadata":{"user_id":"u"},
           "output_config":{"effort":"high"},"thinking":{"type":"enabled","budget_tokens":9},
           "messages":[{"role":"user","content":"hi"}]})",
       true},
      {"a stream with tools, tool calls and results",
       R"({"model":"claude-opus-4-7[1m]","stream":true,"system":[{"type":"text","text":"s"}],
           "tools":[{"name":"Read","description":"d","input_schema":{"type":"object",
           "properties":{"path":{"type":"string","format":"uri"}},"required":["path"]}}],
           "tool_choice":{"type":"auto"},"messages":[{"role":"user","content":"hi"},
           {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"},
           {"type":"tool_use","id":"c1","name":"Read","input":{"z":1,"a":"p"}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1",
           "content":[{"type":"text","text":"r"}]},{"type":"text","text":"next"}]}]})",
       true},
      {"a model that takes adaptive thinking by default, without thinking",
       R"({"model":"claude-opus-4-7","max_tokens":5,"messages":[{"role":"user","content":"x"}]})",
       true},
      {"no model", R"({"max_tokens":5,"messages":[]})", true},
      {"a model that is not a string", R"({"model":5,"messages":[]})", false},
      {"a private member the upstream filter would remove",
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":{"_x":1}})", false},
      {"a private member in a tool's input (a payload the filter keeps)",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c",
           "name":"f","input":{"_k":1}}]}]})",
       true},
      {"a reasoning model unless mapped", R"({"model":"o3","messages":[]})", true},
      {"a private member with a model that takes adaptive thinking",
       R"({"model":"claude-opus-4-7[1m]","stream":true,"output_config":{"effort":"max"},
           "messages":[{"role":"user","content":{"_x":1}}]})",
       false},
      {"escapes in keys and texts",
       R"({"mod\u0065l":"m\u00e9","messages":[{"role":"user","content":[{"type":"text",
           "text":"a\u0000b\ud83d\ude00"}]}],"temperature":0.30000000000000004})",
       true},
  };
  const models::Provider providers[] = {
      chat_provider("https://llm.example.com/v1"),
      chat_provider("https://api.deepseek.com", R"(,"ANTHROPIC_DEFAULT_SONNET_MODEL":"deepseek-chat",
                    "ANTHROPIC_DEFAULT_OPUS_MODEL":"deepseek-reasoner[1m]")"),
      chat_provider("https://api.moonshot.cn/v1", R"(,"ANTHROPIC_MODEL":"kimi-k2")", "key-1"),
      chat_provider("https://llm.example.com/v1", R"(,"ANTHROPIC_DEFAULT_OPUS_MODEL":"gpt-5")"),
  };
  for (const Case& c : cases) {
    for (const models::Provider& provider : providers) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(provider.settings_config.dump());
      const Roads r = run_both(c.request, provider);
      EXPECT_EQ(r.text_endpoint, r.tree_endpoint);
      if (r.text) {
        EXPECT_EQ(*r.text, r.tree);
        EXPECT_TRUE(r.body_left);
      }
      const json::Value mapped = map_request_model(text_road_json(c.request), provider).body;
      const std::string* model = json::find_string(mapped, "model");
      const bool reasoning = model != nullptr && converters::is_reasoning_model(*model);
      EXPECT_EQ(r.text.has_value(), c.text_road && !reasoning);
    }
  }
}

TEST(ClaudeConversionTarget, SessionKeyComesFromTheCallerExceptForCopilot) {
  models::Provider plain;
  plain.id = "p";
  plain.settings_config = json::Value{{"env", {{"ANTHROPIC_BASE_URL", "https://api.example.com"}}}};
  models::Provider copilot;
  copilot.settings_config =
      json::Value{{"env", {{"ANTHROPIC_BASE_URL", "https://api.githubcopilot.com"}}}};
  struct Case {
    const models::Provider* provider;
    const char* request;
    std::optional<std::string> caller;
    std::optional<std::string> key;
  } cases[] = {
      {&plain, R"({"metadata":{"session_id":"meta"}})", " caller ", "caller"},
      {&plain, R"({"metadata":{"session_id":"meta"}})", std::nullopt, std::nullopt},
      {&copilot, R"({"metadata":{"user_id":"user_x_session_abc","session_id":"meta"}})", "caller",
       "abc"},
      {&copilot, R"({"metadata":{"user_id":"no marker","session_id":"meta"}})", "caller", "meta"},
      {&copilot, R"({"metadata":{"session_id":""}})", "caller", std::nullopt},
      {&copilot, R"({})", "caller", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.request);
    ASSERT_TRUE(parsed);
    auto target = claude_transform_target(*c.provider, *parsed, c.caller);
    EXPECT_EQ(target.session_key, c.key) << c.request;
    EXPECT_EQ(target.chat.copilot, c.provider == &copilot);
  }
  auto target = claude_transform_target(plain, json::Value::object(), std::nullopt);
  EXPECT_EQ(target.chat.base_url_texts, std::vector<std::string>{"https://api.example.com"});
  EXPECT_EQ(target.chat.policy.base_url, "https://api.example.com");
}

// The card's base URL texts in the order the vendor checks read them, whatever shape the settings
// have; a "baseUrl" naming Copilot's API marks the card as Copilot's.
TEST(ClaudeConversionTarget, BaseUrlTextsComeFromEverySettingsShape) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* settings;
    Texts texts;
    bool copilot;
  } cases[] = {
      {R"({"apiEndpoint":"d","baseURL":"c","base_url":"b","env":{"ANTHROPIC_BASE_URL":"a"}})",
       {"a", "b", "c", "d"},
       false},
      {R"({"env":["a"],"base_url":"b"})", {"b"}, false},
      {R"({"env":{"ANTHROPIC_BASE_URL":7},"baseURL":"c","apiEndpoint":null})", {"c"}, false},
      {R"({"env":"ANTHROPIC_BASE_URL"})", {}, false},
      {R"(["https://a"])", {}, false},
      {R"("https://a")", {}, false},
      {R"({"env":{"anthropic_base_url":"a"},"Base_url":"b"})", {}, false},
      {R"({"baseUrl":"https://api.githubcopilot.com/x"})", {}, true},
      {R"({"baseUrl":["https://api.githubcopilot.com"]})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    models::Provider p;
    auto settings = json::parse(c.settings);
    ASSERT_TRUE(settings);
    p.settings_config = std::move(*settings);
    auto target = claude_transform_target(p, json::Value::object(), std::nullopt);
    EXPECT_EQ(target.chat.base_url_texts, c.texts);
    EXPECT_EQ(target.chat.copilot, c.copilot);
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder

namespace tallowby::proxy::testing {
namespace {

class ConvertedHookTest : public RuntimeTest {
 protected:
  // Runs the converted road without a database; true when the final-answer hook ran.
  bool answer_runs_hook(std::string body, bool stream) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    UpstreamResponse r;
    r.status = 200;
    r.headers = {{"content-type", stream ? "text/event-stream" : "application/json"}};
    r.body.buffered = std::move(body);
    r.completion_hook = [ran]() -> awaitable<void> {
      ++*ran;
      co_return;
    };
    ResponseContext ctx;
    ctx.app_id = "claude";
    ctx.request_model = "claude-sonnet-4";
    auto out = run(handlers::respond_converted(std::move(r), ctx, ResponseServices{},
                                               {"openai_chat", stream, false, {}}, nullptr));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
    if (out && stream) {
      run([&]() -> awaitable<void> {
        auto& s = std::get<ByteStream>(out->body);
        while (auto item = co_await s()) {
          EXPECT_TRUE(item->has_value());
        }
      }());
    }
    EXPECT_LE(ran->load(), 1);
    return ran->load() == 1;
  }
};

TEST_F(ConvertedHookTest, FinalAnswerHookRunsOnlyForACompleteTextAnswer) {
  EXPECT_TRUE(answer_runs_hook(
      R"({"id":"c","choices":[{"message":{"role":"assistant","content":"done"},"finish_reason":"stop"}]})",
      false));
  EXPECT_FALSE(answer_runs_hook(
      R"({"id":"c","choices":[{"message":{"role":"assistant","content":"x","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
      false));
  // A clean stop that still carries a tool call is not a final answer.
  EXPECT_FALSE(answer_runs_hook(
      R"({"id":"c","choices":[{"message":{"role":"assistant","content":"x","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})",
      false));
  EXPECT_TRUE(answer_runs_hook(
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"done\"}}]}\n\n"
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n",
      true));
  EXPECT_FALSE(answer_runs_hook(
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t\","
      "\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: [DONE]\n\n",
      true));
}

}  // namespace
}  // namespace tallowby::proxy::testing
