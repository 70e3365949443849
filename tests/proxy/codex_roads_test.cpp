// Codex and Grok Build on their endpoints, end to end on loopback: the real server and a
// scripted upstream, Responses answers streamed and whole, the Chat Completions, image and
// search endpoints, and the Codex error answers of a failed forward.

#include <fmt/format.h>

#include "eventually.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

// Drives the real proxy server over loopback: a test points the current provider card at a
// scripted upstream, posts a request as the tool would, then checks the answer, what the upstream
// received and the usage rows. The fixture's handler saves the last request head and body under a
// mutex before it answers, so a test reads them after its call has returned. Cards are saved in
// the database under one id, so a later save replaces the card while the server keeps running.
// Usage rows and some log lines are waited for, not read at once, as they may come after the
// answer.
constexpr std::string_view kResponsesAnswer =
    R"({"id":"resp_1","object":"response","model":"gpt-5-up","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}})";

// Three events, with usage only in the last one, 7 tokens in and 2 out. The id and the counts
// differ from the whole answer's, so the rows of the two answers can be told apart. Other tests
// edit this text by exact substring, so a change in the usage part must be carried over to them.
std::string responses_stream() {
  return "event: response.created\n"
         "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_2\"}}\n\n"
         "event: response.output_text.delta\n"
         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hel\"}\n\n"
         "event: response.completed\n"
         "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_2\",\"model\":"
         "\"gpt-5-up\",\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":7,"
         "\"output_tokens\":2,\"total_tokens\":9}}}\n\n";
}

// The length is taken from the body as given, placeholder included, so whoever changes the body
// afterwards must keep its byte count.
std::string answer_with(std::string_view status_line, std::string_view type,
                        std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status_line,
                     type, body.size(), body);
}

class CodexRoadsTest : public ProxyServerTest {
 protected:
  // Saves the card under the fixed id "c1" and makes it current, so a second call in one test
  // redirects the running server to a new mock. A failed ASSERT here returns from this helper
  // only, and the test body goes on.
  void use_codex_upstream(const std::string& base_url, models::AppType app) {
    models::Provider p;
    p.id = "c1";
    p.name = "Mock Responses";
    p.settings_config = json::Value{{"base_url", base_url}, {"apiKey", "sk-codex-0123456789"}};
    ASSERT_TRUE(database::dao::save_provider(db(), app, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(db(), app, "c1"));
  }
  // The head is copied once and then cut at its first line break. With no request seen yet the
  // head is empty, find gives npos and the result is an empty string.
  std::string request_line() {
    const std::string head = upstream_head();
    return head.substr(0, head.find("\r\n"));
  }
  // Returns a copy made under the lock, because the handler may overwrite the member while the
  // caller is still comparing.
  std::string upstream_head() {
    std::lock_guard lock(mu_);
    return head_;
  }
  std::string upstream_body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  // Writes `raw` with "{N}" replaced by the request's number (answers with their own ids leave
  // their own usage rows).
  MockUpstream::Handler answering(std::string raw) {
    // The answer text is captured by value, so the handler can serve many requests after the
    // argument is gone. The fixture is captured by pointer, so the mock must not outlive it. The
    // lock sits in an inner block to be released before the co_await: a mutex held across a
    // suspension could block other handlers or be unlocked on another thread.
    return [this, raw](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
      std::string answer = raw;
      {
        std::lock_guard lock(mu_);
        head_ = req.head;
        body_ = req.body;
        // Only the first placeholder is replaced, and an answer without one leaves the counter
        // alone.
        if (auto at = answer.find("{N}"); at != std::string::npos) {
          answer.replace(at, 3, std::to_string(++served_));
          // The length header counted the placeholder's three bytes.
          const std::string n = std::to_string(served_);
          // For request 7 the three bytes "{N}" become "7", so two spaces go on the end and the
          // body again has its announced length; trailing spaces do not disturb the JSON. The min
          // keeps the unsigned subtraction from wrapping once the number has more than three
          // digits.
          answer.append(3 - std::min<std::size_t>(3, n.size()), ' ');
        }
      }
      co_await write_all(s, answer);
    };
  }

  // Guards the three members below. The test that records requests in its own vector takes the
  // same mutex for that vector.
  std::mutex mu_;
  std::string head_;
  std::string body_;
  // Counts answers in which a placeholder was filled, not requests served.
  int served_ = 0;
};

// Both answers must reach the tool byte for byte, though the proxy also reads usage from them. The
// first request checks that its query survives, that "/v1" from the base URL and from the path
// appears once, and that the card's key is sent upstream.
TEST_F(CodexRoadsTest, ResponsesRequestsAreAnsweredWholeAndStreamedWithOneUsageRowEach) {
  MockUpstream whole(rt_, answering(json_answer(kResponsesAnswer)));
  use_codex_upstream(whole.url("/v1"), models::AppType::Codex);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/responses?trace=1",
                      R"({"model":"gpt-5","input":"hi","stream":false})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, kResponsesAnswer);
  EXPECT_EQ(request_line(), "POST /v1/responses?trace=1 HTTP/1.1");
  EXPECT_NE(upstream_head().find("Bearer sk-codex-0123456789"), std::string::npos);

  // The server is not restarted: saving the card again is enough for the next request to go to the
  // second mock. This request also uses the "/codex" prefix, which the first did not.
  MockUpstream streamed(rt_,
                        answering(answer_with("200 OK", "text/event-stream", responses_stream())));
  use_codex_upstream(streamed.url("/v1"), models::AppType::Codex);
  r = http_call(port, "POST", "/codex/v1/responses",
                R"({"model":"gpt-5","input":"hi","stream":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, responses_stream());
  EXPECT_NE(r.header("content-type").value_or("").find("text/event-stream"), std::string::npos);

  // The rows come in request order, so the whole answer's 12 input tokens are in row 0 and the
  // stream's 7 in row 1. The model in the row is the one the upstream named, "gpt-5-up", not the
  // "gpt-5" that was asked for.
  auto rows = wait_rows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].input, 12);
  EXPECT_EQ(rows[0].model, "gpt-5-up");
  EXPECT_EQ(rows[1].input, 7);
  EXPECT_EQ(rows[1].output, 2);
}

