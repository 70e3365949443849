// The Codex endpoints' error bodies and the small JSON builders their answers use.

#include <gtest/gtest.h>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/converters/responses_common.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/codex_error.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/json_utils.hpp"
#include "proxy/handlers/responses.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::handlers {
namespace {

json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

TEST(CodexErrorBody, CompletesTheErrorObjectPerKind) {
  struct Case {
    const char* name;
    ProxyError error;
    const char* expected;
  } cases[] = {
      {"own kind: user text, own code", ProxyError::of(ProxyErrorKind::NoAvailableProvider),
       R"({"error":{"message":"Tallowby local proxy failed while handling Codex endpoint /responses. Provider: P; model: m; cause: 无可用 Provider","type":"proxy_error","code":"tallowby_no_available_provider","param":null,"provider":"P","model":"m","endpoint":"/responses"}})"},
      {"upstream fields kept, white space collapsed",
       ProxyError::upstream(
           400,
           R"({"error":{"message":"  bad\n\n  param ","type":"invalid_request_error","code":"x1","param":"tools"}})"),
       R"({"error":{"message":"Tallowby local proxy failed while handling Codex endpoint /responses. Provider: P; model: m; upstream_status: HTTP 400; cause: bad param","type":"invalid_request_error","code":"x1","param":"tools","provider":"P","model":"m","endpoint":"/responses","upstream_status":400}})"},
      {"upstream text body, null code filled", ProxyError::upstream(502, "Bad Gateway"),
       R"({"error":{"message":"Tallowby local proxy failed while handling Codex endpoint /responses. Provider: P; model: m; upstream_status: HTTP 502; cause: Bad Gateway","type":"upstream_error","code":"tallowby_upstream_error","param":null,"provider":"P","model":"m","endpoint":"/responses","upstream_status":502}})"},
      {"upstream without a body", ProxyError::upstream(503, std::nullopt),
       R"({"error":{"message":"Tallowby local proxy failed while handling Codex endpoint /responses. Provider: P; model: m; upstream_status: HTTP 503; cause: Upstream returned an empty error response","type":"upstream_error","code":"tallowby_upstream_error","param":null,"provider":"P","model":"m","endpoint":"/responses","upstream_status":503}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_compact(codex_error_body("P", "m", "/responses", c.error)), c.expected)
        << c.name;
  }
}

TEST(CodexErrorBody, PayloadTooLargeAndLongMessages) {
  json::Value body =
      codex_error_body("P", "m", "/responses?a=1", ProxyError::upstream(413, "too big"));
  const std::string message = body["error"]["message"];
  EXPECT_TRUE(message.starts_with(
      "Upstream provider rejected the request with HTTP 413 (Payload Too Large)."));
  EXPECT_NE(message.find("Provider: P; model: m; endpoint: /responses?a=1."), std::string::npos);

  // 1800 characters kept, counted as characters, not bytes.
  std::string long_cause;
  for (int i = 0; i < 2000; ++i) {
    long_cause += "错";
  }
  body = codex_error_body("P", "m", "/responses",
                          ProxyError::upstream(500, R"({"message":")" + long_cause + R"("})"));
  const std::string cut = body["error"]["message"];
  ASSERT_TRUE(cut.ends_with("…(truncated)"));
  const std::string kept = cut.substr(0, cut.size() - std::string("…(truncated)").size());
  std::size_t chars = 0;
  for (unsigned char ch : kept) {
    chars += (ch & 0xC0) != 0x80 ? 1 : 0;
  }
  EXPECT_EQ(chars, kCodexErrorMessageLimit);
}

TEST(CodexErrorResponse, StatusAndStreamedOverflow) {
  auto r = codex_error_response("P", "m", "/responses", ProxyError::upstream(1200, "x"), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  r = codex_error_response("P", "m", "/responses", ProxyError::transform("t"), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);

  const ProxyError overflow =
      ProxyError::upstream(400, R"({"error":{"code":"context_length_exceeded"}})");
  struct Case {
    std::string_view endpoint;
    bool stream;
    bool events;
  } cases[] = {{"/responses", true, true},
               {"/v1/responses", true, true},
               {"/responses?x=1", true, false},
               {"/chat/completions", true, false},
               {"/responses", false, false}};
  for (const auto& c : cases) {
    auto out = codex_error_response("P", "m", c.endpoint, overflow, c.stream);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, c.events ? 200 : 400) << c.endpoint;
    EXPECT_EQ(std::get<std::string>(out->body).starts_with("event: response.failed\n"), c.events)
        << c.endpoint;
  }
}

TEST(NormalizeUpstreamError, ReadsTheVendorsErrorShapes) {
  struct Case {
    const char* body;  // nullptr: no body
    const char* expected;
  } cases[] = {
      {nullptr,
       R"({"error":{"message":"Upstream returned an empty error response","type":"upstream_error","code":null,"param":null}})"},
      {R"({"detail":"Not Found"})",
       R"({"error":{"message":"Not Found","type":"upstream_error","code":null,"param":null}})"},
      {R"({"error":"bad key"})",
       R"({"error":{"message":"bad key","type":"upstream_error","code":null,"param":null}})"},
      {R"({"error":{"code":5}})",
       R"({"error":{"message":"{\"code\":5}","type":"upstream_error","code":5,"param":null}})"},
      {R"({"message":null,"detail":"x"})",
       R"({"error":{"message":"{\"message\":null,\"detail\":\"x\"}","type":"upstream_error","code":null,"param":null}})"},
      {R"({"base_resp":{"status_code":1002,"status_msg":"rate limited"}})",
       R"({"error":{"message":"rate limited","type":"upstream_error","code":1002,"param":null}})"},
      {R"j({"error":{"message":"Input token count exceeds the maximum number of tokens allowed (1048576)","code":400}})j",
       R"j({"error":{"message":"Input token count exceeds the maximum number of tokens allowed (1048576)","type":"upstream_error","code":"context_length_exceeded","param":null}})j"},
  };
  for (const auto& c : cases) {
    json::Value body = c.body != nullptr ? j(c.body) : json::Value();
    EXPECT_EQ(json::dump_compact(converters::normalize_upstream_error(c.body ? &body : nullptr)),
              c.expected)
        << (c.body ? c.body : "none");
  }
}

