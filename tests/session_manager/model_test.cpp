/*
 * Pins the JSON text and the derived values of session messages, blocks, references and list
 * entries. Where the format itself is at stake, the expected strings are written out in full;
 * elsewhere two routes to one answer are compared, such as json_byte_len with the size of
 * to_json_text, or the list writer with list_through_values. Messages are mostly built by
 * new_session_message, which fills content from the blocks. The list tests read a fixture home
 * through a registry and then add entries with awkward texts.
 */
#include "session_manager/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/unicode.hpp"
#include "readers_fixture.hpp"
#include "session_manager/providers/blocks.hpp"

namespace tallowby::session_manager {
namespace {

using providers::text_block;
namespace fs = std::filesystem;

// The derived content joins the blocks with a blank line and shows the call by its raw name and
// title. The JSON carries the blocks instead, so rewording the derived text does not change the
// written record.
TEST(SessionModel, MessageJsonCarriesBlocksAndDerivedContentStaysOut) {
  ToolCallBlock call;
  call.id = "c1";
  call.raw_name = "Bash";
  call.kind = ToolKind::Shell;
  call.title = "ls";
  call.input_preview = "{\"command\":\"ls\"}";
  // {"command":"ls"} is 16 bytes long, so the preview above is the whole input.
  call.input_total_len = 16;
  auto m =
      new_session_message("assistant", 1700000000000, {TextBlock{"hello", std::nullopt}, call});
  EXPECT_EQ(m.content, "hello\n\n[Tool: Bash] ls");
  EXPECT_EQ(to_json_text(m),
            R"({"role":"assistant","ts":1700000000000,"blocks":[{"type":"text","text":"hello"},)"
            R"({"type":"tool_call","id":"c1","rawName":"Bash","kind":"shell","title":"ls",)"
            R"("inputPreview":"{\"command\":\"ls\"}","inputTotalLen":16}]})");
}

// Whole strings are compared, so the names, the order of members and the leaving out of unset
// optionals are all fixed here. A message without blocks does write its content, even when that is
// empty.
TEST(SessionModel, GoldenJsonOfRecords) {
  ToolResultBlock result;
  result.call_id = "c";
  result.status = ToolResultStatus::Error;
  result.exit_code = -2;
  MessageUsage usage;
  usage.model = "m";
  // JSON has no NaN, so the cost is written as null, while the unset token counts are left out.
  usage.cost_usd = std::nan("");
  ImageRef image{InlineImage{JsonlRef{10, 20, "/a/0"}}, "image/png", 2048, std::nullopt};
  SessionMeta meta{"copilot", "s1",         "T",  std::nullopt, std::nullopt,
                   5,         std::nullopt, "/x", std::nullopt};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {to_json_text(SessionMessage{"user", "", {}, {}, {}, false, {}, {}}),
       R"({"role":"user","content":""})"},
      {to_json_text(MessageBlock(result)),
       R"({"type":"tool_result","callId":"c","status":"error","preview":"","totalLen":0,)"
       R"("lineCount":0,"truncated":false,"exitCode":-2})"},
      {to_json_text(usage), R"({"model":"m","costUsd":null})"},
      {to_json_text(ContentRef(SidecarRef{"out/1.txt"})),
       R"({"kind":"sidecar","relPath":"out/1.txt"})"},
      {to_json_text(image),
       R"({"source":{"kind":"inline","content":{"kind":"jsonl","offset":10,"len":20,"pointer":"/a/0"}},)"
       R"("mediaType":"image/png","size":2048})"},
      {to_json_text(MessageBlock(ThinkingBlock{"", std::nullopt, true, 7, std::nullopt})),
       R"({"type":"thinking","text":"","redacted":true,"durationMs":7})"},
      {to_json_text(MessageBlock(
           EventBlock{SessionEventKind::ModelChange, "x\ty", std::nullopt, std::nullopt})),
       R"({"type":"event","kind":"model_change","text":"x\ty"})"},
      {to_json_text(meta),
       R"({"providerId":"copilot","sessionId":"s1","title":"T","createdAt":5,"sourcePath":"/x"})"},
      {to_json_text(SessionStreamChunk(StreamDone{42})), R"({"type":"done","payloadBytes":42})"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
  }
}

// Four blocks go in and one leaves a trace: three spaces count as blank, and thinking and step
// blocks add nothing. The skipped blocks leave no separators behind.
TEST(SessionModel, ContentTextSkipsBlankAndSilentBlocks) {
  ImageRef img{LocalFileImage{"/a.png"}, "image/png", 2048, std::nullopt};
  auto m =
      new_session_message("user", std::nullopt,
                          {TextBlock{"   ", std::nullopt}, ThinkingBlock{"deep", {}, false, {}, {}},
                           ImageBlock{img}, StepBlock{}});
  EXPECT_EQ(m.content, "[Image: image/png 2048]");
}

