// The one-pass Chat request writer over a compact document against the tree road
// (claude_request_to_chat): where it answers, the same bytes (in key order when asked) and the
// same dropped kinds; the requests it leaves to the tree road are named here, and the everyday
// ones must not be among them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "convert_cases.hpp"
#include "core/scoped_temp_home.hpp"
#include "core/json_doc.hpp"
#include "proxy/converters/anthropic_to_chat_doc.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::converters {
namespace {

namespace fs = std::filesystem;

struct Road {
  std::optional<std::string> fast;
  std::optional<std::string> sorted;  // the same road writing every object in key order
  std::string tree;
  std::string tree_sorted;
  std::string fast_dropped;
  std::string tree_dropped;
};

Road both_roads(const std::string& text, const ClaudeChatTarget& target) {
  Road r;
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  DropTally fast_dropped;
  r.fast = claude_request_to_chat_text(doc->root(), target, fast_dropped);
  DropTally tree_dropped;
  DropTally sorted_dropped;
  r.sorted = claude_request_to_chat_text(doc->root(), target, sorted_dropped, nullptr, true);
  // The same from a document that keeps its long strings as read.
  auto as_read = json::Document::parse(text, json::Document::LongStringsAsRead{});
  DropTally as_read_dropped;
  EXPECT_EQ(claude_request_to_chat_text(as_read->root(), target, as_read_dropped), r.fast);
  EXPECT_EQ(claude_request_to_chat_text(as_read->root(), target, as_read_dropped, nullptr, true),
            r.sorted);
  const json::Value tree = claude_request_to_chat(testing::J(text), target, tree_dropped);
  r.tree = json::dump_compact(tree);
  r.tree_sorted = json::dump_sorted(tree);
  r.fast_dropped = fast_dropped.summary();
  r.tree_dropped = tree_dropped.summary();
  return r;
}

using testing::chat_target;

const ClaudeChatTarget kTargets[] = {
    chat_target("DeepSeek", "https://api.deepseek.com"),
    chat_target("Kimi", "https://api.moonshot.cn/v1"),
    chat_target("Mistral", "https://api.mistral.ai/v1"),
    chat_target("My relay", "https://llm.example.com/v1"),
    {.policy = {.provider_name = "Relay"}, .explicit_cache_key = "key-1", .copilot = true},
    {.policy = {.reasoning_override = "passthrough"}},
};

struct Case {
  const char* name;
  std::string request;
  bool fast;  // the one-pass road answers
};

std::string read_fixture(const char* file) {
  return tallowby::testing::read_file(fs::path(tallowby::testing::source_dir()) /
                                      "tests/proxy/converters/fixtures" / file);
}

// Claude Code's fixture without its document block, which the one-pass road leaves alone.
std::string fixture_without_documents() {
  json::Value request = testing::J(read_fixture("claude_code_request.json"));
  for (auto& message : request["messages"]) {
    if (auto content = message.find("content"); content != message.end() && content->is_array()) {
      json::Value kept = json::Value::array();
      for (auto& block : *content) {
        if (!block.contains("type") || block["type"] != "document") {
          kept.push_back(block);
        }
      }
      *content = kept;
    }
  }
  return json::dump_compact(request);
}

TEST(ClaudeRequestToChatText, WritesWhatTheTreeRoadWritesOrLeavesItToIt) {
  const Case cases[] = {
      {"strings in every spelling", testing::spelled_claude_request("deepseek-chat"), true},
      {"Claude Code's request", fixture_without_documents(), true},
      {"Claude Code's request with a document", read_fixture("claude_code_request.json"), true},
      {"system text with the billing line, stream off",
       R"({"model":"m","system":"x-anthropic-billing-header: a\nrest","stream":false,
           "messages":[{"role":"user","content":"hi"}]})",
       true},
      {"system blocks, some without text or empty after the billing line",
       R"({"model":"m","system":[{"type":"text","text":"x-anthropic-billing-header: a"},
           {"text":"one"},5,{"type":"text","text":"two"}],"messages":[]})",
       true},
      {"three system texts joined, an empty one between",
       R"({"model":"m","system":[{"type":"text","text":"one"},{"type":"text","text":""},
           {"type":"text","text":"two"},{"type":"text","text":"three\u00e9"}],"messages":[]})",
       true},
      {"contents of every shape and unknown blocks dropped",
       R"({"model":"m","max_tokens":7,"temperature":0.5,"top_p":1,"stop_sequences":["x"],
           "messages":[{"role":"user"},{"content":{"a":1}},"odd",{"role":"user","content":[]},
           {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":5},
           {"type":"server_tool_use"},{"type":"thinking","thinking":"t1"},
           {"type":"redacted_thinking","data":"x"},{"type":"thinking","thinking":""},
           {"type":"text","text":"b\n\"q\""},{"type":"tool_use","id":"c1","name":"f",
           "input":{"z":1,"a":{"y":[1,2],"b":null}}},{"type":"tool_use","id":"c2"},
           {"type":"mystery"},{"type":"mystery"}]}]})",
       true},
      {"a single text part is the content; thinking without calls is not replayed",
       R"({"model":"deepseek-chat","messages":[{"role":"assistant","content":[
           {"type":"thinking","thinking":"t"},{"type":"text","text":"only"}]}]})",
       true},
      {"tool results as text, arrays of text, objects and none",
       R"({"model":"m","stream":true,"messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"c1","content":"plain"},
           {"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"r","cache_control":{"type":"ephemeral"}}]},
           {"type":"tool_result","content":{"b":1,"a":2}},{"type":"tool_result","tool_use_id":"c4"},
           {"type":"text","text":"after"}]}]})",
       true},
      {"a tool result with an image", R"({"model":"m","messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"c","content":[{"type":"image","source":{"type":"base64",
           "media_type":"image/png","data":"iVBORw0KGgo="}}]},{"type":"text","text":"t"}]}]})",
       true},
      {"tool results the media search looks into: texts holding JSON, nested content, "
       "blocks without a type, names that only look like media",
       R"({"model":"m","messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"a","content":" {\"b\":1,\"a\":[2]}"},
           {"type":"tool_result","tool_use_id":"b","content":"[\"x\"]"},
           {"type":"tool_result","tool_use_id":"c","content":"\"q\""},
           {"type":"tool_result","tool_use_id":"d","content":"{not json"},
           {"type":"tool_result","tool_use_id":"e","content":"{\"content\":[{\"type\":\"image\",\"source\":{\"type\":\"url\",\"url\":\"https://x/y.png\"}}]}"},
           {"type":"tool_result","tool_use_id":"f","content":[{"type":"text","content":[{"type":"image_url","image_url":"https://x/z.png"}]}]},
           {"type":"tool_result","tool_use_id":"g","content":[{"image_url":{"url":"data:image/png;base64,iVBO"}}]},
           {"type":"tool_result","tool_use_id":"h","content":[{"type":"Image","source":{"type":"url","url":"https://x"}},{"type":7,"content":"t"},{"text":"no type"}]},
           {"type":"tool_result","tool_use_id":"i","content":[{"type":"input_audio","input_audio":{"data":"AA","format":"wav"}}]},
           {"type":"tool_result","tool_use_id":"j","content":[{"type":"input_file","file_id":"f1"}]},
           {"type":"tool_result","tool_use_id":"k","content":null},
           {"type":"tool_result","tool_use_id":"l","content":[1,true,{"content":"{\"type\":\"image\"}"}]}]}]})",
       true},
      {"long tool results the media search looks into, their texts kept as read: white space "
       "and escapes before JSON, a quoted text, other escapes and plain text first",
       [] {
         const std::string pad(4200, 'p');
         const std::string media =
             R"({\"content\":[{\"type\":\"image\",\"source\":{\"type\":\"url\",\"url\":\"https://x/y.png\"}}],\"pad\":\")" +
             pad + R"(\"})";
         std::string request = R"({"model":"m","messages":[{"role":"user","content":[)";
         const std::string leads[] = {"",      " ",     R"(\n)",  R"( \t\r\n )", R"(\\)", R"(\b)",
                                      R"(\f)", R"(\u0001)", "x",    R"(\")"};
         for (std::size_t i = 0; i < std::size(leads); ++i) {
           request += (i == 0 ? "" : ",") + std::string(R"({"type":"tool_result","tool_use_id":"t)") +
                      std::to_string(i) + R"(","content":")" + leads[i] + media + R"("})";
           request += R"(,{"type":"tool_result","tool_use_id":"q)" + std::to_string(i) +
                      R"(","content":")" + leads[i] + R"(\"quoted\n)" + pad + R"("})";
         }
         return request + "]}]}";
       }(),
       true},
      {"a tool result of a long data URL and of long plain text",
       R"({"model":"m","messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"a","content":"  data:image/png;base64,)" +
           std::string(9000, 'A') + R"(  "},
           {"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":")" +
           std::string(9000, 'B') + R"("},")" + std::string(9000, 'C') + R"("]}]}]})",
       true},
      {"documents and images, some dropped", R"({"model":"m","messages":[{"role":"user","content":[
           {"type":"document","title":"T","source":{"type":"text","data":"body"}},
           {"type":"document","source":{"type":"base64","data":"x"}},{"type":"image","source":{}},
           {"type":"tool_result","tool_use_id":"c","content":"data:image/png;base64,iVBORw0KGgo="}]}]})",
       true},
      {"an image block", R"({"model":"m","messages":[{"role":"user","content":[{"type":"image",
           "source":{"type":"url","url":"https://x/y.png"}}]}]})",
       true},
      {"tools, BatchTool left out, descriptions of any kind",
       R"({"model":"m","tools":[{"type":"BatchTool","name":"b"},{"name":"a","description":"d",
           "input_schema":{"type":"object","properties":{"p":{"type":"string","format":"date"},
           "q":{"type":"array","items":{"type":"integer"}}},"required":["p"]}},
           {"name":"c","description":null,"input_schema":{"type":"object"}},
           {"name":"d","description":{"x":1},"input_schema":"odd"}],"tool_choice":{"type":"auto"}})",
       true},
      {"only BatchTool", R"({"model":"m","tools":[{"type":"BatchTool"}],"tool_choice":"any"})",
       true},
      {"schemas without type or properties, or none",
       R"({"model":"m","tools":[{"name":"a","input_schema":{}},{"name":"b","input_schema":{"properties":{"x":{}},"format":"uri"}},
           {"name":"c"},{"name":"d","input_schema":{"format":"uri","title":"t"}}]})",
       true},
      {"a uri format deep in a schema",
       R"({"model":"m","tools":[{"name":"a","input_schema":{"type":"object","properties":
           {"p":{"type":"array","items":{"type":"string","format":"uri","x":1}},
           "q":{"format":"uri"},"r":{"format":"uri","type":"string"}},"format":"uri","title":"s"}}]})",
       true},
      {"schemas of more members than usual, out of order",
       R"({"model":"m","tools":[{"name":"a","input_schema":{"type":"object","z":1,"y":2,"x":3,
           "w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10,"p":11,"o":12,"n":13,"m":14,"l":15,"k":16,
           "j":17,"format":"uri","properties":{"p20":{},"p19":{},"p18":{},"p17":{},"p16":{},
           "p15":{},"p14":{},"p13":{},"p12":{},"p11":{},"p10":{},"p9":{},"p8":{},"p7":{},"p6":{},
           "p5":{},"p4":{},"p3":{},"p2":{},"p1":{"format":"uri","b":1,"a":2}}}}]})",
       true},
      {"a schema whose names come twice",
       R"({"model":"m","tools":[{"name":"a","input_schema":{"properties":{"b":{"x":1},"a":{},
           "b":{"y":2}},"type":"object","type":"string"}}]})",
       true},
      {"every member of the request at once",
       R"({"top_p":0.9,"tool_choice":{"type":"tool","name":"f"},"temperature":0.1,"stream":true,
           "stop_sequences":["s"],"output_config":{"effort":"high"},"thinking":{"type":"enabled",
           "budget_tokens":1024},"model":"claude-x","messages":[{"role":"user","content":"q"}],
           "max_tokens":9,"tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}],
           "system":"s"})",
       true},
      {"every member of the request but the stop sequences",
       R"({"top_p":0.9,"tool_choice":{"type":"tool","name":"f"},"temperature":0.1,"stream":true,
           "output_config":{"effort":"high"},"model":"claude-x","max_tokens":9,
           "messages":[{"role":"user","content":"q"}],"tools":[{"name":"f"}]})",
       true},
      {"assistant turns of calls alone, of one text and calls, and of redacted thinking and calls",
       R"({"model":"kimi-k2","messages":[{"role":"assistant","content":[{"type":"tool_use",
           "id":"a","name":"f","input":{}}]},{"role":"assistant","content":[{"type":"text",
           "text":"t"},{"type":"tool_use","id":"b","name":"g"}]},{"role":"assistant","content":[
           {"type":"redacted_thinking","data":"x"},{"type":"text","text":"u"},{"type":"text",
           "text":"v"},{"type":"tool_use","id":"c","name":"h","input":{"b":1,"a":2}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"r"},
           {"type":"text","text":"w"}]}]})",
       true},
      {"a tool that is not an object", R"({"model":"m","tools":[7]})", false},
      {"tool choices", R"({"tool_choice":{"type":"tool","name":"f"}})", true},
      {"private names in a schema and in a tool choice",
       R"({"model":"m","tools":[{"name":"a","input_schema":{"properties":{"_p":{}}}}],
           "tool_choice":{"type":"x","_k":1}})",
       true},
      {"tool choice any", R"({"tool_choice":{"type":"any"}})", true},
      {"tool choice none", R"({"tool_choice":{"type":"none","x":1}})", true},
      {"tool choice of another kind", R"({"tool_choice":{"type":"other"}})", true},
      {"tool choice as text", R"({"tool_choice":"auto"})", true},
      {"thinking and effort",
       R"({"model":"claude-x","thinking":{"type":"enabled","budget_tokens":5000},
           "output_config":{"effort":"high"},"messages":[]})",
       true},
      {"adaptive thinking", R"({"model":"some-model","thinking":{"type":"adaptive"}})", true},
      {"an o-series model", R"({"model":"o3","max_tokens":5,"thinking":{"type":"adaptive"}})",
       false},
      {"a Gemini model", R"({"model":"Gemini-3","system":"s"})", false},
      {"not an object", R"([1])", false},
      {"escapes in keys and texts", R"({"mod\u0065l":"m\u00e9","messages":[{"role":"user",
           "content":[{"type":"text","text":"a\u0000b\ud83d\ude00"},{"type":"tool_use","id":"i",
           "name":"n","input":{"k\"":"\t"}}]}]})",
       true},
  };
  for (const auto& c : cases) {
    for (const auto& target : kTargets) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(target.policy.base_url);
      const Road r = both_roads(c.request, target);
      // Copilot's dropped stop goes to the tree road.
      const bool copilot_stop = target.copilot && c.request.find("stop_sequences") != std::string::npos;
      EXPECT_EQ(r.fast.has_value(), c.fast && !copilot_stop);
      // Sorted, a member name starting with "_" leaves the request to the tree road as well.
      const bool private_name = c.request.find(R"("_)") != std::string::npos;
      EXPECT_EQ(r.sorted.has_value(), r.fast.has_value() && !private_name);
      if (r.sorted) {
        EXPECT_EQ(*r.sorted, r.tree_sorted);
      }
      if (r.fast) {
        EXPECT_EQ(*r.fast, r.tree);
        EXPECT_EQ(r.fast_dropped, r.tree_dropped);
      } else {
        EXPECT_EQ(r.fast_dropped, "");
      }
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
