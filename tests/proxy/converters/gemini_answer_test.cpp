/*
 * Checks the conversion of Gemini answers into Anthropic messages, both as whole documents and as
 * event streams. Whole answers go through a tree conversion whose output is compared with written
 * expectations, and that conversion then serves as the reference for a one-pass text writer run
 * over the same input. The stream tests feed server-sent events in pieces, collect the resulting
 * events and demand the same output wherever the input was cut. Both kinds of test take a context
 * holding a turn store, an optional session, a source of call ids and tool schemas. Ids are
 * numbered from 1 in a fresh context, so runs can be compared exactly, and what the store holds
 * afterwards shows which turn was recorded.
 */
#include "proxy/converters/gemini/gemini_answer.hpp"

#include <gtest/gtest.h>

#include "core/json_doc.hpp"

#include "anthropic_event_checker.hpp"
#include "convert_cases.hpp"
#include "proxy/converters/chat_stream_to_anthropic.hpp"
#include "proxy/converters/gemini/gemini_answer_doc.hpp"
#include "proxy/converters/gemini/gemini_stream.hpp"
#include "proxy/final_answer.hpp"
#include "proxy/response_processor.hpp"
#include "proxy/usage/parser.hpp"
#include "stream_cuts.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

using testing::check_anthropic_events;
using testing::J;
using testing::ordered;

// Made-up ids counted from 1, so that expectations can name them.
CallIdSource counting_ids() {
  // The counter is held by shared pointer because the lambda, and with it the context, gets
  // copied. Copies go on with one sequence instead of each starting again at 1.
  auto n = std::make_shared<int>(0);
  // The number is padded with zeros to 32 digits, so the first id is the prefix followed by 31
  // zeros and a 1. That gives the same length as a real synthetic id, 13 + 32 = 45 characters.
  return [n] { return fmt::format("gemini_synth_{:032}", ++*n); };
}

// With the defaults there is neither a store nor a session, which suits tests that look at output
// alone. Lookups in the store must use the same provider id "p1" that is set here.
GeminiAnswerContext context(std::shared_ptr<GeminiShadowStore> store = nullptr,
                            std::optional<std::string> session = std::nullopt) {
  GeminiAnswerContext ctx;
  ctx.store = std::move(store);
  ctx.provider_id = "p1";
  ctx.session_id = std::move(session);
  ctx.ids = counting_ids();
  return ctx;
}

// Parses the response, runs the tree conversion and returns compact text. The caller's tally is
// filled when one is passed; otherwise the counts go to a local one and are lost.
std::string whole(std::string_view response, const GeminiAnswerContext& ctx,
                  DropTally* tally = nullptr) {
  DropTally local;
  auto out = gemini_response_to_anthropic(J(response), ctx, tally ? *tally : local);
  // A failure comes back as text with a prefix, so one string comparison covers both outcomes and
  // no test has to unwrap the result first.
  return out ? json::dump_compact(*out) : "error: " + out.error();
}

TEST(GeminiAnswer, WholeAnswerBlocksStopReasonsAndUsage) {
  const auto ctx = context();
  // The block reason wins over the candidate that is also present: its text "x" does not appear,
  // and the client gets an explanatory text block with the stop reason "refusal".
  EXPECT_EQ(whole(R"({"promptFeedback":{"blockReason":"SAFETY"},"responseId":"r1",
                      "candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
                  ctx),
            ordered(R"({"id":"r1","type":"message","role":"assistant","content":[{"type":"text",
              "text":"Request blocked by Gemini safety filters: SAFETY"}],"model":"",
              "stop_reason":"refusal","stop_sequence":null,
              "usage":{"input_tokens":0,"output_tokens":0}})"));
  // An empty candidate list and, below, a root that is not even an object end in the same error
  // instead of an empty message.
  EXPECT_EQ(whole(R"({"candidates":[]})", ctx), "error: No candidates in Gemini response");
  EXPECT_EQ(whole("[1]", ctx), "error: No candidates in Gemini response");
  // The thought and the empty text leave no block, so "Hello" is the sole content. Cached tokens
  // are taken out of the input, 100 - 30 = 70, and reported on their own as 30. The output is the
  // total less the prompt, 150 - 100 = 50.
  EXPECT_EQ(whole(R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},
                      {"text":""},{"text":"Hello"}]},"finishReason":"STOP"}],
                      "modelVersion":"gemini-3-pro","usageMetadata":{"promptTokenCount":100,
                      "cachedContentTokenCount":30,"totalTokenCount":150}})",
                  ctx),
            ordered(R"({"id":"","type":"message","role":"assistant",
              "content":[{"type":"text","text":"Hello"}],"model":"gemini-3-pro",
              "stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":70,
              "output_tokens":50,"cache_read_input_tokens":30}})"));
  struct Case {
    std::string_view finish, stop;
  };
  // Every answer here holds a call, yet only "STOP" turns into "tool_use". A cut-off or a refusal
  // keeps its own meaning despite the call, and the unknown "OTHER" falls back to "end_turn".
  for (const Case& c : {Case{"STOP", "tool_use"}, Case{"MAX_TOKENS", "max_tokens"},
                        Case{"RECITATION", "refusal"}, Case{"OTHER", "end_turn"}}) {
    // The doubled braces are fmt's spelling of literal ones; the single pair near the end takes
    // the finish reason.
    const json::Value out = J(whole(
        fmt::format(R"({{"candidates":[{{"content":{{"parts":[{{"functionCall":{{"name":"Read",
            "args":{{"file_path":"x"}}}}}}]}},"finishReason":"{}"}}]}})",
                    c.finish),
        ctx));
    EXPECT_EQ(out["stop_reason"], c.stop) << c.finish;
    EXPECT_EQ(out["content"][0]["input"], J(R"({"file_path":"x"})"));
    // The prefix alone is compared, since all passes share one context and its counter goes up
    // with each call that lacks an id.
    EXPECT_TRUE(out["content"][0]["id"].get<std::string>().starts_with("gemini_synth_"));
  }
  // Content without a parts member is an empty message, not an error. The one-pass writer declines
  // this same shape and leaves it to the tree conversion.
  EXPECT_EQ(J(whole(R"({"candidates":[{"content":{}}]})", ctx))["content"], J("[]"));
  // A null pointer stands for an answer without usage metadata and yields zero counts, so the
  // message still has both members.
  EXPECT_EQ(gemini_usage_to_anthropic(nullptr), J(R"({"input_tokens":0,"output_tokens":0})"));
  const json::Value fractional = J(R"({"promptTokenCount":10,"totalTokenCount":20.5})");
  // A fractional total is not accepted as a count. The output is then 0, not the 10.5 that 20.5 -
  // 10 would give.
  EXPECT_EQ(gemini_usage_to_anthropic(&fractional), J(R"({"input_tokens":10,"output_tokens":0})"));
}

