// Claude Desktop taken over by the local proxy in the real program: the program's inference
// profile points at the proxy's Claude Desktop path with the gateway token (never the card's key
// nor the placeholder), a request carrying that token reaches the card's upstream with the card's
// key and model while the placeholder is refused, and the give-back leaves Claude Desktop on its
// own sign-in with the user's keys in place.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"

namespace tallowby::e2e {
namespace {

constexpr auto kDesktopStartWait = 20s;
constexpr std::string_view kDesktopKey = "sk-desktop-e2e-58b1";
constexpr std::string_view kProfileId = "00000000-0000-4000-8000-000000157210";

class ClaudeDesktopTakeover : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(one_p().parent_path());
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(one_p(), std::ios::binary)
        << "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\"\n    }\n  }\n}\n";
    fs::create_directories(env_.app_dir());
    auto db = database::Database::init(
        {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
    ASSERT_TRUE(db) << db.error().display();
    models::Provider p;
    p.id = "gate";
    p.name = "Gate";
    p.settings_config = json::Value::object();
    p.settings_config["env"]["ANTHROPIC_BASE_URL"] =
        "http://127.0.0.1:" + std::to_string(mock_.port());
    p.settings_config["env"]["ANTHROPIC_AUTH_TOKEN"] = std::string(kDesktopKey);
    p.meta.emplace();
    p.meta->claude_desktop_mode = models::ClaudeDesktopMode::Proxy;
    p.meta->claude_desktop_model_routes["claude-sonnet-5"] = {"glm-5", std::nullopt, std::nullopt};
    ASSERT_TRUE(database::dao::save_provider(*db, models::AppType::ClaudeDesktop, p));
    ASSERT_TRUE(
        database::dao::set_current_provider_row(*db, models::AppType::ClaudeDesktop, "gate"));
    ASSERT_TRUE(save_proxy_on_any_port(*db));
    auto b = start_headless(main_, env_, home_.path(), "desktop", kDesktopStartWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  fs::path one_p() const { return env_.home / ".config" / "Claude" / "claude_desktop_config.json"; }
  fs::path three_p() const {
    return env_.home / ".config" / "Claude-3p" / "claude_desktop_config.json";
  }
  fs::path library() const { return env_.home / ".config" / "Claude-3p" / "configLibrary"; }
  fs::path profile_file() const { return library() / (std::string(kProfileId) + ".json"); }
  json::Value read_json(const fs::path& p) {
    auto v = json::parse(read_file(p));
    EXPECT_TRUE(v) << p << ": " << read_file(p);
    return v ? *v : json::Value();
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  HttpReply desktop(unsigned short port, std::string method, std::string target,
                    std::string_view token, std::string body = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                   {"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + std::string(token)}};
    return http_call(port, req);
  }

  TempDir home_;
  ProgramEnv env_;
  MockProvider mock_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(ClaudeDesktopTakeover, TheProfileCarriesTheGatewayTokenThroughTheProxyAndComesBack) {
  auto entered =
      call("set_proxy_takeover_for_app", {{"appType", "claude-desktop"}, {"enabled", true}});
  ASSERT_EQ(entered.body, "null") << main_->stderr_text();
  auto status = json::parse(call("get_proxy_status", json::Value::object()).body);
  ASSERT_TRUE(status && (*status)["running"] == true);
  const auto port = (*status)["port"].get<unsigned short>();

  // The profile: the proxy's Claude Desktop path, the gateway token, the card's route.
  const std::string profile_text = read_file(profile_file());
  EXPECT_EQ(profile_text.find(kDesktopKey), std::string::npos) << profile_text;
  EXPECT_EQ(profile_text.find("PROXY_MANAGED"), std::string::npos) << profile_text;
  const json::Value profile = read_json(profile_file());
  EXPECT_EQ(profile["inferenceGatewayBaseUrl"],
            "http://127.0.0.1:" + std::to_string(port) + "/claude-desktop");
  EXPECT_EQ(profile["inferenceGatewayAuthScheme"], "bearer");
  EXPECT_EQ(profile["inferenceProvider"], "gateway");
  EXPECT_EQ(profile["modelDiscoveryEnabled"], true);
  EXPECT_NE(json::dump_compact(profile["inferenceModels"]).find("claude-sonnet-5"),
            std::string::npos)
      << profile_text;
  ASSERT_TRUE(profile["inferenceGatewayApiKey"].is_string());
  const std::string token = profile["inferenceGatewayApiKey"].get<std::string>();
  EXPECT_TRUE(token.starts_with("tallowby-")) << token;
  struct stat st {};
  ASSERT_EQ(::stat(profile_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_json(library() / "_meta.json")["appliedId"], kProfileId);
  EXPECT_EQ(read_json(one_p())["deploymentMode"], "3p");
  EXPECT_EQ(read_json(one_p())["mcpServers"]["fs"]["command"], "npx");
  EXPECT_EQ(read_json(three_p())["deploymentMode"], "3p");
  auto mode = json::parse(call("get_app_mode", {{"appType", "claude-desktop"}}).body);
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["mode"], "route");
  EXPECT_EQ((*mode)["attached"], true);

  // The placeholder opens nothing; the profile's token does.
  const std::string message =
      R"({"model":"claude-sonnet-5","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  EXPECT_NE(desktop(port, "POST", "/claude-desktop/v1/messages", "PROXY_MANAGED", message).status,
            200);
  EXPECT_EQ(mock_.requests(), 0);
  auto listed = desktop(port, "GET", "/claude-desktop/v1/models", token);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("claude-sonnet-5"), std::string::npos) << listed.body;
  auto answered = desktop(port, "POST", "/claude-desktop/v1/messages", token, message);
  EXPECT_EQ(answered.status, 200) << answered.body;
  ASSERT_EQ(mock_.requests(), 1);
  EXPECT_NE(mock_.last_request().find(kDesktopKey), std::string::npos);
  EXPECT_NE(mock_.last_request().find(R"("model":"glm-5")"), std::string::npos)
      << mock_.last_request();
  EXPECT_EQ(mock_.last_request().find(token), std::string::npos);

  // Given back: a card that only works through the proxy leaves Claude Desktop on its own
  // sign-in, the program's profile unregistered and emptied of its gateway, the user's keys kept.
  EXPECT_EQ(
      call("set_proxy_takeover_for_app", {{"appType", "claude-desktop"}, {"enabled", false}}).body,
      "null");
  status = json::parse(call("get_proxy_status", json::Value::object()).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_EQ(read_json(one_p())["deploymentMode"], "1p");
  EXPECT_EQ(read_json(one_p())["mcpServers"]["fs"]["command"], "npx");
  EXPECT_EQ(read_json(three_p())["deploymentMode"], "1p");
  EXPECT_FALSE(read_json(library() / "_meta.json").contains("appliedId"));
  const json::Value back = read_json(profile_file());
  EXPECT_FALSE(back.contains("inferenceGatewayApiKey")) << read_file(profile_file());
  EXPECT_FALSE(back.contains("inferenceGatewayBaseUrl"));
  EXPECT_FALSE(back.contains("modelDiscoveryEnabled"));
  mode = json::parse(call("get_app_mode", {{"appType", "claude-desktop"}}).body);
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["mode"], "direct");
}

}  // namespace
}  // namespace tallowby::e2e
