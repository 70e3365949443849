// Codex's Responses request as a Chat Completions request: content, items to messages, the
// regrouping for native upstreams, the clean-up passes, the reasoning keys and the whole body;
// then the one-pass writer of the same request against the tree road (written in key order):
// where it answers, the same bytes and the same dropped kinds, under every reasoning setting;
// the requests it leaves to the tree road are named, and the everyday ones are not among them.

#include "proxy/converters/codex_chat_request.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"
#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "proxy/converters/codex_chat_request_doc.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

// The messages of a request with this input (and these tools), as compact text.
std::string messages_of(std::string_view input, std::string_view tools = "[]",
                        DropTally* tally = nullptr) {
  // These three members are the whole request, so the messages depend on the input, the tools and
  // the model name alone. J parses JSON text, which means that an input that is a plain string has
  // to be passed with its own quotes inside the literal.
  json::Value request = json::Value::object();
  // The name has an effect: the clean-up merges assistant messages for DeepSeek models. A model
  // outside that family lets the expected messages show how the items themselves are grouped, with
  // no second merge on top.
  request["model"] = "gpt-4o";
  request["tools"] = J(tools);
  request["input"] = J(input);
  // The converter takes its tally by reference, so callers that don't care about dropped kinds
  // still need one to pass. This local one takes the counts and goes away with the call.
  DropTally local;
  // nullptr stands for no reasoning settings and true keeps reasoning_content. With true, the
  // expected messages contain both the attached reasoning and the "tool call" filler that goes on
  // calls without any. With false neither would appear.
  json::Value out =
      responses_to_chat_request(std::move(request), nullptr, true, tally ? *tally : local);
  // dump_compact keeps members in the order they were set, so the tests built on this helper also
  // fail when the converter writes role, content or tool_calls in another order. The rest of the
  // body is discarded.
  return json::dump_compact(out["messages"]);
}

TEST(CodexChatContent, ContentToChatContent) {
  // Strings and null pass through as they are. A list that holds just texts folds into one string
  // joined by a line break, so "a" and "b" give "a\nb", and a refusal counts as text. One usable
  // image or file switches the result to a list of parts. A part of type reasoning, or without a
  // type, adds nothing. An image whose image_url is a number still yields a part with an empty
  // url, while an image without that member yields none, and a file needs more than a filename.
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
    // ordered() lets the expected JSON be laid out freely in the table, while the comparison still
    // depends on member order. The input is printed on failure because these cases have no names.
    EXPECT_EQ(json::dump_compact(content_to_chat_content(J(c.in))), ordered(c.out)) << c.in;
  }
  // A lone object is wrapped as the single element of a list and is not checked for a known type,
  // so {"a":1} comes back as [{"a":1}]. Callers that append parts can therefore treat the result
  // as a list.
  EXPECT_EQ(json::dump_compact(content_to_parts(J(R"({"a":1})"))), R"([{"a":1}])");
}

// An output without its call can't become a tool message, since that has to answer a call id. Its
// text is kept in a user message under a fixed header instead, one message for each of the three
// outputs.
TEST(CodexChatContent, OrphanOutputsKeepTheirText) {
  json::Value messages = json::Value::array();
  // The three outputs cover a plain text with an id, an object with an empty id, and a list with
  // an image. The last has no type member and is still converted, so by this point the function
  // relies on its caller to have picked out the outputs.
  orphan_tool_outputs_to_user_messages(
      messages,
      {J(R"({"type":"function_call_output","call_id":"c1","output":"done"})"),
       J(R"({"type":"function_call_output","call_id":"","output":{"ok":true}})"),
       J(R"({"call_id":"c3","output":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]})")});
  // ASSERT stops the test here, because the lines below index messages 0 to 2 and would mean
  // nothing with fewer entries.
  ASSERT_EQ(messages.size(), 3u);
  // A non-empty call id is repeated in brackets after the header, and the output text follows on
  // the next line.
  EXPECT_EQ(messages[0]["content"],
            "[tool_result without a matching tool_call] (call_id: c1)\ndone");
  // An empty call id is treated as no id, so the bracket is left out altogether. An output that is
  // not a string is written as compact JSON text.
  EXPECT_EQ(messages[1]["content"], "[tool_result without a matching tool_call]\n{\"ok\":true}");
  // The image leaves the text and returns as a native image_url part after it, with a marker in
  // its old place. That keeps the base64 data out of the text. The marker has "text" before "type"
  // because the output is written with sorted keys, whereas the outer parts keep the order in
  // which they were set.
  EXPECT_EQ(
      json::dump_compact(messages[2]["content"]),
      ordered(
          R"([{"type":"text","text":"[tool_result without a matching tool_call] (call_id: c3)\n[{\"text\":\"[tallowby: tool result media attached as native media]\",\"type\":\"text\"}]"},
                        {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}])"));
}

TEST(CodexChatItems, ReadersAndToolSearchCalls) {
  // Arguments given as an object turn into a JSON text with sorted keys, so b before a in the
  // input comes out as a before b. The outer members stay in the order id, type, function.
  EXPECT_EQ(
      json::dump_compact(tool_search_call_to_chat_tool_call(
          J(R"({"type":"tool_search_call","call_id":"c1","arguments":{"b":1,"a":2}})"))),
      R"({"id":"c1","type":"function","function":{"name":"tool_search","arguments":"{\"a\":2,\"b\":1}"}})");
  // A call_id of the wrong type yields an empty id. The "id" member is present here and is not
  // used in its place, so the fallback to "id" must not be widened to cover a numeric call_id.
  EXPECT_EQ(
      tool_search_call_to_chat_tool_call(J(R"({"arguments":"x","call_id":3,"id":"i"})"))["id"], "");
  // Arguments that are already a string are encoded once more, quotes included, so that the field
  // still holds valid JSON text.
  EXPECT_EQ(tool_search_call_to_chat_tool_call(J(R"({"arguments":"x"})"))["function"]["arguments"],
            "\"x\"");
  // The type decides before the role: an item that names another type is no message, even when it
  // carries a role.
  EXPECT_EQ(message_item_role(J(R"({"type":"function_call","role":"user"})")), std::nullopt);
  // An item without a type counts as a message as soon as it has a role. Several inputs in this
  // file leave the type out and depend on this.
  EXPECT_EQ(message_item_role(J(R"({"role":"user"})")), "user");
  // An empty id is reported as no id, in line with the orphan header above. Otherwise two items
  // with empty ids could be taken for a matching call and output.
  EXPECT_EQ(item_call_id(J(R"({"call_id":""})")), std::nullopt);
}

