// The Gemini request conversion on the tree, and the one-pass writer over a compact document
// against it (the tree road's upstream text after the filter and key order the proxy applies):
// where the writer answers, the same bytes; the requests it leaves to the tree road are named
// here, and the everyday ones (with and without turns replayed from the shadow store) must not
// be among them.

#include "proxy/converters/gemini/gemini_request.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>

#include "convert_cases.hpp"
#include "core/json_doc.hpp"
#include "core/scoped_temp_home.hpp"
#include "proxy/converters/gemini/gemini_request_doc.hpp"
#include "proxy/converters/gemini/gemini_schema.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

using testing::J;
using testing::ordered;

// Puts success and failure into one string, so a test can compare either with a single EXPECT_EQ:
// the compact JSON of the converted request, or "error: " followed by the message. With the
// default empty session a store passed here is not consulted, so tests about replay have to give
// both.
std::string convert(std::string_view body, GeminiShadowStore* store = nullptr,
                    std::optional<std::string> session = std::nullopt) {
  // "p1" is the fixed provider key. A turn a test records for this helper has to be stored under
  // the same key, with the session passed in, or the lookup finds nothing.
  auto out = anthropic_to_gemini_request(J(body), store, "p1", session);
  return out ? json::dump_compact(*out) : "error: " + out.error();
}

// The contents of messages given as text (the conversion consumes the messages it is given).
std::expected<GeminiContents, std::string> contents_of(std::string_view messages,
                                                       const std::vector<SharedTurn>& stored = {}) {
  // A named, non-const value is needed because the conversion takes the list by reference and uses
  // it up. The returned contents do not depend on this local afterwards.
  json::Value list = J(messages);
  return anthropic_messages_to_gemini_contents(list, stored, {}, false);
}

// Runs the thinking mapping alone on a body made of a model and extra members. The members text is
// pasted straight after the model's closing quote, so a non-empty one has to start with a comma.
// An empty optional comes back as "none", which no JSON dump could be mistaken for.
std::string thinking(std::string_view model, std::string_view members) {
  // The doubled braces are fmt's spelling of literal ones; the two single pairs take the model and
  // the members.
  auto body = J(fmt::format(R"({{"model":"{}"{}}})", model, members));
  auto config = gemini_thinking_config(body);
  return config ? json::dump_compact(*config) : "none";
}

// Gemini 2.5 rows expect a numeric thinkingBudget and Gemini 3 rows a thinkingLevel word. The
// budget rows pin the edges of the steps: 3999 tokens still gives 1024, 4000 already gives 8192,
// 16000 gives 24576, and an enabled block without a budget gives 24576 as well. Disabling depends
// on the model: 2.5 Pro goes down to 128, 2.5 Flash to 0.
TEST(GeminiRequest, ThinkingConfigFollowsModelFamilyAndRequestedLevel) {
  struct Case {
    std::string_view model, members, expected;
  };
  // The level also depends on the minor version: a medium effort is high on gemini-3-pro-preview
  // but medium on gemini-3.1-pro. The name " Gemini-+3.+1-Pro " expects the medium of 3.1, so
  // blanks, letter case and plus signs must not hide the version. A prefix such as "models/" is
  // passed over too. The "none" rows cover names outside the known families, among them a bare
  // "gemini-3", a "-high" suffix, and image and embedding models.
  const Case cases[] = {
      {"gemini-2.5-pro", R"(,"thinking":{"type":"enabled","budget_tokens":3999})",
       R"({"thinkingBudget":1024})"},
      {"gemini-2.5-pro", R"(,"thinking":{"type":"enabled","budget_tokens":4000})",
       R"({"thinkingBudget":8192})"},
      {"gemini-2.5-pro", R"(,"thinking":{"type":"enabled","budget_tokens":16000})",
       R"({"thinkingBudget":24576})"},
      {"gemini-2.5-pro", R"(,"thinking":{"type":"enabled"})", R"({"thinkingBudget":24576})"},
      {"gemini-2.5-pro", R"(,"thinking":{"type":"disabled"})", R"({"thinkingBudget":128})"},
      {"gemini-2.5-flash", R"(,"thinking":{"type":"disabled"})", R"({"thinkingBudget":0})"},
      {"gemini-3-pro-preview",
       R"(,"output_config":{"effort":"medium"},"thinking":{"type":"adaptive"})",
       R"({"thinkingLevel":"high"})"},
      {"gemini-3.1-pro", R"(,"output_config":{"effort":"medium"},"thinking":{"type":"adaptive"})",
       R"({"thinkingLevel":"medium"})"},
      {"gemini-3-flash", R"(,"thinking":{"type":"disabled"})", R"({"thinkingLevel":"minimal"})"},
      {"gemini-3.5-flash", R"(,"thinking":{"type":"disabled"})", R"({"thinkingLevel":"low"})"},
      {"gemini-3.6-flash", R"(,"thinking":{"type":"disabled"})", R"({"thinkingLevel":"minimal"})"},
      {"gemini-3.1-flash-lite", R"(,"thinking":{"type":"disabled"})",
       R"({"thinkingLevel":"minimal"})"},
      {"gemini-3-pro", R"(,"output_config":{"effort":"high"})", R"({"thinkingLevel":"low"})"},
      {"gemini-3-pro", R"(,"thinking":{"type":"adaptive"})", R"({"thinkingLevel":"high"})"},
      {"models/gemini-3-pro", R"(,"thinking":{"type":"enabled","budget_tokens":100})",
       R"({"thinkingLevel":"low"})"},
      {" Gemini-+3.+1-Pro ", R"(,"thinking":{"type":"enabled","budget_tokens":5000})",
       R"({"thinkingLevel":"medium"})"},
      // The effort word decides even against the thinking members.
      {"gemini-3-pro", R"(,"output_config":{"effort":"minimal"},"thinking":{"type":"enabled"})",
       "none"},
      {"gemini-3-pro", R"(,"thinking":{"type":"weird"})", "none"},
      {"gemini-3-pro", "", "none"},
      {"gemini-2.0-flash", R"(,"thinking":{"type":"enabled"})", "none"},
      {"gemini-3", R"(,"thinking":{"type":"enabled"})", "none"},
      {"gemini-3-pro-high", R"(,"thinking":{"type":"enabled"})", "none"},
      {"gemini-2.5-flash-image", R"(,"thinking":{"type":"enabled"})", "none"},
      {"vendor/gemini-embedding-001", R"(,"thinking":{"type":"enabled"})", "none"},
      {"gpt-5", R"(,"thinking":{"type":"enabled"})", "none"},
  };
  for (const auto& c : cases) {
    // The rows have no name of their own, so the model and members are printed to tell which one
    // failed.
    EXPECT_EQ(thinking(c.model, c.members), c.expected) << c.model << c.members;
  }
}

