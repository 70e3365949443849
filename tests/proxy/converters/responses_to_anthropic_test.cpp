// A whole Responses answer as one Anthropic message: envelope failures, function calls, hosted
// searches under max_uses, citations, usage and the search items; and the one-pass writer over
// a compact document of the answer against that tree road.

#include "proxy/converters/responses_to_anthropic.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"
#include "core/json_doc.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_to_anthropic_doc.hpp"
#include "proxy/converters/web_search_items.hpp"
#include "proxy/final_answer.hpp"
#include "proxy/usage/parser.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

std::expected<json::Value, std::string> convert(std::string_view response,
                                                std::optional<std::uint64_t> max_uses = {},
                                                std::optional<std::string> name = {}) {
  DropTally dropped;
  return responses_to_anthropic(J(response), name, max_uses, dropped);
}

std::string blocks(const json::Value& message) { return json::dump_compact(message["content"]); }

TEST(ResponsesToAnthropic, EnvelopeFailures) {
  struct Case {
    const char* response;
    const char* error;  // "" converts
  } cases[] = {
      {R"([])", "No output in response"},
      {R"({"status":"completed"})", "No output in response"},
      {R"({"status":"failed","output":[]})",
       "Responses upstream failed: response generation failed"},
      {R"({"status":"cancelled","error":{"message":"  "},"message":"m","output":[]})",
       "Responses upstream cancelled the response: response generation was cancelled"},
      {R"({"status":"failed","error":null,"message":"boom","output":[]})",
       "Responses upstream failed: boom"},
      {R"({"status":"completed","error":"quota","output":[]})",
       "Responses upstream returned an error envelope: quota"},
      {R"({"status":"in_progress","error":null,"output":[]})", ""},
  };
  for (const auto& c : cases) {
    auto got = convert(c.response);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.response;
  }
}

TEST(ResponsesToAnthropic, MessageShapeWithReasoningTextAndToolUse) {
  auto got = convert(R"({"id":"resp_1","model":"gpt-5","status":"completed","output":[
    {"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"think"}]},
    {"type":"message","content":[{"type":"output_text","text":"Hi"},{"type":"refusal","refusal":""},
      {"type":"output_text","text":""},{"type":"refusal","refusal":"no"}]},
    {"type":"function_call","call_id":"c1","name":"Read","arguments":"{\"file_path\":\"a\",\"pages\":\"\"}"},
    {"type":"function_call","call_id":"c2","name":"Read","arguments":"{\"pages\":\"1\"}"},
    {"type":"function_call","call_id":"c3","name":"Bash","arguments":"  "},
    {"type":"image_generation_call","id":"x"}],
    "usage":{"input_tokens":100,"output_tokens":20,"input_tokens_details":{"cached_tokens":30}}})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json::dump_compact(*got), ordered(R"({"id":"resp_1","type":"message","role":"assistant",
    "content":[{"type":"thinking","thinking":"think"},{"type":"text","text":"Hi"},{"type":"text","text":"no"},
      {"type":"tool_use","id":"c1","name":"Read","input":{"file_path":"a"}},
      {"type":"tool_use","id":"c2","name":"Read","input":{"pages":"1"}},
      {"type":"tool_use","id":"c3","name":"Bash","input":{}}],
    "model":"gpt-5","stop_reason":"tool_use","stop_sequence":null,
    "usage":{"input_tokens":70,"output_tokens":20,"cache_read_input_tokens":30}})"));
}

TEST(ResponsesToAnthropic, UnknownItemsAreCounted) {
  DropTally dropped;
  ASSERT_TRUE(responses_to_anthropic(
      J(R"({"status":"completed","output":[{"type":"image_generation_call"},{"type":"mcp_call"},{"type":"mcp_call"}]})"),
      std::nullopt, std::nullopt, dropped));
  EXPECT_EQ(dropped.summary(), "image_generation_call x1, mcp_call x2");
}