TEST(CodexChatItems, RegroupToolOutputsWithCalls) {
  // Outputs are moved up to stand directly behind their calls, and what stood between is pushed
  // back in its old order. In the first case call, D, output, U becomes call, output, D, U. A run
  // of parallel calls stays together: c1, c2, S, output c1, output c2 becomes c1, c2, both
  // outputs, then S. A user message ends the turn, and nothing is moved across it.
  struct Case {
    const char* in;
    const char* out;
    // The return value of the regrouping. It is false when the input is left as it was, which
    // covers both an output beyond the turn and an input without calls.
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
    // The function works on a whole request body and rewrites its "input" in place, so the list is
    // wrapped in an object first.
    json::Value body = json::Value::object();
    body["input"] = J(c.in);
    // This call does the work as well as returning the flag, so it has to come before the look at
    // body["input"] below. The unchanged cases go through the same comparison, which shows that
    // false really means untouched.
    EXPECT_EQ(regroup_tool_outputs_with_calls(body), c.changed) << c.in;
    EXPECT_EQ(json::dump_compact(body["input"]), ordered(c.out)) << c.in;
  }
}

// Calls are gathered and written as one assistant message once an item of another kind arrives.
// Even a dropped item ends the group: call A, web_search_call, call B gives two assistant
// messages. A group may join the assistant message before it, past a system message, but only if
// that one has no calls yet. Reasoning is held back until an assistant message can take it, and a
// user message that comes first discards it.
TEST(CodexChatItems, ItemsToMessages) {
  struct Case {
    const char* name;
    // In the first case the arguments {"b":1, "a":2} are parsed and written again with sorted
    // keys, and empty arguments become {}. Outputs follow a similar rule: the padded text {"x": 1}
    // is JSON and loses its spaces, whereas " plain " is not and keeps them. An output that is an
    // object is written as sorted JSON text.
    const char* input;
    // These are the messages after the clean-up passes. That is why the developer text of the
    // second case stands first although it came after the assistant message, and why calls without
    // reasoning carry "tool call". Media can't stay in a tool message, so a marker remains there
    // and the image goes into a user message placed before the next turn.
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
    // The request declares no tools, and the calls are still written with their names. Past calls
    // are history and don't depend on the current tool list.
    EXPECT_EQ(messages_of(c.input), ordered(c.messages)) << c.name;
  }
}

// Items with no counterpart in a chat request disappear from the messages, and the tally is the
// trace they leave. Tools announced inside the input are not a loss and must not be counted, and
// neither is a message that was kept.
TEST(CodexChatItems, DroppedItemKindsAreCounted) {
  DropTally tally;
  // The returned messages are ignored, since this call is made for its effect on the tally.
  messages_of(
      R"([{"type":"local_shell_call","call_id":"s"},{"type":"local_shell_call_output","call_id":"s"},
                  {"type":"web_search_call","id":"w"},{"type":"item_reference","id":"r"},
                  {"type":"item_reference","id":"r2"},{"type":"additional_tools","tools":[]},
                  {"role":"user","content":"kept"}])",
      "[]", &tally);
  // The two item_reference items share one entry with x2. additional_tools is absent from the
  // text, as is the user message, and the kinds stand in the order in which the input first shows
  // them.
  EXPECT_EQ(
      tally.summary(),
      "local_shell_call x1, local_shell_call_output x1, web_search_call x1, item_reference x2");
}

TEST(CodexChatItems, MergeReasoningParagraphs) {
  // Reasoning is compared paragraph by paragraph, split at blank lines. "A, B" plus "B, C" adds
  // just C, so text that arrives twice is not repeated. When something is added, the existing
  // paragraphs are trimmed and empty ones dropped, as the third case shows. When nothing is new,
  // the existing text stays byte for byte, odd spacing included, as in the fourth.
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
    // The merge takes this optional by reference and empties it, so each case needs a fresh one.
    std::optional<std::string> pending = c.pending;
    merge_reasoning_content(m, pending);
    EXPECT_EQ(m["reasoning_content"], c.out) << c.existing << " + " << c.pending;
    // The pending text is used up even when it added nothing, as with "A" plus "A". If it stayed,
    // the next assistant message would receive reasoning that belongs to this one.
    EXPECT_FALSE(pending);
  }
}

