#include "proxy/converters/anthropic_to_chat.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

std::string convert(std::string_view request, bool replay = false) {
  DropTally dropped;
  return json::dump_compact(anthropic_request_to_chat(J(request), replay, dropped));
}

TEST(AnthropicToChat, RequestMembers) {
  struct Case {
    const char* name;
    const char* request;
    const char* expected;
  } cases[] = {
      {"not an object", R"([1])", R"({"messages":[]})"},
      {"o-series limit", R"({"max_tokens":1000,"model":"o3"})",
       R"({"model":"o3","messages":[],"max_completion_tokens":1000})"},
      {"gpt-5 keeps max_tokens", R"({"model":"gpt-5","max_tokens":5})",
       R"({"model":"gpt-5","messages":[],"max_tokens":5})"},
      {"upper-case O3 keeps max_tokens", R"({"model":"O3","max_tokens":5})",
       R"({"model":"O3","messages":[],"max_tokens":5})"},
      {"member order and copies",
       R"({"tool_choice":"any","stream":true,"stop_sequences":["x"],"top_p":0.5,
           "temperature":"hot","metadata":{"user_id":"u"},"top_k":3,"model":"m"})",
       R"({"model":"m","messages":[],"temperature":"hot","top_p":0.5,"stop":["x"],
           "stream":true,"tool_choice":"required"})"},
      {"billing header only",
       R"({"system":[{"type":"text","text":"x-anthropic-billing-header: a"}]})",
       R"({"messages":[]})"},
      {"billing header and blank line",
       R"({"system":"x-anthropic-billing-header: a\n\nYou are helpful"})",
       R"({"messages":[{"role":"system","content":"You are helpful"}]})"},
      {"system array joined",
       R"({"system":[{"type":"text","text":"x-anthropic-billing-header: cc\n"},
                     {"type":"text","text":"A","cache_control":{"type":"ephemeral"}},7,
                     {"type":"text","text":"B"}]})",
       R"({"messages":[{"role":"system","content":"A\nB"}]})"},
      {"empty system string", R"({"system":""})", R"({"messages":[]})"},
      {"BatchTool only, tool_choice kept",
       R"({"tools":[{"type":"BatchTool","name":"b"}],"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
       R"({"messages":[],"tool_choice":"auto"})"},
      {"tool choice of one tool", R"({"tool_choice":{"type":"tool"}})",
       R"({"messages":[],"tool_choice":{"type":"function","function":{"name":""}}})"},
      {"tool choice unknown object copied", R"({"tool_choice":{"type":"x","a":1}})",
       R"({"messages":[],"tool_choice":{"type":"x","a":1}})"},
      {"tools cleaned",
       R"({"tools":[{"name":"t","description":"d"},
                    {"name":"u","input_schema":{"properties":{"p":{"type":"string","format":"uri","title":"P"}}}},
                    {"name":"v","description":null,"input_schema":{"type":"object","items":{"format":"uri"}}},
                    "bad"]})",
       R"({"messages":[],"tools":[
           {"type":"function","function":{"name":"t","description":"d","parameters":{"type":"object","properties":{}}}},
           {"type":"function","function":{"name":"u","parameters":{"properties":{"p":{"type":"string","title":"P"}},"type":"object"}}},
           {"type":"function","function":{"name":"v","parameters":{"type":"object","items":{}}}},
           {"type":"function","function":{"name":"","parameters":{"type":"object","properties":{}}}}]})"},
      {"reasoning model gets effort",
       R"({"model":"gpt-5","thinking":{"type":"enabled","budget_tokens":5000}})",
       R"({"model":"gpt-5","messages":[],"reasoning_effort":"medium"})"},
      {"non-reasoning model gets none",
       R"({"model":"gpt-4.1","thinking":{"type":"enabled","budget_tokens":5000}})",
       R"({"model":"gpt-4.1","messages":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.request), ordered(c.expected)) << c.name;
  }
}

