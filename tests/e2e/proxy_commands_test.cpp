// The local proxy driven over the real program's bridge: started on a port the system picks,
// a proxied request to a loopback mock provider, the status counters, the health probe, the
// refusal of web pages, and the stop.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"

namespace tallowby::e2e {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs the program's local proxy between a test client and a mock provider, and checks what each
// side receives and which usage rows are stored. A test first builds its mock, because the mock's
// port goes into the provider that start_with() saves in the database before the program starts.
// Commands go through call() to the bridge, while proxied requests go straight to the port that
// start_proxy_server reports. Rows are read from the same database file over a separate
// connection.
class ProxyBridge : public ::testing::Test {
 protected:
  // The program over a database that already holds Claude's current provider at the mock.
  void start_with_provider(unsigned short mock_port) {
    // The asserts inside return from this lambda only. start_with() checks for fatal failures
    // after calling it, so a failed seed still stops the start.
    start_with([&](const database::Database& db) {
      models::Provider p;
      p.id = "mock";
      p.name = "Mock";
      p.settings_config = json::Value::object();
      p.settings_config["env"]["ANTHROPIC_BASE_URL"] =
          "http://127.0.0.1:" + std::to_string(mock_port);
      p.settings_config["env"]["ANTHROPIC_AUTH_TOKEN"] = "sk-e2e-0123456789";
      ASSERT_TRUE(database::dao::save_provider(db, models::AppType::Claude, p));
      // Saving a provider and making it the current one are separate writes, and the proxy tests
      // need both.
      ASSERT_TRUE(database::dao::set_current_provider_row(db, models::AppType::Claude, "mock"));
    });
  }
  // The program over a database `seed` filled, the proxy set to a port the system picks.
  void start_with(const std::function<void(const database::Database&)>& seed) {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home);
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    {
      // The inner block ends the life of this Database object before the program starts and opens
      // the same file.
      fs::create_directories(env_.app_dir());
      auto db = database::Database::init(
          {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
      ASSERT_TRUE(db) << db.error().display();
      // The seed returns nothing, so its failures are seen only through GoogleTest; this turns one
      // into an early return here.
      ASSERT_NO_FATAL_FAILURE(seed(*db));
      // Comes after the seed, so nothing a seed writes can replace the port setting.
      ASSERT_TRUE(save_proxy_on_any_port(*db));
    }
    auto b = start_headless(main_, env_, home_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // The rows of the answered requests matching `where`, read on a connection of its own.
  std::int64_t count_usage_rows(std::string_view where) {
    // This function returns a number, so ASSERT macros, which return void, cannot be used; each
    // failure is recorded with EXPECT and gives 0.
    auto conn = database::Connection::open(env_.app_dir() / "tallowby.db");
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) {
      return 0;
    }
    // `where` becomes part of the SQL text, so it has to be a complete condition, such as
    // status_code = 200.
    auto stmt =
        conn->prepare("SELECT count(*) FROM proxy_request_logs WHERE " + std::string(where));
    EXPECT_TRUE(stmt);
    // A failed step counts as no row, so an SQL error also ends in 0.
    if (stmt && stmt->step().value_or(false)) {
      return stmt->row().get_i64(0).value_or(0);
    }
    return 0;
  }
  // The rows of answered requests are written off the request path: waits for `n` of them (or the
  // wait limit) and gives the count found.
  std::int64_t wait_for_usage_rows(std::int64_t n, std::string_view where = "status_code = 200") {
    // Lives outside the lambda so that the last count survives a time-out: if 5 of 6 rows came, 5
    // is returned and the caller's comparison shows it. The wait ends at n or more, so a surplus
    // already written, such as 7, is returned as it is and fails too.
    std::int64_t rows = 0;
    (void)eventually([&] {
      rows = count_usage_rows(where);
      return rows >= n;
    });
    return rows;
  }

  // Destroyed last, as the first member declared, so the program object is gone before its folder.
  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(ProxyBridge, StartServeReportAndStop) {
  // Has to exist before the start, since its port is written into the provider's address.
  MockProvider mock;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(mock.port()));

  auto started = call("start_proxy_server", json::Value::object());
  ASSERT_EQ(started.status, 200) << started.body;
  auto info = json::parse(started.body);
  ASSERT_TRUE(info);
  const auto port = (*info)["port"].get<unsigned short>();
  // The port was left to the system, so the reply must give the one really bound; 0 would be no
  // use to a client.
  ASSERT_NE(port, 0);

  HttpRequest proxied;
  proxied.target = "/v1/messages";
  proxied.body =
      R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  // No key is sent by the client; the only one set up in this test is the token in the saved
  // provider.
  proxied.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"Content-Type", "application/json"}};
  auto answer = http_call(port, proxied);
  EXPECT_EQ(answer.status, 200) << answer.body;
  // Exactly one: the answer came from the mock, and the request was not sent twice.
  EXPECT_EQ(mock.requests(), 1);

