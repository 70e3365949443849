#include "proxy/handlers/sse_aggregate.hpp"

#include <gtest/gtest.h>

#include "core/json_members.hpp"

namespace tallowby::proxy::handlers {
namespace {

std::string d(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

TEST(AggregateChatSse, GathersOneCompletion) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;  // the result with "id" dropped when it is made up
  } cases[] = {
      {"content joined, first finish reason, usage kept",
       d(R"({"id":"c1","created":5,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"He"}}]})") +
           d(R"({"id":"c2","choices":[{"delta":{"content":"llo","reasoning_content":"r"},"finish_reason":"stop"}]})") +
           d(R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":3}})") +
           "data: [DONE]\n\n",
       R"({"id":"c1","object":"chat.completion","created":5,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello","reasoning_content":"r"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3}})"},
      {"[DONE] without finish: null reason; no id: made up; index 1 ignored",
       d(R"({"choices":[{"index":1,"delta":{"content":"other"}},{"index":0,"delta":{"content":"x"}}]})") +
           "data: [DONE]\n\n",
       R"({"object":"chat.completion","created":null,"model":null,"choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}]})"},
      {"tool call arguments joined, object arguments as JSON, empties left out",
       d(R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"id":"t0","function":{"name":"f","arguments":"{\"a\""}},{"index":2}]}}]})") +
           d(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}},{"index":1,"function":{"arguments":{"b":2}}}]},"finish_reason":"tool_calls"}]})"),
       R"({"id":"c","object":"chat.completion","created":null,"model":null,"choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"t0","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},{"id":"tool_call_1","type":"function","function":{"name":"unknown_tool","arguments":"{\"b\":2}"}}]},"finish_reason":"tool_calls"}]})"},
      {"a message replaces what the deltas gathered; a cut final fragment is ignored",
       d(R"({"id":"c","choices":[{"delta":{"content":"partial"}}]})") +
           d(R"({"choices":[{"message":{"content":"whole"},"finish_reason":"stop"}]})") +
           "data: {\"choices\":[{\"del",
       R"({"id":"c","object":"chat.completion","created":null,"model":null,"choices":[{"index":0,"message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}]})"},
  };
  for (const auto& c : cases) {
    auto out = aggregate_chat_sse(c.body);
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    json::Value v = *out;
    if (std::string_view(c.expected).find("\"id\"") == std::string_view::npos) {
      ASSERT_TRUE(v["id"].is_string());
      EXPECT_EQ(v["id"].get<std::string>().size(), 36u) << c.name;
      json::remove_member(v, "id");
      // The last member moved into the gap; compare members, not order.
      EXPECT_TRUE(json::equal(v, *json::parse(c.expected)))
          << c.name << ": " << json::dump_compact(v);
    } else {
      EXPECT_EQ(json::dump_compact(v), c.expected) << c.name;
    }
  }
}

TEST(AggregateChatSse, Failures) {
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {d(R"({"choices":[{"delta":{"content":"x"}}]})"),
       "Upstream SSE stream appears truncated (no finish_reason or [DONE] marker)"},
      {d(R"({"id":"c"})") + "data: [DONE]\n\n", "No chat completion choices in upstream SSE"},
      {"data: {\"choices\":[{\"del\n\n" + d(R"({"choices":[]})"),
       "Failed to parse upstream SSE chunk: "},
      {"event: Error\ndata: {\"error\":{\"message\":\"x\"}}\n\n", "x"},
      {d(R"({"error":"quota"})"), "quota"},
  };
  for (const auto& c : cases) {
    auto out = aggregate_chat_sse(c.body);
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().kind, ProxyErrorKind::TransformError);
    EXPECT_TRUE(out.error().message.starts_with(c.message)) << out.error().message;
  }
  auto wrapped = log_claude_sse_fallback_failure(aggregate_chat_sse(d(R"({"id":"c"})")),
                                                 {{"content-type", "text/plain"}}, "data: x");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message,
            "No chat completion choices in upstream SSE (content-type: text/plain; "
            "content-encoding: <none>; body-bytes: 7; body-kind: sse; content omitted)");
}

}  // namespace
}  // namespace tallowby::proxy::handlers
