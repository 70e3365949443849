/*
 * Checks the helpers that session readers share for turning raw records into display blocks and
 * for scanning session files. Pure functions are driven by tables of inputs and wanted results,
 * while the file helpers work on files written to a temporary folder. The scan cache tests count
 * parser calls over several passes with the same ScanCache, so each pass relies on what the
 * earlier ones left behind, and their steps cannot be reordered freely.
 */
#include "session_manager/providers/blocks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include "core/scoped_temp_home.hpp"
#include "session_fixture.hpp"
#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers {
namespace {

TEST(ReaderBlocks, TextPreviewTable) {
  // Thirteen lines of two characters, 26 in all: one line over the limit of twelve.
  std::string thirteen;
  for (int i = 0; i < 13; ++i) {
    thirteen += "x\n";
  }
  struct Case {
    std::string text;
    std::size_t lines, chars;
    // In order: the text kept, the characters and the lines of the whole input, and whether
    // something was cut.
    TextPreview want;
  };
  // Twelve lines of one x joined by eleven newlines make the 23 characters kept. In the fourth
  // case the thirteenth line is empty, so losing it does not count as a cut. The last case counts
  // characters, not bytes: 11, although both accented letters take two bytes.
  const std::vector<Case> cases = {
      {"", 12, 1200, {"", 0, 0, false}},
      {"a\nb\n", 12, 1200, {"a\nb", 4, 2, false}},
      {thirteen, 12, 1200, {thirteen.substr(0, 23), 26, 13, true}},
      {thirteen.substr(0, 24) + "\n", 12, 1200, {thirteen.substr(0, 23), 25, 13, false}},
      {std::string(1201, 'a'), 12, 1200, {std::string(1200, 'a'), 1201, 1, true}},
      {std::string(1200, 'a'), 12, 1200, {std::string(1200, 'a'), 1200, 1, false}},
      {"héllo wörld", kNoLineLimit, 4, {"héll", 11, 1, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_preview(c.text, c.lines, c.chars), c.want) << c.text;
  }
}

TEST(ReaderBlocks, ToolKindPerVocabulary) {
  using V = ToolVocabulary;
  using K = ToolKind;
  struct Case {
    V vocab;
    std::string name;
    ToolClass want;
  };
  // Case matters for Claude but not in the same way for Generic, and one name can mean different
  // things per vocabulary. An mcp name needs both a server and a tool part in the name itself:
  // mcp__github and mcp____tool fall back to Other.
  const std::vector<Case> cases = {
      {V::Claude, "Bash", {K::Shell, {}}},
      {V::Claude, "bash", {K::Other, {}}},
      {V::Generic, "Bash", {K::Shell, {}}},
      {V::Generic, "WebSearch", {K::Web, {}}},
      {V::Generic, "list_files", {K::Other, {}}},
      {V::Generic, "read_file", {K::Read, {}}},
      {V::Codex, "web.run", {K::Web, {}}},
      {V::Codex, "McpToolCall", {K::Mcp, {}}},
      {V::Pi, "mcp__github__create_issue", {K::Mcp, "github"}},
      {V::Claude, "mcp__github", {K::Other, {}}},
      {V::Claude, "mcp____tool", {K::Other, {}}},
      {V::OpenCode, "ast_grep_search", {K::Search, {}}},
      {V::OpenCode, "context7_resolve", {K::Mcp, "context7"}},
      {V::Gemini, "srv/tool", {K::Mcp, "srv"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_tool_kind(c.vocab, c.name), c.want) << c.name;
  }
  // The third argument decides here: the name x says nothing, and a server is taken even though
  // the tool part after it is empty.
  EXPECT_EQ(classify_tool_kind(V::Claude, "x", "mcp__srv__"), (ToolClass{K::Mcp, "srv"}));
}

TEST(ReaderBlocks, Truncation) {
  // Blanks are trimmed before counting, so five characters remain and a limit of 5 cuts nothing.
  // The dots come on top of the limit.
  EXPECT_EQ(truncate_chars("  héllo ", 3), "hél...");
  EXPECT_EQ(truncate_chars("  héllo ", 5), "héllo");
  // The blank text part leaves no empty line behind, and a tool call is reduced to its name in
  // brackets.
  EXPECT_EQ(
      json_content_text(*json::parse(
          R"([{"type":"text","text":"hello"},{"type":"text","text":"  "},{"type":"tool_use","name":"Read"}])")),
      "hello\n[Tool: Read]");
}

TEST(ReaderBlocks, HeadTailWindowDropsThePartialFirstLine) {
  tallowby::testing::TempDir dir;
  const auto exact = dir.path() / "exact";
  // 16384 bytes exactly: read from the start, nothing skipped.
  std::string text = "first\n" + std::string(16384 - 6 - 6, 'x') + "\nlast\n";
  // 6 bytes of first, 16372 of x and 6 around last add up to the window size. The next check fails
  // to mean anything if this sum drifts.
  ASSERT_EQ(text.size(), 16384u);
  testing::write_text(exact, text);
  auto ht = read_head_tail_lines(exact, 1, 8);
  ASSERT_TRUE(ht.has_value());
  EXPECT_EQ(ht->head, std::vector<std::string>{"first"});
  // The file fits the window, so the same first line appears in the head and in the tail.
  EXPECT_EQ(ht->tail.front(), "first");

  // Longer: the window's first line is dropped even when the window begins at a line start.
  const auto longer = dir.path() / "longer";
  // Two more bytes push the window's start exactly onto the line first. That line is whole but
  // dropped all the same, which leaves the x line and last.
  testing::write_text(longer, "0\n" + text);
  ht = read_head_tail_lines(longer, 1, 8);
  ASSERT_TRUE(ht.has_value());
  EXPECT_EQ(ht->tail.size(), 2u);
  EXPECT_EQ(ht->tail.back(), "last");
}

TEST(ReaderBlocks, ScanCacheReparsesOnlyChangedFiles) {
  tallowby::testing::TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  testing::write_text(a, "1");
  testing::write_text(b, "not a session");
  ScanCache cache;
  int parses = 0;
  // Counts its calls, and answers for b with an empty optional: no error, but no session either.
  SessionFileParser parse = [&](const Path& p) -> Result<std::optional<SessionMeta>> {
    ++parses;
    if (p == b) {
      return std::optional<SessionMeta>{};
    }
    return std::optional<SessionMeta>(SessionMeta{"x", testing::read_text(p)});
  };
  bool incomplete = false;
  EXPECT_EQ(scan_files_cached(cache, {a, b, dir.path() / "gone"}, incomplete, parse).size(), 1u);
  // The missing file never reaches the parser; it only sets the incomplete flag.
  EXPECT_EQ(parses, 2);
  EXPECT_TRUE(incomplete);  // the missing candidate
  // Reset by hand, so that the next check speaks of the next pass alone.
  incomplete = false;
  scan_files_cached(cache, {a, b}, incomplete, parse);
  // Still 2: the answer that b is no session is cached too, so such files are not parsed again on
  // each scan.
  EXPECT_EQ(parses, 2);
  EXPECT_FALSE(incomplete);
  // One byte longer than before, so the change can be seen even if both writes get the same
  // timestamp.
  testing::write_text(a, "22");
  auto out = scan_files_cached(cache, {a, b}, incomplete, parse);
  EXPECT_EQ(parses, 3);
  EXPECT_EQ(out.at(0).session_id, "22");
}

// Many files (the workers take them in groups): each pass answers what is on disk now, in
// candidate order, and parses only what changed since the last pass.
TEST(ReaderBlocks, ScanCacheFollowsChangesAcrossManyFiles) {
  tallowby::testing::TempDir dir;
  std::vector<Path> files;
  for (int i = 0; i < 100; ++i) {
    files.push_back(dir.path() / ("f" + std::to_string(i)));
    testing::write_text(files.back(), "v" + std::to_string(i));
  }
  ScanCache cache;
  std::map<std::string, int> parses;
  std::mutex parses_mutex;  // the parser runs on several workers at once
  SessionFileParser parse = [&](const Path& p) -> Result<std::optional<SessionMeta>> {
    {
      std::lock_guard lock(parses_mutex);
      ++parses[p.filename().string()];
    }
    return std::optional<SessionMeta>(SessionMeta{"x", testing::read_text(p)});
  };
  // The parser puts the file's text into session_id, so comparing these lists compares contents
  // and order in one go.
  const auto ids = [](const std::vector<SessionMeta>& out) {
    std::vector<std::string> v;
    for (const auto& m : out) {
      v.push_back(m.session_id);
    }
    return v;
  };
  bool incomplete = false;
  auto expected = ids(scan_files_cached(cache, files, incomplete, parse));
  ASSERT_EQ(expected.size(), 100u);
  EXPECT_EQ(expected.front(), "v0");
  EXPECT_EQ(expected.back(), "v99");
  parses.clear();
  EXPECT_EQ(ids(scan_files_cached(cache, files, incomplete, parse)), expected);
  EXPECT_TRUE(parses.empty());
  EXPECT_FALSE(incomplete);

  // Same length, new bytes and a later time; grown; removed; added; touched only.
  const auto later = [](const Path& p) {
    namespace fs = std::filesystem;
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(10));
  };
  // As long as the old v5, so the size gives nothing away; the time set ten seconds ahead does.
  testing::write_text(files[5], "w5");
  later(files[5]);
  testing::write_text(files[70], "grown70");
  std::filesystem::remove(files[40]);
  // Taken off the list as well as the disk, so the removed file does not mark the pass as
  // incomplete.
  files.erase(files.begin() + 40);
  files.push_back(dir.path() / "f100");
  testing::write_text(files.back(), "v100");
  later(files[6]);
  // Indexes 5 and 70 are set before the erase at 40, after which f70 stands at 69. The same edits
  // were made to files in the same order.
  expected[5] = "w5";
  expected[70] = "grown70";
  expected.erase(expected.begin() + 40);
  expected.push_back("v100");
  EXPECT_EQ(ids(scan_files_cached(cache, files, incomplete, parse)), expected);
  // f6 was only touched: it is parsed again, since its time changed, but its answer stays the
  // same.
  EXPECT_EQ(parses, (std::map<std::string, int>{{"f5", 1}, {"f6", 1}, {"f70", 1}, {"f100", 1}}));
  EXPECT_FALSE(incomplete);

  // A file left out of a pass is evicted: listed again, it is parsed again, once.
  parses.clear();
  auto without = files;
  without.erase(without.begin() + 2);
  scan_files_cached(cache, without, incomplete, parse);
  EXPECT_TRUE(parses.empty());
  // The first pass parses f2 anew and the second takes it from the cache, which gives a total of
  // one.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(ids(scan_files_cached(cache, files, incomplete, parse)), expected);
  }
  EXPECT_EQ(parses, (std::map<std::string, int>{{"f2", 1}}));

  // A path listed twice answers twice, and stays cached; a folder is no file.
  parses.clear();
  // The folder gives no entry but sets the incomplete flag, which is why the loop clears it after
  // each pass.
  const std::vector<Path> twice{files[1], files[1], dir.path()};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(ids(scan_files_cached(cache, twice, incomplete, parse)),
              (std::vector<std::string>{"v1", "v1"}));
    EXPECT_TRUE(incomplete);
    incomplete = false;
  }
  EXPECT_TRUE(parses.empty());
}