// json_byte_len must match the writer to the byte, so the corpus collects values that are hard to
// count: escaped quotes and control characters, multi-byte text, an infinite cost and integer
// extremes. A change to the writer's escaping or number format has to be made in the counter too.
TEST(SessionModel, ByteCounterAgreesWithWriterOverCorpus) {
  std::vector<SessionMessage> corpus;
  corpus.push_back(new_session_message("user", std::nullopt, {}));
  corpus.push_back(new_session_message(
      "assistant", -5,
      {TextBlock{"quote \" backslash \\ ctrl \x01 nl \n 日本 😀", JsonlRef{1, 2, ""}},
       providers::tool_call_block(providers::ToolVocabulary::Claude, "id", "Edit",
                                  json::Value{{"file_path", "a.rs"}}, FileRef{"a", "/b"}),
       StepBlock{StepPhase::Finish, 10, 0.25, "stop"},
       StepBlock{StepPhase::Start, {}, INFINITY, {}}}));
  ToolResultBlock r;
  r.set_images({ImageRef{LocalFileImage{"/i.png"}, "image/png", 1, "alt \x1f"}});
  // UINT64_MAX takes 20 digits; INT64_MIN below takes 19 and a sign, also 20 characters.
  r.duration_ms = UINT64_MAX;
  auto m = new_session_message("tool", INT64_MIN, {r});
  m.id = "id";
  m.turn_id = "t1";
  m.injected = true;
  m.meta = MessageUsage{"m", 1, 2, 3, 4, 5, 1.5, 6, "end"};
  corpus.push_back(m);
  for (const auto& msg : corpus) {
    const auto text = to_json_text(msg);
    EXPECT_EQ(json_byte_len(msg), text.size()) << text;
    EXPECT_TRUE(json::parse(text).has_value()) << text;
  }
}

