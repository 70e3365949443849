// Codex's Responses request as a Chat Completions request: content, items to messages, the
// regrouping for native upstreams, the clean-up passes, the reasoning keys and the whole body.

#include "proxy/converters/codex_chat_request.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

// The messages of a request with this input (and these tools), as compact text.
std::string messages_of(std::string_view input, std::string_view tools = "[]",
                        DropTally* tally = nullptr) {
  json::Value request = json::Value::object();
  request["model"] = "gpt-4o";
  request["tools"] = J(tools);
  request["input"] = J(input);
  DropTally local;
  json::Value out =
      responses_to_chat_request(std::move(request), nullptr, true, tally ? *tally : local);
  return json::dump_compact(out["messages"]);
}

TEST(CodexChatContent, ContentToChatContent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"("hello")", R"("hello")"},
      {"null", "null"},
      {R"([{"type":"input_text","text":"a"},{"type":"output_text","text":"b"}])", R"("a\nb")"},
      {R"([{"type":"input_text","text":""}])", R"("")"},
      {R"([{"type":"refusal","refusal":"no"},{"type":"reasoning","text":"x"},{"text":"y"}])",
       R"("no")"},
      {R"([{"type":"input_text","text":"see"},{"type":"input_image","image_url":"data:image/png;base64,AA","detail":"high"}])",
       R"([{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}])"},
      {R"([{"type":"input_image","image_url":5},{"type":"input_image"}])",
       R"([{"type":"image_url","image_url":{"url":""}}])"},
      {R"([{"type":"input_file","filename":"a"}])", R"("")"},
      {R"([{"type":"input_file","file_id":"f","filename":"a"}])",
       R"([{"type":"file","file":{"file_id":"f","filename":"a"}}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_compact(content_to_chat_content(J(c.in))), ordered(c.out)) << c.in;
  }
  EXPECT_EQ(json::dump_compact(content_to_parts(J(R"({"a":1})"))), R"([{"a":1}])");
}

TEST(CodexChatContent, OrphanOutputsKeepTheirText) {
  json::Value messages = json::Value::array();
  orphan_tool_outputs_to_user_messages(
      messages,
      {J(R"({"type":"function_call_output","call_id":"c1","output":"done"})"),
       J(R"({"type":"function_call_output","call_id":"","output":{"ok":true}})"),
       J(R"({"call_id":"c3","output":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]})")});
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["content"],
            "[tool_result without a matching tool_call] (call_id: c1)\ndone");
  EXPECT_EQ(messages[1]["content"], "[tool_result without a matching tool_call]\n{\"ok\":true}");
  EXPECT_EQ(
      json::dump_compact(messages[2]["content"]),
      ordered(
          R"([{"type":"text","text":"[tool_result without a matching tool_call] (call_id: c3)\n[{\"text\":\"[tallowby: tool result media attached as native media]\",\"type\":\"text\"}]"},
                        {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}])"));
}

TEST(CodexChatItems, ReadersAndToolSearchCalls) {
  EXPECT_EQ(
      json::dump_compact(tool_search_call_to_chat_tool_call(
          J(R"({"type":"tool_search_call","call_id":"c1","arguments":{"b":1,"a":2}})"))),
      R"({"id":"c1","type":"function","function":{"name":"tool_search","arguments":"{\"a\":2,\"b\":1}"}})");
  EXPECT_EQ(
      tool_search_call_to_chat_tool_call(J(R"({"arguments":"x","call_id":3,"id":"i"})"))["id"], "");
  EXPECT_EQ(tool_search_call_to_chat_tool_call(J(R"({"arguments":"x"})"))["function"]["arguments"],
            "\"x\"");
  EXPECT_EQ(message_item_role(J(R"({"type":"function_call","role":"user"})")), std::nullopt);
  EXPECT_EQ(message_item_role(J(R"({"role":"user"})")), "user");
  EXPECT_EQ(item_call_id(J(R"({"call_id":""})")), std::nullopt);
}