TEST(ResponsesToAnthropic, UnusableArgumentsFailOnlyCompletedAnswers) {
  for (const char* args : {"[1]", "{\\\"a\\\":"}) {
    const std::string item =
        std::string(R"({"type":"function_call","call_id":"c","name":"Edit","arguments":")") + args +
        "\"}";
    auto completed = convert(R"({"status":"completed","output":[)" + item + "]}");
    ASSERT_FALSE(completed) << args;
    EXPECT_TRUE(completed.error().starts_with("Invalid function_call arguments for 'Edit': ") ||
                completed.error() == "Function call arguments for 'Edit' must be a JSON object")
        << completed.error();
    auto incomplete = convert(R"({"status":"incomplete","output":[)" + item + "]}");
    ASSERT_TRUE(incomplete) << args;
    EXPECT_EQ(blocks(*incomplete), R"([{"type":"tool_use","id":"c","name":"Edit","input":{}}])");
    EXPECT_EQ((*incomplete)["stop_reason"], "max_tokens");
  }
}

TEST(ResponsesToAnthropic, StopReasons) {
  std::string completed = "completed", incomplete = "incomplete", other = "queued";
  std::string filter = "content_filter", max = "max_output_tokens";
  EXPECT_EQ(responses_stop_reason(nullptr, true, nullptr), std::nullopt);
  EXPECT_EQ(responses_stop_reason(&completed, true, nullptr), "tool_use");
  EXPECT_EQ(responses_stop_reason(&completed, false, nullptr), "end_turn");
  EXPECT_EQ(responses_stop_reason(&incomplete, false, nullptr), "max_tokens");
  EXPECT_EQ(responses_stop_reason(&incomplete, false, &max), "max_tokens");
  EXPECT_EQ(responses_stop_reason(&incomplete, false, &filter), "end_turn");
  EXPECT_EQ(responses_stop_reason(&other, true, nullptr), "end_turn");
}

constexpr std::string_view kSearches = R"({"status":"completed","output":[
  {"type":"message","content":[{"type":"output_text","text":"a"}]},
  {"type":"web_search_call","id":"ws_a","status":"completed","action":{"type":"search","query":"q1",
    "sources":[{"url":"https://one.example","title":"One"}]}},
  {"type":"message","content":[{"type":"output_text","text":"b"}]},
  {"type":"web_search_call","status":"completed","action":{"type":"search","query":"q2"}},
  {"type":"message","content":[{"type":"output_text","text":"c"}]},
  {"type":"web_search_call","id":"ws_c","status":"completed","action":{"type":"search","query":"q3"}},
  {"type":"message","content":[{"type":"output_text","text":"d"}]}]})";

TEST(ResponsesToAnthropic, SearchesBeyondMaxUsesAreCutOff) {
  auto got = convert(kSearches, 1, "my_search");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(blocks(*got), ordered(R"([{"type":"text","text":"a"},
    {"type":"server_tool_use","id":"ws_a","name":"my_search","input":{"query":"q1"},"caller":{"type":"direct"}},
    {"type":"web_search_tool_result","tool_use_id":"ws_a","content":[{"type":"web_search_result",
      "url":"https://one.example","title":"One","encrypted_content":"","page_age":null}],"caller":{"type":"direct"}},
    {"type":"text","text":"b"},
    {"type":"server_tool_use","id":"ws_3","name":"my_search","input":{"query":"q2"},"caller":{"type":"direct"}},
    {"type":"web_search_tool_result","tool_use_id":"ws_3","content":{"type":"web_search_tool_result_error",
      "error_code":"max_uses_exceeded"},"caller":{"type":"direct"}}])"));
  EXPECT_EQ(json::dump_compact((*got)["usage"]),
            R"({"input_tokens":0,"output_tokens":0,"server_tool_use":{"web_search_requests":1}})");

  auto zero = convert(kSearches, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)["content"].size(), 3u);
  EXPECT_EQ((*zero)["content"][1]["name"], "web_search");
  EXPECT_EQ((*zero)["content"][2]["content"]["error_code"], "max_uses_exceeded");
  EXPECT_FALSE((*zero)["usage"].contains("server_tool_use"));

  auto all = convert(kSearches);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["content"].size(), 10u);
  EXPECT_EQ((*all)["usage"]["server_tool_use"]["web_search_requests"], 3);
}

