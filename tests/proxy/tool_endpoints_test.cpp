// The Gemini, Antigravity and Claude Desktop endpoints on a real server against scripted
// upstreams: what reaches the upstream (path, query, key headers, rewritten body), the local
// answers (model lists, stack route refusals, the gateway token), the usage row, and the route
// table's method and wildcard rules.

#include <gtest/gtest.h>

#include "proxy/handlers/claude_desktop.hpp"
#include "proxy/routes.hpp"
#include "server_fixture.hpp"
#include "tools/claude_desktop/config.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kGeminiSse =
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]}}],"
    "\"usageMetadata\":{\"promptTokenCount\":4,\"totalTokenCount\":6}}\r\n\r\n";

std::string sse_answer(std::string_view events) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
         std::to_string(events.size()) + "\r\n\r\n" + std::string(events);
}

std::string status_answer(unsigned status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// The request line of the last request the mock saw.
std::string request_line(const MockUpstream& m) {
  std::string head = m.last_head();
  return head.substr(0, head.find("\r\n"));
}

class ToolEndpointsTest : public ProxyServerTest {
 protected:
  void add_provider(models::AppType app, std::string id, json::Value settings,
                    bool current = true) {
    models::Provider p;
    p.id = std::move(id);
    p.name = "Card " + p.id;
    p.settings_config = std::move(settings);
    ASSERT_TRUE(database::dao::save_provider(db(), app, p));
    if (current) {
      ASSERT_TRUE(database::dao::set_current_provider_row(db(), app, p.id));
    }
  }
  json::Value gemini_env(const std::string& base, std::string_view extra = "") {
    return *json::parse(fmt::format(
        R"({{"env":{{"GOOGLE_GEMINI_BASE_URL":"{}","GEMINI_API_KEY":"AIza-test-key-0123456789"}}{}}})",
        base, extra));
  }
  std::uint16_t start_with(StackRoutes routes) {
    ProxyServerOptions opts;
    opts.home = home_.path();
    opts.budget = &budget_;
    opts.stack_routes = std::move(routes);
    server_ = std::make_unique<ProxyServer>(ProxyServerConfig{"127.0.0.1", 0, true}, db(), rt_,
                                            std::move(opts));
    auto info = server_->start();
    EXPECT_TRUE(info);
    return info ? info->port : 0;
  }
};

TEST_F(ToolEndpointsTest, GeminiForwardsPathQueryAndKeyAndRecordsUsage) {
  std::string seen_body;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& r) -> awaitable<void> {
    seen_body = r.body;
    co_await write_all(s, sse_answer(kGeminiSse));
  });
  add_provider(models::AppType::Gemini, "g1", gemini_env(upstream.url("")));
  const auto port = start({});
  const std::string body = R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})";
  Reply r =
      http_call(port, "POST", "/gemini/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
                body, {{"x-goog-api-key", "PROXY_MANAGED"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, kGeminiSse);
  EXPECT_EQ(request_line(upstream),
            "POST /gemini/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse HTTP/1.1");
  EXPECT_NE(upstream.last_head().find("x-goog-api-key: AIza-test-key-0123456789"),
            std::string::npos)
      << upstream.last_head();
  EXPECT_EQ(upstream.last_head().find("PROXY_MANAGED"), std::string::npos);
  EXPECT_TRUE(json::equal(*json::parse(seen_body), *json::parse(body))) << seen_body;
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 200);
  EXPECT_EQ(rows[0].input, 4);
  EXPECT_EQ(rows[0].output, 2);
  EXPECT_EQ(rows[0].model, "gemini-2.5-pro");

  // A GET without a body reaches the handler too; an upstream error comes back with its status
  // and leaves a failed row naming the model "unknown".
  MockUpstream failing(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, status_answer(404, R"({"error":{"code":404}})"));
  });
  add_provider(models::AppType::Gemini, "g1", gemini_env(failing.url("")));
  Reply missing = http_call(port, "GET", "/v1beta/models");
  EXPECT_EQ(missing.status, 404u) << missing.body;
  EXPECT_EQ(request_line(failing), "GET /v1beta/models HTTP/1.1");
  rows = wait_rows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].model, "unknown");

  // A body the tool compressed is not decoded and fails to parse.
  Reply gz = http_call(port, "POST", "/v1beta/models/m:generateContent", gzip(body),
                       {{"content-encoding", "gzip"}});
  EXPECT_EQ(gz.status, 500u);
  EXPECT_NE(gz.body.find("Failed to parse request body"), std::string::npos) << gz.body;
}

