// Verdicts over the start of a 2xx answer and over a 400/422 that rejects an optional
// sampling parameter.

#include "proxy/forwarder/upstream_checks.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::forwarder {
namespace {

// "continue", "commit" or the error's display text.
std::string verdict(const StreamStartVerdict& v) {
  // The two plain alternatives are ruled out first because std::get throws std::bad_variant_access
  // when the variant does not hold a ProxyError.
  if (std::holds_alternative<StreamContinue>(v)) {
    return "continue";
  }
  if (std::holds_alternative<StreamCommit>(v)) {
    return "commit";
  }
  return std::get<ProxyError>(v).display();
}

// Each body goes through both readers because their rules differ: a null error beside status
// "completed" is no failure to responses_failure_detail, yet anthropic_error_envelope_detail still
// reports "error: null".
TEST(UpstreamChecks, TwoXxBodyDetails) {
  struct Case {
    std::string_view body;
    // std::nullopt means the body is not read as a failure; a failure without a usable message
    // gets a fallback text instead, such as "error: response generation failed".
    std::optional<std::string> responses;
    std::optional<std::string> anthropic;
  };
  // For code "rate_limit" with a message of two blanks, the first reader uses the code as its
  // label and replaces the blank message, while the second ignores the code, labels it "error" and
  // keeps the blanks, hence the three spaces after the colon.
  const Case cases[] = {
      {R"({"status":"failed","error":null})", "failed: response generation failed", "error: null"},
      {R"({"status":"cancelled"})", "cancelled: response generation was cancelled", std::nullopt},
      {R"({"status":"completed","error":null})", std::nullopt, "error: null"},
      {R"({"error":{"code":"rate_limit","message":"  "}})",
       "rate_limit: response generation failed", "error:   "},
      {R"({"type":"message","error":null})", std::nullopt, "error: null"},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
       "overloaded_error: busy", "overloaded_error: busy"},
      {R"({"type":"error","message":"plain"})", std::nullopt, "error: plain"},
      {R"({"error":"text error"})", "error: text error", "error: text error"},
      {R"({"error":{"detail":1}})", "error: response generation failed", R"(error: {"detail":1})"},
      {"not json", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(responses_failure_detail(c.body), c.responses);
    EXPECT_EQ(anthropic_error_envelope_detail(c.body), c.anthropic);
  }
}

// In these rows the start classifier gives no error: an error event commits there, and only the
// priming classifier turns it into one. "eventual: x" probes a field name that merely begins like
// "event".
TEST(UpstreamChecks, StreamStartVerdicts) {
  struct Case {
    std::string_view block;
    std::string_view start;    // classify_stream_start_event
    std::string_view priming;  // classify_responses_priming_event
  };
  const Case cases[] = {
      {"event: response.created\ndata: {\"type\":\"response.created\"}", "continue", "continue"},
      {"event:response.output_text.delta\ndata:{\"delta\":\"a\"}", "commit", "commit"},
      {"data: {\"type\":\"response.in_progress\",\"response\":{\"status\":\"failed\"}}", "continue",
       "格式转换错误: Responses upstream failed: Responses upstream failed before output"},
      {"event: error\ndata: {\"type\":\"error\",\"code\":\"x\",\"message\":\"boom\"}", "commit",
       "格式转换错误: Responses upstream error: boom"},
      {"event: response.failed\r\ndata: {\"response\":{\"error\":{\"code\":\"server_error\"}}}",
       "commit",
       "格式转换错误: Responses upstream server_error: Responses upstream failed before output"},
      {"eventual: x\ndata: {\"a\":1}", "commit", "continue"},
      {"data: {not json", "continue", "continue"},
      {": comment only", "continue", "continue"},
      {"data: [1,2]", "commit", "continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // Each row passes a default-constructed json::Value, so the expected starts are shown for that
    // second argument only.
    EXPECT_EQ(verdict(classify_stream_start_event(c.block, json::Value())), c.start);
    EXPECT_EQ(verdict(classify_responses_priming_event(c.block)), c.priming);
  }
}

// Text that is no complete JSON value yet has to wait, a complete array commits, and a complete
// failed body becomes an error. Its detail "failed: m" takes the status as label, since the error
// object has a message but no code.
TEST(UpstreamChecks, PendingText) {
  EXPECT_EQ(verdict(check_responses_pending_text("data: {\"a\":1}")), "continue");
  EXPECT_EQ(verdict(check_responses_pending_text("  [1,2] ")), "commit");
  EXPECT_EQ(verdict(check_responses_pending_text("{\"partial\":")), "continue");
  EXPECT_EQ(verdict(check_responses_pending_text(R"({"status":"failed","error":{"message":"m"}})")),
            "格式转换错误: Responses upstream returned a 2xx failure: failed: m");
}

// A parameter is returned only for a 400 or 422 that both names it and says it is unsupported. A
// complaint about its value, such as "unsupported_value" or "use between 0 and 1", gives
// std::nullopt, as does "max_tokens".
TEST(UpstreamChecks, RejectedOptionalParameter) {
  struct Case {
    std::uint16_t status;
    // Owned text, because the row with 70000 padding characters is joined at run time and a view
    // of that temporary would dangle.
    std::string body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {400, R"({"error":{"param":"temperature","code":"unsupported_value"}})", std::nullopt},
      {400, R"({"error":{"param":"temperature","code":"Unsupported_Parameter"}})", "temperature"},
      {422, R"({"error":{"param":"top_p","message":"Unsupported parameter: top_p"}})", "top_p"},
      {400, R"({"error":{"param":"top_p","message":"unsupported parameter, use between 0 and 1"}})",
       std::nullopt},
      {400, R"({"error":{"param":"temperature","type":"unsupported_parameter_error"}})",
       "temperature"},
      {400, R"({"error":{"param":"temperature","type":"unsupported_parameter_value"}})",
       std::nullopt},
      {400, R"({"error":{"param":"max_tokens","code":"unknown_parameter"}})", std::nullopt},
      {400, R"({"error":{"param":"temperature","message":"temperature must be 1"}})", std::nullopt},
      {500, R"({"error":{"param":"temperature","code":"unknown_parameter"}})", std::nullopt},
      {400,
       R"({"error":{"param":"temperature","code":"unknown_parameter","pad":")" +
           std::string(70000, 'x') + "\"}}",
       std::nullopt},
      {400, R"({"error":{"param":"temperature","code":5}})", std::nullopt},
      {400, R"({"error":{"param":"temperature","code":null,"extra":1}})", std::nullopt},
      // The array forms, and a repeated key, which fails the read.
      {400, R"([["temperature","unsupported_parameter",null,null]])", "temperature"},
      {400, R"({"error":["top_p",null,null,"Unsupported parameter: top_p"]})", "top_p"},
      {400, R"({"error":{"param":"temperature","param":"temperature","code":"unknown_parameter"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 100 characters so the padded body does not flood a failure report; substr accepts
    // shorter bodies as they are.
    SCOPED_TRACE(c.body.substr(0, 100));
    EXPECT_EQ(rejected_optional_parameter(c.status, c.body), c.expected);
  }
}

// An empty array counts as stopped, so a caller that needs at least one choice has to check for
// it. A null finish_reason or an entry that is no object makes the answer false.
TEST(UpstreamChecks, AllChoicesStopped) {
  EXPECT_TRUE(all_choices_stopped(json::Value::array()));
  EXPECT_TRUE(all_choices_stopped(*json::parse(R"([{"finish_reason":"stop"}])")));
  EXPECT_FALSE(
      all_choices_stopped(*json::parse(R"([{"finish_reason":"stop"},{"finish_reason":null}])")));
  EXPECT_FALSE(all_choices_stopped(*json::parse(R"([1])")));
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