// Follows one answer to both places it ends up: the message for the client and the turn in the
// store. Ids and arguments must agree between the two, since the client's later requests name
// calls by the ids it was given.
TEST(GeminiAnswer, WholeAnswerRecordsTheTurnWithIdsAndRepairedArguments) {
  auto store = std::make_shared<GeminiShadowStore>(4, 4);
  auto ctx = context(store, "s1");
  // An entry maps a tool name to two lists of argument names, the second here a subset of the
  // first. "Other" has no entry, so its call is converted without a schema.
  ctx.tool_schemas = std::make_shared<const ToolSchemaIndex>(
      ToolSchemaIndex{{"Skill", {{"skill", "args"}, {"skill"}}}});
  DropTally dropped;
  const json::Value out = J(whole(R"({"candidates":[{"content":{"role":"model","parts":[
      {"functionCall":{"name":"Skill","args":{"name":"pdf"}},"thoughtSignature":"sig"},
      {"functionCall":{"name":"Other","id":"real"}},
      {"executableCode":{"code":"1"}},{"inlineData":{"mimeType":"image/png","data":"QQ=="}}]}}]})",
                                  ctx, &dropped));
  // The call without an id draws number 1, while the second keeps the id Gemini sent.
  EXPECT_EQ(out["content"][0]["id"], "gemini_synth_00000000000000000000000000000001");
  // "name" is not an argument of "Skill" and "skill" is missing, so the one value given moves to
  // the missing name.
  EXPECT_EQ(out["content"][0]["input"], J(R"({"skill":"pdf"})"));
  EXPECT_EQ(out["content"][1]["id"], "real");
  // Parts that have no Anthropic block are counted by kind, not passed over silently.
  EXPECT_EQ(dropped.summary(), "executableCode x1, inlineData x1");
  // The lookup goes by the id made up during the conversion. It succeeds only if that id was
  // recorded along with the turn.
  auto found = store->lookup("p1", "s1", {"gemini_synth_00000000000000000000000000000001"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->turns.size(), 1u);
  const ShadowTurn& t = *found->turns[0];
  EXPECT_EQ(t.content["role"], "model");
  // The recorded content is not Gemini's part as it came: the made-up id has been written into it
  // and, as checked below, the repaired arguments too.
  EXPECT_EQ(t.content["parts"][0]["functionCall"]["id"],
            "gemini_synth_00000000000000000000000000000001");
  EXPECT_EQ(t.content["parts"][0]["functionCall"]["args"], J(R"({"skill":"pdf"})"));
  // Just the two function calls have call records; the code and image parts have none.
  ASSERT_EQ(t.calls.size(), 2u);
  // Signatures are found by call id, so the signature of a call that came without an id hangs on
  // the made-up one.
  EXPECT_EQ(found->signatures.at("gemini_synth_00000000000000000000000000000001"), "sig");
  // Without a session nothing is recorded.
  auto quiet = std::make_shared<GeminiShadowStore>(4, 4);
  // The converted text is ignored here; the call is made for what it might leave in the store.
  whole(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})", context(quiet), nullptr);
  EXPECT_EQ(quiet->session_count(), 0u);
}

// The one-pass writer (gemini_answer_doc.hpp) over a compact document of a Gemini answer against
// the tree road (gemini_response_to_anthropic, dumped compact), each with a store, ids and tool
// schemas of its own: where it answers, the same bytes with and without the requested model,
// the same usage row, the same drop tally, the same ids used and the same turn recorded (or
// none without a session); where it declines, nothing used, counted or recorded. The answers it
// leaves to the tree road are named here, and the everyday ones must not be among them.
struct GeminiAnswerCase {
  const char* name;
  std::string answer;
  bool fast;  // the one-pass writer answers
};

// Builds a compact answer by joining text, with usage that adds up: 12 prompt tokens and 5 for the
// answer make 17. The arguments are not checked, so a case can hand in JSON that is odd on
// purpose.
std::string gemini_answer_with(std::string_view parts, std::string_view candidate_extra = "",
                               std::string_view root_extra = "") {
  // The extras are spliced in behind an existing member and must start with a comma. A parts text
  // may close its array and add a second "parts" member. A candidate extra may close the first
  // candidate and open another, because the brace added after it then closes that one.
  return R"({"candidates":[{"content":{"role":"model","parts":)" + std::string(parts) + "}" +
         std::string(candidate_extra) + R"(}],"usageMetadata":{"promptTokenCount":12,)" +
         R"("candidatesTokenCount":5,"totalTokenCount":17},"modelVersion":"gemini-3-pro",)" +
         R"("responseId":"resp-1")" + std::string(root_extra) + "}";
}

// The usage text becomes the whole value of the member, so a case can also pass something that is
// not an object, such as "[12]".
std::string gemini_answer_with_usage(std::string_view usage) {
  return R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}],"usageMetadata":)" +
         std::string(usage) + "}";
}

// A road's context: its own store, the counted ids and the client's tool schemas.
GeminiAnswerContext road_context(bool record) {
  // Each call makes a new store and a new counter. Two roads run on the same answer therefore
  // cannot see each other's turns or use up each other's ids. Without recording, the store is
  // still there and just the session is missing.
  auto ctx = context(std::make_shared<GeminiShadowStore>(4, 4),
                     record ? std::optional<std::string>("s1") : std::nullopt);
  ctx.tool_schemas = std::make_shared<const ToolSchemaIndex>(
      ToolSchemaIndex{{"Skill", {{"skill", "args"}, {"skill"}}}, {"Read", {{"file_path"}, {}}}});
  return ctx;
}

// What a store holds of the session: each turn's content and call records.
std::string stored_turns(GeminiShadowStore& store) {
  // No call ids are asked for, so the lookup rests on the provider and session alone.
  auto found = store.lookup("p1", "s1", {});
  if (!found) {
    return "none";
  }
  std::string out;
  for (const SharedTurn& t : found->turns) {
    out += json::dump_compact(t->content) + "\n";
    for (const GeminiCallRecord& c : t->calls) {
      // Absent ids and signatures are written as "(none)", which keeps them apart from empty
      // strings. Arguments are listed as a value, as text and as a byte count, so a difference
      // between the roads in any of the three forms shows up.
      out += fmt::format("  {} {} {} {} {} {}\n", c.name, c.id.value_or("(none)"),
                         c.thought_signature.value_or("(none)"), json::dump_compact(c.args),
                         c.args_text, c.args_text_bytes);
    }
  }
  return out;
}

