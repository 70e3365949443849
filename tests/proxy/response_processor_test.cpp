/*
 * Runs upstream answers through the response processor and looks at both ends: what the client
 * receives and which usage row lands in the database. Scripted or in-memory bodies enter by
 * process, which drives the coroutine, or go straight to the SSE monitor with a collector
 * attached. Streams must be drained or dropped before their usage is complete, and rows are then
 * polled for, since a detached task writes them. The later tests compare fast paths with slower
 * reference ones: typed against tree events, bytes patched in place against parsed rewrites, and a
 * plain reader against the general one.
 */
#include "proxy/response_processor.hpp"

#include <map>
#include <random>
#include <thread>

#include "compression.hpp"
#include "database/database.hpp"
#include "eventually.hpp"
#include "proxy/body_budget.hpp"
#include "proxy/http_client.hpp"
#include "proxy/sse.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy {
namespace {

using namespace std::chrono_literals;

// One piece of a scripted body and the wait before it.
struct Step {
  std::chrono::milliseconds delay;
  std::string bytes;
};

// A body that yields each step after its delay.
ByteStream scripted(std::vector<Step> steps) {
  auto state = std::make_shared<std::pair<std::vector<Step>, std::size_t>>(std::move(steps), 0);
  return [state]() -> awaitable<std::optional<BodyItem>> {
    auto& [list, next] = *state;
    if (next >= list.size()) {
      co_return std::nullopt;
    }
    // The step is copied into the coroutine's frame and the index moves on before the sleep, so
    // nothing refers to the list across the wait, and a read given up during it does not come
    // back.
    Step s = list[next++];
    if (s.delay.count() > 0) {
      co_await testing::sleep_for(s.delay);
    }
    co_return BodyItem(std::move(s.bytes));
  };
}

using testing::gzip;

// Gives each test an empty in-memory database, services that point at it, and a context whose
// request model is "claude-client", the name expected in rewritten answers.
class ResponseProcessorTest : public testing::RuntimeTest {
 protected:
  ResponseProcessorTest() : db_(*database::Database::open_in_memory()) {
    // A plain pointer: the database is declared before the services and so outlives them.
    services_.db = &db_;
    services_.usage_logging_enabled = [] { return std::optional<bool>(true); };
    // Both ceilings are cut to one second so that a body that falls silent ends a test quickly.
    // Scripted delays are chosen around this value.
    services_.stream_silence_ceiling = 1s;
    services_.body_read_ceiling = 1s;
    ctx_.provider_id = "p1";
    ctx_.app_id = "claude";
    ctx_.request_model = "claude-client";
    ctx_.log_tag = "Claude";
  }

  // Every item of a body until its end or error; the error text ends the list as "ERR:...".
  std::vector<std::string> drain(ByteStream s) {
    // The stream is a parameter and not a capture, because parameters live in the coroutine's
    // frame while captures would live in the temporary lambda.
    return run([](ByteStream s) -> awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      // Two layers are told apart: an empty optional is the regular end, an item without a value
      // is a read error, after which nothing more is read.
      while (auto item = co_await s()) {
        if (!item->has_value()) {
          out.push_back("ERR:" + item->error());
          break;
        }
        out.push_back(**item);
      }
      co_return out;
    }(std::move(s)));
  }

  ProxyResult<ClientResponse> process(UpstreamResponse r, bool client_stream) {
    return run(process_upstream_response(std::move(r), ctx_, services_, usage::kAnthropicUsage,
                                         nullptr, client_stream));
  }

  std::vector<std::pair<std::string, std::int64_t>> read_rows() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto guard = *db_.lock_conn();
    // Puts a row into one string, model/input tokens/streaming flag/first-token time, such as
    // "upstream-m/12/1/35". The ifnull is needed because joining with NULL in SQL would make the
    // whole string NULL.
    auto stmt = *guard->prepare(
        "SELECT model || '/' || input_tokens || '/' || is_streaming || '/' || "
        "ifnull(first_token_ms, 'none'), status_code FROM proxy_request_logs");
    (void)stmt.for_each(
        [&](const database::Row& r) { out.emplace_back(std::string(r.text(0)), r.int64(1)); });
    return out;
  }
  // Waits for the detached usage writer, letting the connection go between two looks.
  std::vector<std::pair<std::string, std::int64_t>> logged_rows(std::size_t want) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    (void)tallowby::testing::eventually([&] {
      out = read_rows();
      return out.size() >= want;
    });
    return out;
  }

  database::Database db_;
  ResponseServices services_;
  ResponseContext ctx_;
};

// An event-stream content type leads to a stream even if the client did not ask for one. The
// client's wish is enough with status 200 but not with 429 or 500, whose bodies are given whole.
TEST_F(ResponseProcessorTest, PathChoice) {
  struct Case {
    bool client_stream;
    std::uint16_t status;
    HeaderList headers;
    bool streamed;
  } cases[] = {
      {true, 200, {}, true},
      {true, 429, {{"content-type", "application/json"}}, false},
      {false, 200, {{"content-type", "text/event-stream; charset=utf-8"}}, true},
      {true, 500, {}, false},
      {false, 200, {}, false},
  };
  for (const auto& c : cases) {
    UpstreamResponse r{c.status, c.headers, {.buffered = "{}"}, std::nullopt};
    auto out = process(std::move(r), c.client_stream);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::holds_alternative<ByteStream>(out->body), c.streamed) << c.status;
    if (auto* s = std::get_if<ByteStream>(&out->body)) {
      // Reads the stream to its end instead of dropping it halfway.
      drain(std::move(*s));
    }
  }
}