TEST(GeminiRequest, ToolChoiceMapsOrFailsInStepOrder) {
  // The object is left open after the "tool_choice" key. Each row supplies the value and the loop
  // adds the closing brace, so a row has to be one complete JSON value.
  const std::string base = R"({"model":"gemini-2.5-pro","messages":[],"tool_choice":)";
  struct Case {
    // The expected text takes one of three forms: the compact toolConfig, "absent" when the
    // request gets no such member, or the whole error string that convert returns.
    std::string_view choice, expected;
  };
  // The string and object forms do not accept the same words: "any" as a bare string is an error,
  // while {"type":"any"} maps to mode ANY. A tool choice without a name still gives a list holding
  // one empty name. An object without a type, null and true are passed over without an error.
  const Case cases[] = {
      {R"("auto")", R"({"functionCallingConfig":{"mode":"AUTO"}})"},
      {R"("none")", R"({"functionCallingConfig":{"mode":"NONE"}})"},
      {R"({"type":"any","disable_parallel_tool_use":true})",
       R"({"functionCallingConfig":{"mode":"ANY"}})"},
      {R"({"type":"tool","name":"Read"})",
       R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["Read"]}})"},
      {R"({"type":"tool"})",
       R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":[""]}})"},
      {R"({"name":"Read"})", "absent"},
      {"null", "absent"},
      {"true", "absent"},
      {R"("any")", "error: Unsupported Gemini tool_choice string: any"},
      {R"({"type":"required"})", "error: Unsupported Gemini tool_choice type: required"},
  };
  for (const auto& c : cases) {
    const std::string out = convert(base + std::string(c.choice) + "}");
    // An error string is not JSON, so it is compared whole and the row ends before the parse
    // below. A row that expects a mapping but gets an error fails here; the reverse case fails at
    // the last comparison.
    if (out.starts_with("error")) {
      EXPECT_EQ(out, c.expected) << c.choice;
      continue;
    }
    const json::Value v = J(out);
    // find_member gives a null pointer for a missing member, which is turned into "absent" so that
    // rows without a toolConfig go through the same comparison.
    const json::Value* tc = json::find_member(v, "toolConfig");
    EXPECT_EQ(tc ? json::dump_compact(*tc) : std::string("absent"), c.expected) << c.choice;
  }
  // A bad system prompt is reported before a bad tool choice.
  EXPECT_EQ(convert(R"({"system":5,"messages":[],"tool_choice":"any"})"),
            "error: Anthropic system must be a string or an array");
}

TEST(GeminiRequest, SystemTextsSamplingToolsAndEmptyBodies) {
  // One request that shows what is kept, changed and dropped. The system member and the opening
  // system message are joined by a blank line into "S\n\nT". A null max_tokens is passed on as
  // null, while top_k, metadata and stream vanish. The BatchTool entry is left out, but the stray
  // 7 still becomes a declaration with an empty name and an empty object schema.
  EXPECT_EQ(convert(R"({"model":"claude","system":"S","max_tokens":null,"top_p":0.5,"top_k":3,
        "stop_sequences":["x"],"metadata":{"user_id":"u"},"stream":true,
        "messages":[{"role":"system","content":[{"type":"text","text":"T"}]},
                    {"role":"user","content":"hi"}],
        "tools":[{"type":"BatchTool","name":"b"},
                 {"name":"Read","description":"read","input_schema":{"$schema":"x",
                   "type":"object","properties":{"p":{"type":"string","$id":"i"}}}}, 7]})"),
            ordered(R"({"systemInstruction":{"parts":[{"text":"S\n\nT"}]},
        "contents":[{"role":"user","parts":[{"text":"hi"}]}],
        "generationConfig":{"maxOutputTokens":null,"topP":0.5,"stopSequences":["x"]},
        "tools":[{"functionDeclarations":[
          {"name":"Read","description":"read",
           "parameters":{"properties":{"p":{"type":"string"}},"type":"object"}},
          {"name":"","description":"","parameters":{"type":"object","properties":{}}}]}]})"));
  // An empty message list still writes "contents":[], whereas a body without a messages member
  // gets no contents at all, as the next two checks show.
  EXPECT_EQ(convert(R"({"model":"m","messages":[]})"), R"({"contents":[]})");
  // Empty inputs leave no empty shells behind: an empty system text writes no systemInstruction,
  // and a tool list with nothing but a BatchTool writes no tools member.
  EXPECT_EQ(convert(R"({"system":"","tools":[{"type":"BatchTool"}]})"), "{}");
  // A body that is not an object converts to an empty object here instead of failing. The one-pass
  // writer declines the same body, so it appears among its false rows further down.
  EXPECT_EQ(convert("[1]"), "{}");
  // Null is not treated like a missing or empty system prompt: it is an error, with the same
  // message for the system member and for the content of a system message.
  EXPECT_EQ(convert(R"({"system":null})"), "error: Anthropic system must be a string or an array");
  EXPECT_EQ(convert(R"({"messages":[{"role":"system","content":null}]})"),
            "error: Anthropic system must be a string or an array");
  // A system message with no content member at all is skipped, unlike the null content above, and
  // the user message becomes the first content.
  EXPECT_EQ(convert(R"({"messages":[{"role":"system"},{"role":"user","content":"a"}]})"),
            R"({"contents":[{"role":"user","parts":[{"text":"a"}]}]})");
}