TEST_F(ToolEndpointsTest, AntigravityEffortPathStackRouteAndRefusals) {
  std::string seen_body;
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& r) -> awaitable<void> {
    seen_body = r.body;
    co_await write_all(s,
                       json_answer(R"({"candidates":[],"usageMetadata":{"promptTokenCount":1}})"));
  });
  add_provider(models::AppType::Agy, "a1", gemini_env(upstream.url("/v1beta")));
  models::Provider member;
  member.id = "a2";
  member.name = "Member";
  member.settings_config = gemini_env(upstream.url(""));
  member.settings_config["env"]["GEMINI_API_KEY"] = "member-key-0123456789";

  StackRoutes routes;
  routes.is_route_name = [](models::AppType app, std::string_view m) {
    return app == models::AppType::Agy && m.starts_with("tallowby-");
  };
  routes.resolve = [&](const database::Database&, const core::fs::Path&, models::AppType,
                       std::string_view m) -> Result<StackRouteDecision> {
    if (m == "tallowby-agy-member") {
      return StackRouteDecision{StackRouteDecision::Kind::Resolved,
                                PinnedStackRoute{member, "gemini-x", std::string(m)},
                                {}};
    }
    return StackRouteDecision{StackRouteDecision::Kind::Rejected, std::nullopt,
                              "供应商已删除 " + std::string(m)};
  };
  const auto port = start_with(std::move(routes));

  // The effort suffix becomes a plain model path and a thinking level; the query stays.
  Reply effort = http_call(
      port, "POST", "/agy/v1beta/models/gemini-4%40effort-high:streamGenerateContent?alt=sse",
      R"({"generationConfig":{"thinkingConfig":{"thinkingBudget":99}}})");
  ASSERT_EQ(effort.status, 200u) << effort.body;
  EXPECT_EQ(request_line(upstream),
            "POST /v1beta/models/gemini-4:streamGenerateContent?alt=sse HTTP/1.1");
  EXPECT_TRUE(json::equal(
      *json::parse(seen_body),
      *json::parse(R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"HIGH"}}})")));
  const std::string head = upstream.last_head();
  EXPECT_NE(head.find("authorization: Bearer AIza-test-key-0123456789"), std::string::npos) << head;
  EXPECT_NE(head.find("x-goog-api-key: AIza-test-key-0123456789"), std::string::npos);

  // A stack route name goes to its member with the member's model in the path.
  Reply routed =
      http_call(port, "POST", "/agy/v1beta/models/tallowby-agy-member:streamGenerateContent", "{}");
  ASSERT_EQ(routed.status, 200u) << routed.body;
  EXPECT_EQ(request_line(upstream), "POST /v1beta/models/gemini-x:streamGenerateContent HTTP/1.1");
  EXPECT_NE(upstream.last_head().find("x-goog-api-key: member-key-0123456789"), std::string::npos);

  // Chat form: the effort moves into `reasoning_effort`.
  Reply chat = http_call(port, "POST", "/agy/v1/chat/completions",
                         R"({"model":"gpt-x@effort-max","messages":[]})");
  ASSERT_EQ(chat.status, 200u) << chat.body;
  EXPECT_EQ(request_line(upstream), "POST /v1/chat/completions HTTP/1.1");
  EXPECT_TRUE(
      json::equal(*json::parse(seen_body),
                  *json::parse(R"({"messages":[],"model":"gpt-x","reasoning_effort":"max"})")));

  const int before = upstream.requests();
  Reply gemini_refused =
      http_call(port, "POST", "/agy/v1beta/models/tallowby-gone:generateContent", "{}");
  EXPECT_EQ(gemini_refused.status, 400u);
  EXPECT_EQ(
      gemini_refused.body,
      R"({"error":{"code":400,"message":"供应商已删除 tallowby-gone","status":"INVALID_ARGUMENT"}})");
  Reply chat_refused =
      http_call(port, "POST", "/agy/v1/chat/completions", R"({"model":"tallowby-gone"})");
  EXPECT_EQ(chat_refused.status, 400u);
  EXPECT_NE(chat_refused.body.find(R"("code":"model_not_found")"), std::string::npos);
  EXPECT_EQ(upstream.requests(), before);
}

