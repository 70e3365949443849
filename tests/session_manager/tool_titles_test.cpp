/*
 * Tables of inputs and expected results fix how a tool call is turned into display text: a
 * one-line title, an optional detail, line statistics for edits and a preview of a JSON value.
 * Rows are plain data, and a failing one prints its input so that it can be found. Further tests
 * cover the kind of a shell command, arguments that arrive as JSON text and the numbering of
 * turns. The tests share no state, so rows can be added without regard to order.
 */
#include "session_manager/providers/tool_titles.hpp"

#include <gtest/gtest.h>

#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "json_text.hpp"

namespace tallowby::session_manager::providers {
namespace {

// The limit is 200 characters with the ellipsis added on top, and it counts characters, not bytes:
// 199 letters and é are kept whole before the mark. Dropped lines also earn the mark, but only if
// they hold text, so "a\n   " stays "a".
TEST(ToolTitles, OneLineTitle) {
  const std::string l200(200, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {l200 + "y", l200 + "…"},
      {l200, l200},
      {"a\n\nword", "a…"},
      {"a\n   ", "a"},
      {"  first  \r\nsecond", "first…"},
      {"   ", ""},
      {std::string(199, 'x') + "é€", std::string(199, 'x') + "é…"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(one_line_title(in), want) << in;
  }
}

TEST(ToolTitles, TitleAndDetailByKind) {
  using K = ToolKind;
  using Detail = std::optional<std::string>;
  struct Case {
    K kind;
    std::string raw;
    // The title joins server and tool with a dot. A server prefix is removed from the raw name in
    // both spellings, mcp__github__ and github_, but a name equal to the server is kept. With no
    // server the part before the dot is empty.
    Detail server;
    std::string input;
    std::string title;
    // Empty when there is nothing to add. In the Other row the number and the blank string are
    // passed over and "value" is taken.
    Detail detail;
  };
  const std::vector<Case> cases = {
      // shell: the first key holding a string decides, even when blank
      {K::Shell, "Bash", {}, R"({"command":"","cmd":"ls"})", "", {}},
      {K::Shell,
       "Bash",
       {},
       R"({"cmd":"make\nall","description":"Build it"})",
       "make…",
       "Build it"},
      {K::Shell, "Bash", {}, R"({"command":7,"script":"run.sh"})", "run.sh", {}},
      // read ranges
      {K::Read, "Read", {}, R"({"file_path":"a.rs","offset":10,"limit":5})", "a.rs", ":10-14"},
      {K::Read, "Read", {}, R"({"path":"a.rs","limit":"20"})", "a.rs", ":1-20"},
      {K::Read, "Read", {}, R"({"path":"a.rs","offset":10,"limit":0})", "a.rs", {}},
      {K::Read, "Read", {}, R"({"path":"a.rs","start_line":"+3"})", "a.rs", ":3"},
      {K::Read, "Read", {}, R"({"path":"a.rs","offset":-1,"start_line":4})", "a.rs", ":4"},
      {K::Read, "Read", {}, R"({"path":"a.rs","offset":"+","limit":2.0})", "a.rs", {}},
      {K::Read, "read_many", {}, R"({"paths":["a","b",3]})", "a, b", {}},
      // search
      {K::Search, "Grep", {}, R"({"pattern":"TODO"})", "TODO", {}},
      {K::Search, "Grep", {}, R"({"pattern":"TODO","path":"src"})", "TODO in src", {}},
      {K::Search, "ls", {}, R"({"dir_path":"src"})", "src", {}},
      // edit and write
      {K::Edit, "Edit", {}, R"({"filePath":"x.cpp","old_string":"a"})", "x.cpp", {}},
      {K::Write, "Write", {}, R"({"absolute_path":" ","file":"y"})", "", {}},
      // web
      {K::Web, "fetch", {}, R"({"urls":["u1",1,"u2"],"queries":["q"]})", "u1, u2, q", {}},
      {K::Web, "fetch", {}, R"({"urls":[],"query":"weather"})", "weather", {}},
      // mcp
      {K::Mcp, "mcp__github__create_issue", "github", R"({"n":1,"title":"Bug"})",
       "github.create_issue", "Bug"},
      {K::Mcp, "github_create_issue", "github", "{}", "github.create_issue", {}},
      {K::Mcp, "github", "github", "{}", "github.github", {}},
      {K::Mcp, "McpToolCall", {}, "{}", ".McpToolCall", {}},
      // agent, ask, todo, other
      {K::Agent, "Task", {}, R"({"prompt":"Look","subagent_type":"explore"})", "Look", "explore"},
      {K::Ask, "Ask", {}, R"({"questions":[{"question":"Which?"}],"prompt":"p"})", "Which?", {}},
      {K::Ask, "Ask", {}, R"({"questions":["Plain?"]})", "Plain?", {}},
      {K::Ask, "Ask", {}, R"({"questions":[3],"question":"Fallback?"})", "Fallback?", {}},
      {K::Todo, "TodoWrite", {}, R"({"todos":[{},{},{}]})", "3 项", {}},
      {K::Todo, "TodoWrite", {}, R"({"todos":"x"})", "", {}},
      {K::Other, "custom\ntool", {}, R"({"n":1,"s":" ","t":"value"})", "custom…", "value"},
  };
  for (const auto& c : cases) {
    auto [title, detail] = tool_title_and_detail(c.kind, c.raw, c.server, parse_json(c.input));
    EXPECT_EQ(title, c.title) << c.raw << " " << c.input;
    EXPECT_EQ(detail, c.detail) << c.raw << " " << c.input;
  }
}

TEST(ToolTitles, EditStatistics) {
  using K = ToolKind;
  struct Case {
    K kind;
    std::string input;
    std::optional<DiffSummary> want;
  };
  // Edits count whole texts, not their difference. In the first row, 3 and 1 new lines make 4
  // added, 2 and 1 old lines make 3 removed, and the entry without new text is left out. An empty
  // edits list still gives a summary of zeros, while a missing path or a missing side gives none.
  const std::vector<Case> cases = {
      {K::Edit,
       R"({"path":"a","edits":[{"old_string":"1\n2","new_string":"1\n2\n3"},)"
       R"({"oldText":"x","newText":"y"},{"old_string":"only old"}]})",
       single_file_diff("a", DiffOp::Update, 4, 3)},
      {K::Edit, R"({"path":"a","edits":[]})", single_file_diff("a", DiffOp::Update, 0, 0)},
      {K::Edit, R"({"path":"a","old_str":"x\r\ny\r\n","new_str":""})",
       single_file_diff("a", DiffOp::Update, 0, 2)},
      {K::Edit, R"({"path":"a","old_str":"x"})", std::nullopt},
      {K::Edit, R"({"old_string":"x","new_string":"y"})", std::nullopt},
      {K::Write, R"({"file_path":"b","content":"one\ntwo\n"})",
       single_file_diff("b", DiffOp::Add, 2, 0)},
      {K::Write, R"({"file_path":"b"})", std::nullopt},
      {K::Shell, R"({"file_path":"b","content":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_diff_stats(c.kind, parse_json(c.input)), c.want) << c.input;
  }
  // The tool-call builder carries the statistics and the input preview.
  const auto b = std::get<ToolCallBlock>(tool_call_block(
      ToolVocabulary::Claude, "c1", "Write", parse_json(R"({"file_path":"b","content":"x"})"), {}));
  // The content "x" has no line break at its end and still counts as one added line.
  EXPECT_EQ(b.diff(), single_file_diff("b", DiffOp::Add, 1, 0));
  EXPECT_EQ(b.title, "b");
}

TEST(ToolTitles, LineCountsAndDiffs) {
  EXPECT_EQ(count_text_lines(""), 0u);
  EXPECT_EQ(count_text_lines("a"), 1u);
  // A final line break ends the last line and does not start another.
  EXPECT_EQ(count_text_lines("a\r\nb\r\n"), 2u);
  EXPECT_EQ(count_text_lines("\n\n"), 2u);
  // Pairs are added lines first, then removed. The --- and +++ file headers are not counted, which
  // leaves 2 and 1.
  EXPECT_EQ(count_diff_lines("--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n-old\n+new\n+more\n\n"),
            (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  EXPECT_EQ(line_change_counts("a\nb\nc", "a\nb\nc"), (std::pair<std::uint32_t, std::uint32_t>{}));
  // Only the middle differs once the equal first and last lines are set aside; a replaced line
  // counts once on each side.
  EXPECT_EQ(line_change_counts("a\nb\nc", "a\nx\nc"),
            (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  // Prefix and suffix never overlap: "a" against "a\na" keeps one added line.
  EXPECT_EQ(line_change_counts("a", "a\na"), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  EXPECT_EQ(files_title({}), "");
  EXPECT_EQ(files_title({"a.rs"}), "a.rs");
  // The number covers all the files, including the one named.
  EXPECT_EQ(files_title({"a.rs", "b.rs", "c.rs"}), "a.rs 等 3 个文件");
}

// The first word decides, without its folder path, and it must match as a whole: git grep is
// judged by git, and finder is no search. The wide blank U+3000 also separates words.
TEST(ToolTitles, ShellClassificationAndArguments) {
  const std::vector<std::pair<std::string, ToolKind>> shell = {
      {"/usr/bin/rg -n foo", ToolKind::Search},
      {"  ls\u3000-la", ToolKind::Search},
      {"git grep foo", ToolKind::Shell},
      {"", ToolKind::Shell},
      {"finder", ToolKind::Shell},
  };
  for (const auto& [cmd, want] : shell) {
    EXPECT_EQ(classify_shell_command(cmd), want) << cmd;
  }
  EXPECT_EQ(parse_json_arguments(json::Value(R"({"a":1})")), parse_json(R"({"a":1})"));
  // The text 42 is valid JSON, yet it stays a string; text holding an object is unpacked, and
  // broken text comes back as it was.
  EXPECT_EQ(parse_json_arguments(json::Value("42")), json::Value("42"));
  EXPECT_EQ(parse_json_arguments(json::Value(42)), json::Value(42));
  EXPECT_EQ(parse_json_arguments(json::Value("{bad")), json::Value("{bad"));
}

TEST(ToolTitles, JsonValuePreview) {
  EXPECT_EQ(json_value_preview(json::Value()).text, "");
  // A string is shown as it is, without quotes or escapes; other values are shown as compact JSON.
  EXPECT_EQ(json_value_preview(json::Value("a\nb")).text, "a\nb");
  EXPECT_EQ(json_value_preview(parse_json(R"({"k":[1,2]})")).text, R"({"k":[1,2]})");
  const auto long_preview = json_value_preview(json::Value(std::string(401, 'z')));
  EXPECT_TRUE(long_preview.truncated);
  // Reports the length before the cut, so the reader can be told how much is left out.
  EXPECT_EQ(long_preview.total_len, 401u);
}

TEST(ToolTitles, TurnNumbering) {
  auto msg = [](std::string role, std::string text, bool injected = false) {
    std::vector<MessageBlock> blocks;
    if (!text.empty()) {
      blocks.push_back(TextBlock{std::move(text), std::nullopt});
    }
    auto m = new_session_message(std::move(role), std::nullopt, std::move(blocks));
    m.injected = injected;
    return m;
  };
  std::vector<SessionMessage> ms = {msg("assistant", "hi"), msg("user", "q1"),
                                    msg("assistant", "a1"), msg("user", "note", true),
                                    msg("user", "q2"),      msg("user", "   ")};
  ms.push_back(msg("assistant", "kept"));
  ms.back().turn_id = "given";
  // Messages before the first question get t0. The injected note and the blank user message open
  // no turn, so they stay in t1 and t2, and an id already present is left alone.
  count_user_turns(ms);
  std::vector<std::string> ids;
  for (const auto& m : ms) {
    // Reading the id without a check relies on the numbering having filled it in for each message.
    ids.push_back(*m.turn_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"t0", "t1", "t1", "t1", "t2", "t2", "given"}));
}

}  // namespace
}  // namespace tallowby::session_manager::providers