TEST(AnthropicToChat, Messages) {
  struct Case {
    const char* name;
    bool replay;
    const char* messages;
    const char* expected;
  } cases[] = {
      {"text and tool use", false,
       R"([{"role":"assistant","content":[{"type":"text","text":"hi"},
           {"type":"tool_use","id":"c1","name":"Read","input":{"z":1,"a":[true]}}]}])",
       R"([{"role":"assistant","content":"hi","tool_calls":[{"id":"c1","type":"function",
           "function":{"name":"Read","arguments":"{\"a\":[true],\"z\":1}"}}]}])"},
      {"only thinking yields nothing", true,
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}])",
       R"([])"},
      {"replay joins thinking", true,
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"a"},
           {"type":"redacted_thinking","data":"x"},{"type":"tool_use","id":"c","name":"n"}]}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",
           "function":{"name":"n","arguments":"{}"}}],"reasoning_content":"a\n[redacted thinking]"}])"},
      {"replay without thinking", true,
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{}}]}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",
           "function":{"name":"n","arguments":"{}"}}],"reasoning_content":"tool call"}])"},
      {"no replay, redacted ignored", false,
       R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"},
           {"type":"tool_use","id":"c","name":"n","input":{}}]}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",
           "function":{"name":"n","arguments":"{}"}}]}])"},
      {"tool result before text", false,
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"ok","is_error":true},
           {"type":"text","text":"next"}]}])",
       R"([{"role":"tool","tool_call_id":"c","content":"ok"},{"role":"user","content":"next"}])"},
      {"tool result without content, array content as JSON", false,
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"},
           {"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"x"}]}]}])",
       R"([{"role":"tool","tool_call_id":"a","content":""},
           {"role":"tool","tool_call_id":"b","content":"[{\"text\":\"x\",\"type\":\"text\"}]"}])"},
      {"tool result image moves to a user turn", false,
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":[
           {"type":"text","text":"shot"},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}]}])",
       R"([{"role":"tool","tool_call_id":"c","content":"[{\"text\":\"shot\",\"type\":\"text\"},{\"text\":\"[tallowby: tool result media moved to the following user message]\",\"type\":\"text\"}]"},
           {"role":"user","content":[{"type":"text","text":"[tallowby: media output of tool call c]"},
             {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}])"},
      {"one image stays an array", false,
       R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://x/i.png"}}]}])",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/i.png"}}]}])"},
      {"empty array yields nothing", false, R"([{"role":"user","content":[]}])", R"([])"},
      {"null and absent content, non-object", false,
       R"([{"role":"user","content":null},{"role":"assistant"},5])",
       R"([{"role":"user","content":null},{"role":"assistant","content":null},{"role":"user","content":null}])"},
      {"documents", false,
       R"([{"role":"user","content":[
           {"type":"document","title":"Notes","source":{"type":"text","data":"abc"}},
           {"type":"document","title":null,"filename":"f","source":{"type":"text","data":"x\n"}},
           {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"<document title=\"Notes\">\nabc\n</document>"},
           {"type":"text","text":"<document>\nx\n</document>"}]}])"},
  };
  for (const auto& c : cases) {
    const std::string request = std::string(R"({"messages":)") + c.messages + "}";
    const std::string expected = std::string(R"({"messages":)") + c.expected + "}";
    EXPECT_EQ(convert(request, c.replay), ordered(expected)) << c.name;
  }
}

TEST(AnthropicToChat, DroppedBlocksAreCounted) {
  DropTally dropped;
  anthropic_request_to_chat(J(R"({"messages":[{"role":"user","content":[
      {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}},
      {"type":"search_result","content":[]},{"type":"server_tool_use","id":"s"},
      {"type":"document","source":{"type":"base64","data":"x"}},
      {"type":"image","source":{"type":"base64","media_type":"application/pdf","data":"x"}}]}]})"),
                            false, dropped);
  EXPECT_EQ(dropped.summary(), "document x2, search_result x1, server_tool_use x1, image x1");
}

TEST(AnthropicToChat, ModelNameTests) {
  struct {
    const char* model;
    bool reasoning;
  } reasoning[] = {{"o1", true},       {"omni", false},          {"gpt-5-mini", true},
                   {"gpt-4.1", false}, {"grok-4.5", true},       {"grok-4.10", true},
                   {"grok-4", false},  {"grok-4.1-fast", false}, {"grok-build-1", true},
                   {"", false},        {"O4-mini", true},        {"gpt-10", false},
                   {"GPT-5", true},    {"Grok-4.7", true},       {"GROK-BUILD-2", true},
                   {"Ox", false}};
  for (const auto& c : reasoning) {
    EXPECT_EQ(is_reasoning_model(c.model), c.reasoning) << c.model;
  }
  struct {
    const char* model;
    bool max;
  } max_effort[] = {{"gpt-5.6", true},     {"gpt-5.5", false},      {"gpt-6", true},
                    {"gpt-5.6-sol", true}, {"gpt-5.6-mini", false}, {"gpt-5.6-terra", true},
                    {"GPT-7", true},       {"gpt-5", false},        {"gpt-5.", false},
                    {"gpt-5.6.1", false},  {"o3", false},           {"gpt-6-", true}};
  for (const auto& c : max_effort) {
    EXPECT_EQ(supports_max_effort(c.model), c.max) << c.model;
  }
}