// A Responses stream that ends without usage, or with four zero counts, leaves no usage row and
// says so at debug level.
TEST_F(CodexRoadsTest, ResponsesStreamWithoutUsageLeavesNoRow) {
  constexpr std::string_view kSkip = "[Codex] 流式响应 usage 全 0 或缺失，跳过消费记录";
  // Only the input and output counts become 0; total_tokens stays at 9. The stream is still
  // expected to be skipped, so a total alone does not make a usage row.
  const std::string zero = replace_all(responses_stream(), R"("input_tokens":7,"output_tokens":2,)",
                                       R"("input_tokens":0,"output_tokens":0,)");
  const std::string none =
      replace_all(responses_stream(),
                  R"(,"usage":{"input_tokens":7,"output_tokens":2,"total_tokens":9})", "");
  // If the shared stream text changes and a replacement no longer matches, the events would still
  // carry usage. These checks stop the test there, before it reports a misleading failure.
  ASSERT_NE(zero, responses_stream());
  ASSERT_NE(none, responses_stream());
  // The skip message is logged at debug level, so the level is raised for this test and the old
  // one is kept to be put back at the end.
  const log::Level before = log::max_level();
  log::set_max_level(log::Level::Debug);
  std::mutex log_mu;
  int skipped = 0;
  // The callback holds references to the mutex and counter of this test, so it has to be removed
  // before they go out of scope. It counts only when level, target and text match exactly.
  log::set_capture([&](log::Level level, std::string_view target, std::string_view msg) {
    if (level == log::Level::Debug && target == "tallowby_lib::proxy::handlers" && msg == kSkip) {
      std::lock_guard lock(log_mu);
      ++skipped;
    }
  });
  const auto port = start();
  int expected = 0;
  for (const std::string& events : {zero, none}) {
    MockUpstream upstream(rt_, answering(answer_with("200 OK", "text/event-stream", events)));
    use_codex_upstream(upstream.url("/v1"), models::AppType::Codex);
    Reply r = http_call(port, "POST", "/v1/responses",
                        R"({"model":"gpt-5","input":"hi","stream":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, events);
    ++expected;
    // The message may be logged after the tool has read the last byte, hence the wait. Comparing
    // with a running total ties one message to one stream: 1 after the zero counts, 2 after the
    // missing usage.
    EXPECT_TRUE(tallowby::testing::eventually([&] {
      std::lock_guard lock(log_mu);
      return skipped == expected;
    }));
  }
  // A stream with real usage follows as a control. Its row must be the only one, with 7 input
  // tokens, which shows both that rows are being written and that the two earlier streams left
  // none. The skip count must stay at 2.
  MockUpstream counted(rt_,
                       answering(answer_with("200 OK", "text/event-stream", responses_stream())));
  use_codex_upstream(counted.url("/v1"), models::AppType::Codex);
  Reply r = http_call(port, "POST", "/v1/responses",
                      R"({"model":"gpt-5","input":"hi","stream":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto rows = wait_rows(1);
  log::set_capture({});
  log::set_max_level(before);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 7);
  EXPECT_EQ(skipped, 2);
}

// A third-party upstream gets neither the tool's ChatGPT account id nor its OpenAI headers.
TEST_F(CodexRoadsTest, ThirdPartyUpstreamGetsNoChatgptAccountOrOpenaiHeaders) {
  MockUpstream upstream(rt_, answering(json_answer(kResponsesAnswer)));
  use_codex_upstream(upstream.url("/v1"), models::AppType::Codex);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})",
                      {{"authorization", "Bearer PROXY_MANAGED"},
                       {"chatgpt-account-id", "acct-1"},
                       {"version", "0.99.0"},
                       {"openai-organization", "org-1"},
                       {"x-oai-attestation", "att"},
                       {"x-openai-subagent", "sa"},
                       {"originator", "codex_cli_rs"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string head = upstream_head();
  // Values are searched for as well as names, since find is case-sensitive and a header passed on
  // under another spelling would still show its value. The "version" header is checked by its
  // value alone. The tool's own bearer token must be gone too, as the card's key takes its place.
  for (std::string_view gone : {"chatgpt-account-id", "acct-1", "0.99.0", "org-1", "x-oai-",
                                "x-openai-", "PROXY_MANAGED"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << "\n" << head;
  }
  EXPECT_NE(head.find("originator: codex_cli_rs"), std::string::npos) << head;
  EXPECT_NE(head.find("Bearer sk-codex-0123456789"), std::string::npos) << head;
}

// With failover on, a Codex request takes the failover mapping in place of the plain one: the
// model missing from the card becomes the card's configured model.
TEST_F(CodexRoadsTest, FailoverMappingReplacesThePlainModelMapping) {
  log::set_max_level(log::Level::Info);
  std::mutex log_mu;
  std::vector<std::string> logs;
  log::set_capture([&](log::Level, std::string_view, std::string_view msg) {
    std::lock_guard lock(log_mu);
    logs.emplace_back(msg);
  });
  MockUpstream upstream(rt_, answering(json_answer(kResponsesAnswer)));
  models::Provider p;
  p.id = "c1";
  p.name = "Mock Responses";
  // The model is set twice, in the TOML text under "config" and in "env", both as "cfg-model". The
  // request asks for "gpt-5", which neither place names.
  p.settings_config = json::Value{{"base_url", upstream.url("/v1")},
                                  {"apiKey", "sk-codex-0123456789"},
                                  {"config", "model = \"cfg-model\"\n"},
                                  {"env", {{"ANTHROPIC_MODEL", "cfg-model"}}}};
  ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Codex, p));
  ASSERT_TRUE(database::dao::set_current_provider_row(db(), models::AppType::Codex, "c1"));
  // Failover takes two steps here: the switch in the app's proxy config, changed by reading the
  // stored row and writing it back so its other settings stay, and a place for the card in the
  // failover queue.
  auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Codex);
  ASSERT_TRUE(cfg);
  cfg->auto_failover_enabled = true;
  ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
  ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Codex, "c1"));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})");
  // The capture is removed before the first check that could leave the test, as it refers to the
  // local vector and mutex.
  log::set_capture({});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(upstream_body().find(R"("model":"cfg-model")"), std::string::npos) << upstream_body();
  std::lock_guard lock(log_mu);
  // The count must be exactly 1: the mapping is reported, and not repeated within one request. The
  // text names the card, the model it lacks and the model used in its place.
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "[ModelMapper] Codex 故障转移到 Mock Responses：这家没有模型 gpt-5，改用 "
                       "cfg-model"),
            1);
}