// Runs the one-pass writer first and stops there if it declines; otherwise it runs the tree
// conversion on the same bytes and compares every result. The fatal assertions leave this function
// but not the calling test, so the remaining cases still run.
void expect_gemini_one_pass_as_tree(const GeminiAnswerCase& c,
                                    const std::optional<std::string>& model, bool record) {
  SCOPED_TRACE(::testing::Message()
               << c.name << (model ? " (requested model)" : "") << (record ? " (recorded)" : ""));
  auto doc = json::Document::parse(c.answer);
  ASSERT_TRUE(doc.has_value()) << c.answer;
  const GeminiAnswerContext fast_ctx = road_context(record);
  DropTally fast_dropped;
  const auto fast =
      gemini_answer_to_anthropic_text(doc->root(), fast_ctx, fast_dropped, model, c.answer.size());
  // A wrong answer to whether the writer takes the case is fatal, as the rest depends on it.
  // Without this check a writer that declined everything would pass the comparisons unnoticed.
  ASSERT_EQ(fast.has_value(), c.fast) << (fast ? fast->text : "declined");
  if (!fast) {
    EXPECT_EQ(fast_dropped.summary(), "");
    // Asking for an id uses one up, so getting number 1 here proves that none was drawn before the
    // writer declined. An id lost that way would shift the numbers the tree conversion then hands
    // out.
    EXPECT_EQ(fast_ctx.ids(), "gemini_synth_00000000000000000000000000000001");
    EXPECT_EQ(fast_ctx.store->session_count(), 0u);
    return;
  }
  const json::Value upstream = J(c.answer);
  // An answer the writer takes must not be one that the check for final answers would claim. The
  // writer has to decline those itself, as the cases with "choices", "stop_reason", "object" and
  // "status" require.
  EXPECT_FALSE(is_final_answer_response(upstream));
  const GeminiAnswerContext tree_ctx = road_context(record);
  DropTally tree_dropped;
  auto tree = gemini_response_to_anthropic(upstream, tree_ctx, tree_dropped);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  // The row is read from the message before the requested model is written into it.
  EXPECT_EQ(usage::parse_anthropic_response_usage(fast->row),
            usage::parse_anthropic_response_usage(*tree));
  // The writer puts the requested model in as it goes; for the tree it is a separate step after
  // the conversion, so it has to be done before the texts are compared.
  if (model) {
    rewrite_response_model(*tree, *model);
  }
  EXPECT_EQ(fast->text, json::dump_compact(*tree));
  EXPECT_EQ(fast_dropped.summary(), tree_dropped.summary());
  // Both sources are asked for their next id. The numbers agree only if both roads drew equally
  // many, even where an id belongs to a call that was left out of the message.
  EXPECT_EQ(fast_ctx.ids(), tree_ctx.ids());
  EXPECT_EQ(stored_turns(*fast_ctx.store), stored_turns(*tree_ctx.store));
}