TEST(ResponsesToAnthropic, CitedPagesJoinTheLastSuccessfulSearch) {
  const std::string cited = R"({"type":"message","content":[{"type":"output_text","text":"Fact.",
    "annotations":[{"type":"url_citation","url":"https://one.example","title":"One Real","start_index":0,"end_index":4},
                   {"type":"url_citation","url":"https://two.example","title":"Two","start_index":0,"end_index":5}]}]})";
  auto got = convert(R"({"status":"completed","output":[
    {"type":"web_search_call","id":"w1","status":"completed","action":{"sources":[{"url":"https://one.example"}]}},
    {"type":"web_search_call","id":"w2","status":"completed","action":{}},
    {"type":"web_search_call","id":"w3","status":"failed"},)" +
                     cited + "]}");
  ASSERT_TRUE(got) << got.error();
  const json::Value& c = (*got)["content"];
  EXPECT_EQ(
      json::dump_compact(c[1]["content"]),
      R"([{"type":"web_search_result","url":"https://one.example","title":"One Real","encrypted_content":"","page_age":null}])");
  EXPECT_EQ(
      json::dump_compact(c[3]["content"]),
      R"([{"type":"web_search_result","url":"https://two.example","title":"Two","encrypted_content":"","page_age":null}])");
  EXPECT_EQ(c[5]["content"]["error_code"], "unavailable");
  EXPECT_EQ(c[6]["text"], "[Fact](https://one.example).\n\nSources: [Two](https://two.example)");
  EXPECT_EQ((*got)["usage"]["server_tool_use"]["web_search_requests"], 3);

  // A top-level output_text item gives no block, but its citations still count.
  auto top = convert(R"({"status":"completed","output":[
    {"type":"web_search_call","id":"w1","status":"completed","action":{}},
    {"type":"output_text","text":"x","annotations":[{"type":"url_citation","url":"https://t.example"}]}]})");
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)["content"].size(), 2u);
  EXPECT_EQ((*top)["content"][1]["content"][0]["url"], "https://t.example");
}

TEST(ResponsesUsage, MappingTable) {
  struct Case {
    const char* usage;  // "" for none
    const char* expected;
  } cases[] = {
      {"", R"({"input_tokens":0,"output_tokens":0})"},
      {"null", R"({"input_tokens":0,"output_tokens":0})"},
      {"{}", R"({"input_tokens":0,"output_tokens":0})"},
      {R"({"prompt_tokens":10,"completion_tokens":5})", R"({"input_tokens":10,"output_tokens":5})"},
      {R"({"input_tokens":5,"input_tokens_details":{"cached_tokens":8}})",
       R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":8})"},
      {R"({"input_tokens":20,"input_tokens_details":{"cached_tokens":3},"prompt_tokens_details":{"cached_tokens":9}})",
       R"({"input_tokens":17,"output_tokens":0,"cache_read_input_tokens":3})"},
      {R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":3},"cache_read_input_tokens":50})",
       R"({"input_tokens":50,"output_tokens":0,"cache_read_input_tokens":50})"},
      {R"({"input_tokens":12.5,"prompt_tokens":7,"output_tokens":-1})",
       R"({"input_tokens":7,"output_tokens":0})"},
      {R"({"input_tokens":100,"output_tokens":1,"prompt_tokens_details":{"cache_write_tokens":40},"cache_creation":{"x":1}})",
       R"({"input_tokens":60,"output_tokens":1,"cache_creation_input_tokens":40,"cache_creation":{"x":1}})"},
  };
  for (const auto& c : cases) {
    const std::string text = c.usage;
    json::Value usage = text.empty() ? json::Value() : J(text);
    EXPECT_EQ(json::dump_compact(responses_usage_to_anthropic(text.empty() ? nullptr : &usage)),
              c.expected)
        << c.usage;
  }
}

