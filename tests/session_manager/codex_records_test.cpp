// The strict rollout records and the small Codex rules, as tables of cases.

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "session_fixture.hpp"
#include "session_manager/providers/codex/loader.hpp"
#include "session_manager/providers/codex/patterns.hpp"
#include "session_manager/providers/codex/records.hpp"
#include "tools/codex/history/rollout.hpp"
#include "tools/codex/history/state_db.hpp"

namespace tallowby::session_manager::providers::codex {
namespace {

// Reduces a parse to yes or no, so that one table can mix payload types through plain function
// pointers. The arena ends with the call, which is fine because no parsed string leaves it.
template <class P>
bool readable(std::string_view line) {
  LineArena arena;
  return parse_rollout_line<P>(line, arena).has_value();
}

// One unsuitable value makes the whole line unreadable instead of leaving a single field empty.
// The table marks where that strictness begins and ends for each payload type.
TEST(CodexRecords, ReadingRules) {
  struct Case {
    const char* what;
    // An instance of readable, which fixes the payload type. The "type" text inside a line does
    // not choose it, and most lines here leave it out.
    bool (*parse)(std::string_view);
    std::string line;
    bool ok;
  };
  // Keys the payload reads may not repeat, even with equal values, but unlisted keys may. An array
  // envelope stands for timestamp and payload by position and needs exactly two values. Null
  // passes for content but not for a token count or secs, while an empty duration is accepted. An
  // exit code may be negative, a count may not, and neither may be fractional. A goal must be
  // present but can be empty. SkippedPayload takes a bare string, yet the payload key must exist.
  const std::vector<Case> cases = {
      {"string content", readable<MessagePayload>,
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":"hi"}})",
       true},
      {"object content", readable<MessagePayload>, R"({"payload":{"content":{"a":1}}})", true},
      {"null content", readable<MessagePayload>, R"({"payload":{"content":null}})", true},
      {"number content", readable<MessagePayload>, R"({"payload":{"content":5}})", false},
      {"bare string item", readable<MessagePayload>, R"({"payload":{"content":["x"]}})", false},
      {"numeric timestamp", readable<MessagePayload>, R"({"timestamp":5,"payload":{}})", false},
      {"no timestamp", readable<MessagePayload>, R"({"payload":{}})", true},
      {"duplicate id", readable<MessagePayload>, R"({"payload":{"id":"a","id":"b"}})", false},
      {"duplicate unlisted key", readable<MessagePayload>, R"({"payload":{"x":1,"x":2}})", true},
      {"array envelope", readable<MessagePayload>, R"(["2025-01-01T00:00:00Z",{"role":"user"}])",
       true},
      {"array without payload", readable<MessagePayload>, R"(["2025-01-01T00:00:00Z"])", false},
      {"array with a surplus value", readable<MessagePayload>, R"(["t",{},3])", false},
      {"reasoning with other keys only", readable<ReasoningPayload>,
       R"({"payload":{"encrypted_content":"x"}})", true},
      {"item without type", readable<ItemCompletedPayload>, R"({"payload":{"item":{}}})", false},
      {"no item", readable<ItemCompletedPayload>, R"({"payload":{}})", false},
      {"item with type only", readable<ItemCompletedPayload>,
       R"({"payload":{"item":{"type":"FileChange"}}})", true},
      {"negative exit code", readable<ItemCompletedPayload>,
       R"({"payload":{"item":{"type":"C","exit_code":-1}}})", true},
      {"fractional exit code", readable<ItemCompletedPayload>,
       R"({"payload":{"item":{"type":"C","exit_code":1.5}}})", false},
      {"empty duration", readable<ItemCompletedPayload>,
       R"({"payload":{"item":{"type":"C","duration":{}}}})", true},
      {"null secs", readable<ItemCompletedPayload>,
       R"({"payload":{"item":{"type":"C","duration":{"secs":null}}}})", false},
      {"object arguments", readable<FunctionCallPayload>, R"({"payload":{"arguments":{}}})", false},
      {"duplicate call id", readable<FunctionCallPayload>,
       R"({"payload":{"call_id":"a","call_id":"a"}})", false},
      {"numeric output", readable<OutputPayload>, R"({"payload":{"output":3}})", false},
      {"negative count", readable<UsageRecordPayload>,
       R"({"payload":{"turn_token_usage":{"input_tokens":-1}}})", false},
      {"fractional count", readable<UsageRecordPayload>,
       R"({"payload":{"turn_token_usage":{"input_tokens":1.5}}})", false},
      {"null count", readable<UsageRecordPayload>,
       R"({"payload":{"turn_token_usage":{"input_tokens":null}}})", false},
      {"goal missing", readable<GoalUpdatedPayload>, R"({"payload":{}})", false},
      {"empty goal", readable<GoalUpdatedPayload>, R"({"payload":{"goal":{}}})", true},
      {"object reason", readable<EventPayload>, R"({"payload":{"reason":{"a":1}}})", true},
      {"model twice", readable<EventPayload>,
       R"({"payload":{"thread_settings":{"model":"a","model":"b"}}})", false},
      {"compaction of a bare string", readable<SkippedPayload>, R"({"payload":"x"})", true},
      {"compaction without payload", readable<SkippedPayload>, R"({"timestamp":"t"})", false},
      {"trailing text", readable<CompactedPayload>, R"({"payload":{}} x)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(c.line), c.ok) << c.what;
  }
}

// Parsed strings point into the input line where possible, and escaped ones are decoded into the
// arena. Both the line and the arena must therefore outlive the parsed result.
TEST(CodexRecords, StringsAreViewsUnlessEscaped) {
  LineArena arena;
  const std::string line = R"({"payload":{"id":"plain","role":"a\nb\u00e9"}})";
  auto l = parse_rollout_line<MessagePayload>(line, arena);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l->payload.id, "plain");
  // Comparing addresses proves that id was not copied: its first byte lies inside line's own
  // buffer.
  EXPECT_TRUE(l->payload.id->data() >= line.data() &&
              l->payload.id->data() < line.data() + line.size());
  EXPECT_EQ(*l->payload.role, "a\nb\u00e9");
  // Of the two strings just role needed decoding, so one stored string is expected; two would mean
  // that id was copied too.
  EXPECT_EQ(arena.strings.size(), 1u);
  LineArena a2;
  auto usage = parse_rollout_line<UsageRecordPayload>(
      R"({"payload":{"turn_token_usage":{"input_tokens":5}}})", a2);
  ASSERT_TRUE(usage && usage->payload.turn_token_usage);
  EXPECT_EQ(usage->payload.turn_token_usage->input_tokens, 5u);
  // An absent count reads as zero, whereas an explicit null makes the line unreadable in the table
  // above.
  EXPECT_EQ(usage->payload.turn_token_usage->output_tokens, 0u);
}

// Values come back untouched: the spaces around the id stay and a blank thread_name is accepted. A
// missing thread_name rejects the entry, so callers that want trimmed or non-blank text must see
// to it themselves.
TEST(CodexRecords, SessionIndexEntries) {
  LineArena arena;
  auto e = parse_session_index_entry(R"({"id":" a ","thread_name":"  "})", arena);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, " a ");
  EXPECT_FALSE(parse_session_index_entry(R"({"id":"a"})", arena).has_value());
}

// Header lines are believed only when an "Output:" line closes them. Without one the full text is
// the body, and even a leading "Exit code: 1" stays plain text.
TEST(CodexRules, ExecOutputHeader) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> duration;
    std::optional<std::int32_t> exit;
    std::string body;
    // Set by the "Script failed" line and not by the exit code: the first case exits with 2 and is
    // still false.
    bool failed;
  };
  // A wall time of 1.5 seconds gives 1500 ms, and one that is no number leaves the duration empty
  // without spoiling the rest. Both wordings of the exit code are read. Chunk ID and token count
  // lines are skipped, CRLF endings are accepted, and the body keeps its final newline.
  const std::vector<Case> cases = {
      {"Wall time: 1.5 seconds\nProcess exited with code 2\nOutput:\nboom", 1500, 2, "boom", false},
      {"hello", {}, {}, "hello", false},
      {"Chunk ID: 7\nExit code: 0\nOriginal token count: 3\nOutput:\nok\n", {}, 0, "ok\n", false},
      {"Script failed\r\nOutput:\r\nx", {}, {}, "x", true},
      {"Wall time: soon seconds\nOutput:\nx", {}, {}, "x", false},
      {"Exit code: 1\nno output line", {}, {}, "Exit code: 1\nno output line", false},
  };
  for (const auto& c : cases) {
    const auto h = parse_exec_output_header(c.text);
    EXPECT_EQ(h.duration_ms, c.duration) << c.text;
    EXPECT_EQ(h.exit_code, c.exit) << c.text;
    EXPECT_EQ(h.body, c.body) << c.text;
    EXPECT_EQ(h.failed, c.failed) << c.text;
  }
}