// The doubled "/v1/v1" in the tool's path is reduced to one "/v1" in the upstream request, and the
// "/compact" ending is kept.
TEST_F(CodexRoadsTest, CompactionRoutesReachTheCompactEndpoint) {
  MockUpstream upstream(rt_, answering(json_answer(kResponsesAnswer)));
  use_codex_upstream(upstream.url("/v1"), models::AppType::Codex);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/v1/responses/compact", R"({"model":"gpt-5","input":[]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(request_line(), "POST /v1/responses/compact HTTP/1.1");
}

// A compaction turn on a Responses upstream other than the official one: the trigger goes up as
// the checkpoint prompt, and the streamed answer comes back with a compaction item.
TEST_F(CodexRoadsTest, CompactionTurnOnAnotherResponsesUpstreamEndsWithACompactionItem) {
  // The upstream sends one ordinary message at output_index 0 and then completes with an empty
  // output list. It sends no compaction item, so the one the tool receives has to be added by the
  // proxy.
  const std::string stream =
      "event: response.output_item.done\n"
      "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":"
      "\"message\",\"content\":[{\"type\":\"output_text\",\"text\":\"summary\"}]}}\n\n"
      "event: response.completed\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_c\",\"status\":"
      "\"completed\",\"output\":[]}}\n\n";
  MockUpstream upstream(rt_, answering(answer_with("200 OK", "text/event-stream", stream)));
  use_codex_upstream(upstream.url("/v1"), models::AppType::Codex);
  const auto port = start();
  Reply r = http_call(
      port, "POST", "/v1/responses",
      R"({"model":"gpt-5","stream":true,"tools":[],"input":[)"
      R"({"type":"message","role":"user","content":"hi"},{"type":"compaction_trigger"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(upstream_body().find("CONTEXT CHECKPOINT COMPACTION"), std::string::npos);
  EXPECT_NE(upstream_body().find(R"("tool_choice":"none")"), std::string::npos);
  // The added item takes the next free index, 1, after the message at 0. It must stand before the
  // completed event, because that event closes the response.
  const auto item = r.body.find("\"output_index\":1,\"item\":{\"type\":\"compaction\"");
  ASSERT_NE(item, std::string::npos) << r.body;
  EXPECT_LT(item, r.body.find("event: response.completed")) << r.body;
}

// A Chat answer that cannot be given back in Responses form is refused after its usage row.
TEST_F(CodexRoadsTest, ChatAnswerThatCannotBeConvertedStillLeavesItsUsageRow) {
  MockUpstream upstream(
      rt_,
      answering(json_answer(
          R"({"id":"chatcmpl-r","model":"chat-m","choices":[{"message":{"reasoning_content":"hmm"},"finish_reason":"stop"}],"usage":{"prompt_tokens":8,"completion_tokens":2}})")));
  models::Provider p;
  p.id = "c1";
  p.name = "Mock Chat";
  // "api_format" sends this card down the Chat road: the request arrives on /v1/responses and
  // leaves for /v1/chat/completions. The upstream's 200 answer holds reasoning but no message
  // text, which is why it is refused.
  p.settings_config = json::Value{{"base_url", upstream.url("/v1")},
                                  {"apiKey", "sk-codex-0123456789"},
                                  {"api_format", "openai_chat"}};
  ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Codex, p));
  ASSERT_TRUE(database::dao::set_current_provider_row(db(), models::AppType::Codex, "c1"));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})");
  EXPECT_GE(r.status, 400u);
  EXPECT_NE(r.body.find("reasoning without any assistant message"), std::string::npos) << r.body;
  EXPECT_EQ(request_line(), "POST /v1/chat/completions HTTP/1.1");
  // The upstream did count tokens for the refused answer, so its 8 prompt tokens must still be
  // recorded.
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 8);
}