TEST(CodexChatItems, RegroupToolOutputsWithCalls) {
  struct Case {
    const char* in;
    const char* out;
    bool changed;
  } cases[] = {
      {R"([{"type":"function_call","call_id":"c1"},{"type":"message","role":"developer","content":"D"},
           {"type":"function_call_output","call_id":"c1"},{"type":"message","role":"user","content":"U"}])",
       R"([{"type":"function_call","call_id":"c1"},{"type":"function_call_output","call_id":"c1"},
           {"type":"message","role":"developer","content":"D"},{"type":"message","role":"user","content":"U"}])",
       true},
      // The output lies in the next turn: the call is never opened.
      {R"([{"type":"function_call","call_id":"c1"},{"role":"developer","content":"D"},
           {"role":"user","content":"U"},{"type":"function_call_output","call_id":"c1"}])",
       R"([{"type":"function_call","call_id":"c1"},{"role":"developer","content":"D"},
           {"role":"user","content":"U"},{"type":"function_call_output","call_id":"c1"}])",
       false},
      {R"([{"type":"function_call","call_id":"c1"},{"type":"function_call","call_id":"c2"},
           {"role":"system","content":"S"},{"type":"function_call_output","call_id":"c1"},
           {"type":"function_call_output","call_id":"c2"}])",
       R"([{"type":"function_call","call_id":"c1"},{"type":"function_call","call_id":"c2"},
           {"type":"function_call_output","call_id":"c1"},{"type":"function_call_output","call_id":"c2"},
           {"role":"system","content":"S"}])",
       true},
      {R"([{"role":"system","content":"S"},{"role":"user","content":"U"}])",
       R"([{"role":"system","content":"S"},{"role":"user","content":"U"}])", false},
  };
  for (const auto& c : cases) {
    json::Value body = json::Value::object();
    body["input"] = J(c.in);
    EXPECT_EQ(regroup_tool_outputs_with_calls(body), c.changed) << c.in;
    EXPECT_EQ(json::dump_compact(body["input"]), ordered(c.out)) << c.in;
  }
}

