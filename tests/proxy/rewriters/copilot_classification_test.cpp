// Copilot request classification: who started a request, warm-up probes, compaction and
// sub-agent requests; the stable request and interaction ids; the thinking strip.

#include <gtest/gtest.h>

#include <regex>

#include "proxy/rewriters/copilot_optimizer.hpp"

namespace tallowby::proxy::rewriters {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

struct ClassifyCase {
  const char* name;
  const char* body;
  bool beta;
  bool detections;  // compact and sub-agent detection
  CopilotClassification expected;
};

TEST(ClassifyCopilotRequest, Table) {
  const ClassifyCase cases[] = {
      {"tool result turn is the agent's, detections off",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}]})",
       false, false, {"agent", false, false, false}},
      {"warm-up probe with anthropic-beta",
       R"({"max_tokens":1,"messages":[{"role":"user","content":"."}]})", true, true,
       {"user", true, false, false}},
      {"warm-up probe without anthropic-beta",
       R"({"max_tokens":1,"messages":[{"role":"user","content":"."}]})", false, true,
       {"user", false, false, false}},
      {"max_tokens 1.0 is no probe",
       R"({"max_tokens":1.0,"messages":[{"role":"user","content":"."}]})", true, true,
       {"user", false, false, false}},
      {"Hi block with ephemeral cache is a probe",
       R"({"max_tokens":1,"tools":[],"messages":[{"role":"user","content":[{"type":"text","text":"Hi","cache_control":{"type":"ephemeral"}}]}]})",
       true, true, {"user", true, false, false}},
      {"a probe with tools is none",
       R"({"max_tokens":1,"tools":[{"name":"x"}],"messages":[{"role":"user","content":"."}]})",
       true, true, {"user", false, false, false}},
      {"no messages: user and not compact whatever the system says",
       R"({"system":"You are a helpful AI assistant tasked with summarizing conversations."})",
       false, true, {"user", false, false, false}},
      {"compaction system prompt",
       R"({"system":"You are a helpful AI assistant tasked with summarizing conversations.","messages":[{"role":"user","content":"go"}]})",
       false, true, {"agent", false, true, false}},
      {"compaction headings in the last user turn",
       R"({"messages":[{"role":"user","content":"Pending Tasks: a\nCurrent Work: b"}]})", false,
       true, {"agent", false, true, false}},
      {"compaction off", R"({"messages":[{"role":"user","content":"Pending Tasks: a Current Work: b"}]})",
       false, false, {"user", false, false, false}},
      {"sub-agent by marker in the system text",
       R"({"system":[{"type":"text","text":"x __SUBAGENT_MARKER__"}],"messages":[{"role":"user","content":"go"}]})",
       false, true, {"agent", false, false, true}},
      {"sub-agent by user id, last message an assistant's",
       R"({"metadata":{"user_id":"u_agent_1"},"messages":[{"role":"user","content":"go"},{"role":"assistant","content":"ok"}]})",
       false, true, {"agent", false, false, true}},
      {"assistant last, no sub-agent",
       R"({"messages":[{"role":"user","content":"go"},{"role":"assistant","content":"ok"}]})",
       false, true, {"user", false, false, false}},
      {"content neither array nor text", R"({"messages":[{"role":"user","content":5}]})", false,
       true, {"agent", false, false, false}},
  };
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(classify_copilot_request(parse(c.body), c.beta, c.detections, c.detections),
              c.expected)
        << c.name;
  }
}

TEST(CopilotRequestId, StableAcrossCacheControlAndDifferentPerSession) {
  const json::Value a = parse(
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"hello","cache_control":{"type":"ephemeral"}}]}]})");
  const json::Value b =
      parse(R"({"messages":[{"role":"user","content":[{"type":"text","text":"hello"}]}]})");
  const std::string id = copilot_request_id(a, "s1");
  EXPECT_EQ(id, copilot_request_id(b, "s1"));
  EXPECT_NE(id, copilot_request_id(b, "s2"));
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // A turn of tool results only gives no fingerprint; the earlier user turn does.
  const json::Value c = parse(
      R"({"messages":[{"role":"user","content":"hello-text"},{"role":"assistant","content":"x"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})");
  const json::Value d = parse(R"({"messages":[{"role":"user","content":"hello-text"}]})");
  EXPECT_EQ(copilot_request_id(c, "s"), copilot_request_id(d, "s"));
  // Tool results among the blocks are left out, compared exactly: another spelling counts.
  const json::Value mixed = parse(
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"},{"type":"text","text":"hello","cache_control":{"type":"ephemeral"}}]}]})");
  EXPECT_EQ(copilot_request_id(mixed, "s1"), id);
  const json::Value spelled = parse(
      R"({"messages":[{"role":"user","content":[{"type":"Tool_Result","tool_use_id":"t"},{"type":"text","text":"hello"}]}]})");
  EXPECT_NE(copilot_request_id(spelled, "s1"), id);
  // Without any user turn the id is random.
  const json::Value none = parse(R"({"messages":[]})");
  EXPECT_NE(copilot_request_id(none, "s"), copilot_request_id(none, "s"));
}

TEST(CopilotInteractionId, SameForOneSessionNoneForEmpty) {
  EXPECT_EQ(copilot_interaction_id("abc"), copilot_interaction_id("abc"));
  EXPECT_NE(copilot_interaction_id("abc"), copilot_interaction_id("abd"));
  EXPECT_FALSE(copilot_interaction_id("").has_value());
}

TEST(StripAssistantThinking, RemovesThinkingOnlyFromAssistantArrays) {
  const json::Value body = parse(R"({"messages":[
    {"role":"user","content":[{"type":"thinking","thinking":"u"}]},
    {"role":"assistant","content":[{"type":"thinking","thinking":"a"},{"type":"text","text":"t"},{"type":"redacted_thinking","data":"r"}]},
    {"role":"assistant","content":"plain"}]})");
  const json::Value out = strip_assistant_thinking(body);
  EXPECT_EQ(out["messages"][0], body["messages"][0]);
  EXPECT_EQ(out["messages"][1]["content"], parse(R"([{"type":"text","text":"t"}])"));
  EXPECT_EQ(out["messages"][2], body["messages"][2]);
}

}  // namespace
}  // namespace tallowby::proxy::rewriters