// A Codex request for a Chat card is written from the tool's text unless debug logging is on
// (which takes the tree road): every shape reaches the upstream with the same request line,
// headers and bytes either way, the card's model in place of the tool's, and each answer leaves
// its row.
TEST_F(CodexRoadsTest, ChatTextRoadAndTreeRoadSendTheUpstreamTheSameRequest) {
  std::vector<MockRequest> seen;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      seen.push_back(req);
      // The number is read in the same locked section as the push, so two requests cannot get the
      // same one. The lock is released before the write is awaited.
      n = seen.size();
    }
    co_await write_all(s, small_chat_answer(req, n));
  });
  models::Provider p;
  p.id = "c1";
  p.name = "Mock Chat";
  p.settings_config = json::Value{{"base_url", upstream.url("/v1")},
                                  {"apiKey", "sk-codex-0123456789"},
                                  {"api_format", "openai_chat"},
                                  {"model", "deepseek-chat"}};
  ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Codex, p));
  ASSERT_TRUE(database::dao::set_current_provider_row(db(), models::AppType::Codex, "c1"));
  const auto port = start();
  const std::string shapes[] = {
      R"({"model":"gpt-5","input":"hi","stream":false})",
      // An agent's turn: tools, reasoning, parallel calls and their outputs, streamed.
      R"({"model":"gpt-5","instructions":"be brief","stream":true,"parallel_tool_calls":true,
          "reasoning":{"effort":"high","summary":"auto"},"include":["reasoning.encrypted_content"],
          "tools":["apply_patch",{"type":"tool_search"},{"type":"function","name":"read",
            "description":"r","strict":false,"parameters":{"type":"object","properties":{
            "path":{"type":"string"}},"required":["path"],"additionalProperties":false}},
            {"type":"namespace","name":"mcp__docs","tools":[{"type":"function","name":"find"}]}],
          "tool_choice":"auto","prompt_cache_key":"k","input":[
          {"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]},
          {"type":"message","role":"user","content":[{"type":"input_text","text":"go \u00e9"}]},
          {"type":"reasoning","summary":[{"type":"summary_text","text":"think"}],"encrypted_content":"E"},
          {"type":"function_call","call_id":"a","name":"read","arguments":"{\"path\": \"x\"}"},
          {"type":"function_call","call_id":"b","name":"find","namespace":"mcp__docs","arguments":"{}"},
          {"type":"custom_tool_call","call_id":"c","name":"apply_patch","input":"*** Begin Patch"},
          {"type":"function_call_output","call_id":"a","output":"text"},
          {"type":"function_call_output","call_id":"b","output":"{\"z\":1,\"a\":2}"},
          {"type":"custom_tool_call_output","call_id":"c","output":"Success."},
          {"type":"local_shell_call","call_id":"l","action":{"type":"exec"}},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}]})",
      // One the writer leaves to the tree road (media in a message).
      R"({"model":"gpt-5","input":[{"role":"user","content":[{"type":"input_text","text":"see"},
          {"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}]})",
  };
  const log::Level level = log::max_level();
  int answered = 0;
  for (const std::string& shape : shapes) {
    // The order matters to the comparison below: Info runs first and Debug second, so the recorded
    // requests lie in pairs, the text road at an even index and the tree road right after it. The
    // third shape takes the tree road both times.
    for (const log::Level road : {log::Level::Info, log::Level::Debug}) {
      log::set_max_level(road);
      Reply r = http_call(port, "POST", "/v1/responses", shape);
      // The level is put back before the check, so a failed request does not leave debug logging
      // on for later tests.
      log::set_max_level(level);
      ASSERT_EQ(r.status, 200u) << r.body;
      ++answered;
    }
  }
  std::lock_guard lock(mu_);
  // Three shapes on two roads make 6 requests. An exact count also shows that none was sent twice,
  // and an even count keeps the i + 1 below in range.
  ASSERT_EQ(seen.size(), 2 * std::size(shapes));
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    // Two requests share one shape, so i = 4 belongs to shapes[2]. The trace is cut to 80
    // characters to keep a failure readable.
    SCOPED_TRACE(shapes[i / 2].substr(0, 80));
    EXPECT_EQ(seen[i].head, seen[i + 1].head);
    EXPECT_EQ(seen[i].body, seen[i + 1].body);
    EXPECT_NE(seen[i].body.find(R"("model":"deepseek-chat")"), std::string::npos) << seen[i].body;
  }
  EXPECT_EQ(wait_rows(static_cast<std::size_t>(answered)).size(),
            static_cast<std::size_t>(answered));
}

