/*
 * Checks how stored sessions of two command-line tools are turned into messages, listing entries
 * and pages of block content. The cases work on a SessionHome, which supplies sample files in a
 * temporary home and a registry over them, and most go through that registry as a caller would.
 * Content reads take a reference (a byte range of a JSONL file, a relative file path or a database
 * cell) and give a page of text or an error. The expected values are tied to the sample files, so
 * a change to those has to be matched here.
 */
#include <gtest/gtest.h>

#include "database/sqlite.hpp"
#include "session_fixture.hpp"
#include "session_manager/content.hpp"
#include "session_manager/providers/copilot.hpp"
#include "session_manager/providers/grokbuild.hpp"

namespace tallowby::session_manager {
namespace {

using testing::SessionHome;
using testing::write_text;

// The result points into m, so m must outlive it. A wrong index or a block of another type throws,
// which the test framework reports as a failure.
const ToolCallBlock& call_of(const SessionMessage& m, std::size_t i) {
  return std::get<ToolCallBlock>(m.blocks.at(i));
}

TEST(CopilotSessions, EventsBecomeMessages) {
  SessionHome h;
  auto msgs = h.registry.load_session_messages("copilot", h.copilot_events().string());
  ASSERT_TRUE(msgs.has_value()) << msgs.error().display();
  // This has to be an ASSERT: the checks below index up to message 3 and would read past the end
  // of a shorter list.
  ASSERT_EQ(msgs->size(),
            4u);  // user, assistant, failed tool, assistant; sub-agent and intent dropped
  const auto& a = (*msgs)[1];
  EXPECT_EQ(a.role, "assistant");
  ASSERT_EQ(a.blocks.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ThinkingBlock>(a.blocks[0]));
  // The report_intent request is skipped but still counts for the reference's position.
  EXPECT_EQ(call_of(a, 2).raw_name, "bash");
  EXPECT_EQ(call_of(a, 2).kind, ToolKind::Shell);
  EXPECT_EQ(call_of(a, 2).title, "grep -n quokka parser.c");
  ASSERT_TRUE(a.meta.has_value());
  // Cached tokens are kept out of the input count, so 1200 tokens read from the cache can stand
  // beside an input count of 0.
  EXPECT_EQ(a.meta->input_tokens, 0u);
  EXPECT_EQ(a.meta->cache_read_tokens, 1200u);
  EXPECT_EQ(a.meta->model, "gpt-x");
  // The failed tool run is a message of its own, so the assistant's next reply moves to index 3.
  const auto& tool = std::get<ToolResultBlock>((*msgs)[2].blocks.at(0));
  EXPECT_EQ(tool.status, ToolResultStatus::Error);
  EXPECT_EQ(tool.preview, "exit 1");
  EXPECT_EQ((*msgs)[3].meta->output_tokens, 7u);
  EXPECT_EQ((*msgs)[3].turn_id, "t1");
}

TEST(CopilotSessions, ListingReadsWorkspaceAndQuotesTheResumeFolder) {
  SessionHome h;
  auto meta = providers::read_copilot_session_meta(h.copilot_events(), std::nullopt);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->title, "Quokka hunt");
  EXPECT_EQ(meta->summary, "Find the Quokka bug in parser.c");
  EXPECT_EQ(meta->project_dir, "/work/app");
  EXPECT_EQ(meta->last_active_at, 1772359207000);  // tail time beats the older YAML time
  EXPECT_EQ(meta->resume_command, "copilot --resume=sess-1");
  // Naming a folder adds the COPILOT_HOME prefix, which the call above without a folder does not
  // have. Inside single quotes a shell cannot escape a quote, so /o'dir is written by closing the
  // quotes, adding \' and opening them again.
  meta = providers::read_copilot_session_meta(h.copilot_events(), "/o'dir");
  EXPECT_EQ(meta->resume_command, R"(COPILOT_HOME='/o'\''dir' copilot --resume=sess-1)");