// The answer is given without a coroutine unless a body is still to be read or a completion hook
// may have to run; when it is, it is the coroutine's answer.
TEST_F(ResponseProcessorTest, AnswerWithoutWaiting) {
  const std::string body =
      R"({"id":"m","type":"message","model":"upstream-model","content":[],)"
      R"("usage":{"input_tokens":3,"output_tokens":2}})";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string content_type;
    bool in_memory;  // else a stream
    bool hook;
    bool now;
  };
  // A stream answer can be handed over at once because its bytes are read later. A complete body
  // still on its way, or a hook on a successful answer, needs the coroutine; the hook on the 500
  // does not hold the answer back.
  const Case cases[] = {
      {"complete body in memory", 200, "application/json", true, false, true},
      {"complete body still to read", 200, "application/json", false, false, false},
      {"event stream", 200, "text/event-stream", false, false, true},
      {"a hook that may run", 200, "application/json", true, true, false},
      {"a failed answer runs no hook", 500, "application/json", true, true, true},
  };
  // Makes a new response per call, as the immediate way and the coroutine each use one up. The
  // content-length is included so that the comparison covers the headers too.
  const auto response = [&](const Case& c) {
    UpstreamResponse r;
    r.status = c.status;
    r.headers = {{"content-type", c.content_type}, {"content-length", std::to_string(body.size())}};
    if (c.in_memory) {
      r.body.buffered = body;
    } else {
      r.body.stream = scripted({{0ms, body}});
    }
    if (c.hook) {
      r.completion_hook = []() -> awaitable<void> { co_return; };
    }
    return r;
  };
  // Status, headers and body text of an answer.
  const auto shown = [&](ProxyResult<ClientResponse> out) {
    if (!out) {
      return out.error().display();
    }
    std::string text = std::to_string(out->status);
    for (const Header& h : out->headers) {
      text += "|" + h.name + ":" + h.value;
    }
    text += "|";
    if (auto* s = std::get_if<ByteStream>(&out->body)) {
      for (const std::string& piece : drain(std::move(*s))) {
        text += piece;
      }
    } else {
      text += std::get<std::string>(out->body);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamResponse r = response(c);
    ConnectionGuard guard;
    auto now = upstream_response_now(r, ctx_, services_, usage::kAnthropicUsage, guard, false);
    ASSERT_EQ(now.has_value(), c.now);
    // Made for the refused rows as well, but compared only where an immediate answer exists.
    const std::string through = shown(process(response(c), false));
    if (now) {
      EXPECT_EQ(shown(std::move(*now)), through);
    } else {
      // A refusal must leave the response intact, stream and hook included, because the coroutine
      // is then to work on it.
      EXPECT_EQ(static_cast<bool>(r.body.stream), !c.in_memory);
      EXPECT_EQ(r.completion_hook.has_value(), c.hook);
    }
  }
}

TEST_F(ResponseProcessorTest, StreamTimeOutsAndTheSilenceCeiling) {
  // The event comes 0.5 s after the limit, so the error is the sole item and the late data is not
  // delivered.
  auto first_byte = monitor_sse_stream(scripted({{1500ms, "data: x\n\n"}}),
                                       {.log_tag = "t", .first_byte_timeout_s = 1});
  EXPECT_EQ(drain(std::move(first_byte)), (std::vector<std::string>{"ERR:流式响应首字节超时"}));

  // Tool time-outs off: the ceiling still ends a stream that went silent.
  auto silent = monitor_sse_stream(scripted({{0ms, "data: a\n\n"}, {1500ms, "data: b\n\n"}}),
                                   {.log_tag = "t", .ceiling_s = 1});
  EXPECT_EQ(drain(std::move(silent)),
            (std::vector<std::string>{"data: a\n\n", "ERR:流式响应静默期超时"}));

  // The pauses add up to 1.2 s, more than the limit, but each is 0.6 s. The stream passes because
  // the idle clock starts again with each chunk.
  auto steady = monitor_sse_stream(scripted({{0ms, "a"}, {600ms, "b"}, {600ms, "c"}}),
                                   {.log_tag = "t", .idle_timeout_s = 1});
  EXPECT_EQ(drain(std::move(steady)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ResponseProcessorTest, StreamedAnswerGetsTheClientModelAndLeavesAUsageRow) {
  // The delta names a model of its own, "x", and ends its lines with CR LF. Both must come out
  // unchanged, since the rewriting stops after message_start.
  const std::string rest =
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"},"model":"x"})"
      "\r\n\r\nevent: message_delta\ndata: "
      R"({"type":"message_delta","usage":{"output_tokens":7}})"
      "\n\n";
  UpstreamResponse r;
  r.status = 200;
  // The length is wrong once the model name is replaced, so the header must not reach the client.
  r.headers = {{"content-type", "text/event-stream"}, {"content-length", "999"}};
  // The first chunk ends ten bytes into the next event, at "event: con". The monitor has to
  // rewrite the finished event and still pass on the started one in the same piece.
  r.body.stream = scripted(
      {{0ms,
        "event: message_start\r\ndata: "
        R"({"type":"message_start","message":{"id":"msg_1","model":"upstream-m","usage":{"input_tokens":12}}})"
        "\r\n\r\n" +
            rest.substr(0, 10)},
       {0ms, rest.substr(10)}});
  auto out = process(std::move(r), true);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(header_value(out->headers, "content-length"));
  std::string joined;
  const auto parts = drain(std::get<ByteStream>(std::move(out->body)));
  // Each upstream chunk leaves as one piece, the rewritten one too (one write each).
  EXPECT_EQ(parts.size(), 2u);
  for (auto& part : parts) {
    joined += part;
  }
  // The rewritten event comes out with plain LF line ends, while the events behind it keep the
  // bytes they came with.
  EXPECT_EQ(
      joined,
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"msg_1","model":"claude-client","usage":{"input_tokens":12}}})"
      "\n\n" +
          rest);
  auto rows = logged_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  // The row names the model the upstream reported, not the one written back for the client.
  EXPECT_TRUE(rows[0].first.starts_with("upstream-m/12/1/")) << rows[0].first;
  EXPECT_NE(rows[0].first.substr(rows[0].first.rfind('/') + 1), "none");
}

