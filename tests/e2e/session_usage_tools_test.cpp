// The session-usage import of the other tools end to end: the headless program in a temp home
// holding Gemini CLI, Grok Build, Copilot CLI and Pi sessions imports one row per request with
// its data source, and an import on demand over the bridge then imports nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "database/sqlite.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

// An hour ago: settled for Grok Build, recent enough for the start-up maintenance.
std::int64_t an_hour_ago() {
  // Whole seconds since the epoch. SetUp takes the value once, so the number in the Grok Build log
  // and the text stamps of the others name the same instant.
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
      .count();
}

// Writes the UTC time without a fraction, such as 2026-03-10T10:00:00Z: 20 characters and the
// terminator, well within the buffer.
std::string rfc3339(std::int64_t secs) {
  const std::time_t t = secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return stamp;
}

// Lays out one session per tool before the program starts; together they hold six expected rows.
// Each test gets a fresh home and starts the program once, so start() has no old bridge.json to
// remove.
class ToolSessionUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    const std::int64_t t = an_hour_ago();
    const std::string ts = rfc3339(t);
    // Two replies in one JSON document. The first has 5 output and 2 thought tokens, which the
    // test expects as 7; the second leaves out the cached and thought counts, so missing fields
    // are covered too.
    write_file(
        env_.home / ".gemini/tmp/proj/chats/session-1.json",
        R"({"sessionId":"g1","messages":[{"id":"m1","type":"gemini","model":"gemini-2.5-pro",)"
        R"("timestamp":")" +
            ts +
            R"(","tokens":{"input":10,"output":5,"cached":0,"thoughts":2}},)"
            R"({"id":"m2","type":"gemini","model":"gemini-2.5-pro","timestamp":")" +
            ts + R"(","tokens":{"input":11,"output":6}}]})");
    // One finished turn that used two models, and so two expected rows: the unit here is the model
    // within the turn, not the line. The timestamp is a number of seconds, not text.
    write_file(env_.home / ".grok/sessions/proj/sess-g/updates.jsonl",
               R"({"method":"_x.ai/session/update","timestamp":)" + std::to_string(t) +
                   R"(,"params":{"update":{"sessionUpdate":"turn_completed","prompt_id":"p1",)"
                   R"("usage":{"modelUsage":{"grok-4":{"inputTokens":100,"outputTokens":10},)"
                   R"("grok-code-fast":{"inputTokens":50,"outputTokens":5}}}}}})"
                   "\n");
    // The start line only names the selected model; the usage record after it is what makes the
    // single expected row.
    write_file(env_.home / ".copilot/session-state/cs1/events.jsonl",
               R"({"type":"session.start","data":{"selectedModel":"gpt-5"}})"
               "\n"
               R"({"type":"session.usage_record","id":"e1","timestamp":")" +
                   ts +
                   R"(","data":{"usage":{"model":"gpt-5","inputTokens":7,"outputTokens":3}}})"
                   "\n");
    // The first line names the session and has no usage; the assistant message after it gives the
    // one row.
    write_file(
        env_.home / ".pi/agent/sessions/--work--/s.jsonl",
        R"({"type":"session","id":"pi-1","timestamp":")" + ts + "\"}\n" +
            R"({"type":"message","id":"a1","timestamp":")" + ts +
            R"(","message":{"role":"assistant","model":"claude-x","usage":{"input":4,"output":2}}})"
            "\n");
  }

  void start(const std::string& name) {
    main_ =
        std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, dir_.path(), name);
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }

  void wait_last_sync() {
    // Waits for the start-up import to end; without it the sync in the test could itself import
    // rows, and its expected 0 would depend on timing.
    EXPECT_TRUE(eventually(
        [&] {
          auto r = invoke(bridge_, "get_session_usage_last_sync", "{}");
          auto v = json::parse(r.body);
          return r.status == 200 && v && v->is_number_integer();
        },
        kWait));
  }

  std::int64_t count(std::string_view sql) { return query_program_db(env_, sql); }

  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

// Runs the on-demand import before counting, so the row counts below also cover what a second pass
// might have added.
TEST_F(ToolSessionUsage, OneRowPerRequestWithItsSourceAndNothingTwice) {
  start("main");
  wait_last_sync();
  auto r = invoke(bridge_, "sync_session_usage", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto again = json::parse(r.body);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["imported"], 0) << r.body;
  EXPECT_EQ((*again)["errors"], json::Value::array()) << r.body;
  // Checks each source by itself, so a row filed under the wrong tool can't be hidden by a correct
  // total.
  for (const auto& [source, rows] : std::vector<std::pair<std::string, int>>{
           {"gemini_session", 2}, {"grok_session", 2}, {"copilot_session", 1}, {"pi_session", 1}}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE data_source = '" + source + "'"),
              rows)
        << source;
  }
  // Output 5 plus thoughts 2 from message m1; the request id is made up of source, session and
  // message.
  EXPECT_EQ(count("SELECT output_tokens FROM proxy_request_logs WHERE request_id = "
                  "'gemini_session:g1:m1'"),
            7);
  main_->signal(SIGTERM);
  EXPECT_EQ(main_->wait(kWait), 0) << main_->stderr_text();
}

}  // namespace
}  // namespace tallowby::e2e
