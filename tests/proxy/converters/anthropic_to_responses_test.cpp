// Claude Code's request as a Responses request: the plain and Codex sign-in shapes, hosted web
// search limits, content, tool results and replayed reasoning; and the one-pass writer of the
// same request text against the tree road.

#include "proxy/converters/anthropic_to_responses.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "convert_cases.hpp"
#include "core/json_doc.hpp"
#include "core/scoped_temp_home.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/anthropic_to_responses_doc.hpp"
#include "proxy/converters/claude_transform.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "test_source_dir.hpp"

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

namespace tallowby::proxy::converters {
// The one-pass writer over a compact document against the tree road (transform_claude_request to
// "openai_responses"): where it answers, the same bytes (in key order when asked) and the same
// dropped kinds; the requests it leaves to the tree road are named here, and the everyday ones
// must not be among them.
namespace responses_doc_test {
namespace {

namespace fs = std::filesystem;

struct Roads {
  std::optional<std::string> fast;
  std::optional<std::string> sorted;
  std::optional<std::string> tree;  // none where the tree road answers an error
  std::string tree_sorted;
  std::string fast_dropped;
  std::string sorted_dropped;
  std::string tree_dropped;
};

Roads both_roads(const std::string& text, const ClaudeTransformTarget& target,
                 const json::Value* edited = nullptr) {
  Roads r;
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  DropTally fast_dropped;
  DropTally sorted_dropped;
  r.fast = claude_request_to_responses_text(doc->root(), target, fast_dropped, edited);
  r.sorted = claude_request_to_responses_text(doc->root(), target, sorted_dropped, edited, true);
  json::Value request = testing::J(text);
  if (edited != nullptr) {
    for (const char* key : {"model", "thinking", "output_config"}) {
      json::remove_member(request, key);
      if (edited->contains(key)) {
        request[key] = (*edited)[key];
      }
    }
  }
  DropTally tree_dropped;
  auto tree = transform_claude_request(std::move(request), target, "openai_responses",
                                       tree_dropped);
  if (tree) {
    r.tree = json::dump_compact(*tree);
    r.tree_sorted = json::dump_sorted(*tree);
  }
  r.fast_dropped = fast_dropped.summary();
  r.sorted_dropped = sorted_dropped.summary();
  r.tree_dropped = tree_dropped.summary();
  return r;
}

ClaudeTransformTarget plain_target() {
  ClaudeTransformTarget t;
  t.chat.policy.provider_id = "p";
  t.chat.policy.provider_name = "Relay";
  t.chat.policy.base_url = "https://llm.example.com/v1";
  t.session_key = "sess-1";
  return t;
}

std::vector<std::pair<const char*, ClaudeTransformTarget>> targets() {
  std::vector<std::pair<const char*, ClaudeTransformTarget>> out;
  out.emplace_back("plain", plain_target());
  ClaudeTransformTarget t = plain_target();
  t.chat.explicit_cache_key = "key-\xff";  // not UTF-8: written as the tree's writer writes it
  out.emplace_back("explicit cache key", t);
  t = plain_target();
  t.session_key.reset();
  t.chat.policy.managed = true;
  out.emplace_back("managed, no key", t);
  t = plain_target();
  t.codex_oauth = true;
  out.emplace_back("codex", t);
  t.codex_fast_mode = true;
  t.session_key.reset();
  out.emplace_back("codex fast", t);
  t = plain_target();
  t.xai_upstream = true;
  out.emplace_back("xai", t);
  t.xai_oauth = true;
  out.emplace_back("xai sign-in", t);
  t = plain_target();
  t.chat.policy.reasoning_override = "off";
  out.emplace_back("effort off", t);
  t.chat.policy.reasoning_override = "passthrough";
  out.emplace_back("effort passthrough", t);
  return out;
}

std::string read_fixture(const char* file) {
  return tallowby::testing::read_file(fs::path(tallowby::testing::source_dir()) /
                                      "tests/proxy/converters/fixtures" / file);
}

// A thinking block carrying a reasoning item of this provider.
std::string signed_thinking(const char* id) {
  const json::Value item = testing::J(std::string(R"({"type":"reasoning","id":")") + id +
                                      R"(","summary":[{"type":"summary_text","text":"s"}],)"
                                      R"("encrypted_content":"E"})");
  return R"({"type":"thinking","thinking":"t","signature":")" + *reasoning_item_signature(item) +
         "\"}";
}

struct Case {
  const char* name;
  std::string request;
  bool fast = true;         // the one-pass road answers (where the tree road does not fail)
  bool xai_forced = false;  // xAI's forced search: left to the tree road on xAI
  bool private_name = false;  // a name the upstream filter removes: sorted leaves it
};

// Texts of every length up to 40 with a byte to escape, or a non-ASCII letter, at each place
// (or none), as a schema's property names and descriptions and as message texts.
std::string short_texts_request() {
  json::Value properties = json::Value::object();
  json::Value content = json::Value::array();
  const std::string specials[] = {"\"", "\\", "\n", "\x1f", "\xc3\xa9", "\x7f"};
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const std::string& special : specials) {
        std::string text(n, 'a');
        if (at < n) {
          text.replace(at, 1, special);
        } else if (&special != &specials[0]) {
          continue;
        }
        properties[text] = json::Value{{"type", "string"}, {"description", text}};
        content.push_back(json::Value{{"type", "text"}, {"text", text}});
      }
    }
  }
  const json::Value request{
      {"model", "m"},
      {"tools", json::Value::array(
                    {json::Value{{"name", "f"}, {"input_schema", {{"properties", properties}}}}})},
      {"messages", json::Value::array({json::Value{{"role", "user"}, {"content", content}}})}};
  return json::dump_compact(request);
}