// Tells the old JSON form of a tool output from ordinary text that happens to look like JSON. A
// text that breaks any of the rules is not legacy output at all, so its metadata is not partly
// used.
TEST(CodexRules, LegacyOutput) {
  struct Case {
    std::string text;
    bool legacy;
    std::optional<std::int32_t> exit;
    std::optional<double> seconds;
  };
  // "output" is required. Metadata may be null, an object, or an array read as exit code then
  // seconds, where [0,2.5] passes and [0] is too short. The exit code must be a whole number
  // within 32 signed bits, so both 1.0 and 3000000000 (the maximum is 2147483647) reject the text,
  // as does anything after the closing brace.
  const std::vector<Case> cases = {
      {R"({"output":"t","metadata":{"exit_code":0,"duration_seconds":1.5}})", true, 0, 1.5},
      {R"({"output":"t","metadata":null})", true, {}, {}},
      {R"({"output":"t","metadata":{"exit_code":1.0}})", false, {}, {}},
      {R"({"metadata":{}})", false, {}, {}},
      {R"({"output":"t","metadata":{"exit_code":3000000000}})", false, {}, {}},
      {R"({"output":"t","metadata":[0,2.5]})", true, 0, 2.5},
      {R"({"output":"t","metadata":[0]})", false, {}, {}},
      {R"({"output":"t","metadata":{}} x)", false, {}, {}},
  };
  for (const auto& c : cases) {
    LineArena arena;
    auto l = parse_legacy_output(c.text, arena);
    ASSERT_EQ(l.has_value(), c.legacy) << c.text;
    // Null metadata is legacy output with nothing more to compare, so the fields are read only
    // when metadata is present.
    if (l && l->metadata) {
      EXPECT_EQ(l->metadata->exit_code, c.exit);
      EXPECT_EQ(l->metadata->duration_seconds, c.seconds);
    }
  }
  // Negative times become 0. Half a millisecond rounds up to 1. 1e30 seconds is far beyond 64 bits
  // and is held at the maximum, since converting such a double to an integer directly would be
  // undefined.
  EXPECT_EQ(seconds_to_millis(-2), 0u);
  EXPECT_EQ(seconds_to_millis(0.0005), 1u);
  EXPECT_EQ(seconds_to_millis(1e30), UINT64_MAX);
}