// The upstream's text part has no "annotations", and the proxy adds an empty list. The compact
// dump is compared as text, so the new member must come after the existing ones.
TEST_F(CodexRoadsTest, GrokBuildJsonAnswerGetsEmptyAnnotationsOnItsTextParts) {
  MockUpstream upstream(rt_, answering(json_answer(kResponsesAnswer)));
  use_codex_upstream(upstream.url("/v1"), models::AppType::GrokBuild);
  const auto port = start();
  Reply r = http_call(port, "POST", "/grokbuild/v1/responses", R"({"model":"grok-4","input":"x"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = json::parse(r.body);
  ASSERT_TRUE(body) << r.body;
  EXPECT_EQ(json::dump_compact((*body)["output"][0]["content"][0]),
            R"({"type":"output_text","text":"hi","annotations":[]})");
  EXPECT_EQ(r.header("content-type"), "application/json");

  // A body that is not JSON reaches the tool byte for byte.
  MockUpstream plain(rt_, answering(answer_with("200 OK", "text/plain", "not json {")));
  use_codex_upstream(plain.url("/v1"), models::AppType::GrokBuild);
  r = http_call(port, "POST", "/grokbuild/v1/responses", R"({"model":"grok-4","input":"x"})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "not json {");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

// The error's type and cause come from the upstream's body, while the code is the proxy's own. The
// endpoint is reported without "/v1" but with its query, and the model is the one the tool asked
// for.
TEST_F(CodexRoadsTest, FailedForwardIsAnsweredInTheCodexErrorFormWithTheEndpointsQuery) {
  MockUpstream upstream(
      rt_, answering(answer_with("429 Too Many Requests", "application/json",
                                 R"({"error":{"message":"slow down","type":"rate_limit"}})")));
  use_codex_upstream(upstream.url("/v1"), models::AppType::Codex);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/responses?x=1", R"({"model":"gpt-5","input":"hi"})");
  ASSERT_EQ(r.status, 429u) << r.body;
  auto body = json::parse(r.body);
  ASSERT_TRUE(body) << r.body;
  const json::Value& e = (*body)["error"];
  EXPECT_EQ(e["type"], "rate_limit");
  EXPECT_EQ(e["code"], "tallowby_upstream_error");
  EXPECT_EQ(e["endpoint"], "/responses?x=1");
  EXPECT_EQ(e["provider"], "Mock Responses");
  EXPECT_EQ(e["model"], "gpt-5");
  EXPECT_EQ(e["upstream_status"], 429);
  EXPECT_EQ(e["message"],
            "Tallowby local proxy failed while handling Codex endpoint /responses?x=1. Provider: "
            "Mock Responses; model: gpt-5; upstream_status: HTTP 429; cause: slow down");
  // A failed forward leaves a row as well, with the upstream's status.
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 429);
}

// A streaming tool gets status 200 and a single failure event instead of the upstream's 400, so
// the refusal arrives in the event form it asked for.
TEST_F(CodexRoadsTest, StreamedContextOverflowBecomesOneResponseFailedEvent) {
  // The raw string needs its own delimiter, j, because the message contains a closing parenthesis
  // followed by a quote, which would end a plain one. The upstream's code is just the number 400,
  // so the overflow shows only in the message.
  MockUpstream upstream(
      rt_,
      answering(answer_with(
          "400 Bad Request", "application/json",
          R"j({"error":{"message":"Input token count exceeds the maximum number of tokens allowed (5)","code":400}})j")));
  use_codex_upstream(upstream.url("/v1"), models::AppType::Codex);
  const auto port = start();
  Reply r =
      http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi","stream":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  ASSERT_TRUE(r.body.starts_with("event: response.failed\ndata: ")) << r.body;
  ASSERT_TRUE(r.body.ends_with("\n\n"));
  // The prefix checked above is 29 characters long and the closing blank line adds 2, hence 29 and
  // size minus 31. A second event in the body would leave text that does not parse as one JSON
  // value.
  auto event = json::parse(r.body.substr(29, r.body.size() - 31));
  ASSERT_TRUE(event) << r.body;
  const json::Value& failed = (*event)["response"];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["model"], "gpt-5");
  EXPECT_EQ(failed["error"]["code"], "context_length_exceeded");
  // The upstream's error has no id, so the proxy supplies one, and only its length can be checked.
  EXPECT_EQ(failed["id"].get<std::string>().size(), 37u);

  // The same refusal for a request that did not stream is the error body.
  r = http_call(port, "POST", "/v1/responses", R"({"model":"gpt-5","input":"hi"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(CodexRoadsTest, ChatCompletionsImagesAndSearchAreForwardedUnconverted) {
  constexpr std::string_view kChat =
      R"({"id":"chatcmpl-{N}","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";
  MockUpstream upstream(rt_, answering(json_answer(kChat)));
  use_codex_upstream(upstream.url("/v1"), models::AppType::Codex);
  const auto port = start();
  // The cases pair a tool path with the line the upstream must see: a doubled "/v1" is reduced, a
  // "/codex" prefix is dropped and a query is kept.
  struct Case {
    std::string_view path;
    std::string_view upstream_line;
  } cases[] = {
      {"/v1/v1/chat/completions?foo=bar", "POST /v1/chat/completions?foo=bar HTTP/1.1"},
      {"/v1/images/generations?foo=1", "POST /v1/images/generations?foo=1 HTTP/1.1"},
      {"/codex/v1/images/edits", "POST /v1/images/edits HTTP/1.1"},
      {"/v1/alpha/search", "POST /v1/alpha/search HTTP/1.1"},
  };
  const std::string request = R"({"model":"gpt-4o","prompt":"x","n":1})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = http_call(port, "POST", c.path, request);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"id":"chatcmpl-)")) << r.body;
    EXPECT_EQ(request_line(), c.upstream_line);
    // Bodies are compared as JSON trees, so spacing does not matter. Text that fails to parse
    // becomes null, which cannot equal the request object, so a broken body still fails the check.
    EXPECT_TRUE(json::equal(json::parse(upstream_body()).value_or(json::Value()),
                            json::parse(request).value_or(json::Value())))
        << upstream_body();
  }
  // The ids chatcmpl-1 to chatcmpl-4 keep the four answers apart, so image and search calls are
  // counted beside the chat call. The gzip request comes after this check and does not disturb the
  // count.
  auto rows = wait_rows(4);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].input, 5);
  EXPECT_EQ(rows[0].model, "gpt-4o");

  // A gzip-compressed body is forwarded decoded.
  Reply r = http_call(port, "POST", "/v1/images/generations", gzip(request),
                      {{"content-encoding", "gzip"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(json::equal(json::parse(upstream_body()).value_or(json::Value()),
                          json::parse(request).value_or(json::Value())))
      << upstream_body();
}

// No card is set up, so these refusals need no upstream. The text of the last answer shows that
// the 500 comes from parsing the body and not from the lack of a card.
TEST_F(CodexRoadsTest, BodiesThatAreNotJsonAreRefusedPerEndpoint) {
  const auto port = start();
  // The image and search endpoints treat it as the tool's mistake, the others as the proxy's.
  EXPECT_EQ(http_call(port, "POST", "/v1/images/generations", "not json").status, 400u);
  EXPECT_EQ(http_call(port, "POST", "/v1/chat/completions", "not json").status, 500u);
  Reply r = http_call(port, "POST", "/v1/responses", "not json");
  EXPECT_EQ(r.status, 500u);
  EXPECT_NE(r.body.find("Failed to parse request body"), std::string::npos) << r.body;
}

TEST_F(CodexRoadsTest, ARequestWhoseParsedTreeDoesNotFitWhatTheBudgetHasLeftIsAnswered503) {
  MockUpstream upstream(rt_, answering(json_answer(kResponsesAnswer)));
  use_codex_upstream(upstream.url("/v1"), models::AppType::Codex);
  // Of 16 KiB, 10 are taken by the reservation below, which leaves 6 KiB (6144 bytes) for the
  // requests of this test. The reservation must stay alive until the end for the sums to hold.
  BodyBudget small(16 * 1024);
  // Other bodies in flight hold most of the budget.
  auto others = small.try_reserve(10 * 1024);
  ASSERT_TRUE(others);
  const auto port = start({}, &small);
  const std::string fits = R"({"model":"gpt-5","input":"hi"})";
  EXPECT_EQ(http_call(port, "POST", "/v1/responses", fits).status, 200u);
  // Its bytes fit what is left, its tree does not.
  const std::string large = R"({"model":"gpt-5","input":")" + std::string(4 * 1024, 'x') + R"("})";
  // The body is 4124 bytes: 4096 of filler and 28 around it. That is under 6144, but leaves only
  // 2020 bytes for the tree.
  Reply r = http_call(port, "POST", "/v1/responses", large);
  EXPECT_EQ(r.status, 503u) << r.body;
  // The one request is the small one that fitted; the large one was refused before anything was
  // sent upstream.
  EXPECT_EQ(upstream.requests(), 1);
  // The request's own bytes go back once its answer is out, which may be after it was read.
  EXPECT_TRUE(tallowby::testing::eventually([&] { return small.in_use() == 10u * 1024; }))
      << small.in_use();
}

}  // namespace
}  // namespace tallowby::proxy::testing