TEST(WebSearchItems, InputSourcesAndEnrichment) {
  EXPECT_EQ(json::dump_compact(web_search_call_input(
                J(R"({"action":{"type":"search","query":"q","sources":[]}})"))),
            R"({"query":"q"})");
  EXPECT_EQ(json::dump_compact(web_search_call_input(
                J(R"({"action":{"url":"u","queries":["a"],"type":"search"}})"))),
            R"({"queries":["a"],"url":"u"})");
  auto sources = web_search_call_sources(J(R"({"action":{"sources":[
    {"url":"https://a.example","title":"","page_age":7},{"url":"https://a.example","title":"Again"},
    {"url":""},{"title":"no url"},{"url":"https://b.example","title":"https://b.example","page_age":"2d"}]}})"));
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(
      json::dump_compact(sources[0]),
      R"({"type":"web_search_result","url":"https://a.example","title":"https://a.example","encrypted_content":"","page_age":null})");
  enrich_search_results(sources,
                        {J(R"({"url":"https://a.example","title":"Real A","page_age":"1d"})"),
                         J(R"({"url":"https://b.example","title":"Real B","page_age":"9d"})"),
                         J(R"({"url":"https://c.example","title":"C"})")});
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]["title"], "Real A");
  EXPECT_EQ(sources[0]["page_age"], "1d");
  EXPECT_EQ(sources[1]["title"], "Real B");
  EXPECT_EQ(sources[1]["page_age"], "2d");
  enrich_search_results(sources, {J(R"({"url":"https://a.example","title":"Other"})")});
  EXPECT_EQ(sources[0]["title"], "Real A");
}

TEST(WebSearchItems, ErrorClassification) {
  struct Case {
    const char* item;
    const char* code;  // "" for no error
  } cases[] = {
      {R"({"status":"completed"})", ""},
      {R"({"status":"completed","error":null})", ""},
      {R"({})", ""},
      {R"({"status":"failed"})", "unavailable"},
      {R"({"status":"completed","error":{"code":"RATE_LIMIT_EXCEEDED"}})", "too_many_requests"},
      {R"({"error":{"message":"The Invalid query"}})", "invalid_tool_input"},
      {R"({"error":{"message":"invalid: max_uses reached"}})", "max_uses_exceeded"},
      {R"({"error":"Query too long"})", "query_too_long"},
      {R"({"error":{"type":"request_too_large"}})", "request_too_large"},
      {R"({"status":"incomplete","error":{"code":7}})", "unavailable"},
  };
  for (const auto& c : cases) {
    auto block = web_search_call_error_block(J(c.item));
    EXPECT_EQ(block ? (*block)["error_code"].get<std::string>() : "", c.code) << c.item;
  }
}


// The one-pass writer (responses_to_anthropic_doc.hpp) against the tree road
// (responses_to_anthropic, dumped compact, the requested model written as the handler writes
// it): where it answers, the same bytes, the same usage row and the same final-answer hook
// decision; the answers it leaves to the tree road are named here, and the everyday ones must
// not be among them.
struct ResponsesAnswerCase {
  const char* name;
  std::string answer;
  bool fast;  // the one-pass writer answers
  std::optional<std::uint64_t> max_uses = std::nullopt;
  std::optional<std::string> tool_name = std::nullopt;
};

std::string responses_answer_with(std::string_view output, std::string_view status = "completed",
                                  std::string_view rest = "") {
  return std::string(R"({"id":"resp_9","object":"response","model":"gpt-5.1","status":")") +
         std::string(status) + R"(","output":[)" + std::string(output) + "]" + std::string(rest) +
         R"(,"usage":{"input_tokens":40,"output_tokens":9}})";
}

std::string responses_answer_with_usage(std::string_view usage) {
  return R"({"id":"u","model":"m","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"hi"}]}])" +
         std::string(usage) + "}";
}