TEST(ClaudeRequestToResponsesText, WritesWhatTheTreeRoadWritesOrLeavesItToIt) {
  const std::string sig = signed_thinking("rs_1");
  const std::string sig2 = signed_thinking("rs_2");
  const Case cases[] = {
      {"strings in every spelling", testing::spelled_claude_request("gpt-5.1-codex")},
      {"Claude Code's request on a Responses provider", read_fixture("responses_claude_request.json")},
      {"Claude Code's request", read_fixture("claude_code_request.json")},
      {"system text with the billing line, stream off",
       R"({"model":"gpt-5.1-codex","system":"x-anthropic-billing-header: a\nrest","stream":false,
           "messages":[{"role":"user","content":"hi"}]})"},
      {"system blocks with cache control, some without text or empty after the billing line",
       R"({"model":"m","system":[{"type":"text","text":"x-anthropic-billing-header: a"},
           {"text":"one","cache_control":{"type":"ephemeral"}},5,{"type":"text","text":"two"}],
           "messages":[]})"},
      {"system of another kind, messages not an array",
       R"({"model":"m","system":5,"messages":{"a":1}})"},
      {"messages of every shape, unknown blocks dropped",
       R"({"model":"m","messages":[{"role":"user"},{"content":{"a":1}},"odd",{"role":7,"content":"r"},
           {"role":"user","content":[]},{"role":"assistant","content":"A"},
           {"role":"assistant","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},
           {"type":"text","text":5},{"text":"no type"},{"type":"mystery"},{"type":"mystery"},
           {"type":"server_tool_use","id":"x"},{"type":"server_tool_use"},{"type":"text","text":"b\n\"q\""}]}]})"},
      {"images and documents, some refused",
       R"({"model":"m","messages":[{"role":"user","content":[
           {"type":"image","source":{"type":"base64","data":"QUJD"}},
           {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},
           {"type":"image","source":{"data":"QUJD","media_type":5}},
           {"type":"image","source":{"type":"url","url":"ftp://x/y.png"}},
           {"type":"image","source":{"type":"url","url":"HTTPS://x/y.png"}},
           {"type":"image","source":{"type":"file","file_id":"f"}},{"type":"image","source":"s"},
           {"type":"image","source":{"type":"base64","data":""}},
           {"type":"document","source":{"type":"base64","data":"JVBE"}},
           {"type":"document","title":"T.pdf","source":{"type":"base64","media_type":"application/x","data":"JVBE"}},
           {"type":"document","title":null,"filename":"f.pdf","source":{"type":"url","url":"https://x/d.pdf"}},
           {"type":"document","filename":"f.pdf","source":{"type":"url","url":"mailto:x"}},
           {"type":"document","title":"Notes","source":{"type":"text","data":"body"}},
           {"type":"document","title":"","source":{"type":"text","data":"body\n"}},
           {"type":"document","title":3,"filename":"g","source":{"type":"text","data":""}},
           {"type":"document","source":{"type":"text"}},{"type":"document","source":{"type":"content"}},
           {"type":"document"},{"type":"text","text":"after"}]}]})"},
      {"tool calls split the turn; inputs of every kind",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"A"},
           {"type":"tool_use","id":"t","name":"Edit","input":{"b":1,"a":{"d":2,"c":[3,{"z":0,"y":1}]}}},
           {"type":"text","text":"B"},{"type":"tool_use","id":"u","name":"Ls"},
           {"type":"tool_use","input":null},{"type":"tool_use","id":5,"input":{"_k":"\u00e9"}}]}]})"},
      {"tool results of each shape",
       R"({"model":"m","messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"a","is_error":true,"content":"boom"},
           {"type":"tool_result","tool_use_id":"b","content":"fine"},
           {"type":"tool_result","tool_use_id":"c"},
           {"type":"tool_result","tool_use_id":"d","is_error":"yes","content":[{"type":"text","text":5},3,
           {"type":"text","text":"t","cache_control":{"type":"ephemeral"}},"s",null,{"b":1,"a":2}]},
           {"type":"tool_result","tool_use_id":"e","content":null},
           {"type":"tool_result","tool_use_id":"f","content":{"b":[1],"a":"x"}},
           {"type":"tool_result","tool_use_id":"g","is_error":true},
           {"type":"tool_result","tool_use_id":"h","is_error":true,"content":[{"type":"text","text":"x"}]},
           {"type":"tool_result","tool_use_id":"i","is_error":false,"content":7},
           {"type":"tool_result","content":"no id"},{"type":"text","text":"next"}]}]})"},
      {"tool results with media: blocks, data URLs, JSON texts holding images",
       R"({"model":"m","messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"s","content":[{"type":"text","text":"shot"},
           {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAAA"}},
           {"type":"image","source":{"type":"url","url":"ftp://x"}},{"type":"image","source":{}},
           {"type":"document","source":{"type":"text","data":"d"}},{"type":"document","source":{}},
           {"type":"image_url","image_url":{"url":"https://x/a.png","detail":"original"}},
           {"image_url":"data:image/png;base64,iVBO"},{"type":"note","content":[{"type":"input_image","image_url":"https://x/b.png"}]}]},
           {"type":"tool_result","tool_use_id":"j","content":"{\"content\":[{\"type\":\"image\",\"source\":{\"type\":\"url\",\"url\":\"https://x/y.png\"}}]}"},
           {"type":"tool_result","tool_use_id":"k","content":" [\"x\"]"},
           {"type":"tool_result","tool_use_id":"l","content":"{not json"},
           {"type":"tool_result","tool_use_id":"m","is_error":true,"content":"  data:image/png;base64,)" +
           std::string(9000, 'A') + R"(  "},
           {"type":"tool_result","tool_use_id":"n","content":"data:image/png;base64,)" +
           std::string(9000, 'B') + R"("},
           {"type":"tool_result","tool_use_id":"o","content":")" + std::string(9000, 'C') + R"("},
           {"type":"tool_result","tool_use_id":"p","content":{"type":"image","source":{"type":"base64","data":"QQ"}}}]}]})"},
      {"replayed reasoning: kept before what used it, dropped at the end of the turn",
       R"({"model":"gpt-5.1-codex","messages":[{"role":"assistant","content":[)" + sig +
           R"(,{"type":"tool_use","id":"c","name":"Ls","input":{}}]},{"role":"assistant","content":[
           {"type":"text","text":"a"},)" + sig2 + R"(]},{"role":"assistant","content":[)" + sig +
           R"(,{"type":"tool_result","tool_use_id":"c","content":"r"}]},{"role":"assistant","content":[)" + sig2 +
           R"(,{"type":"image","source":{}},{"type":"text","text":"b"}]},{"role":"user","content":[)" + sig +
           R"(]},{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"Eq0BCkY"},
           {"type":"redacted_thinking","data":"x"},{"type":"thinking","thinking":"t"},
           {"type":"redacted_thinking","data":")" + json::parse(sig)->at("signature").get<std::string>() +
           R"("},{"type":"server_tool_use","id":"w","input":{"query":"q"}},
           {"type":"web_search_tool_result","tool_use_id":"w","content":[]}]}]})"},
      {"hosted searches of an earlier turn",
       R"({"model":"m","messages":[{"role":"assistant","content":[
           {"type":"server_tool_use","id":"s1","name":"web_search","input":{"query":"q","url":"u"}},
           {"type":"web_search_tool_result","tool_use_id":"s1","content":[{"url":"https://a"},{"url":"https://a"},{"url":""},{"url":5},{"url":"https://b"}]},
           {"type":"server_tool_use","id":"s2","input":{"url":"u"}},
           {"type":"web_search_tool_result","tool_use_id":"s2","content":{"type":"web_search_tool_result_error","error_code":"unavailable"}},
           {"type":"server_tool_use","id":"s3","input":{"url":"u","pattern":"p"}},
           {"type":"web_search_tool_result","tool_use_id":"s3","is_error":true,"content":[]},
           {"type":"server_tool_use","id":"s4","input":{"url":"u","queries":["a","b"],"pattern":5}},
           {"type":"web_search_tool_result","tool_use_id":"s4","content":[{"url":"https://c"}]},
           {"type":"server_tool_use","id":"s5","input":"q"},
           {"type":"web_search_tool_result","tool_use_id":"s5","content":[{"url":"https://d"}]},
           {"type":"web_search_tool_result","tool_use_id":"s5","content":[{"url":"https://e"}]},
           {"type":"server_tool_use","id":"lost","input":{"query":"q"}},
           {"type":"web_search_tool_result","tool_use_id":"","content":[]},
           {"type":"text","text":"done"}]}]})"},
      {"function tools, BatchTool left out, descriptions and schemas of any kind",
       R"({"model":"m","tools":[{"type":"BatchTool","name":"b"},{"name":"a","description":"d",
           "input_schema":{"type":"object","properties":{"p":{"type":"string","format":"uri"},
           "q":{"type":"array","items":{"type":"integer","format":"uri","x":1}}},"required":["p"]}},
           {"name":"c","description":null,"input_schema":{"type":"object"}},
           {"name":"d","description":{"x":1},"input_schema":"odd"},{"name":"e","input_schema":{}},
           {"name":"f","input_schema":{"format":"uri","title":"t","z":1,"b":2}},{"description":"no name"},7],
           "tool_choice":{"type":"auto"}})"},
      {"a schema of more members than usual, names twice",
       R"({"model":"m","tools":[{"name":"a","input_schema":{"type":"object","z":1,"y":2,"x":3,
           "w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10,"p":11,"o":12,"n":13,"m":14,"l":15,"k":16,
           "j":17,"format":"uri","properties":{"p20":{},"p19":{},"p18":{},"p17":{},"p16":{},
           "p15":{},"p14":{},"p13":{},"p12":{},"p11":{},"p10":{},"p9":{},"p8":{},"p7":{},"p6":{},
           "p5":{},"p4":{},"p3":{},"p2":{},"p1":{"format":"uri","b":1,"a":2},"p2":{"y":1}}}}]})"},
      {"hosted search tools with their limits, filters and location",
       R"({"model":"m","tools":[{"type":"web_search_20250305","name":"web_search","max_uses":5,
           "allowed_domains":["a.example"],"blocked_domains":[],"user_location":{"type":"approximate","city":"X"}},
           {"type":"web_search","max_uses":3,"blocked_domains":["b.example"],"user_location":"here"},
           {"type":"web_search_20260209","name":"ws2","allowed_callers":["direct"],"max_uses":null},
           {"name":"f","input_schema":{"type":"object"}}],"messages":[{"role":"user","content":"q"}]})"},
      {"hosted search refused by the bridge: an unknown version",
       R"({"model":"m","tools":[{"type":"web_search_1999"}]})"},
      {"hosted search refused: response_inclusion", R"({"tools":[{"type":"web_search","response_inclusion":"x"}]})"},
      {"hosted search refused: callers", R"({"tools":[{"type":"web_search","allowed_callers":["direct","code"]}]})"},
      {"hosted search refused: a current version without callers", R"({"tools":[{"type":"web_search_20260318"}]})"},
      {"hosted search refused: a limit that is no positive integer",
       R"({"tools":[{"type":"web_search","max_uses":0},{"type":"web_search","max_uses":1.5}]})"},
      {"hosted search with blocked domains (refused on the Codex sign-in)",
       R"({"model":"m","tools":[{"type":"web_search","blocked_domains":["b"]}]})"},
      {"a forced hosted search (Codex lists it alone)",
       R"({"model":"gpt-5.1-codex","tools":[{"name":"f"},{"type":"web_search","name":"web_search","max_uses":2},
           {"type":"web_search_20250305","name":"other"}],"tool_choice":{"type":"tool","name":"web_search",
           "disable_parallel_tool_use":true},"system":"s"})",
       true, true},
      {"tool choices of every kind", R"({"tool_choice":{"type":"tool","name":"f","disable_parallel_tool_use":false}})"},
      {"tool choice any", R"({"tool_choice":{"type":"any","disable_parallel_tool_use":"x"}})"},
      {"tool choice none", R"({"tool_choice":{"type":"none","x":1}})"},
      {"tool choice of another kind", R"({"tool_choice":{"type":"other","name":"n"}})"},
      {"tool choice without a type", R"({"tool_choice":{"name":"n"}})"},
      {"tool choice as text", R"({"tool_choice":"any"})"},
      {"tool choice of a tool without a name", R"({"tool_choice":{"type":"tool"},"tools":[]})"},
      {"a tool choice of the hosted search's own type", R"({"tool_choice":{"type":"web_search"}})", true, true},
      {"thinking and effort on a reasoning model",
       R"({"model":"gpt-5.1-codex","thinking":{"type":"enabled","budget_tokens":5000},
           "output_config":{"effort":"max"},"messages":[],"max_tokens":5})"},
      {"adaptive thinking on another model", R"({"model":"claude-x","thinking":{"type":"adaptive"}})"},
      {"effort asked without thinking", R"({"model":"gpt-5","output_config":{"effort":"high"}})"},
      {"thinking off on a reasoning model", R"({"model":"o3","thinking":{"type":"disabled"},"max_tokens":16})"},
      {"limits, sampling and stream of odd kinds",
       R"({"model":"gpt-4o","max_tokens":1.5,"temperature":"hot","top_p":null,"stream":"yes"})"},
      {"token limits at the edges", R"({"model":"m","max_tokens":0,"messages":[]})"},
      {"a negative token limit", R"({"max_tokens":-3})"},
      {"a huge token limit", R"({"max_tokens":18446744073709551615})"},
      {"every member of the request at once",
       R"({"top_p":0.9,"tool_choice":{"type":"tool","name":"f"},"temperature":0.30000000000000004,
           "stream":true,"output_config":{"effort":"high"},"thinking":{"type":"enabled","budget_tokens":1024},
           "model":"gpt-5.2","messages":[{"role":"user","content":"q"}],"max_tokens":9,"metadata":{"user_id":"u"},
           "tools":[{"name":"f","description":"d","input_schema":{"type":"object"}},{"type":"web_search","max_uses":4}],
           "system":"s","include":["reasoning.encrypted_content",5,"x"],"previous_response_id":"r"})"},
      {"an include list of the request's own", R"({"model":"m","include":["a",{"k":1},"a"]})"},
      {"an include list of another kind", R"({"include":"a","tools":[{"type":"web_search"}]})"},
      {"no members", R"({})"},
      {"escapes in keys and texts",
       R"({"mod\u0065l":"m\u00e9","system":"\ud83d\ude00","messages":[{"role":"user","content":[
           {"type":"text","text":"a\u0000b\ud83d\ude00\/"},{"type":"tool_use","id":"i","name":"n",
           "input":{"k\"":"\t"}}]}]})"},
      {"a repeated key", R"({"model":"m","messages":[{"role":"user","content":"a"}],"messages":[]})"},
      {"private names in a schema and a tool choice",
       R"({"model":"m","tools":[{"name":"a","input_schema":{"properties":{"_p":{}}}}],"tool_choice":{"type":"x","_k":1}})",
       true, false, true},
      {"a private name in a reasoning item's summary",
       std::string(R"({"model":"m","messages":[{"role":"assistant","content":[)") +
           R"({"type":"thinking","thinking":"t","signature":")" +
           *reasoning_item_signature(testing::J(R"({"type":"reasoning","summary":[{"_x":1}]})")) +
           R"("},{"type":"text","text":"a"}]}]})",
       true, false, true},
      {"the developer-message models", R"({"model":"gpt-6.2-astra","system":"s","tools":[{"name":"f"}]})", false},
      {"a Gemini model", R"({"model":"Gemini-3-pro","system":"s"})", false},
      {"not an object", R"([1])", false},
      {"short texts with a byte to escape at each place", short_texts_request()},
  };
  for (const auto& c : cases) {
    for (const auto& [target_name, target] : targets()) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(target_name);
      const Roads r = both_roads(c.request, target);
      const bool answers = c.fast && r.tree.has_value() && !(target.xai_upstream && c.xai_forced);
      EXPECT_EQ(r.fast.has_value(), answers);
      EXPECT_EQ(r.sorted.has_value(), answers && !c.private_name);
      if (r.fast && r.tree) {
        EXPECT_EQ(*r.fast, *r.tree);
        EXPECT_EQ(r.fast_dropped, r.tree_dropped);
      } else {
        EXPECT_EQ(r.fast_dropped, "");
      }
      if (r.sorted && r.tree) {
        EXPECT_EQ(*r.sorted, r.tree_sorted);
        EXPECT_EQ(r.sorted_dropped, r.tree_dropped);
      }
    }
  }
}

