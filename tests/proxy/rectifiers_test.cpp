// The recognisers and repairs of refused requests: thinking signatures, thinking budget,
// disabled thinking, the classifier-loop guard and another vendor's opaque state.

#include <gtest/gtest.h>

#include "core/json_members.hpp"
#include "models/base64_text.hpp"
#include "proxy/forwarder/opaque_state.hpp"
#include "proxy/forwarder/upstream_checks.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/rewriters/thinking_rectifiers.hpp"

namespace tallowby::proxy {
namespace {

using namespace rewriters;
using namespace forwarder;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(ThinkingRecognisers, MatchTheirPhrasesOnlyWhenEnabled) {
  const models::RectifierConfig on;
  models::RectifierConfig off;
  off.enabled = false;
  struct Case {
    std::string_view text;
    bool signature;
    bool budget;
    bool adaptive;
  } cases[] = {
      {"messages.1.content.0: Invalid `signature` in `thinking` block", true, false, false},
      {"Thought signature is not valid", true, false, false},
      {"Expected `thinking` or `redacted_thinking`, but found `tool_use`", true, false, false},
      {"非法请求", true, false, false},
      {"thinking.budget_tokens: Input should be greater than or equal to 1024", false, true, false},
      {"budget_tokens must be >= 1024", false, false, false},
      {"thinking type disabled is not allowed for this model", false, false, true},
      {"rate limited", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_thinking_signature_error(c.text, on), c.signature) << c.text;
    EXPECT_EQ(is_thinking_budget_error(c.text, on), c.budget) << c.text;
    EXPECT_EQ(is_adaptive_thinking_required_error(c.text, on), c.adaptive) << c.text;
    EXPECT_FALSE(is_thinking_signature_error(c.text, off));
    EXPECT_FALSE(is_thinking_budget_error(c.text, off));
    EXPECT_FALSE(is_adaptive_thinking_required_error(c.text, off));
  }
  EXPECT_FALSE(is_thinking_signature_error(std::nullopt, on));
}

TEST(ThinkingSignatures, RemovesBlocksAndSignaturesAndTurnsThinkingOff) {
  json::Value body = parse(R"({"thinking":{"type":"enabled","budget_tokens":2000},"messages":[
    {"role":"user","content":"hi"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},
      {"type":"text","text":"x","signature":"s2"},{"type":"tool_use","id":"t1","name":"f","input":{}}]}]})");
  const SignatureRectifyResult r = rectify_thinking_signatures(body);
  EXPECT_EQ(r.removed_thinking_blocks, 1u);
  EXPECT_EQ(r.removed_redacted_thinking_blocks, 0u);
  EXPECT_EQ(r.removed_signature_fields, 1u);
  EXPECT_TRUE(r.applied);
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_EQ(json::dump_compact(body["messages"][1]["content"]),
            R"([{"type":"text","text":"x"},{"type":"tool_use","id":"t1","name":"f","input":{}}])");

  const std::string plain =
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})";
  json::Value untouched = parse(plain);
  EXPECT_FALSE(rectify_thinking_signatures(untouched).applied);
  EXPECT_EQ(json::dump_compact(untouched), plain);

  json::Value adaptive = parse(
      R"({"thinking":{"type":"adaptive"},"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"t"}]}]})");
  rectify_thinking_signatures(adaptive);
  EXPECT_TRUE(adaptive.contains("thinking"));
}

TEST(ThinkingBudget, RepairsBudgetAndDisabledThinking) {
  struct Case {
    std::string_view body;
    bool disabled_repair;
    bool changed;
    std::string_view after;
  } cases[] = {
      {R"({"max_tokens":40000})", false, true,
       R"({"max_tokens":40000,"thinking":{"type":"enabled","budget_tokens":32000}})"},
      {R"({"max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":500}})", false, true,
       R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":32000}})"},
      {R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":32000}})", false, false,
       R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":32000}})"},
      {R"({"thinking":{"type":"adaptive"}})", false, false, R"({"thinking":{"type":"adaptive"}})"},
      {R"({"thinking":{"type":"disabled"},"max_tokens":5})", true, true, R"({"max_tokens":5})"},
      {R"({"thinking":{"type":"enabled"}})", true, false, R"({"thinking":{"type":"enabled"}})"},
  };
  for (const auto& c : cases) {
    json::Value body = parse(c.body);
    const BudgetRectifyResult r =
        c.disabled_repair ? rectify_disabled_thinking(body) : rectify_thinking_budget(body);
    EXPECT_EQ(r.changed, c.changed) << c.body;
    EXPECT_TRUE(json::equal(body, parse(c.after))) << json::dump_compact(body);
  }
}

