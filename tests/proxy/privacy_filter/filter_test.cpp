// The privacy filter over whole request bodies: which fields of each wire format are masked,
// the mask languages, and how overlapping findings merge.

#include "proxy/privacy_filter/filter.hpp"

#include <gtest/gtest.h>

#include "proxy/privacy_filter/secrets.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::privacy_filter {
namespace {

const RedactionMasks kEnglish = masks_for_language("en");

json::Value parse(std::string_view text) { return json::parse(text).value(); }

struct BodyCase {
  const char* name;
  const char* body;
  bool tool_results;
  const char* expected;  // the body after filtering
  std::size_t count;
};

TEST(FilterRequestBody, MasksTheUserSideTextOfEveryWireFormat) {
  const BodyCase cases[] = {
      {"anthropic",
       R"({"system":[{"type":"text","text":"ops a@x.io"}],"messages":[
          {"role":"user","content":"hi a@x.io"},
          {"role":"assistant","content":"hi a@x.io"},
          {"role":"user","content":[{"type":"image","text":"a@x.io"},
            {"type":"tool_result","content":[{"type":"text","text":"r a@x.io"}]}]}]})",
       false,
       R"({"system":[{"type":"text","text":"ops [EMAIL]"}],"messages":[
          {"role":"user","content":"hi [EMAIL]"},
          {"role":"assistant","content":"hi a@x.io"},
          {"role":"user","content":[{"type":"image","text":"a@x.io"},
            {"type":"tool_result","content":[{"type":"text","text":"r a@x.io"}]}]}]})",
       2},
      {"anthropic tool results",
       R"({"messages":[{"role":"user","content":[
          {"type":"tool_result","content":[{"type":"text","text":"r a@x.io"}]}]}]})",
       true,
       R"({"messages":[{"role":"user","content":[
          {"type":"tool_result","content":[{"type":"text","text":"r [EMAIL]"}]}]}]})",
       1},
      {"chat",
       R"({"messages":[{"role":"developer","content":"a@x.io"},{"role":"tool","content":"a@x.io"},
          {"role":5,"content":[{"type":"text","text":"a@x.io"}]}]})",
       false,
       R"({"messages":[{"role":"developer","content":"[EMAIL]"},{"role":"tool","content":"a@x.io"},
          {"role":5,"content":[{"type":"text","text":"[EMAIL]"}]}]})",
       2},
      {"chat tool results", R"({"messages":[{"role":"function","content":"a@x.io"}]})", true,
       R"({"messages":[{"role":"function","content":"[EMAIL]"}]})", 1},
      {"responses",
       R"({"instructions":"a@x.io","input":[
          {"role":"user","content":[{"type":"input_text","text":"a@x.io"}]},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"a@x.io"}]},
          {"type":"function_call","arguments":"a@x.io"},
          {"type":"function_call_output","output":"a@x.io"}]})",
       false,
       R"({"instructions":"[EMAIL]","input":[
          {"role":"user","content":[{"type":"input_text","text":"[EMAIL]"}]},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"a@x.io"}]},
          {"type":"function_call","arguments":"a@x.io"},
          {"type":"function_call_output","output":"a@x.io"}]})",
       2},
      {"responses tool results", R"({"input":[{"type":"function_call_output","output":"a@x.io"}]})",
       true, R"({"input":[{"type":"function_call_output","output":"[EMAIL]"}]})", 1},
      {"responses string input", R"({"input":"a@x.io"})", false, R"({"input":"[EMAIL]"})", 1},
      {"gemini",
       R"({"systemInstruction":{"parts":[{"text":"a@x.io"}]},"contents":[
          {"role":"user","parts":[{"text":"a@x.io","thoughtSignature":"s"},{"text":"a@x.io"},
            {"functionResponse":{"response":{"deep":["a@x.io"]}}}]},
          {"role":"model","parts":[{"text":"a@x.io"}]}]})",
       false,
       R"({"systemInstruction":{"parts":[{"text":"[EMAIL]"}]},"contents":[
          {"role":"user","parts":[{"text":"a@x.io","thoughtSignature":"s"},{"text":"[EMAIL]"},
            {"functionResponse":{"response":{"deep":["a@x.io"]}}}]},
          {"role":"model","parts":[{"text":"a@x.io"}]}]})",
       2},
      {"gemini tool results",
       R"({"generate_content_request":{"contents":[{"parts":[{"thought":true,"text":"a@x.io"},
          {"function_response":{"response":{"a":{"b":[1,"x a@x.io"]}}}}]}]}})",
       true,
       R"({"generate_content_request":{"contents":[{"parts":[{"thought":true,"text":"a@x.io"},
          {"function_response":{"response":{"a":{"b":[1,"x [EMAIL]"]}}}}]}]}})",
       1},
      {"other", R"({"prompt":"a@x.io","commands":{"c":[{"q":"a@x.io"},{"q":1}],"d":"a@x.io"}})",
       false, R"({"prompt":"[EMAIL]","commands":{"c":[{"q":"[EMAIL]"},{"q":1}],"d":"a@x.io"}})", 2},
  };
  for (const BodyCase& c : cases) {
    json::Value body = parse(c.body);
    EXPECT_EQ(filter_request_body(body, kEnglish, c.tool_results), c.count) << c.name;
    EXPECT_EQ(body, parse(c.expected)) << c.name;
  }
}

