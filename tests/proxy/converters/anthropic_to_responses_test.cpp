// Claude Code's request as a Responses request: the plain and Codex sign-in shapes, hosted web
// search limits, content, tool results and replayed reasoning.

#include "proxy/converters/anthropic_to_responses.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/reasoning_bridge.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

std::expected<json::Value, std::string> convert(std::string_view body, bool codex = false,
                                                std::optional<std::string> key = {},
                                                bool fast = false) {
  DropTally dropped;
  return anthropic_to_responses(J(body), {std::move(key), codex, fast}, dropped);
}

json::Value ok(std::string_view body, bool codex = false) {
  auto got = convert(body, codex);
  EXPECT_TRUE(got) << (got ? "" : got.error());
  return got ? std::move(*got) : json::Value();
}

json::Value input_of(std::string_view messages) {
  DropTally dropped;
  return anthropic_messages_to_input(J(messages), dropped);
}

TEST(AnthropicToResponses, PlainRequestShape) {
  const json::Value got = ok(R"({"model":"gpt-5","max_tokens":8,"temperature":0.2,"stream":false,
    "system":[{"type":"text","text":"x-anthropic-billing-header: cc\n"},{"type":"text","text":"B"},{"text":5}],
    "thinking":{"type":"enabled","budget_tokens":20000},"metadata":{"user_id":"u"},
    "messages":[{"role":"user","content":"hi"}],
    "tools":[{"name":"Bash","description":"run","input_schema":{"properties":{"u":{"type":"string","format":"uri"}}}},
             {"type":"web_search_20250305","name":"web_search","max_uses":3,"allowed_domains":["a.example"],
              "blocked_domains":[],"user_location":{"type":"approximate"}},
             {"type":"BatchTool","name":"batch"}],
    "tool_choice":{"type":"any","disable_parallel_tool_use":true}})");
  EXPECT_EQ(json::dump_compact(got), ordered(R"({"model":"gpt-5","instructions":"B",
    "input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],
    "max_output_tokens":16,"temperature":0.2,"stream":false,"reasoning":{"effort":"high"},
    "tools":[{"type":"function","strict":false,"name":"Bash","description":"run",
              "parameters":{"properties":{"u":{"type":"string"}},"type":"object"}},
             {"type":"web_search","filters":{"allowed_domains":["a.example"]},"user_location":{"type":"approximate"}}],
    "max_tool_calls":3,"tool_choice":"required","include":["web_search_call.action.sources"]})"));
}

TEST(AnthropicToResponses, CodexSignInShape) {
  auto got =
      convert(R"({"model":"gpt-5","max_tokens":100,"temperature":1,"top_p":0.5,"stream":false,
    "system":"S","include":["reasoning.encrypted_content","x"],
    "tools":[{"type":"web_search_20250305","name":"web_search","max_uses":2},{"name":"Bash"}],
    "tool_choice":{"type":"tool","name":"web_search","disable_parallel_tool_use":false}})",
              true, std::string("k"), true);
  ASSERT_TRUE(got) << got.error();
  // Dropping the sampling keys moves the last keys into their places.
  EXPECT_EQ(json::dump_compact(*got), ordered(R"({"model":"gpt-5",
    "instructions":"S\n\nYou must perform no more than 2 web search calls in this response.",
    "include":["reasoning.encrypted_content","x","web_search_call.action.sources"],
    "service_tier":"priority","store":false,"stream":true,
    "tools":[{"type":"web_search","external_web_access":true}],"tool_choice":"required",
    "parallel_tool_calls":true,"prompt_cache_key":"k"})"));

  const json::Value bare = ok(R"({"model":"m"})", true);
  EXPECT_EQ(json::dump_compact(bare), ordered(R"({"model":"m","store":false,
    "include":["reasoning.encrypted_content"],"instructions":"","tools":[],"parallel_tool_calls":true,"stream":true})"));
}