  auto status = json::parse(call("get_proxy_status", json::Value::object()).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], true);
  // Bridge commands are not counted, since several have run by now and the total is still the
  // single proxied request.
  EXPECT_EQ((*status)["total_requests"], 1);
  EXPECT_EQ((*status)["success_requests"], 1);

  // The logging switch alone is applied to the running server in place.
  EXPECT_EQ(call("update_global_proxy_config", {{"config",
                                                 {{"proxyEnabled", true},
                                                  {"listenAddress", "127.0.0.1"},
                                                  {"listenPort", port},
                                                  {"enableLogging", false}}}})
                .body,
            "null");
  // The port is unchanged after the update, so clients can keep the address they have.
  EXPECT_EQ((*json::parse(call("get_proxy_status", json::Value::object()).body))["port"], port);
  // Starting the proxy takes over no app by itself. The text is compared whole, so the key order
  // is part of the check.
  EXPECT_EQ(
      call("get_proxy_takeover_status", json::Value::object()).body,
      R"({"claude":false,"codex":false,"gemini":false,"grokbuild":false,"claude-desktop":false,"agy":false})");

  HttpRequest health;
  health.method = "GET";
  health.target = "/health";
  health.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                    {"x-tallowby-loopback-probe", "probe-7"}};
  // The probe value sent in the header must come back unchanged, which lets a caller match the
  // reply to its own probe.
  auto healthy = http_call(port, health);
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.headers["x-tallowby-loopback-probe"], "probe-7");

  // The request is the one that got 200 above with just this header added, so the 403 can come
  // from nothing else.
  proxied.headers.push_back({"Origin", "https://evil.example"});
  EXPECT_EQ(http_call(port, proxied).status, 403);
  // Still one: the refusal happens before anything is sent to the provider.
  EXPECT_EQ(mock.requests(), 1);

  EXPECT_EQ(call("stop_proxy_server", json::Value::object()).body, "null");
  // A second stop is not a silent success; it answers with an error text, here compared with its
  // JSON quotes.
  EXPECT_EQ(call("stop_proxy_server", json::Value::object()).body, "\"代理服务器未运行\"");
}

