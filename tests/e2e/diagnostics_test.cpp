// The diagnostics beside the provider cards driven over the real program's bridge: a Claude card
// whose base URL is a loopback stand-in for the provider.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"
#include "eventually.hpp"

namespace tallowby::e2e {
namespace {

std::string answer_for(const std::string& head, const std::string&) {
  auto reply = [](std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  if (head.starts_with("get /v1/models ")) {
    return reply("200 OK", R"({"data":[{"id":"m-2"},{"id":"m-1","owned_by":"me"}]})");
  }
  if (head.starts_with("get /usage ")) {
    return reply("200 OK", R"({"left":7})");
  }
  // The IP diagnosis's services, named by the override file.
  if (head.starts_with("get /ip4/ ")) {
    return reply("200 OK", "203.0.113.7");
  }
  if (head.starts_with("get /ip/ ")) {
    return reply("200 OK", "2001:db8::1");
  }
  if (head.starts_with("get /geo/203.0.113.7 ")) {
    return reply("200 OK", R"({"success":true,"ip":"203.0.113.7","city":"C"})");
  }
  return reply("404 Not Found", "{}");
}

class DiagnosticsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home);
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(env_.app_dir());
    std::ofstream(env_.app_dir() / "service-endpoints.json")
        << json::dump_compact({{"ip_service_v4", origin() + "/ip4/"},
                               {"ip_service_api", origin() + "/ip/"},
                               {"ip_geolocation", origin() + "/geo/"}});
    main_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                      "main");
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  json::Value call(const std::string& command, const json::Value& body) {
    const auto reply = invoke(bridge_, command, json::dump_compact(body));
    auto parsed = json::parse(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? *parsed : json::Value();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  MockProvider server_{answer_for};
  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(DiagnosticsBridge, ACardIsCheckedListedAndTimed) {
  const json::Value card = {
      {"id", "c1"},
      {"name", "Loopback"},
      {"settingsConfig",
       {{"env", {{"ANTHROPIC_BASE_URL", origin()}, {"ANTHROPIC_AUTH_TOKEN", "sk-e2e"}}}}}};
  ASSERT_EQ(call("add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}}),
            true);

  const auto check = call("stream_check_provider", {{"appType", "claude"}, {"providerId", "c1"}});
  EXPECT_EQ(check["status"], "operational") << check;
  EXPECT_EQ(check["httpStatus"], 404);
  EXPECT_EQ(server_.last_request().find("sk-e2e"), std::string::npos);

  const auto missing = call("stream_check_provider", {{"appType", "claude"}, {"providerId", "x"}});
  EXPECT_EQ(missing, "供应商 x 不存在");

  const auto models = call("fetch_models_for_config", {{"baseUrl", origin()}, {"apiKey", "k"}});
  EXPECT_EQ(json::dump_compact(models),
            R"([{"id":"m-1","ownedBy":"me"},{"id":"m-2","ownedBy":null}])");

  const auto timed = call("test_api_endpoints", {{"urls", {origin(), " ", "file:///etc/hosts"}}});
  ASSERT_EQ(timed.size(), 3u) << timed;
  EXPECT_EQ(timed[0]["status"], 404);
  EXPECT_EQ(timed[1]["error"], "URL 不能为空");
  EXPECT_EQ(timed[2]["error"], "不支持的 URL 协议: file");

  const auto script = call(
      "testUsageScript",
      {{"providerId", "c1"},
       {"app", "claude"},
       {"scriptCode", "({ request: { url: '" + origin() +
                          "/usage', method: 'GET' }, extractor: r => ({ remaining: r.left }) })"},
       {"baseUrl", origin()}});
  EXPECT_EQ(script["success"], true) << script;

  EXPECT_EQ(call("diagnose_ip", {{"url", "ftp://127.0.0.1:1"}}), "invalidProxy");
  // No proxy chosen: the services the override file names answer directly.
  const auto ip = call("diagnose_ip", {{"url", ""}});
  EXPECT_EQ(ip["samples"][0]["ip"], "203.0.113.7") << ip;
  EXPECT_EQ(ip["samples"][1]["ip"], "2001:db8::1") << ip;
  EXPECT_EQ(ip["location"]["city"], "C") << ip;
}

}  // namespace
}  // namespace tallowby::e2e