TEST(GeminiAnswerText, WritesWhatTheTreeRoadWritesOrLeavesItToIt) {
  // Text in which the distance between escapes keeps changing: runs of 0 to 16 letters, each
  // followed by one of six escape spellings. As 17 and 6 have no common factor, the 90 passes give
  // 90 different pairs of run length and escape.
  std::string escapes;
  for (int i = 0; i < 90; ++i) {
    escapes.append(static_cast<std::size_t>(i % 17), 'a');
    // The last two spellings are valid JSON but not what the writer produces, so text holding them
    // cannot be copied through byte for byte.
    escapes += std::array{R"(\")", R"(\\)", R"(\n)", R"(\t\r)", R"(\u00e9)", R"(\/)"}[i % 6];
  }
  const std::string long_text(40000, 'x');
  // Long texts with escapes, beside other parts and members met twice.
  std::string heavy;
  for (int i = 0; i < 30; ++i) {
    // Raw literals keep the backslashes, so these are JSON escapes in the source text and not the
    // characters themselves.
    heavy += R"(line \"q\" \\ \t\n\r\b\f )";
    heavy += escapes;
  }
  // About 16,000 plain characters with a single cluster of escapes in the middle, so long
  // stretches without an escape lie on both sides of it.
  const std::string plain_heavy = std::string(8000, 'y') + R"(\"q\"\\\n)" + std::string(8000, 'z');
  // No expected output is written down, as the tree conversion supplies it. The flag says whether
  // the one-pass writer must answer or decline. Cases with repeated members, odd types and counts
  // at the 64-bit edge (18446744073709551615 and one more) are there because two separate readings
  // could easily treat them differently. The cases marked false are shapes the writer has to
  // recognise before it has used an id or recorded a turn.
  const GeminiAnswerCase cases[] = {
      // Texts and thoughts.
      {"plain text", gemini_answer_with(R"([{"text":"Hello"}])", R"(,"finishReason":"STOP")"),
       true},
      {"thoughts, an empty text and texts",
       gemini_answer_with(R"([{"text":"plan","thought":true},{"text":""},{"text":"a"},)"
                          R"({"text":"b","thought":false},{"text":"c","thought":"yes"}])"),
       true},
      {"escapes at every offset", gemini_answer_with("[{\"text\":\"" + escapes + "\"}]"), true},
      {"raw non-ASCII, DEL and a long text without escapes",
       gemini_answer_with(
           "[{\"text\":\"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f\"},{\"text\":\"" + long_text +
           "\"}]"),
       true},
      {"long texts with escapes among other parts",
       gemini_answer_with("[5,{\"text\":\"" + plain_heavy + "\",\"thought\":true},null," +
                          "{\"text\":\"" + plain_heavy +
                          "\"},{\"functionCall\":{\"name\":\"Read\"," +
                          "\"args\":{\"t\":\"a\\\"b\"}}},{\"text\":\"" + heavy + "\"}]"),
       true},
      {"a long text with escapes, pretty-printed",
       "{ \"candidates\" : [ { \"content\" : { \"parts\" : [ { \"x\" : [ \"]}\" ] ,\n \"text\" : "
       "\"" +
           plain_heavy + "\" } ] } } , { \"content\" : 1 } ] }",
       true},
      {"a long text written twice in its part",
       gemini_answer_with("[{\"text\":\"" + plain_heavy + "\",\"text\":\"" + plain_heavy +
                          "\\u00e9\"},{\"text\":5,\"text\":\"" + plain_heavy + "\"}]"),
       true},
      {"a long text behind a key with an escape",
       gemini_answer_with("[{\"text\":\"" + plain_heavy + "\"}]",
                          ",\"\\u0066inishReason\":\"STOP\""),
       true},
      {"long texts in repeated candidates and parts",
       "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\\n\"}]}}],\"candidates\":[{"
       "\"content\":" +
           std::string("{\"parts\":[{\"text\":\"") + plain_heavy + "\"}],\"parts\":[{\"text\":\"" +
           heavy + "\"}]}}]}",
       true},
      {"long texts with the escapes the writer writes otherwise",
       gemini_answer_with("[{\"text\":\"" + plain_heavy + "\\u00e9\"},{\"text\":\"" + plain_heavy +
                          "\\/\"}]"),
       true},
      {"a repeated text and parts member",
       gemini_answer_with(R"([{"text":"gone"}],"parts":[{"text":"one","text":"two \u00e9"}])"),
       true},
      {"a pretty-printed answer",
       "{ \"candidates\" : [ { \"content\" : { \"parts\" : [ { \"text\" : \"a \\\"]}\\\" b\" } ,\n"
       "  { \"functionCall\" : { \"name\" : \"Read\" , \"args\" : { \"file_path\" : \"x\" } ,"
       " \"id\" : \"c1\" } } ] } , \"finishReason\" : \"STOP\" } ] ,\n \"responseId\" : \"r\" }",
       true},
      {"parts that are not objects and parts Anthropic has no block for",
       gemini_answer_with(
           R"([5,"x",null,{"executableCode":{"code":"1"}},)"
           R"({"codeExecutionResult":{"output":"1"}},{"inlineData":{"data":"QQ=="}},)"
           R"({"fileData":{"fileUri":"u"}},{"videoMetadata":{}},{"text":"after"}])"),
       true},
      // Calls.
      {"calls without ids, with thought signatures",
       gemini_answer_with(
           R"([{"text":"Reading."},{"functionCall":{"name":"Read","args":)"
           R"({"file_path":"x"}},"thoughtSignature":"SIG-1"},{"functionCall":)"
           R"({"name":"Grep","args":{"q":[1,2.5,null,true]}},"thought_signature":"s2"}])",
           R"(,"finishReason":"STOP")"),
       true},
      {"calls with ids, an empty id and one that is not a string",
       gemini_answer_with(R"([{"functionCall":{"name":"Read","id":"call-1","args":{}}},)"
                          R"({"functionCall":{"id":"","name":"Read"}},)"
                          R"({"functionCall":{"name":"Read","id":5,"args":"text"}},)"
                          R"({"functionCall":{}},{"functionCall":{"name":7,"args":null}}])"),
       true},
      {"calls in thought and text parts use ids but are left out",
       gemini_answer_with(
           R"([{"thought":true,"functionCall":{"name":"Skill","args":{"name":"x"}}},)"
           R"({"text":"t","functionCall":{"name":"Read"}},)"
           R"({"text":5,"functionCall":{"name":"Read"}}])"),
       true},
      {"arguments repaired by the client's schemas",
       gemini_answer_with(
           R"([{"functionCall":{"name":"Skill","args":{"name":"pdf"}}},)"
           R"({"functionCall":{"name":"Read","args":{"path":"x"}},"thoughtSignature":"S"},)"
           R"({"functionCall":{"name":"Read","args":{"file_path":"x","extra":1}}}])"),
       true},
      // Candidates, grounding, ids and usage.
      {"grounding, safety ratings and a second candidate",
       gemini_answer_with(
           R"([{"text":"cited"}])",
           R"(,"groundingMetadata":{"webSearchQueries":["q"],"groundingChunks":)"
           R"([{"web":{"uri":"https://example.com","title":"t"}}]},)"
           R"("safetyRatings":[{"category":"HARM","probability":"LOW"}],)"
           R"("citationMetadata":{"citations":[]}},{"content":{"parts":[{"text":"2nd"}]})",
           R"(,"promptTokensDetails":[])"),
       true},
      {"an id and model that are not strings",
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"responseId":5,"modelVersion":null})",
       true},
      {"no usage metadata", R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})", true},
      {"usage metadata not an object", gemini_answer_with_usage("[12]"), true},
      {"cached tokens",
       gemini_answer_with_usage(
           R"({"promptTokenCount":100,"cachedContentTokenCount":30,"totalTokenCount":150})"),
       true},
      {"cached above prompt, total below prompt",
       gemini_answer_with_usage(
           R"({"promptTokenCount":10,"cachedContentTokenCount":30,"totalTokenCount":5})"),
       true},
      {"counts of other kinds",
       gemini_answer_with_usage(R"({"promptTokenCount":-4,"cachedContentTokenCount":2.0,)"
                                R"("totalTokenCount":"9"})"),
       true},
      {"the largest counts",
       gemini_answer_with_usage(
           R"({"promptTokenCount":18446744073709551615,)"
           R"("totalTokenCount":18446744073709551615,"cachedContentTokenCount":1})"),
       true},
      {"a count past 64 bits",
       gemini_answer_with_usage(R"({"totalTokenCount":18446744073709551616})"), true},
      // Finish reasons.
      {"no finish reason after a call",
       gemini_answer_with(R"([{"functionCall":{"name":"Read","id":"c"}}])"), true},
      {"finish reason not a string",
       gemini_answer_with(R"([{"text":"x"}])", R"(,"finishReason":5)"), true},
      // The tree road's own.
      {"a blocked prompt",
       gemini_answer_with(R"([{"text":"x"}])", "", R"(,"promptFeedback":{"blockReason":"SAFETY"})"),
       false},
      {"prompt feedback without a block",
       gemini_answer_with(R"([{"text":"x"}])", "", R"(,"promptFeedback":{})"), false},
      {"an unknown finish reason",
       gemini_answer_with(R"([{"text":"x"}])", R"(,"finishReason":"OTHER")"), false},
      {"no candidates", R"({"usageMetadata":{"promptTokenCount":1}})", false},
      {"empty candidates", R"({"candidates":[]})", false},
      {"candidates not an array", R"({"candidates":{"content":{"parts":[]}}})", false},
      {"a candidate that is not an object", R"({"candidates":[5]})", false},
      {"a candidate without content", R"({"candidates":[{"finishReason":"STOP"}]})", false},
      {"content that is not an object", R"({"candidates":[{"content":"x"}]})", false},
      {"content without parts", R"({"candidates":[{"content":{"role":"model"}}]})", false},
      {"parts that are not an array", R"({"candidates":[{"content":{"parts":{"text":"x"}}}]})",
       false},
      {"a call that is not an object",
       gemini_answer_with(R"([{"text":"a"},{"functionCall":null}])"), false},
      {"a root array", R"([{"candidates":[{"content":{"parts":[]}}]}])", false},
      {"members read as another format's answer",
       gemini_answer_with(R"([{"text":"x"}])", "", R"(,"status":"completed")"), false},
  };
  // These are finish reasons the one-pass writer must handle itself, whereas the table above has
  // it decline "OTHER". The answer holds a call because a call can change the stop reason, as
  // "STOP" shows. The call brings its own id, so no id is drawn.
  for (const std::string_view finish : {"STOP", "FINISH_REASON_UNSPECIFIED", "MAX_TOKENS", "SAFETY",
                                        "RECITATION", "SPII", "BLOCKLIST", "PROHIBITED_CONTENT"}) {
    expect_gemini_one_pass_as_tree(
        {"finish reason",
         gemini_answer_with(R"([{"functionCall":{"name":"Read","id":"c"}}])",
                            fmt::format(R"(,"finishReason":"{}")", finish)),
         true},
        std::nullopt, false);
  }
  // One such member at the root is enough to make the writer decline, even with an empty array as
  // its value and a proper Gemini answer beside it. Recording is on, so a turn stored before
  // declining would be noticed.
  for (const std::string_view key : {"choices", "stop_reason", "object"}) {
    expect_gemini_one_pass_as_tree(
        {"members read as another format's answer",
         gemini_answer_with(R"([{"text":"x"}])", "", fmt::format(R"(,"{}":[])", key)), false},
        std::nullopt, true);
  }
  for (const auto& c : cases) {
    // Each case runs four times, with and without a session and with and without a requested
    // model, and each run builds fresh contexts.
    for (const bool record : {false, true}) {
      expect_gemini_one_pass_as_tree(c, std::nullopt, record);
      expect_gemini_one_pass_as_tree(c, std::string("claude-sonnet-4-5"), record);
    }
  }
}