TEST(ClassifierLoopGuard, FiresOnTheThirdFailedClassifierTurn) {
  const std::string failed =
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"type":"text","text":"The auto mode classifier is temporarily unavailable, so this action was blocked"}]}]})";
  const std::string failed_text =
      R"({"role":"user","content":[{"type":"tool_result","is_error":true,"content":"x is temporarily unavailable, so auto mode cannot determine the safety of y"}]})";
  const std::string not_error =
      R"({"role":"user","content":[{"type":"tool_result","is_error":"true","content":"The auto mode classifier is temporarily unavailable, so "}]})";
  const std::string mixed =
      R"({"role":"user","content":[{"type":"tool_result","is_error":true,"content":"The auto mode classifier is temporarily unavailable, so "},{"type":"text","text":"go"}]})";
  const std::string assistant = R"({"role":"assistant","content":[{"type":"tool_use","id":"t"}]})";
  const std::string plain_user = R"({"role":"user","content":"go on"})";
  const std::string no_role = R"({"content":[]})";
  auto body = [&](const std::vector<std::string>& messages, bool tools = true) {
    std::string list;
    for (const auto& m : messages) {
      list += (list.empty() ? "" : ",") + m;
    }
    return std::string(R"({"tools":)") + (tools ? R"([{"name":"Bash"}])" : "[]") +
           R"(,"messages":[)" + list + "]}";
  };
  struct Case {
    std::string body;
    bool loop;
  };
  const Case cases[] = {
      {body({plain_user, assistant, failed, assistant, failed, assistant, failed}), true},
      {body({assistant, failed_text, assistant, failed, assistant, failed_text}), true},
      {body({plain_user, assistant, failed, assistant, failed}), false},
      {body({assistant, failed, assistant, plain_user, assistant, failed, assistant, failed}),
       false},
      {body({assistant, failed, assistant, failed, assistant, failed}, false), false},
      {body({assistant, failed, assistant, not_error, assistant, failed}), false},
      {body({assistant, failed, assistant, mixed, assistant, failed}), false},
      {body({no_role, assistant, failed, assistant, failed, assistant, failed}), true},
      {body({assistant, failed, no_role, failed, assistant, failed}), false},
      {body({assistant, failed, assistant, failed, assistant, failed, "5"}), false},
      {R"({"tools":[1],"messages":{"role":"user"}})", false},
  };
  // The intake reads the same check from a document of the request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(auto_mode_classifier_loop_detected(parse(c.body)), c.loop);
    auto doc = json::Document::parse(c.body);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(handlers::classifier_loop_detected(doc->root()), c.loop);
  }
}

std::string bridged_signature() {
  const std::string item = R"({"type":"reasoning","id":"rs_1","encrypted_content":"E"})";
  std::string b64 = models::base64_encode(item);
  for (char& c : b64) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!b64.empty() && b64.back() == '=') {
    b64.pop_back();
  }
  return "tallowby-openai-reasoning-v1:" + b64;
}

