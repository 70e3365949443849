// Claude Code taken over by the local proxy in the real program: the user's settings point at the
// proxy with the placeholder and none of the key, a proxied request reaches the card's upstream
// with the card's key, the give-back leaves the file byte-identical, a killed program re-attaches
// on the same port at its next start, and a taken port answers the start error without touching
// the file.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "core/json.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"

namespace tallowby::e2e {
namespace {

constexpr std::string_view kTakeoverKey = "sk-e2e-unique-4d2c9e";

class TakeoverBridge : public ::testing::Test {
 protected:
  fs::path settings_file() const { return env_.home / ".claude" / "settings.json"; }

  // The user's Claude Code settings (in the tool's own two-space style) on the card at the mock,
  // and the card stored as Claude's current provider.
  void prepare(unsigned short mock_port, unsigned short listen_port = 0) {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home / ".claude");
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    const std::string base = "http://127.0.0.1:" + std::to_string(mock_port);
    original_ =
        "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ]\n  },\n"
        "  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" +
        base + "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + std::string(kTakeoverKey) + "\"\n  }\n}\n";
    std::ofstream(settings_file(), std::ios::binary) << original_;
    fs::create_directories(env_.app_dir());
    auto db = database::Database::init(
        {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
    ASSERT_TRUE(db) << db.error().display();
    models::Provider p;
    p.id = "mock";
    p.name = "Mock";
    p.settings_config = json::Value::object();
    p.settings_config["env"]["ANTHROPIC_BASE_URL"] = base;
    p.settings_config["env"]["ANTHROPIC_AUTH_TOKEN"] = std::string(kTakeoverKey);
    ASSERT_TRUE(database::dao::save_provider(*db, models::AppType::Claude, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(*db, models::AppType::Claude, "mock"));
    models::GlobalProxyConfig global;
    global.listen_port = listen_port;
    ASSERT_TRUE(database::dao::save_global_proxy_config_blocking(*db, global));
  }
  void launch() {
    main_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                      "main" + std::to_string(++launches_));
    fs::remove(env_.app_dir() / "bridge.json");
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  std::optional<unsigned short> proxy_port() {
    auto status = json::parse(call("get_proxy_status", json::Value::object()).body);
    if (!status || !(*status)["running"].get<bool>()) {
      return std::nullopt;
    }
    return (*status)["port"].get<unsigned short>();
  }
  HttpReply proxied_message(unsigned short port) {
    HttpRequest req;
    req.target = "/v1/messages";
    req.body =
        R"({"model":"claude-sonnet-5","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                   {"Content-Type", "application/json"},
                   {"Authorization", "Bearer PROXY_MANAGED"}};
    return http_call(port, req);
  }

  // The request log rows the program wrote, as "provider/tool/model".
  std::vector<std::string> usage_rows() {
    std::vector<std::string> out;
    auto db = database::Database::init(
        {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
    if (!db) {
      return out;
    }
    auto guard = db->lock_conn();
    if (!guard) {
      return out;
    }
    auto stmt = (*guard)->prepare(
        "SELECT provider_id || '/' || app_type || '/' || model FROM proxy_request_logs");
    if (stmt) {
      (void)stmt->for_each([&](const database::Row& r) { out.emplace_back(r.text(0)); });
    }
    return out;
  }

  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
  std::string original_;
  int launches_ = 0;
};

TEST_F(TakeoverBridge, TakeOverServeSurviveAKillAndGiveBack) {
  MockProvider mock;
  ASSERT_NO_FATAL_FAILURE(prepare(mock.port()));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_EQ(call("start_proxy_server", json::Value::object()).status, 200);
  auto entered = call("set_proxy_takeover_for_app",
                      {{"appType", "claude"}, {"enabled", true}, {"route", "mock"}});
  ASSERT_EQ(entered.body, "null");
  const auto port = proxy_port();
  ASSERT_TRUE(port);

  const std::string taken = read_file(settings_file());
  EXPECT_NE(taken.find("http://127.0.0.1:" + std::to_string(*port)), std::string::npos) << taken;
  EXPECT_NE(taken.find("PROXY_MANAGED"), std::string::npos);
  EXPECT_EQ(taken.find(kTakeoverKey), std::string::npos);
  EXPECT_EQ(
      call("get_app_mode", {{"appType", "claude"}}).body,
      R"({"mode":"route","attached":true,"routeProviderId":"mock","directProviderId":"mock"})");

  auto answer = proxied_message(*port);
  EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(mock.requests(), 1);
  EXPECT_NE(mock.last_request().find(kTakeoverKey), std::string::npos);
  EXPECT_NE(mock.last_request().find("claude-sonnet-5"), std::string::npos);
  EXPECT_EQ(mock.last_request().find("PROXY_MANAGED"), std::string::npos);
  auto answered = json::parse(answer.body);
  ASSERT_TRUE(answered) << answer.body;
  EXPECT_EQ((*answered)["model"], "claude-sonnet-5");
  // One usage row for the answer, on the card and the tool.
  EXPECT_TRUE(eventually(
      [&] { return usage_rows() == std::vector<std::string>{"mock/claude/claude-sonnet-5"}; },
      kWait))
      << (usage_rows().empty() ? std::string("no row") : usage_rows().front());

  // Killed while taken over: the next start re-attaches on the same port.
  main_->signal(SIGKILL);
  ASSERT_TRUE(main_->wait(kWait).has_value());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(eventually([&] { return proxy_port() == port; }, 30s));
  EXPECT_EQ(proxied_message(*port).status, 200);
  EXPECT_EQ(mock.requests(), 2);
  EXPECT_EQ(read_file(settings_file()).find(kTakeoverKey), std::string::npos);

  // Given back: the proxy stops and, once the blanked entries are swept, the file is as it was.
  EXPECT_EQ(call("set_proxy_takeover_for_app", {{"appType", "claude"}, {"enabled", false}}).body,
            "null");
  EXPECT_FALSE(proxy_port());
  EXPECT_TRUE(eventually([&] { return read_file(settings_file()) == original_; }, 40s))
      << read_file(settings_file());
}

TEST_F(TakeoverBridge, ATakenPortAnswersTheStartErrorAndLeavesTheFile) {
  MockProvider mock;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_NO_FATAL_FAILURE(prepare(mock.port(), blocker.local_endpoint().port()));
  ASSERT_NO_FATAL_FAILURE(launch());
  auto entered = call("set_proxy_takeover_for_app", {{"appType", "claude"}, {"enabled", true}});
  EXPECT_EQ(entered.status, 400);
  EXPECT_NE(entered.body.find("启动代理服务器失败"), std::string::npos) << entered.body;
  EXPECT_EQ(read_file(settings_file()), original_);
  EXPECT_FALSE(proxy_port());
}

}  // namespace
}  // namespace tallowby::e2e
