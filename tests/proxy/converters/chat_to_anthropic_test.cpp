/*
 * Checks the conversion of Chat completion answers into Anthropic messages, along with the usage
 * mapping and the parser that splits inline think tags off a text. Small tables first pin the
 * exact output of chat_response_to_anthropic, anthropic_usage_from_chat, InlineThinkParser and
 * split_inline_think. The later tests take the tree conversion as the reference:
 * expect_one_pass_as_tree gives the same answer text to chat_answer_to_anthropic_text and to the
 * tree conversion, then compares text, usage row and final-answer decision. Because of that, a
 * change in the tree conversion's output has to be made in the one-pass writer too, or the
 * comparison fails.
 */
#include "proxy/converters/chat_to_anthropic.hpp"

#include <gtest/gtest.h>

#include "chat_answer_row.hpp"
#include "convert_cases.hpp"
#include "proxy/converters/chat_to_anthropic_doc.hpp"
#include "proxy/converters/inline_think.hpp"
#include "proxy/final_answer.hpp"
#include "proxy/usage/parser.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

// Folds both outcomes into one string, so a table row can expect either the compact message or
// "error: " followed by the converter's message. The drop tally is not looked at here: a row such
// as the one with an image_url part checks only that the part is absent from the content, not that
// the drop was counted.
std::string convert(std::string_view body, std::optional<std::string> model = std::nullopt) {
  DropTally dropped;
  auto r = chat_response_to_anthropic(J(body), model, dropped);
  return r ? json::dump_compact(*r) : "error: " + r.error();
}

// A fragment without the closing brace, which each row adds after it. The bodies in the Answers
// table carry no usage, and the converter still writes the usage object with both counts at zero.
constexpr const char* kZeroUsage = R"("usage":{"input_tokens":0,"output_tokens":0})";

// Tool arguments are treated by where they stand. In tool_calls a JSON text is parsed ("{\"p\":1}"
// gives {"p":1}), while a text that does not parse and an argument given as an object both give
// {}. In the older function_call member an object is copied as it is, so {"a":1} survives. A
// function_call also sets stop_reason to tool_use when the answer has no finish reason, and an
// unknown finish reason becomes end_turn.
TEST(ChatToAnthropic, Answers) {
  struct Case {
    // Not just a label: the loop below looks for the word "requested" in it to decide which model
    // to pass.
    const char* name;
    const char* body;
    // The expected JSON is written with line breaks and indentation for reading, while the
    // converter's result is dumped compact, so the rows pass it through ordered() before the two
    // texts are compared. Error rows are compared as they stand.
    std::string expected;
  } cases[] = {
      {"array body", "[1]", "error: No choices in response"},
      {"empty choices", R"({"choices":[]})", "error: Empty choices array"},
      {"choice without message", R"({"choices":[{"finish_reason":"stop"}]})",
       "error: No message in choice"},
      {"envelope merges outer members",
       R"({"model":"outer","data":{"id":"i","choices":[{"message":{}}]},"x":null})",
       ordered(std::string(
                   R"({"id":"i","type":"message","role":"assistant","content":[],"model":"outer",
           "stop_reason":null,"stop_sequence":null,)") +
               kZeroUsage + "}")},
      {"reasoning, text and two calls",
       R"({"id":"c","model":"m","choices":[{"finish_reason":"tool_calls","message":{
           "reasoning_content":"why","content":"do",
           "tool_calls":[{"id":"a","function":{"name":"R","arguments":"{\"p\":1}"}},
                         {"id":"b","function":{"name":"W","arguments":"not json"}},
                         {"id":"c","function":{"name":"X","arguments":{"p":2}}}]}}]})",
       ordered(std::string(R"({"id":"c","type":"message","role":"assistant","content":[
           {"type":"thinking","thinking":"why"},{"type":"text","text":"do"},
           {"type":"tool_use","id":"a","name":"R","input":{"p":1}},
           {"type":"tool_use","id":"b","name":"W","input":{}},
           {"type":"tool_use","id":"c","name":"X","input":{}}],
           "model":"m","stop_reason":"tool_use","stop_sequence":null,)") +
               kZeroUsage + "}")},
      {"think tag only in the first text part",
       R"({"choices":[{"finish_reason":"stop","message":{"content":[
           {"type":"text","text":"\n<think>\nplan\n</think>\n\nanswer"},
           {"type":"text","text":"<think>x</think>y"},{"type":"image_url","image_url":{"url":"u"}}]}}]})",
       ordered(std::string(R"({"id":"","type":"message","role":"assistant","content":[
           {"type":"thinking","thinking":"plan"},{"type":"text","text":"answer"},
           {"type":"text","text":"<think>x</think>y"}],
           "model":"","stop_reason":"end_turn","stop_sequence":null,)") +
               kZeroUsage + "}")},
      {"legacy function_call object arguments copied",
       R"({"choices":[{"message":{"function_call":{"name":"f","arguments":{"a":1}}}}]})",
       ordered(std::string(R"({"id":"","type":"message","role":"assistant","content":[
           {"type":"tool_use","id":"","name":"f","input":{"a":1}}],
           "model":"","stop_reason":"tool_use","stop_sequence":null,)") +
               kZeroUsage + "}")},
      {"unknown finish reason, refusal, requested model",
       R"({"model":"up","choices":[{"finish_reason":"weird","message":{"refusal":"no"}}]})",
       ordered(std::string(R"({"id":"","type":"message","role":"assistant","content":[
           {"type":"text","text":"no"}],"model":"claude-x","stop_reason":"end_turn","stop_sequence":null,)") +
               kZeroUsage + "}")},
  };
  for (const auto& c : cases) {
    // Only the row named with "requested" asks for claude-x, which must win over the body's own
    // "up". Renaming that row without the word would pass no model and break its expectation. The
    // other rows show the fallback: the body's model, or an empty string when it has none.
    EXPECT_EQ(convert(c.body, std::string_view(c.name).find("requested") != std::string_view::npos
                                  ? std::optional<std::string>("claude-x")
                                  : std::nullopt),
              c.expected)
        << c.name;
  }
}