// Codex's endpoints on a Responses card: JSON and streamed Responses answers for Codex and Grok
// Build, the Chat Completions and image endpoints, one usage row per answer, and the WebSocket
// refusal.
TEST_F(ProxyBridge, CodexCardServesItsEndpointsWithOneUsageRowEach) {
  // Chooses the answer by path first and then by body: the chat and image paths have their own,
  // and what is left is treated as a Responses request, streamed or whole. The head is matched in
  // lower case, hence "post".
  MockProvider mock([](const std::string& head, const std::string& body) {
    // Content-Length is taken from the text itself, so the proxy knows where the answer ends even
    // for an event stream.
    auto answer = [](std::string_view type, const std::string& text) {
      return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
             "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    };
    // Shared by the streamed and the whole answer, so both report 4 + 2 = 6 tokens.
    const std::string usage = R"("usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6})";
    if (head.starts_with("post /v1/chat/completions")) {
      return answer(
          "application/json",
          R"({"id":"c1","object":"chat.completion","model":"gpt-m","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
    }
    if (head.starts_with("post /v1/images/generations")) {
      // This answer has no usage object, yet a row is expected for it like for the others.
      return answer("application/json", R"({"created":1,"data":[{"url":"http://x/y.png"}]})");
    }
    // Matches the exact text without a space after the colon, so it relies on the request body
    // reaching the mock in compact form.
    if (body.find("\"stream\":true") != std::string::npos) {
      return answer(
          "text/event-stream",
          "event: response.completed\ndata: "
          R"({"type":"response.completed","response":{"id":"r2","model":"gpt-m","output":[],)" +
              usage + "}}\n\n");
    }
    return answer("application/json",
                  R"({"id":"r1","object":"response","model":"gpt-m","output":[],)" + usage + "}");
  });
  ASSERT_NO_FATAL_FAILURE(start_with([&](const database::Database& db) {
    // Both apps get a provider with the id "mock", so providers are told apart by app as well as
    // by id. The two prefixes in the cases below need one each.
    for (models::AppType app : {models::AppType::Codex, models::AppType::GrokBuild}) {
      models::Provider p;
      p.id = "mock";
      p.name = "Mock Responses";
      p.settings_config =
          json::Value{{"base_url", "http://127.0.0.1:" + std::to_string(mock.port()) + "/v1"},
                      {"apiKey", "sk-e2e-0123456789"}};
      ASSERT_TRUE(database::dao::save_provider(db, app, p));
      ASSERT_TRUE(database::dao::set_current_provider_row(db, app, "mock"));
    }
  }));
  auto started = call("start_proxy_server", json::Value::object());
  ASSERT_EQ(started.status, 200) << started.body;
  const auto port = (*json::parse(started.body))["port"].get<unsigned short>();

  // Each case pairs a request with the content type expected back. Streamed and whole requests
  // share a target, so the type is what tells their answers apart.
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/v1/responses", R"({"model":"gpt-5","input":"hi"})", "application/json"},
      {"/v1/responses", R"({"model":"gpt-5","input":"hi","stream":true})", "text/event-stream"},
      {"/grokbuild/v1/responses", R"({"model":"grok-4","input":"hi"})", "application/json"},
      {"/grokbuild/v1/responses", R"({"model":"grok-4","input":"hi","stream":true})",
       "text/event-stream"},
      {"/v1/chat/completions", R"({"model":"gpt-5","messages":[]})", "application/json"},
      {"/v1/images/generations", R"({"model":"gpt-image-1","prompt":"a cat"})", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest req;
    req.target = c.target;
    req.body = c.body;
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                   {"Content-Type", "application/json"}};
    auto reply = http_call(port, req);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Searches instead of comparing, so a charset after the type would not fail the check.
    EXPECT_NE(reply.headers["content-type"].find(c.type), std::string::npos);
  }
  // Six cases give six upstream requests, so none was repeated. The check comes before the upgrade
  // request, which is therefore not in the count.
  EXPECT_EQ(mock.requests(), 6);

  HttpRequest upgrade;
  upgrade.method = "GET";
  upgrade.target = "/v1/responses";
  upgrade.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"Connection", "Upgrade"},
                     {"Upgrade", "websocket"}};
  // Both upgrade headers on a GET ask for a WebSocket. The proxy answers with 426 and an error
  // code in the body, not with a broken handshake.
  auto refused = http_call(port, upgrade);
  EXPECT_EQ(refused.status, 426);
  EXPECT_NE(refused.body.find("websocket_not_supported"), std::string::npos);

  // The rows are written off the request path: wait for all six.
  EXPECT_EQ(wait_for_usage_rows(6), 6);
  EXPECT_EQ(call("stop_proxy_server", json::Value::object()).body, "null");
}

