/*
 * Checks how Antigravity conversations are found on disk and turned into session entries and
 * messages. The listing tests build temporary stores from transcripts, conversation databases and
 * an optional summary index, then look at which conversations list_agy_stores returns and with
 * what titles, times and resume commands. Other tests take the layers below one at a time: opening
 * SQLite files, reading transcript records, text rules, exit codes and usage. One transcript of
 * nine records is followed through load_agy_messages, where open tool calls, the model and
 * sub-agent names carry over from earlier records to later ones. The last test covers the order of
 * store roots and what happens when two stores share an id.
 */
#include <gtest/gtest.h>

#include "database/sqlite.hpp"
#include "session_fixture.hpp"
#include "session_manager/providers/agy/listing.hpp"
#include "session_manager/providers/agy/reader.hpp"
#include "session_manager/providers/agy/tool_calls.hpp"
#include "tools/antigravity/sessions.hpp"

namespace tallowby::session_manager::providers::agy {
namespace {

namespace fs = std::filesystem;
namespace ag = tools::antigravity;
using database::Connection;
using testing::write_text;

constexpr std::string_view kIndexSchema =
    "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, workspace_uris TEXT, "
    "preview TEXT, last_modified_time TEXT, step_count INTEGER, nesting_depth INTEGER, "
    "agent_name TEXT)";
// Lacks step_count, nesting_depth and agent_name, so a reader must not select these columns
// blindly; the merge test below expects step count 1 and nesting depth 0 in their place.
constexpr std::string_view kOldIndexSchema =
    "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, workspace_uris TEXT, "
    "preview TEXT, last_modified_time TEXT)";

// With nullopt the table exists but is empty, which differs from a database without the table. An
// ASSERT here ends only this helper, not the calling test.
void make_conversation_db(const fs::path& p, std::optional<int> trajectory_type) {
  fs::create_directories(p.parent_path());
  auto c = Connection::open(p).value();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE trajectory_meta (trajectory_type INTEGER)"));
  if (trajectory_type) {
    ASSERT_TRUE(c.execute("INSERT INTO trajectory_meta VALUES (?1)", {*trajectory_type}));
  }
}

// The lines are written exactly as given, so a caller with several records supplies the newlines.
void write_transcript(const fs::path& brain, std::string_view id, std::string_view lines) {
  write_text(brain / std::string(id) / ".system_generated/logs/transcript_full.jsonl", lines);
}

// One CLI store: <base>/brain, <base>/conversations, <base>/conversation_summaries.db.
struct AgyStore {
  tallowby::testing::TempDir dir;
  fs::path base = dir.path() / "antigravity-cli";
  fs::path brain = base / "brain";
  // The empty second member stands for a store in its usual place; a private profile puts its
  // folder there, and that folder ends up in the resume command.
  ag::AgyStoreRoot root{ag::AgyStoreKind::DefaultCli, std::nullopt, brain};