TEST(GeminiRequest, ContentsMergeToolResultsAndPlaceSystemMessages) {
  struct Case {
    std::string_view name, messages, contents;
  };
  // Gemini gets the answers to one model turn together, so the rows check order as much as
  // content. A system note sent between a call and its result would part them; it is moved behind
  // the response and written as a user content. In the last row the result comes first although
  // the text preceded it in the message. An absent result content becomes an empty string, while
  // the number 5 stays a number.
  const Case cases[] = {
      {"two result messages become one",
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R","input":{}},
                                          {"type":"tool_use","id":"b","name":"W","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"2"}]}])",
       R"([{"role":"user","parts":[{"text":"go"}]},
           {"role":"model","parts":[{"functionCall":{"name":"R","args":{},"id":"a"}},
                                    {"functionCall":{"name":"W","args":{},"id":"b"}}]},
           {"role":"user","parts":[
              {"functionResponse":{"name":"R","response":{"content":"1"},"id":"a"}},
              {"functionResponse":{"name":"W","response":{"content":"2"},"id":"b"}}]}])"},
      {"a system message waits until the call is answered",
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"}]},
           {"role":"system","content":"note"},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]}])",
       R"([{"role":"user","parts":[{"text":"go"}]},
           {"role":"model","parts":[{"functionCall":{"name":"R","args":{},"id":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"R","response":{"content":""},
                                                        "id":"a"}}]},
           {"role":"user","parts":[{"text":"note"}]}])"},
      {"results and text split into two contents",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"}]},
           {"role":"user","content":[{"type":"text","text":"t"},
                                     {"type":"tool_result","tool_use_id":"a","content":5}]},
           {"role":"developer","content":[]}])",
       R"([{"role":"model","parts":[{"functionCall":{"name":"R","args":{},"id":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"R","response":{"content":5},
                                                        "id":"a"}}]},
           {"role":"user","parts":[{"text":"t"}]},
           {"role":"user","parts":[]}])"},
  };
  for (const auto& c : cases) {
    auto out = contents_of(c.messages);
    // ASSERT rather than EXPECT, because the next line reads the value and there is none after an
    // error. A failure here ends the test, so later rows are not run.
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(json::dump_compact(json::Value(out->contents)), ordered(c.contents)) << c.name;
  }
  // The current turn starts after the last plain user content; a run where one result
  // message's content is a number is not merged and fails on that content.
  auto split = contents_of(R"([{"role":"user","content":"go"},
            {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]}])");
  ASSERT_TRUE(split);
  // The contents are "go" at 0, the call at 1 and its result at 2. A content made of a tool result
  // does not count as a plain user message, so the last plain one is at 0 and the turn starts at 0
  // + 1 = 1.
  EXPECT_EQ(split->current_turn_start, 1u);
  auto bad = contents_of(R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"},
                                           {"type":"tool_use","id":"b","name":"R"}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"b"}]},
            {"role":"user","content":7}])");
  // error() may only be read when the expected holds no value, so this has to stop the test if the
  // conversion succeeds.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Anthropic message content must be a string or array");
}

TEST(GeminiRequest, PartsFromBlocksAndTheirFailures) {
  struct Case {
    std::string_view role, content, expected;
  };
  const std::string png = "iVBORw0KGgo" + std::string(40, 'A');
  // The call and its result sit in one content list. The name "Shot" can therefore be found from
  // the neighbouring tool_use block even though the name map starts out empty.
  const std::string image_result =
      R"([{"type":"tool_use","id":"t1","name":"Shot"},{"type":"tool_result","tool_use_id":"t1",
          "content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
      png + R"("}}]}])";
  // The expected column holds either the parts as JSON or the bare error message. Blocks with
  // nothing to send (thinking, a stray number, a type that is not a string) are skipped without
  // failing their neighbours. A missing media type falls back to image/png for images and
  // application/pdf for documents. In the tool result the two texts are joined by a newline into
  // "a\nb" and the unknown block is left out.
  const Case cases[] = {
      {"user", R"("")", R"([{"text":""}])"},
      {"user", R"([{"type":"thinking","thinking":"x"},{"type":"text","text":"a"},7,{"type":1}])",
       R"([{"text":"a"}])"},
      {"user", R"([{"type":"image","source":{"type":"base64","data":"QQ=="}}])",
       R"([{"inlineData":{"mimeType":"image/png","data":"QQ=="}}])"},
      {"user", R"([{"type":"document","source":{"type":"base64","data":"QQ=="}}])",
       R"([{"inlineData":{"mimeType":"application/pdf","data":"QQ=="}}])"},
      {"user", R"([{"type":"image","source":{"type":"url","url":"http://x"}}])",
       "Gemini Native only supports base64 image sources, got `url`"},
      {"user", R"([{"type":"image","source":"s"}])",
       "Gemini Native only supports base64 image sources, got ``"},
      {"user", R"([{"type":"image"}])", "Gemini image block missing source"},
      {"user", R"([{"type":"document"}])", "Gemini document block missing source"},
      {"user", "null", "Anthropic message content must be a string or array"},
      {"user", R"([{"type":"tool_use","id":"a","name":"R"}])",
       "tool_use blocks are only valid in assistant messages"},
      {"assistant",
       R"([{"type":"tool_use","id":"gemini_synth_0123456789abcdef0123456789abcdef","name":"R",
            "input":"s"}])",
       R"([{"functionCall":{"name":"R","args":"s"},"thoughtSignature":"sig"}])"},
      {"user",
       R"([{"type":"tool_result","tool_use_id":"m1","content":[{"type":"text","text":"a"},
           {"type":"text","text":"b"},{"type":"other"}]}])",
       R"([{"functionResponse":{"name":"Mapped","response":{"content":"a\nb"},"id":"m1"}}])"},
      {"user", R"([{"type":"tool_result","tool_use_id":"zz"}])",
       "Unable to resolve Gemini functionResponse.name for tool_use_id `zz`"},
  };
  // Signatures are looked up by tool call id. The row using this id expects the signature on the
  // part but no id in the functionCall, because a made-up id is removed before sending.
  const SignatureMap signatures{{"gemini_synth_0123456789abcdef0123456789abcdef", "sig"}};
  for (const auto& c : cases) {
    // A fresh map for each row, because the conversion gets it as a modifiable object. A name
    // picked up in one row must not resolve a tool result in another, above all in the "zz" row,
    // which needs the lookup to fail.
    NameMap names{{"m1", "Mapped"}};
    json::Value content = J(c.content);
    auto out = anthropic_content_to_gemini_parts(&content, c.role, names, signatures, false);
    // The expected text is passed through ordered only when the conversion succeeded, since the
    // error rows hold a plain sentence and not JSON.
    EXPECT_EQ(out ? json::dump_compact(json::Value(*out)) : out.error(),
              out ? ordered(c.expected) : std::string(c.expected))
        << c.content;
  }
  // Tool-result media: inside the function response for Gemini 3, after it otherwise.
  json::Value content = J(image_result);
  NameMap names;
  auto inside = anthropic_content_to_gemini_parts(&content, "assistant", names, {}, true);
  ASSERT_TRUE(inside);
  // Part 0 is the function call, so the response is part 1. The image was the whole content of the
  // result, so a fixed note takes its place as text and the image itself moves to the "parts" of
  // the response.
  EXPECT_EQ(json::dump_compact((*inside)[1]),
            ordered(R"({"functionResponse":{"name":"Shot","response":{"content":
              "[tallowby: tool result media attached as native media]"},"id":"t1",
              "parts":[{"inlineData":{"mimeType":"image/png","data":")" +
                    png + R"("}}]}})"));
  // Parsed again so that the second conversion starts from complete blocks, whatever the first one
  // left of them.
  content = J(image_result);
  auto after = anthropic_content_to_gemini_parts(&content, "assistant", names, {}, false);
  ASSERT_TRUE(after);
  // The four parts are the call, its response, a text naming the call the media belongs to, and
  // the image. The size is asserted first because the checks below index up to 3.
  ASSERT_EQ(after->size(), 4u);
  EXPECT_FALSE((*after)[1]["functionResponse"].contains("parts"));
  EXPECT_EQ((*after)[2], J(R"({"text":"[tallowby: media output of tool call t1]"})"));
  EXPECT_EQ((*after)[3]["inlineData"]["mimeType"], "image/png");
  // The scheme and the base64 marker are matched without regard to case, and the media type is
  // taken from the URL.
  EXPECT_EQ(data_url_to_inline_data(J(R"({"image_url":{"url":"DATA:image/webp;BASE64,QQ=="}})")),
            J(R"({"inlineData":{"mimeType":"image/webp","data":"QQ=="}})"));
  // A data URL without the base64 marker gives no result, and neither does one whose data is
  // empty, in the next check.
  EXPECT_FALSE(data_url_to_inline_data(J(R"({"image_url":{"url":"data:image/png,QQ=="}})")));
  EXPECT_FALSE(data_url_to_inline_data(J(R"({"image_url":{"url":"data:image/png;base64,"}})")));
}