// Every spelled text (convert_cases.hpp) as a text part.
TEST(GeminiAnswerText, StringsInEverySpellingAreWrittenAsTheTreeRoadWritesThem) {
  // The spelled strings go in as they are and so must bring their own quotes. They become the
  // parts of a single answer, which lets one comparison cover the lot.
  const std::string parts = testing::each_spelling(
      [](const std::string& s, std::size_t) { return R"({"text":)" + s + "}"; });
  expect_gemini_one_pass_as_tree(
      {"spelled texts", gemini_answer_with("[" + parts + "]", R"(,"finishReason":"STOP")"), true},
      std::nullopt, false);
}

TEST(GeminiCalls, ArgumentRepairAndCallRecords) {
  // The entries differ so that each brings out one rule of the repair. "Wrapped" has an argument
  // really called "parameters", and "Two" gets two unknown names at once.
  const ToolSchemaIndex index{{"Skill", {{"skill", "args"}, {"skill"}}},
                              {"Read", {{"path", "limit"}, {}}},
                              {"Wrapped", {{"path", "parameters"}, {}}},
                              {"Write", {{"file_path", "content"}, {"file_path", "content"}}},
                              {"Two", {{"a", "b"}, {"a"}}}};
  struct Case {
    std::string_view name, args, expected;
  };
  // A lone unknown name takes the place of a lone missing required one: "name" becomes "skill",
  // and "path" becomes "file_path". With "p" and "q" both unknown, nothing is renamed. A
  // "parameters" wrapper is opened unless the tool has an argument of that name, and [5] becomes 5
  // for "limit". For "Write", removing "path" moves "content" to the front and "file_path" is
  // added behind it, hence the expected order. Tools without an entry, empty arguments and
  // arguments that are not an object stay unchanged.
  const Case cases[] = {
      {"Skill", R"({"name":"pdf"})", R"({"skill":"pdf"})"},
      // "parameters" leaves the way every removed member does: the last member takes its place.
      {"Read", R"({"parameters":{"path":"x","limit":[5]}})", R"({"limit":5,"path":"x"})"},
      {"Wrapped", R"({"parameters":{"path":"x"}})", R"({"parameters":{"path":"x"}})"},
      {"Write", R"({"path":"x","content":"y"})", R"({"content":"y","file_path":"x"})"},
      {"Two", R"({"p":1,"q":2})", R"({"p":1,"q":2})"},
      {"Unknown", R"({"name":"pdf"})", R"({"name":"pdf"})"},
      {"Skill", "{}", "{}"},
      {"Skill", R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    json::Value parts = json::Value::array();
    // The repair works in place on an array of parts, so the call is wrapped in a part even though
    // there is just one.
    parts.push_back(
        J(fmt::format(R"({{"functionCall":{{"name":"{}","args":{}}}}})", c.name, c.args)));
    rectify_gemini_tool_args(parts, &index);
    EXPECT_EQ(json::dump_compact(parts[0]["functionCall"]["args"]), ordered(c.expected))
        << c.name << " " << c.args;
    // The stream's reading of the same call from the compact document.
    const std::string call_text =
        fmt::format(R"({{"name":"{}","args":{}}})", c.name, c.args);
    // This reading starts from the function call's own object, not from a part around it. It
    // returns the repaired arguments as text and must match the tree's output in member order too.
    const auto doc = json::Document::parse(call_text);
    ASSERT_TRUE(doc.has_value());
    std::uint64_t accounted = 0;
    EXPECT_EQ(rectified_args_text(doc->root(), *doc->root().find("args"), &index, accounted),
              ordered(c.expected))
        << c.name << " " << c.args;
    // The size reported with the text must equal the one computed from the repaired tree value.
    // Otherwise the same call would count differently depending on how it was read.
    EXPECT_EQ(accounted, approximate_json_bytes(parts[0]["functionCall"]["args"]))
        << c.name << " " << c.args;
  }
  // For a whole answer the record is finished at once: an empty id is replaced by a synthetic one,
  // missing arguments become an empty object, and the underscore spelling of the signature is
  // accepted.
  auto record = call_record_from_part(J(R"({"functionCall":{"name":"f","id":""},
                                             "thought_signature":"abc"})"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(is_synthetic_call_id(*record->id));
  EXPECT_EQ(record->args, J("{}"));
  EXPECT_EQ(record->thought_signature, "abc");
  // For a stream an empty id stays absent, since a later chunk may still bring the real one;
  // merging fills it in. The camel-case signature decides even when it is not a string, so the 5
  // leaves the record without a signature and "abc" is not used instead.
  auto stream_record = stream_call_record_from_part(
      J(R"({"functionCall":{"name":"f","id":""},"thoughtSignature":5,"thought_signature":"abc"})"));
  ASSERT_TRUE(stream_record);
  EXPECT_FALSE(stream_record->id);
  EXPECT_FALSE(stream_record->thought_signature);
  EXPECT_FALSE(call_record_from_part(J(R"({"text":"a"})")));
  const std::string a = synthetic_tool_call_id();
  // The prefix has 13 characters and 32 hexadecimal digits follow, which is why the next check
  // starts at position 13.
  EXPECT_EQ(a.size(), 45u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 13), std::string::npos);
  EXPECT_NE(a, synthetic_tool_call_id());
}

// ---- the stream --------------------------------------------------------------------------------

std::string sse_data(std::string_view payload) { return "data: " + ordered(payload) + "\r\n\r\n"; }
// The payload's bytes as they stand.
std::string raw_data(std::string_view payload) { return "data: " + std::string(payload) + "\r\n\r\n"; }

// The result of one converter run: its events in order and, if the stream broke off, the failure
// text. Both are compared between different cuts of the same input.
struct StreamRun {
  std::vector<std::string> events;
  std::optional<std::string> failure;
};

// Drives one converter from first byte to last. The context is taken by value, but its store is
// shared, so a caller can inspect afterwards what was recorded.
StreamRun run(const std::vector<std::string>& pieces, GeminiAnswerContext ctx,
              std::optional<std::string> fail_with = std::nullopt) {
  GeminiToAnthropicStream s(std::move(ctx));
  StreamRun out;
  for (const auto& p : pieces) {
    s.feed(p);
    // Events are taken after every piece, not just at the end, so their joined order is also
    // tested when an event's input is spread over several pieces.
    for (auto& e : s.take_events()) {
      out.events.push_back(std::move(e));
    }
  }
  // A stream ends in one of two ways, by an upstream failure or normally. Either may queue further
  // events, so they are taken once more below before the failure is read.
  if (fail_with) {
    s.fail(*fail_with);
  } else {
    s.end();
  }
  for (auto& e : s.take_events()) {
    out.events.push_back(std::move(e));
  }
  out.failure = s.failure();
  return out;
}