  // No workspace and no start record: listed under the folder's name, no resume for odd ids.
  write_text(h.copilot_state / "odd id" / "events.jsonl",
             R"({"type":"user.message","data":{"content":"hi"}})"
             "\n");
  meta = providers::read_copilot_session_meta(h.copilot_state / "odd id" / "events.jsonl", {});
  EXPECT_EQ(meta->session_id, "odd id");
  EXPECT_FALSE(meta->resume_command.has_value());
}

TEST(GrokBuildSessions, SummaryAndChatHistory) {
  SessionHome h;
  // The session "deep" lies two folders below archived_sessions, so the scan must go down more
  // than one level. The summary under "noid" is well-formed JSON without an id, and the list
  // expected below leaves it out.
  write_text(h.home / ".grok/archived_sessions/a/b/summary.json", R"({"info":{"id":"deep"}})");
  write_text(h.home / ".grok/archived_sessions/noid/summary.json", R"({"info":{}})");
  // A summary that does not read as the summary record (a title of another type, an id given
  // twice) is no session.
  write_text(h.home / ".grok/archived_sessions/typed/summary.json",
             R"({"info":{"id":"typed"},"generated_title":5})");
  write_text(h.home / ".grok/archived_sessions/twice/summary.json",
             R"({"info":{"id":"twice","id":"again"}})");
  auto listed = h.registry.list_sessions_refresh();
  // Joining provider and id lets one comparison check both which sessions are listed and their
  // order.
  std::vector<std::string> ids;
  for (const auto& s : listed) {
    ids.push_back(s.provider_id + ":" + s.session_id);
  }
  // Newest first; a session with no time sorts last.
  EXPECT_EQ(ids, (std::vector<std::string>{"copilot:sess-1", "grokbuild:abc", "grokbuild:deep"}));
  const auto& grok = listed[1];
  EXPECT_EQ(grok.title, "Refactor the wombat module");
  EXPECT_EQ(grok.last_active_at, 1769932800000);
  EXPECT_EQ(grok.resume_command, "grok --resume abc");

  auto msgs = h.registry.load_session_messages("grokbuild", h.grok_summary().string());
  ASSERT_TRUE(msgs.has_value()) << msgs.error().display();
  ASSERT_EQ(msgs->size(), 4u);
  // The injected message stays in the list and is marked, so a caller can tell it from what the
  // user typed.
  EXPECT_TRUE((*msgs)[0].injected);
  // The flat content joins the reply text and the tool call with a blank line between them.
  EXPECT_EQ((*msgs)[2].content, "Sure.\n\n[Tool: read_file] wombat.rs");
  EXPECT_EQ(std::get<ToolResultBlock>((*msgs)[3].blocks[0]).status, ToolResultStatus::Unknown);

  // The source path names the summary, but the messages come from the chat history beside it.
  // Losing that file must give an error that names it, not an empty session.
  std::filesystem::remove(h.grok_summary().parent_path() / "chat_history.jsonl");
  msgs = h.registry.load_session_messages("grokbuild", h.grok_summary().string());
  EXPECT_EQ(msgs.error().display(),
            "Failed to open Grok Build chat history: " +
                (h.grok_summary().parent_path() / "chat_history.jsonl").string());
}

TEST(SessionRegistry, LoadingChecksTheSourceAgainstTheToolRoots) {
  SessionHome h;
  const auto outside = h.dir.path() / "elsewhere" / "events.jsonl";
  std::filesystem::create_directories(outside.parent_path());
  // A true copy of the events leaves its location as the one thing that can get it refused.
  std::filesystem::copy(h.copilot_events(), outside);
  // The link itself sits inside the Copilot folder and its target does not, so comparing the path
  // as written would let it through. The check has to follow links, while the error still shows
  // the path as it was given.
  const auto link = h.copilot_state / "link";
  std::filesystem::create_directory_symlink(outside.parent_path(), link);
  for (const auto& p : {outside, link / "events.jsonl"}) {
    auto r = h.registry.load_session_messages("copilot", p.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Session source path is outside provider roots: " + p.string());
  }
  // The path "x" fits neither call, so the messages show the order of the checks: the provider id
  // comes first, and "Codex" with a capital is refused. For a known provider a missing file is
  // then reported as not found, before the roots are considered.
  EXPECT_EQ(h.registry.load_session_messages("Codex", "x").error().display(),
            "Unsupported provider: Codex");
  EXPECT_EQ(h.registry.load_session_messages("kimi", "x").error().display(),
            "session source not found: x");
}

TEST(ContentReader, JsonlReferencesAndTheirStaleForms) {
  SessionHome h;
  const auto src = h.copilot_events().string();
  auto msgs = *h.registry.load_session_messages("copilot", src);
  const auto& call = call_of(msgs[1], 2);
  // Short input keeps no reference; make one for the same line by hand.
  std::string lines = testing::read_text(h.copilot_events());
  const auto line4 = lines.find("{\"type\":\"assistant.message\"");
  const auto line4_end = lines.find('\n', line4);
  // Offsets are in bytes and the length takes in the newline: a line that starts at byte 300 and
  // has its newline at 420 gets length 121. The pointer then selects a value inside that line's
  // JSON, and an object comes back as JSON text.
  JsonlRef ref{line4, static_cast<std::uint32_t>(line4_end + 1 - line4),
               "/data/toolRequests/1/arguments"};
  auto page = read_block_content(h.registry, "copilot", src, ref, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(page->text, R"({"command":"grep -n quokka parser.c"})");
  // These arguments are short enough for the preview to hold them whole, so preview and full read
  // must agree.
  EXPECT_EQ(call.input_preview, page->text);

  struct Stale {
    JsonlRef ref;
    std::string want;
  };
  // A position that no longer fits gets the message that the session was updated and must be read
  // again. The 40 MiB range also runs past the end of this small file, yet it must get the message
  // about the 32MB limit, so the size is tested before the file's end.
  const std::vector<Stale> cases = {
      {{line4 + 1, ref.len - 1, ""}, "会话已更新，请重新读取"},       // inside a line
      {{line4, ref.len, "/data/nothing"}, "会话已更新，请重新读取"},  // pointer gone
      {{lines.size() + 10, 5, ""}, "会话已更新，请重新读取"},         // past the end
      {{line4, 0, ""}, "会话已更新，请重新读取"},
      {{line4, 40u * 1024 * 1024, ""}, "内容超过 32MB，请直接打开源文件查看"},
  };
  for (const auto& c : cases) {
    auto r = read_block_content(h.registry, "copilot", src, c.ref, {}, {});
    ASSERT_FALSE(r.has_value()) << c.ref.offset;
    EXPECT_EQ(r.error().display(), c.want);
  }
  // A truncated file makes the reference stale.
  std::filesystem::resize_file(h.copilot_events(), line4 + 10);
  // This reference was read without error above. Its start still exists in the cut file, but only
  // 10 bytes of the line are left.
  EXPECT_EQ(read_block_content(h.registry, "copilot", src, ref, {}, {}).error().display(),
            "会话已更新，请重新读取");
}

TEST(ContentReader, GrokReferencesReadTheChatHistoryAndRelativePathsStayInside) {
  SessionHome h;
  const auto src = h.grok_summary().string();
  const auto chat = testing::read_text(h.grok_summary().parent_path() / "chat_history.jsonl");
  const auto at = chat.find("{\"type\":\"tool\"");
  // The offsets count bytes of chat_history.jsonl although src names the summary, so the reader
  // has to move from one file to the other.
  JsonlRef ref{at, static_cast<std::uint32_t>(chat.find('\n', at) + 1 - at), "/content"};
  EXPECT_EQ(read_block_content(h.registry, "grokbuild", src, ref, {}, {})->text, "fn wombat() {}");

  write_text(h.grok_sessions / "proj/abc/notes.json", R"({"a":["x",{"text":"y"}]})");
  write_text(h.dir.path() / "secret.json", R"({"a":"secret"})");
  // The link's name lies inside the sessions folder, so a check of the text of the path alone
  // would accept it.
  std::filesystem::create_symlink(h.dir.path() / "secret.json", h.grok_sessions / "leak.json");
  struct Case {
    std::string rel;
    std::string want;
  };
  // Paths are taken relative to the sessions folder. In the first case the pointer leads to an
  // array, whose string and whose object with a text field are joined by a newline. A file that is
  // merely missing gets a message of its own, apart from paths that lead outside.
  const std::vector<Case> cases = {
      {"proj/abc/notes.json", "x\ny"},
      {"../../secret.json", "引用的路径不在会话目录内"},
      {"/etc/passwd", "引用的路径不在会话目录内"},
      {"", "引用的路径不在会话目录内"},
      {"leak.json", "引用的路径不在会话目录内"},
      {"missing.json", "引用的文件不存在"},
  };
  for (const auto& c : cases) {
    auto r = read_block_content(h.registry, "grokbuild", src, FileRef{c.rel, "/a"}, {}, {});
    // Text and error share one column of the table, since a case expects either one or the other.
    EXPECT_EQ(r ? r->text : r.error().display(), c.want) << c.rel;
  }
}

TEST(ContentReader, PagesCountCharactersNotBytes) {
  const std::string text = "日本語😀ab";  // 6 characters
  struct Case {
    std::optional<std::uint32_t> offset, limit;
    std::string text;
    bool truncated;
    std::optional<std::uint32_t> next;
  };
  // Offset 2 with limit 2 skips 日本, returns 語😀 and names 4 as the next offset, though the text is
  // 15 bytes long. A limit of 0 still yields one character, or a caller following next_offset
  // would never advance. An offset of 9 lies past the end and is no error: there is simply no next
  // page.
  const std::vector<Case> cases = {
      {{}, 2, "日本", true, 2}, {2, 2, "語😀", true, 4}, {4, 0, "a", true, 5},
      {5, {}, "b", false, {}},  {9, 3, "", false, {}},
  };
  for (const auto& c : cases) {
    auto p = build_content_page(text, c.offset, c.limit);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.total_len, 6u);
    EXPECT_EQ(p.truncated, c.truncated);
    EXPECT_EQ(p.next_offset, c.next);
  }
  EXPECT_EQ(to_json_text(build_content_page("abc", 0, 1)),
            R"({"text":"a","totalLen":3,"truncated":true,"nextOffset":1})");
}

TEST(ContentReader, ForeignDatabaseIsRefused) {
  tallowby::testing::TempDir dir;
  write_text(dir.path() / "own.db", "x");
  write_text(dir.path() / "other.db", "y");
  // Neither file is a real database, so the check must decide by path and not by opening them.
  auto r = check_provider_database(
      "hermes", "sqlite:x", DatabaseSource{dir.path() / "other.db", "s"}, dir.path() / "own.db");
  EXPECT_EQ(r.error().display(), "Session database is not the provider's own database");
  EXPECT_TRUE(check_provider_database("hermes", "sqlite:x",
                                      DatabaseSource{dir.path() / "own.db", "s"},
                                      dir.path() / "own.db")
                  .has_value());
  // With no parsed database source to compare, the error quotes the source string as the caller
  // gave it.
  EXPECT_EQ(check_provider_database("hermes", "sqlite:x", std::nullopt, dir.path() / "own.db")
                .error()
                .display(),
            "Invalid SQLite session source: sqlite:x");
}

}  // namespace
}  // namespace tallowby::session_manager