// A stored turn standing in for an assistant message, from its Gemini content and calls.
SharedTurn turn(std::string_view content, std::vector<GeminiCallRecord> calls = {}) {
  // The content may be an object with a "parts" list or a bare list of parts; the replay tests use
  // both forms. Calls are passed separately, so a test can give a record a signature that the
  // content itself does not have.
  return std::make_shared<ShadowTurn>(ShadowTurn{J(content), std::move(calls)});
}

GeminiCallRecord call(std::string name, std::optional<std::string> id,
                      std::optional<std::string> sig = std::nullopt) {
  // The arguments are fixed to an empty object; the tests vary just the name, id and signature.
  return GeminiCallRecord{std::move(name), std::move(id), std::move(sig), json::Value::object()};
}

// Flattens a conversion to the parts of its model contents, each followed by a semicolon. The
// string thus shows how many assistant turns came out, in which order, and whether each was
// replayed or converted. User contents are left out, and a failed conversion returns its message
// instead.
std::string replayed(std::string_view messages, const std::vector<SharedTurn>& stored) {
  auto out = contents_of(messages, stored);
  if (!out) {
    return out.error();
  }
  std::string texts;
  for (const auto& c : out->contents) {
    if (c["role"] == "model") {
      texts += json::dump_compact(c["parts"]) + ";";
    }
  }
  return texts;
}

// The expected strings tell a replayed turn from a converted one by small differences. The stored
// calls have no "args" member, while a call converted from the message gets "args":{}. Adding args
// to the stored turns would make the two look alike and weaken the checks.
TEST(GeminiRequest, ReplayChoosesStoredTurnsByIdsNamesAndPosition) {
  // Positional: the last two assistant messages take the two stored turns.
  EXPECT_EQ(replayed(R"([{"role":"assistant","content":"a"},{"role":"assistant","content":"b"},
                         {"role":"assistant","content":"c"}])",
                     {turn(R"({"parts":[{"text":"B","thoughtSignature":"s1"}]})"),
                      turn(R"([{"text":"C"}])")}),
            R"([{"text":"a"}];[{"text":"B","thoughtSignature":"s1"}];[{"text":"C"}];)");
  // Id sets must be equal: the later turn holding {a, b} is replayed.
  const std::string two_calls =
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"},
                                         {"type":"tool_use","id":"b","name":"R"}]}])";
  // The first stored turn holds only call a. Being part of the message's set {a, b} is not enough,
  // so it is passed over; the signature "x" in the expected text marks the second turn as the
  // source.
  EXPECT_EQ(
      replayed(two_calls,
               {turn(R"({"parts":[{"functionCall":{"name":"R","id":"a"}}]})", {call("R", "a")}),
                turn(R"({"parts":[{"functionCall":{"name":"R","id":"a"},"thoughtSignature":"x"},
                                  {"functionCall":{"name":"R","id":"b"}}]})",
                     {call("R", "a"), call("R", "b")})}),
      R"([{"functionCall":{"name":"R","id":"a"},"thoughtSignature":"x"},)"
      R"({"functionCall":{"name":"R","id":"b"}}];)");
  // Made-up ids never reach Gemini; the name set matches the text after the last ':'.
  EXPECT_EQ(
      replayed(R"([{"role":"assistant","content":[{"type":"tool_use","name":"mcp:srv:Read"}]}])",
               {turn(R"({"parts":[{"functionCall":{"name":"Read",
                   "id":"gemini_synth_0123456789abcdef0123456789abcdef"}}]})",
                     {call("Read", "gemini_synth_0123456789abcdef0123456789abcdef")})}),
      R"([{"functionCall":{"name":"Read"}}];)");
  // One stored turn serves one message only; the second converts its own content.
  const std::vector<SharedTurn> one = {
      turn(R"({"parts":[{"functionCall":{"name":"R","id":"a"}}]})", {call("R", "a", "sa")})};
  // The first message replays the stored part as it is, without a signature. The second finds the
  // turn used up and converts its own block, hence the "args":{}, yet it still receives "sa",
  // which only the stored call record carries.
  EXPECT_EQ(replayed(R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"}]},
                   {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"}]}])",
                     one),
            R"([{"functionCall":{"name":"R","id":"a"}}];)"
            R"([{"functionCall":{"name":"R","args":{},"id":"a"},"thoughtSignature":"sa"}];)");
}