// Whole, byte by byte and at seeded random cuts: one output (and one failure), a well-formed
// event sequence.
std::vector<std::string> run_all_ways(const std::string& body,
                                      std::optional<std::string> fail_with = std::nullopt) {
  const auto whole =
      testing::same_for_every_cut<std::pair<std::vector<std::string>, std::optional<std::string>>>(
          body,
          [&](const std::vector<std::string>& pieces) {
            // Every run gets a new context. With a shared one the id counter would run on, and
            // runs that differ only in their cuts would produce different ids.
            StreamRun r = run(pieces, context(), fail_with);
            return std::pair(std::move(r.events), std::move(r.failure));
          },
          11);
  // An empty string means the checker found nothing to object to. Streams that fail go through the
  // same check, so their shortened event sequence must be acceptable as well.
  EXPECT_EQ(check_anthropic_events(whole.first), "");
  return whole.first;
}

// "name data" per event, the data compact.
std::vector<std::string> brief(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const auto nl = e.find('\n');
    // "event: " has 7 characters, so the name runs from there to the newline. The data begins 7
    // past the newline, after the newline itself and "data: ". Taking 9 off the remaining length
    // drops the two closing newlines as well. For "message_stop" the newline is at 19 and the data
    // starts at 26.
    out.push_back(e.substr(7, nl - 7) + " " + e.substr(nl + 7, e.size() - nl - 9));
  }
  return out;
}

std::vector<std::string> text_deltas(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // The text after "data: " still ends in newlines, which JSON allows as whitespace. The event's
    // first line needs no separate parsing because the data repeats the type.
    auto parsed = J(e.substr(e.find("data: ") + 6));
    // The type is tested first, so the delta's own type is looked up just for events that carry a
    // block delta.
    if (parsed["type"] == "content_block_delta" && parsed["delta"]["type"] == "text_delta") {
      out.push_back(parsed["delta"]["text"].get<std::string>());
    }
  }
  return out;
}

// The text is pasted between the quotes without escaping, so it must already be valid inside a
// JSON string.
std::string text_chunk(std::string_view text) {
  return sse_data(
      fmt::format(R"({{"candidates":[{{"content":{{"parts":[{{"text":"{}"}}]}}}}]}})", text));
}

TEST(GeminiStream, SnapshotsAndIncrementsBecomeDeltas) {
  struct Case {
    std::vector<std::string_view> chunks, deltas;
  };
  // A chunk that begins with the text so far is taken as a snapshot, and what it adds is sent:
  // "Hel" after "He" gives "l". Any other chunk is an increment, as "lo" after "He". An identical
  // chunk adds nothing. "abab" after "ab" could be either, and the snapshot reading wins, so "ab"
  // is sent.
  const Case cases[] = {
      {{"He", "Hel", "Hello"}, {"He", "l", "lo"}},
      {{"He", "lo"}, {"He", "lo"}},
      {{"He", "He"}, {"He"}},
      {{"ab", "abab"}, {"ab", "ab"}},
  };
  for (const auto& c : cases) {
    std::string body;
    for (auto t : c.chunks) {
      body += text_chunk(t);
    }
    const auto events = run_all_ways(body);
    EXPECT_EQ(text_deltas(events), std::vector<std::string>(c.deltas.begin(), c.deltas.end()));
  }
}

TEST(GeminiStream, FullTranscriptWithTextCallsUsageAndDone) {
  // The body mixes what a connection may carry: a comment line, both kinds of line ending, data
  // that is not JSON and the closing marker. "Read" comes twice without an id, each time as the
  // first call of its chunk, so the second is taken as a newer state of the same call.
  const std::string body =
      ": keep-alive\n\n" +
      sse_data(
          R"({"responseId":"r1","modelVersion":"gemini-3-pro","candidates":[{"content":{"parts":[
           {"text":"think","thought":true,"thoughtSignature":"ts"},{"text":"Hi"}]}}],
           "usageMetadata":{"promptTokenCount":4}})") +
      sse_data(
          R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Read","args":{"p":1}}},
           {"functionCall":{"name":"Grep","id":"g1","args":{}}}]}}]})") +
      sse_data(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Read",
           "args":{"p":2}}}]},"finishReason":"STOP"}],
           "usageMetadata":{"promptTokenCount":4,"totalTokenCount":9}})") +
      "data: not json\n\n" + "data: [DONE]\n\n";
  const auto events = run_all_ways(body);
  const std::string synth = "gemini_synth_00000000000000000000000000000001";
  // The thought is not sent, and neither the comment nor the broken data leaves a trace. "Read"
  // appears once, with the later arguments, so its block cannot have been written when the call
  // first arrived. The text block is closed before the first tool block opens. Usage starts with
  // what the first chunk knew, 4 and 0, and ends with 9 - 4 = 5 output tokens.
  EXPECT_EQ(
      brief(events),
      (std::vector<std::string>{
          R"(message_start {"type":"message_start","message":{"id":"r1","type":"message",)"
          R"("role":"assistant","model":"gemini-3-pro","usage":{"input_tokens":4,"output_tokens":0}}})",
          R"(content_block_start {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
          R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
          R"(content_block_stop {"type":"content_block_stop","index":0})",
          R"(content_block_start {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":")" +
              synth + R"(","name":"Read"}})",
          R"(content_block_delta {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"p\":2}"}})",
          R"(content_block_stop {"type":"content_block_stop","index":1})",
          R"(content_block_start {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"g1","name":"Grep"}})",
          R"(content_block_delta {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
          R"(content_block_stop {"type":"content_block_stop","index":2})",
          R"(message_delta {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":4,"output_tokens":5}})",
          R"(message_stop {"type":"message_stop"})"}));
}

TEST(GeminiStream, StopReasonsBlockedPromptsAndEmptyStreams) {
  // The first flag is what makes "STOP" a "tool_use", while a token limit or a refusal overrides
  // it. The second flag gives "refusal" even when there is no finish reason at all.
  EXPECT_EQ(gemini_stream_stop_reason("MAX_TOKENS", true, false), "max_tokens");
  EXPECT_EQ(gemini_stream_stop_reason("STOP", true, false), "tool_use");
  EXPECT_EQ(gemini_stream_stop_reason("SPII", true, false), "refusal");
  EXPECT_EQ(gemini_stream_stop_reason("OTHER", false, false), "end_turn");
  EXPECT_EQ(gemini_stream_stop_reason(std::nullopt, false, true), "refusal");
  const auto blocked = run_all_ways(sse_data(R"({"promptFeedback":{"blockReason":"SAFETY"}})"));
  EXPECT_EQ(text_deltas(blocked),
            std::vector<std::string>{"Request blocked by Gemini safety filters: SAFETY"});
  // The stop reason is in the last event but one, as "message_stop" closes the sequence.
  EXPECT_NE(blocked[blocked.size() - 2].find(R"("stop_reason":"refusal")"), std::string::npos);
  const auto empty = run_all_ways("");
  EXPECT_EQ(brief(empty).front(),
            R"(message_start {"type":"message_start","message":{"id":"","type":"message",)"
            R"("role":"assistant","model":"","usage":{"input_tokens":0,"output_tokens":0}}})");
  // A stream without a single byte still becomes a complete message: start, delta and stop, with
  // no content block between them.
  EXPECT_EQ(empty.size(), 3u);
}