// A Codex card whose provider speaks Chat Completions: Responses answers streamed and whole, one
// usage row each, a follow-up naming the previous response completed with the tool call it
// answers, and a compaction turn answered with a compaction item.
TEST_F(ProxyBridge, CodexOnChatCompletionsCard) {
  // The mock's handler runs while this thread waits in http_call, so it works on another thread
  // and `seen` needs a lock on both sides.
  std::mutex seen_mu;
  std::vector<json::Value> seen;  // the Chat request bodies, in order
  MockProvider mock([&](const std::string& head, const std::string& body) {
    auto answer = [](std::string_view type, const std::string& text) {
      return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
             "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    };
    auto chat = json::parse(body);
    {
      // Stored before the path is checked, so an unexpected request also shows up in the list; a
      // body that does not parse is kept as null to hold its place. The block releases the lock
      // before the answer is built.
      std::lock_guard lock(seen_mu);
      seen.push_back(chat ? *chat : json::Value());
    }
    // A wrong path or body gets 404, so a request that was not converted to Chat form fails the
    // test instead of receiving a usable answer.
    if (!head.starts_with("post /v1/chat/completions") || !chat) {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    const bool stream = chat->value("stream", false);
    // The client never sends this phrase; it is in the prompt the proxy adds for a compaction
    // turn.
    const bool compaction = body.find("CONTEXT CHECKPOINT COMPACTION") != std::string::npos;
    if (stream) {
      const std::string id = compaction ? "chatcmpl-c" : "chatcmpl-s";
      // Two chunks and the end mark: the first carries the text, the second the finish reason with
      // the token counts, so the proxy has to read past the text to get the usage.
      return answer(
          "text/event-stream",
          R"(data: {"id":")" + id +
              R"(","model":"chat-m","choices":[{"index":0,"delta":{"content":")" +
              (compaction ? "the summary" : "done") + "\"}}]}\n\n" + R"(data: {"id":")" + id +
              R"(","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})"
              "\n\ndata: [DONE]\n\n");
    }
    // True on the first turn only, before any tool result is present. The quotes matter: "tool" is
    // the role of a tool result, while the "tools" key in the first request does not match because
    // its closing quote comes later.
    if (body.find("function_call_output") == std::string::npos &&
        body.find("\"tool\"") == std::string::npos) {
      return answer(
          "application/json",
          R"({"id":"chatcmpl-1","model":"chat-m","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
    }
    return answer(
        "application/json",
        R"({"id":"chatcmpl-2","model":"chat-m","choices":[{"index":0,"message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":1}})");
  });
  ASSERT_NO_FATAL_FAILURE(start_with([&](const database::Database& db) {
    models::Provider p;
    p.id = "chat";
    p.name = "Mock Chat";
    // The address ends in /v1 and the mock accepts only /v1/chat/completions, so the proxy must
    // not double the /v1. The api_format entry is what sends this card through the conversion to
    // Chat.
    p.settings_config =
        json::Value{{"base_url", "http://127.0.0.1:" + std::to_string(mock.port()) + "/v1"},
                    {"apiKey", "sk-e2e-0123456789"},
                    {"api_format", "openai_chat"}};
    ASSERT_TRUE(database::dao::save_provider(db, models::AppType::Codex, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(db, models::AppType::Codex, "chat"));
  }));
  auto started = call("start_proxy_server", json::Value::object());
  ASSERT_EQ(started.status, 200) << started.body;
  const auto port = (*json::parse(started.body))["port"].get<unsigned short>();
  // All four turns go through here with the same session id, so they look like one Codex session.
  auto post = [&](const std::string& body) {
    HttpRequest req;
    req.target = "/v1/responses";
    req.body = body;
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                   {"Content-Type", "application/json"},
                   {"session_id", "e2e-session"}};
    return http_call(port, req);
  };
  // Has no outer braces because it is joined into larger request bodies.
  const std::string tools =
      R"("tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}])";

  // Whole answer: a tool call, in Responses form.
  auto first = post(R"({"model":"gpt-5","input":"list files",)" + tools + "}");
  ASSERT_EQ(first.status, 200) << first.body;
  auto response = json::parse(first.body);
  ASSERT_TRUE(response) << first.body;
  // The id is the upstream one with a prefix: chatcmpl-1 becomes resp_chatcmpl-1, the name the
  // follow-up uses for this answer.
  EXPECT_EQ((*response)["id"], "resp_chatcmpl-1");
  EXPECT_EQ((*response)["object"], "response");
  EXPECT_EQ((*response)["output"][0]["type"], "function_call");
  // The call id has to pass through unchanged, since the follow-up's tool output refers to it.
  EXPECT_EQ((*response)["output"][0]["call_id"], "call_1");
  // Chat's prompt_tokens, 7 here, are reported under the Responses name input_tokens.
  EXPECT_EQ((*response)["usage"]["input_tokens"], 7);

  // The follow-up carries only the tool output: the Chat request gets the call back.
  auto follow = post(R"({"model":"gpt-5","previous_response_id":"resp_chatcmpl-1","input":[)"
                     R"({"type":"function_call_output","call_id":"call_1","output":"a.txt"}],)" +
                     tools + "}");
  ASSERT_EQ(follow.status, 200) << follow.body;
  // "done" is the mock's answer to a request with a tool result, so this also shows that the
  // output reached it.
  EXPECT_EQ((*json::parse(follow.body))["output"][0]["content"][0]["text"], "done");
  {
    std::lock_guard lock(seen_mu);
    // seen[0] is the first turn and seen[1] the follow-up; the assert keeps the index below in
    // range.
    ASSERT_EQ(seen.size(), 2u);
    const json::Value& messages = seen[1]["messages"];
    // Looks for the assistant message that made the call. The client did not repeat it, so it can
    // only come from what the proxy kept of the first answer.
    auto assistant = std::ranges::find_if(messages, [](const json::Value& m) {
      return m.value("role", "") == "assistant" && m.contains("tool_calls");
    });
    // Must come before the iterator is used, as it equals end() when no such message was sent.
    ASSERT_NE(assistant, messages.end()) << seen[1].dump();
    EXPECT_EQ((*assistant)["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ((*assistant)["tool_calls"][0]["function"]["name"], "shell");
  }

  // Streamed answer: Responses events ending in response.completed.
  auto streamed = post(R"({"model":"gpt-5","input":"hi","stream":true})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.headers["content-type"].find("text/event-stream"), std::string::npos);
  // The mock's chunks have no event lines, so these event names, beginning with response.created,
  // are made by the proxy.
  EXPECT_TRUE(streamed.body.starts_with("event: response.created\n")) << streamed.body;
  EXPECT_NE(streamed.body.find("event: response.output_text.delta\n"), std::string::npos);
  EXPECT_NE(streamed.body.find("event: response.completed\n"), std::string::npos);

  // A compaction turn: the checkpoint prompt goes up, a compaction item comes back.
  auto compacted = post(
      R"({"model":"gpt-5","stream":true,"input":[{"type":"message","role":"user","content":"hi"},)"
      R"({"type":"compaction_trigger"}]})");
  ASSERT_EQ(compacted.status, 200) << compacted.body;
  const auto at = compacted.body.find("\"type\":\"compaction\"");
  ASSERT_NE(at, std::string::npos) << compacted.body;
  // The compaction item carries a marked payload of the program's own, so the mock's plain summary
  // is not just passed on as a message.
  EXPECT_NE(compacted.body.find("tallowby-compaction-v1:"), std::string::npos);
  // One upstream request for each turn: the tool call, the follow-up, the stream and the
  // compaction.
  EXPECT_EQ(mock.requests(), 4);

  // One usage row per answer, written off the request path.
  EXPECT_EQ(wait_for_usage_rows(4), 4);
  EXPECT_EQ(call("stop_proxy_server", json::Value::object()).body, "null");
}

// A Codex card whose provider speaks Anthropic Messages: the Responses request is converted on
// the way out and the answer (whole or streamed) on the way back, with one usage row each.
TEST_F(ProxyBridge, CodexCardOnAnthropicMessagesServesResponses) {
  MockProvider mock([](const std::string& head, const std::string& body) {
    // The space after the path ends it, so a longer path such as /v1/messages/count_tokens, or one
    // with a query, gets 404.
    if (!head.starts_with("post /v1/messages ")) {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    if (body.find("\"stream\":true") == std::string::npos) {
      const std::string message =
          R"({"id":"msg_j","type":"message","role":"assistant","model":"claude-x","content":[)"
          R"({"type":"text","text":"whole"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":2}})";
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(message.size()) + "\r\n\r\n" + message;
    }
    // A full Messages stream with its usage in two places: message_start gives 6 input tokens, and
    // message_delta raises the output count from 1 to 3. The proxy has to combine them for the
    // usage row.
    const std::string events =
        "event: message_start\ndata: "
        R"({"type":"message_start","message":{"id":"msg_s","model":"claude-x","content":[],"usage":{"input_tokens":6,"output_tokens":1}}})"
        "\n\nevent: content_block_start\ndata: "
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\nevent: content_block_delta\ndata: "
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"streamed"}})"
        "\n\nevent: content_block_stop\ndata: "
        R"({"type":"content_block_stop","index":0})"
        "\n\nevent: message_delta\ndata: "
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})"
        "\n\nevent: message_stop\ndata: "
        R"({"type":"message_stop"})"
        "\n\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
           std::to_string(events.size()) + "\r\n\r\n" + events;
  });
  ASSERT_NO_FATAL_FAILURE(start_with([&](const database::Database& db) {
    models::Provider p;
    p.id = "claude-relay";
    p.name = "Claude relay";
    // This address has no /v1, while the mock accepts only /v1/messages, so the proxy has to add
    // that part.
    p.settings_config = json::Value{{"base_url", "http://127.0.0.1:" + std::to_string(mock.port())},
                                    {"apiKey", "sk-e2e-0123456789"}};
    // meta is optional and has to be given a value before its field can be set. The format is
    // stored there in this test, while the Chat card above has it in settings_config.
    p.meta = models::ProviderMeta{};
    p.meta->api_format = "anthropic";
    ASSERT_TRUE(database::dao::save_provider(db, models::AppType::Codex, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(db, models::AppType::Codex, p.id));
  }));
  auto started = call("start_proxy_server", json::Value::object());
  ASSERT_EQ(started.status, 200) << started.body;
  const auto port = (*json::parse(started.body))["port"].get<unsigned short>();
  auto post = [&](const std::string& body) {
    HttpRequest req;
    req.target = "/v1/responses";
    req.body = body;
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                   {"Content-Type", "application/json"}};
    return http_call(port, req);
  };

  // No token limit is given, so the limit checked below must come from the conversion.
  auto whole =
      post(R"({"model":"claude-x","input":"hi","tools":[{"type":"function","name":"f"}]})");
  EXPECT_EQ(whole.status, 200) << whole.body;
  auto answer = json::parse(whole.body);
  ASSERT_TRUE(answer) << whole.body;
  EXPECT_EQ((*answer)["object"], "response");
  EXPECT_EQ((*answer)["output"][0]["content"][0]["text"], "whole");
  // The raw request as the mock received it, head and body, which shows the converted form that
  // the client never sees.
  const std::string sent = mock.last_request();
  EXPECT_NE(sent.find("anthropic-version: 2023-06-01"), std::string::npos) << sent;
  // The blank line ends the head; adding 4 skips its two line breaks and leaves the JSON body.
  auto sent_body = json::parse(sent.substr(sent.find("\r\n\r\n") + 4));
  ASSERT_TRUE(sent_body);
  // The Messages API requires max_tokens and the client sent none, so the proxy fills in 32000.
  EXPECT_EQ((*sent_body)["max_tokens"], 32000);
  EXPECT_EQ((*sent_body)["tools"][0]["name"], "f");

  auto streamed = post(R"({"model":"claude-x","input":"hi","stream":true})");
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.headers["content-type"].find("text/event-stream"), std::string::npos);
  EXPECT_TRUE(streamed.body.starts_with("event: response.created\n")) << streamed.body;
  // Messages puts the text in an object under "delta", while Responses has the plain string there,
  // so this form shows that the event was converted.
  EXPECT_NE(streamed.body.find(R"("delta":"streamed")"), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("event: response.completed\n"), std::string::npos);
  EXPECT_EQ(mock.requests(), 2);

  // The input counts are 5 for the whole answer and 6 for the streamed one. Asking for more than 0
  // shows that usage was read from both forms, and the provider id that the rows belong to this
  // card.
  EXPECT_EQ(wait_for_usage_rows(
                2, "status_code = 200 AND provider_id = 'claude-relay' AND input_tokens > 0"),
            2);
  EXPECT_EQ(call("stop_proxy_server", json::Value::object()).body, "null");
}

}  // namespace
}  // namespace tallowby::e2e