TEST(CodexChatCommon, NamespacedToolNamesStayWithin64Bytes) {
  EXPECT_EQ(converters::namespaced_tool_name("ns", "x"), "ns__x");
  EXPECT_EQ(converters::namespaced_tool_name("a b", "c"), "a b__c");
  const std::string exact =
      converters::namespaced_tool_name(std::string(30, 'n'), std::string(32, 'x'));
  EXPECT_EQ(exact.size(), 64u);
  const std::string full = std::string(22, 'n') + "__" + std::string(42, 'x');
  const std::string cut =
      converters::namespaced_tool_name(std::string(22, 'n'), std::string(42, 'x'));
  EXPECT_EQ(cut, full.substr(0, 46) + "__" + converters::short_text_hash(full));
  // A three-byte character crossing byte 46 is left out whole.
  const std::string wide =
      converters::namespaced_tool_name(std::string(44, 'n') + "错", std::string(20, 'x'));
  EXPECT_EQ(wide.size(), 62u);
  EXPECT_EQ(converters::short_text_hash("").size(), 16u);
}

TEST(CodexChatCommon, ChatReasoningTextTakesTheFirstUsableKey) {
  struct Case {
    const char* part;
    const char* expected;  // nullptr: none
  } cases[] = {
      {R"({"reasoning_content":"","reasoning":"r"})", "r"},
      {R"({"reasoning":{"content":"","summary":"s"}})", "s"},
      {R"({"reasoning":{"other":1},"reasoning_text":"t"})", "t"},
      {R"({"reasoning_details":[{"text":"a"},{"x":1},{"summary":"b"}]})", "a\n\nb"},
      {R"({"reasoning_details":{"parts":[{"parts":[{"text":"deep"}]},{"content":"c"}]}})",
       "deep\n\nc"},
      {R"({"reasoning_details":5})", nullptr},
      {R"({"reasoning_details":[]})", nullptr},
      {R"("text")", nullptr},
  };
  for (const auto& c : cases) {
    auto got = converters::chat_reasoning_text(j(c.part));
    EXPECT_EQ(got, c.expected ? std::optional<std::string>(c.expected) : std::nullopt) << c.part;
  }
}

TEST(HandlerJsonUtils, CompleteToolCallsAndAnnotations) {
  std::map<std::uint64_t, json::Value> calls;
  calls[0] = j(R"({"id":"","function":{"name":"","arguments":"{}"}})");
  calls[1] = j(R"({"id":"","function":{"name":"","arguments":""}})");
  calls[2] = j(R"({"id":"","function":{"name":"keep","arguments":""}})");
  calls[3] = j(R"({"id":"t3"})");
  EXPECT_EQ(
      json::dump_compact(complete_tool_calls(std::move(calls))),
      R"([{"id":"tool_call_0","function":{"name":"unknown_tool","arguments":"{}"}},{"id":"tool_call_2","function":{"name":"keep","arguments":""}},{"id":"t3","function":{"name":"unknown_tool"}}])");

  json::Value v = j(
      R"({"output":[{"content":[{"type":"output_text","text":"a"},{"type":"output_text","annotations":null}]}]})");
  EXPECT_TRUE(add_missing_annotations(v));
  EXPECT_EQ(
      json::dump_compact(v),
      R"({"output":[{"content":[{"type":"output_text","text":"a","annotations":[]},{"type":"output_text","annotations":null}]}]})");
  EXPECT_FALSE(add_missing_annotations(v));
}