// Chat counts cached tokens inside prompt_tokens and the Anthropic form counts them apart, so they
// are subtracted: 100 prompt with 30 cached gives 70 input and 30 read. The difference stops at
// zero, so 10 prompt with 50 cached gives 0 input and still 50 read. Negative and fractional
// counts are taken as 0, and a cache member that comes out as zero is left out.
TEST(ChatToAnthropic, Usage) {
  struct Case {
    // Only the usage object, not a whole answer. Reads and writes differ in how a zero is taken:
    // cache_read_input_tokens of 0 lets the lookup go on to cached_tokens (10 - 4 = 6), but
    // cache_creation_input_tokens of 0 settles the matter, and the 40 written tokens in the
    // details are ignored. A mistyped cache_write_tokens in prompt_tokens_details likewise hides
    // the 40 in input_tokens_details.
    const char* usage;
    const char* expected;
  } cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}})",
       R"({"input_tokens":70,"output_tokens":20,"cache_read_input_tokens":30})"},
      {R"({"prompt_tokens":10,"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":4}})",
       R"({"input_tokens":6,"output_tokens":0,"cache_read_input_tokens":4})"},
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":0})",
       R"({"input_tokens":10,"output_tokens":0})"},
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":50})",
       R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":50})"},
      {R"({"prompt_tokens":100,"cache_creation_input_tokens":0,"prompt_tokens_details":{"cache_write_tokens":40}})",
       R"({"input_tokens":100,"output_tokens":0})"},
      {R"({"prompt_tokens":100,"input_tokens_details":{"cache_write_tokens":40}})",
       R"({"input_tokens":60,"output_tokens":0,"cache_creation_input_tokens":40})"},
      {R"({"prompt_tokens":100,"prompt_tokens_details":{"cache_write_tokens":"9"},"input_tokens_details":{"cache_write_tokens":40}})",
       R"({"input_tokens":100,"output_tokens":0})"},
      {R"({"prompt_tokens":-5,"completion_tokens":1.5})",
       R"({"input_tokens":0,"output_tokens":0})"},
  };
  for (const auto& c : cases) {
    // Kept in a named variable because the function takes a pointer, and the value has to live
    // until the call is done.
    const json::Value usage = J(c.usage);
    // Compared as text rather than count by count, so a zero cache member that should have been
    // left out makes the row fail.
    EXPECT_EQ(json::dump_compact(anthropic_usage_from_chat(&usage)), ordered(c.expected))
        << c.usage;
  }
}