namespace tallowby::e2e {
namespace {

// A native Responses card whose upstream finishes a call before its arguments; the model-list
// routes for Codex (its catalogue file) and for Claude Code (the stack's list).
TEST_F(ProxyBridge, NativeResponsesLateArgumentsAndModelLists) {
  // Gives the same stream whatever is asked, since this test sends one request to the provider;
  // the model lists are answered without it.
  MockProvider mock([](const std::string&, const std::string&) {
    // Builds one server-sent event; the blank line at the end is what closes it, so events can
    // simply be joined.
    auto ev = [](std::string_view name, std::string_view data) {
      return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
    };
    // The order is the point: the done event comes with empty arguments and without a name or call
    // id, and the arguments follow in a later delta. Passed on as it is, it would give the client
    // a call it cannot run.
    const std::string body =
        ev("response.created",
           R"({"type":"response.created","response":{"id":"r1","status":"in_progress","output":[]}})") +
        ev("response.output_item.added",
           R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"shell","arguments":""}})") +
        ev("response.output_item.done",
           R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","arguments":""}})") +
        ev("response.function_call_arguments.delta",
           R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"cmd\":\"ls\"}"})") +
        ev("response.completed",
           R"({"type":"response.completed","response":{"id":"r1","model":"gpt-m","status":"completed","output":[],"usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6}}})");
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  // Built from home_ because env_.home is not set until start_with() runs, and these files are to
  // be in place before the program starts.
  const fs::path codex_dir = home_.path() / "home" / ".codex";
  fs::create_directories(codex_dir);
  {
    std::ofstream(codex_dir / "tallowby-model-catalog.json") << R"({"models":[{"slug":"gpt-m"}]})";
    // The catalogue is found through this setting, which names the file by its full path.
    std::ofstream(codex_dir / "config.toml")
        << "model_catalog_json = \"" << (codex_dir / "tallowby-model-catalog.json").string()
        << "\"\n";
  }
  ASSERT_NO_FATAL_FAILURE(start_with([&](const database::Database& db) {
    models::Provider p;
    p.id = "mock";
    p.name = "Mock Responses";
    p.settings_config =
        json::Value{{"base_url", "http://127.0.0.1:" + std::to_string(mock.port()) + "/v1"},
                    {"apiKey", "sk-e2e-0123456789"}};
    ASSERT_TRUE(database::dao::save_provider(db, models::AppType::Codex, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(db, models::AppType::Codex, "mock"));
  }));
  auto started = call("start_proxy_server", json::Value::object());
  ASSERT_EQ(started.status, 200) << started.body;
  const auto port = (*json::parse(started.body))["port"].get<unsigned short>();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  HttpRequest req;
  req.target = "/v1/responses";
  req.body = R"({"model":"gpt-5","input":"hi","stream":true})";
  req.headers = {{"Host", host}, {"Content-Type", "application/json"}};
  auto reply = http_call(port, req);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The done event waited for its arguments and took its name and call id from the added event.
  const auto done = reply.body.find("response.output_item.done");
  const auto delta = reply.body.find("response.function_call_arguments.delta");
  ASSERT_NE(done, std::string::npos);
  // Upstream sent done first, so this order shows that the proxy held it back. A missing delta
  // fails too, because npos is larger than any position.
  EXPECT_LT(delta, done);
  // The search starts at the done event, so the empty arguments of the added event before it play
  // no part.
  EXPECT_NE(reply.body.find(R"("arguments":"{\"cmd\":\"ls\"}")", done), std::string::npos)
      << reply.body;
  // The added event holds the same call id, so a search from the start of the body would pass even
  // if done lacked it.
  EXPECT_NE(reply.body.find(R"("call_id":"call_1")", done), std::string::npos);

  HttpRequest models;
  models.method = "GET";
  models.target = "/v1/models?client_version=1.0";
  models.headers = {{"Host", host}};
  // The query after the path does not change the route.
  auto codex_list = http_call(port, models);
  EXPECT_EQ(codex_list.status, 200);
  // Equal to the catalogue file character for character, so it is handed out unchanged.
  EXPECT_EQ(codex_list.body, R"({"models":[{"slug":"gpt-m"}]})");
  // The address stays the same; the added header alone makes the proxy answer in the form for
  // Claude Code.
  models.headers.push_back({"anthropic-version", "2023-06-01"});
  auto claude_list = http_call(port, models);
  EXPECT_EQ(claude_list.status, 200);
  auto parsed = json::parse(claude_list.body);
  ASSERT_TRUE(parsed) << claude_list.body;
  // Checks only the shape, so an empty list would pass as well.
  EXPECT_TRUE((*parsed)["data"].is_array());
  EXPECT_EQ((*parsed)["has_more"], false);

  // One row for the streamed answer. The two list requests also ended in 200, so rows for them
  // would match the same condition.
  EXPECT_EQ(wait_for_usage_rows(1), 1);
  EXPECT_EQ(call("stop_proxy_server", json::Value::object()).body, "null");
}

}  // namespace
}  // namespace tallowby::e2e