// The first-token time waits for an event with content: events of other types (told by their
// last "type", as the parser keeps it) and empty deltas do not set it.
TEST_F(ResponseProcessorTest, FirstTokenWaitsForAnEventWithContent) {
  // Puts the given event behind a run of events that must not set the first-token time, so a time
  // in the row can come only from that event. The model name tells the streams' rows apart.
  auto stream_of = [](std::string_view model, std::string_view last) {
    std::string text =
        "data: {\"type\":\"message_start\",\"message\":{\"model\":\"" + std::string(model) +
        "\",\"usage\":{\"input_tokens\":3}}}\n\n";
    // Several of these repeat a member, and the last one counts: "text":"x" followed by "text":""
    // is empty. Null, an empty string, an empty array and an empty object are no content, nor is a
    // delta or block that is not an object.
    for (std::string_view data : std::initializer_list<std::string_view>{
             R"({"type":"ping"})",
          R"({"type":"content_block_start","content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_start","content_block":{"type":"tool_use"},)"
          R"("content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_start","content_block":{"type":"thinking","type":7,"text":null}})",
          R"({"type":"content_block_start","content_block":"tool_use"})",
          R"({"type":"content_block_start"})",
          R"({"type":"response.in_progress","response":{"output":[{"type":"message"}]}})",
          R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
          R"({"type":"content_block_delta","delta":"text"})",
          R"({"type":"content_block_delta","delta":{"text":"x"},"delta":{"text":null}})",
          R"({"type":"content_block_delta","delta":{"text":"x","thinking":[],"text":""}})",
          R"({"type":"content_block_delta","delta":{"partial_json":{},"thinking":""}})",
          R"({"type":"content_block_delta","delta":{"text":"x"},"type":7})",
          R"({"type":"content_block_delta","type":"message_delta","delta":{"text":"hi"}})",
          R"({"type":7,"delta":{"text":"not an event type"}})", last,
          R"({"type":"message_delta","usage":{"output_tokens":2}})"}) {
      text += "data: " + std::string(data) + "\n\n";
    }
    UpstreamResponse r;
    r.status = 200;
    r.headers = {{"content-type", "text/event-stream"}};
    r.body.stream = scripted({{0ms, text}});
    return r;
  };
  // Apart from m-none, each last event carries content. The number 0 counts, unlike null or an
  // empty string, and a tool block counts by its type even without text. m-first and m-block-last
  // depend on the later of two equal names being used.
  const std::pair<const char*, const char*> streams[] = {
      {"m-none", R"({"type":"message_stop"})"},
      {"m-first",
       R"({"type":"message_delta","type":"content_block_delta","delta":{"text":"x"}})"},
      {"m-thinking", R"({"type":"content_block_delta","delta":{"text":"","thinking":"t"}})"},
      {"m-args", R"({"type":"content_block_delta","delta":{"partial_json":["x"]}})"},
      {"m-count", R"({"type":"content_block_delta","delta":{"text":0}})"},
      {"m-tool", R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t"}})"},
      {"m-block-text", R"({"content_block":{"text":"hi","type":"text"},"type":"content_block_start"})"},
      {"m-block-last",
       R"({"type":"content_block_start","content_block":{"type":"text"},)"
       R"("content_block":{"type":"server_tool_use"}})"},
      {"m-block-count", R"({"type":"content_block_start","content_block":{"text":0}})"},
  };
  for (auto [model, last] : streams) {
    auto out = process(stream_of(model, last), true);
    ASSERT_TRUE(out.has_value());
    (void)drain(std::get<ByteStream>(std::move(out->body)));
  }
  auto rows = logged_rows(std::size(streams));
  ASSERT_EQ(rows.size(), std::size(streams));
  // The rows are written by detached tasks and may come in any order, so they are looked up by
  // model, the part before the first slash.
  std::map<std::string, std::string> first_token;
  for (const auto& [row, status] : rows) {
    first_token[row.substr(0, row.find('/'))] = row.substr(row.rfind('/') + 1);
  }
  EXPECT_EQ(first_token["m-none"], "none");
  for (auto [model, last] : streams) {
    if (model != std::string_view("m-none")) {
      EXPECT_NE(first_token[model], "none") << model;
      // Looking up a missing model creates an empty string, which differs from "none" and would
      // pass the check above.
      EXPECT_FALSE(first_token[model].empty()) << model;
    }
  }
}

TEST_F(ResponseProcessorTest, CompleteGzipAnswerIsDecodedRewrittenAndLogged) {
  const std::string body =
      R"({"id":"msg_2","model":"upstream-m","stop_reason":"end_turn","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":5,"output_tokens":1}})";
  bool hook_ran = false;
  UpstreamResponse r;
  r.status = 200;
  // Three of the four headers describe the body or the connection as it came from the upstream.
  // After decoding and rewriting they no longer hold, so the content type alone is left.
  r.headers = {{"content-type", "application/json"},
               {"content-encoding", "gzip"},
               {"content-length", "1"},
               {"connection", "keep-alive"}};
  r.body.buffered = gzip(body);
  // The hook writes to a local by reference; that works because process returns after the
  // coroutine has finished.
  r.completion_hook = [&hook_ran]() -> awaitable<void> {
    hook_ran = true;
    co_return;
  };
  auto out = process(std::move(r), false);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(out->headers, (HeaderList{{"content-type", "application/json"}}));
  const auto& text = std::get<std::string>(out->body);
  EXPECT_NE(text.find(R"("model":"claude-client")"), std::string::npos) << text;
  auto rows = logged_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  // The usage is read from the decoded body, under the upstream's model name. A complete answer
  // has streaming flag 0 and no first-token time.
  EXPECT_EQ(rows[0].first, "upstream-m/5/0/none");
}

// The model in the row comes from the error body, and the tokens are 0. The body goes out as it
// came, with "m-err" still in it rather than the client's model.
TEST_F(ResponseProcessorTest, ErrorStatusIsLoggedWithZeroUsageAndPassedOn) {
  UpstreamResponse r{500,
                     {{"content-type", "application/json"}},
                     {.buffered = R"({"model":"m-err","error":{"type":"x"}})"},
                     std::nullopt};
  auto out = process(std::move(r), false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 500);
  EXPECT_EQ(std::get<std::string>(out->body), R"({"model":"m-err","error":{"type":"x"}})");
  auto rows = logged_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::int64_t>{"m-err/0/0/none", 500}));
}