// Follows what the parser may release after each delta. "<thi" could still become a tag, so
// nothing comes out; "nk>Hello" completes it and releases Hello as reasoning; " world</th"
// releases " world" and holds "</th"; "ink>" closes the tag; the line breaks before Answer are
// dropped. A held "<" that turns out not to start a closing tag comes back with the next delta, as
// "<b".
TEST(InlineThink, StreamSplits) {
  using Out = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // Stands for a side that got nothing from a delta. It is not equal to an empty string, so a
  // parser that returned "" instead of no value would fail the row.
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    // Fed in this order to one parser. Where the text is cut is the point of a row: the same text
    // in other pieces gives other outputs.
    std::vector<std::string> deltas;
    // One pair for each delta, reasoning first and content second. Line breaks at the end of the
    // reasoning are held until it is known whether the close follows: "abc\n" releases only abc,
    // and "\n</think>" then drops both breaks. After the close, breaks are dropped up to the first
    // real text, so a later "\n y" keeps its own.
    std::vector<Out> outputs;
  } cases[] = {
      {"tags split across deltas",
       {"<thi", "nk>Hello", " world</th", "ink>", "\n\nAnswer"},
       {{none, none}, {"Hello", none}, {" world", none}, {none, none}, {none, "Answer"}}},
      {"blank start passes through",
       {"  ", "Hi", "\nx"},
       {{none, none}, {none, "  Hi"}, {none, "\nx"}}},
      {"line breaks before the close are held",
       {"<think>abc\n", "\n</think>"},
       {{"abc", none}, {none, none}}},
      {"mixed tags", {"<think>a</thinking>b"}, {{"a", "b"}}},
      {"trailing < held", {"<think>a<", "b"}, {{"a", none}, {"<b", none}}},
      {"after close",
       {"<think>a</think>", "\n\n", "x", "\n y"},
       {{"a", none}, {none, none}, {none, "x"}, {none, "\n y"}}},
  };
  for (const auto& c : cases) {
    // A new parser for each row, since it carries held text and its place before, inside or after
    // the tag from one feed to the next.
    InlineThinkParser p;
    // Has to stop the test here when the lengths differ, because the loop below uses the index of
    // a delta to read outputs as well.
    ASSERT_EQ(c.deltas.size(), c.outputs.size()) << c.name;
    for (std::size_t i = 0; i < c.deltas.size(); ++i) {
      auto out = p.feed(c.deltas[i]);
      EXPECT_EQ(out.reasoning, c.outputs[i].first) << c.name << " delta " << i;
      EXPECT_EQ(out.content, c.outputs[i].second) << c.name << " delta " << i;
    }
  }
  // When a stream ends in the middle of a possible tag, the held text must not be lost. Here r was
  // already released and "</thi" is still held; as the think tag is open, take_buffer hands it out
  // as reasoning.
  InlineThinkParser in_think;
  in_think.feed("<think>r</thi");
  EXPECT_EQ(in_think.take_buffer().reasoning, "</thi");
  // Nothing has been decided yet at this point, so the whole start, leading blanks included, comes
  // back as content.
  InlineThinkParser detecting;
  detecting.feed("  <thi");
  EXPECT_EQ(detecting.take_buffer().content, "  <thi");
  // Taking the buffer also ends the search for an opening tag: a complete "<think>" fed afterwards
  // is passed on as plain content.
  EXPECT_EQ(detecting.feed("<think>").content, "<think>");
}

// The whole-text split accepts line breaks before the tag and trims them around both halves. It
// gives no result when the tag is never closed or when other text comes before it, so the caller
// keeps the text undivided in those cases.
TEST(InlineThink, WholeText) {
  auto s = split_inline_think("\n\n<think>\nplan\n</think>\n\nanswer");
  // Must be an ASSERT, as the next lines read through the result.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "plan");
  EXPECT_EQ(s->second, "answer");
  EXPECT_FALSE(split_inline_think("<think>open"));
  EXPECT_FALSE(split_inline_think("x<think>a</think>"));
}

// The one-pass writer (chat_to_anthropic_doc.hpp) over a compact document of a Chat answer
// against the tree road (chat_response_to_anthropic, dumped compact): where it answers, the same
// bytes with and without the requested model, the same usage row and the same final-answer hook
// decision; the answers it leaves to the tree road are named here, and the everyday ones must not
// be among them.
struct AnswerCase {
  const char* name;
  // The complete answer body as JSON text. It is kept as text because the comparison parses it
  // three times, in different ways, and also needs its length.
  std::string answer;
  bool fast;  // the one-pass writer answers
};

// Both arguments are pasted in as raw JSON. A finish reason therefore brings its own quotes, as
// the default does, and a caller can pass null or 1 to get one that is not a string. Nothing is
// checked here, so a malformed message only shows up when the answer is parsed.
std::string chat_answer_with(std::string_view message, std::string_view finish = R"("stop")") {
  return std::string(R"({"id":"chatcmpl-1","object":"chat.completion","model":"deepseek-chat",)"
                     R"("choices":[{"index":0,"message":)") +
         std::string(message) + R"(,"finish_reason":)" + std::string(finish) +
         R"(}],"usage":{"prompt_tokens":12,"completion_tokens":5}})";
}

// Holds the text and finish reason fixed so that rows built with it differ only in usage. The
// argument is raw JSON and need not be an object; one row passes [1].
std::string chat_answer_with_usage(std::string_view usage) {
  return R"({"id":"u","model":"m","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],"usage":)" +
         std::string(usage) + "}";
}