TEST(OpaqueState, ClassifiesRefusalsOfForeignState) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> body;
    bool foreign;
    OpaqueStateKind kind;
    bool ids = false;
    bool compaction = false;
  } cases[] = {
      {400, R"({"error":{"code":"invalid_encrypted_content","message":"x"}})", false,
       OpaqueStateKind::Rejected},
      {400, R"({"error":{"message":"The encrypted content for item rs_1 could not be verified."}})",
       false, OpaqueStateKind::Rejected},
      {502, "  Encrypted function output content could not be decrypted or decoded.\n", false,
       OpaqueStateKind::Rejected},
      {503, "Encrypted function output content could not be decrypted or decoded.", false,
       OpaqueStateKind::None},
      {404, R"({"message":"Item not found. Items are not persisted when store is false"})", false,
       OpaqueStateKind::Rejected},
      {404, R"({"message":"Item not found"})", false, OpaqueStateKind::None},
      {400, R"({"error":{"message":"resource was created under a different organization"}})", false,
       OpaqueStateKind::Rejected, true},
      {400, R"({"code":"invalid-argument","error":"Could not decode the compaction blob"})", false,
       OpaqueStateKind::Rejected, false, true},
      {400, R"({"error":{"message":"bad request"}})", true, OpaqueStateKind::ForeignCompaction,
       false, true},
      // No refusal text, but the request carries a compaction only another vendor can read.
      {400, std::nullopt, true, OpaqueStateKind::ForeignCompaction, false, true},
      {503, std::nullopt, true, OpaqueStateKind::None},
  };
  // The request holds a compaction item whose summary cannot be read.
  const json::Value request =
      parse(R"({"input":[{"type":"compaction","encrypted_content":"foreign-blob"}]})");
  for (const auto& c : cases) {
    const OpaqueStateClass cls = classify_opaque_state_error(
        true, ProxyError::upstream(c.status, c.body), &request, c.foreign);
    EXPECT_EQ(cls.kind, c.kind) << c.status << " " << c.body.value_or("<none>");
    EXPECT_EQ(cls.strip_item_ids, c.ids) << c.body.value_or("");
    EXPECT_EQ(cls.replace_compaction, c.compaction) << c.body.value_or("");
    EXPECT_EQ(classify_opaque_state_error(false, ProxyError::upstream(c.status, c.body), &request,
                                          c.foreign)
                  .kind,
              OpaqueStateKind::None);
  }
  // "array too long" refusals count only when the request replays reasoning content.
  const std::string too_long =
      R"({"error":{"message":"Invalid 'input[3].content': array too long. Expected an array with maximum length 0"}})";
  const json::Value with_content =
      parse(R"({"input":[{"type":"reasoning","content":[{"type":"reasoning_text","text":"x"}]}]})");
  const json::Value without = parse(R"({"input":[{"type":"reasoning","content":[]}]})");
  EXPECT_EQ(
      classify_opaque_state_error(true, ProxyError::upstream(400, too_long), &with_content, false)
          .kind,
      OpaqueStateKind::Rejected);
  EXPECT_EQ(
      classify_opaque_state_error(true, ProxyError::upstream(400, too_long), &without, false).kind,
      OpaqueStateKind::None);
}