// Upstreams that repeat, reorder or outlive their events: the client still gets one well-formed
// message, whatever the cuts.
TEST(GeminiStream, OutOfOrderUpstreamsKeepTheClientGrammar) {
  const std::string first = sse_data(
      R"({"responseId":"r1","modelVersion":"m","candidates":[{"content":{"parts":[{"text":"He"}]}}]})");
  const std::string call = sse_data(
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"R","id":"c1"}}]}}]})");
  const std::string stop = sse_data(R"({"candidates":[{"finishReason":"STOP"}]})");
  const std::string done = "data: [DONE]\r\n\r\n";
  // The sent-again "He" equals the text so far, so it yields no delta and no second start. Neither
  // a finish reason nor the [DONE] marker closes the text block, which is why "llo" can still join
  // block 0 in the middle two cases. The repeated call has the id "c1" both times and stays one
  // tool block, and "tool_use" is reported although no finish reason came.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  } cases[] = {
      {"a repeated first chunk starts the message once",
       first + first + stop,
       {"message_start", "start 0 text", "0 text_delta: He", "stop 0", "message_delta \"end_turn\"",
        "message_stop"}},
      {"chunks after [DONE] in the same read are read as in any other",
       first + done + text_chunk("llo"),
       {"message_start", "start 0 text", "0 text_delta: He", "0 text_delta: llo", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
      {"text after the finish reason joins the text block",
       first + stop + text_chunk("llo") + done,
       {"message_start", "start 0 text", "0 text_delta: He", "0 text_delta: llo", "stop 0",
        "message_delta \"end_turn\"", "message_stop"}},
      {"a call sent again is one tool block",
       first + call + call + done,
       {"message_start", "start 0 text", "0 text_delta: He", "stop 0", "start 1 tool_use c1 R",
        "1 input_json_delta: {}", "stop 1", "message_delta \"tool_use\"", "message_stop"}},
  };
  for (const auto& c : cases) {
    // The sketch shortens each event to one line, so the expectations show order, block numbers
    // and content without the full JSON.
    EXPECT_EQ(testing::sketch_anthropic_events(run_all_ways(c.body)), c.expected) << c.name;
  }
}

TEST(GeminiStream, MergesCallRecordsByIdAndPosition) {
  std::vector<GeminiCallRecord> calls;
  auto ids = counting_ids();
  // The list starts empty, so the record is added and draws id 1. The next one has no id and
  // matches by position: it replaces the arguments but keeps the id and the signature "s", which
  // it does not bring itself.
  merge_call_records(calls, {GeminiCallRecord{"R", std::nullopt, "s", J(R"({"a":1})")}}, ids);
  merge_call_records(calls, {GeminiCallRecord{"R", std::nullopt, std::nullopt, J(R"({"a":2})")}},
                     ids);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "gemini_synth_00000000000000000000000000000001");
  EXPECT_EQ(calls[0].args, J(R"({"a":2})"));
  EXPECT_EQ(calls[0].thought_signature, "s");
  // A real id arriving for the same position replaces the made-up one, and no second record
  // appears.
  merge_call_records(calls, {GeminiCallRecord{"R", "real", std::nullopt, J("{}")}}, ids);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "real");
  // The first record now matches by its id, and its signature replaces the old one. "W" has no
  // partner and an empty id, so it draws an id. That is number 2, which shows that the two merges
  // before drew none.
  merge_call_records(calls,
                     {GeminiCallRecord{"R", "real", "t", J("{}")},
                      GeminiCallRecord{"W", "", std::nullopt, J("{}")}},
                     ids);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].thought_signature, "t");
  EXPECT_EQ(calls[1].id, "gemini_synth_00000000000000000000000000000002");
  // The empty text still becomes a part because it carries a signature, which would otherwise be
  // lost. A call without a signature gets no such member.
  EXPECT_EQ(json::dump_compact(json::Value(shadow_parts_from_stream("", "sig", calls))),
            ordered(R"([{"text":"","thoughtSignature":"sig"},
              {"functionCall":{"id":"real","name":"R","args":{}},"thoughtSignature":"t"},
              {"functionCall":{"id":"gemini_synth_00000000000000000000000000000002","name":"W",
               "args":{}}}])"));
  // With no text, no signature and no calls there is nothing to keep, so the list of parts is
  // empty.
  EXPECT_TRUE(shadow_parts_from_stream(std::nullopt, std::nullopt, {}).empty());
}

TEST(GeminiStream, RecordsTheTurnAtTheEndOnlyWhenTheStreamSucceeds) {
  const std::string body =
      sse_data(R"({"candidates":[{"content":{"parts":[{"text":"A","thoughtSignature":"ts"},
           {"executableCode":{"code":"1"}}]}}]})") +
      sse_data(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"R","id":"c1"},
           "thoughtSignature":"cs"}]}}]})");
  auto store = std::make_shared<GeminiShadowStore>(4, 4);
  // The converter is driven directly here, as its drop tally is needed afterwards and the helper
  // does not return it.
  GeminiToAnthropicStream s(context(store, "s1"));
  s.feed(body);
  // There is no finish reason and no closing marker in the body, so the normal end of the stream
  // alone must suffice to record the turn.
  s.end();
  EXPECT_EQ(s.dropped().summary(), "executableCode x1");
  // The turn is found through the call from the second chunk and also holds the text of the first,
  // so one turn was put together from both. The code part is missing from it, as it was merely
  // counted.
  auto found = store->lookup("p1", "s1", {"c1"});
  ASSERT_TRUE(found);
  EXPECT_EQ(json::dump_compact(found->turns.at(0)->content),
            ordered(R"({"parts":[{"text":"A","thoughtSignature":"ts"},
              {"functionCall":{"id":"c1","name":"R","args":{}},"thoughtSignature":"cs"}]})"));
  EXPECT_EQ(found->signatures.at("c1"), "cs");

  auto failed_store = std::make_shared<GeminiShadowStore>(4, 4);
  // The same body, ended by a failure. Text may already have gone to the client, but no block or
  // message is closed, so the client cannot take the answer for complete, and no half turn stays
  // in the store.
  const StreamRun failed = run({body}, context(failed_store, "s1"), "connection reset");
  EXPECT_EQ(failed.failure, "connection reset");
  for (const auto& e : failed.events) {
    EXPECT_EQ(e.find("content_block_stop"), std::string::npos);
    EXPECT_EQ(e.find("message_stop"), std::string::npos);
  }
  EXPECT_EQ(failed_store->session_count(), 0u);
  // Cut anywhere, both give the same well-formed events.
  run_all_ways(body);
  run_all_ways(body, "connection reset");
}