TEST(CodexRules, PatchCounting) {
  const auto add_only =
      apply_patch_summary("*** Begin Patch\n*** Add File: a\n+x\n-y\n*** End Patch");
  ASSERT_EQ(add_only.files.size(), 1u);
  EXPECT_EQ(add_only.files[0].op, DiffOp::Add);
  EXPECT_EQ(add_only.added, 1u);
  EXPECT_EQ(add_only.removed, 0u);  // "-" lines do not count in an added file
  // An update followed by "Move to" is one file, reported as a rename under its new path. The
  // carriage return must not end up in that path. Counting stops at "End Patch", so "+ignored"
  // leaves added at 1, and the "Begin Patch" line is not required.
  const auto moved = apply_patch_summary(
      "*** Update File: old.txt\r\n*** Move to: new.txt\r\n-a\r\n+b\r\n*** End Patch\n+ignored");
  ASSERT_EQ(moved.files.size(), 1u);
  EXPECT_EQ(moved.files[0].op, DiffOp::Rename);
  EXPECT_EQ(moved.files[0].path, "new.txt");
  EXPECT_EQ(moved.added, 1u);
  EXPECT_EQ(moved.removed, 1u);
}

// Matching is case-sensitive, so "Completed" is Unknown. A missing word gives no status at all,
// which callers can tell apart from a word that was not recognised.
TEST(CodexRules, StatusWords) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<ToolResultStatus>>>
      cases = {{"completed", ToolResultStatus::Success},
               {"succeeded", ToolResultStatus::Success},
               {"declined", ToolResultStatus::Error},
               {"failed", ToolResultStatus::Error},
               {"canceled", ToolResultStatus::Interrupted},
               {"in_progress", ToolResultStatus::Pending},
               {"running", ToolResultStatus::Pending},
               {"Completed", ToolResultStatus::Unknown},
               {std::nullopt, std::nullopt}};
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(codex_result_status(word), want) << word.value_or("(none)");
  }
}