TEST_F(ResponseProcessorTest, CompleteBodyLimits) {
  // Failover off and a body that never comes: the ceiling turns it into a time-out.
  UpstreamResponse slow{200, {{"content-type", "application/json"}}, {}, std::nullopt};
  // The closing brace comes after 3 s, well past the 1 s ceiling. The first byte arriving at once
  // does not save the body.
  slow.body.stream = scripted({{0ms, "{"}, {3000ms, "}"}});
  auto timed_out = process(std::move(slow), false);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().display(),
            "超时: 响应体读取超时: 1s（上游发完响应头后 body 未到达）");

  // With 60 of 64 bytes reserved, 4 are left, too few for the 12-byte body (ten blanks and "{}").
  // Once the reservation is released the same body fits.
  BodyBudget budget(64);
  services_.budget = &budget;
  auto held = budget.try_reserve(60);
  UpstreamResponse big{200,
                       {{"content-type", "application/json"}},
                       {.buffered = std::string(10, ' ') + "{}"},
                       std::nullopt};
  auto refused = process(std::move(big), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_body_budget_error(refused.error()));
  held.reset();
  UpstreamResponse fits{200,
                        {{"content-type", "application/json"}},
                        {.buffered = std::string(10, ' ') + "{}"},
                        std::nullopt};
  auto ok = process(std::move(fits), false);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(budget.in_use(), 12u);  // held by the answer until it is written
  // The answer owns its share of the budget through hold, so the bytes are given back when hold is
  // released, not when process returns.
  ok->hold.reset();
  EXPECT_EQ(budget.in_use(), 0u);

  // The compressed body is small; it is the decoded text that passes the limit by one byte. So the
  // limit has to be applied to the output of the decoder.
  UpstreamResponse bomb{200,
                        {{"content-encoding", "gzip"}},
                        {.buffered = gzip(std::string(kBodyReadLimit + 1, 'a'))},
                        std::nullopt};
  // Without this the 64-byte budget would still apply, and the case is about the size limit.
  services_.budget = nullptr;
  auto too_large = process(std::move(bomb), false);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().display(), "上游响应体超过大小上限: 134217728 字节");
}

TEST_F(ResponseProcessorTest, HandlerUsageTaskHonoursTheLoggingSetting) {
  usage::UsageJob job;
  job.app_type = "codex";
  job.provider_id = "p9";
  job.model = "m";
  job.usage.message_id = "msg";
  job.usage.input_tokens = 3;
  job.status_code = 200;
  // Each row is written by a task of its own; the rows are read once every task has ended.
  std::atomic<int> ended{0};
  services_.spawn = [&](awaitable<void> task) {
    // The task is passed as a parameter so that the coroutine's frame owns it. The counter is a
    // reference to a local, which is why the test waits for the tasks before it goes on, and it
    // rises only after the row's task has finished.
    rt_.spawn([](awaitable<void> t, std::atomic<int>& n) -> awaitable<void> {
      co_await std::move(t);
      ++n;
    }(std::move(task), ended));
  };
  services_.usage_logging_enabled = [] { return std::optional<bool>(false); };
  log_proxy_usage(services_, job);
  services_.usage_logging_enabled = [] { return std::optional<bool>(); };  // busy: counts as on
  log_proxy_usage(services_, job);
  log_proxy_usage(services_, job);  // same message: one row
  ASSERT_TRUE(tallowby::testing::eventually([&] { return ended.load() >= 2; }));
  auto guard = *db_.lock_conn();
  auto stmt = *guard->prepare("SELECT request_id FROM proxy_request_logs");
  std::vector<std::string> ids;
  (void)stmt.for_each([&](const database::Row& r) { ids.emplace_back(r.text(0)); });
  // The row's id is made of the app type, the provider and the message id, so the second call for
  // "msg" falls on the same row. The call made with logging switched off adds none.
  EXPECT_EQ(ids, std::vector<std::string>{"session:codex:p9:msg"});
}

// The pooled client's stream through the monitor: the tool reads part of the answer and goes
// away; the upstream transfer is abandoned and the usage seen so far still makes one row.
TEST_F(ResponseProcessorTest, AbandonedStreamStillLeavesItsUsageRow) {
  testing::MockUpstream up(
      rt_, [](testing::tcp::socket& s, const testing::MockRequest&) -> awaitable<void> {
        co_await testing::write_all(
            s,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
            "event: message_start\ndata: "
            R"({"type":"message_start","message":{"id":"msg_9","model":"up","usage":{"input_tokens":4}}})"
            "\n\n");
        // Up to 200 pings 20 ms apart keep the upstream talking for about 4 s, so the transfer is
        // still under way when the reader leaves.
        for (int i = 0; i < 200; ++i) {
          co_await testing::sleep_for(20ms);
          co_await testing::write_all(s, "event: ping\ndata: {\"type\":\"ping\"}\n\n");
        }
      });
  HttpClient client(rt_);
  auto sent = run(client.send({.method = "POST", .url = up.url()}));
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  auto out = process(std::move(*sent), true);
  ASSERT_TRUE(out.has_value());
  auto body = std::get<ByteStream>(std::move(out->body));
  // One read is enough to get message_start, which brings the input tokens and has the model to
  // rewrite.
  auto first = run(body());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_NE((*first)->find(R"("model":"claude-client")"), std::string::npos) << **first;
  body = nullptr;  // the tool closed the connection
  auto rows = logged_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  // Just the input count had arrived by then, and it must not be lost with the stream.
  EXPECT_TRUE(rows[0].first.starts_with("up/4/1/")) << rows[0].first;
}

