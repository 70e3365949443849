// Tables of the proxy's pure decisions: routes, error answers, session ids, browser guard.

#include <gtest/gtest.h>

#include "proxy/browser_guard.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/session.hpp"
#include "proxy/records.hpp"
#include "proxy/routes.hpp"

namespace tallowby::proxy {
namespace {

TEST(RouteTable, MatchesPathsAndMethods) {
  struct Case {
    std::string_view method;
    std::string_view path;
    RouteKind kind;
    std::string_view allow;
  };
  const Case cases[] = {
      {"POST", "/v1/messages", RouteKind::ClaudeMessages, ""},
      {"POST", "/claude/v1/messages", RouteKind::ClaudeMessages, ""},
      {"GET", "/v1/messages", RouteKind::MethodNotAllowed, "POST"},
      {"POST", "/health", RouteKind::MethodNotAllowed, "GET,HEAD"},
      {"HEAD", "/health", RouteKind::Health, ""},
      {"GET", "/status", RouteKind::Status, ""},
      {"GET", "/v1/v1/responses", RouteKind::ResponsesWebSocket, ""},
      {"POST", "/v1/v1/responses", RouteKind::CodexResponses, ""},
      {"POST", "/v1/v1/responses/compact", RouteKind::CodexResponsesCompact, ""},
      {"POST", "/grokbuild/v1/responses", RouteKind::GrokBuildResponses, ""},
      {"POST", "/grokbuild/v1/responses/compact", RouteKind::GrokBuildResponsesCompact, ""},
      {"GET", "/grokbuild/v1/responses", RouteKind::MethodNotAllowed, "POST"},
      {"POST", "/v1/v1/chat/completions", RouteKind::CodexChatCompletions, ""},
      {"GET", "/chat/completions", RouteKind::MethodNotAllowed, "POST"},
      {"POST", "/codex/v1/images/generations", RouteKind::ImagesGenerations, ""},
      {"POST", "/v1/images/edits", RouteKind::ImagesEdits, ""},
      {"POST", "/alpha/search", RouteKind::AlphaSearch, ""},
      {"GET", "/v1/other", RouteKind::NotFound, ""},
      {"POST", "/v1/messages/", RouteKind::NotFound, ""},
  };
  for (const Case& c : cases) {
    RouteMatch m = match_route(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(m.allow, c.allow) << c.method << " " << c.path;
  }
  EXPECT_TRUE(match_route("HEAD", "/health").head_only);
  EXPECT_TRUE(match_route("POST", "/v1/messages").reads_body);
}

ProxyError upstream(std::uint16_t status, std::optional<std::string> body) {
  return ProxyError::upstream(status, std::move(body));
}

TEST(ProxyErrorResponse, StatusesAndBodies) {
  struct Case {
    ProxyError error;
    std::uint16_t response_status;
    std::uint16_t log_status;
    std::string body;
  };
  const Case cases[] = {
      {ProxyError::request_body_too_large(209715200), 413, 500,
       R"({"error":{"message":"请求体超过大小上限: 209715200 字节","type":"proxy_error"}})"},
      {upstream(0, std::nullopt), 502, 0,
       R"j({"error":{"message":"Upstream error (status 0)","type":"upstream_error"}})j"},
      {upstream(429, "slow down"), 429, 429,
       R"({"error":{"message":"slow down","type":"upstream_error"}})"},
      {upstream(429, R"({"error": {"type": "rate_limit"}})"), 429, 429,
       R"({"error": {"type": "rate_limit"}})"},
      {upstream(503, "\"busy\""), 503, 503, "\"busy\""},
      {ProxyError::of(ProxyErrorKind::NoAvailableProvider), 503, 503,
       R"({"error":{"message":"无可用的Provider","type":"proxy_error"}})"},
      {ProxyError::transform("x"), 422, 422,
       R"({"error":{"message":"格式转换错误: x","type":"proxy_error"}})"},
      {ProxyError::internal(std::string(kBodyBudgetExhausted)), 503, 500,
       R"({"error":{"message":"内部错误: buffered body budget exhausted","type":"proxy_error"}})"},
      {ProxyError::timeout("t"), 504, 504,
       R"({"error":{"message":"超时: t","type":"proxy_error"}})"},
      // A failed database read names the database once, whatever layer failed.
      {ProxyError::database(AppError::database("解析 Copilot 优化器配置失败: bad")), 500, 500,
       R"({"error":{"message":"数据库错误: 解析 Copilot 优化器配置失败: bad","type":"proxy_error"}})"},
      {ProxyError::database(AppError::message("worker gone")), 500, 500,
       R"({"error":{"message":"数据库错误: worker gone","type":"proxy_error"}})"},
  };
  for (const Case& c : cases) {
    ClientResponse r = proxy_error_response(c.error);
    EXPECT_EQ(r.status, c.response_status) << c.body;
    EXPECT_EQ(proxy_error_status(c.error), c.log_status) << c.body;
    EXPECT_EQ(std::get<std::string>(r.body), c.body);
    EXPECT_EQ(header_value(r.headers, "content-type"), "application/json");
  }
}

TEST(ClientSession, FindsTheSessionWhereEachToolSendsIt) {
  struct Case {
    std::string_view app;
    HeaderList headers;
    std::string_view body;
    std::string id;
    handlers::SessionIdSource source;
  };
  using S = handlers::SessionIdSource;
  const Case cases[] = {
      {"codex",
       {{"session_id", "abc"}},
       R"({"metadata":{"session_id":"  1234567890123  "}})",
       "codex_1234567890123",
       S::MetadataSessionId},
      {"codex", {}, R"({"metadata":{"session_id":"12345"}})", "12345", S::MetadataSessionId},
      {"openai",
       {{"X-Session-Id", "1234567890123456789012345"}},
       "{}",
       "codex_1234567890123456789012345",
       S::Header},
      {"claude",
       {{"x-claude-code-session-id", "short"}},
       R"({"metadata":{"session_id":"m"}})",
       "short",
       S::Header},
      {"claude", {}, R"({"metadata":{"user_id":"user_x_session_abc"}})", "abc", S::MetadataUserId},
      {"claude",
       {},
       R"({"metadata":{"user_id":"user_x_session_","session_id":"s2"}})",
       "s2",
       S::MetadataSessionId},
      {"claude",
       {},
       R"({"metadata":{"user_id":"{\"session_id\":\"  s9 \"}"}})",
       "s9",
       S::MetadataUserId},
      {"grokbuild",
       {{"x-grok-conv-id", "1234567890123456789012"}},
       "{}",
       "grokbuild_1234567890123456789012",
       S::Header},
  };
  for (const Case& c : cases) {
    auto body = json::parse(c.body);
    ASSERT_TRUE(body);
    auto info = handlers::resolve_client_session(c.app, c.headers, *body);
    EXPECT_EQ(info.id, c.id) << c.body;
    EXPECT_EQ(info.source, c.source) << c.body;
    EXPECT_TRUE(info.client_provided);
  }
  auto a = handlers::resolve_client_session("claude", {}, json::Value::object());
  auto b = handlers::resolve_client_session("claude", {}, json::Value::object());
  EXPECT_EQ(a.source, S::Generated);
  EXPECT_FALSE(a.client_provided);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(handlers::extract_session_id(R"({"other":1})"));
}

TEST(BrowserGuard, RefusesWebPagesAndForeignHosts) {
  struct Case {
    std::string_view path;
    HeaderList headers;
    std::string_view listen;
    std::optional<ConnectionInfo> conn;
    std::optional<std::string> client_host;
    std::optional<std::string_view> reason;
  };
  constexpr std::string_view kWeb = "requests from web pages are not accepted";
  constexpr std::string_view kHost = "unexpected Host header";
  const ConnectionInfo remote{"192.168.1.7", "192.168.1.2"};
  const ConnectionInfo own_address{"192.168.1.2", "192.168.1.2"};
  const Case cases[] = {
      {"/v1/messages", {{"origin", ""}}, "127.0.0.1", {}, {}, kWeb},
      {"/claude-desktop/v1/messages", {{"origin", "x"}}, "127.0.0.1", {}, {}, std::nullopt},
      {"/v1/messages", {{"host", "LOCALHOST:15721"}}, "127.0.0.1", {}, {}, std::nullopt},
      {"/v1/messages", {{"host", "127.0.0.1:15721"}}, "127.0.0.1", {}, {}, std::nullopt},
      {"/v1/messages", {{"host", "127.0.0.1.example.com"}}, "127.0.0.1", {}, {}, kHost},
      {"/v1/messages", {{"host", "localhost:1x"}}, "127.0.0.1", {}, {}, kHost},
      {"/v1/messages", {{"host", "[::1]:15721"}}, "127.0.0.1", {}, {}, std::nullopt},
      {"/v1/messages", {{"host", "box.local."}}, "127.0.0.1", {}, {}, std::nullopt},
      {"/v1/messages", {{"host", "example.com"}}, "127.0.0.1", {}, {}, kHost},
      {"/v1/messages", {{"host", "h\xC3\xA9"}}, "127.0.0.1", {}, {}, kHost},
      {"/v1/messages", {}, "127.0.0.1", {}, {}, std::nullopt},
      {"/v1/messages", {{"host", "example.com"}}, "0.0.0.0", remote, {}, std::nullopt},
      {"/v1/messages", {{"host", "example.com"}}, "0.0.0.0", own_address, {}, kHost},
      {"/v1/messages", {{"host", "MyBox:8080"}}, "127.0.0.1", {}, "mybox", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_browser_request(c.path, c.headers, c.listen, c.conn, c.client_host), c.reason)
        << c.path << " " << (c.headers.empty() ? "" : c.headers[0].value);
  }
  EXPECT_EQ(browser_guard_body("why"),
            R"({"error":{"type":"forbidden","message":"Tallowby local proxy: why"}})");
}

TEST(ProxyRecords, StatusJsonKeepsItsOrderAndNulls) {
  ProxyStatus s;
  EXPECT_EQ(json::dump_compact(to_json(s)),
            R"({"running":false,"address":"","port":0,"active_connections":0,"total_requests":0,)"
            R"("success_requests":0,"failed_requests":0,"success_rate":0.0,"uptime_seconds":0,)"
            R"("current_provider":null,"current_provider_id":null,"last_request_at":null,)"
            R"("last_error":null,"failover_count":0,"active_targets":[]})");
  // The rate is a 32-bit float: written in its own shortest form, not widened first.
  for (const auto& [rate, text] : std::initializer_list<std::pair<float, std::string_view>>{
           {200.0f / 3.0f, "66.666664"}, {100.0f / 3.0f, "33.333332"}, {75.0f, "75.0"},
           {100.0f, "100.0"}, {0.1f, "0.1"}}) {
    s.success_rate = rate;
    EXPECT_EQ(json::dump_compact(to_json(s)["success_rate"]), text);
  }
  EXPECT_EQ(usage_session_key("abc", std::nullopt), "session:abc");
  EXPECT_EQ(usage_session_key("abc", SessionScope{"codex", "p1"}), "session:codex:p1:abc");
  EXPECT_NE(usage_session_key(std::nullopt, std::nullopt),
            usage_session_key(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace tallowby::proxy