// The passes run on finished chat messages. For DeepSeek, an assistant message that arrives while
// earlier calls are unanswered is folded into the message with those calls: calls a and b are
// listed together and content T moves in beside them. Once a is answered, a following message Y
// stays on its own. With ten calls and one answer the group is still open, so T moves up past that
// tool message.
TEST(CodexChatCleanUp, Passes) {
  struct Case {
    const char* name;
    // The cases fix how a DeepSeek name is recognised. Upper case and a vendor prefix are
    // accepted, and "deepseek" may stand alone or be followed by a dash, but "deepseekv3" is
    // treated as another model.
    const char* model;
    // True keeps reasoning_content and fills it with "tool call" on messages with calls where it
    // is absent or blank. False removes the member and adds no filler.
    bool keep;
    // System texts have two fates. One that stands directly before a user message, after the
    // conversation has begun, turns into a user message in its place. The others are gathered in a
    // single first message, joined by an empty line, so B and C become "B\n\nC". Blank ones
    // vanish, and a gathered message loses extra members such as name.
    const char* in;
    // User messages with an empty string or an empty list are removed. Null content stays, and so
    // does a list holding one empty text part, because the test is on the content itself and not
    // on the text inside it.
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
    // The messages are changed in place, so the comparison reads the same variable. The model name
    // and the keep flag are the two things that select the passes.
    clean_up_chat_messages(messages, c.model, c.keep);
    EXPECT_EQ(json::dump_compact(messages), ordered(c.out)) << c.name;
  }
}

// The function turns the "reasoning" member of a request into whichever keys the upstream
// understands. A configuration names the keys and the way effort values are mapped. Without one,
// the model name decides.
TEST(CodexChatReasoning, KeysPerConfiguration) {
  using Config = models::CodexChatReasoningConfig;
  struct Case {
    const char* name;
    // Setting just supports_effort writes the thinking switch too, while an explicit false for
    // both supports leaves it out. Even then a nested effort parameter says "none" when reasoning
    // is off. A thinking parameter is matched without regard to case or outer spaces, and an
    // unknown one writes nothing.
    std::optional<Config> config;
    // The configured cases share one neutral name. The last two have no configuration and differ
    // in the name: o3 receives reasoning_effort, and deepseek-chat receives no key at all for the
    // same effort.
    const char* model;
    const char* reasoning;  // the request's "reasoning" member, or nullptr for none
    // Effort values may change on the way out. In openrouter mode "ultra" is written as "xhigh",
    // and in deepseek mode "medium" is written as "high". "None" in any case and "off" switch
    // reasoning off, whereas an empty effort still counts as on.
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
    // The text "null" and a nullptr are different cases. The first sets the member to JSON null,
    // which means off and writes a disabled switch. The second leaves the member out, which writes
    // nothing.
    if (c.reasoning != nullptr) {
      request["reasoning"] = J(c.reasoning);
    }
    json::Value out = json::Value::object();
    // Declared outside the condition because the call below takes its address, so it has to live
    // until then. It stays empty for the cases without a configuration.
    std::optional<ChatReasoningSettings> settings;
    if (c.config) {
      // The second member is the list of supported efforts. It is left unset here, so the results
      // show the value mode alone, without any choice from a list.
      settings = ChatReasoningSettings{*c.config, std::nullopt};
    }
    // out starts as an empty object, so whatever it holds afterwards was written by this call. A
    // null pointer selects the rule by model name.
    apply_chat_reasoning(out, request, c.model, settings ? &*settings : nullptr);
    EXPECT_EQ(json::dump_compact(out), ordered(c.out)) << c.name;
  }
}

TEST(CodexChatRequest, WholeBody) {
  // Output limits depend on the model: 500 goes to max_completion_tokens for "o3-mini" but to
  // max_tokens for "O3", since the match is case-sensitive, and a max_tokens already in the
  // request wins over max_output_tokens. tool_choice and parallel_tool_calls go when no tool
  // survives the conversion, as with a lone web_search. A tool x in namespace ns is named ns__x in
  // both the list and the choice, which have to agree.
  struct Case {
    const char* name;
    // The input need not be a complete request: a list instead of an object gives an empty
    // conversation, and absent members are not filled in. Stream options are trimmed and gain
    // include_usage when the request streams, and disappear when it doesn't. A compaction trigger
    // removes tools and response_format, because the model is then asked for a summary.
    const char* in;
    // The order of members counts here too. In the last case the orphaned output comes first in
    // the input but is held until the system message has been written, so it lands between the
    // system and the user message.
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
    // The converter needs a tally, but this test doesn't look at it. DroppedItemKindsAreCounted
    // covers the counts.
    DropTally tally;
    EXPECT_EQ(json::dump_compact(responses_to_chat_request(J(c.in), nullptr, true, tally)),
              ordered(c.out))
        << c.name;
  }
}

// ---- The one-pass writer against the tree road -----------------------------------------

struct TextRoadSetting {
  const char* name;
  // Not owned. It points to one of the constants below, or is null for an upstream without
  // settings, where the model name decides the reasoning keys.
  const ChatReasoningSettings* reasoning;
  // Passed to both roads as it is. With false neither may write reasoning_content, which changes
  // the messages and not just the top-level keys.
  bool keep_reasoning_content;
};

// supported_efforts stays unset, so an effort is mapped by the value mode alone: "medium" leaves
// as "high", as KeysPerConfiguration shows for the same configuration.
ChatReasoningSettings make_deepseek_settings() {
  ChatReasoningSettings s;
  s.config.supports_thinking = true;
  s.config.supports_effort = true;
  s.config.thinking_param = "thinking";
  s.config.effort_param = "reasoning_effort";
  s.config.effort_value_mode = "deepseek";
  return s;
}