// An offset of UINT64_MAX would not survive being read as a signed 64-bit number or as a double.
TEST(SessionModel, ReferencesReadBackAsWritten) {
  const std::vector<ContentRef> refs = {JsonlRef{UINT64_MAX, 7, ""},
                                        SqliteRef{"part", "1", "data", "/x"},
                                        FileRef{"a/b.json", ""}, SidecarRef{"o.txt"}};
  for (const auto& r : refs) {
    auto back = content_ref_from_json(*json::parse(to_json_text(r)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
  }
  ImageRef img{InlineImage{JsonlRef{1, 2, "/p"}}, "image/gif", 9, "a"};
  EXPECT_EQ(*image_ref_from_json(*json::parse(to_json_text(img))), img);
  // Refused in turn for a missing kind, an unknown kind, a negative offset and a missing relPath.
  // The answer is an empty optional, not a reference filled with defaults.
  for (const char* bad :
       {R"({"offset":1,"len":2,"pointer":""})", R"({"kind":"web","relPath":"x"})",
        R"({"kind":"jsonl","offset":-1,"len":2,"pointer":""})", R"({"kind":"sidecar"})"}) {
    EXPECT_FALSE(content_ref_from_json(*json::parse(bad)).has_value()) << bad;
  }
}

TEST(SessionModel, CompactTextKeepsEveryFormWholeThroughCopiesAndMoves) {
  // The texts lie on both sides of a length of 8, pair words with near misses (assistant and
  // assistan, a path with and without its final slash), and include an embedded NUL, bytes that
  // are not UTF-8 and a long run.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "1234567",
                                          "12345678",
                                          "assistant",
                                          "assistan",
                                          "tool",
                                          "/payload/output",
                                          "/payload/output/",
                                          std::string("a\0b", 3),
                                          "\xff\xfe\x01",
                                          std::string(2000, 'x')};
  for (const auto& text : texts) {
    const CompactText c(text);
    EXPECT_EQ(c.view(), text);
    EXPECT_EQ(c.size(), text.size());
    EXPECT_EQ(c.empty(), text.empty());
    CompactText copy = c;
    EXPECT_EQ(copy, c);
    CompactText moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty
    // Starts with 40 characters, so the assignment has to replace contents already there. The
    // self-assignment after it must not drop the text it is about to copy.
    CompactText over(std::string(40, 'y'));
    over = c;
    EXPECT_EQ(over.view(), text);
    over = over;
    EXPECT_EQ(over.view(), text);
    over = CompactText("z");
    EXPECT_EQ(over, "z");
    // Written as the string it holds, whichever form holds it.
    ToolResultBlock r;
    r.preview = c;
    // The bytes ff fe 01 are not valid UTF-8, so their JSON form is not compared with the input.
    if (core::is_valid_utf8(text)) {
      EXPECT_NE(to_json_text(MessageBlock(r)).find(json::dump_compact(json::Value(text))),
                std::string::npos)
          << text;
    }
  }
}

// Setting a member and clearing it again must leave a block equal to one that never had it, both
// in comparison and in JSON.
TEST(SessionModel, SeldomMembersAbsentOrEmptiedReadTheSame) {
  ToolCallBlock plain;
  plain.id = "c";
  ToolCallBlock emptied = plain;
  emptied.set_diff(DiffSummary{});
  emptied.set_detail("d");
  emptied.set_diff(std::nullopt);
  emptied.set_detail(std::nullopt);
  EXPECT_EQ(plain, emptied);
  EXPECT_EQ(to_json_text(MessageBlock(plain)), to_json_text(MessageBlock(emptied)));

  // A copy holds its own record.
  ToolCallBlock with = plain;
  with.set_server("srv");
  ToolCallBlock copy = with;
  // If the two blocks shared one record, this write would change with.server() as well.
  copy.edit_extras().server = "other";
  EXPECT_EQ(with.server(), "srv");
  EXPECT_NE(with, copy);

  ToolResultBlock result;
  ToolResultBlock result_emptied;
  result_emptied.set_saved_path("/p");
  result_emptied.set_saved_path(std::nullopt);
  result_emptied.set_images({});
  EXPECT_EQ(result, result_emptied);
  EXPECT_EQ(to_json_text(MessageBlock(result)), to_json_text(MessageBlock(result_emptied)));
}

// The list's answer as it was made before it was written in one pass: each session written,
// read back into a value, and the array of them written by the compact writer.
std::string list_through_values(const std::vector<SessionMeta>& list) {
  json::Value out = json::Value::array();
  for (const auto& meta : list) {
    out.push_back(to_json(meta));
  }
  return json::dump_compact(out);
}

TEST(SessionListAnswer, SameBytesAsThroughValuesOverSeveralToolsAndAwkwardTexts) {
  testing::ReadersHome h;
  fs::create_directories(h.home / ".copilot" / "session-state");
  fs::copy(testing::fixture_dir() / "copilot", h.home / ".copilot" / "session-state",
           fs::copy_options::recursive);
  fs::create_directories(h.home / ".grok" / "sessions");
  fs::copy(testing::fixture_dir() / "grok/sessions", h.home / ".grok" / "sessions",
           fs::copy_options::recursive);
  // A COPILOT_HOME from the outer environment could point the reader away from the fixtures.
  tallowby::testing::ScopedEnv no_copilot_home{"COPILOT_HOME", std::nullopt};
  auto list = h.registry.list_sessions_refresh();
  std::set<std::string> tools;
  for (const auto& m : list) {
    tools.insert(m.provider_id);
  }
  // Guards the comparison below, which would prove little over a home that lists few tools.
  EXPECT_GE(tools.size(), 4u) << "fixture home lists too few tools";

  list.push_back(SessionMeta{.provider_id = "codex", .session_id = "bare"});
  // project_dir is set but empty, unlike the absent members of the bare entry above, and both
  // routes must treat the two alike.
  list.push_back(SessionMeta{
      .provider_id = "claude",
      .session_id = "s\"q\\b",
      .title = "tab\there\nline\r\b\f\x01\x1f\x7f end",
      .summary = "会话 ✓ 🦘 ü",
      .project_dir = "",
      .created_at = -1,
      .last_active_at = std::numeric_limits<std::int64_t>::max(),
      .source_path = "/w/a b/\"c\".jsonl",
      .resume_command = "tool --resume 'x'"});
  // The quote comes after 5000 plain characters and before 40 more, so an escape falls deep inside
  // a long run.
  list.push_back(SessionMeta{.provider_id = "gemini",
                             .session_id = std::string(5000, 'a') + "\"" + std::string(40, 'b'),
                             .created_at = 0});
  const auto text = to_json_text(list);
  EXPECT_EQ(text, list_through_values(list));
  EXPECT_EQ(to_json_text(std::vector<SessionMeta>{}), "[]");
}

TEST(SessionListAnswer, IllFormedUtf8IsWrittenAsReplacementSoTheAnswerReadsBack) {
  // A file name is bytes: a path that is not UTF-8 must not break the whole list.
  const std::vector<SessionMeta> list{
      {.provider_id = "codex", .session_id = "x", .source_path = "/h/bad\xff\xfename.jsonl"},
      {.provider_id = "codex", .session_id = "y", .title = "cut \xe4\xbc"}};
  const auto text = to_json_text(list);
  const auto read = json::parse(text);
  ASSERT_TRUE(read) << text;
  // The bytes ff and fe each become one replacement character, ef bf bd.
  EXPECT_EQ((*read)[0]["sourcePath"], "/h/bad\xef\xbf\xbd\xef\xbf\xbdname.jsonl");
  // The title ends in the first two bytes of a three-byte character. How many replacements that
  // gives is left open, so just the part before it is checked.
  EXPECT_EQ((*read)[1]["title"].get<std::string>().substr(0, 4), "cut ");
  // Replacement happened on the first write, so reading and writing again must change nothing.
  EXPECT_EQ(text, json::dump_compact(*read));
}

}  // namespace
}  // namespace tallowby::session_manager
