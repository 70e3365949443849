// The usage page and the session browser end to end: the headless program in a temp home with a
// Claude Code transcript and a Copilot CLI session (with an image in its folder) answers the
// statistics and the request log (a page far past the end included), imports session usage on
// demand and tells the interface, saves a price, lists the sessions, streams one over a channel
// and serves the image's bytes raw.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

std::string stamp_hour_ago(int second) {
  const auto when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                             std::chrono::hours(1)) +
                    std::chrono::seconds(second);
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return stamp;
}

std::string question(int second) {
  return R"({"type":"user","uuid":"q1","timestamp":")" + stamp_hour_ago(second) +
         R"(","sessionId":"sess-page","message":{"role":"user","content":"How big is it?"}})" +
         "\n";
}

std::string response(const std::string& id, int second) {
  return R"({"type":"assistant","uuid":"u-)" + id + R"(","parentUuid":null,"timestamp":")" +
         stamp_hour_ago(second) + R"(","sessionId":"sess-page","message":{"id":")" + id +
         R"(","model":"claude-sonnet-4-5-20250929","stop_reason":"end_turn",)"
         R"("content":[{"type":"text","text":"About this big."}],"usage":{"input_tokens":1000,)"
         R"("output_tokens":10,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}})" +
         "\n";
}