  // Works once per store, since the schema's CREATE TABLE fails on a second call. The folder is
  // made first because SQLite does not create missing folders.
  void index(std::string_view schema, std::string_view rows) {
    fs::create_directories(base);
    auto c = Connection::open(base / "conversation_summaries.db").value();
    ASSERT_TRUE(c.execute_batch(schema));
    ASSERT_TRUE(c.execute_batch(rows));
  }
};

// The pointer leads into the caller's vector and is valid only while that is neither changed nor
// destroyed. A null result is not checked by the tests before they use it.
const SessionMeta* find(const std::vector<SessionMeta>& list, std::string_view id) {
  for (const auto& m : list) {
    if (m.session_id == id) {
      return &m;
    }
  }
  return nullptr;
}

TEST(AgySessions, IndexDecidesWhichConversationsExistAndHidesSubAgents) {
  AgyStore s;
  // Longer than both cuts checked below, 80 characters for a title and 160 for a summary.
  const std::string long_request(200, 'q');
  // A has blanks around its title and an escaped workspace URL; C has a blank title and a
  // workspace value that is no JSON, so its title must come from the preview; bad_id breaks the id
  // rule with its underscore.
  s.index(kIndexSchema,
          "INSERT INTO conversation_summaries VALUES ('A', ' Title A ', "
          "'[\"file:///w/proj%20x\"]', '', '2026-03-01 10:00:00.5', 3, 0, '');"
          "INSERT INTO conversation_summaries VALUES ('B', 'sub', '[]', '', '', 3, 1, '');"
          "INSERT INTO conversation_summaries VALUES ('C', '  ', 'not json', '<USER_REQUEST>" +
              long_request +
              "</USER_REQUEST>', '', 3, 0, '');"
              "INSERT INTO conversation_summaries VALUES ('D', 'hidden', '[]', '', '', 3, 0, '');"
              "INSERT INTO conversation_summaries VALUES ('F', '', "
              "'[\"file://server/share/x\"]', '', '', 3, 0, '');"
              "INSERT INTO conversation_summaries VALUES ('bad_id', 't', '[]', '', '', 3, 0, '');");
  const std::string user = R"({"step_index":0,"type":"USER_INPUT","content":"hello"})"
                           "\n";
  // E gets a folder but no index row, while F and bad_id get a row but no folder.
  for (const char* id : {"A", "B", "C", "D", "E"}) {
    write_transcript(s.brain, id, user);
  }
  // Trajectory type 22 hides D, whereas A with 21 stays visible. C has no database at all and is
  // kept because its folder exists.
  make_conversation_db(s.base / "conversations/D.db", 22);
  make_conversation_db(s.base / "conversations/A.db", 21);
  const auto list = list_agy_stores({s.root});
  std::vector<std::string> ids;
  for (const auto& m : list) {
    ids.push_back(m.session_id);
  }
  // Sorted here so that the check is about membership and does not depend on the order of the
  // listing.
  std::sort(ids.begin(), ids.end());
  // B is a sub-agent, D of the hidden trajectory type, E has no row in a complete index, F
  // neither a database nor a folder in a store that has a conversations folder.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "C"}));
  const auto* a = find(list, "A");
  EXPECT_EQ(a->title, "Title A");
  EXPECT_EQ(a->project_dir, "/w/proj x");
  // The index time has no zone and is read as UTC: 1772359200 seconds, plus the half second as 500
  // milliseconds.
  EXPECT_EQ(a->last_active_at, 1772359200500);
  EXPECT_EQ(a->resume_command, "agy --conversation=A");
  EXPECT_EQ(a->source_path, (s.brain / "A/.system_generated/logs/transcript_full.jsonl").string());
  const auto* c = find(list, "C");
  // The request tags are stripped before the cut, and the dots are added on top of the 80
  // characters.
  EXPECT_EQ(c->title, std::string(80, 'q') + "...");
  EXPECT_EQ(c->summary, std::string(160, 'q') + "...");
}

TEST(AgySessions, WithoutAnIndexFoldersWithUserInputAreListed) {
  AgyStore s;
  write_transcript(
      s.brain, "X",
      R"({"step_index":1,"type":"USER_INPUT","content":"<USER_REQUEST>\nfix the build\n</USER_REQUEST>","created_at":"2026-03-01T10:00:00Z"})"
      "\n"
      R"({"step_index":2,"type":"PLANNER_RESPONSE","created_at":"2026-03-01T10:05:00Z"})"
      "\n");
  // Y holds a model response but no user input, so it is left out.
  write_transcript(s.brain, "Y", R"({"step_index":1,"type":"PLANNER_RESPONSE"})");
  const auto list = list_agy_stores({s.root});
  ASSERT_EQ(list.size(), 1u);
  // With no index to ask, the title comes from the first request, without its tags and the line
  // breaks around it.
  EXPECT_EQ(list[0].title, "fix the build");
  EXPECT_EQ(list[0].created_at, 1772359200000);
  // The last record's time, five minutes or 300000 milliseconds after the first one that gave
  // created_at.
  EXPECT_EQ(list[0].last_active_at, 1772359500000);
}

TEST(AgySessions, OldIndexSchemaAndStoreMerge) {
  AgyStore cli_old;
  cli_old.index(kOldIndexSchema,
                "INSERT INTO conversation_summaries VALUES ('S', 'cli', '[]', '', '');"
                "INSERT INTO conversation_summaries VALUES (NULL, 'x', '[]', '', '');"
                "INSERT INTO conversation_summaries VALUES ('F', '', "
                "'[\"file://server/share/x\"]', '', '');");
  const auto index = ag::read_agy_index(cli_old.base);
  EXPECT_FALSE(index.complete);  // the NULL id
  // The row with the NULL id is dropped and the other two are still read; the loss shows only in
  // the complete flag.
  ASSERT_EQ(index.rows.size(), 2u);
  EXPECT_EQ(index.rows[0].step_count, 1);
  EXPECT_EQ(index.rows[0].nesting_depth, 0);
  // The same id in a private profile with a folder takes the first entry's place.
  AgyStore profile;
  write_transcript(profile.brain, "S", R"({"step_index":0,"type":"USER_INPUT","content":"p"})");
  // The blank in the profile path is there to make quoting necessary in the resume command.
  profile.root = {ag::AgyStoreKind::PrivateProfile, fs::path("/p q"), profile.brain};
  const auto list = list_agy_stores({cli_old.root, profile.root});
  ASSERT_EQ(list.size(), 2u);
  // Without a conversations folder a row stays without a file test: no source, and a remote
  // file URL gives no project folder.
  const auto* f = find(list, "F");
  // With neither a title nor a preview, the id itself serves as the title.
  EXPECT_EQ(f->title, "F");
  EXPECT_FALSE(f->source_path);
  EXPECT_FALSE(f->project_dir);
  const auto* merged = find(list, "S");
  // Compares addresses, so it pins the entry's position in the list and not just its contents.
  EXPECT_EQ(merged, &list[1]);  // in the index entry's place
  EXPECT_TRUE(merged->source_path);
  // The whole option is put in single quotes, so the shell passes the path with its blank as one
  // argument.
  EXPECT_EQ(merged->resume_command, "agy '--gemini_dir=/p q' --conversation=S");
}

TEST(AgySessions, HiddenTrajectoryAnswersAreCachedByFileStamps) {
  AgyStore s;
  const auto db = s.base / "conversations/T.db";
  make_conversation_db(db, std::nullopt);
  // An empty table gives no type, which counts as not hidden. This first answer is the one a stale
  // cache would repeat after the insert below.
  EXPECT_FALSE(ag::is_hidden_trajectory(db));
  {
    auto c = Connection::open(db).value();
    ASSERT_TRUE(c.execute("INSERT INTO trajectory_meta VALUES (22)"));
  }
  EXPECT_TRUE(ag::is_hidden_trajectory(db));  // the file changed: asked again
  const auto no_table = s.base / "conversations/U.db";
  fs::create_directories(no_table.parent_path());
  {
    auto c = Connection::open(no_table).value();
    ASSERT_TRUE(c.execute_batch("CREATE TABLE x (a)"));
  }
  // A query that fails because the table is missing also counts as not hidden, so the conversation
  // would still be listed.
  EXPECT_FALSE(ag::is_hidden_trajectory(no_table));
}

TEST(AgyDatabase, ImmutableUriNamesTheFileWhateverItsFolderIsCalled) {
  tallowby::testing::TempDir dir;
  // In a URI the question mark starts the query, the hash the fragment, and %41 decodes to A, so
  // each needs escaping for the path to come through unchanged.
  const auto odd = dir.path() / "a?b#c d%41";
  const auto db = odd / "conv.db";
  fs::create_directories(odd);
  {
    auto c = Connection::open(db).value();
    // Closing the last connection folds the WAL into the main file, so the row can be read there
    // without a -wal.
    ASSERT_TRUE(c.execute_batch(
        "PRAGMA journal_mode=WAL; CREATE TABLE here (x); INSERT INTO here VALUES (1);"));
  }
  // A URI cut off at the question mark would name this file, which is no database.
  write_text(dir.path() / "a", "decoy");
  auto c = Connection::open(ag::agy_immutable_uri(db), {.read_only = true, .uri = true});
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->query_i64("SELECT x FROM here").value_or(0), 1);
  EXPECT_TRUE(ag::open_agy_db(db));
}

// A database whose -wal cannot be opened fails the plain open as "cannot open"; the immutable
// form would read past the -wal, so it is refused while the -wal is anything but absent or empty.
TEST(AgyDatabase, TheImmutableFallbackIsRefusedWhileTheWalCannotBeRuledOut) {
  tallowby::testing::TempDir dir;
  const auto db = dir.path() / "conv.db";
  {
    auto c = Connection::open(db).value();
    ASSERT_TRUE(c.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE here (x);"));
  }
  // The clean close above removed the -wal, so the folder created next can take its name.
  ASSERT_FALSE(fs::exists(dir.path() / "conv.db-wal"));
  // A folder cannot be opened as a WAL file, which makes the plain open fail regardless of the
  // user's permissions.
  fs::create_directory(dir.path() / "conv.db-wal");
  EXPECT_FALSE(ag::open_agy_db(db));
  // When the database cannot be opened the type is unknown, and unknown counts as visible.
  EXPECT_FALSE(ag::is_hidden_trajectory(db));
}

TEST(AgyTranscript, RecordsByStepIndexAndTextRules) {
  tallowby::testing::TempDir dir;
  const auto t = dir.path() / "t.jsonl";
  // The blank line, the negative index and the index given as a string are skipped. Step 3 occurs
  // twice and the later record replaces the earlier; the result is ordered by index, so step 1
  // comes first although it was written later.
  write_text(
      t,
      "{\"step_index\":3,\"status\":\"RUNNING\"}\n   \n{\"step_index\":-1}\n"
      "{\"step_index\":\"2\"}\n{\"step_index\":1}\n{\"step_index\":3,\"status\":\"DONE\"}\n");
  auto records = ag::agy_transcript_records(t);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].step_index, 1u);
  EXPECT_EQ(*json::find_string((*records)[1].value, "status"), "DONE");
  // rfind with position 0 is a prefix test: the text behind the colon comes from the system and is
  // not compared.
  EXPECT_EQ(ag::agy_transcript_records(dir.path() / "none")
                .error()
                .display()
                .rfind("Cannot read Antigravity transcript: Failed to open session file: ", 0),
            0u);