TEST(OpaqueState, RepairsResponsesInput) {
  const std::string marker = "tallowby-compaction-v1:" + std::string("c3VtbWFyeQ");  // "summary"
  json::Value body = parse(R"({"input":[
    {"type":"reasoning","id":"rs_1","encrypted_content":"E"},
    {"type":"message","id":"msg_1","role":"user","content":"a"},
    {"type":"message","id":"other_1","role":"assistant","content":"b"},
    {"type":"function_call_output","call_id":"c","output":[{"type":"encrypted_content","encrypted_content":"X"},{"type":"input_text","text":"t"}]},
    {"type":"compaction","encrypted_content":")" +
                           marker + R"("},
    {"type":"compaction","encrypted_content":"foreign"},
    {"type":"compaction"},
    {"type":"item_reference","id":"ref_1"},
    {"type":"agent_message","id":"amsg_1","content":[{"type":"encrypted_content","encrypted_content":"task"}]},
    {"type":"additional_tools","tools":[]}]})");
  OpaqueStateClass cls;
  cls.kind = OpaqueStateKind::Rejected;
  cls.strip_encrypted_state = true;
  cls.replace_compaction = true;
  const OpaqueRepairReport r = rectify_opaque_state_input(body, cls);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.reasoning_items_removed, 1u);
  EXPECT_EQ(r.encrypted_parts_replaced, 1u);
  EXPECT_EQ(r.item_ids_removed, 1u);  // the foreign message id; "msg_" stays
  EXPECT_EQ(r.compaction_items_replaced, 3u);
  const json::Value& in = body["input"];
  ASSERT_EQ(in.size(), 8u) << json::dump_compact(in);
  EXPECT_EQ(in[0]["id"], "msg_1");
  EXPECT_FALSE(in[1].contains("id"));
  EXPECT_EQ(json::dump_compact(in[2]["output"][0]),
            R"({"type":"input_text","text":"[encrypted content omitted]"})");
  EXPECT_NE(in[3]["content"][0]["text"].get<std::string>().find("\nsummary"), std::string::npos);
  EXPECT_EQ(in[4]["content"][0]["text"],
            "[earlier conversation was compacted; the summary is stored in a format this model "
            "cannot read]");
  EXPECT_EQ(in[5]["type"], "item_reference");
  // The task of the current turn keeps its encrypted content.
  EXPECT_EQ(in[6]["content"][0]["type"], "encrypted_content");
  EXPECT_TRUE(last_item_is_encrypted_agent_message(body));

  // Foreign-resource refusals remove every id but those of item references.
  json::Value ids = parse(
      R"({"input":[{"type":"message","id":"msg_1"},{"type":"item_reference","id":"r"},{"type":"agent_message","id":"amsg_2","content":[]}]})");
  OpaqueStateClass strip;
  strip.kind = OpaqueStateKind::Rejected;
  strip.strip_encrypted_state = true;
  strip.strip_item_ids = true;
  EXPECT_EQ(rectify_opaque_state_input(ids, strip).item_ids_removed, 2u);
  EXPECT_EQ(
      json::dump_compact(ids["input"]),
      R"([{"type":"message"},{"type":"item_reference","id":"r"},{"type":"agent_message","content":[]}])");
}

TEST(OpaqueState, UnrepairableSubAgentTaskAndAnthropicMessages) {
  json::Value task = parse(
      R"({"input":[{"type":"agent_message","content":[{"type":"encrypted_content","encrypted_content":"task"}]},{"type":"compaction_trigger"}]})");
  OpaqueStateClass cls;
  cls.kind = OpaqueStateKind::Rejected;
  cls.strip_encrypted_state = true;
  EXPECT_FALSE(rectify_opaque_state_input(task, cls).changed);
  EXPECT_TRUE(last_item_is_encrypted_agent_message(task));
  const ProxyError e = unreadable_agent_task_error();
  EXPECT_EQ(e.status, 400);
  const json::Value error = parse(*e.body);
  EXPECT_EQ(error["error"]["code"], "unreadable_encrypted_agent_task");
  EXPECT_NE(error["error"]["message"].get<std::string>().find(
                "Turn on \"Classic sub-agent tools in aggregation\" under Tallowby Settings"),
            std::string::npos);

  json::Value messages = parse(R"({"messages":[
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":")" +
                               bridged_signature() + R"("}]},
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"plain"},
      {"type":"server_tool_use","id":"srvtoolu_1"}]}]})");
  cls.strip_item_ids = true;
  const OpaqueRepairReport r = rectify_opaque_state_messages(messages, cls);
  EXPECT_EQ(r.reasoning_items_removed, 1u);
  EXPECT_EQ(r.item_ids_removed, 1u);
  EXPECT_EQ(
      json::dump_compact(messages["messages"]),
      R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"plain"}]}])");
}

TEST(OpaqueState, ErrorsInsideSuccessfulAnswersBecomeRefusals) {
  auto opaque = opaque_state_error_body(
      parse(R"({"code":"invalid_encrypted_content","message":"nope"})"), json::Value());
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->status, 400);
  EXPECT_EQ(*opaque->body, R"({"error":{"code":"invalid_encrypted_content","message":"nope"}})");
  EXPECT_FALSE(opaque_state_error_body(parse(R"({"message":"overloaded"})"), json::Value()));
  EXPECT_TRUE(input_has_opaque_state(parse(R"({"input":[{"type":"reasoning"}]})")));
  EXPECT_FALSE(input_has_opaque_state(parse(R"({"input":[{"type":"message"}]})")));
}

}  // namespace
}  // namespace tallowby::proxy