TEST(CodexChatItems, ItemsToMessages) {
  struct Case {
    const char* name;
    const char* input;
    const char* messages;
  } cases[] = {
      {"parallel calls share one assistant message",
       R"([{"type":"reasoning","summary":[{"text":"R"}]},
           {"type":"function_call","call_id":"A","name":"f","arguments":"{\"b\":1, \"a\":2}"},
           {"type":"function_call","call_id":"B","name":"f","arguments":""},
           {"type":"function_call_output","call_id":"A","output":" {\"x\": 1} "},
           {"type":"function_call_output","call_id":"B","output":" plain "}])",
       R"([{"role":"assistant","content":null,"tool_calls":[
             {"id":"A","type":"function","function":{"name":"f","arguments":"{\"a\":2,\"b\":1}"}},
             {"id":"B","type":"function","function":{"name":"f","arguments":"{}"}}],
            "reasoning_content":"R"},
           {"role":"tool","tool_call_id":"A","content":"{\"x\":1}"},
           {"role":"tool","tool_call_id":"B","content":" plain "}])"},
      {"calls join the assistant message before them, past a system message",
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]},
           {"type":"message","role":"developer","content":"dev"},
           {"type":"function_call","call_id":"A","name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":"A","output":{"z":1,"y":2}}])",
       R"([{"role":"system","content":"dev"},
           {"role":"assistant","content":"hi","tool_calls":[{"id":"A","type":"function","function":{"name":"f","arguments":"{}"}}],
            "reasoning_content":"tool call"},
           {"role":"tool","tool_call_id":"A","content":"{\"y\":2,\"z\":1}"}])"},
      // Orphans are placed before the calls still gathered at the end of the input.
      {"a numeric call id never matches its output",
       R"([{"type":"function_call","call_id":5,"name":"f"},
           {"type":"function_call_output","call_id":5,"output":"o"}])",
       R"([{"role":"user","content":"[tool_result without a matching tool_call]\no"},
           {"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"f","arguments":"{}"}}],
            "reasoning_content":"tool call"}])"},
      {"custom tool call and output",
       R"([{"type":"custom_tool_call","call_id":"C","name":"apply_patch","input":"*** Begin"},
           {"type":"custom_tool_call_output","call_id":"C","output":"done"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"C","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin\"}"}}],
            "reasoning_content":"tool call"},
           {"role":"tool","tool_call_id":"C","content":"{\"call_id\":\"C\",\"output\":\"done\",\"type\":\"custom_tool_call_output\"}"}])"},
      {"media in a tool output follows in a user message",
       R"([{"type":"function_call","call_id":"A","name":"shot"},
           {"type":"function_call_output","call_id":"A","output":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]},
           {"type":"message","role":"user","content":"next"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"A","type":"function","function":{"name":"shot","arguments":"{}"}}],
            "reasoning_content":"tool call"},
           {"role":"tool","tool_call_id":"A","content":"[{\"text\":\"[tallowby: tool result media moved to the following user message]\",\"type\":\"text\"}]"},
           {"role":"user","content":[{"type":"text","text":"[tallowby: media output of tool call A]"},
                                     {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},
           {"role":"user","content":"next"}])"},
      {"reasoning with no assistant before a user message is discarded; after one it attaches",
       R"([{"type":"reasoning","content":"lost"},{"role":"user","content":"u"},
           {"role":"assistant","content":"a"},{"type":"reasoning","content":"late"},
           {"role":"user","content":"u2"}])",
       R"([{"role":"user","content":"u"},{"role":"assistant","content":"a","reasoning_content":"late"},
           {"role":"user","content":"u2"}])"},
      {"an assistant that already has calls gets no more",
       R"([{"type":"function_call","call_id":"A","name":"f"},{"type":"web_search_call","id":"w"},
           {"type":"function_call","call_id":"B","name":"f"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"A","type":"function","function":{"name":"f","arguments":"{}"}}],
            "reasoning_content":"tool call"},
           {"role":"assistant","content":null,"tool_calls":[{"id":"B","type":"function","function":{"name":"f","arguments":"{}"}}],
            "reasoning_content":"tool call"}])"},
      {"compaction items and the trigger",
       R"([{"type":"compaction","encrypted_content":"tallowby-compaction-v1:YWJj"},
           {"type":"compaction","encrypted_content":""},
           {"type":"compaction_summary","encrypted_content":"opaque"},
           {"type":"compaction_trigger"}])",
       R"([{"role":"user","content":"Another language model started to solve this problem and produced a summary of its thinking process. You also have access to the state of the tools that were used by that language model. Use this to build on the work that has already been done and avoid duplicating work. Here is the summary produced by the other language model, use the information in this summary to assist with your own analysis:\nabc"},
           {"role":"user","content":"[earlier conversation was compacted; the summary is stored in a format this model cannot read]"},
           {"role":"user","content":"You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another LLM that will resume the task.\n\nInclude:\n- Current progress and key decisions made\n- Important context, constraints, or user preferences\n- What remains to be done (clear next steps)\n- Any critical data, examples, or references needed to continue\n\nBe concise, structured, and focused on helping the next LLM seamlessly continue the work.\n"}])"},
      {"a developer message with an image stays a system message with parts",
       R"([{"role":"developer","content":[{"type":"input_text","text":"d"},{"type":"input_image","image_url":"u"}]},
           {"type":"input_text","text":"bare"}])",
       R"([{"role":"system","content":[{"type":"text","text":"d"},{"type":"image_url","image_url":{"url":"u"}}]},
           {"role":"user","content":"bare"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messages_of(c.input), ordered(c.messages)) << c.name;
  }
}

TEST(CodexChatItems, DroppedItemKindsAreCounted) {
  DropTally tally;
  messages_of(
      R"([{"type":"local_shell_call","call_id":"s"},{"type":"local_shell_call_output","call_id":"s"},
                  {"type":"web_search_call","id":"w"},{"type":"item_reference","id":"r"},
                  {"type":"item_reference","id":"r2"},{"type":"additional_tools","tools":[]},
                  {"role":"user","content":"kept"}])",
      "[]", &tally);
  EXPECT_EQ(
      tally.summary(),
      "local_shell_call x1, local_shell_call_output x1, web_search_call x1, item_reference x2");
}