// The monitor reads each event as it completes, whatever the cut of the chunks: the bytes go out
// as they came (or with the client's model written back), and the usage events it keeps give the
// usage that the stream's events parsed whole give (decoded, an ill-formed byte included).
TEST_F(ResponseProcessorTest, StreamUsageDoesNotDependOnHowTheStreamIsCut) {
  struct Event {
    std::string name;  // empty: no event line
    std::string data;
  };
  struct Case {
    const usage::UsageParserTable* table;
    std::vector<Event> events;
    std::optional<std::string> client_model;
  };
  // The 300 chunks name "usage" in their text and as a null member but bring no counts; these come
  // in the chunk behind them. That is more than the collector keeps, so its dropping is tested as
  // well.
  std::vector<Event> chat;
  for (int i = 0; i < 300; ++i) {
    chat.push_back({"", fmt::format(R"({{"id":"c{}","model":"m","choices":[{{"index":0,"delta":)"
                                    R"({{"content":"\"usage\" {}"}}}}],"usage":null}})",
                                    i % 3, i)});
  }
  chat.push_back(
      {"", R"({"id":"c9","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})"});
  chat.push_back({"", "[DONE]"});
  // Some deltas hold a usage word inside quoted text, so a plain search finds words that are no
  // members. The last Responses event contains the byte 0xFF, which is not valid UTF-8.
  const Case cases[] = {
      {&usage::kAnthropicUsage,
       {{"message_start",
         R"({"type":"message_start","message":{"id":"msg_1","model":"up","content":[],"usage":{"input_tokens":12,"cache_read_input_tokens":3}}})"},
        {"ping", R"({"type":"ping"})"},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a \"message_delta\" é"}})"},
        {"message_delta",
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"},
        {"message_stop", R"({"type":"message_stop"})"}},
       "claude-client"},
      {&usage::kResponsesUsage,
       {{"response.created",
         R"({"type":"response.created","response":{"id":"r1","model":"gpt","output":[],"usage":null}})"},
        {"response.output_text.delta",
         R"({"type":"response.output_text.delta","item_id":"m1","delta":"x \"usage\" y"})"},
        {"response.completed",
         "{\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"model\":\"gpt\","
         "\"output\":[{"
         "\"type\":\"message\",\"content\":[{\"type\":\"output_text\",\"text\":\"x "
         "\xff\"}]}],\"usage\":"
         "{\"input_tokens\":20,\"output_tokens\":5,\"input_tokens_details\":{\"cached_tokens\":4}}}"
         "}"}},
       std::nullopt},
      {&usage::kChatCompletionsUsage, chat, std::nullopt},
      {&usage::kGeminiUsage,
       {{"", R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}],"modelVersion":"g1"})"},
        {"",
         R"({"candidates":[],"modelVersion":"g1","responseId":"q","usageMetadata":{"promptTokenCount":6,"totalTokenCount":9}})"}},
       std::nullopt},
  };
  // A fixed seed repeats the same draws in each run with the same library, so a failing round can
  // be run again.
  std::mt19937 rng(11);
  // Every kind of line end, and LF alone (chunks then read from the usage words' matches).
  for (const bool lf_only : {false, true}) {
    for (const Case& c : cases) {
      // The stream's text, with every kind of line end, a comment and data cut over two lines;
      // the events the collector is to keep are those naming a usage word, parsed whole.
      std::string stream;
      std::vector<std::size_t> event_ends;
      usage::Events expected;
      for (std::size_t i = 0; i < c.events.size(); ++i) {
        const Event& e = c.events[i];
        // Line ends go round by event: LF for the first, CR LF for the second, a lone CR for the
        // third, then LF again.
        const char* eol = lf_only || i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r";
        if (i == 1) {
          stream += fmt::format(": keep-alive{}", eol);
        }
        if (!e.name.empty()) {
          stream += fmt::format("event: {}{}", e.name, eol);
        }
        // Events at even positions are cut behind their first comma, which in this data lies
        // between members. Joining data lines puts a newline there, and JSON takes that as white
        // space. The second line has no blank after the colon, which the format also allows.
        const std::size_t comma = i % 2 == 0 ? e.data.find(',') : std::string::npos;
        if (comma == std::string::npos) {
          stream += fmt::format("data: {}{}", e.data, eol);
        } else {
          stream += fmt::format("data: {}{}data:{}{}", e.data.substr(0, comma + 1), eol,
                                e.data.substr(comma + 1), eol);
        }
        stream += eol;
        // The offset just behind the blank line that closes the event, used further down for cuts
        // at event borders.
        event_ends.push_back(stream.size());
        // Read as the buffer decodes it (an ill-formed byte becomes U+FFFD).
        if (c.table->is_usage_event(e.data) && e.data != "[DONE]") {
          expected.push_back(*json::parse(sse_decode(e.data)));
        }
      }
      if (expected.size() > 288) {  // the collector keeps the first 32 and the last 256
        // With 301 events, for example, the erased range is 32 up to 45: 13 events go and 288
        // stay.
        expected.erase(expected.begin() + 32, expected.end() - 256);
      }
      // Compares what is worked out from the events, the usage and the model, rather than the
      // events themselves.
      const auto usage_of = [&](const usage::Events& events) {
        return std::pair{c.table->parse_stream_usage(events),
                         c.table->resolve_stream_model(events, "fallback")};
      };
      // Each cut with the words tested event by event, and searched once per chunk.
      bool per_chunk = false;
      // `in_memory`: the stream as a body that came whole with the head (one piece).
      const auto run_cut = [&](const std::vector<std::string>& pieces, bool in_memory = false) {
        // Shared with the callback that the collector stores, so it stays valid however long the
        // collector lives.
        auto kept = std::make_shared<usage::Events>();
        MonitorConfig cfg;
        cfg.client_model = c.client_model;
        cfg.collector = start_stream_usage_collector(
            ctx_, services_, c.table->is_usage_event,
            [kept](usage::Events events, std::optional<std::uint64_t>, std::optional<std::string>) {
              *kept = events;
            },
            per_chunk ? c.table->find_usage_word : nullptr);
        std::vector<Step> steps;
        for (const auto& p : pieces) {
          steps.push_back({0ms, p});
        }
        UpstreamBody body;
        if (in_memory) {
          // Takes the first piece alone, so callers that set in_memory must pass the stream as one
          // piece.
          body.buffered = pieces.front();
        } else {
          body.stream = scripted(std::move(steps));
        }
        std::string out;
        for (auto& part : drain(monitor_sse_body(std::move(body), std::move(cfg)))) {
          out += part;
        }
        return std::pair{out, usage_of(*kept)};
      };
      const auto whole = run_cut({stream});
      EXPECT_EQ(run_cut({stream}, true), whole) << c.table->app_name << " in memory";
      EXPECT_EQ(whole.second, usage_of(expected)) << c.table->app_name;
      // Makes sure that usage was found at all; otherwise two empty results would count as equal.
      ASSERT_TRUE(whole.second.first) << c.table->app_name;
      if (!c.client_model) {
        EXPECT_EQ(whole.first, stream);
      }
      std::vector<std::string> bytes;
      // One byte at a time puts a chunk border inside each line end, name, escape and multi-byte
      // character that has more than one byte.
      for (char ch : stream) {
        bytes.emplace_back(1, ch);
      }
      EXPECT_EQ(run_cut(bytes), whole) << c.table->app_name << " byte by byte";
      for (int round = 0; round < 40; ++round) {
        // Even rounds test the words event by event and odd ones search per chunk. The uncut
        // stream is run once more at the first odd round, since the reference was made the other
        // way.
        per_chunk = round % 2 == 1;
        if (round == 1) {
          EXPECT_EQ(run_cut({stream}), whole) << c.table->app_name << " searched per chunk";
        }
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < stream.size();) {
          // The last piece may be shorter than drawn, as substr stops at the end of the text; the
          // position then lies past the end and the loop stops.
          const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
          pieces.push_back(stream.substr(at, n));
          at += n;
        }
        EXPECT_EQ(run_cut(pieces), whole) << c.table->app_name << " round " << round;
        // Cut where events end, as a converter hands them out.
        std::vector<std::string> events;
        for (std::size_t e = 0, at = 0; e < event_ends.size();) {
          // Takes one to four whole events per piece. With ends at 10, 25 and 40 and a first draw
          // of 2, e becomes 2 and the piece is bytes 0 to 25; the next one starts at 25.
          e = std::min(event_ends.size(),
                       e + std::uniform_int_distribution<std::size_t>(1, 4)(rng));
          events.push_back(stream.substr(at, event_ends[e - 1] - at));
          at = event_ends[e - 1];
        }
        EXPECT_EQ(run_cut(events), whole) << c.table->app_name << " events, round " << round;
      }
    }
  }
}