TEST(ReaderBlocks, ToolResultDraftsKeepReferencesOnlyWhenCut) {
  auto draft = new_tool_result("c1", ToolResultStatus::Success);
  // Ten lines fit into twelve, so the preview is the whole text and the reference to the full text
  // is dropped from the finished block.
  draft.preview = text_preview("1\n2\n3\n4\n5\n6\n7\n8\n9\n10", 12, 1200);
  draft.full = JsonlRef{0, 10, "/x"};
  draft.exit_code = 2;
  auto b = std::get<ToolResultBlock>(finish_tool_block(draft));
  EXPECT_FALSE(b.full.has_value());
  EXPECT_EQ(b.exit_code, 2);
  // Now 1300 characters exceed 1200. The draft still has its reference, as finishing the first
  // block did not use it up.
  draft.preview = text_preview(std::string(1300, 'x'), 12, 1200);
  EXPECT_TRUE(std::get<ToolResultBlock>(finish_tool_block(draft)).full.has_value());

  PreparedToolOutput out{text_preview("ok", 12, 1200), JsonlRef{}, 0, ToolResultStatus::Success,
                         250};
  auto from_output =
      std::get<ToolResultBlock>(finish_tool_block(tool_result_from_output(out, "c3")));
  EXPECT_EQ(from_output.call_id, "c3");
  EXPECT_EQ(from_output.duration_ms, 250u);
  EXPECT_EQ(from_output.exit_code, 0);
  EXPECT_FALSE(from_output.full.has_value());

  const auto empty = new_tool_result("c2", ToolResultStatus::Pending);
  EXPECT_EQ(empty.preview, (TextPreview{"", 0, 0, false}));

  // Blank thinking text is treated as redacted and emptied, while the summary and the duration are
  // kept.
  auto t = std::get<ThinkingBlock>(thinking_block("  \n", JsonlRef{}, "plan", 1500));
  EXPECT_TRUE(t.redacted);
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.summary, "plan");
  EXPECT_EQ(t.duration_ms, 1500u);
}