ChatReasoningSettings make_nested_effort_settings() {
  ChatReasoningSettings s;
  s.config.supports_thinking = true;
  s.config.supports_effort = true;
  // This switch is a plain boolean member, unlike "thinking", which holds an object with a type.
  s.config.thinking_param = "enable_thinking";
  // The dot means a member inside a "reasoning" object, so the writer has to open an object here
  // and put it at its sorted place among the other keys.
  s.config.effort_param = "reasoning.effort";
  // "medium", which the agent's request asks for, is not in this list, so both roads have to deal
  // with an unlisted effort in the same way.
  s.supported_efforts = std::vector<std::string>{"low", "high"};
  return s;
}

// A switch named with odd spacing and case, and efforts picked from a list that holds a
// non-ASCII name.
ChatReasoningSettings make_split_settings() {
  ChatReasoningSettings s;
  s.config.supports_effort = true;
  // The spaces and capitals are deliberate input. Both roads have to arrive at the same key from
  // this spelling.
  s.config.thinking_param = " Reasoning_Split ";
  s.config.effort_param = "REASONING_EFFORT";
  s.config.effort_value_mode = "zen";
  // The non-ASCII entry stands between two ordinary ones, so a road that stopped at it or handled
  // its bytes differently would give another result for an effort such as "medium".
  s.supported_efforts = std::vector<std::string>{"low", "h\u00f6ch", "high"};
  return s;
}

// The settings are built once at namespace scope because the table below stores their addresses.
// Temporaries would be gone before the tests ran.
const ChatReasoningSettings kDeepseekSettings = make_deepseek_settings();
const ChatReasoningSettings kNestedEffortSettings = make_nested_effort_settings();
const ChatReasoningSettings kSplitSettings = make_split_settings();
// Each request is tried under all five rows. Both values of the keep flag occur with settings and
// without, so neither can hide a difference caused by the other. A new way of writing the
// reasoning keys needs a row here to be compared at all.
const TextRoadSetting kTextRoadSettings[] = {
    {"no settings", nullptr, true},
    {"deepseek settings", &kDeepseekSettings, true},
    {"no reasoning_content", nullptr, false},
    {"nested effort", &kNestedEffortSettings, false},
    {"split switch", &kSplitSettings, true},
};

struct TextRoads {
  // Empty when the one-pass writer declined the request. That is a normal answer and means that
  // the tree road has to do the work.
  std::optional<std::string> fast;
  // Filled in either case, since the tree road accepts whatever the writer declines.
  std::string tree;
  std::string fast_dropped;
  std::string tree_dropped;
};

// Runs one request down both roads from the same text. The writer reads a parsed document, while
// the tree road gets its own mutable value, so neither can see changes made by the other.
TextRoads tree_and_text(const std::string& text, const TextRoadSetting& s,
                 const CodexChatModel* model = nullptr) {
  TextRoads r;
  // The writer works on the root of this document, so the document has to stay alive until the
  // call below returns.
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  // Each road has its own tally. With a shared one the counts would add up, and the comparison of
  // dropped kinds would be worthless.
  DropTally fast_dropped;
  // The replacement model is handed over as an argument, since the document itself is not edited.
  // A null pointer means that the document's own model counts.
  r.fast = responses_to_chat_request_text(doc->root(), s.reasoning, s.keep_reasoning_content,
                                          fast_dropped, model);
  json::Value request = J(text);
  // The tree road has no such argument, so the same replacement is made in the request beforehand.
  // removed is looked at first and deletes the member. Otherwise a given text overwrites it, and
  // with neither the request keeps its own model.
  if (model != nullptr && model->removed) {
    json::remove_member(request, "model");
  } else if (model != nullptr && model->text) {
    request["model"] = *model->text;
  }
  DropTally tree_dropped;
  // Sorted output is needed because the writer emits members in key order as it goes. The plain
  // dump would keep insertion order and differ even where the content is the same. The request is
  // moved in and must not be used after this.
  r.tree = json::dump_sorted(responses_to_chat_request(std::move(request), s.reasoning,
                                                       s.keep_reasoning_content, tree_dropped));
  r.fast_dropped = fast_dropped.summary();
  r.tree_dropped = tree_dropped.summary();
  return r;
}

// Checks one request under each reasoning setting. answers holds for all of them, so whether the
// writer takes a request must depend on the request and not on the settings.
void expect_text_road(const std::string& text, bool answers, const CodexChatModel* model = nullptr) {
  for (const TextRoadSetting& s : kTextRoadSettings) {
    // Adds the setting's name to any failure inside this pass of the loop. Without it the five
    // runs of a request could not be told apart in the output.
    SCOPED_TRACE(s.name);
    const TextRoads r = tree_and_text(text, s, model);
    // EXPECT lets the test go on after a mismatch, so the remaining settings are still tried and
    // the bytes are still compared when there is an answer.
    EXPECT_EQ(r.fast.has_value(), answers);
    if (r.fast) {
      // The comparison is on bytes, not on parsed values, so differences in escapes, number
      // spelling or key order fail as well.
      EXPECT_EQ(*r.fast, r.tree);
      EXPECT_EQ(r.fast_dropped, r.tree_dropped);
    } else {
      // A writer that gives up halfway must leave its tally empty. If the caller then passes the
      // same tally to the tree road, counts left behind would be added a second time.
      EXPECT_EQ(r.fast_dropped, "");
    }
  }
}

// No expected output is stored, because the tree road supplies it. A mistake that both roads share
// therefore doesn't show here, and the earlier tests with written-out results have to catch it.
struct TextCase {
  const char* name;
  const char* request;
  bool fast;  // the one-pass road answers
};