// A shell wrapper is removed to show the command it runs: ["bash","-lc","ls -la"] gives "ls -la".
// Other arrays are joined with spaces. In string form the wrapper's quotes go as well, and leading
// spaces are allowed, but two spaces after "bash" no longer match and the text stays as it was.
// Null means no command, while a number gives an empty one.
TEST(CodexRules, CommandText) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(["bash","-lc","ls -la"])", "ls -la"},
      {R"(["git","status"])", "git status"},
      {R"(["/bin/zsh","-l -c","echo 1"])", "echo 1"},
      {R"("bash -lc 'grep x y'")", "grep x y"},
      {R"("bash  -lc 'grep x y'")", "bash  -lc 'grep x y'"},
      {R"("  sh -c \"echo a\"")", "echo a"},
      {"null", std::nullopt},
      {"5", ""},
  };
  for (const auto& [json_text, want] : cases) {
    const auto v = json::parse(json_text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(codex_command_text(&*v), want) << json_text;
  }
}

// The request may follow the heading on the same line, after a colon or a dash, or fill the lines
// below it. The heading matches in any letter case but must end at the word, so "Codexes" is no
// match. A blank request counts as none.
TEST(CodexRules, IdeRequest) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"# Context from my IDE setup:\n## Open tabs\n## My request for Codex: add tests",
       "add tests"},
      {"# Context from my IDE setup:\n## My request for Codex\nline one\nline two",
       "line one\nline two"},
      {"# Context from my IDE setup:\r\n## my REQUEST for codex \u2014 fix it\r\n", "fix it"},
      {"# Context from my IDE setup:\n## My request for Codex\n  \n", std::nullopt},
      {"# Context from my IDE setup:\n## My request for Codexes", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(extract_ide_request(text), want) << text;
  }
  // The name holds two ids, and the first one must win.
  EXPECT_EQ(find_codex_uuid("rollout-0199aaaa-1111-7222-8333-444455556666-"
                            "0199bbbb-1111-7222-8333-444455556666.jsonl"),
            "0199aaaa-1111-7222-8333-444455556666");
  // Offsets are applied, so noon at +02:00 and 10:00 UTC are the same instant. A date without a
  // time is refused below.
  EXPECT_EQ(parse_rfc3339_millis("2025-01-02T12:00:00+02:00"),
            parse_rfc3339_millis("2025-01-02T10:00:00Z"));
  EXPECT_EQ(parse_rfc3339_millis("2025-01-02"), std::nullopt);
}

TEST(CodexRules, ExecCodeCalls) {
  // The space between the tool name and its parenthesis must not hide the call. An MCP call adds
  // nothing to commands.
  const auto one = scan_exec_code(R"(await tools.mcp__docs__search ({q: 1}))");
  EXPECT_TRUE(one.commands.empty());
  EXPECT_EQ(one.mcp_tool, "mcp__docs__search");
  // Keys may be quoted or bare, and the escaped quotes in cmd are decoded. The second call has a
  // blank cmd and is dropped, which leaves one command together with the first call's workdir.
  const auto two = scan_exec_code(
      R"(exec_command({ "cmd": "rg \"x\" src", workdir: "/w" }); exec_command({cmd: "  "}))");
  EXPECT_EQ(two.commands, std::vector<std::string>{"rg \"x\" src"});
  EXPECT_EQ(two.workdir, "/w");
}

// A log is recognised by a sessions or archived_sessions folder in its path and an id in its file
// name. It need not lie under dir, as the /backup case shows. Compressed logs count, and backslash
// paths are understood on every platform because the path is handled as text.
TEST(CodexPathPredicates, SessionLogsAndStateDatabases) {
  const std::filesystem::path dir = "/home/u/.codex";
  const std::string id = "0199aaaa-1111-7222-8333-444455556666";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home/u/.codex/sessions/2025/01/rollout-2025-" + id + ".jsonl", true},
      {"/backup/old/sessions/rollout-x-" + id + ".jsonl", true},
      {"/home/u/.codex/archived_sessions/rollout-x-" + id + ".jsonl.zst", true},
      {"/home/u/.codex/sessions/rollout-notes.jsonl", false},
      {"/home/u/.codex/other/rollout-x-" + id + ".jsonl", false},
      {"C:\\Users\\u\\.codex\\sessions\\rollout-x-" + id + ".jsonl", true},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(tools::codex::history::is_codex_session_log_path(dir, path), want) << path;
  }
  tallowby::testing::TempDir tmp;
  // An empty file is enough to be kept as a candidate, so its content is not a condition at this
  // stage. A path with no file behind it is turned down.
  testing::write_text(tmp.path() / "state_5.sqlite", "");
  EXPECT_TRUE(tools::codex::history::keep_codex_state_db_candidate(tmp.path() / "state_5.sqlite"));
  EXPECT_FALSE(tools::codex::history::keep_codex_state_db_candidate(tmp.path() / "missing.sqlite"));
}

}  // namespace
}  // namespace tallowby::session_manager::providers::codex