// What the tree road's handler sends and records for the same answer.
void expect_one_pass_as_tree(const AnswerCase& c, const std::optional<std::string>& model) {
  // Failures below are reported at lines of this helper, which many rows share, so the trace adds
  // the row's name and whether a model was requested. A failed ASSERT leaves only this helper, and
  // the caller goes on with its next row.
  SCOPED_TRACE(::testing::Message() << c.name << (model ? " (requested model)" : ""));
  auto doc = json::Document::parse(c.answer);
  ASSERT_TRUE(doc.has_value()) << c.answer;
  const auto fast = chat_answer_to_anthropic_text(doc->root(), model, c.answer.size());
  // Checked in both directions: the row fails when the writer declines an answer it should write,
  // and also when it writes one marked as left to the tree conversion. In the second case the
  // message shows the text it wrote.
  ASSERT_EQ(fast.has_value(), c.fast) << (fast ? fast->text : "declined");
  // The same from a document that keeps its long strings as read (the proxy reads Chat answers
  // so).
  auto as_read = json::Document::parse(c.answer, json::Document::LongStringsAsRead{});
  const auto from_as_read = chat_answer_to_anthropic_text(as_read->root(), model, c.answer.size());
  // Whether the writer answers may not depend on how the document keeps its strings.
  ASSERT_EQ(from_as_read.has_value(), c.fast);
  // Nothing more can be compared for a declined answer. For some of them, such as one with empty
  // choices, the tree conversion itself gives an error, so the has_value check further down would
  // fail.
  if (!fast) {
    return;
  }
  EXPECT_EQ(from_as_read->text, fast->text);
  // The text alone is not enough: the row and the two flags are separate results of the writer,
  // and each could go wrong while the text stays right.
  EXPECT_EQ(chat_answer_row(*from_as_read), chat_answer_row(*fast));
  EXPECT_EQ(from_as_read->final_answer, fast->final_answer);
  EXPECT_EQ(from_as_read->end_turn, fast->end_turn);
  const json::Value upstream = J(c.answer);
  DropTally dropped;
  auto tree = chat_response_to_anthropic(upstream, model, dropped);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  // The one-pass writer gets no tally to report into, so it may answer only where the tree
  // conversion drops nothing. This is why the rows with an image_url part or the finish reason eos
  // are marked false.
  EXPECT_EQ(dropped.summary(), "");
  // Equality of bytes, not of parsed values: the order of members, the spelling of numbers and the
  // choice of escapes all have to agree.
  EXPECT_EQ(fast->text, json::dump_compact(*tree));

  // The row is read from the message before the requested model is written into it.
  DropTally row_dropped;
  // A second conversion is needed because the first one may already hold the requested model: with
  // claude-sonnet-4 asked for, its message no longer says deepseek-chat. Both sides then go
  // through the same usage parser, so the row and the message have to agree in what that parser
  // reads, not in their text.
  auto for_row = chat_response_to_anthropic(upstream, std::nullopt, row_dropped);
  EXPECT_EQ(usage::parse_anthropic_response_usage(chat_answer_row(*fast)),
            usage::parse_anthropic_response_usage(*for_row));

  // stop_reason is null for an answer with neither a finish reason nor a call, so the pointer is
  // tested before its text; such an answer does not count as end_turn.
  const std::string* stop = json::find_string(*tree, "stop_reason");
  EXPECT_EQ(fast->end_turn, stop != nullptr && *stop == "end_turn");
  // The reference here is decided on the Chat answer, not on the converted message, which holds
  // just the first choice. An answer whose second choice has a tool call shows the difference.
  EXPECT_EQ(fast->final_answer, is_final_answer_response(upstream));
}

// A JSON string's text with escapes at every offset of the 16-byte blocks the reader steps by,
// quotes and backslashes escaped right after one another among them.
std::string escapes_at_every_offset() {
  static const char* const kEscapes[] = {R"(\")", R"(\\)", R"(\n)", R"(\"\")", R"(\\\")"};
  std::string text;
  // Run lengths repeat after 17 steps and escapes after 5, so the first 85 steps already pair
  // every run of 0 to 16 letters with every escape. At i = 6, for instance, six letters are
  // followed by an escaped backslash. The result has no quotes around it; callers put it inside a
  // JSON string.
  for (int i = 0; i < 90; ++i) {
    text.append(static_cast<std::size_t>(i % 17), 'a');
    text += kEscapes[i % 5];
  }
  return text;
}