// A request the size of an agent's: more than sixteen tools (the context's sorted look-ups),
// a namespace, the string tool and tool search, then turns of parallel calls.
std::string codex_agent_request(int tools, int turns) {
  // The list begins with a tool given as a bare string and the tool search entry, so the odd forms
  // are mixed with ordinary function tools.
  json::Value list = json::Value::array({"apply_patch", J(R"({"type":"tool_search"})")});
  json::Value members = json::Value::array();
  // Every fourth tool goes into the namespace and the rest stay at the top. With 20 tools, numbers
  // 3, 7, 11, 15 and 19 are namespaced, 15 stay in the list, and the list ends up with 18 entries.
  for (int i = 0; i < tools; ++i) {
    // The schema has b before a, and strict before description, so copying it as it stands would
    // not give key order. The escaped letter in the description also has to be spelled as the tree
    // road spells it.
    json::Value tool = J(R"({"type":"function","strict":false,"description":"d \u00e9","parameters":
        {"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}},
         "required":["a"],"additionalProperties":false}})");
    tool["name"] = "tool_" + std::to_string(i);
    (i % 4 == 3 ? members : list).push_back(std::move(tool));
  }
  // Added after the loop, because the namespace takes a copy of its members at this point and
  // later additions would be lost.
  list.push_back(json::Value{{"type", "namespace"}, {"name", "mcp__docs"}, {"tools", members}});
  json::Value input = json::Value::array(
      {J(R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]})")});
  // A turn is a user message, a reasoning item, two parallel calls and then their two outputs.
  // Both calls come before either output, so they have to share one assistant message, which also
  // takes the reasoning.
  for (int n = 0; n < turns; ++n) {
    // The turn number keeps the ids distinct across the conversation, so that an output has
    // exactly one call to belong to.
    const std::string a = "call_a" + std::to_string(n);
    const std::string b = "call_b" + std::to_string(n);
    input.push_back(J(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"do it"}]})"));
    // The summary is readable and supplies the reasoning text. The encrypted member travels along
    // as it would in a real conversation.
    input.push_back(J(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"think"}],
                          "encrypted_content":"EEEE"})"));
    // The names have to fit the i % 4 rule above: tool_3 lies in the namespace, and tool_4 at the
    // top with an empty namespace. With three turns, turns 0 and 2 use the first and turn 1 the
    // second. At least five tools are needed for both to be declared. The arguments are spaced and
    // unsorted, so {"b": "x", "a": 1} has to leave as {"a":1,"b":"x"}.
    input.push_back(json::Value{{"type", "function_call"},
                                {"call_id", a},
                                {"name", n % 2 == 0 ? "tool_3" : "tool_4"},
                                {"namespace", n % 2 == 0 ? "mcp__docs" : ""},
                                {"arguments", R"({"b": "x", "a": 1})"}});
    // The text holds a line break and quotes because it is escaped twice: once inside the
    // arguments object with its "input" member, and again when that object is written as a string
    // in the body.
    input.push_back(json::Value{{"type", "custom_tool_call"},
                                {"call_id", b},
                                {"name", "apply_patch"},
                                {"input", "*** Begin Patch\n\"q\""}});
    // Both outputs are plain strings that follow their calls. An output as a list of parts, or one
    // without a call, would send the whole request to the tree road.
    input.push_back(json::Value{{"type", "function_call_output"}, {"call_id", a}, {"output", "ok"}});
    input.push_back(
        json::Value{{"type", "custom_tool_call_output"}, {"call_id", b}, {"output", "Success."}});
  }
  // The closing assistant message comes after the last outputs. With a DeepSeek model, one placed
  // while calls were still open would need the merge, which the writer leaves to the tree road.
  input.push_back(J(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]})"));
  // The DeepSeek name brings the merge rule into play, and "medium" makes the three configured
  // settings map or choose an effort. The members are not in key order, so the writer can't simply
  // follow the document from top to bottom.
  json::Value request{{"model", "deepseek-chat"},
                      {"instructions", "You are an agent."},
                      {"input", input},
                      {"tools", list},
                      {"tool_choice", "auto"},
                      {"parallel_tool_calls", true},
                      {"reasoning", {{"effort", "medium"}, {"summary", "auto"}}},
                      {"stream", true},
                      {"include", json::Value::array({"reasoning.encrypted_content"})},
                      {"prompt_cache_key", "session"}};
  // Returned as text because both roads start by parsing, as they would with a request that has
  // just come in.
  return json::dump_compact(request);
}

TEST(CodexChatRequestText, StringsInEverySpellingAreWrittenAsTheTreeRoadWritesThem) {
  // A character can stand in JSON as itself or as an escape. The tree road loses that difference
  // when it parses and spells the string anew, so the writer may copy source bytes only where they
  // already match that spelling.
  expect_text_road(testing::spelled_responses_request("gpt-4o"), true);
}