TEST(AnthropicToResponses, TokenLimitsAndToolChoices) {
  struct Case {
    const char* max_tokens;
    const char* expected;
  } limits[] = {{"1", "16"},    {"15", "16"}, {"0", "0"},       {"16", "16"},      {"4096", "4096"},
                {"8.5", "8.5"}, {"-3", "-3"}, {"null", "null"}, {"\"7\"", "\"7\""}};
  for (const auto& c : limits) {
    const json::Value got = ok(std::string(R"({"max_tokens":)") + c.max_tokens + "}");
    EXPECT_EQ(json::dump_compact(got["max_output_tokens"]), c.expected) << c.max_tokens;
  }
  struct Choice {
    const char* choice;
    const char* plain;
    const char* codex;
  } choices[] = {
      {R"({"type":"auto"})", R"("auto")", R"("auto")"},
      {R"({"type":"none"})", R"("none")", R"("none")"},
      {R"({"type":"tool","name":"ws"})", R"({"type":"web_search"})", R"("required")"},
      {R"({"type":"tool","name":"Bash"})", R"({"type":"function","name":"Bash"})",
       R"({"type":"function","name":"Bash"})"},
      {R"({"type":"tool"})", R"({"type":"function","name":""})",
       R"({"type":"function","name":""})"},
      {R"({"type":"other","x":1})", R"({"type":"other","x":1})", R"({"type":"other","x":1})"},
      {R"("auto")", R"("auto")", R"("auto")"},
  };
  for (const auto& c : choices) {
    const std::string body =
        std::string(
            R"({"tools":[{"type":"web_search","name":"ws"},{"name":"Bash"}],"tool_choice":)") +
        c.choice + "}";
    EXPECT_EQ(json::dump_compact(ok(body)["tool_choice"]), c.plain) << c.choice;
    EXPECT_EQ(json::dump_compact(ok(body, true)["tool_choice"]), c.codex) << c.choice;
  }
  // A forced web search keeps only that tool on the Codex backend; the plain one keeps all.
  const std::string forced =
      R"({"tools":[{"type":"web_search","name":"web_search"},{"type":"web_search_20260209","name":"other"},{"name":"Bash"}],
          "tool_choice":{"type":"tool","name":"web_search"}})";
  EXPECT_EQ(json::dump_compact(ok(forced, true)["tools"]),
            R"([{"type":"web_search","external_web_access":true}])");
  EXPECT_FALSE(convert(forced)) << "the plain backend checks the unskipped current version";
}

TEST(AnthropicToResponses, WebSearchToolChecks) {
  struct Case {
    const char* tool;
    bool codex;
    const char* error;  // "" converts
  } cases[] = {
      {R"({"type":"web_search_20991231"})", false,
       "Anthropic WebSearch version 'web_search_20991231' is not supported by the Responses "
       "bridge"},
      {R"({"type":"web_search","response_inclusion":null})", false,
       "Anthropic WebSearch response_inclusion cannot be represented by the Responses bridge"},
      {R"({"type":"web_search_20260209"})", false,
       "Anthropic WebSearch version 'web_search_20260209' defaults to code execution; set "
       "allowed_callers to [\"direct\"] for the Responses bridge"},
      {R"({"type":"web_search_20260318","allowed_callers":["direct"]})", false, ""},
      {R"({"type":"web_search_20250305","allowed_callers":["direct","code_execution"]})", false,
       "Anthropic WebSearch allowed_callers must be exactly [\"direct\"] for the Responses bridge"},
      {R"({"type":"web_search","allowed_callers":"direct"})", false,
       "Anthropic WebSearch allowed_callers must be exactly [\"direct\"] for the Responses bridge"},
      {R"({"type":"web_search","blocked_domains":["x.example"]})", true,
       "Anthropic WebSearch blocked_domains is not supported by the Codex OAuth backend"},
      {R"({"type":"web_search","blocked_domains":["x.example"]})", false, ""},
      {R"({"type":"web_search","max_uses":0})", false,
       "Anthropic WebSearch max_uses must be a positive integer"},
      {R"({"type":"web_search","max_uses":2.5})", false,
       "Anthropic WebSearch max_uses must be a positive integer"},
      {R"({"type":"web_search","max_uses":-1})", false,
       "Anthropic WebSearch max_uses must be a positive integer"},
      {R"({"type":"web_search","max_uses":null})", false, ""},
      {R"({"type":"web_searcher"})", false, ""},  // not a web search tool: a function
  };
  for (const auto& c : cases) {
    auto got = convert(std::string(R"({"tools":[)") + c.tool + "]}", c.codex);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.tool;
  }
  const json::Value two = ok(
      R"({"tools":[{"type":"web_search","max_uses":5},{"type":"web_search_20250305","name":"b","max_uses":2}]})");
  EXPECT_EQ(two["max_tool_calls"], 2);
}