TEST_F(ToolEndpointsTest, AntigravityModelListAddsStackModels) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest& r) -> awaitable<void> {
    co_await write_all(s, json_answer(R"({"models":[{"name":"models/upstream"}]})"));
  });
  StackRoutes routes;
  routes.list_models = [](const database::Database&, const core::fs::Path&,
                          models::AppType app) -> Result<std::vector<json::Value>> {
    EXPECT_EQ(app, models::AppType::Agy);
    return std::vector<json::Value>{*json::parse(R"({"name":"models/stacked"})")};
  };
  const auto port = start_with(std::move(routes));

  // A gateway card answers from its own list; the upstream is not asked.
  add_provider(models::AppType::Agy, "a1",
               gemini_env(upstream.url(""), R"(,"gateway":{"models":["gemini-own"]})"));
  Reply local = http_call(port, "GET", "/agy/v1beta/models");
  ASSERT_EQ(local.status, 200u) << local.body;
  auto list = *json::parse(local.body);
  EXPECT_EQ(list["models"].front()["name"], "models/gemini-own");
  EXPECT_EQ(list["models"].back()["name"], "models/stacked");
  EXPECT_EQ(upstream.requests(), 0);

  // Without a gateway list the upstream's list is used and extended.
  add_provider(models::AppType::Agy, "a1", gemini_env(upstream.url("")));
  Reply forwarded = http_call(port, "GET", "/agy/v1beta/models");
  ASSERT_EQ(forwarded.status, 200u) << forwarded.body;
  EXPECT_EQ(*json::parse(forwarded.body),
            *json::parse(R"({"models":[{"name":"models/upstream"},{"name":"models/stacked"}]})"));
  EXPECT_EQ(request_line(upstream), "GET /v1beta/models HTTP/1.1");
}

TEST_F(ToolEndpointsTest, ClaudeDesktopGatewayAndModelList) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer("{}"));
  });
  json::Value env = json::Value::object();
  env["ANTHROPIC_BASE_URL"] = upstream.url("");
  env["ANTHROPIC_AUTH_TOKEN"] = "tok";
  add_provider(models::AppType::ClaudeDesktop, "d1", json::Value{{"env", env}});
  StackRoutes routes;
  routes.list_models = [](const database::Database&, const core::fs::Path&,
                          models::AppType) -> Result<std::vector<json::Value>> {
    return std::vector<json::Value>{*json::parse(R"({"type":"model","id":"tallowby-stack-1"})")};
  };
  const auto port = start_with(std::move(routes));
  auto token = tools::claude_desktop::claude_desktop_gateway_token(db());
  ASSERT_TRUE(token);

  // Without the token neither route reaches a handler.
  for (auto [method, path] :
       {std::pair{"GET", "/claude-desktop/v1/models"}, {"POST", "/claude-desktop/v1/messages"}}) {
    Reply refused = http_call(port, method, path, method == std::string_view("POST") ? "{}" : "",
                              {{"x-api-key", "wrong"}});
    EXPECT_EQ(refused.status, 401u) << path;
    EXPECT_NE(refused.body.find("Claude Desktop gateway authentication failed"), std::string::npos);
  }
  EXPECT_EQ(upstream.requests(), 0);

  Reply models = http_call(port, "GET", "/claude-desktop/v1/models", "",
                           {{"authorization", "bearer  " + *token + " "}});
  ASSERT_EQ(models.status, 200u) << models.body;
  auto list = *json::parse(models.body);
  EXPECT_EQ(list["data"].back()["id"], "tallowby-stack-1");
  EXPECT_EQ(list["last_id"], "tallowby-stack-1");
  EXPECT_EQ(list["first_id"], list["data"].front()["id"]);
  EXPECT_EQ(list["has_more"], false);

  // The routes of a card in proxy mode, as served: "supports1m" only on a route that has the 1M
  // context, no display name.
  models::Provider routed;
  routed.id = "d1";
  routed.name = "Card d1";
  routed.settings_config = json::Value{{"env", env}};
  routed.meta.emplace();
  routed.meta->claude_desktop_model_routes["claude-opus-5"] = {"vendor/opus", std::nullopt, true};
  routed.meta->claude_desktop_model_routes["claude-haiku-4-5"] = {"vendor/haiku", "Quick", {}};
  ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::ClaudeDesktop, routed));
  Reply served = http_call(port, "GET", "/claude-desktop/v1/models", "",
                           {{"x-api-key", *token}});
  ASSERT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(served.body,
            R"({"data":[{"type":"model","id":"claude-opus-5","created_at":"2024-01-01T00:00:00Z",)"
            R"("supports1m":true,"description":"Card d1 · vendor/opus · 1M"},)"
            R"({"type":"model","id":"claude-haiku-5-5","created_at":"2024-01-01T00:00:00Z",)"
            R"("description":"Card d1 · vendor/haiku"},)"
            R"({"type":"model","id":"tallowby-stack-1"}],)"
            R"("has_more":false,"first_id":"claude-opus-5","last_id":"tallowby-stack-1"})");
}