TEST(GeminiRequest, StoreLookupAndSignatureFillingForGemini3) {
  GeminiShadowStore store(4, 4);
  // Recorded under provider "p1" and session "s1". The convert helper uses the same provider, so
  // passing or leaving out the session decides whether this turn is found.
  store.record_turn("p1", "s1", J(R"({"role":"model","parts":[{"functionCall":
                        {"name":"R","args":{},"id":"c1"},"thoughtSignature":"real"}]})"),
                    {GeminiCallRecord{"R", "c1", "real", json::Value::object()}});
  // The four messages become contents 0 to 3: "go", the call c1, its result, and the calls c2 and
  // c3. "go" is the last plain user text, so contents 1 to 3 all belong to the current turn. The
  // text has to keep opening with the model member, because the last check replaces the model by
  // position.
  const std::string body = R"({"model":"gemini-3-pro","messages":[
      {"role":"user","content":"go"},
      {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"R","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"c2","name":"R","input":{}},
                                     {"type":"tool_use","id":"c3","name":"R","input":{}}]}]})";
  const json::Value with_store = J(convert(body, &store, "s1"));
  // The signature stored for c1 wins over the placeholder, although this content lies in the
  // current turn.
  EXPECT_EQ(with_store["contents"][1]["parts"][0]["thoughtSignature"], "real");
  // The second call part of the turn is left alone; only the first one is filled.
  EXPECT_EQ(with_store["contents"][3]["parts"][0]["thoughtSignature"], kSkipSignaturePlaceholder);
  EXPECT_FALSE(with_store["contents"][3]["parts"][1].contains("thoughtSignature"));
  // Without a session the store is not asked: the earlier call is in the current turn too.
  const json::Value without = J(convert(body, &store));
  EXPECT_EQ(without["contents"][1]["parts"][0]["thoughtSignature"], kSkipSignaturePlaceholder);
  // Before the current turn nothing is filled, and 2.5 models never are.
  const json::Value earlier = J(convert(R"({"model":"gemini-3-pro","messages":[
      {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"R"}]},
      {"role":"user","content":"next"}]})"));
  // "next" is a plain user text at content 1, so the current turn would start at 2 and the
  // unsigned call at 0 lies before it.
  EXPECT_FALSE(earlier["contents"][0]["parts"][0].contains("thoughtSignature"));
  // The model name starts after the 10 characters {"model":" and "gemini-3-pro" is 12 characters
  // long, hence replace(10, 12). The edit is made on a copy, and the whole output is searched, so
  // a placeholder in any content would fail the check.
  EXPECT_EQ(
      convert(std::string(body).replace(10, 12, "gemini-2.5-pro")).find(kSkipSignaturePlaceholder),
      std::string::npos);
}

TEST(GeminiSchema, DeclarationUsesParametersOnlyForTheSubset) {
  struct Case {
    std::string_view schema, key;
  };
  // The choice is made after cleaning: "$schema" and "$id" are removed first and do not push a
  // schema out of the subset. One feature outside it, such as a type list, additionalProperties, a
  // reference, items given as a list or an unknown key like "abc", moves the whole schema to
  // parametersJsonSchema.
  const Case cases[] = {
      {"{}", "parameters"},
      {R"({"$schema":"x","$id":"y","properties":{"a":{"$id":"z","type":"string"}}})", "parameters"},
      {R"({"properties":{"a":{"type":["string","null"]}}})", "parametersJsonSchema"},
      {R"({"additionalProperties":false})", "parametersJsonSchema"},
      {R"({"oneOf":[{"type":"string"}]})", "parametersJsonSchema"},
      {R"({"$ref":"#/$defs/a","$defs":{"a":{}}})", "parametersJsonSchema"},
      {R"({"items":[{"type":"string"}]})", "parametersJsonSchema"},
      {R"({"const":1})", "parametersJsonSchema"},
      {R"({"abc":1})", "parametersJsonSchema"},
      {R"({"type":"string"})", "parameters"},
  };
  for (const auto& c : cases) {
    // The description is passed as absent in each row, and the declaration still has to carry one,
    // as an empty string.
    const json::Value decl = build_gemini_function_declaration("f", std::nullopt, J(c.schema));
    EXPECT_TRUE(decl.contains(std::string(c.key))) << c.schema;
    EXPECT_EQ(decl["description"], "");
    // Searching the dumped text finds "$id" at whatever depth it occurs, including the one inside
    // a property.
    EXPECT_EQ(json::dump_compact(decl).find("$id"), std::string::npos) << c.schema;
  }
  // A schema of another type goes through unchanged. Only object schemas are given an empty
  // "properties" when they have none, as the check below shows.
  EXPECT_EQ(build_gemini_function_declaration("f", "d", J(R"({"type":"string"})"))["parameters"],
            J(R"({"type":"string"})"));
  // Cleaning keeps the JSON Schema form otherwise as given, "$schema" gone at every level.
  EXPECT_EQ(json::dump_compact(build_gemini_function_declaration(
                "f", std::nullopt,
                J(R"({"$schema":"s","type":"object","not":{"$schema":"s","const":1}})"))),
            ordered(R"({"name":"f","description":"","parametersJsonSchema":
                {"not":{"const":1},"type":"object","properties":{}}})"));
}

// These tools have the "function" wrapper, and the body is edited in place. An enum with values
// other than strings is taken out and its values are written into the description, so the model
// still learns of them. The prefix before the model's last slash and the capital G must not keep
// it from counting as a Gemini model.
TEST(GeminiSchema, NonStringEnumsAreDescribedForGeminiModelsOnly) {
  json::Value body = J(R"({"model":"vendor/path/Gemini-2.5-pro","tools":[
      {"type":"function","function":{"name":"a","parameters":{"type":"object","properties":{
        "n":{"type":"integer","enum":[1,2,3]},
        "s":{"type":"string","enum":["x",null]},
        "z":{"type":"string","enum":[null]},
        "d":{"type":"number","enum":[1.5,"x"],"description":"  "},
        "k":{"type":"boolean","enum":[true],"description":"Keep"},
        "o":{"enum":["only","strings"]}}}}},
      {"type":"function","function":{"name":"b","parameters":{"items":{"anyOf":[{"enum":[1]}]}}}},
      {"type":"function","function":{"name":"c","parameters":{"type":"object"}}}]})");
  // The result counts changed tools, not changed enums: tool a has five altered properties and
  // tool b one, which makes 2. Tool c has no enum and is not counted.
  EXPECT_EQ(sanitize_gemini_tool_enums(body), 2u);
  const json::Value& p = body["tools"][0]["function"]["parameters"]["properties"];
  EXPECT_EQ(p["n"], J(R"({"type":"integer","description":"Allowed values: 1, 2, 3"})"));
  // For a string type the enum stays and just the null is dropped. If nothing is left, as for z in
  // the next check, the enum goes too and no description is written.
  EXPECT_EQ(p["s"], J(R"({"type":"string","enum":["x"]})"));
  EXPECT_EQ(p["z"], J(R"({"type":"string"})"));
  // A description of blanks counts as empty and is replaced, while a real one, as in k below, is
  // kept with the values on a new line after it. Values are written as JSON, so the string x keeps
  // its quotes.
  EXPECT_EQ(p["d"]["description"], "Allowed values: 1.5, \"x\"");
  EXPECT_EQ(p["k"]["description"], "Keep\nAllowed values: true");
  EXPECT_EQ(p["o"], J(R"({"enum":["only","strings"]})"));
  // The walk goes through items and anyOf, so an enum deep inside a schema is rewritten as well.
  EXPECT_EQ(body["tools"][1]["function"]["parameters"]["items"]["anyOf"][0]["description"],
            "Allowed values: 1");
  // Near misses: "gemin" lacks the last letter, both alone and after a prefix, so the same kind of
  // schema has to stay untouched and the count be 0.
  for (std::string_view model : {"gemin", "x/gemin", "gpt-5"}) {
    json::Value other = J(fmt::format(R"({{"model":"{}","tools":[{{"function":{{"parameters":
        {{"enum":[1]}}}}}}]}})",
                                      model));
    EXPECT_EQ(sanitize_gemini_tool_enums(other), 0u) << model;
  }
}

