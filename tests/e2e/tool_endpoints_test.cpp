// Gemini CLI's and Claude Desktop's endpoints on the real program's proxy: a streamed
// generateContent call reaches the loopback provider with its path, query and key, and Claude
// Desktop's model list answers only with its gateway token.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/database.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"

namespace tallowby::e2e {
namespace {

// Stored as the gateway setting by start_program and sent back as the bearer token in the test, so
// both sides compare the same text.
constexpr std::string_view kGatewayToken = "tallowby-e2e-gateway-token";
// One server-sent event, closed by the blank line that "\r\n\r\n" makes. The test compares the
// proxy's reply with these exact bytes, so even a changed line ending on the way through would
// fail it.
constexpr std::string_view kGeminiEvent =
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]}}],"
    "\"usageMetadata\":{\"promptTokenCount\":3,\"totalTokenCount\":4}}\r\n\r\n";

// Seeds a database on disk, starts the real program on it and then talks to its proxy over HTTP.
// start_program must succeed before proxy_call, since port_ stays 0 until the proxy has reported
// its port. home_ is declared first and so destroyed last, after main_ is gone.
class ToolEndpoints : public ::testing::Test {
 protected:
  // Takes the mock's port as an argument because the provider's address is written to the database
  // before the program starts; the mock must therefore be listening already. It returns void
  // because the ASSERT macros need that.
  void start_program(unsigned short gemini_port) {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home);
    fs::create_directories(env_.runtime_dir);
    // Replace, not add: the directory ends up open to its owner alone, whatever bits the umask
    // left on it.
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    {
      // The inner block limits the life of the test's own database handle, which is gone before
      // the program is started on the same file.
      fs::create_directories(env_.app_dir());
      auto db = database::Database::init(
          {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
      ASSERT_TRUE(db) << db.error().display();
      models::Provider gemini;
      gemini.id = "gemini-mock";
      gemini.name = "Gemini Mock";
      gemini.settings_config = json::Value::object();
      gemini.settings_config["env"]["GOOGLE_GEMINI_BASE_URL"] =
          "http://127.0.0.1:" + std::to_string(gemini_port);
      // The key the provider must receive. The client sends only "PROXY_MANAGED", so finding this
      // one in the mock's request proves that the proxy put it there.
      gemini.settings_config["env"]["GEMINI_API_KEY"] = "AIza-e2e-0123456789";
      ASSERT_TRUE(database::dao::save_provider(*db, models::AppType::Gemini, gemini));
      ASSERT_TRUE(database::dao::set_current_provider_row(*db, models::AppType::Gemini, gemini.id));
      models::Provider desktop;
      desktop.id = "desktop";
      desktop.name = "Gate";
      desktop.settings_config = json::Value::object();
      // Not the mock's address: the model list is expected to come back without a request to the
      // mock.
      desktop.settings_config["env"]["ANTHROPIC_BASE_URL"] = "https://gw.example/v1";
      desktop.settings_config["env"]["ANTHROPIC_AUTH_TOKEN"] = "tok";
      ASSERT_TRUE(database::dao::save_provider(*db, models::AppType::ClaudeDesktop, desktop));
      ASSERT_TRUE(
          database::dao::set_current_provider_row(*db, models::AppType::ClaudeDesktop, desktop.id));
      ASSERT_TRUE(database::dao::set_setting(*db, "claude_desktop_gateway_token", kGatewayToken));
      ASSERT_TRUE(save_proxy_on_any_port(*db));
    }
    auto b = start_headless(main_, env_, home_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
    auto started = invoke(bridge_, "start_proxy_server", "{}");
    ASSERT_EQ(started.status, 200) << started.body;
    // The port is not chosen by the test, so the reply to the start command is where it is
    // learned.
    port_ = (*json::parse(started.body))["port"].get<unsigned short>();
  }
  // Sends one request to the running proxy. Host comes first, then the caller's headers in their
  // given order; the arguments are taken by value so that they can be moved into the request.
  HttpReply proxy_call(std::string method, std::string target, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(port_)}};
    for (auto& h : headers) {
      req.headers.push_back(std::move(h));
    }
    return http_call(port_, req);
  }

  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
  unsigned short port_ = 0;
};

TEST_F(ToolEndpoints, GeminiStreamAndClaudeDesktopModelList) {
  // The handler ignores what it is sent and gives each request the same event, so what the proxy
  // sent is checked afterwards through last_request().
  MockProvider mock([](const std::string&, const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
           std::to_string(kGeminiEvent.size()) + "\r\n\r\n" + std::string(kGeminiEvent);
  });
  // An ASSERT that fails inside a helper only leaves the helper; this wrapper ends the test as
  // well, before a call could go to port 0.
  ASSERT_NO_FATAL_FAILURE(start_program(mock.port()));

  auto streamed =
      proxy_call("POST", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
                 R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
                 {{"Content-Type", "application/json"}, {"x-goog-api-key", "PROXY_MANAGED"}});
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.body, kGeminiEvent);
  const std::string seen = mock.last_request();
  // rfind with position 0 is a prefix test. The mock's record is in lower case, hence "post" and
  // "streamgeneratecontent", and the closing blank shows that nothing was added after "alt=sse".
  EXPECT_EQ(seen.rfind("post /v1beta/models/gemini-2.5-pro:streamgeneratecontent?alt=sse ", 0), 0u)
      << seen;
  EXPECT_NE(seen.find("x-goog-api-key: aiza-e2e-0123456789"), std::string::npos) << seen;

  // Same address as the next call but with no Authorization header, so the token alone makes the
  // difference between 401 and 200.
  auto refused = proxy_call("GET", "/claude-desktop/v1/models", "");
  EXPECT_EQ(refused.status, 401) << refused.body;
  auto listed = proxy_call("GET", "/claude-desktop/v1/models", "",
                           {{"Authorization", "Bearer " + std::string(kGatewayToken)}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto list = json::parse(listed.body);
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)["data"].empty());
  EXPECT_EQ((*list)["first_id"], (*list)["data"].front()["id"]);
  // Still the one streamed call: neither the refused nor the answered model list went to the
  // Gemini mock.
  EXPECT_EQ(mock.requests(), 1);
}

}  // namespace
}  // namespace tallowby::e2e