// The collector that keeps Anthropic events typed gives the usage parse_anthropic_usage reads
// from the trees the other keeps, with the same bytes out: events of every odd kind, more than
// the collector keeps (so which are dropped counts), with and without the model written back,
// the stream whole and in random pieces.
TEST_F(ResponseProcessorTest, TypedAnthropicCollectorMatchesTheTreeCollector) {
  std::mt19937 rng(3);
  // The odd kinds include usage that is null or a string, a count written as 1e1, a repeated usage
  // member, an empty message id, and event names that occur only inside text or as a member name.
  const std::vector<std::string> pool = {
      R"({"type":"message_start","message":{"id":"msg_1","model":"up","content":[],"usage":{"input_tokens":40,"cache_read_input_tokens":3,"cache_creation_input_tokens":2,"cache_creation":{"ephemeral_1h_input_tokens":1}}}})",
      R"({"type":"message_start","message":{"id":"","model":"other","usage":null}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a \"message_delta\" é"}})",
      R"({"type":"ping"})",
      R"({"type":"error","error":{"type":"overloaded_error","message":"\"message_start\""}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})",
      R"({"type":"message_delta","usage":{"input_tokens":30,"output_tokens":9,"cache_read_input_tokens":5}})",
      R"({"type":"message_delta","usage":{"input_tokens":30,"output_tokens":9,"cache_creation_input_tokens":6}})",
      R"({"type":"message_delta","usage":{"input_tokens":50,"cache_read_input_tokens":1}})",
      R"({"type":"message_delta", "usage":{"input_tokens":1e1}})",
      R"({"type":"message_delta","usage":{"output_tokens":3},"usage":{"output_tokens":4}})",
      R"({"type":"message_delta","message_start":1,"usage":"none"})",
  };
  for (int round = 0; round < 13; ++round) {
    std::string stream;
    // Rounds 0 to 3 have 8 events, few enough to be kept whole. Rounds 4 to 12 have 404 to 412,
    // more than the 288 a collector keeps.
    const int n = round < 4 ? 8 : 400 + round;
    for (int i = 0; i < n; ++i) {
      const auto& data =
          i == 0 ? pool[0]
                 : pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
      // The last round: the starts that set the counts lie among the events dropped.
      const bool dropped_start = i >= 40 && i < 100;
      stream += fmt::format(
          "event: e\ndata: {}\n\n",
          round < 12 || i == 0 ? data
          : dropped_start
              ? R"({"type":"message_start","message":{"usage":{"input_tokens":1000,"cache_read_input_tokens":77}}})"
              : R"({"type":"message_delta","usage":{"output_tokens":2}})");
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 700)(rng);
      pieces.push_back(stream.substr(at, len));
      at += len;
    }
    for (const bool rewrite : {false, true}) {
      for (const bool whole : {false, true}) {
        SCOPED_TRACE(fmt::format("round {} rewrite {} whole {}", round, rewrite, whole));
        // Feeds the same stream to the given collector and returns the bytes that came out, so the
        // two collectors can be compared on output as well as on usage.
        const auto run_with = [&](std::shared_ptr<SseUsageCollector> collector) {
          MonitorConfig cfg;
          if (rewrite) {
            cfg.client_model = "want";
          }
          cfg.collector = std::move(collector);
          std::vector<Step> steps;
          for (const auto& p : whole ? std::vector<std::string>{stream} : pieces) {
            steps.push_back({0ms, p});
          }
          UpstreamBody body;
          body.stream = scripted(std::move(steps));
          std::string out;
          for (auto& part : drain(monitor_sse_body(std::move(body), std::move(cfg)))) {
            out += part;
          }
          return out;
        };
        std::optional<usage::TokenUsage> from_trees, from_typed;
        // The flags tell a callback that reported no usage from one that did not run. Both must
        // have run by the time the stream has been drained.
        bool trees_done = false, typed_done = false;
        const std::string trees_out = run_with(start_stream_usage_collector(
            ctx_, services_, usage::kAnthropicUsage.is_usage_event,
            [&](usage::Events events, std::optional<std::uint64_t>, std::optional<std::string>) {
              from_trees = usage::parse_anthropic_usage(events);
              trees_done = true;
            },
            usage::kAnthropicUsage.find_usage_word));
        const std::string typed_out = run_with(start_anthropic_usage_collector(
            ctx_, services_,
            [&](std::optional<usage::TokenUsage> u, std::optional<std::uint64_t>,
                std::optional<std::string>) {
              from_typed = std::move(u);
              typed_done = true;
            }));
        ASSERT_TRUE(trees_done && typed_done);
        EXPECT_EQ(typed_out, trees_out);
        EXPECT_EQ(from_typed, from_trees);
      }
    }
  }
}

