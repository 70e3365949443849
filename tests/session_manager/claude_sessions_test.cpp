// Claude Code and Qoder CLI sessions: the transcript reader over a transcript in Claude Code's
// own style, the head-and-tail listing rules, the Qoder editions' listing and resume lines, and
// deletion with the sidecar folder.

#include <gtest/gtest.h>

#include "readers_fixture.hpp"
#include "session_manager/deletion.hpp"
#include "session_manager/providers/claude/listing.hpp"
#include "session_manager/providers/claude/reader.hpp"
#include "session_manager/providers/qoder.hpp"

namespace tallowby::session_manager {
namespace {

namespace fs = std::filesystem;
using providers::ScanCache;
using namespace testing;

// The ASSERT comes first because a failed load holds an error instead of messages, and
// dereferencing it would be undefined. On failure the streamed text shows the reader's own
// message.
TEST(ClaudeReader, TranscriptInClaudeCodeStyleMatchesItsGoldenMessages) {
  ReadersHome h;
  auto messages = providers::claude::load_claude_messages(h.claude_transcript());
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  expect_golden(*messages, "claude_transcript.jsonl", h.home);
}

// Checks which reference the reader stores for a saved tool output when the path in the transcript
// climbs out of the sidecar. The rewritten path still begins with the sidecar's text, so a plain
// prefix comparison would accept it. The result must then hold a JsonlRef back into the
// transcript, not a reference to the named file.
TEST(ClaudeReader, SavedOutputOutsideTheSidecarIsReferencedInTheLine) {
  ReadersHome h;
  auto text = read_text(h.claude_transcript());
  const auto sidecar = (h.claude_projects / "-work-garden" / std::string(kClaudeId)).string();
  // The same saved output, named through ".." so that it leaves the sidecar.
  const auto at = text.find(sidecar + "/tool-results/read-1.txt");
  // If the fixture stops naming this output, the test ends here with a clear failure. Without the
  // check, replace would get npos and throw std::out_of_range.
  ASSERT_NE(at, std::string::npos);
  // The replaced span is just the sidecar prefix, so "<sidecar>/tool-results/read-1.txt" becomes
  // "<sidecar>/../elsewhere/tool-results/read-1.txt" and the rest of the line stays valid JSON.
  text.replace(at, sidecar.size(), sidecar + "/../elsewhere");
  write_text(h.claude_transcript(), text);
  auto messages = providers::claude::load_claude_messages(h.claude_transcript());
  ASSERT_TRUE(messages.has_value());
  // Without this flag the loops would pass silently if the reader dropped the toolu_read result
  // altogether.
  bool seen = false;
  for (const auto& m : *messages) {
    for (const auto& b : m.blocks) {
      if (auto* r = std::get_if<ToolResultBlock>(&b); r && r->call_id == "toolu_read") {
        ASSERT_TRUE(r->full.has_value());
        EXPECT_TRUE(std::holds_alternative<JsonlRef>(*r->full));
        seen = true;
      }
    }
  }
  EXPECT_TRUE(seen);
}

// Builds one user record. extra lands between "type" and "message" at the top level, so it must
// bring its own trailing comma, as in "sessionId":"q1", and text is inserted without JSON
// escaping, so quotes or backslashes in it would break the line. Doubled braces are fmt's way to
// print one brace.
std::string user_line(std::string_view text, std::string_view extra = "") {
  return fmt::format(R"({{"type":"user",{}"message":{{"role":"user","content":"{}"}}}})", extra,
                     text);
}

// Builds one assistant record. content is raw JSON, normally a block array. extra follows it
// inside "message", so it must start with a comma, the reverse of user_line. An empty id leaves
// the "id" key out entirely. The uuid is the same in every record, so the merge tests depend on
// the message id alone.
std::string assistant_line(std::string_view id, std::string_view content,
                           std::string_view extra = "") {
  return fmt::format(
      R"({{"type":"assistant","uuid":"u","message":{{{}"role":"assistant","content":{}{}}}}})",
      id.empty() ? std::string() : fmt::format(R"("id":"{}",)", id), content, extra);
}

// Runs the real reader over a throwaway file, one record per line in the given order. A failed
// load makes value() throw, which fails the calling test, so callers can go straight to the
// messages.
std::vector<SessionMessage> load_lines(const std::vector<std::string>& lines) {
  tallowby::testing::TempDir dir;
  std::string text;
  for (const auto& l : lines) {
    text += l + "\n";
  }
  write_text(dir.path() / "t.jsonl", text);
  return providers::claude::load_claude_messages(dir.path() / "t.jsonl").value();
}

// Neighbouring records with the same message id become one message. Records without an id stay
// apart even when their content is equal, so a missing id must not be compared as if it were an
// ordinary value.
TEST(ClaudeReader, MergesByApiMessageId) {
  const auto text = R"([{"type":"text","text":"a"}])";
  EXPECT_EQ(load_lines({assistant_line("m1", text), assistant_line("m1", text)}).size(), 1u);
  EXPECT_EQ(load_lines({assistant_line("", text), assistant_line("", text)}).size(), 2u);
  EXPECT_EQ(load_lines({assistant_line("m1", text), assistant_line("m2", text)}).size(), 2u);
  // The user prompt between the two m1 records ends the run, so the second m1 starts a new
  // message: m1, q, m1 gives three.
  EXPECT_EQ(
      load_lines({assistant_line("m1", text), user_line("q"), assistant_line("m1", text)}).size(),
      3u);
  // A record without blocks merges nothing, its usage included.
  auto m = load_lines(
      {assistant_line("m1", text, R"(,"usage":{"output_tokens":3})"),
       assistant_line("m1", R"([{"type":"text","text":" "}])", R"(,"usage":{"output_tokens":9})")});
  ASSERT_EQ(m.size(), 1u);
  // The second record holds nothing but blank text and yields no blocks, so its count of 9 is
  // dropped. Applying usage before testing for blocks would give 9 here, or 12 if the counts were
  // summed.
  EXPECT_EQ(m[0].meta->output_tokens, 3u);
  auto synthetic = load_lines({assistant_line(
      "", text, R"(,"model":"<synthetic>","usage":{"input_tokens":0,"output_tokens":0})")});
  // A "<synthetic>" model with zero counts must leave meta unset, not filled with zeros.
  EXPECT_FALSE(synthetic[0].meta.has_value());
  // Both thinking texts are blank, and the signature decides: with one, the block is kept and
  // marked redacted; without one, the record yields nothing. Neither record has an id, so the size
  // of one comes from dropping the second and not from merging.
  auto thinking =
      load_lines({assistant_line("", R"([{"type":"thinking","thinking":" ","signature":"s"}])"),
                  assistant_line("", R"([{"type":"thinking","thinking":" "}])")});
  ASSERT_EQ(thinking.size(), 1u);
  EXPECT_TRUE(std::get<ThinkingBlock>(thinking[0].blocks[0]).redacted);
}

// Each case gives one tool_use block and the kind, title and detail the reader must derive from
// its name and input. The edit and write calls after the table check the diff instead.
TEST(ClaudeReader, ToolCallTitlesAndInputs) {
  struct Case {
    std::string block;
    std::string kind, title;
    std::optional<std::string> detail;
    // Left empty when the case makes no claim about the preview; the loop then skips that
    // comparison.
    std::string preview;
  };
  const std::vector<Case> cases = {
      {R"({"type":"tool_use","id":"1","name":"Grep","input":{"pattern":"x","glob":"*.rs","output_mode":"count"}})",
       "search", "x in *.rs", "count", ""},
      {R"({"type":"tool_use","id":"1","name":"TodoWrite","input":{"todos":[1,2,3,4]}})",
       "todo",
       "4 项",
       {},
       ""},
      {R"({"type":"tool_use","id":"1","name":"mcp__github__create_issue","input":{"title":"T"}})",
       "mcp", "github.create_issue", "T", ""},
      {R"({"type":"tool_use","id":"1","name":"mcp__book__mark_chapter","input":{"title":"Ch 1","summary":"Intro"}})",
       "mcp", "Ch 1", "Intro", ""},
      {R"({"type":"tool_use","id":"1","name":"Task","input":{"prompt":"Review it","model":"opus"}})",
       "agent", "Review it", "opus", ""},
      {R"({"type":"tool_use","id":"1","name":"Read","input":{"file_path":"a","offset":"10"}})",
       "read",
       "a",
       {},
       ""},
      {R"({"type":"tool_use","id":"1","input":"ab"})", "other", "unknown", {}, "\"ab\""},
      {R"({"type":"tool_use","id":"1","name":"Glob","input":null})", "search", "", {}, ""},
  };
  for (const auto& c : cases) {
    // The block is wrapped in an array because the record's content is a list of blocks; one block
    // must give exactly one message.
    auto m = load_lines({assistant_line("", "[" + c.block + "]")});
    ASSERT_EQ(m.size(), 1u) << c.block;
    const auto& call = std::get<ToolCallBlock>(m[0].blocks[0]);
    EXPECT_EQ(tool_kind_name(call.kind), c.kind) << c.block;
    EXPECT_EQ(call.title, c.title) << c.block;
    EXPECT_EQ(call.detail(), c.detail) << c.block;
    if (!c.preview.empty()) {
      EXPECT_EQ(call.input_preview, c.preview) << c.block;
    }
  }
  auto edit = load_lines({assistant_line(
      "",
      R"([{"type":"tool_use","id":"e","name":"Edit","input":{"file_path":"f","old_string":"a","new_string":"a\nb\nc"}}])")});
  // Going from "a" to "a\nb\nc" keeps the first line and adds two, so added is 2. Counting every
  // line of new_string would give 3.
  const auto& diff = *std::get<ToolCallBlock>(edit[0].blocks[0]).diff();
  EXPECT_EQ(diff.files[0].op, DiffOp::Update);
  EXPECT_EQ(diff.added, 2u);
  auto no_path = load_lines({assistant_line(
      "", R"([{"type":"tool_use","id":"w","name":"Write","input":{"content":"x"}}])")});
  // A Write without file_path has no file to attach a diff to, so the call is kept but its diff is
  // empty.
  EXPECT_FALSE(std::get<ToolCallBlock>(no_path[0].blocks[0]).diff().has_value());
}

// Strings in hookErrors are trimmed and blank ones dropped. Other values, null and false among
// them, are written as compact JSON, so [1, 2] becomes [1,2]. The pieces are joined with newlines
// and none follows the last.
TEST(ClaudeReader, StopHookSummaryShowsEachHookErrorOnItsOwnLine) {
  const struct {
    const char* errors;
    std::optional<std::string> text;  // none: no event
  } cases[] = {
      {R"([" lint failed ","",{"code":1,"why":"x"},[1, 2],null,false,7])",
       "lint failed\n{\"code\":1,\"why\":\"x\"}\n[1,2]\nnull\nfalse\n7"},
      {R"(["  ",""])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("not a list")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    // errors goes in as raw JSON, which lets a case supply a string where the reader expects a
    // list.
    auto m = load_lines({fmt::format(
        R"({{"type":"system","subtype":"stop_hook_summary","hookErrors":{}}})", c.errors)});
    // With nothing to show, the record must produce no message at all, not a message with an empty
    // event.
    if (!c.text) {
      EXPECT_TRUE(m.empty());
      continue;
    }
    ASSERT_EQ(m.size(), 1u);
    const auto& event = std::get<EventBlock>(m[0].blocks.at(0));
    EXPECT_EQ(event.kind, SessionEventKind::Hook);
    EXPECT_EQ(event.text, c.text);
  }
}

struct MetaCase {
  // Also the name of the folder the transcript is written to, so it must be unique and usable as a
  // path component.
  std::string name;
  std::string file_name;
  std::vector<std::string> lines;
  std::optional<std::string> title;
  std::optional<std::string> project_dir;
  // When false, the file must be rejected as a session, and title and project_dir are not looked
  // at.
  bool listed = true;
};

// The cases fix the order of title sources: a custom title beats the prompt, and one near the end
// beats one near the start. A generated title serves when there is no prompt, and the project
// folder's name comes last. Titles are trimmed, and a prompt that is a slash command is passed
// over for the next one.
TEST(ClaudeListing, HeadAndTailRules) {
  const std::string many_filler = R"({"type":"file-history-snapshot","snapshot":{}})";
  // Ten filler lines come first, so the record with both cwd and prompt is the eleventh line. A
  // reader that stopped after ten would find neither.
  std::vector<std::string> eleven(10, many_filler);
  eleven.push_back(
      R"({"type":"user","cwd":"/deep/found","message":{"role":"user","content":"late"}})");
  eleven.push_back(many_filler);
  std::vector<std::string> nine(9, many_filler);
  // Longer than the title limit: 150 characters are cut to 80 and "..." is added, 83 in total.
  const std::string long_prompt(150, 'p');
  const std::vector<MetaCase> cases = {
      {"agent transcript", "agent-1.jsonl", {user_line("hi")}, {}, {}, false},
      {"journal", "journal.jsonl", {user_line("hi")}, {}, {}, false},
      {"agent.jsonl is a session", "agent.jsonl", {user_line("hi")}, "hi", {}},
      {"custom title wins over prompt",
       "a.jsonl",
       {R"({"type":"custom-title","customTitle":" Mine "})", user_line("prompt")},
       "Mine",
       {}},
      {"prompt", "b.jsonl", {user_line("prompt")}, "prompt", {}},
      {"ai title alone",
       "c.jsonl",
       {R"({"type":"ai-title","aiTitle":"Generated"})"},
       "Generated",
       {}},
      {"tail custom title wins",
       "d.jsonl",
       {R"({"type":"custom-title","customTitle":"Head"})", user_line("p"),
        R"({"type":"custom-title","customTitle":"Tail"})"},
       "Tail",
       {}},
      {"slash command is no title",
       "e.jsonl",
       {user_line("<command-name>/model</command-name>"), user_line("real prompt")},
       "real prompt",
       {}},
      {"extended head finds cwd", "f.jsonl", eleven, "late", "/deep/found"},
      {"nine lines without cwd", "g.jsonl", nine, {}, {}},
      {"long prompt cut", "h.jsonl", {user_line(long_prompt)}, std::string(80, 'p') + "...", {}},
      {"relocated directory",
       "i.jsonl",
       {user_line("x", R"("cwd":"/old/place",)"),
        R"({"type":"relocated","relocatedCwd":" /new/place "})"},
       "x",
       "/new/place"},
      {"title from project folder",
       "j.jsonl",
       {R"({"type":"system","cwd":"/srv/orchard/"})"},
       "orchard",
       "/srv/orchard/"},
  };
  tallowby::testing::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name / c.file_name;
    std::string text;
    for (const auto& l : c.lines) {
      text += l + "\n";
    }
    write_text(path, text);
    auto meta = providers::claude::parse_claude_session_meta(path);
    ASSERT_TRUE(meta.has_value()) << c.name;
    // The result has two layers. The outer one says that the file could be read, the inner one
    // whether it is a session, so a skipped agent transcript is a success with an empty value.
    ASSERT_EQ(meta->has_value(), c.listed) << c.name;
    if (!c.listed) {
      continue;
    }
    EXPECT_EQ((*meta)->title, c.title) << c.name;
    // A relocated directory replaces the earlier cwd and is trimmed. A trailing slash is kept in
    // project_dir, though the title taken from "/srv/orchard/" is plain "orchard".
    EXPECT_EQ((*meta)->project_dir, c.project_dir) << c.name;
  }
}

TEST(ClaudeListing, ListsTheFixtureWithItsTitlesTimesAndQuotedResumeLine) {
  ReadersHome h;
  // Shared by both scans below, so the second one has to notice a file added after the cache was
  // filled.
  ScanCache cache;
  bool incomplete = false;
  auto sessions = providers::claude::scan_claude_sessions(h.claude_projects, cache, incomplete);
  EXPECT_FALSE(incomplete);
  ASSERT_EQ(sessions.size(), 1u);  // the sub-agent transcript in the sidecar is left out
  const auto& s = sessions[0];
  EXPECT_EQ(s.session_id, kClaudeId);
  EXPECT_EQ(s.title, "South wall saffron");
  EXPECT_EQ(s.project_dir, "/work/garden");
  // The reminder tag inside the text stays in the summary unchanged.
  EXPECT_EQ(s.summary,
            "Thanks<system-reminder>remember the frost dates</system-reminder> for the help");
  EXPECT_EQ(s.resume_command, "claude --resume 7f3e9c1a-2b4d-4e6f-8a9b-0c1d2e3f4a5b");
  EXPECT_TRUE(s.created_at && s.last_active_at);

  // This id holds a command substitution and a single quote. Pasted bare into a shell, it would
  // run the command, so the resume line must quote it. A quote inside is written as '\'' (close,
  // escaped quote, reopen). The id expected there is the record's sessionId, not the file name.
  write_text(h.claude_projects / "evil/evil.jsonl",
             user_line("hi", R"("sessionId":"a$(touch /tmp/x)'b",)") + "\n");
  auto again = providers::claude::scan_claude_sessions(h.claude_projects, cache, incomplete);
  for (const auto& e : again) {
    if (e.session_id != kClaudeId) {
      EXPECT_EQ(e.resume_command, R"(claude --resume 'a$(touch /tmp/x)'\''b')");
    }
  }
}

TEST(ClaudeDeletion, WrongIdKeepsAllAndSidecarLinkTargetsSurvive) {
  ReadersHome h;
  const auto src = h.claude_transcript();
  const auto sidecar = src.parent_path() / std::string(kClaudeId);
  const auto outside = h.dir.path() / "outside";
  write_text(outside / "keep.txt", "precious");
  // The sidecar gets a link to a folder outside it. Removing the sidecar has to delete the link
  // itself; following it would destroy keep.txt.
  fs::create_directory_symlink(outside, sidecar / "linked");
  auto wrong = delete_session_by_provider(h.registry, nullptr, "claude", "other", src.string());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "Claude session ID mismatch: expected other, found " + std::string(kClaudeId));
  // The id is compared before anything is removed, so a mismatch leaves the sidecar whole, and the
  // next call can still delete the session with the right id.
  EXPECT_TRUE(fs::exists(sidecar / "subagents/agent-1.jsonl"));
  auto r = delete_session_by_provider(h.registry, nullptr, "claude", std::string(kClaudeId),
                                      src.string());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(fs::exists(src));
  // symlink_status looks at the entry itself. Plain exists follows links and would also report
  // false for a dangling link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar)));
  EXPECT_EQ(read_text(outside / "keep.txt"), "precious");
  // The "agent-" name that the listing skips is no session for deletion either, and comes back as
  // a metadata error with the full path.
  auto agent =
      providers::claude::delete_claude_session(h.claude_projects / "x/agent-1.jsonl", "agent-1");
  EXPECT_EQ(agent.error().display(), "Failed to parse Claude session metadata: " +
                                         (h.claude_projects / "x/agent-1.jsonl").string());
}

// An edition is given as its configuration folder, its default folder and whether it is the CN
// one. When the first two differ, as "/opt/q cn" does, the line must start with the environment
// variable, or the CLI would look in the default folder. The ids here are quoted even when plain,
// unlike Claude's.
TEST(QoderSessions, ResumeLines) {
  const fs::path home = "/home/u";
  struct Case {
    providers::QoderEdition edition;
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{home / ".qoder", home / ".qoder", false}, "abc", "qodercli --resume 'abc'"},
      {{home / ".qoder-cn", home / ".qoder-cn", true}, "abc", "qoderclicn --resume 'abc'"},
      {{"/opt/q cn", home / ".qoder-cn", true},
       "abc",
       "QODERCN_CONFIG_DIR='/opt/q cn' qoderclicn --resume 'abc'"},
      {{home / ".qoder", home / ".qoder", false}, "it's", R"(qodercli --resume 'it'\''s')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(providers::qoder_resume_command(c.edition, c.id), c.want);
  }
}

TEST(QoderSessions, BothEditionsListAndLoadOnlyInsideTheirRoots) {
  ReadersHome h;
  const auto global = h.home / ".qoder/projects";
  const auto cn = h.home / ".qoder-cn/projects";
  // Sessions count exactly one folder below projects. q1 and q2 sit there; loose.jsonl is a level
  // too high and q3.jsonl a level too deep, so two of the four files are listed.
  write_text(global / "-work-a/q1.jsonl",
             user_line("Trim the juniper thicket", R"("sessionId":"q1",)") + "\n");
  write_text(global / "loose.jsonl", user_line("not listed") + "\n");
  write_text(cn / "-work-b/q2.jsonl", user_line("cn prompt", R"("sessionId":"q2",)") + "\n");
  write_text(cn / "-work-b/deeper/q3.jsonl", user_line("too deep") + "\n");
  bool incomplete = false;
  std::vector<SessionMeta> qoder;
  // Both editions are scanned through the single "qoder" entry, with the global one's sessions
  // ahead of the CN one's. The indexes below rely on that order.
  for (const auto& e : h.registry.table()) {
    if (e.id == "qoder") {
      qoder = e.scan(incomplete);
    }
  }
  ASSERT_EQ(qoder.size(), 2u);
  EXPECT_EQ(qoder[0].provider_id, "qoder");
  EXPECT_EQ(qoder[0].session_id, "q1");
  EXPECT_EQ(qoder[0].resume_command, "qodercli --resume 'q1'");
  EXPECT_EQ(qoder[1].session_id, "q2");
  EXPECT_EQ(qoder[1].resume_command, "qoderclicn --resume 'q2'");
  auto loaded = h.registry.load_session_messages("qoder", (global / "-work-a/q1.jsonl").string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->front().content, "Trim the juniper thicket");
  // The Claude transcript exists and is readable, yet it lies under another provider's root. The
  // path must be refused for that reason alone, before its content matters.
  auto outside = h.registry.load_session_messages("qoder", h.claude_transcript().string());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().display(),
            "Session source path is outside provider roots: " + h.claude_transcript().string());
  // Even a matching id and a path inside the root are refused: deletion is left to the CLI itself,
  // and the error says so.
  EXPECT_EQ(delete_session_by_provider(h.registry, nullptr, "qoder", "q1",
                                       (global / "-work-a/q1.jsonl").string())
                .error()
                .display(),
            "Delete this session in Qoder CLI so its session state and history stay consistent");
}

TEST(QoderSessions, ClaudeFixtureUnderBothEditionsListsAndReadsAsQoder) {
  ReadersHome h;
  // The same Claude tree goes under both editions, so one session id exists twice. Each copy is
  // listed and none is dropped as a duplicate.
  for (const auto* edition : {".qoder", ".qoder-cn"}) {
    const auto projects = h.home / edition / "projects";
    copy_fixture_tree(fixture_dir() / "claude/projects", projects,
                      (projects / "-work-garden" / std::string(kClaudeId)).string());
  }
  bool incomplete = false;
  std::vector<SessionMeta> listed;
  for (const auto& e : h.registry.table()) {
    if (e.id == "qoder") {
      listed = e.scan(incomplete);
    }
  }
  ASSERT_EQ(listed.size(), 2u);  // sub-agent transcripts two folders down are not listed
  for (const auto& s : listed) {
    EXPECT_EQ(s.provider_id, "qoder");
    EXPECT_EQ(s.title, "South wall saffron");
    // Loading through the registry applies the root check to the listed path as well, so what a
    // scan returns must also be loadable.
    auto messages = h.registry.load_session_messages("qoder", *s.source_path);
    ASSERT_TRUE(messages.has_value()) << messages.error().display();
    auto claude = providers::claude::load_claude_messages(h.claude_transcript());
    ASSERT_EQ(messages->size(), claude->size());
  }
  // Index 1 is the CN copy. The id is the same in both, so the command name is what tells the
  // editions apart.
  EXPECT_EQ(listed[1].resume_command, "qoderclicn --resume '7f3e9c1a-2b4d-4e6f-8a9b-0c1d2e3f4a5b'");
}

}  // namespace
}  // namespace tallowby::session_manager