TEST(ReaderBlocks, ImageReferencesFromUrlsAndPaths) {
  tallowby::testing::TempDir dir;
  const auto jpg = dir.path() / "shot.JPG";
  testing::write_text(jpg, "12345");
  const auto from_path = image_ref_from_path(jpg.string());
  // The media type comes from the extension whatever its case. For the missing files below it
  // still works, and the size is 0.
  EXPECT_EQ(from_path.media_type, "image/jpeg");
  EXPECT_EQ(from_path.size, 5u);
  EXPECT_EQ(image_ref_from_path("/missing/x.svg").media_type, "image/svg+xml");
  EXPECT_EQ(image_ref_from_path("/missing/x").size, 0u);

  auto inline_img = image_ref_from_url("data:;base64,AAAA", "/u", 10, 20);
  ASSERT_TRUE(inline_img.has_value());
  // A data URL that names no type is taken as PNG.
  EXPECT_EQ(inline_img->media_type, "image/png");
  // Four base64 characters stand for three bytes.
  EXPECT_EQ(inline_img->size, 3u);
  EXPECT_EQ(inline_img->source, (ImageSource{InlineImage{JsonlRef{10, 20, "/u"}}}));
  EXPECT_EQ(image_ref_from_url("data:image/webp;base64,AAAAAAAA", "", 0, 0)->media_type,
            "image/webp");
  // Without a comma there is no data part, so the URL is refused.
  EXPECT_FALSE(image_ref_from_url("data:image/png;base64", "", 0, 0).has_value());
  EXPECT_FALSE(image_ref_from_url("https://example.com/a.png", "", 0, 0).has_value());
  EXPECT_EQ(image_ref_from_url("file://" + jpg.string(), "", 0, 0)->size, 5u);
  EXPECT_EQ(image_ref_from_url(jpg.string(), "", 0, 0)->size, 5u);
}