// The monitor writes the client's model into the events up to message_start as
// rewrite_stream_model does (the parsed event written back compactly): the compact ones have the
// name's bytes replaced where they lie, the others are rewritten whole. Read with and without a
// collector, the chunk whole and cut byte by byte.
TEST_F(ResponseProcessorTest, StreamModelRewriteGivesTheBytesOfTheParsedRewrite) {
  const std::string_view events[] = {
      R"(event: message_start
data: {"type":"message_start","message":{"id":"m","model":"up","usage":{"input_tokens":12}}})",
      R"(data:{"type":"message_start","model":"up","message":{"model":"up","content":[{"model":"x"}]}})",
      R"(data: {"type":"message_start","message":{"model":"claude-client","n":-5}})",
      R"(data: {"type":"message_start", "message":{"model":"up"}})",
      R"(data: {"type":"message_start","message":{"model":"up","text":"a b"}} )",
      R"(data: {"type":"message_start","message":{"model":"up","n":1.50}})",
      R"(data: {"type":"message_start","message":{"model":"up","n":1E3}})",
      R"(data: {"type":"message_start","message":{"model":"up","n":-0}})",
      R"(data: {"type":"message_start","message":{"model":"up","n":123456789012345678901}})",
      R"(data: {"type":"message_start","message":{"model":"up","t":"\u00e9\/"}})",
      R"(data: {"type":"message_start","message":{"model":"\u0075p","t":true,"f":false}})",
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"up\"}}",
      "data: {\"type\":\"message_start\",\ndata: \"message\":{\"model\":\"up\"}}",
      R"(data: ["message_start","model","up"])",
      R"(data: {"type":"message_start","model":"up")",
  };
  const std::string rest = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  for (std::string_view ev : events) {
    SCOPED_TRACE(ev);
    // The expected text comes from rewrite_stream_model itself, so this test shows agreement
    // between the two ways. What that function writes is pinned with literal texts in
    // ModelNamesAndHeaderSummary.
    const std::string want = rewrite_stream_model(ev, "claude-client") + "\n\n" + rest;
    const std::string stream = std::string(ev) + "\n\n" + rest;
    enum class Cut { Whole, ByteByByte, InMemory };
    for (const bool collecting : {true, false}) {
      for (const Cut cut : {Cut::Whole, Cut::ByteByByte, Cut::InMemory}) {
        MonitorConfig cfg;
        cfg.client_model = "claude-client";
        if (collecting) {
          // With a collector the monitor reads events for their usage as well as for the model;
          // without one it has the model alone to look for. The bytes must not depend on that.
          cfg.collector = start_stream_usage_collector(ctx_, services_, 200, usage::kAnthropicUsage);
        }
        std::vector<Step> steps;
        if (cut == Cut::Whole) {
          steps.push_back({0ms, stream});
        } else {
          for (char ch : stream) {
            steps.push_back({0ms, std::string(1, ch)});
          }
        }
        UpstreamBody body;
        if (cut == Cut::InMemory) {
          body.buffered = stream;
        } else {
          body.stream = scripted(std::move(steps));
        }
        std::string out;
        for (auto& part : drain(monitor_sse_body(std::move(body), std::move(cfg)))) {
          out += part;
        }
        EXPECT_EQ(out, want) << "collecting " << collecting << ", cut " << static_cast<int>(cut);
      }
    }
  }
}

TEST(ResponseHelpers, ModelNamesAndHeaderSummary) {
  // The name is trimmed, and "unknown" in any of the spellings used here counts as no name. The
  // same "m" gives nothing for the codex app, so its answers keep the upstream's name.
  EXPECT_EQ(known_model_name("claude", " m "), "m");
  EXPECT_EQ(known_model_name("claude", " Unknown "), std::nullopt);
  EXPECT_EQ(known_model_name("codex", "m"), std::nullopt);
  // The missing blank after "data:" is kept and so is the closing blank line. In the next case the
  // CR LF becomes LF, because the lines are put together again.
  EXPECT_EQ(rewrite_stream_model("data:{\"model\":\"a\"}\n\n", "b"), "data:{\"model\":\"b\"}\n\n");
  EXPECT_EQ(rewrite_stream_model("event: x\r\ndata: {\"message\":{\"model\":\"a\"}}", "b"),
            "event: x\ndata: {\"message\":{\"model\":\"b\"}}");
  EXPECT_EQ(rewrite_stream_model("data: [DONE]\n\n", "b"), "data: [DONE]\n\n");
  EXPECT_EQ(rewrite_stream_model("data: {\"model\":\"a\"}\n\n", "unknown"),
            "data: {\"model\":\"a\"}\n\n");
  // The summary is sorted by header name and shows a value for two of the three headers; the
  // authorization header is listed by name alone.
  EXPECT_EQ(summarize_headers({{"authorization", "secret"},
                               {"x-ratelimit-remaining", "5"},
                               {"content-type", "text/event-stream"}}),
            "[authorization, content-type=text/event-stream, x-ratelimit-remaining=5]");
  EXPECT_FALSE(is_complete_json_answer(""));
  EXPECT_FALSE(is_complete_json_answer("data: {}"));
}