struct Roads {
  // What the one-pass writer produced; none where it leaves the request to the tree conversion.
  std::optional<std::string> text;
  std::optional<std::string> tree;  // none where the tree conversion fails
};

// Both roads over `request`; with `head`, its "model", "thinking" and "output_config" stand in
// for the request's on both.
Roads both_roads(const std::string& request, GeminiShadowStore* store = nullptr,
                 const char* head = nullptr) {
  // Runs the two conversions from the same request text with the same store, provider and session,
  // so a difference between the results can only come from the conversions themselves.
  Roads r;
  const std::optional<std::string> session = "s1";
  json::Value tree = J(request);
  std::optional<json::Value> edited;
  if (head != nullptr) {
    edited = J(head);
    // The tree road has no parameter for edited members, so the edit is made on the tree
    // beforehand. A key missing from head is removed and does not fall back to the request's own
    // value, because head stands in for all three members at once.
    for (const char* key : {"model", "thinking", "output_config"}) {
      if (edited->contains(key)) {
        tree[key] = (*edited)[key];
      } else {
        json::remove_member(tree, key);
      }
    }
  }
  auto converted = anthropic_to_gemini_request(std::move(tree), store, "p1", session);
  if (converted) {
    // The finalizing step belongs to the comparison: the writer's text is already filtered and in
    // final key order, so the bare conversion would not match it byte for byte.
    r.tree = json::dump_compact(forwarder::finalize_upstream_body(std::move(*converted)));
  }
  auto doc = json::Document::parse(request);
  // EXPECT with an if after it, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns Roads.
  EXPECT_TRUE(doc.has_value()) << request;
  if (doc) {
    // The writer reads the unedited document and gets the edits through the last pointer, null
    // when there is no head. The pointer refers to the local optional, which outlives the call.
    r.text =
        anthropic_to_gemini_text(doc->root(), store, "p1", session, edited ? &*edited : nullptr);
  }
  return r;
}

struct Case {
  const char* name;
  std::string request;
  bool one_pass;  // the writer answers
};

// For a row the writer answers, both roads must succeed with equal bytes. For a declined row only
// the silence of the writer is checked: the tree road may refuse the request too, or may convert
// it, as it does for "[1]".
void expect_cases(std::span<const Case> cases, GeminiShadowStore* store = nullptr) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Roads r = both_roads(c.request, store);
    if (!c.one_pass) {
      // The streamed text is evaluated only when the expectation fails, and then the optional does
      // hold a value, so the dereference is valid.
      EXPECT_FALSE(r.text.has_value()) << *r.text;
      continue;
    }
    // Both are asserted because the comparison dereferences them. A failure leaves this helper and
    // skips its remaining rows, but the calling test carries on.
    ASSERT_TRUE(r.text.has_value());
    ASSERT_TRUE(r.tree.has_value());
    EXPECT_EQ(*r.text, *r.tree);
  }
}

std::string read_fixture(const char* file) {
  // The path is built from source_dir() and not from the working directory, so it does not matter
  // where the test binary is started.
  return tallowby::testing::read_file(std::filesystem::path(tallowby::testing::source_dir()) /
                                      "tests/proxy/converters/fixtures" / file);
}

// Claude Code's fixture on a Gemini model.
std::string claude_code_on(std::string_view model) {
  // Only the model is replaced, so one fixture can exercise both Gemini generations. The result is
  // dumped to text again because both roads start from text.
  json::Value request = J(read_fixture("claude_code_request.json"));
  request["model"] = std::string(model);
  return json::dump_compact(request);
}

