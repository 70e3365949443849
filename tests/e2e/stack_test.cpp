// Claude Code in stack mode in the real program: a second card's route name appears in the
// model picker of the taken-over settings and reaches that card with its own key and model;
// once the card has left the stack, the same name gets a 400 Anthropic error and nothing is
// sent upstream.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"

namespace tallowby::e2e {
namespace {

// Two Claude cards are written straight into the database before the program starts, then tests
// change proxy state with bridge commands and watch the result in three places: the command
// replies, Claude's settings.json and the requests that reach a mock upstream. Both cards share
// that upstream, so the key and model it receives show which card served a message. Messages go to
// the proxy's own port, which differs from the bridge and is read from get_proxy_status once the
// proxy is running. SetUp leaves Claude in direct mode, and each test that needs a takeover enters
// it and gives it back.
constexpr std::string_view kRouteName = "tallowby-claude-kimi--kimi-k2";

// Builds a card whose env block holds the base URL, key and model. Callers give the cards
// different keys and models, since those are what a test can recognise in an upstream request.
models::Provider card(std::string id, std::string name, const std::string& base, std::string key,
                      std::string model) {
  models::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.settings_config = json::Value::object();
  p.settings_config["env"]["ANTHROPIC_BASE_URL"] = base;
  p.settings_config["env"]["ANTHROPIC_AUTH_TOKEN"] = std::move(key);
  p.settings_config["env"]["ANTHROPIC_MODEL"] = std::move(model);
  return p;
}

class StackBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home / ".claude");
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    // These exact bytes are compared later to prove that a command in direct mode wrote nothing.
    std::ofstream(settings_file(), std::ios::binary) << "{}\n";
    fs::create_directories(env_.app_dir());
    // The database has to be filled before start_headless, so that the program finds the cards,
    // the current provider and the proxy settings at startup.
    auto db = database::Database::init(
        {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
    ASSERT_TRUE(db) << db.error().display();
    const std::string base = "http://127.0.0.1:" + std::to_string(mock_.port());
    ASSERT_TRUE(database::dao::save_provider(*db, models::AppType::Claude,
                                             card("route", "Route", base, "sk-route-1", "glm-5")));
    ASSERT_TRUE(database::dao::save_provider(*db, models::AppType::Claude,
                                             card("kimi", "Kimi", base, "sk-kimi-2", "kimi-k2")));
    // The card called route is the current one, so a message answered with kimi's key cannot have
    // got there through the current provider.
    ASSERT_TRUE(database::dao::set_current_provider_row(*db, models::AppType::Claude, "route"));
    ASSERT_TRUE(save_proxy_on_any_port(*db));
    auto b = start_headless(main_, env_, home_.path(), "stack", kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  fs::path settings_file() const { return env_.home / ".claude" / "settings.json"; }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // Posts a small message the way a taken-over client would. The bearer is the placeholder, so a
  // real key seen upstream must have been put in by the proxy. The model is pasted into the JSON
  // without escaping, so it must not contain quotes or backslashes.
  HttpReply message(unsigned short port, std::string_view model) {
    HttpRequest req;
    req.target = "/v1/messages";
    req.body = R"({"model":")" + std::string(model) +
               R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                   {"Content-Type", "application/json"},
                   {"Authorization", "Bearer PROXY_MANAGED"}};
    return http_call(port, req);
  }

  // Members are destroyed in reverse order, so the Program object goes before the mock and the
  // temp home that it uses.
  TempDir home_;
  ProgramEnv env_;
  MockProvider mock_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(StackBridge, AMembersRouteNameReachesItsCardUntilItLeaves) {
  ASSERT_EQ(call("start_proxy_server", json::Value::object()).status, 200);
  // "null" is the reply of a command that succeeded without a result; a failure would carry an
  // error text instead, so comparing the body covers both.
  ASSERT_EQ(call("set_proxy_takeover_for_app",
                 {{"appType", "claude"}, {"enabled", true}, {"stack", true}, {"route", "route"}})
                .body,
            "null");
  ASSERT_EQ(call("set_proxy_stack_member",
                 {{"appType", "claude"}, {"providerId", "kimi"}, {"enabled", true}})
                .body,
            "null");
  auto status = json::parse(call("get_proxy_status", json::Value::object()).body);
  ASSERT_TRUE(status && (*status)["running"] == true);
  const auto port = (*status)["port"].get<unsigned short>();

  auto settings = json::parse(read_file(settings_file()));
  ASSERT_TRUE(settings);
  // The picker is searched as text, so the check does not depend on how its entries are laid out.
  const std::string picker = json::dump_compact((*settings)["modelPicker"]);
  EXPECT_NE(picker.find(kRouteName), std::string::npos) << picker;
  EXPECT_EQ(read_file(settings_file()).find("sk-kimi-2"), std::string::npos);
  auto view = json::parse(call("get_proxy_stack", {{"appType", "claude"}}).body);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["active"], true);
  // One member was added by command, kimi, yet two are listed: taking over in stack mode with a
  // route accounts for the other.
  EXPECT_EQ((*view)["members"].size(), 2u);

  auto served = message(port, kRouteName);
  EXPECT_EQ(served.status, 200) << served.body;
  ASSERT_EQ(mock_.requests(), 1);
  EXPECT_NE(mock_.last_request().find("sk-kimi-2"), std::string::npos);
  // The route name is swapped for the card's own model on the way up, while the reply checked
  // below carries the route name, so the client sees the model it asked for.
  EXPECT_NE(mock_.last_request().find(R"("model":"kimi-k2")"), std::string::npos);
  EXPECT_NE(served.body.find(kRouteName), std::string::npos) << served.body;

  ASSERT_EQ(call("set_proxy_stack_member",
                 {{"appType", "claude"}, {"providerId", "kimi"}, {"enabled", false}})
                .body,
            "null");
  // The same name is sent again, as a client would that still holds the old picker.
  auto refused = message(port, kRouteName);
  EXPECT_EQ(refused.status, 400);
  auto error = json::parse(refused.body);
  ASSERT_TRUE(error) << refused.body;
  EXPECT_EQ((*error)["type"], "error");
  EXPECT_EQ((*error)["error"]["type"], "invalid_request_error");
  EXPECT_NE(refused.body.find("已从 Tallowby 移除"), std::string::npos) << refused.body;
  // The count is still 1 from the served message, so the refused one was not passed to the
  // remaining card either.
  EXPECT_EQ(mock_.requests(), 1);

  EXPECT_EQ(call("set_proxy_takeover_for_app", {{"appType", "claude"}, {"enabled", false}}).body,
            "null");
}

TEST_F(StackBridge, RouteStackAndClientHostCommandsOverTheBridge) {
  // Direct mode: the route is remembered, nothing is written.
  EXPECT_EQ(call("set_proxy_route", {{"appType", "claude"}, {"providerId", "kimi"}}).body,
            R"({"kind":"remembered","clientConfigChanged":false})");
  // Still the bytes SetUp wrote, so choosing a route did not touch the client's file.
  EXPECT_EQ(read_file(settings_file()), "{}\n");
  EXPECT_EQ(call("set_proxy_route", {{"appType", "opencode"}, {"providerId", "kimi"}}).body,
            R"("opencode 不支持本地路由")");

  // For gemini an empty stack can be read, whereas opencode below is answered with an error
  // because it has no local routing at all.
  EXPECT_EQ(call("get_proxy_stack", {{"appType", "gemini"}}).body,
            R"({"active":false,"members":[],"notice":null,"noticeReasons":[],)"
            R"("staleClients":null,"staleRevision":null,"subagentModels":[]})");
  EXPECT_EQ(call("get_proxy_stack", {{"appType", "opencode"}}).body,
            R"("opencode 不支持本地路由")");
  auto codex = json::parse(call("get_proxy_stack", {{"appType", "codex"}}).body);
  ASSERT_TRUE(codex);
  EXPECT_TRUE((*codex)["staleClients"].is_null());
  EXPECT_TRUE((*codex)["staleRevision"].is_null());
  // A member added in direct mode is recorded without an active stack; a refused one answers
  // the failure object.
  EXPECT_EQ(call("set_proxy_stack_member",
                 {{"appType", "claude"}, {"providerId", "kimi"}, {"enabled", true}})
                .body,
            "null");
  auto view = json::parse(call("get_proxy_stack", {{"appType", "claude"}}).body);
  EXPECT_EQ((*view)["active"], false);
  EXPECT_EQ((*view)["members"][0]["providerId"], "kimi");
  // Reading gemini's stack works, but adding a member to it is refused.
  auto refused = call("set_proxy_stack_member",
                      {{"appType", "gemini"}, {"providerId", "kimi"}, {"enabled", true}});
  EXPECT_EQ(refused.status, 400);
  // The failure text is the JSON of {"partial", "message"}.
  auto failure = json::parse((*json::parse(refused.body)).get<std::string>());
  ASSERT_TRUE(failure);
  EXPECT_EQ((*failure)["partial"], false);
  EXPECT_EQ((*failure)["message"],
            "gemini 不支持聚合的模型 (gemini does not support aggregated models)");

  // The client host is stored trimmed and cleared by a blank value; with no tool taken over
  // nothing is rewritten.
  EXPECT_EQ(call("set_proxy_client_host", {{"host", "  192.168.1.20 "}}).body, "null");
  EXPECT_EQ(call("get_proxy_client_host", json::Value::object()).body, R"("192.168.1.20")");
  EXPECT_EQ(call("set_proxy_client_host", {{"host", "   "}}).body, "null");
  EXPECT_EQ(call("get_proxy_client_host", json::Value::object()).body, R"("")");

  // Codex in direct mode: nothing to adopt; no daemon runs here.
  EXPECT_EQ(call("adopt_codex_stack_catalog", json::Value::object()).body, "null");
  EXPECT_EQ(call("acknowledge_codex_stale_clients", json::Value::object()).body, "null");
}

TEST_F(StackBridge, TheClientHostReachesATakenOverTool) {
  ASSERT_EQ(call("start_proxy_server", json::Value::object()).status, 200);
  ASSERT_EQ(call("set_proxy_takeover_for_app",
                 {{"appType", "claude"}, {"enabled", true}, {"route", "route"}})
                .body,
            "null");
  EXPECT_EQ(call("set_proxy_client_host", {{"host", "fe80::1"}}).body, "null");
  EXPECT_NE(read_file(settings_file()).find("http://[fe80::1]:"), std::string::npos)
      << read_file(settings_file());
  // Clearing the host must rewrite the file as well, back to the loopback address. The search
  // stops at the colon because the port is chosen at run time.
  EXPECT_EQ(call("set_proxy_client_host", {{"host", ""}}).body, "null");
  EXPECT_NE(read_file(settings_file()).find("http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(call("set_proxy_takeover_for_app", {{"appType", "claude"}, {"enabled", false}}).body,
            "null");
}

}  // namespace
}  // namespace tallowby::e2e
