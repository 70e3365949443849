#include "models/transcript_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

// Reads from text and from the parsed value; both must agree where the text has no duplicates.
template <class T>
T read_transcript_record(std::string_view text) {
  auto r = from_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
  auto v = from_value<T>(*json::parse(text));
  EXPECT_TRUE(v) << text;
  if (r && v) {
    EXPECT_EQ(*r, *v) << text;
  }
  return r ? *r : T{};
}

TEST(TranscriptRecords, MessageContentShapes) {
  using K = ClaudeMessageContent::Kind;
  EXPECT_EQ(read_transcript_record<ClaudeTranscriptMessage>(R"({"content":"hi"})").content.text, "hi");
  for (const char* body : {R"({"content":{"a":1}})", R"({"content":5})", R"({"content":null})"}) {
    EXPECT_EQ(read_transcript_record<ClaudeTranscriptMessage>(body).content.kind, K::None) << body;
  }
  auto list = read_transcript_record<ClaudeTranscriptMessage>(
      R"({"role":"user","content":[1,{"type":"text","text":"t"},"s",null]})");
  ASSERT_EQ(list.content.kind, K::Blocks);
  ASSERT_EQ(list.content.blocks.size(), 4u);
  EXPECT_EQ(list.content.blocks[0], ClaudeContentBlock{});
  EXPECT_EQ(list.content.blocks[1].text.value, "t");
  EXPECT_EQ(list.role.value, "user");
}

TEST(TranscriptRecords, LenientFieldsNeverFailOnType) {
  auto b = read_transcript_record<ClaudeContentBlock>(
      R"({"text":5,"name":null,"type":[1],"is_error":"yes","input":null,"cache_control":{}})");
  EXPECT_FALSE(b.text.value || b.name.value || b.type.value || b.input);
  EXPECT_EQ(b.is_error, json::Value("yes"));
  EXPECT_FALSE(read_transcript_record<ClaudeContentBlock>(R"({"is_error":null})").is_error);

  auto img = read_transcript_record<ClaudeContentBlock>(
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}})");
  ASSERT_TRUE(img.source.value);
  EXPECT_EQ(img.source.value->data.value, "AA==");
  EXPECT_FALSE(read_transcript_record<ClaudeContentBlock>(R"({"source":"x"})").source.value);

  auto nested = read_transcript_record<ClaudeContentBlock>(
      R"({"type":"tool_result","content":[{"type":"text","content":[{"text":"deep"}]}]})");
  EXPECT_EQ(nested.content.blocks[0].content.blocks[0].text.value, "deep");

  // A duplicate key inside a block still fails the line; malformed JSON too.
  auto dup = from_text<ClaudeTranscriptMessage>(R"({"content":[{"text":"a","text":"b"}]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `text`");
  EXPECT_FALSE(from_text<ClaudeContentBlock>(R"({"text":[1,}")"));
}

TEST(TranscriptRecords, StructuredPatchCounts) {
  struct Case {
    const char* patch;
    std::optional<PatchLineCounts> counts;
  };
  const Case cases[] = {
      {R"([{"lines":["+a","-b"," c",""]},{"lines":["+d",5]},"bare"])", PatchLineCounts{2, 1}},
      {R"({"lines":["+a"]})", PatchLineCounts{0, 0}},
      {R"("+a")", PatchLineCounts{0, 0}},
      {R"(null)", std::nullopt},
      {R"([{"lines":["+a"],"lines":["-b","-c"]}])", PatchLineCounts{0, 2}},
      {R"([{"oldStart":1,"lines":"+x"},{"newLines":3}])", PatchLineCounts{0, 0}},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"structuredPatch":)") + c.patch + "}";
    auto r = from_text<ClaudeToolUseResult>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    EXPECT_EQ(r->structured_patch, c.counts) << text;
    auto v = from_value<ClaudeToolUseResult>(*json::parse(text));
    EXPECT_EQ(v->structured_patch, c.counts) << text;
  }
  auto raw = read_transcript_record<ClaudeToolUseResult>(R"({"filePath":"/a","interrupted":null,"type":1})");
  EXPECT_EQ(raw.file_path, json::Value("/a"));
  EXPECT_FALSE(raw.interrupted);
  EXPECT_FALSE(raw.structured_patch);
}

TEST(TranscriptRecords, EntryLinesWithOddTypes) {
  // Wrong types cost only their own value.
  auto e = read_claude_transcript_line(
      R"({"type":"assistant","uuid":7,"toolUseResult":"done","isMeta":"true","timestamp":)"
      R"("2026-03-01T10:00:00Z","message":{"role":"assistant","content":["s",{"type":"text",)"
      R"("text":"t"}]},"unlisted":{"x":1},"unlisted":2})");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->type.value, "assistant");
  EXPECT_FALSE(e->uuid.value);
  EXPECT_FALSE(e->tool_use_result.value);
  EXPECT_FALSE(is_json_true(e->is_meta));
  ASSERT_TRUE(e->message.value);
  const auto& blocks = e->message.value->content.blocks;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], ClaudeContentBlock{});  // the string keeps its place, carrying nothing
  EXPECT_EQ(blocks[1].text.value, "t");
  EXPECT_EQ(read_claude_transcript_line(R"({"message":"text"})")->message.value, std::nullopt);

  // A listed key twice at any depth, other top-level values and over-long positional forms
  // lose the line.
  const std::vector<std::string> failing = {
      R"({"message":{"role":"user"},"message":{"role":"user"}})",
      R"({"message":{"content":[{"type":"text","type":"text"}]}})",
      R"("just a string")",
      R"(42)",
      R"({"type":)",
      R"(["user",null,null,null,null,null,null,null,null,null,null,null,null,null,"extra"])",
  };
  for (const auto& line : failing) {
    EXPECT_FALSE(read_claude_transcript_line(line).has_value()) << line;
  }
  // The positional form holds the fields in order; missing trailing values are absent.
  auto pos = read_claude_transcript_line(R"(["system","compact_boundary",true])");
  ASSERT_TRUE(pos.has_value()) << pos.error().display();
  EXPECT_EQ(pos->subtype.value, "compact_boundary");
  EXPECT_TRUE(is_json_true(pos->is_meta));
  EXPECT_FALSE(pos->uuid.value);
}

TEST(TranscriptRecords, EntryFieldReadings) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> durations = {
      {"1500", 1500},          {"12.9", 12},         {"-1", std::nullopt},
      {"\"5\"", std::nullopt}, {"1e30", UINT64_MAX},
  };
  for (const auto& [v, want] : durations) {
    EXPECT_EQ(thinking_duration_ms(*json::parse(v)), want) << v;
  }
  EXPECT_EQ(pr_link_label(*json::parse("42")), "PR #42");
  EXPECT_EQ(pr_link_label(*json::parse("\"7\"")), "PR #7");
  EXPECT_EQ(pr_link_label(*json::parse("\"\"")), "PR");
  EXPECT_EQ(pr_link_label(std::nullopt), "PR");
  EXPECT_EQ(compact_boundary_text(LenientText{"  Summary \n"}), "Summary");
  EXPECT_EQ(compact_boundary_text(LenientText{}), "Conversation compacted");
}

}  // namespace
}  // namespace tallowby::models