TEST(ReaderBlocks, ShellTextsAndSmallKinds) {
  // Escapes are resolved as in JSON, but the backslash before a single quote, which JSON does not
  // allow, is accepted too. Doubled outer quotes are both removed, and bare text passes unchanged.
  const std::vector<std::pair<std::string, std::string>> unquote = {
      {R"("a\nb")", "a\nb"},
      {R"("it\'s")", "it's"},
      {R"(""plain"")", "plain"},
      {"bare", "bare"},
  };
  for (const auto& [in, want] : unquote) {
    EXPECT_EQ(unquote_shell_text(in), want) << in;
  }
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string opened again.
  EXPECT_EQ(shell_single_quote("it's"), R"('it'\''s')");
  // A blank command is refused for being blank on any platform, so this check comes before the one
  // for macOS. The next expectation holds only where the tests do not run on macOS.
  EXPECT_EQ(terminal_resume_refusal("  "), "Resume command is empty");
  EXPECT_EQ(terminal_resume_refusal("copilot --resume=x"),
            "Terminal resume is only supported on macOS");
  EXPECT_EQ(codex_command_action_kind("list_files"), ToolKind::Search);
  EXPECT_EQ(codex_command_action_kind("read"), ToolKind::Read);
  // An unknown action gives nullopt and not Other, so the caller can choose its own fallback.
  EXPECT_EQ(codex_command_action_kind("write"), std::nullopt);
}

TEST(ReaderBlocks, KeyedJsonFiles) {
  tallowby::testing::TempDir dir;
  const auto base = dir.path() / "storage";
  testing::write_text(base / "message" / "ses_1" / "msg_2.json", R"({"id":"msg_2"})");
  // The trailing comma makes this invalid JSON, which must give no entry instead of an error.
  testing::write_text(base / "bad.json", R"({"a":1,})");
  testing::write_text(dir.path() / "outside.json", "{}");
  auto keyed = read_keyed_json_file(base, base / "message" / "ses_1" / "msg_2.json");
  ASSERT_TRUE(keyed.has_value());
  // The key is the path relative to the base, with forward slashes and the extension kept.
  EXPECT_EQ(keyed->first, "message/ses_1/msg_2.json");
  EXPECT_EQ(keyed->second, *json::parse(R"({"id":"msg_2"})"));
  EXPECT_EQ(read_keyed_json_file(base / "", base / "bad.json"), std::nullopt);
  EXPECT_EQ(read_keyed_json_file(base, dir.path() / "outside.json"), std::nullopt);
  EXPECT_EQ(read_keyed_json_file(base, base / "missing.json"), std::nullopt);
  // Joining an empty name adds a trailing separator to the base; the key must not change or gain a
  // leading slash from it.
  EXPECT_EQ(read_keyed_json_file(base / "", base / "message" / "ses_1" / "msg_2.json")->first,
            "message/ses_1/msg_2.json");
}

TEST(ReaderBlocks, SmallScanHelpers) {
  // The last segment is wanted, with slash and backslash both as separators and trailing ones
  // ignored. A bare root or blank text has none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> segments = {
      {R"(C:\Users\me\proj\)", "proj"},
      {"/home/me/app//", "app"},
      {"/", std::nullopt},
      {"  ", std::nullopt},
      {"name", "name"},
  };
  for (const auto& [in, want] : segments) {
    EXPECT_EQ(split_path_segments(in), want) << in;
  }
  // The plain string, the empty text and the object without text are skipped without leaving gaps,
  // and the rest is joined by a blank line.
  EXPECT_EQ(join_array_texts(*json::parse(R"({"p":[{"text":"a"},"x",{"text":""},{"t":1},)"
                                          R"({"text":"b"}]})"),
                             "p"),
            "a\n\nb");
  EXPECT_EQ(join_array_texts(*json::parse(R"({"p":"a"})"), "p"), "");
  EXPECT_EQ(json_time_span_ms(*json::parse(R"({"time":{"start":100,"end":250}})")), 150);
  // An end before the start gives no span instead of a negative one; the next line shows that a
  // start written as 1.0 is not accepted as an integer.
  EXPECT_EQ(json_time_span_ms(*json::parse(R"({"time":{"start":100,"end":50}})")), std::nullopt);
  EXPECT_EQ(json_time_span_ms(*json::parse(R"({"time":{"start":1.0,"end":5}})")), std::nullopt);

  tallowby::testing::TempDir dir;
  testing::write_text(dir.path() / "f", "x");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  bool incomplete = false;
  EXPECT_FALSE(is_dir_for_scan(incomplete, dir.path() / "missing"));
  EXPECT_FALSE(is_dir_for_scan(incomplete, dir.path() / "f"));
  // Symlinks are followed, so a link to a folder counts as a folder.
  EXPECT_TRUE(is_dir_for_scan(incomplete, dir.path() / "link"));
  // Neither a missing path nor a plain file marks the scan as incomplete: both are definite
  // answers, not read failures.
  EXPECT_FALSE(incomplete);
  EXPECT_FALSE(is_dir_for_scan(incomplete, dir.path() / "f" / "below"));
  EXPECT_FALSE(incomplete);  // a file in the way reads as missing
}

}  // namespace
}  // namespace tallowby::session_manager::providers