namespace tallowby::session_manager {
namespace {

TEST(ContentReader, CellsOfTheToolsOwnDatabase) {
  SessionHome h;
  // The variable stays set until the test ends, so that the reads below look for the tool's own
  // database under this home.
  tallowby::testing::ScopedEnv test_home("TALLOWBY_TEST_HOME", h.home.string());
  const auto db = h.home / ".hermes" / "state.db";
  std::filesystem::create_directories(db.parent_path());
  {
    // The connection lives only in this block, so it is closed before the reader opens the file.
    auto c = database::Connection::open(db);
    ASSERT_TRUE(c.has_value());
    // The last three columns have no declared type, so SQLite keeps the 7 as an integer. In a TEXT
    // column it would become '7' and the case for content that is not text could not arise.
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE messages (id TEXT, session_id TEXT, content, reasoning, tool_calls);"
        "INSERT INTO messages VALUES ('1', 's1', 'plain 文本', 7, '[{\"text\":\"a\"},\"b\"]');"
        "INSERT INTO messages VALUES ('2', 's2', 'other session', NULL, NULL);"));
  }
  // The part after # is the session id, which limits the reads below to rows of s1.
  const auto src = "sqlite:" + db.string() + "#s1";
  struct Case {
    SqliteRef ref;
    std::string want;
  };
  // A reference names table, row id, column and JSON pointer. With /0/text the cell is parsed and
  // the first element's text returned. The sqlite_master table and the id column do exist, but a
  // reference to them is refused as unsupported.
  const std::vector<Case> cases = {
      {{"messages", "1", "content", ""}, "plain 文本"},
      {{"messages", "1", "tool_calls", ""}, R"([{"text":"a"},"b"])"},
      {{"messages", "1", "tool_calls", "/0/text"}, "a"},
      {{"messages", "1", "reasoning", ""}, "引用的内容不是文本"},
      {{"messages", "2", "content", ""}, "会话已更新，请重新读取"},  // another session's row
      {{"sqlite_master", "1", "sql", ""}, "不支持的内容引用"},
      {{"messages", "1", "id", ""}, "不支持的内容引用"},
  };
  for (const auto& c : cases) {
    auto r = read_block_content(h.registry, "hermes", src, c.ref, {}, {});
    EXPECT_EQ(r ? r->text : r.error().display(), c.want) << c.ref.column;
  }
  // A database the tool does not own is refused before it is opened.
  const auto foreign = h.dir.path() / "foreign.db";
  // The copy holds the same row for the same session, so only its path sets it apart from the
  // tool's own database.
  std::filesystem::copy(db, foreign);
  auto r = read_block_content(h.registry, "hermes", "sqlite:" + foreign.string() + "#s1",
                              SqliteRef{"messages", "1", "content", ""}, {}, {});
  EXPECT_EQ(r.error().display(), "Session database is not the provider's own database");
}

}  // namespace
}  // namespace tallowby::session_manager