  // An unclosed request tag is left as plain text, but an unclosed instructions tag swallows the
  // rest. The lower-case request tag is accepted as well.
  const std::vector<std::pair<std::string, std::string>> strips = {
      {"<USER_REQUEST>\nfix the build\n</USER_REQUEST>", "fix the build"},
      {"<USER_REQUEST> open", "<USER_REQUEST> open"},
      {"<USER_REQUEST>  </USER_REQUEST>", ""},
      {"<t3_code_instructions>rules</t3_code_instructions><user_request>hi</user_request>", "hi"},
      {"<t3_code_instructions>", ""},
  };
  for (const auto& [in, want] : strips) {
    EXPECT_EQ(ag::strip_user_request(in), want) << in;
  }
  // The name ends at the full stop that closes the sentence. The word None, a name in backticks
  // and a text without the notice heading give no model.
  const std::vector<std::pair<std::string, std::optional<std::string>>> notices = {
      {"Model Selection: changed from A to gemini-3-pro. Done", "gemini-3-pro"},
      {"Model Selection: changed from A to None.", std::nullopt},
      {"Model Selection: to `x`", std::nullopt},
      {"no notice to x", std::nullopt},
  };
  for (const auto& [in, want] : notices) {
    EXPECT_EQ(ag::model_from_selection_notice(in), want) << in;
  }
  // The colon and the blanks are dropped and eight characters kept: ab:c d12345xyz becomes
  // abcd12345xyz, then abcd1234. When nothing is left, the bare word subagent remains.
  EXPECT_EQ(ag::subagent_label(" ab:c d12345xyz "), "subagent-abcd1234");
  EXPECT_EQ(ag::subagent_label(" : "), "subagent");
  EXPECT_TRUE(ag::is_valid_agy_id("ABC-123"));
  for (const char* id : {"abc_def", "a.b", ""}) {
    EXPECT_FALSE(ag::is_valid_agy_id(id)) << id;
  }
  // localhost counts as this machine and the path is decoded; another host gives no path, since
  // its files are not local.
  EXPECT_EQ(local_path_of_file_url("file://localhost/w/a%23b"), "/w/a#b");
  EXPECT_EQ(local_path_of_file_url("file://host/w"), std::nullopt);
}

