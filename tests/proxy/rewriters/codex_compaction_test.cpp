#include "proxy/rewriters/codex_compaction.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "../converters/convert_cases.hpp"
#include "../converters/responses_event_checker.hpp"

namespace tallowby::proxy::rewriters {
namespace {

using converters::testing::J;
using converters::testing::ordered;

TEST(CompactionMarker, RoundTripsAndRefusesForeignText) {
  EXPECT_EQ(build_compaction_marker("abc"), "tallowby-compaction-v1:YWJj");
  for (std::string_view text : {"", "a", "ab", "zusammengefaßt ✓\nnext"}) {
    EXPECT_EQ(compaction_marker(build_compaction_marker(text)), std::string(text));
  }
  for (std::string_view foreign : {"tallowby-compaction-v1:YQ==", "tallowby-compaction-v1:YR",
                                   "tallowby-compaction-v1:/w", "gAAAAAB-official-blob"}) {
    EXPECT_EQ(compaction_marker(foreign), std::nullopt) << foreign;
  }
  const json::Value item = new_compaction_item("sum");
  EXPECT_TRUE(std::regex_match(
      item["id"].get<std::string>(),
      std::regex("cmp_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(item.begin().key(), "type");
  EXPECT_EQ(own_compaction_summary(item), "sum");
  EXPECT_EQ(compacted_history_placeholder(J(R"({"encrypted_content":"blob"})")),
            "[earlier conversation was compacted; the summary is stored in a format this model "
            "cannot read]");
  EXPECT_EQ(compacted_history_placeholder(J(R"({"encrypted_content":""})")), std::nullopt);
}

TEST(CompactionRequestBody, RewritesTriggerAndOwnItems) {
  EXPECT_EQ(kCompactionPrompt.size(), 426u);
  const std::string own = build_compaction_marker("old summary");
  const struct {
    const char* what;
    std::string body;
    bool changed;
    std::string expected;
  } cases[] = {
      {"trigger with tools",
       R"({"input":[{"type":"message"},{"type":"compaction_trigger"}],"tools":[],"tool_choice":"auto",
         "text":{"format":{"type":"json"},"verbosity":"low"}})",
       true,
       R"({"input":[{"type":"message"},{"type":"message","role":"user","content":[{"type":"input_text",
         "text":")" +
           json::dump_compact(std::string(kCompactionPrompt)).substr(1) + R"(}]}],
         "tools":[],"tool_choice":"none","text":{"verbosity":"low"}})"},
      {"trigger without tools",
       R"({"input":[{"type":"compaction_trigger"}],"tool_choice":"auto","parallel_tool_calls":true,
         "text":{"format":{}}})",
       true, ""},
      {"own item", R"({"input":[{"type":"compaction","encrypted_content":")" + own + R"("}]})",
       true, ""},
      {"foreign item only", R"({"input":[{"type":"compaction","encrypted_content":"blob"}]})",
       false, R"({"input":[{"type":"compaction","encrypted_content":"blob"}]})"},
      {"no input", R"({"input":[]})", false, R"({"input":[]})"},
  };
  for (const auto& c : cases) {
    json::Value body = J(c.body);
    EXPECT_EQ(compaction_request_body(body), c.changed) << c.what;
    if (!c.expected.empty()) {
      EXPECT_EQ(json::dump_compact(body), ordered(c.expected)) << c.what;
    }
  }
  json::Value bare = J(cases[1].body);
  compaction_request_body(bare);
  EXPECT_EQ(
      json::dump_compact(bare),
      ordered(
          R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":)" +
          json::dump_compact(std::string(kCompactionPrompt)) + "}]}]}"));
  json::Value with_own = J(cases[2].body);
  compaction_request_body(with_own);
  EXPECT_TRUE(
      with_own["input"][0]["content"][0]["text"].get<std::string>().ends_with(":\nold summary"));
}

std::vector<std::string> run(const std::string& body) {
  CompactionEventConverter c;
  EXPECT_EQ(c.feed(body), std::nullopt);
  c.end();
  return c.take_events();
}

std::string ev(std::string_view payload) {
  return "event: x\ndata: " + json::dump_compact(J(payload)) + "\n\n";
}

TEST(CompactionEventConverter, TurnsTheFinalAnswerIntoACompactionItem) {
  const std::string msg = R"({"type":"message","content":[{"type":"output_text","text":"sum"}]})";
  auto out = run(
      ev(R"({"type":"response.output_item.done","output_index":0,"item":)" + msg + "}") +
      ev(R"({"type":"response.output_item.done","output_index":1,"item":{"type":"reasoning"}})") +
      ev(R"({"type":"response.completed","response":{"status":"completed","output":[]}})"));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].starts_with("event: x\n")) << "passed through as received";
  auto done = J(out[2].substr(out[2].find("data: ") + 6));
  EXPECT_EQ(done["output_index"], 2);
  EXPECT_EQ(done["item"]["encrypted_content"], build_compaction_marker("sum"));
  auto completed = J(out[3].substr(out[3].find("data: ") + 6));
  EXPECT_EQ(completed["type"], "response.completed");
  EXPECT_EQ(completed["response"]["output"][0], done["item"]);

  out = run(ev(R"({"type":"response.completed","response":{"status":"incomplete"}})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("event: response.incomplete\n"));

  out = run(ev(R"({"type":"response.completed","response":{"output":[]}})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("compaction_summary_empty"), std::string::npos);

  out = run("data: [DONE]\n\nevent: y\ndata: not json");
  EXPECT_EQ(out, (std::vector<std::string>{"data: [DONE]\n\n", "event: y\ndata: not json\n\n"}));
}

}  // namespace
}  // namespace tallowby::proxy::rewriters