void expect_responses_one_pass_as_tree(const ResponsesAnswerCase& c,
                                       const std::optional<std::string>& model) {
  SCOPED_TRACE(::testing::Message() << c.name << (model ? " (requested model)" : ""));
  auto doc = json::Document::parse(c.answer);
  ASSERT_TRUE(doc.has_value()) << c.answer;
  const auto fast = responses_answer_to_anthropic_text(doc->root(), c.tool_name, c.max_uses,
                                                       model, c.answer.size());
  ASSERT_EQ(fast.has_value(), c.fast) << (fast ? fast->text : "declined");
  if (!fast) {
    return;
  }
  const json::Value upstream = J(c.answer);
  DropTally dropped;
  auto tree = responses_to_anthropic(upstream, c.tool_name, c.max_uses, dropped);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(dropped.summary(), "");
  // The row is read from the message before the requested model is written into it.
  EXPECT_EQ(usage::parse_anthropic_response_usage(fast->row),
            usage::parse_anthropic_response_usage(*tree));
  EXPECT_EQ(json::dump_compact(fast->row["usage"]), json::dump_compact((*tree)["usage"]));
  if (model) {
    (*tree)["model"] = *model;
  }
  EXPECT_EQ(fast->text, json::dump_compact(*tree));
  const std::string* stop = json::find_string(*tree, "stop_reason");
  EXPECT_EQ(fast->end_turn, stop != nullptr && *stop == "end_turn");
  EXPECT_EQ(fast->final_answer, is_final_answer_response(upstream));
}