TEST(AgyToolCalls, ExitCodesFromCommandOutput) {
  // The sentence counts when it directly follows the Created At line. Behind an Output line it
  // could be text the command printed, so it gives no code, and neither does a sentence with
  // trailing words. No code is nullopt, which must stay distinct from 0, a success.
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"Created At: now\nThe command failed with exit code: 2\n", 2},
      {"Created At: now\nThe command completed successfully.\n", 0},
      {"Created At: now\nCommand exited with code 3.\n", 3},
      {"Created At: now\nCommand exited with code 3\n", 3},
      {"Created At: now\nCommand exited with code 3 (pid 7).\n", std::nullopt},
      {"Created At: now\nOutput:\nThe command completed successfully.\n", std::nullopt},
      {"Exit code: 1", std::nullopt},
  };
  for (const auto& [out, want] : cases) {
    EXPECT_EQ(agy_output_exit_code(out), want) << out;
  }
}

// One line per message with its role and blocks as JSON, streamed into a failed count assertion so
// that the surplus or missing message can be seen.
std::string blocks_of(const std::vector<SessionMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += m.role + ":" + json::Value(to_json(m)["blocks"]).dump() + "\n";
  }
  return out;
}

TEST(AgyTranscript, ReaderWalksUsersAssistantsToolsAndSystemRecords) {
  tallowby::testing::TempDir dir;
  const auto t = dir.path() / "t.jsonl";
  // Long enough that the thinking block keeps a reference to the full text, which is checked
  // below.
  const std::string thinking(500, 't');
  // Each of the nine records yields one message, so step n is found at index n - 1. The tool calls
  // of steps 2 and 4 wait in a queue for result records; step 5 answers the call of step 4, and
  // step 6 arrives when no call is open.
  write_text(
      t,
      R"({"step_index":1,"type":"USER_INPUT","content":"Model Selection: switched to gemini-x. ok","media":[{"mime_type":"image/jpeg","data":"AAAA"}]})"
      "\n"
      R"({"step_index":2,"type":"PLANNER_RESPONSE","source":"MODEL","thinking":")" +
          thinking +
          R"(","tool_calls":[{"name":"view_file","args":{"AbsolutePath":"/a.c","StartLine":10,"EndLine":20}},{"name":"run_command","args":{"CommandLine":"make"}},{"name":"invoke_subagent","args":{"TypeName":"  research assistant ","ConversationId":"c1"}}]})"
          "\n"
          R"({"step_index":3,"type":"RUN_COMMAND","source":"MODEL","content":"x"})"
          "\n"
          R"({"step_index":4,"type":"PLANNER_RESPONSE","source":"MODEL","tool_calls":[{"name":"run_command","args":{"CommandLine":"make"}}]})"
          "\n"
          R"({"step_index":5,"type":"RUN_COMMAND","source":"MODEL","status":"DONE","content":"Created At: now\nThe command failed with exit code: 2"})"
          "\n"
          R"({"step_index":6,"type":"GENERIC","content":"orphan"})"
          "\n"
          R"({"step_index":7,"type":"SYSTEM_MESSAGE","source":"SYSTEM","content":"The following is a <SYSTEM_MESSAGE>\n<SYSTEM_MESSAGE>[Message] sender=c1 content=Done.\nsecond line</SYSTEM_MESSAGE>"})"
          "\n"
          R"({"step_index":8,"type":"ERROR_MESSAGE","source":"SYSTEM","error":""})"
          "\n"
          R"({"step_index":9,"type":"ODD","source":"SYSTEM"})"
          "\n");
  auto messages = load_agy_messages(t.string());
  ASSERT_TRUE(messages) << messages.error().display();
  ASSERT_EQ(messages->size(), 9u) << blocks_of(*messages);
  const auto& user = (*messages)[0];
  EXPECT_EQ(user.id, "1");
  ASSERT_EQ(user.blocks.size(), 2u);
  // The image bytes are not copied into the message: the block holds a JSON pointer to the place
  // in the transcript record where they stand.
  const auto& image = std::get<ImageBlock>(user.blocks[1]).image;
  EXPECT_EQ(std::get<JsonlRef>(std::get<InlineImage>(image.source).content).pointer,
            "/media/0/data");
  const auto& assistant = (*messages)[1];
  // The model was named in the selection notice of step 1 and carries over to the assistant
  // message after it.
  EXPECT_EQ(assistant.meta->model, "gemini-x");
  const auto& think = std::get<ThinkingBlock>(assistant.blocks[0]);
  EXPECT_EQ(std::get<JsonlRef>(*think.full).pointer, "/thinking");
  const auto& read = std::get<ToolCallBlock>(assistant.blocks[1]);
  EXPECT_EQ(read.kind, ToolKind::Read);
  EXPECT_EQ(read.title, "/a.c");
  EXPECT_EQ(read.detail(), ":10-20");
  // These calls bring no id of their own, so one is made from the step and the call's position,
  // counted from 0.
  EXPECT_EQ(read.id, "step-2-call-0");
  // Step 3 (RUN_COMMAND) does not answer view_file at the front: it is read as an assistant
  // record, which empties the queue.
  EXPECT_EQ((*messages)[2].role, "assistant");
  const auto& result = std::get<ToolResultBlock>((*messages)[4].blocks[0]);
  EXPECT_EQ(result.call_id, "step-4-call-0");
  // The code is taken from the text, and a nonzero one makes the result an error even though the
  // record's status is DONE.
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.status, ToolResultStatus::Error);
  // A result with no waiting call gets an id of its own step, so it is shown but tied to no call.
  EXPECT_EQ(std::get<ToolResultBlock>((*messages)[5].blocks[0]).call_id, "step-6-result");
  // The sender c1 is the ConversationId given to invoke_subagent in step 2, and the trimmed
  // TypeName of that call becomes the label. The message's first line goes into the event, the
  // rest into a text block.
  const auto& sub = std::get<EventBlock>((*messages)[6].blocks[0]);
  EXPECT_EQ(sub.kind, SessionEventKind::SubAgent);
  EXPECT_EQ(sub.text, "research assistant: Done.");
  EXPECT_EQ(std::get<TextBlock>((*messages)[6].blocks[1]).text, "second line");
  // An empty error text is replaced by a fixed word, so the event is not blank.
  EXPECT_EQ(std::get<EventBlock>((*messages)[7].blocks[0]).text, "Error");
  // A system record of unknown type is shown as formatted JSON instead of being dropped; the blank
  // after the colon is not in the input.
  EXPECT_NE(std::get<TextBlock>((*messages)[8].blocks[0]).text.find("\"type\": \"ODD\""),
            std::string::npos);
  for (const auto& m : *messages) {
    EXPECT_TRUE(m.turn_id) << m.id.value_or("");
  }
}