// The edited tree's model, thinking and effort stand in for the document's.
TEST(ClaudeRequestToResponsesText, TheEditedMembersStandInForTheDocuments) {
  const std::string request =
      R"({"model":"claude-sonnet-4","thinking":{"type":"disabled"},"output_config":{"effort":"low"},
          "messages":[{"role":"user","content":"q"}]})";
  const json::Value edits[] = {
      testing::J(R"({"model":"gpt-5.1-codex","thinking":{"type":"enabled","budget_tokens":20000}})"),
      testing::J(
          R"({"model":"gpt-5.1-codex","thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})"),
      json::Value{{"model", "gpt-5.1-\xff"}},  // a mapped name that is not UTF-8
      testing::J(R"({"thinking":{"type":"enabled"}})"),
  };
  for (const json::Value& edited : edits) {
    SCOPED_TRACE(edited.dump(-1, ' ', false, json::Value::error_handler_t::replace));
    for (const auto& [target_name, target] : targets()) {
      SCOPED_TRACE(target_name);
      const Roads r = both_roads(request, target, &edited);
      ASSERT_TRUE(r.fast.has_value());
      ASSERT_TRUE(r.sorted.has_value());
      EXPECT_EQ(*r.fast, r.tree.value_or(""));
      EXPECT_EQ(*r.sorted, r.tree_sorted);
    }
  }
}

}  // namespace
}  // namespace responses_doc_test
}  // namespace tallowby::proxy::converters