// Rows marked false share a pattern: a part that would be dropped, arguments that do not parse, a
// finish reason outside the Chat mapping, or no message object directly under the first choice.
// Arguments that parse to something other than an object are still written by the one-pass writer,
// and so are mistyped ids, names, models and usage. When a new kind of answer is taken over by the
// writer, its row has to change from false to true.
TEST(ChatAnswerToAnthropicText, WritesWhatTheTreeRoadWritesOrLeavesItToIt) {
  // Well past the 16 KiB (16384 bytes) named in the row that uses it.
  const std::string long_text(40000, 'x');
  // Shared by several rows of the table and by the long texts built after it, where it makes both
  // ends of the tail dense with escapes.
  const std::string escapes = escapes_at_every_offset();
  const AnswerCase cases[] = {
      // Texts.
      {"plain text", chat_answer_with(R"({"role":"assistant","content":"hello"})"), true},
      {"escapes and non-ASCII",
       chat_answer_with(
           R"({"content":"a\"b\\c\/d\n\t\r\b\f\u0000\u001f\u007f é 中文 \ud83d\ude00 \u2028 <>&'"})"),
       true},
      {"only the escapes the writer writes, raw non-ASCII and DEL",
       chat_answer_with("{\"reasoning_content\":\"r\\\"1\\n\",\"content\":\"a\\\"b\\\\c\\nd\\te\\rf\\bg\\fh \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f\",\"refusal\":\"no\\tway\"}"),
       true},
      {"a pretty-printed answer with brackets and quotes inside its strings",
       "{ \"id\" : \"p\" ,\n \"choices\" : [ {\n  \"finish_reason\" : \"stop\" , \"logprobs\" : { \"x\" : [ \"]}\\\"\" , 1.5e3 , true , null ] } ,\n  \"message\" : {\n   \"content\" : \"a \\\"]}\\\" b\" , \"extra\" : [ [ ] , { } ]\n  }\n } , { \"message\" : { \"content\" : \"second\" } } ] ,\n \"usage\" : { \"prompt_tokens\" : 3 , \"completion_tokens\" : 1 }\n}",
       true},
      {"a repeated member whose last value is written otherwise",
       chat_answer_with(R"({"content":"first","content":"second \u00e9"})"), true},
      {"a message key written with an escape repeats a member",
       chat_answer_with(R"({"content":"first","con\u0074ent":"second \"q\""})"), true},
      {"a root key written with an escape",
       R"({"\u0063hoices":[{"message":{"content":"x\ny"},"finish_reason":"stop"}]})", true},
      {"a repeated message", R"({"choices":[{"message":{"content":"one"},"message":{"content":"two\n"},
           "finish_reason":"stop"}]})",
       true},
      {"repeated choices", R"({"choices":[{"message":{"content":"one"}}],
           "choices":[{"message":{"content":"two\n"},"finish_reason":"stop"}]})",
       true},
      {"escapes at every offset of a block",
       chat_answer_with(R"({"reasoning_content":")" + escapes + R"(","content":")" + escapes +
                        R"(x","refusal":")" + escapes + R"("})"),
       true},
      {"a text the writer writes otherwise between two it writes as they stand",
       chat_answer_with(R"({"reasoning_content":")" + escapes + R"(","content":")" + escapes +
                        R"(\/","refusal":"a\"b"})"),
       true},
      {"a text over 16 KiB", chat_answer_with(R"({"content":")" + long_text + R"("})"), true},
      {"think tag split off the text",
       chat_answer_with(R"({"content":"\n<think>\nplan é\n</think>\n\nanswer"})"), true},
      {"think tag only", chat_answer_with(R"({"content":"<think>plan</think>"})"), true},
      {"empty think tag", chat_answer_with(R"({"content":"<think></think>answer"})"), true},
      {"think tag left open", chat_answer_with(R"({"content":"<think>plan and no end"})"), true},
      {"blank text", chat_answer_with(R"({"content":" \n "})"), true},
      {"empty text and null content",
       chat_answer_with(R"({"content":"","refusal":null,"tool_calls":null})"), true},
      {"content of another type", chat_answer_with(R"({"content":5})"), true},
      {"content as an object", chat_answer_with(R"({"content":{"text":"x"}})"), true},
      {"a repeated member keeps its last value",
       chat_answer_with(R"({"content":"first","content":"second"})"), true},
      // Content parts.
      {"content parts of every kind the tree road keeps",
       chat_answer_with(R"({"content":[{"type":"text","text":"<think>t</think>one"},
           {"type":"output_text","text":"<think>x</think>two"},{"type":"text","text":""},
           {"type":"text","text":7},{"type":"refusal","refusal":"no"},{"type":"refusal"},
           {"type":"thinking","thinking":"deep"},{"type":"thinking","thinking":""},
           {"type":"thinking","thinking":[{"text":"a"},{"text":5},"x",{"text":"b"}]},
           {"type":"thinking","thinking":[]},{"type":"thinking","thinking":3},{"type":"thinking"},
           {"text":"no type"},{"type":5},"part",3]})"),
       true},
      {"only blank text parts", chat_answer_with(R"({"content":[{"type":"text","text":"  "}]})"),
       true},
      {"a part of a kind the tree road drops",
       chat_answer_with(R"({"content":[{"type":"text","text":"a"},{"type":"image_url"}]})"), false},
      // Reasoning members.
      {"reasoning_content before the text",
       chat_answer_with(R"({"reasoning_content":"why\nso","content":"because"})"), true},
      {"reasoning_content empty, mistyped, and other reasoning names",
       chat_answer_with(R"({"reasoning_content":"","reasoning":"r","content":"c"})"), true},
      {"reasoning_content not a string", chat_answer_with(R"({"reasoning_content":{"a":1}})"), true},
      {"reasoning and a think tag", chat_answer_with(R"({"reasoning_content":"r","content":"<think>t</think>c"})"),
       true},
      // Refusals.
      {"refusal member", chat_answer_with(R"({"content":null,"refusal":"I can't"})"), true},
      {"refusal after text", chat_answer_with(R"({"content":"partial","refusal":"stop here"})"), true},
      {"empty or mistyped refusal", chat_answer_with(R"({"content":"c","refusal":""})"), true},
      {"refusal not a string", chat_answer_with(R"({"content":"c","refusal":["x"]})"), true},
      // Tool calls.
      {"two tool calls after reasoning and text",
       chat_answer_with(R"({"reasoning_content":"r","content":"calling","tool_calls":[
           {"id":"call_1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"/a\"}"}},
           {"id":"call_2","type":"function","function":{"name":"Bash","arguments":"{\"cmd\":\"ls\"}"}}]})",
                   R"("tool_calls")"),
       true},
      {"arguments with odd spacing, numbers, escapes and repeated keys",
       chat_answer_with(R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":
           " {\"a\" : [1, 2.50, -0, 1e3, 1E-7, 12345678901234567890123],\n\"b\":\"\\u00e9\\/\\n\",\"a\":{}} "}}]})",
                   R"("tool_calls")"),
       true},
      {"arguments that are not objects",
       chat_answer_with(R"({"tool_calls":[{"id":"n","function":{"name":"f","arguments":"null"}},
           {"id":"s","function":{"name":"f","arguments":"\"text\""}},
           {"id":"d","function":{"name":"f","arguments":"-5"}},
           {"id":"a","function":{"name":"f","arguments":"[1,{\"x\":true}]"}}]})",
                   R"("tool_calls")"),
       true},
      {"calls missing or mistyping their members",
       chat_answer_with(R"({"tool_calls":[{"function":{"arguments":{"p":2}}},{"id":7,"function":{"name":5}},
           {"id":"x","function":"f"},{"id":"y"},"call",null]})",
                   R"("tool_calls")"),
       true},
      {"tool calls with a stop finish", chat_answer_with(R"({"content":"x","tool_calls":[{"id":"t",
           "function":{"name":"f","arguments":"{}"}}]})"),
       true},
      {"an empty tool_calls array beside a final text",
       chat_answer_with(R"({"content":"done","tool_calls":[]})"), true},
      {"tool calls without a finish reason",
       chat_answer_with(R"({"tool_calls":[{"id":"t","function":{"name":"f","arguments":"{}"}}]})",
                   "null"),
       true},
      {"empty arguments do not parse",
       chat_answer_with(R"({"tool_calls":[{"id":"t","function":{"name":"f","arguments":""}}]})"), false},
      {"arguments cut short",
       chat_answer_with(R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},
           {"id":"b","function":{"name":"g","arguments":"{\"p\":"}}]})"),
       false},
      {"arguments with text after them",
       chat_answer_with(R"({"tool_calls":[{"id":"t","function":{"name":"f","arguments":"{} x"}}]})"),
       false},
      {"function_call with object arguments",
       chat_answer_with(R"({"function_call":{"name":"f","id":"fc","arguments":{"b":1,"a":[2]}}})",
                   R"("function_call")"),
       true},
      {"function_call with text arguments",
       chat_answer_with(R"({"content":"x","function_call":{"name":"f","arguments":"{\"q\":1}"}})"),
       true},
      {"function_call with array arguments",
       chat_answer_with(R"({"function_call":{"arguments":[1]}})", "null"), true},
      {"function_call with number arguments",
       chat_answer_with(R"({"function_call":{"name":"f","arguments":3}})", "null"), true},
      {"function_call with a name only", chat_answer_with(R"({"function_call":{"name":"f"}})", "null"),
       true},
      {"function_call without name or arguments",
       chat_answer_with(R"({"content":"c","function_call":{"id":"x"}})", "null"), true},
      {"function_call not an object", chat_answer_with(R"({"function_call":"f"})", "null"), true},
      {"empty tool_calls give way to function_call",
       chat_answer_with(R"({"tool_calls":[],"function_call":{"name":"f","arguments":"{}"}})", "null"),
       true},
      {"function_call with arguments that do not parse",
       chat_answer_with(R"({"function_call":{"name":"f","arguments":"{"}})"), false},
      // Finish reasons.
      {"length", chat_answer_with(R"({"content":"cut"})", R"("length")"), true},
      {"content_filter", chat_answer_with(R"({"content":"filtered"})", R"("content_filter")"), true},
      {"function_call finish", chat_answer_with(R"({"content":"x"})", R"("function_call")"), true},
      {"no finish reason", R"({"choices":[{"message":{"content":"x"}}]})", true},
      {"finish reason not a string", chat_answer_with(R"({"content":"x"})", "1"), true},
      {"end_turn is unknown to the Chat mapping", chat_answer_with(R"({"content":"x"})", R"("end_turn")"),
       false},
      {"stop_sequence is unknown to the Chat mapping",
       chat_answer_with(R"({"content":"x"})", R"("stop_sequence")"), false},
      {"an unknown finish reason", chat_answer_with(R"({"content":"x"})", R"("eos")"), false},
      // Usage.
      {"no usage", R"({"id":"n","model":"m","choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})",
       true},
      {"usage not an object", chat_answer_with_usage("[1]"), true},
      {"empty usage", chat_answer_with_usage("{}"), true},
      {"cached tokens", chat_answer_with_usage(R"({"prompt_tokens":1200,"completion_tokens":300,
           "prompt_tokens_details":{"cached_tokens":800}})"),
       true},
      {"cached and reasoning tokens", chat_answer_with_usage(R"({"prompt_tokens":100,"completion_tokens":50,
           "prompt_tokens_details":{"cached_tokens":30,"audio_tokens":0},
           "completion_tokens_details":{"reasoning_tokens":20},"total_tokens":150})"),
       true},
      {"reasoning tokens without cached ones", chat_answer_with_usage(R"({"prompt_tokens":9,"completion_tokens":4,
           "completion_tokens_details":{"reasoning_tokens":3}})"),
       true},
      {"cache hit and miss counts", chat_answer_with_usage(R"({"prompt_tokens":50,"completion_tokens":5,
           "prompt_cache_hit_tokens":40,"prompt_cache_miss_tokens":10})"),
       true},
      {"cache reads and writes in Anthropic words",
       chat_answer_with_usage(R"({"prompt_tokens":50,"completion_tokens":5,"cache_read_input_tokens":10,
           "cache_creation_input_tokens":7})"),
       true},
      {"cache writes in the details", chat_answer_with_usage(R"({"prompt_tokens":50,"completion_tokens":5,
           "prompt_tokens_details":{"cached_tokens":0,"cache_write_tokens":6}})"),
       true},
      {"cache writes in the input details",
       chat_answer_with_usage(R"({"prompt_tokens":50,"completion_tokens":5,
           "input_tokens_details":{"cache_write_tokens":4},"cache_read_input_tokens":0})"),
       true},
      {"more cached than prompt tokens", chat_answer_with_usage(R"({"prompt_tokens":5,"completion_tokens":1,
           "prompt_tokens_details":{"cached_tokens":8}})"),
       true},
      {"counts as floats, negative, text and past 32 bits",
       chat_answer_with_usage(R"({"prompt_tokens":12.0,"completion_tokens":-3,"cache_read_input_tokens":"4",
           "prompt_tokens_details":{"cached_tokens":5000000000}})"),
       true},
      {"all counts zero", chat_answer_with_usage(R"({"prompt_tokens":0,"completion_tokens":0})"), true},
      // Missing or mistyped members of the answer.
      {"no id and no model", R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})",
       true},
      {"id and model of other types",
       R"({"id":5,"model":null,"choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})",
       true},
      {"a message without members", R"({"id":"e","choices":[{"message":{}}]})", true},
      {"more choices: the first converted, all of them decide the hook",
       R"({"id":"m","choices":[{"message":{"content":"a"},"finish_reason":"stop"},
           {"message":{"content":"b","tool_calls":[{"id":"t"}]},"finish_reason":"stop"}]})",
       true},
      {"more choices all final",
       R"({"id":"m","choices":[{"message":{"content":"a"},"finish_reason":"stop"},
           {"message":{"content":[{"text":"b"}]},"finish_reason":"stop"}]})",
       true},
      {"a later choice that is not an object",
       R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"},3]})", true},
      {"a message that is not an object", R"({"choices":[{"message":"hi","finish_reason":"stop"}]})",
       false},
      {"a null message", R"({"choices":[{"message":null,"finish_reason":"stop"}]})", false},
      {"a choice without a message", R"({"choices":[{"finish_reason":"stop"}]})", false},
      {"a choice that is not an object", R"({"choices":["x"]})", false},
      // Error bodies and bodies without choices.
      {"an error beside the choices",
       R"({"error":{"message":"late"},"choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})",
       true},
      {"a null error beside the choices",
       R"({"error":null,"choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})", true},
      {"an error type beside the choices",
       R"({"type":"error","choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})", true},
      {"an error body", R"({"error":{"message":"rate limited","type":"rate_limit"}})", false},
      {"empty choices", R"({"id":"x","choices":[]})", false},
      {"choices not an array", R"({"choices":{"0":{"message":{"content":"x"}}}})", false},
      {"a data envelope", R"({"data":{"id":"i","choices":[{"message":{"content":"x"}}]}})", false},
      {"not an object", R"([{"choices":[]}])", false},
  };
  // Each row runs once with the answer's own model and once with a requested one, since the model
  // is written into the message but must leave the decision to answer, the usage and the flags as
  // they were.
  for (const AnswerCase& c : cases) {
    expect_one_pass_as_tree(c, std::nullopt);
    expect_one_pass_as_tree(c, "claude-sonnet-4");
  }
  // Long texts whose start is looked at (white space, a think tag) without making them whole.
  std::string escaped_lines;
  // White space in three spellings: two escapes and a plain space. The 70 characters take 24 * 2 +
  // 23 * 2 + 23 = 117 bytes, so a search for the first real character that counted bytes instead
  // of characters would land in the wrong place.
  for (std::size_t i = 0; i < 70; ++i) {
    escaped_lines += i % 3 == 0 ? R"(\n)" : i % 3 == 1 ? R"(\t)" : " ";
  }
  // Past the length from which long texts are kept as read.
  const std::string tail = escapes + std::string(4200, 'y') + escapes;
  std::string blank;
  // Stops at the first length of at least 4500 bytes, which is 39 rounds of 117, or 4563. Whole
  // rounds are added so that no escape is cut in two.
  while (blank.size() < 4500) {
    blank += escaped_lines;
  }
  // Each start asks for a different decision: a closed tag after much or little white space, an
  // opening tag that is never closed, another tag altogether, white space to the very end, bytes
  // outside ASCII after the white space, and ordinary text that begins only after a long blank
  // stretch.
  const std::string starts[] = {
      escaped_lines + "<think>" + tail + "</think>" + R"(\n)" + tail,
      R"(\n <think>)" + tail + "</think>" + tail,
      R"(\n <thinking>)" + tail,
      R"(\n\t<b>)" + tail,
      blank,
      escaped_lines + "\xE3\x80\x80" + tail,
      blank + "x" + tail,
  };
  for (const std::string& start : starts) {
    // The same start is tried as the text, as reasoning and text together, and as a content part,
    // because these are separate places from which the writer takes a string.
    for (const std::string& message :
         {R"({"content":")" + start + R"("})",
          R"({"reasoning_content":")" + start + R"(","content":")" + start + R"("})",
          R"({"content":[{"type":"text","text":")" + start + R"("}]})"}) {
      // Run without a requested model only; the table above already covers both settings.
      expect_one_pass_as_tree({"a long text's start", chat_answer_with(message), true},
                              std::nullopt);
    }
  }
}