TEST(AgyUsageSources, StepUsageAndRecordTimes) {
  // A step that is still running gives no usage, only a finished one does.
  EXPECT_FALSE(ag::agy_step_usage(
      *json::parse(R"({"type":"PLANNER_RESPONSE","status":"RUNNING","step_index":5})")));
  const auto u = ag::agy_step_usage(*json::parse(
      R"({"type":"PLANNER_RESPONSE","status":"DONE","step_index":5,"input_tokens":10,"created_at":"2026-03-01T10:00:00.900Z"})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->input_tokens, 10u);
  EXPECT_EQ(u->output_tokens, 0u);
  EXPECT_EQ(u->step_index, 5u);
  // The record time is cut down to whole seconds, so the .900 is lost, not rounded up. The missing
  // output count above reads as 0.
  EXPECT_EQ(u->time, 1772359200);
}

}  // namespace
}  // namespace tallowby::session_manager::providers::agy

namespace tallowby::session_manager::providers::agy {
namespace {

TEST(AgyStores, StoreOrderT3HomesAndUsageImportSources) {
  tallowby::testing::TempDir dir;
  const auto home = dir.path() / "home";
  const auto app = dir.path() / "app";
  tallowby::testing::ScopedEnv test_home("TALLOWBY_TEST_HOME", home.string());
  tallowby::testing::ScopedEnv t3("T3CODE_HOME", (dir.path() / "elsewhere").string());
  // The two folders made here belong to the last two roots expected below, the app's own profile
  // and the T3 profile e1.
  fs::create_directories(app / "agy/work");
  fs::create_directories(home / ".t3/userdata/providers/antigravity/e1");
  const ag::AgyStoreInputs in{home, std::nullopt, app};
  std::vector<fs::path> brains;
  for (const auto& s : ag::agy_store_roots(in)) {
    brains.push_back(s.brain);
  }
  // Under a test home T3CODE_HOME is not read: the only T3 home is home/.t3.
  const auto cli = home / ".gemini";
  // Nothing exists under .gemini yet, so its four stores are listed whether or not their folders
  // are there. The order matters, as it decides which store wins for a shared id.
  EXPECT_EQ(brains, (std::vector<fs::path>{
                        cli / "antigravity-cli/brain", cli / "antigravity/brain",
                        cli / "antigravity-ide/brain", cli / "antigravity-acp/brain",
                        app / "agy/work/antigravity-cli/brain",
                        home / ".t3/userdata/providers/antigravity/e1/antigravity-acp/brain"}));

  // The same id in the CLI store and the profile: one transcript (the CLI store's), both
  // databases; other entries of the conversations folders give nothing.
  for (const auto& base : {cli / "antigravity-cli", app / "agy/work/antigravity-cli"}) {
    write_transcript(base / "brain", "S1", R"({"step_index":0})");
    make_conversation_db(base / "conversations/S1.db", 21);
  }
  write_text(cli / "antigravity-cli/conversations/notes.txt", "x");
  write_text(cli / "antigravity-cli/conversations/bad_id.db", "x");
  fs::create_directories(cli / "antigravity-cli/conversations/x.db");
  const auto transcripts = ag::agy_all_transcripts(in);
  ASSERT_EQ(transcripts.size(), 1u);
  // The CLI store comes before the profile in the root order, so its transcript is the one kept
  // for S1.
  EXPECT_EQ(transcripts[0].second,
            cli / "antigravity-cli/brain/S1/.system_generated/logs/transcript_full.jsonl");
  const auto dbs = ag::agy_all_conversation_dbs(in);
  // Unlike transcripts, databases are not merged by id: both S1.db files are returned.
  EXPECT_EQ(dbs.size(), 2u);
}

}  // namespace
}  // namespace tallowby::session_manager::providers::agy