TEST(ResponsesHandler, NamespaceToolMap) {
  const json::Value body = j(R"({"tools":[
    {"type":"namespace","name":" github ","tools":[{"type":"function","name":" create "},{"type":"custom","name":"c"}]},
    {"type":"namespace","name":"   ","tools":[{"type":"function","name":"x"}]},
    {"type":"namespace","name":"fs","children":[{"type":"function","name":"read"}]},
    {"type":"namespace","name":"bad","tools":{"type":"function","name":"y"},"children":[{"type":"function","name":"z"}]},
    {"type":"function","name":"plain"},
    {"type":"namespace","name":"a__b","tools":[{"type":"function","name":"c"}]},
    {"type":"namespace","name":"a","tools":[{"type":"function","name":"b__c"}]}]})");
  const NamespaceToolMap map = build_namespace_tool_map(body);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("github__create"), (std::pair<std::string, std::string>{"github", "create"}));
  EXPECT_EQ(map.at("fs__read"), (std::pair<std::string, std::string>{"fs", "read"}));
  // Two tools flattening to one name: the later one is kept.
  EXPECT_EQ(map.at("a__b__c"), (std::pair<std::string, std::string>{"a", "b__c"}));
  EXPECT_TRUE(build_namespace_tool_map(j("[]")).empty());
}

TEST(ResponsesHandler, SmallRequestAndAnswerReaders) {
  EXPECT_TRUE(rewriters::input_has_compaction_trigger(
      j(R"({"input":[{"type":"message"},{"type":"compaction_trigger"}]})")));
  EXPECT_FALSE(
      rewriters::input_has_compaction_trigger(j(R"({"input":{"type":"compaction_trigger"}})")));

  EXPECT_EQ(converters::upstream_error_message(j(R"({"error":{"message":" x "}})"), "d"), " x ");
  EXPECT_EQ(
      converters::upstream_error_message(j(R"({"error":{"message":"  "},"message":"m"})"), "d"),
      "d");
  EXPECT_EQ(converters::upstream_error_message(j(R"({"message":"m"})"), "d"), "m");
  EXPECT_EQ(converters::upstream_error_message(j(R"({"error":"e"})"), "d"), "e");
  EXPECT_EQ(converters::upstream_error_message(j("{}"), "d"), "d");

  EXPECT_EQ(converters::response_failed_event(j(R"({"id":"r","note":"a\nb"})")),
            "event: response.failed\ndata: "
            R"({"type":"response.failed","response":{"id":"r","note":"a\nb"}})"
            "\n\n");
}

TEST(ClaudeConvertedRoad, WebSearchPolicy) {
  const char* tools =
      R"([{"type":"web_search_20250305","name":"web_search","max_uses":5},{"type":"web_search","name":"ws2","max_uses":3},{"type":"web_search","name":"ws3","max_uses":0}])";
  auto plain = web_search_policy(j(std::string(R"({"tools":)") + tools + "}"));
  EXPECT_EQ(plain.tool_name, "web_search");
  EXPECT_EQ(plain.max_uses, 3u);
  auto chosen = web_search_policy(
      j(std::string(R"({"tool_choice":{"type":"tool","name":"ws2"},"tools":)") + tools + "}"));
  EXPECT_EQ(chosen.tool_name, "ws2");
  EXPECT_EQ(chosen.max_uses, 3u);
  auto none = web_search_policy(j(R"({"tools":[{"type":"web_search","max_uses":1.5}]})"));
  EXPECT_FALSE(none.tool_name);
  EXPECT_FALSE(none.max_uses);
  // The intake reads the policy from a document of the request: the same answer for each shape.
  const std::string shapes[] = {
      std::string(R"({"tools":)") + tools + "}",
      std::string(R"({"tool_choice":{"type":"tool","name":"ws2"},"tools":)") + tools + "}",
      std::string(R"({"tool_choice":{"type":"tool","name":"Read"},"tools":)") + tools + "}",
      R"({"tools":[{"type":"web_search","max_uses":1.5}]})",
      R"({"tools":[{"name":"Read"},{"type":"web_searchy","name":"w","max_uses":2},
          {"type":"web_search_2","name":"v","max_uses":4},{"type":"web_search","name":"u"}]})",
      R"({"tools":{"type":"web_search","name":"w"}})",
      R"({"tool_choice":{"type":"tool","name":"w"},"tools":[]})",
      R"({"tools":[{"type":"web_search","name":"w","max_uses":7}],"tool_choice":"auto"})",
  };
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    const WebSearchPolicy tree = web_search_policy(j(shape));
    auto doc = json::Document::parse(shape);
    ASSERT_TRUE(doc.has_value());
    const WebSearchPolicy read = document_web_search_policy(doc->root());
    EXPECT_EQ(read.tool_name, tree.tool_name);
    EXPECT_EQ(read.max_uses, tree.max_uses);
  }
}

}  // namespace
}  // namespace tallowby::proxy::handlers