TEST(AnthropicToResponses, DeveloperInstructions) {
  const json::Value plain =
      ok(R"({"model":"gpt-6.2-sol","system":"S","messages":[{"role":"user","content":"u"}]})");
  EXPECT_FALSE(plain.contains("instructions"));
  EXPECT_EQ(
      json::dump_compact(plain["input"][0]),
      R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"S"}]})");
  EXPECT_FALSE(ok(R"({"model":"gpt-6.2-sol","system":"S","previous_response_id":"  "})")
                   .contains("instructions"));
  EXPECT_EQ(
      ok(R"({"model":"gpt-6.2-sol","system":"S","previous_response_id":"r"})")["instructions"],
      "S");
  EXPECT_EQ(ok(R"({"model":"GPT-6.2-SOL","system":"S"})")["instructions"], "S");
  const json::Value codex = ok(R"({"model":"gpt-6.2-astra","system":"S"})", true);
  EXPECT_EQ(json::dump_compact(codex["input"]),
            R"([{"type":"message","role":"developer","content":"S"}])");
  EXPECT_EQ(codex["instructions"], "");
}

TEST(AnthropicMessagesToInput, ContentTable) {
  struct Case {
    const char* name;
    const char* messages;
    const char* input;
  } cases[] = {
      {"strings and null",
       R"([{"role":"user","content":"S"},{"role":"assistant","content":"A"},{"role":"user","content":null},5])",
       R"([{"role":"user","content":[{"type":"input_text","text":"S"}]},{"role":"assistant","content":[{"type":"output_text","text":"A"}]},{"role":"user"},{"role":"user"}])"},
      {"tool call splits the message",
       R"([{"role":"assistant","content":[{"type":"text","text":"A"},
          {"type":"tool_use","id":"t","name":"Edit","input":{"b":1,"a":{"d":2,"c":3}}},{"type":"text","text":"B"},
          {"type":"tool_use","id":"u","name":"Ls"}]}])",
       R"([{"role":"assistant","content":[{"type":"output_text","text":"A"}]},
          {"type":"function_call","call_id":"t","name":"Edit","arguments":"{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
          {"role":"assistant","content":[{"type":"output_text","text":"B"}]},
          {"type":"function_call","call_id":"u","name":"Ls","arguments":"{}"}])"},
      {"tool results", R"([{"role":"user","content":[
          {"type":"tool_result","tool_use_id":"a","is_error":true,"content":"boom"},
          {"type":"tool_result","tool_use_id":"b","content":"fine"},
          {"type":"tool_result","tool_use_id":"c"},
          {"type":"tool_result","tool_use_id":"d","is_error":"yes","content":[{"type":"text","text":5},3,{"type":"text","text":"t"}]},
          {"type":"tool_result","tool_use_id":"e","content":null}]}])",
       R"([{"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"[tallowby:tool-result-error]"},{"type":"input_text","text":"boom"}]},
          {"type":"function_call_output","call_id":"b","output":"fine"},
          {"type":"function_call_output","call_id":"c","output":[]},
          {"type":"function_call_output","call_id":"d","output":[{"type":"input_text","text":"3"},{"type":"input_text","text":"t"}]},
          {"type":"function_call_output","call_id":"e","output":[{"type":"input_text","text":"null"}]}])"},
      {"screenshot in a tool result",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"s","content":[
          {"type":"text","text":"shot"},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAAA"}}]}]}])",
       R"([{"type":"function_call_output","call_id":"s","output":[{"type":"input_text","text":"shot"},{"type":"input_image","image_url":"data:image/jpeg;base64,AAAA"}]}])"},
      {"media", R"([{"role":"user","content":[
          {"type":"image","source":{"type":"base64","data":"QUJD"}},
          {"type":"image","source":{"type":"url","url":"ftp://x/y.png"}},
          {"type":"image","source":{"type":"url","url":"HTTPS://x/y.png"}},
          {"type":"document","source":{"type":"base64","data":"JVBE"}},
          {"type":"document","title":null,"filename":"f.pdf","source":{"type":"url","url":"https://x/d.pdf"}},
          {"type":"document","title":"Notes","source":{"type":"text","data":"body"}}]}])",
       R"([{"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,QUJD"},
          {"type":"input_image","image_url":"HTTPS://x/y.png"},
          {"type":"input_file","file_data":"data:application/pdf;base64,JVBE","filename":"document.pdf"},
          {"type":"input_file","file_url":"https://x/d.pdf","filename":"document.pdf"},
          {"type":"input_text","text":"<document title=\"Notes\">\nbody\n</document>"}]}])"},
      {"hosted searches of an earlier turn", R"([{"role":"assistant","content":[
          {"type":"server_tool_use","id":"s1","name":"web_search","input":{"query":"q","url":"u"}},
          {"type":"web_search_tool_result","tool_use_id":"s1","content":[{"url":"https://a"},{"url":"https://a"},{"url":""},{"url":"https://b"}]},
          {"type":"server_tool_use","id":"s2","input":{"url":"u"}},
          {"type":"web_search_tool_result","tool_use_id":"s2","content":{"type":"web_search_tool_result_error","error_code":"unavailable"}},
          {"type":"server_tool_use","id":"s3","input":{"url":"u","pattern":"p"}},
          {"type":"web_search_tool_result","tool_use_id":"s3","is_error":true,"content":[]},
          {"type":"server_tool_use","id":"lost","input":{"query":"q"}},
          {"type":"text","text":"done"}]}])",
       R"([{"type":"web_search_call","id":"s1","status":"completed","action":{"type":"search","query":"q","sources":[{"type":"url","url":"https://a"},{"type":"url","url":"https://b"}]}},
          {"type":"web_search_call","id":"s2","status":"failed","action":{"type":"open_page","url":"u"}},
          {"type":"web_search_call","id":"s3","status":"failed","action":{"type":"find_in_page","url":"u","pattern":"p"}},
          {"role":"assistant","content":[{"type":"output_text","text":"done"}]}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_compact(input_of(c.messages)), ordered(c.input)) << c.name;
  }
}