// The answer's text gets the names the parsed answer would get, its other bytes kept as they
// came; text that is not one JSON object, or already names the model, stays as it is.
TEST(ResponseHelpers, AnswerTextModelRewriteMatchesTheParsedRewrite) {
  const std::string_view bodies[] = {
      R"({"id":"m1","model":"up","content":[{"type":"text","text":"a \"model\": x"}]})",
      R"({ "model" : "up" , "usage" : {"model":"keep"} })",
      R"({"message":{"model":"up","id":"x"},"model":"up"})",
      R"({"message":{"model":"b"}})",
      R"({"model":"b"})",
      R"({"model":7,"message":"up"})",
      R"({"model":"\u00e9t\u00e9"})",
      R"({"data":{"message":{"model":"deep"}}})",
      R"({"model":"up"} trailing)",
      R"({"model":"up")",
      R"(["model","up"])",
      "",
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    std::string text(body);
    // The blanks around the name check that both ways trim it alike. A body that already says "b"
    // then counts as unchanged.
    const bool changed = rewrite_response_model_text(text, " b ");
    auto parsed = json::parse(body);
    // Text that does not parse gives false here, so the text version has to refuse it too, even
    // where a model member comes before the fault, as in the body with trailing text.
    const bool tree_changed = parsed && rewrite_response_model(*parsed, " b ");
    EXPECT_EQ(changed, tree_changed);
    if (!changed) {
      EXPECT_EQ(text, body);
      continue;
    }
    auto reread = json::parse(text);
    ASSERT_TRUE(reread);
    // Compared as parsed values, since the text version keeps the spacing and number spelling that
    // a rewritten tree would lose. The spaced example below checks those bytes directly.
    EXPECT_EQ(*reread, *parsed);
  }
  std::string spaced = R"({ "model" : "up" , "n" : 1.50 })";
  ASSERT_TRUE(rewrite_response_model_text(spaced, "b"));
  EXPECT_EQ(spaced, R"({ "model" : "b" , "n" : 1.50 })");
  std::string kept = R"({"model":"up"})";
  EXPECT_FALSE(rewrite_response_model_text(kept, "unknown"));
}

// The first-token test reads an event's type, delta and content block in one pass when the data
// is in the writers' plain shape: wherever that read takes a text (the writers' frames, the
// edge cases of the first-token table, each of them with any byte changed or cut short), it
// must give what the general reader gives.
TEST(ResponseHelpers, PlainEventTypeReadReadsAsTheGeneralReader) {
  const std::vector<std::string> frames = {
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":"","signature":""}})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"call_1","name":"Read","input":{}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"the \"value\" error\n naïve 模型 path\\x →"}})",
      R"({"type":"content_block_delta","index":12,"delta":{"type":"thinking_delta","thinking":"t"}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null}})",
      R"({"type":"message_stop"})",
      R"({"type":"ping"})",
      R"({"type":"content_block_delta","delta":{"text":"x","thinking":true,"text":""}})",
      R"({"type":"content_block_delta","delta":{"text":0},"delta":{"partial_json":null}})",
      R"({"type":"content_block_start","content_block":{"type":"tool_use"},"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_start","content_block":{"type":"thinking","type":7,"text":null}})",
      R"({"type":"content_block_start","content_block":"tool_use","delta":false})",
      R"({"type":"content_block_delta","type":"message_delta","delta":{"text":"hi"}})",
      R"({"type":7,"delta":{"text":"not an event type"}})",
      R"({"content_block":{"text":"hi","type":"text"},"type":"content_block_start"})",
      R"({"type":"response.output_text.delta","delta":"x"})",
      R"({})",
      R"({"type":"content_block_start","content_block":{"type":"text","text":[]},"index":[]})",
      R"({"type":"content_block_delta","delta":{"text":"x"},"delta":"text"})",
      R"({"type":"content_block_start","content_block":{"type":"tool_use"},"content_block":null})",
  };
  // Bytes that move a text in and out of the plain shape and the grammar.
  const std::string_view telling = " \"\\{}[],:01-.eutfnx/\x01\x7f\xc3\xa9\x80\xff";
  // Counts the texts the plain reader accepted, to show at the end that the comparison had
  // something to compare.
  std::size_t plain_reads = 0;
  const auto same = [&](const std::string& text) {
    EventTypeRead plain;
    // The plain reader may refuse a text, so a refusal proves nothing and is skipped. What counts
    // is that a text it accepts is also accepted by the general reader, with the same three
    // results.
    if (!read_event_type_plain(text, plain)) {
      return;
    }
    ++plain_reads;
    EventTypeRead general;
    ASSERT_TRUE(read_event_type(text, general)) << text;
    EXPECT_EQ(plain.type, general.type) << text;
    EXPECT_EQ(plain.delta_content, general.delta_content) << text;
    EXPECT_EQ(plain.block_content, general.block_content) << text;
  };
  for (const std::string& frame : frames) {
    EventTypeRead e;
    // The unchanged frames must be accepted; if the plain reader refused everything, the
    // comparison alone would still pass.
    EXPECT_TRUE(read_event_type_plain(frame, e)) << "not read in one pass: " << frame;
    same(frame);
    for (std::size_t at = 0; at < frame.size(); ++at) {
      // Tries the frame cut off before this byte, then with the byte replaced by each telling one.
      same(frame.substr(0, at));
      for (const char c : telling) {
        std::string changed = frame;
        changed[at] = c;
        same(changed);
        // The kept front already ends in the new byte, and the frame goes on from the old one, so
        // nothing is lost: for "{}" at position 1 with a blank this gives "{ }".
        same(changed.substr(0, at + 1) + frame.substr(at));  // a byte put in
      }
    }
  }
  // With 23 frames, more than 184 reads must have been compared, so many altered texts were
  // accepted besides the frames themselves.
  EXPECT_GT(plain_reads, frames.size() * 8);
}

}  // namespace
}  // namespace tallowby::proxy