TEST(ResponsesAnswerToAnthropicText, WritesWhatTheTreeRoadWritesOrLeavesItToIt) {
  const json::Value reasoning =
      J(R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"plan é"}],"encrypted_content":"gAAA=="})");
  const std::string signature = *reasoning_item_signature(reasoning);
  const std::string long_text(40000, 'x');
  const std::string cited = R"({"type":"message","content":[{"type":"output_text","text":"Fact one. Fact \"two\".",
    "annotations":[{"type":"url_citation","url":"https://one.example","title":"One Real","start_index":0,"end_index":4},
                   {"type":"url_citation","url":"https://two.example","title":"Two","start_index":10,"end_index":14},
                   {"type":"url_citation","url":"https://three.example","title":""},
                   {"type":"url_citation","url":"ftp://no.example","start_index":0,"end_index":4},
                   {"type":"file_citation","file_id":"f"}]}]})";
  const ResponsesAnswerCase cases[] = {
      // Reasoning.
      {"reasoning with its signature, summary parts of every kind",
       responses_answer_with(
           R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"a\n"},
             {"type":"reasoning_text","text":"b é"},{"type":"other","text":"x"},{"type":"summary_text","text":5}],
             "encrypted_content":"gAAAA\"==","status":"done"},
           {"type":"message","content":[{"type":"output_text","text":"done"}]})"),
       true},
      {"reasoning without encrypted content, empty summary, no summary",
       responses_answer_with(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"only"}]},
           {"type":"reasoning","summary":[],"encrypted_content":""},{"type":"reasoning","id":"r3"},
           {"type":"reasoning","summary":"text","encrypted_content":"e"})"),
       true},
      {"reasoning that replays a signature the tree road wrote",
       responses_answer_with(json::dump_compact(reasoning) + R"(,{"type":"message","content":[
           {"type":"output_text","text":")" + signature + R"("}]})"),
       true},
      // Texts and refusals.
      {"texts, refusals, escapes and non-ASCII",
       responses_answer_with(R"({"type":"message","role":"assistant","content":[
           {"type":"output_text","text":"a\"b\\c\/d\n\t\u0001\u007f é 中文 \ud83d\ude00 \u2028 <>&'","annotations":[]},
           {"type":"refusal","refusal":"no"},{"type":"refusal","refusal":""},{"type":"output_text","text":""},
           {"type":"output_text"},{"type":"output_text","text":3},{"type":"refusal","refusal":null},
           {"text":"no type"},{"type":"input_text","text":"other"},"part",7]},
           {"type":"message","content":"not parts"},{"type":"message"},{"type":"message","content":[]})"),
       true},
      {"a text over 16 KiB",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":")" +
                             long_text + R"("}]})"),
       true},
      {"annotations that are not an array or not citations",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"t","annotations":{}},
           {"type":"output_text","text":"u","annotations":[{"type":"url_citation"},{"type":"url_citation","url":5},"x"]}]})"),
       true},
      // Citations and hosted searches.
      {"citations placed, listed as sources, and their pages joining the last search",
       responses_answer_with(
           R"({"type":"web_search_call","id":"w1","status":"completed","action":{"type":"search","query":"q",
             "sources":[{"url":"https://one.example"},{"url":"https://one.example","title":"dup"},{"url":""},
             {"url":"https://four.example","title":"Four","page_age":"3d"}]}},
           {"type":"web_search_call","id":"w2","status":"completed","action":{"type":"open_page","url":"https://x.example"}},
           {"type":"web_search_call","id":"w3","status":"failed"},)" +
           cited + "," + cited),
       true},
      {"citations over non-ASCII texts, titles and urls, controls and white space in titles",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text",
           "text":"é 中文 \ud83d\ude00 x\u0001y\u00a0z end",
           "annotations":[{"type":"url_citation","url":" https://é.example/a b(c) ","title":"T","start_index":2,"end_index":4},
                          {"type":"url_citation","url":"https://x.example","start_index":5,"end_index":10},
                          {"type":"url_citation","url":"https://t.example","title":"a\u0002b\tc & <d> \u00e9!","start_index":9,"end_index":99},
                          {"type":"url_citation","url":"https://c.example/\u0007"}]}]})"),
       true},
      {"citations in a fenced text and beside an existing link",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text",
           "text":"See [one](https://one.example) and\n```\ncode",
           "annotations":[{"type":"url_citation","url":"https://one.example","title":"One","start_index":5,"end_index":8},
                          {"type":"url_citation","url":"https://two.example","title":"Two","start_index":20,"end_index":24}]}]})"),
       true},
      {"searches under max_uses with a tool name, ids missing",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"a"}]},
           {"type":"web_search_call","id":"ws_a","status":"completed","action":{"type":"search","query":"q1",
             "queries":["q1","q2"],"sources":[{"url":"https://one.example","title":"One"}]}},
           {"type":"web_search_call","status":"completed","action":{"type":"find_in_page","pattern":"p","url":"u"}},
           {"type":"web_search_call","id":"","status":"completed","action":{"type":"search","query":"q3"}},
           {"type":"message","content":[{"type":"output_text","text":"after the cut"}]},
           {"type":"image_generation_call","id":"after the cut too"})"),
       true, 1, "my_search"},
      {"search inputs of every kind of action",
       responses_answer_with(R"({"type":"web_search_call","id":"w1","status":"completed","action":{"pattern":{"a":[1,2.5]},
             "url":null,"type":"search","queries":[],"query":-7,"other":"x"}},
           {"type":"web_search_call","id":"w2","status":"completed","action":{"query":"a\"b\u0001é"}},
           {"type":"web_search_call","id":"w3","status":"completed","action":"search"},
           {"type":"web_search_call","id":"w4","status":"completed","action":null},
           {"type":"web_search_call","id":"w5","status":"completed","action":[{"query":"q"}]},
           {"type":"web_search_call","id":"w6","status":"completed","action":{}},
           {"type":"web_search_call","id":"w7","status":"completed"})"),
       true},
      {"no search allowed", responses_answer_with(R"({"type":"web_search_call","id":"w","status":"completed"},
           {"type":"message","content":[{"type":"output_text","text":"x"}]})"),
       true, 0},
      {"a blank text before the searches' cut, a final text past it",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":" \n"}]},
           {"type":"web_search_call","id":"w","status":"completed"},
           {"type":"message","content":[{"type":"output_text","text":"  "},"p",{"type":"output_text","text":"x"}]})"),
       true, 0},
      {"a function call past the searches' cut",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"x"}]},
           {"type":"web_search_call","id":"w","status":"completed"},
           {"type":"function_call","call_id":"c","name":"f","arguments":"{}"})"),
       true, 0},
      {"a compaction item past the searches' cut",
       responses_answer_with(R"({"type":"web_search_call","id":"w","status":"completed"},
           {"type":"compaction_summary","encrypted_content":" "},{"type":"context_compaction","encrypted_content":"e"})"),
       true, 0},
      {"search errors of every kind",
       responses_answer_with(R"({"type":"web_search_call","id":"a","status":"completed","error":{"code":"RATE_LIMIT"}},
           {"type":"web_search_call","id":"b","error":"Query too long"},
           {"type":"web_search_call","id":"c","status":"incomplete","action":{"query":"q"}},
           {"type":"web_search_call","id":"d","status":"in_progress","error":null})"),
       true, std::nullopt, ""},
      // Function calls.
      {"function calls, the Read tool's empty pages removed",
       responses_answer_with(R"({"type":"function_call","call_id":"c1","name":"Read","arguments":"{\"file_path\":\"a\",\"pages\":\"\",\"offset\":1}"},
           {"type":"function_call","call_id":"c2","name":"Read","arguments":"{\"pages\":\"1\"}"},
           {"type":"function_call","call_id":"c3","name":"Bash","arguments":"  "},
           {"type":"function_call","call_id":"c4","name":"Edit"},
           {"type":"function_call","name":"Write","arguments":" {\"a\" : [1, 2.50, -0, 1e3, 1E-7, 12345678901234567890123],\n\"b\":\"\\u00e9\\/\\n\",\"a\":{}} "},
           {"type":"function_call","call_id":5,"arguments":"{\"pages\":\"\"}"})"),
       true},
      {"the Read tool's empty pages first, last or alone, beside values of every kind",
       responses_answer_with(R"({"type":"function_call","call_id":"c1","name":"Read","arguments":"{\"pages\":\"\",\"n\":[1.5,-2,-0.0,1E-7,{}],\"o\":{\"k\":null},\"t\":true,\"s\":\"\\u0001\\\"\"}"},
           {"type":"function_call","call_id":"c2","name":"Read","arguments":"{\"file_path\":\"a\",\"pages\":\"\"}"},
           {"type":"function_call","call_id":"c3","name":"Read","arguments":"{\"pages\":\"\"}"},
           {"type":"function_call","call_id":"c4","name":"Read","arguments":"{\"pages\":\"\",\"é\\n\":2}"})"),
       true},
      {"arguments that do not parse (completed)",
       responses_answer_with(R"({"type":"function_call","call_id":"c","name":"Edit","arguments":"{\"a\":"})"),
       false},
      {"arguments that are not an object (incomplete)",
       responses_answer_with(R"({"type":"function_call","call_id":"c","name":"Edit","arguments":"[1]"})",
                             "incomplete"),
       false},
      {"a function call beside a final text",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"calling"}]},
           {"type":"function_call","call_id":"c","name":"f","arguments":"{}"})"),
       true},
      // Stop reasons and incomplete answers.
      {"incomplete for tokens", responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"par"}]})",
           "incomplete", R"(,"incomplete_details":{"reason":"max_output_tokens"})"),
       true},
      {"incomplete for a filter", responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"par"}]})",
           "incomplete", R"(,"incomplete_details":{"reason":"content_filter"})"),
       true},
      {"incomplete without details", responses_answer_with("", "incomplete", R"(,"incomplete_details":null)"), true},
      {"in progress with a null error", responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"x"}]})",
           "in_progress", R"(,"error":null)"),
       true},
      {"no status, mistyped id and model",
       R"({"id":5,"model":null,"output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}]})",
       true},
      {"a status of another type", R"({"status":7,"output":[]})", true},
      {"a blank final text", responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"  "}]})"),
       true},
      {"a compaction answer", R"({"object":"response.compaction","output":[{"type":"message","content":[{"type":"output_text","text":"s"}]}]})",
       true},
      {"items without a type", responses_answer_with(R"({"id":"x"},{"type":5},"item",null)"), true},
      // Usage shapes.
      {"usage with cached and written tokens",
       responses_answer_with_usage(R"(,"usage":{"input_tokens":100,"output_tokens":20,"input_tokens_details":{"cached_tokens":30,"cache_write_tokens":10}})"),
       true},
      {"usage with Chat names",
       responses_answer_with_usage(R"(,"usage":{"prompt_tokens":100,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":5}})"),
       true},
      {"usage with Anthropic members",
       responses_answer_with_usage(R"(,"usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":1}})"),
       true},
      {"usage with Anthropic members that are no counts",
       responses_answer_with_usage(R"(,"usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":-3,"cache_creation_input_tokens":2.5,"cache_creation":"x"})"),
       true},
      {"partial usage",
       responses_answer_with_usage(R"(,"usage":{"output_tokens":3})"), true},
      {"empty usage", responses_answer_with_usage(R"(,"usage":{})"), true},
      {"null usage", responses_answer_with_usage(R"(,"usage":null)"), true},
      {"no usage", responses_answer_with_usage(""), true},
      {"usage of another type", responses_answer_with_usage(R"(,"usage":[1])"), true},
      // Left to the tree road.
      {"not an object", "[]", false},
      {"no output", R"({"status":"completed"})", false},
      {"output not an array", R"({"status":"completed","output":{}})", false},
      {"failed", responses_answer_with("", "failed"), false},
      {"cancelled", responses_answer_with("", "cancelled"), false},
      {"an error envelope", responses_answer_with("", "completed", R"(,"error":{"message":"quota"})"), false},
      {"an item of a kind the tree road drops",
       responses_answer_with(R"({"type":"message","content":[{"type":"output_text","text":"x"}]},{"type":"mcp_call"})"),
       false},
      {"a top-level output_text item",
       responses_answer_with(R"({"type":"output_text","text":"x"})"), false},
      {"an answer that also has choices", R"({"status":"completed","output":[],"choices":[]})", false},
      {"an answer that also has a stop reason",
       R"({"status":"completed","output":[],"stop_reason":null})", false},
      {"an answer typed as an error, with every member the writer reads",
       R"({"type":"error","object":"response","id":"r","model":"m","status":"completed","error":null,
           "incomplete_details":"none","output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}],
           "usage":{"input_tokens":1,"output_tokens":1},"extra_member_of_some_length":1})",
       true},
  };
  for (const auto& c : cases) {
    for (const auto& model : {std::optional<std::string>(), std::optional<std::string>("claude-sonnet-4")}) {
      expect_responses_one_pass_as_tree(c, model);
    }
  }
}

// Every spelled text (convert_cases.hpp) as an output text and a refusal.
TEST(ResponsesAnswerToAnthropicText, StringsInEverySpellingAreWrittenAsTheTreeRoadWritesThem) {
  const std::string parts = testing::each_spelling([](const std::string& s, std::size_t) {
    return R"({"type":"output_text","text":)" + s + R"(},{"type":"refusal","refusal":)" + s + "}";
  });
  expect_responses_one_pass_as_tree(
      {"spelled texts",
       responses_answer_with(R"({"type":"message","content":[)" + parts + "]}"), true},
      std::nullopt);
}

}  // namespace
}  // namespace tallowby::proxy::converters