TEST(GeminiRequestText, WritesWhatTheTreeRoadSendsOrLeavesItToIt) {
  const std::string png = std::string(9000, 'A');
  // The true rows come first and need identical bytes; the false rows at the end need no answer
  // from the writer. A member name that begins with an underscore makes it decline if it sits in
  // something that would be written, such as a tool schema or a call's input. The "_x" in a tool
  // choice without a type is harmless, since nothing of that choice is written. When the writer
  // learns to handle another kind of request, its row has to move from false to true.
  const Case cases[] = {
      {"strings in every spelling", testing::spelled_claude_request("gemini-2.5-pro"), true},
      {"Claude Code's request on Gemini 3", claude_code_on("gemini-3-pro-preview"), true},
      {"Claude Code's request on Gemini 2.5", claude_code_on("models/gemini-2.5-pro"), true},
      {"system prompt and opening system messages joined, empty and odd pieces passed over",
       R"({"model":"gemini-2.5-flash","system":[{"type":"text","text":"one"},{"text":""},5,
           {"type":"text","text":"two\u00e9"}],"messages":[{"role":"system","content":"three"},
           {"role":"system","content":[{"text":"four"}]},{"role":"user","content":"hi"}]})",
       true},
      {"a single system text, no messages member", R"({"system":"only","max_tokens":3})", true},
      {"texts, media and documents",
       R"({"model":"gemini-3-pro","messages":[{"role":"user","content":[
           {"type":"text","text":"a\n\"q\""},{"type":"text","text":5},{"text":"no type"},7,
           {"type":"image","source":{"type":"base64","media_type":"image/webp","data":"QQ=="}},
           {"type":"image","source":{"type":"base64","data":"QQ=="}},
           {"type":"document","source":{"type":"base64","data":"JVBE"}},
           {"type":"document","source":{"type":"text","media_type":"text/plain","data":"doc text"}},
           {"type":"thinking","thinking":"dropped"},{"type":"mystery"}]}]})",
       true},
      {"thinking settings on a 2.5 model",
       R"({"model":"gemini-2.5-pro","thinking":{"type":"enabled","budget_tokens":5000},
           "max_tokens":null,"temperature":0.5,"top_p":1,"top_k":3,"stop_sequences":["x","y"],
           "messages":[]})",
       true},
      {"the effort word over the thinking members on Gemini 3",
       R"({"model":" Gemini-3.1-Pro ","thinking":{"type":"adaptive"},
           "output_config":{"effort":"medium"},"messages":[]})",
       true},
      {"no thinking config for other models",
       R"({"model":"gpt-5","thinking":{"type":"enabled"},"messages":[]})", true},
      {"tool calls and results, names found by id, through the map and among siblings",
       R"({"model":"gemini-2.5-pro","messages":[{"role":"user","content":"go"},
           {"role":"assistant","content":[{"type":"text","text":"t"},
             {"type":"tool_use","id":"a","name":"Read","input":{"z":1,"a":{"y":[1,2]}}},
             {"type":"tool_use","id":"gemini_synth_0123456789abcdef0123456789abcdef",
              "name":"Write","input":"s"},{"type":"tool_use"},
             {"type":"tool_use","id":"n","name":"Null","input":null}]},
           {"role":"user","content":[
             {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"r1"},
               {"type":"text","text":"r2"},{"type":"other"}]},
             {"type":"tool_result","tool_use_id":"gemini_synth_0123456789abcdef0123456789abcdef",
              "content":"plain"},
             {"type":"tool_result","tool_use_id":"n","content":[{"type":"other","x":1}]},
             {"type":"tool_result","tool_use_id":"n","content":{"b":1,"a":2}},
             {"type":"tool_result","tool_use_id":"n","content":null},
             {"type":"tool_result","tool_use_id":"n"},
             {"type":"text","text":"after"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"s","name":"Sib"},
             {"type":"tool_result","tool_use_id":"s2","content":"x"},
             {"type":"tool_use","id":"s2","name":"Later"}]}]})",
       true},
      {"result messages merged, a system message held until the calls are answered",
       R"({"model":"gemini-3-pro","messages":[{"role":"user","content":"go"},
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R","input":{}},
                                          {"type":"tool_use","id":"b","name":"W","input":{}}]},
           {"role":"system","content":"note"},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
           {"content":"between"},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"2"}]},
           {"role":"developer","content":[]},"odd",{"role":5,"content":"five"}]})",
       true},
      {"a run with a content that is neither text nor list is not merged",
       R"({"model":"m","messages":[
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"},
                                          {"type":"tool_use","id":"b","name":"R"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"b"}]},
           {"role":"user","content":{"x":1}}]})",
       false},
      {"the skip placeholder for the current turn's unsigned calls on Gemini 3",
       R"({"model":"vendor/gemini-3-flash","messages":[
           {"role":"assistant","content":[{"type":"tool_use","id":"c0","name":"R"}]},
           {"role":"user","content":"next"},
           {"role":"assistant","content":[{"type":"text","text":"x"},
             {"type":"tool_use","id":"c1","name":"R"},{"type":"tool_use","id":"c2","name":"R"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"},
                                     {"type":"tool_result","tool_use_id":"c2","content":"ok"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"c3","name":"R"}]}]})",
       true},
      {"tool-result media inside the function response on Gemini 3",
       R"({"model":"gemini-3-pro","messages":[{"role":"assistant","content":[
           {"type":"tool_use","id":"t1","name":"Shot"},{"type":"tool_result","tool_use_id":"t1",
           "content":[{"type":"text","text":"see"},{"type":"image","source":{"type":"base64",
           "media_type":"image/png","data":"iVBORw0KGgo"}}]}]}]})",
       true},
      {"tool-result media after the function response on Gemini 2.5, texts that look like JSON",
       R"({"model":"gemini-2.5-pro","messages":[{"role":"assistant","content":[
           {"type":"tool_use","id":"t1","name":"Shot"}]},{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":
           {"type":"base64","media_type":"image/png","data":"iVBORw0KGgo"}}]},
           {"type":"tool_result","tool_use_id":"t1","content":" {\"b\":1,\"a\":[2]}"},
           {"type":"tool_result","tool_use_id":"t1","content":"data:image/png;base64,)" +
           png + R"("}]}]})",
       true},
      {"tool schemas the cleaner rewrites, in both declaration forms",
       R"({"model":"gemini-2.5-pro","messages":[],"tools":[{"type":"BatchTool","name":"b"},
           {"name":"Read","description":"read","input_schema":{"$schema":"x","$id":"i",
             "type":"object","properties":{"p":{"type":"string","$id":"i"},
             "q":{"type":"array","items":{"$schema":"s","type":"string"}},
             "r":[{"$id":"in a list"}]},"required":["p"],"default":{"$id":"kept"}}},
           {"name":"Gen","input_schema":{"properties":{"a":{"type":["string","null"]}},
             "anyOf":[{"$id":"x","type":"object"}],"not":{"$schema":"s","const":1},
             "additionalProperties":{"$id":"y"},"$defs":{"d":{"$id":"z"}}}},
           {"name":"NoSchema"},{"name":"Text","input_schema":{"type":"string"}},
           {"name":"Odd","description":5,"input_schema":"x"},
           {"name":"Listed","input_schema":[{"$id":"a"},{"type":"object"}]},
           {"name":"Bare","input_schema":{"type":"object","properties":null}},
           {"name":"Many","input_schema":{"type":"object","properties":{
             "p01":{},"p02":{},"p03":{},"p04":{},"p05":{},"p06":{},"p07":{},"p08":{},"p09":{},
             "p10":{},"p11":{},"p12":{},"p13":{},"p14":{},"p15":{},"p16":{},"p17":{},"a":{}}}},
           7]})",
       true},
      {"tool choices that map", R"({"messages":[],"tool_choice":{"type":"tool","name":"Read"}})",
       true},
      {"tool choice of a tool without a name", R"({"tool_choice":{"type":"tool"}})", true},
      {"tool choices that say nothing",
       R"({"tool_choice":{"name":"Read","_x":1},"tools":[{"type":"BatchTool"}]})", true},
      {"tool choice any", R"({"tool_choice":{"type":"any"},"messages":[]})", true},
      {"tool choice none as text", R"({"tool_choice":"none"})", true},
      {"an empty object", "{}", true},
      {"an empty system text, an assistant without content, tools that are no list",
       R"({"system":"","tools":{"name":"f"},"messages":[{"role":"assistant"},
           {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":5}}]}]})",
       true},
      // Left to the tree road: what it refuses, and private member names.
      {"a body that is no object", "[1]", false},
      {"a system prompt of another kind", R"({"system":5,"messages":[]})", false},
      {"an opening system message without a list or text",
       R"({"messages":[{"role":"system","content":null}]})", false},
      {"a user content of another kind", R"({"messages":[{"role":"user","content":null}]})", false},
      {"an image from a URL",
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url"}}]}]})",
       false},
      {"a document without a source",
       R"({"messages":[{"role":"user","content":[{"type":"document"}]}]})", false},
      {"a tool call in a user message",
       R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"a","name":"R"}]}]})",
       false},
      {"a tool result without a name to give it",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"zz"}]}]})",
       false},
      {"a tool choice string it does not map", R"({"tool_choice":"any"})", false},
      {"a tool choice type it does not map", R"({"tool_choice":{"type":"required"}})", false},
      {"a private name in a tool's schema",
       R"({"tools":[{"name":"f","input_schema":{"properties":{"_p":{}}}}]})", false},
      {"a private name in a tool call's input",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f",
           "input":{"_k":1}}]}]})",
       false},
  };
  // No store is passed, so these rows test pure conversion; the Gemini 3 calls without a signature
  // depend on the placeholder alone.
  expect_cases(cases);
}

