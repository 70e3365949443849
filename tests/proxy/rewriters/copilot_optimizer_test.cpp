// The Copilot body rewrites: orphan tool results to text, loose text folded into tool results,
// consecutive tool-result messages joined.

#include "proxy/rewriters/copilot_optimizer.hpp"

#include <gtest/gtest.h>

#include "proxy/rewriters/block_text.hpp"

namespace tallowby::proxy::rewriters {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

struct Case {
  const char* name;
  const char* messages;  // the body's "messages"
  const char* expected;
  bool changed;
};

void run(Rewritten (*rewrite)(json::Value), const Case& c) {
  json::Value body = {{"model", "m"}, {"messages", parse(c.messages)}};
  Rewritten r = rewrite(body);
  EXPECT_EQ(r.changed, c.changed) << c.name;
  EXPECT_EQ(r.body["messages"], parse(c.expected)) << c.name;
  EXPECT_EQ(r.body["model"], "m") << c.name;
}

TEST(ConvertOrphanToolResults, Table) {
  const Case cases[] = {
      {"first message is never examined",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"c"}]},
           {"role":"assistant","content":"ok"}])",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"c"}]},
           {"role":"assistant","content":"ok"}])",
       false},
      {"matching kept, unknown converted",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"},
             {"type":"tool_result","tool_use_id":"c","content":"C","is_error":true}]}])",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"},
             {"type":"text","text":"[Tool result for c]: C"}]}])",
       true},
      {"previous message not an assistant; arrays joined; other content empty",
       R"([{"role":"user","content":"q"},
           {"role":"user","content":[
             {"type":"tool_result","content":[{"type":"text","text":"t1"},{"type":"image"},
               {"type":"other","text":"t2"}]},
             {"type":"tool_result","tool_use_id":"z","content":{"k":1}}]}])",
       R"([{"role":"user","content":"q"},
           {"role":"user","content":[{"type":"text","text":"[Tool result for ]: t1\nt2"},
             {"type":"text","text":"[Tool result for z]: "}]}])",
       true},
  };
  for (const Case& c : cases) {
    run(&convert_orphan_tool_results, c);
  }
}

TEST(MergeToolResultMessages, Table) {
  const Case cases[] = {
      {"texts pair with tool results",
       R"([{"role":"user","content":[{"type":"tool_result","content":"r1"},{"type":"text","text":"t1"},
           {"type":"tool_result","content":[]},{"type":"text","text":"t2"}]}])",
       R"([{"role":"user","content":[{"type":"tool_result","content":"r1\nt1"},
           {"type":"tool_result","content":[{"type":"text","text":"t2"}]}]}])",
       true},
      {"all texts into the last tool result",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},
           {"type":"tool_result"}]}])",
       R"([{"role":"user","content":[{"type":"tool_result","content":"a\nb"}]}])", true},
      {"blank text removed, still a change",
       R"([{"role":"user","content":[{"type":"tool_result","content":"r"},{"type":"text","text":" \n "}]}])",
       R"([{"role":"user","content":[{"type":"tool_result","content":"r"}]}])", true},
      {"an image keeps the message as it is",
       R"([{"role":"user","content":[{"type":"tool_result","content":"r"},{"type":"text","text":"t"},
           {"type":"image"}]}])",
       R"([{"role":"user","content":[{"type":"tool_result","content":"r"},{"type":"text","text":"t"},
           {"type":"image"}]}])",
       false},
      {"consecutive tool-result messages join",
       R"([{"role":"assistant","content":"x"},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"1"}],"extra":1},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"2"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"3"}]},
           {"role":"assistant","content":"y"},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"4"}],"extra":2}])",
       R"([{"role":"assistant","content":"x"},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"1"},
             {"type":"tool_result","tool_use_id":"2"},{"type":"tool_result","tool_use_id":"3"}]},
           {"role":"assistant","content":"y"},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"4"}],"extra":2}])",
       true},
  };
  for (const Case& c : cases) {
    run(&merge_tool_result_messages, c);
  }
}

TEST(CopilotRewrites, LeaveOddBodiesUnchanged) {
  for (const char* text :
       {R"([1])", R"({"model":"m"})", R"({"messages":{}})", R"({"messages":[]})"}) {
    for (auto* rewrite : {&convert_orphan_tool_results, &merge_tool_result_messages}) {
      Rewritten r = rewrite(parse(text));
      EXPECT_FALSE(r.changed) << text;
      EXPECT_EQ(r.body, parse(text)) << text;
    }
  }
  // One message: no orphan check, but phase 1 still applies.
  const char* one =
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"q"},
                       {"type":"text","text":"t"}]}]})";
  EXPECT_FALSE(convert_orphan_tool_results(parse(one)).changed);
  EXPECT_TRUE(merge_tool_result_messages(parse(one)).changed);
}

TEST(BlockText, ReadsTextMembers) {
  EXPECT_EQ(block_text(parse(R"({"type":"image","text":"a"})")), "a");
  EXPECT_FALSE(text_block_text(parse(R"({"type":"image","text":"a"})")));
  EXPECT_EQ(text_block_text(parse(R"({"type":"text","text":"a"})")), "a");
  for (const char* v : {R"({"text":5})", R"("text")"}) {
    EXPECT_FALSE(block_text(parse(v))) << v;
    EXPECT_FALSE(text_block_text(parse(v))) << v;
  }
}

}  // namespace
}  // namespace tallowby::proxy::rewriters