TEST(GatewayCredential, PresentedCredentialRules) {
  struct Case {
    HeaderList headers;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {{{"authorization", "Bearer tok"}}, "tok"},
      {{{"authorization", "bearer   tok \t"}}, "tok"},
      // Any other spelling keeps the prefix, which then fails the comparison.
      {{{"authorization", "BEARER tok"}}, "BEARER tok"},
      // A visible authorization header wins over a right x-api-key.
      {{{"authorization", "Bearer wrong"}, {"x-api-key", "tok"}}, "wrong"},
      // A value with a byte above 126 is not read; x-api-key then counts.
      {{{"authorization", "Bearer t\xc3\xb6k"}, {"x-api-key", " tok "}}, "tok"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handlers::presented_gateway_credential(c.headers), c.want);
  }
}

TEST(ModelsRequestOrigin, ClaudeCodeByHeaderOrLimitQuery) {
  struct Case {
    std::string_view target;
    bool version_header;
    bool want;
  };
  const Case cases[] = {
      {"/v1/models?client_version=1", true, true},
      {"/v1/models?limit=20", false, true},
      {"/v1/models?limit=20&client_version=1", false, false},
      {"/v1/models", false, false},
      {"/v1/models?limit%3D1", false, false},
  };
  for (const Case& c : cases) {
    HeaderList h;
    if (c.version_header) {
      h.push_back({"anthropic-version", "2023-06-01"});
    }
    EXPECT_EQ(handlers::is_claude_models_request(c.target, h), c.want) << c.target;
  }
}

TEST(RouteTable, WildcardsAndToolRoutes) {
  struct Case {
    std::string_view method, path;
    RouteKind kind;
  };
  const Case cases[] = {
      {"DELETE", "/gemini/v1/models/x", RouteKind::Gemini},
      {"GET", "/v1beta/models", RouteKind::Gemini},
      {"POST", "/gemini/v1beta/models/m:generateContent", RouteKind::Gemini},
      {"GET", "/v1beta", RouteKind::NotFound},
      {"GET", "/v1beta/", RouteKind::NotFound},
      {"PUT", "/agy/v1beta/models/m:generateContent", RouteKind::Antigravity},
      {"POST", "/agy/v1/chat/completions", RouteKind::Antigravity},
      {"POST", "/agyx/v1/chat/completions", RouteKind::NotFound},
      {"GET", "/claude-desktop/v1/models", RouteKind::ClaudeDesktopModels},
      {"POST", "/claude-desktop/v1/messages", RouteKind::ClaudeDesktopMessages},
      {"GET", "/claude-desktop/v1/messages", RouteKind::MethodNotAllowed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_route(c.method, c.path).kind, c.kind) << c.method << " " << c.path;
  }
  EXPECT_TRUE(match_route("GET", "/v1beta/models").reads_body);
}

}  // namespace
}  // namespace tallowby::proxy::testing