// Each spelled text (convert_cases.hpp) as the reasoning, the text and the refusal, and all of
// them as content parts of every kind.
TEST(ChatAnswerToAnthropicText, StringsInEverySpellingAreWrittenAsTheTreeRoadWritesThem) {
  for (const std::string& t : testing::spelled_texts()) {
    // The spelled text is the inside of a JSON string, escapes included, so it only needs quotes
    // around it. It must not be escaped again, or the spelling under test would be lost.
    const std::string s = "\"" + t + "\"";
    // Putting the spelling in all three members of one message also checks that the strings do not
    // disturb each other when they are written one after another.
    expect_one_pass_as_tree({"a spelled text", chat_answer_with(R"({"reasoning_content":)" + s +
                                                                R"(,"content":)" + s +
                                                                R"(,"refusal":)" + s + "}"),
                             true},
                            std::nullopt);
  }
  // Here the string is pasted in without added quotes, unlike in the loop above, so it has to
  // arrive with them. The callback sets the commas between its own three parts but none after the
  // last, which leaves joining one spelling's parts to the next to each_spelling.
  const std::string parts = testing::each_spelling([](const std::string& s, std::size_t) {
    return R"({"type":"text","text":)" + s + R"(},{"type":"refusal","refusal":)" + s +
           R"(},{"type":"thinking","thinking":)" + s + "}";
  });
  // One answer holds the parts of all spellings, so a single string written wrongly fails the
  // comparison of the whole text. The loop above is the better place to find out which spelling is
  // at fault, as it runs them one at a time.
  expect_one_pass_as_tree(
      {"spelled content parts", chat_answer_with(R"({"content":[)" + parts + "]}"), true},
      std::nullopt);
}

}  // namespace
}  // namespace tallowby::proxy::converters