TEST(FilterRequestBody, LeavesNonObjectsAlone) {
  for (const char* text : {R"(["a@x.io"])", R"("a@x.io")"}) {
    json::Value body = parse(text);
    EXPECT_EQ(filter_request_body(body, kEnglish, true), 0u);
    EXPECT_EQ(body, parse(text));
  }
}

TEST(FilterRequestBody, ReencodesOnlyTheProxysOwnCompactionSummaries) {
  const std::string own = rewriters::build_compaction_marker("summary for a@x.io");
  json::Value body = {{"input",
                       {{{"type", "compaction"}, {"encrypted_content", own}},
                        {{"type", "compaction_summary"}, {"encrypted_content", "opaque a@x.io"}},
                        {{"type", "compaction"},
                         {"encrypted_content", rewriters::build_compaction_marker("clean")}}}}};
  EXPECT_EQ(filter_request_body(body, kEnglish, false), 1u);
  EXPECT_EQ(rewriters::compaction_marker(body["input"][0]["encrypted_content"].get<std::string>()),
            "summary for [EMAIL]");
  EXPECT_EQ(body["input"][1]["encrypted_content"], "opaque a@x.io");
  EXPECT_EQ(body["input"][2]["encrypted_content"], rewriters::build_compaction_marker("clean"));
}

TEST(MasksForLanguage, ExactCodesOnly) {
  EXPECT_EQ(masks_for_language("zh")[RedactionKind::Email], "[邮箱]");
  EXPECT_EQ(masks_for_language("zh-TW")[RedactionKind::Secret], "[金鑰]");
  EXPECT_EQ(masks_for_language("ja")[RedactionKind::Phone], "[電話番号]");
  EXPECT_EQ(masks_for_language("tr")[RedactionKind::IdCard], "[KİMLİK_NO]");
  for (const char* other : {"ko", "zh-tw", "ZH", "", "en"}) {
    EXPECT_EQ(masks_for_language(other)[RedactionKind::Email], "[EMAIL]") << other;
  }
}

TEST(RedactText, MergesOverlapsKeepsOwnMasksAndCounts) {
  const SecretDetector& d = shared_secret_detector();
  struct Case {
    std::string text;
    std::optional<std::string> expected;
    std::size_t count;
  };
  const Case cases[] = {
      {"write to a@x.io", "write to [EMAIL]", 1},
      {"already [EMAIL] here", std::nullopt, 0},
      // IdCard and BankCard cover the same digits: one mask, the identity card's.
      {"n 622202020000000005", "n [ID_CARD]", 1},
      // An address inside a secret that starts earlier: one mask of the secret's kind.
      {"password: #k@x.io", "password: [SECRET]", 1},
      {"a@x.io b@y.io", "[EMAIL] [EMAIL]", 2},
      {"nothing to see", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    RedactedText r = redact_text(d, c.text, kEnglish);
    EXPECT_EQ(r.text, c.expected) << c.text;
    EXPECT_EQ(r.count, c.count) << c.text;
  }
  EXPECT_EQ(redact_text(d, "mail a@x.io", masks_for_language("zh")).text, "mail [邮箱]");
}

}  // namespace
}  // namespace tallowby::proxy::privacy_filter