// The turns are recorded in the order of the conversation, and that order matters because messages
// can also be matched by position. Moving a record call can change which turn a message gets on
// both roads.
TEST(GeminiRequestText, ReplaysStoredTurnsAsTheTreeRoadDoes) {
  GeminiShadowStore store(8, 16);
  // Uses the provider and session that both_roads passes, since a turn stored under other keys
  // would not be found and the test would compare plain conversions.
  const auto record = [&](std::string_view content, std::vector<GeminiCallRecord> calls = {}) {
    store.record_turn("p1", "s1", J(content), std::move(calls));
  };
  // An early positional turn, turns matched by ids and by names, made-up ids, a turn whose
  // content holds no list of parts, and signatures that only the records carry.
  record(R"({"role":"model","parts":[{"text":"first","thoughtSignature":"s0"}]})");
  // Call a has its signature in the part and in the record, call b in the record alone, so the two
  // roads have to agree on filling the second from the record.
  record(R"({"role":"model","parts":[{"text":"reading"},
            {"functionCall":{"name":"Read","args":{"b":1,"a":2},"id":"a"},"thoughtSignature":"sa"},
            {"functionCall":{"name":"Read","args":{},"id":"b"}}]})",
         {call("Read", "a", "sa"), call("Read", "b", "sb")});
  // The content is a bare list of parts. Its second part has a number as id and spells the
  // signature thought_signature; the record lists just the first call.
  record(R"([{"functionCall":{"name":"Grep",
            "id":"gemini_synth_0123456789abcdef0123456789abcdef"}},
            {"functionCall":{"name":"Grep","id":5},"thought_signature":"old"}])",
         {call("Grep", "gemini_synth_0123456789abcdef0123456789abcdef", "sg")});
  // "parts" is a string here, so the turn has a matching call record but no parts to replay.
  record(R"({"role":"model","parts":"none"})", {call("Edit", "e", "se")});
  // No records are passed, so the calls are known from the content only: one without an id, and
  // one with an id but an empty signature.
  record(R"({"role":"model","parts":[{"functionCall":{"name":"Bash","args":{}}},
            {"functionCall":{"name":"Bash","args":{},"id":"z"},"thoughtSignature":""}]})");
  // The last message asks for call a alone, which is not equal to the stored set {a, b}. As in the
  // earlier body, the model has to stay the first member, because the second row swaps it by
  // position.
  const std::string conversation = R"({"model":"gemini-3-pro","messages":[
      {"role":"user","content":"go"},
      {"role":"assistant","content":"first answer"},
      {"role":"user","content":"read"},
      {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"Read","input":{}},
                                     {"type":"tool_use","id":"b","name":"Read","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"},
                                {"type":"tool_result","tool_use_id":"b","content":"B"}]},
      {"role":"assistant","content":[{"type":"tool_use","name":"mcp:srv:Grep","input":{}}]},
      {"role":"user","content":"answered elsewhere"},
      {"role":"assistant","content":[{"type":"tool_use","id":"e","name":"Edit","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"e","content":"E"}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"z","name":"Bash","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"z","content":"Z"}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"Read","input":{}}]}]})";
  // The last row runs before a turn for call "p" is stored, and the writer answers it. That shows
  // the later refusal of the same request comes from the stored turn and not from the request.
  const Case cases[] = {
      {"a conversation replayed from the store", conversation, true},
      {"the same on Gemini 2.5, no placeholders",
       std::string(conversation).replace(10, 12, "gemini-2.5-pro"), true},
      {"more stored turns than assistant messages",
       R"({"model":"gemini-3-pro","messages":[{"role":"assistant","content":"one"},
           {"role":"user","content":"two"}]})",
       true},
      {"a private name in a stored turn",
       R"({"model":"gemini-3-pro","messages":[{"role":"assistant","content":[
           {"type":"tool_use","id":"p","name":"Priv"}]}]})",
       true},
  };
  // Has to run before the next record call. Once the turn with the private name is in the store,
  // the last of these rows would no longer be answered.
  expect_cases(cases, &store);
  // The private name "_k" is in the arguments of the stored call, so it would reach the output by
  // replay although the request does not contain it.
  record(R"({"role":"model","parts":[{"functionCall":{"name":"Priv","args":{"_k":1},"id":"p"}}]})",
         {call("Priv", "p")});
  // Takes the request from row 3 of the table above, so adding or moving rows there means
  // adjusting this index.
  const Case declined[] = {{"a private name in a stored turn", cases[3].request, false}};
  expect_cases(declined, &store);
}

TEST(GeminiRequestText, EditedMembersStandInForTheDocuments) {
  // The request names a model that is not Gemini and carries an image in a tool result. Where that
  // image goes depends on the model generation, so a writer that took the model from the document
  // and not from the edits would give different bytes.
  const std::string request =
      R"({"model":"claude-sonnet-4","max_tokens":7,"thinking":{"type":"enabled"},
          "messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"R"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":[
          {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}]}]}]})";
  // The heads cover a Gemini 3 and a 2.5 model, an empty object that takes both model and thinking
  // away from the request, and a model that is not a string. The document keeps its own members
  // throughout, so each head also checks that they do not leak into the result.
  for (const char* head : {R"({"model":"gemini-3-pro","thinking":{"type":"adaptive"}})",
                           R"({"model":"gemini-2.5-flash","output_config":{"effort":"low"}})",
                           R"({})", R"({"model":5,"thinking":{"type":"disabled"}})"}) {
    SCOPED_TRACE(head);
    const Roads r = both_roads(request, nullptr, head);
    ASSERT_TRUE(r.text.has_value());
    ASSERT_TRUE(r.tree.has_value());
    EXPECT_EQ(*r.text, *r.tree);
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters::gemini