TEST(AnthropicToChat, Efforts) {
  struct Case {
    const char* request;
    std::optional<std::string> effort;
  } cases[] = {
      {R"({"thinking":{"type":"enabled","budget_tokens":3999}})", "low"},
      {R"({"thinking":{"type":"enabled","budget_tokens":4000}})", "medium"},
      {R"({"thinking":{"type":"enabled","budget_tokens":15999}})", "medium"},
      {R"({"thinking":{"type":"enabled","budget_tokens":16000}})", "high"},
      {R"({"thinking":{"type":"enabled","budget_tokens":-1}})", "high"},
      {R"({"thinking":{"type":"enabled","budget_tokens":2.5}})", "high"},
      {R"({"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"thinking":{"type":"disabled"}})", std::nullopt},
      {R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"}})", "low"},
      {R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"model":"gpt-5.6"})",
       "max"},
      {R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"model":"gpt-5"})",
       "xhigh"},
      {R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"huge"}})", std::nullopt},
      {R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"low"},"model":"GPT-5-Pro"})",
       "high"},
      {R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"low"},"model":"gpt-6-pro"})",
       "medium"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requested_reasoning_effort(J(c.request)), c.effort) << c.request;
  }
}

TEST(AnthropicToChat, Shaping) {
  struct Case {
    const char* name;
    void (*op)(json::Value&);
    const char* before;
    const char* after;
  } cases[] = {
      {"usage off without stream", ensure_stream_usage, R"({"stream":"true"})",
       R"({"stream":"true"})"},
      {"usage forced", ensure_stream_usage,
       R"({"stream":true,"stream_options":{"include_usage":false,"x":1}})",
       R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {"usage replaces null", ensure_stream_usage, R"({"stream_options":null,"stream":true})",
       R"({"stream_options":{"include_usage":true},"stream":true})"},
      {"late system", move_late_system_messages,
       R"({"messages":[{"role":"system","content":"a"},{"role":"user","content":"b"},
           {"role":"system","content":"c"},{"role":"assistant","content":"d"}]})",
       R"({"messages":[{"role":"system","content":"a"},{"role":"user","content":"b"},
           {"role":"user","content":"c"},{"role":"assistant","content":"d"}]})"},
      {"late system waits for tool results", move_late_system_messages,
       R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","tool_calls":[]},
           {"content":"s","role":"system"},{"role":"tool","content":"1"},{"role":"tool","content":"2"}]})",
       R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","tool_calls":[]},
           {"role":"tool","content":"1"},{"role":"tool","content":"2"},{"content":"s","role":"user"}]})"},
      {"empty late system dropped", move_late_system_messages,
       R"({"messages":[{"role":"user","content":"u"},{"role":"system","content":[]}]})",
       R"({"messages":[{"role":"user","content":"u"}]})"},
      {"adaptive thinking in null's place",
       [](json::Value& b) { add_adaptive_thinking(b, std::string("claude-sonnet-5")); },
       R"({"thinking":null,"model":"x"})", R"({"thinking":{"type":"adaptive"},"model":"x"})"},
      {"adaptive thinking keeps enabled",
       [](json::Value& b) { add_adaptive_thinking(b, std::string("claude-sonnet-5")); },
       R"({"thinking":{"type":"enabled"}})", R"({"thinking":{"type":"enabled"}})"},
  };
  for (const auto& c : cases) {
    json::Value body = J(c.before);
    c.op(body);
    EXPECT_EQ(json::dump_compact(body), ordered(c.after)) << c.name;
  }
}

TEST(AnthropicToChat, RemovedMemberTakesLastPlace) {
  EXPECT_EQ(json::dump_compact(
                clean_tool_schema(J(R"({"type":"string","format":"uri","a":1,"b":2})"), false)),
            R"({"type":"string","b":2,"a":1})");
}

}  // namespace
}  // namespace tallowby::proxy::converters