TEST(AnthropicMessagesToInput, ReasoningReplay) {
  const json::Value item =
      J(R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"})");
  const std::string sig = *reasoning_item_signature(item);
  const std::string thinking = R"({"type":"thinking","thinking":"t","signature":")" + sig + "\"}";
  // Before a tool call the reasoning is kept in front of it; at the end of the turn it is not.
  const json::Value kept = input_of("[{\"role\":\"assistant\",\"content\":[" + thinking +
                                    R"(,{"type":"tool_use","id":"c","name":"Ls","input":{}}]}])");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], item);
  const json::Value dropped =
      input_of(R"([{"role":"assistant","content":[{"type":"text","text":"a"},)" + thinking + "]}]");
  EXPECT_EQ(json::dump_compact(dropped),
            R"([{"role":"assistant","content":[{"type":"output_text","text":"a"}]}])");
  // A foreign signature produces nothing, text and all.
  EXPECT_EQ(
      input_of(
          R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"Eq0BCkY"}]}])")
          .size(),
      0u);
}

TEST(AnthropicMessagesToInput, SkippedBlocksAreCounted) {
  DropTally dropped;
  anthropic_messages_to_input(J(R"([{"role":"assistant","content":[
    {"type":"server_tool_use","id":"x","input":{}},{"type":"mcp_tool_use"},{"type":"web_search_tool_result","tool_use_id":"y"}]}])"),
                              dropped);
  EXPECT_EQ(dropped.summary(), "server_tool_use without result x1, mcp_tool_use x1");
}

TEST(ResponsesRequestEdits, XaiForcedSearch) {
  json::Value both = J(
      R"({"tool_choice":{"type":"web_search"},"tools":[{"type":"function","name":"f"},{"type":"web_search"}]})");
  EXPECT_TRUE(force_xai_web_search_choice(both));
  EXPECT_EQ(json::dump_compact(both),
            R"({"tool_choice":"required","tools":[{"type":"web_search"}]})");
  json::Value only_function =
      J(R"({"model":"m","tool_choice":{"type":"web_search"},"tools":[{"type":"function"}],"x":1})");
  EXPECT_TRUE(force_xai_web_search_choice(only_function));
  EXPECT_EQ(json::dump_compact(only_function), R"({"model":"m","x":1})");
  json::Value auto_choice = J(R"({"tool_choice":"auto","tools":[{"type":"function"}]})");
  EXPECT_FALSE(force_xai_web_search_choice(auto_choice));
  EXPECT_EQ(auto_choice["tools"].size(), 1u);
}

TEST(ResponsesRequestEdits, GeminiSystemItemsMoveBehindToolOutputs) {
  json::Value request =
      J(R"({"input":[{"role":"system","content":"A"},{"role":"user","content":"U1"},
    {"role":"system","content":"B"},{"type":"function_call_output","call_id":"F"},{"role":"user","content":"U2"},
    {"role":"system","content":[{"type":"input_text","text":""}]},{"role":"system","content":""}]})");
  gemini_system_items_to_user(request);
  EXPECT_EQ(json::dump_compact(request["input"]),
            ordered(R"([{"role":"system","content":"A"},{"role":"user","content":"U1"},
    {"type":"function_call_output","call_id":"F"},{"role":"user","content":"B"},{"role":"user","content":"U2"}])"));
  json::Value untouched =
      J(R"({"input":[{"role":"system","content":""},{"role":"user","content":"u"}]})");
  const json::Value before = untouched;
  gemini_system_items_to_user(untouched);
  EXPECT_EQ(untouched, before);
}

}  // namespace
}  // namespace tallowby::proxy::converters