TEST(CodexChatItems, MergeReasoningParagraphs) {
  struct Case {
    const char* existing;
    const char* pending;
    const char* out;
  } cases[] = {
      {"A\n\nB", "B\n\nC", "A\n\nB\n\nC"},
      {"A", "A", "A"},
      {" A \n\n\n\nB", "C", "A\n\nB\n\nC"},
      {" A \n\n\n\nB", "A", " A \n\n\n\nB"},
  };
  for (const auto& c : cases) {
    json::Value m = json::Value::object();
    m["reasoning_content"] = c.existing;
    std::optional<std::string> pending = c.pending;
    merge_reasoning_content(m, pending);
    EXPECT_EQ(m["reasoning_content"], c.out) << c.existing << " + " << c.pending;
    EXPECT_FALSE(pending);
  }
}

TEST(CodexChatCleanUp, Passes) {
  struct Case {
    const char* name;
    const char* model;
    bool keep;
    const char* in;
    const char* out;
  } cases[] = {
      {"deepseek merges one tool-call group", "vendor/DeepSeek-V3.2", true,
       R"([{"role":"assistant","tool_calls":[{"id":"a"}]},
           {"role":"assistant","content":"T","reasoning_content":"r","tool_calls":[{"id":"b"}]},
           {"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"b"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"}],"content":"T","reasoning_content":"r"},
           {"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"b"}])"},
      {"deepseek leaves an answered group alone", "deepseek-chat", true,
       R"([{"role":"assistant","content":"X","tool_calls":[{"id":"a"}],"reasoning_content":"r"},
           {"role":"tool","tool_call_id":"a"},{"role":"assistant","content":"Y"}])",
       R"([{"role":"assistant","content":"X","tool_calls":[{"id":"a"}],"reasoning_content":"r"},
           {"role":"tool","tool_call_id":"a"},{"role":"assistant","content":"Y"}])"},
      {"deepseek merges string and part contents", "deepseek", true,
       R"([{"role":"assistant","content":"A","tool_calls":[{"id":"a"}],"reasoning_content":"r"},
           {"role":"assistant","content":[{"type":"text","text":"B"}]}])",
       R"([{"role":"assistant","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}],
            "tool_calls":[{"id":"a"}],"reasoning_content":"r"}])"},
      {"other models are never merged", "deepseekv3", true,
       R"([{"role":"assistant","tool_calls":[{"id":"a"}],"reasoning_content":"  "},
           {"role":"assistant","content":"Y"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a"}],"reasoning_content":"tool call"},
           {"role":"assistant","content":"Y"}])"},
      {"reasoning removed for upstreams that refuse it", "m", false,
       R"([{"role":"assistant","tool_calls":[{"id":"a"}]},{"role":"assistant","content":"Y","reasoning_content":"r"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a"}]},{"role":"assistant","content":"Y"}])"},
      {"late system text before a user becomes a user message", "m", true,
       R"([{"role":"system","content":"A"},{"role":"user","content":"U1"},{"role":"assistant","content":"X1"},
           {"role":"system","content":"B"},{"role":"user","content":"U2"}])",
       R"([{"role":"system","content":"A"},{"role":"user","content":"U1"},{"role":"assistant","content":"X1"},
           {"role":"user","content":"B"},{"role":"user","content":"U2"}])"},
      {"other system texts gather at the front", "m", true,
       R"([{"role":"user","content":"U1"},{"role":"system","content":"B"},{"role":"system","content":" "},
           {"role":"assistant","content":"X1"},{"role":"system","content":"C"}])",
       R"([{"role":"system","content":"B\n\nC"},{"role":"user","content":"U1"},{"role":"assistant","content":"X1"}])"},
      {"a gathered system message with other members is made anew", "m", true,
       R"([{"role":"system","content":"A","name":"n"},{"role":"user","content":"U"},
           {"content":"B","role":"system"}])",
       R"([{"role":"system","content":"A\n\nB"},{"role":"user","content":"U"}])"},
      {"a late system text with its members in another order becomes a plain user message", "m",
       true,
       R"([{"role":"user","content":"U1"},{"role":"assistant","content":"X1"},
           {"content":"B","role":"system"},{"role":"system","content":" "},{"role":"user","content":"U2"}])",
       R"([{"role":"user","content":"U1"},{"role":"assistant","content":"X1"},
           {"role":"user","content":"B"},{"role":"user","content":"U2"}])"},
      {"deepseek merges past many open calls", "deepseek-chat", true,
       R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},
                                             {"id":"f"},{"id":"g"},{"id":"h"},{"id":"i"},{"id":"j"}]},
           {"role":"tool","tool_call_id":"a"},{"role":"assistant","content":"T"},
           {"role":"tool","tool_call_id":"j"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},
                                             {"id":"f"},{"id":"g"},{"id":"h"},{"id":"i"},{"id":"j"}],
            "content":"T","reasoning_content":"tool call"},
           {"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"j"}])"},
      {"empty user messages go, null ones stay", "m", true,
       R"([{"role":"user","content":[]},{"role":"user","content":""},{"role":"user","content":null},
           {"role":"user","content":[{"type":"text","text":""}]}])",
       R"([{"role":"user","content":null},{"role":"user","content":[{"type":"text","text":""}]}])"},
  };
  for (const auto& c : cases) {
    json::Value messages = J(c.in);
    clean_up_chat_messages(messages, c.model, c.keep);
    EXPECT_EQ(json::dump_compact(messages), ordered(c.out)) << c.name;
  }
}