// Chunks of plain text parts are read straight from the document; a part with one more member
// takes the tree road. Both answer alike.
TEST(GeminiStream, PlainTextChunksAnswerAsTheTreeRoadDoes) {
  const std::string start =
      sse_data(R"({"candidates":[{"content":{"parts":[{"text":"A"}]}}],"usageMetadata":{"promptTokenCount":2}})");
  // The bodies share an opening chunk, so what is compared is how later chunks continue a message
  // that has started. They cover snapshots followed by an increment, an id and model that arrive
  // late, finish reasons, a second candidate and escapes. A chunk shaped like its predecessor
  // could be read by a shorter way, so shapes alternate in the last body.
  const std::vector<std::string> bodies = {
      start + text_chunk("AB") + text_chunk("ABC") + text_chunk("x"),
      start + sse_data(R"({"responseId":"late","modelVersion":"m","candidates":[{"content":{"parts":[
          {"text":"plan","thought":true},{"text":"B"},{"text":""},{"text":"C","thought":false}]}}]})"),
      start + sse_data(R"({"candidates":[{"content":{"parts":[{"text":"B"}]},"finishReason":"MAX_TOKENS"}]})"),
      start + sse_data(R"({"candidates":[{"content":{"parts":[{"text":"B"}]},"finishReason":"SAFETY"},{"content":{"parts":[{"text":"other"}]}}]})"),
      start + sse_data(R"({"candidates":[{"content":{"parts":[{"text":"\u00e9\n\"q\""}]}}]})") +
          sse_data(R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}]})"),

      // Chunks shaped like the one before, with escapes, a \u escape, thought parts, a finish
      // reason, a byte that is not UTF-8 and a chunk of another shape between them.
      start + raw_data(R"({"candidates":[{"content":{"parts":[{"text":"one"}]}}]})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":" two \"q\" \\ \n"}]}}]})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":" \u00e9\ud83d\ude00"}]}}]})") +
          raw_data("{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"bad \xff\"}]}}]}") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":" three"}]}}]})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true}]}}]})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":"more plan","thought":true}]}}]})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":" four"}]},"finishReason":"MAX_TOKENS"}]})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":" five"}]},"finishReason":"MAX_TOKENS"}]})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":" six"}]}}],"usageMetadata":{"promptTokenCount":3}})") +
          raw_data(R"({"candidates":[{"content":{"parts":[{"text":" seven"}]},"finishReason":"MAX_TOKENS"}]})"),
  };
  for (const auto& body : bodies) {
    std::string tree_road = body;
    // Puts an extra member in front of "text" in each part, turning {"text": into {"x":0,"text":.
    // The match needs the brace directly before the key, so a body must have its text first in the
    // part and without spaces. The step of 8 resumes the search behind the inserted member.
    for (std::size_t at = 0; (at = tree_road.find(R"({"text":)", at)) != std::string::npos;
         at += 8) {
      tree_road.insert(at + 1, R"("x":0,)");
    }
    // Both bodies are fed in one piece, each with its own context. The added member means nothing
    // to the conversion, so any difference in the events comes from the way the chunk was read.
    const StreamRun fast = run({body}, context());
    const StreamRun tree = run({tree_road}, context());
    EXPECT_EQ(fast.events, tree.events) << body;
    EXPECT_EQ(fast.failure, tree.failure) << body;
    EXPECT_EQ(check_anthropic_events(fast.events), "") << body;
  }
}

TEST(GeminiStream, TextBeyondTheConversionLimitEndsWithTheStreamError) {
  GeminiToAnthropicStream s(context());
  std::size_t fed = 0;
  // The loop has a bound of its own, one chunk above the limit. A converter that failed to stop
  // would end the loop and fail the checks below instead of filling memory.
  while (!s.finished() && fed <= kConversionStateLimit + (1 << 20)) {
    // Each chunk differs from the start of the text so far: increments, never snapshots.
    const std::string piece(1 << 20, static_cast<char>('a' + fed / (1 << 20) % 26));
    s.feed(text_chunk(piece));
    fed += piece.size();
    // Events are taken and dropped in each round, so the output does not pile up. This also
    // removes what the failure itself queued, which the check after the end relies on.
    s.take_events();
  }
  // This one is fatal because the next line reads the failure text through the optional.
  ASSERT_TRUE(s.failure());
  EXPECT_NE(s.failure()->find("conversion state"), std::string::npos);
  s.end();
  // Ending a stream that has already failed adds nothing, so the client does not get a regular
  // close after the error.
  EXPECT_TRUE(s.take_events().empty());
  // The loop may overshoot its bound by one chunk, so this holds only if the converter stopped in
  // time and not because the loop ran out.
  EXPECT_LE(fed, kConversionStateLimit + (1 << 20));
}

// A stream reads its calls' args from the compact document as text: the client gets, and the
// turn records, the args the tree reading repairs and writes.
TEST(GeminiStream, CallArgsReadAsTextAreRepairedSentAndRecorded) {
  auto store = std::make_shared<GeminiShadowStore>(4, 4);
  auto ctx = context(store, "s1");
  ctx.tool_schemas = std::make_shared<const ToolSchemaIndex>(
      ToolSchemaIndex{{"Skill", {{"skill", "args"}, {"skill"}}}});
  // A repeated key, escapes and number forms, written as the tree writes them; a later chunk
  // replaces the first call's record.
  const std::string body =
      "data: " +
      std::string(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Skill","id":"c1","args":{"name":"x"}}},{"functionCall":{"name":"Deep","id":"c2","args":{"a":{"b":[1,2.50,-0,"\u00e9\n"]},"a":{"c":[{"d":{}}]},"z":1e300}}},{"functionCall":{"name":"NoArgs","id":"c3"}}]}}]})") +
      "\n\n" + "data: " +
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Skill","id":"c1","args":{"name":"pdf"}}}]}}]})" +
      "\n\n";
  // The converter gets a copy of the context with the same store behind it, so the turn can be
  // looked up here once the run is over.
  const StreamRun r = run({body}, ctx);
  std::vector<std::string> inputs;
  for (const auto& e : r.events) {
    auto d = J(e.substr(e.find("data: ") + 6));
    if (d["type"] == "content_block_delta" && d["delta"]["type"] == "input_json_delta") {
      inputs.push_back(d["delta"]["partial_json"].get<std::string>());
    }
  }
  // One delta per call, with the finished arguments. "c1" was sent with "x" and then "pdf", and
  // just the repaired later value goes out. In "c2" the second "a" replaces the first together
  // with all its numbers and escapes. "c3" came without arguments and gets an empty object.
  EXPECT_EQ(inputs, (std::vector<std::string>{R"({"skill":"pdf"})",
                                              ordered(R"({"a":{"c":[{"d":{}}]},"z":1e300})"),
                                              "{}"}));
  // Asks for all three ids at once, though they arrived over two chunks and "c1" was in both.
  auto found = store->lookup("p1", "s1", {"c1", "c2", "c3"});
  ASSERT_TRUE(found);
  // The stored turn has the same repaired arguments as the deltas, and its calls stay in the order
  // of first arrival although "c1" was updated last.
  EXPECT_EQ(json::dump_compact(found->turns.at(0)->content),
            ordered(R"({"parts":[{"functionCall":{"id":"c1","name":"Skill","args":{"skill":"pdf"}}},
              {"functionCall":{"id":"c2","name":"Deep","args":{"a":{"c":[{"d":{}}]},"z":1e300}}},
              {"functionCall":{"id":"c3","name":"NoArgs","args":{}}}]})"));
  EXPECT_EQ(check_anthropic_events(r.events), "");
}

}  // namespace
}  // namespace tallowby::proxy::converters::gemini