TEST(CodexChatRequestText, WritesWhatTheTreeRoadWritesOrLeavesItToIt) {
  // The true cases say what the writer has to handle itself, and the false ones what it has to
  // decline. Both directions are checked, so teaching it a new form means changing the flag of
  // that case. It declines media, outputs as parts or without a call, compaction items, provider
  // data on a call, a member name with a leading underscore, and tools announced at any tested
  // depth of the input. Arguments that are not one JSON object don't make it decline.
  const TextCase cases[] = {
      {"input as a text, instructions, sampling members, stream options trimmed",
       R"({"model":"gpt-4o","instructions":"be brief","input":"hi","temperature":0.2,"top_p":1,
           "stream":true,"stream_options":{"reasoning_summary_delivery":"x"},"seed":3,
           "metadata":{"b":1,"a":{"d":2,"c":3}},"user":"u","store":false,"text":{"format":{"type":"json_schema"}},
           "response_format":{"type":"json_object"},"service_tier":"auto","stop":["x"],"n":1,
           "logprobs":false,"top_logprobs":0,"frequency_penalty":0,"presence_penalty":0,
           "logit_bias":{"1":2}})",
       true},
      {"an empty text input is dropped; instructions as parts",
       R"({"model":"m","instructions":[{"type":"input_text","text":"one"},"two",{"text":""},5],
           "input":""})",
       true},
      {"messages of each role, system texts gathered or turned into user turns",
       R"({"model":"m","input":[
           {"type":"message","role":"developer","content":[{"type":"input_text","text":"d1"}]},
           {"type":"message","role":"user","content":[{"type":"input_text","text":"u1"},
             {"type":"input_text","text":"u2"},{"type":"reasoning","text":"x"},{"text":"y"},5,
             {"type":"input_text","text":5},{"type":"input_text","text":""}]},
           {"type":"message","role":"system","content":"  "},
           {"type":"message","role":"assistant","content":[{"type":"output_text","text":"a1"},
             {"type":"refusal","refusal":"no"}]},
           {"type":"message","role":"system","content":"between"},
           {"role":"user","content":"u3"},
           {"content":"no role"},
           {"type":"message","role":"user","content":[]},
           {"type":"message","role":"odd","content":"odd role"},
           {"type":"message","role":"developer","content":"late"},
           {"type":"message","role":"developer","content":"later"}]})",
       true},
      {"system texts only after the turns still go first; empty user turns around them dropped",
       R"({"model":"m","input":[
           {"type":"message","role":"user","content":""},
           {"type":"message","role":"assistant","content":"a1"},
           {"type":"message","role":"user","content":[]},
           {"type":"message","role":"developer","content":"late"},
           {"type":"message","role":"system","content":" "},
           {"type":"message","role":"developer","content":"later"}]})",
       true},
      {"reasoning items attach to the calls and to the last assistant turn",
       R"({"model":"m","input":[
           {"type":"message","role":"user","content":"go"},
           {"type":"reasoning","summary":[{"type":"summary_text","text":"  first  "},
             {"type":"summary_text","content":"second"},"third",{"text":""}]},
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{\"z\": 1, \"a\": [2]}"},
           {"type":"function_call","id":"c2","name":"f","arguments":{"y":true}},
           {"type":"function_call","call_id":"c3","name":"g","arguments":"  "},
           {"type":"function_call","call_id":"c4","name":"g"},
           {"type":"function_call_output","call_id":"c1","output":"{\"b\": 1, \"a\": 2}"},
           {"type":"function_call_output","call_id":"c2","output":"plain"},
           {"type":"function_call_output","call_id":"c3"},
           {"type":"function_call_output","call_id":"c4","output":"[1, \"x\"]"},
           {"type":"reasoning","content":"after outputs"},
           {"type":"message","role":"user","content":"next"},
           {"type":"reasoning","text":"trailing"}],
           "tools":[{"type":"function","name":"f","parameters":{"type":"object"}},
                    {"type":"function","name":"g"}]})",
       true},
      {"an assistant turn with its own reasoning takes the calls that follow",
       R"({"model":"m","input":[
           {"type":"message","role":"user","content":"go"},
           {"type":"reasoning","summary":"why"},
           {"type":"message","role":"assistant","content":"let me look","reasoning_content":"why\n\nhow"},
           {"type":"reasoning","summary":[{"text":"how"},{"text":"new"}]},
           {"type":"message","role":"developer","content":"between the turn and its calls"},
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}",
            "reasoning_text":"call reason"},
           {"type":"function_call_output","call_id":"c1","output":"r"},
           {"type":"message","role":"assistant","content":"x","reasoning":{"text":"obj"}},
           {"type":"message","role":"assistant","content":"y","reasoning_details":[{"text":"d1"},
             {"parts":[{"content":"p1"},{"summary":"p2"}]}]},
           {"type":"message","role":"assistant","content":"z","reasoning_details":{"summary":"s"}},
           {"type":"message","role":"assistant","content":"w","reasoning_details":"str"}],
           "tools":[{"type":"function","name":"f"}]})",
       true},
      {"a call's own reasoning joins the pending reasoning once",
       R"({"model":"m","input":[
           {"type":"reasoning","summary":"plan the call"},
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}","reasoning_content":"plan"},
           {"type":"function_call","call_id":"c2","name":"f","arguments":"{}","reasoning_content":"other"},
           {"type":"function_call_output","call_id":"c1","output":"1"},
           {"type":"function_call_output","call_id":"c2","output":"2"}]})",
       true},
      {"custom, string and tool-search tools, their calls and outputs, local shell dropped",
       R"({"model":"m","input":[
           {"type":"message","role":"user","content":"patch it"},
           {"type":"custom_tool_call","call_id":"p1","name":"apply_patch","input":"*** Begin\n\"x\"\u00e9"},
           {"type":"custom_tool_call","call_id":"p2","name":"grammar"},
           {"type":"tool_search_call","call_id":"s1","arguments":{"query":"q","limit":2}},
           {"type":"tool_search_call","id":"s2"},
           {"type":"local_shell_call","call_id":"l1","action":{"type":"exec","command":["ls"]}},
           {"type":"custom_tool_call_output","call_id":"p1","output":"Success."},
           {"type":"custom_tool_call_output","call_id":"p2"},
           {"type":"local_shell_call_output","call_id":"l1","output":"a\nb"},
           {"type":"web_search_call","id":"w1"},
           {"id":"untyped"},
           {"type":"item_reference","id":"r1"}],
           "tools":["apply_patch",{"type":"custom","name":"grammar","format":{"type":"grammar"}},
                    {"type":"tool_search"},{"type":"local_shell"},{"type":"web_search"}],
           "tool_choice":{"type":"custom","name":"grammar"}})",
       true},
      {"string tools whose names need escapes in their descriptions, and ones that do not",
       R"({"model":"m","input":"x","tools":["quote\"d","back\\slash","ctl\u0001x","na\u00efve \u6a21",
           " spaced "]})",
       true},
      {"namespaced tools, a chosen namespaced function, parallel calls kept",
       R"({"model":"m","input":"x","parallel_tool_calls":false,
           "tools":[{"type":"namespace","name":"mcp__a","tools":[{"type":"function","name":"read",
             "description":"r","parameters":{"type":"object","properties":{"p":{"type":"string",
             "encrypted":true}},"required":"p"}}]},
             {"type":"function","function":{"name":"chat_form","parameters":{"type":"object"}},"strict":true}],
           "tool_choice":{"type":"function","name":"read","namespace":"mcp__a"}})",
       true},
      {"tool schemas normalised at every level; repeated and unusable tools left out",
       R"({"model":"m","input":"x","tools":[
           {"type":"function","name":"a","description":null,"parameters":{"type":"string",
             "encrypted":1,"additionalProperties":false,"properties":{"encrypted":{"type":"object",
             "required":"x","additionalProperties":false,"encrypted":true},"z":{"items":[{"encrypted":1},
             [{"required":5}]],"anyOf":[{"additionalProperties":false},3],"enum":[{"encrypted":1}]}},
             "$defs":{"d":{"not":{"encrypted":2}}},"oneOf":"x","patternProperties":7}},
           {"type":"function","name":"b","parameters":[1],"strict":null},
           {"type":"function","name":" a "},
           {"type":"function","name":"  "},
           {"type":"function","function":{"name":"c","description":"cf","strict":false,
             "parameters":{"properties":{"p":{"type":"string"}}}},"strict":true},
           {"type":"function","function":{"name":"d","parameters":5}},
           {"type":"function","function":{"name":"e"}},
           {"type":"function","name":"f","function":5},
           {"type":"custom","name":"g","description":"free","format":{"type":"grammar","syntax":"lark",
             "definition":"start: x"}},
           {"type":"namespace","name":" ns ","children":[{"type":"function","name":"h"},
             {"type":"custom","name":"i"},{"type":"function","name":"h"}]},
           {"type":"namespace","name":"n2","tools":{"a":1},"children":[{"type":"function","name":"j"}]},
           {"type":"tool_search"},{"type":"tool_search"},"apply_patch"," apply_patch",5,null,{"name":"k"}]})",
       true},
      {"tool choice by text, and for tool search",
       R"({"model":"m","input":"x","tools":[{"type":"tool_search"}],"tool_choice":{"type":"tool_search"}})",
       true},
      {"tool choice and parallel calls without tools are left out",
       R"({"model":"m","input":"x","tool_choice":"required","parallel_tool_calls":true,"tools":[]})",
       true},
      {"an o-series model takes max_completion_tokens; reasoning to a reasoning model",
       R"({"model":"o3","input":"x","max_output_tokens":50,"reasoning":{"effort":"high"}})", true},
      {"max_output_tokens gives way to max_tokens",
       R"({"model":"m","input":"x","max_output_tokens":50,"max_tokens":7,"reasoning":{"effort":"none"}})",
       true},
      {"reasoning off, null, without effort",
       R"({"model":"m","input":"x","reasoning":null,"stream":false,"stream_options":{"include_usage":false,
           "reasoning_summary_delivery":"x","other":1}})",
       true},
      {"reasoning disabled", R"({"model":"deepseek-chat","input":"x","reasoning":{"effort":"off"}})", true},
      {"efforts that are not texts, a reasoning member that is not an object",
       R"({"model":"o1","input":"x","reasoning":{"effort":{"level":[2,{"b":1,"a":null}]}}})", true},
      {"a numeric effort", R"({"model":"o4-mini","input":"x","reasoning":{"effort":3.5}})", true},
      {"reasoning as a text", R"({"model":"o3","input":"x","reasoning":"high"})", true},
      {"an effort with white space, between the listed ones",
       R"({"model":"m","input":"x","reasoning":{"effort":" medium "}})", true},
      {"an effort of none in capitals",
       R"({"model":"m","input":"x","reasoning":{"effort":" NONE"}})", true},
      {"stream options that are not an object, streamed",
       R"({"model":"m","input":"x","stream":true,"stream_options":"x"})", true},
      {"odd members: a model that is not a text, an input of another kind",
       R"({"model":5,"input":5,"instructions":{"a":1},"tools":"x","tool_choice":null})", true},
      {"no model, no input", R"({"instructions":"only"})", true},
      {"escapes in texts and ids",
       R"({"model":"m\u00e9","input":[{"role":"user","content":"a\u0000b\ud83d\ude00\"\\"},
           {"type":"function_call","call_id":"c\"1","name":"f\u00e9","arguments":"{\"k\\\"\":\"\\t\"}"},
           {"type":"function_call_output","call_id":"c\"1","output":"\u2028"}],
           "tools":[{"type":"function","name":"f\u00e9"}]})",
       true},
      {"a call name past 64 bytes and a namespaced call of an undeclared tool",
       R"({"model":"m","input":[
           {"type":"function_call","call_id":"c1","name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","arguments":"{}"},
           {"type":"function_call","call_id":"c2","name":"x","namespace":"ns","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":"1"},
           {"type":"function_call_output","call_id":"c2","output":"2"}]})",
       true},
      {"DeepSeek: calls answered before the next assistant turn stay apart",
       R"({"model":"deepseek-chat","input":[
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":"r"},
           {"type":"message","role":"assistant","content":"done"}]})",
       true},
      // Left to the tree road.
      {"DeepSeek: an assistant turn while calls are open merges",
       R"({"model":"deepseek-chat","input":[
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"type":"message","role":"assistant","content":"meanwhile"},
           {"type":"function_call_output","call_id":"c1","output":"r"}]})",
       false},
      {"media in a message", R"({"model":"m","input":[{"role":"user","content":[
           {"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}]})", false},
      {"media in a tool output", R"({"model":"m","input":[
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":"[{\"type\":\"input_image\",\"image_url\":\"data:image/png;base64,AAAA\"}]"}]})",
       false},
      {"a tool output as parts", R"({"model":"m","input":[
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"t"}]}]})",
       false},
      {"an output without its call", R"({"model":"m","input":[
           {"type":"function_call_output","call_id":"c9","output":"r"}]})", false},
      {"calls whose arguments are not one object kept as text with their results",
       R"({"model":"m","input":[
           {"type":"message","role":"user","content":"go"},
           {"type":"message","role":"assistant","content":"first"},
           {"type":"function_call","call_id":"c1","name":"f","arguments":" not json {"},
           {"type":"function_call","call_id":"c2","name":"f","arguments":"[1]"},
           {"type":"function_call","call_id":"c3","name":"f","arguments":5},
           {"type":"function_call","call_id":"c4","name":"f","arguments":"{\"a\":1}"},
           {"type":"tool_search_call","call_id":"c5","arguments":"q"},
           {"type":"function_call_output","call_id":"c1","output":"r1"},
           {"type":"function_call_output","call_id":"c2","output":"r2"},
           {"type":"function_call_output","call_id":"c4","output":"r4"},
           {"type":"message","role":"user","content":"again"},
           {"type":"function_call","call_id":"c6","arguments":"{\"a\":1} trailing"},
           {"type":"function_call_output","call_id":"c6","output":"r6"},
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":"again"}],
           "tools":[{"type":"function","name":"f"},{"type":"tool_search"}]})",
       true},
      {"replayed provider data on a call", R"({"model":"m","input":[
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}","extra_content":{"g":1}}]})",
       false},
      {"a compaction trigger", R"({"model":"m","input":[{"type":"compaction_trigger"}]})", false},
      {"a compaction summary", R"({"model":"m","input":[{"type":"compaction","encrypted_content":"x"}]})",
       false},
      {"tools announced inside the input", R"({"model":"m","input":[{"type":"message","role":"user",
           "content":[{"type":"input_text","text":"t","x":{"type":"additional_tools","tools":[]}}]}]})",
       false},
      {"tools announced after other members, in nested lists", R"({"model":"m","input":[
           {"type":"message","role":"user","content":[{"type":"input_text","text":"t",
           "x":[[{"name":"n","tools":[],"type":"tool_search_output"}]]}]}]})",
       false},
      {"tools announced under a member named type", R"({"model":"m","input":[
           {"type":"message","role":"user","content":[{"type":"input_text","text":"t",
           "x":{"type":{"type":"additional_tools","tools":[]}}}]}]})",
       false},
      {"an input object", R"({"model":"m","input":{"role":"user","content":"x"}})", false},
      {"an item that is not an object", R"({"model":"m","input":["x"]})", false},
      {"a tool-role message", R"({"model":"m","input":[{"role":"tool","content":"x"}]})", false},
      {"a system message without text", R"({"model":"m","input":[{"role":"system","content":null}]})",
       false},
      {"a bare text part", R"({"model":"m","input":[{"type":"input_text","text":"x"}]})", false},
      {"a private member name", R"({"model":"m","input":"x","metadata":{"_secret":1}})", false},
      {"not an object", R"([1])", false},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One case stands for five comparisons. The case name set above and the setting's name set
    // inside the call both appear in a failure message.
    expect_text_road(c.request, c.fast);
  }
  SCOPED_TRACE("an agent's request");
  // With 20 tools and 3 turns the request has 1 developer message, 18 turn items and 1 closing
  // message. It has to be answered by the writer, since a decline would send everyday agent
  // traffic down the tree road without any visible change in the result.
  expect_text_road(codex_agent_request(20, 3), true);
}

// An earlier step may have replaced or removed the model while the document still shows the old
// one. The model decides the name of the output limit and the reasoning keys as well as the
// "model" member, so the writer has to use the replacement in all of these places.
TEST(CodexChatRequestText, TheEarlierStepsModelStandsInForTheDocuments) {
  const std::string request =
      R"({"model":"gpt-4o","input":"x","max_output_tokens":9,"reasoning":{"effort":"high"}})";
  // The document names gpt-4o, for which the limit of 9 would go out as max_tokens. An o-series
  // name calls for max_completion_tokens, so a writer that still looked at the document would
  // differ from the tree road here.
  const CodexChatModel o_series{"o4-mini", false};
  // With removed set, the body must have no "model" member at all, and the choices that depend on
  // the name have to be made as if the request had come without one.
  const CodexChatModel removed{std::nullopt, true};
  const CodexChatModel deepseek{"deepseek-reasoner", false};
  for (const CodexChatModel* model : {&o_series, &removed, &deepseek}) {
    // The input is a short text with nothing to merge, so an answer is expected for the DeepSeek
    // name too. Replacing the model is in itself no reason for the writer to decline.
    expect_text_road(request, true, model);
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