class UsagePage : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = dir_.path() / "home";
    env_.runtime_dir = dir_.path() / "run";
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    // Written after start-up, so that the import on demand is the one that finds it.
    transcript_ = env_.home / ".claude" / "projects" / "-work-page" / "sess-page.jsonl";
    fs::create_directories(transcript_.parent_path());

    copilot_ = env_.home / ".copilot" / "session-state" / "sess-img";
    fs::create_directories(copilot_);
    std::ofstream(copilot_ / "workspace.yaml") << "id: sess-img\ncwd: /work/img\n";
    std::ofstream(copilot_ / "events.jsonl")
        << R"({"type":"session.start","timestamp":"2026-03-01T10:00:00Z","data":{"sessionId":"sess-img","startTime":"2026-03-01T10:00:00Z","context":{"cwd":"/work/img"}}})"
        << "\n"
        << R"({"type":"user.message","timestamp":"2026-03-01T10:00:01Z","data":{"content":"Look at shot.png","messageId":"u1"}})"
        << "\n";
    image_bytes_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x01');
    std::ofstream(copilot_ / "shot.png", std::ios::binary) << image_bytes_;

    ASSERT_TRUE(start_headless(main_, env_, dir_.path(), "page", kWait).has_value());
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  void TearDown() override {
    if (main_) {
      main_->signal(SIGTERM);
      EXPECT_EQ(main_->wait(kWait), 0) << main_->stderr_text();
    }
  }

  json::Value call(const std::string& command, const std::string& body) {
    auto r = invoke(bridge_, command, body);
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }

  TempDir dir_;
  ProgramEnv env_;
  fs::path transcript_, copilot_;
  std::string image_bytes_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(UsagePage, StatisticsImportPricesAndSessionsOverTheBridge) {
  // Let the start-up import pass first, so that the one asked for below is the one that imports.
  ASSERT_TRUE(eventually(
      [&] { return invoke(bridge_, "get_session_usage_last_sync", "{}").body != "null"; }, kWait));
  std::ofstream(transcript_, std::ios::binary) << question(0) << response("msg_p1", 1)
                                               << response("msg_p2", 2);

  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  json::Value synced = call("sync_session_usage", "{}");
  EXPECT_EQ(synced["imported"], 2) << json::dump_compact(synced);
  EXPECT_TRUE(events.wait_event("usage-log-recorded", kWait));
  EXPECT_GT(call("get_session_usage_last_sync", "{}").get<std::int64_t>(), 0);

  json::Value summary = call("get_usage_summary", "{}");
  EXPECT_EQ(summary["totalRequests"], 2) << json::dump_compact(summary);
  EXPECT_EQ(summary["totalOutputTokens"], 20);

  json::Value page = call("get_request_logs", R"({"filters":{},"page":1,"pageSize":1})");
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["data"].size(), 1u);
  json::Value far = call("get_request_logs",
                         R"({"filters":{},"page":4294967295,"pageSize":4294967295})");
  EXPECT_EQ(far["total"], 2);
  EXPECT_EQ(far["data"], json::Value::array());
  EXPECT_EQ(far["page"], 4294967295u);
  EXPECT_EQ(invoke(bridge_, "get_usage_trends", R"({"startDate":1.5})").status, 400);

  EXPECT_TRUE(call("update_model_pricing",
                   R"({"modelId":"page-model","displayName":"Page","inputCost":"1",)"
                   R"("outputCost":"2","cacheReadCost":"0","cacheCreationCost":"0"})")
                  .is_null());
  bool listed = false;
  for (const auto& p : call("get_model_pricing", "{}")) {
    listed = listed || p["modelId"] == "page-model";
  }
  EXPECT_TRUE(listed);

  // Both sessions are listed; the transcript streams header, messages and done.
  json::Value sessions = call("list_sessions", "{}");
  std::string claude_source;
  bool copilot_listed = false;
  for (const auto& s : sessions) {
    if (s["providerId"] == "claude") {
      claude_source = s["sourcePath"].get<std::string>();
    }
    copilot_listed = copilot_listed || (s["providerId"] == "copilot" && s["sessionId"] == "sess-img");
  }
  ASSERT_FALSE(claude_source.empty()) << json::dump_compact(sessions);
  EXPECT_TRUE(copilot_listed) << json::dump_compact(sessions);
  json::Value args = json::Value::object();
  args["providerId"] = "claude";
  args["sourcePath"] = claude_source;
  args["onChunk"] = "__CHANNEL__:7";
  EXPECT_TRUE(call("stream_session_messages", json::dump_compact(args)).is_null());
  EXPECT_TRUE(events.wait_text(R"("index":0,"message":{"type":"header")", kWait));
  EXPECT_TRUE(events.wait_text(R"("index":1,"message":{"type":"messages","start":0)", kWait));
  EXPECT_TRUE(events.wait_text(R"("index":2,"message":{"type":"done")", kWait));

  // The image answers its bytes as they are on disk.
  json::Value image_args = json::Value::object();
  image_args["providerId"] = "copilot";
  image_args["sourcePath"] = (copilot_ / "events.jsonl").string();
  image_args["image"] = {{"source", {{"kind", "local_file"}, {"path", (copilot_ / "shot.png").string()}}},
                         {"mediaType", "image/png"},
                         {"size", image_bytes_.size()}};
  auto image = invoke(bridge_, "get_session_image", json::dump_compact(image_args));
  EXPECT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(image.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(image.body, image_bytes_);

  // Without a display the save dialog counts as cancelled: null, and nothing written.
  EXPECT_TRUE(call("export_session_markdown", R"({"defaultName":"s.md","content":"# s"})").is_null());

  // Clearing an index that was never built succeeds; deletions answer one result per item.
  EXPECT_TRUE(call("clear_session_index", "{}").is_null());
  EXPECT_EQ(call("delete_sessions", R"({"items":[]})"), json::Value::array());
  json::Value items = json::Value::array();
  items.push_back({{"providerId", "copilot"}, {"sessionId", "sess-img"},
                   {"sourcePath", (copilot_ / "events.jsonl").string()}});
  items.push_back({{"providerId", "claude"}, {"sessionId", "sess-page"},
                   {"sourcePath", claude_source}});
  json::Value deleted = call("delete_sessions", json::dump_compact(json::Value{{"items", items}}));
  ASSERT_EQ(deleted.size(), 2u) << json::dump_compact(deleted);
  EXPECT_EQ(deleted[0]["success"], false);
  EXPECT_TRUE(deleted[0]["error"].get<std::string>().starts_with("Delete this session in"));
  EXPECT_EQ(deleted[1]["success"], true) << json::dump_compact(deleted);
  EXPECT_FALSE(deleted[1].contains("error"));
  EXPECT_TRUE(fs::exists(copilot_ / "events.jsonl"));
  EXPECT_FALSE(fs::exists(claude_source));
}

}  // namespace
}  // namespace tallowby::e2e