TEST(CodexChatReasoning, KeysPerConfiguration) {
  using Config = models::CodexChatReasoningConfig;
  struct Case {
    const char* name;
    std::optional<Config> config;
    const char* model;
    const char* reasoning;  // the request's "reasoning" member, or nullptr for none
    const char* out;
  } cases[] = {
      {"thinking only", Config{.supports_thinking = true}, "m", R"({"effort":"high"})",
       R"({"thinking":{"type":"enabled"}})"},
      {"effort none turns it off", Config{.supports_thinking = true}, "m", R"({"effort":"None"})",
       R"({"thinking":{"type":"disabled"}})"},
      {"null reasoning is off", Config{.supports_thinking = true}, "m", "null",
       R"({"thinking":{"type":"disabled"}})"},
      {"no reasoning writes nothing", Config{.supports_thinking = true}, "m", nullptr, "{}"},
      {"an empty effort is on", Config{.supports_thinking = true}, "m", R"({"effort":""})",
       R"({"thinking":{"type":"enabled"}})"},
      {"nested effort off", Config{.supports_effort = true, .effort_param = "reasoning.effort"},
       "m", R"({"effort":"off"})",
       R"({"thinking":{"type":"disabled"},"reasoning":{"effort":"none"}})"},
      {"nested effort on",
       Config{.supports_effort = true,
              .effort_param = "reasoning.effort",
              .effort_value_mode = "openrouter"},
       "m", R"({"effort":"ultra"})",
       R"({"thinking":{"type":"enabled"},"reasoning":{"effort":"xhigh"}})"},
      {"off without supports still says none",
       Config{.supports_thinking = false,
              .supports_effort = false,
              .effort_param = "reasoning.effort"},
       "m", "null", R"({"reasoning":{"effort":"none"}})"},
      {"thinking parameter spelled loosely",
       Config{.supports_thinking = true, .thinking_param = " Enable_Thinking "}, "m",
       R"({"effort":"low"})", R"({"enable_thinking":true})"},
      {"unknown thinking parameter", Config{.supports_thinking = true, .thinking_param = "think"},
       "m", R"({"effort":"low"})", "{}"},
      {"deepseek effort",
       Config{.supports_thinking = true,
              .supports_effort = true,
              .thinking_param = "thinking",
              .effort_param = "reasoning_effort",
              .effort_value_mode = "deepseek"},
       "m", R"({"effort":"medium"})",
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
      {"no configuration, reasoning model", std::nullopt, "o3", R"({"effort":"xhigh"})",
       R"({"reasoning_effort":"xhigh"})"},
      {"no configuration, other model", std::nullopt, "deepseek-chat", R"({"effort":"xhigh"})",
       "{}"},
  };
  for (const auto& c : cases) {
    json::Value request = json::Value::object();
    if (c.reasoning != nullptr) {
      request["reasoning"] = J(c.reasoning);
    }
    json::Value out = json::Value::object();
    std::optional<ChatReasoningSettings> settings;
    if (c.config) {
      settings = ChatReasoningSettings{*c.config, std::nullopt};
    }
    apply_chat_reasoning(out, request, c.model, settings ? &*settings : nullptr);
    EXPECT_EQ(json::dump_compact(out), ordered(c.out)) << c.name;
  }
}

TEST(CodexChatRequest, WholeBody) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"minimal", R"({"model":"m","input":"hi"})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"not an object", "[1]", R"({"messages":[]})"},
      {"instructions joined",
       R"({"instructions":["A",{"type":"input_text","text":"B"}],"input":[]})",
       R"({"messages":[{"role":"system","content":"A\n\nB"}]})"},
      {"empty instructions", R"({"instructions":"","input":""})", R"({"messages":[]})"},
      {"o-series output limit", R"({"model":"o3-mini","max_output_tokens":500})",
       R"({"model":"o3-mini","messages":[],"max_completion_tokens":500})"},
      {"other output limit", R"({"model":"O3","max_output_tokens":500})",
       R"({"model":"O3","messages":[],"max_tokens":500})"},
      {"own max_tokens wins",
       R"({"model":"gpt-4o","max_output_tokens":500,"max_tokens":100,"temperature":0.5,"stream":false})",
       R"({"model":"gpt-4o","messages":[],"max_tokens":100,"temperature":0.5,"stream":false})"},
      {"tool choice without tools",
       R"({"tools":[{"type":"web_search"}],"tool_choice":"required","parallel_tool_calls":true})",
       R"({"messages":[]})"},
      {"namespaced tool choice",
       R"({"tools":[{"type":"namespace","name":"ns","tools":[{"type":"function","name":"x"}]}],
           "tool_choice":{"type":"function","name":"x","namespace":"ns"},"text":{},"include":[],
           "previous_response_id":"r","prompt_cache_key":"k"})",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"ns__x","parameters":{"type":"object","properties":{}}}}],
           "tool_choice":{"type":"function","function":{"name":"ns__x"}}})"},
      {"stream options lose the summary delivery",
       R"({"stream":true,"stream_options":{"reasoning_summary_delivery":"x"}})",
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
      {"stream options go without stream",
       R"({"stream_options":{"reasoning_summary_delivery":"x"},"seed":1,"user":"u"})",
       R"({"messages":[],"seed":1,"user":"u"})"},
      {"compaction drops tools and response format",
       R"({"tools":[{"type":"function","name":"f"}],"tool_choice":"auto","response_format":{},
           "input":[{"type":"compaction_trigger"}]})",
       R"({"messages":[{"role":"user","content":"You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another LLM that will resume the task.\n\nInclude:\n- Current progress and key decisions made\n- Important context, constraints, or user preferences\n- What remains to be done (clear next steps)\n- Any critical data, examples, or references needed to continue\n\nBe concise, structured, and focused on helping the next LLM seamlessly continue the work.\n"}]})"},
      {"orphans wait behind system messages",
       R"({"input":[{"type":"function_call_output","call_id":"x","output":"o"},
                    {"role":"system","content":"S"},{"role":"user","content":"U"}]})",
       R"({"messages":[{"role":"system","content":"S"},
                       {"role":"user","content":"[tool_result without a matching tool_call] (call_id: x)\no"},
                       {"role":"user","content":"U"}]})"},
  };
  for (const auto& c : cases) {
    DropTally tally;
    EXPECT_EQ(json::dump_compact(responses_to_chat_request(J(c.in), nullptr, true, tally)),
              ordered(c.out))
        << c.name;
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
