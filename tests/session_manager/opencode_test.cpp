/*
 * Runs the OpenCode reading and deletion code against a throwaway home with sessions in three
 * places: a tree of JSON files, the V1 database tables and the V2 ones. OpenCodeHome builds that
 * home, and some tests then alter its rows or files. Listing has to merge the three places,
 * loading has to pick the store that is current for a session, and deletion has to match a source
 * with the session and with the provider's own database before it removes anything. The block
 * tests need no store and convert parts given as JSON.
 */
#include <gtest/gtest.h>

#include "database/sqlite.hpp"
#include "session_fixture.hpp"
#include "session_manager/deletion.hpp"
#include "session_manager/providers/opencode/opencode_blocks.hpp"
#include "session_manager/providers/opencode/sessions.hpp"

namespace tallowby::session_manager::providers::opencode {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using testing::read_text;
using testing::write_text;

// Both table sets live side by side: session, message and part are V1; session_v2, session_message
// and session_part are V2. session_part has no id column, so a part is told apart by its message
// and ordinal. kv holds the migration record that decides whether older V1 sessions are still
// listed.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER,
                      time_updated INTEGER);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);
CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER,
                   data TEXT);
CREATE TABLE session_v2 (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER,
                         time_updated INTEGER);
CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT, type TEXT,
                              time_created INTEGER, time_updated INTEGER, seq INTEGER, data TEXT);
CREATE TABLE session_part (message_id TEXT, session_id TEXT, ordinal INTEGER, type TEXT,
                           data TEXT);
CREATE TABLE session_inbox (session_id TEXT);
CREATE TABLE event_sequence (aggregate_id TEXT, seq INTEGER);
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT, time_created INTEGER, time_updated INTEGER);
)sql";

// A home with OpenCode's JSON storage and an opencode.db in both schemas.
struct OpenCodeHome {
  // Members are initialised in the order written: home is built from dir, then storage and db from
  // home. dir must therefore stay ahead of them, and being first it is also destroyed last.
  tallowby::testing::TempDir dir;
  // This and the next guard keep the settings of the machine running the tests from moving the
  // data folder or the database.
  tallowby::testing::ScopedEnv no_xdg{"XDG_DATA_HOME", std::nullopt};
  tallowby::testing::ScopedEnv no_db{"OPENCODE_DB", std::nullopt};
  fs::path home = dir.path() / "home";
  fs::path storage = home / ".local/share/opencode/storage";
  fs::path db = home / ".local/share/opencode/opencode.db";

  // ses_json has no title and a Windows-style directory, from which the listing must derive a
  // name. Its messages are written b, a, c with creation times 20, 10 and 30, so the order of
  // writing differs from the order of reading.
  OpenCodeHome() {
    write_text(
        storage / "session/global/ses_json.json",
        R"({"id":"ses_json","directory":"C:\\work\\proj\\","time":{"created":5,"updated":9}})");
    write_text(storage / "message/ses_json/msg_b.json",
               R"({"id":"msg_b","role":"user","time":{"created":20}})");
    write_text(storage / "message/ses_json/msg_a.json",
               R"({"id":"msg_a","role":"user","time":{"created":10}})");
    write_text(
        storage / "message/ses_json/msg_c.json",
        R"({"id":"msg_c","role":"assistant","time":{"created":30},"modelID":"m","providerID":"p"})");
    write_text(storage / "part/msg_a/prt_1.json", R"({"type":"text","text":"quokka first"})");
    write_text(storage / "part/msg_a/prt_2.json", R"({"type":"tool","tool":"bash"})");
    write_text(storage / "part/msg_b/prt_1.json", R"({"type":"text","text":"second"})");
    write_text(storage / "part/msg_c/prt_1.json", R"({"type":"text","text":"answer"})");
    write_text(storage / "session_diff/ses_json.json", "[]");
    // A second JSON session, listed once: the database holds it too.
    write_text(storage / "session/global/ses_both.json",
               R"({"id":"ses_both","title":"json copy"})");
    auto c = Connection::open(db).value();
    // ASSERT macros cannot be used in a constructor, because they return from it with an
    // expression. EXPECT records a failure and building goes on.
    EXPECT_TRUE(c.execute_batch(kSchema));
    // Many tests turn on these times. ses_v2 was updated at 150, but its message m2 at 400.
    // ses_both ends at 200 in V2 and at 300 in V1, where its one message is dated 290. ses_old is
    // in V1 alone and ends at 50. m2 also has both a text of its own and a part.
    EXPECT_TRUE(c.execute_batch(R"sql(
INSERT INTO session_v2 VALUES ('ses_both', 'Both', '/w/both', 100, 200);
INSERT INTO session_v2 VALUES ('ses_v2', '  ', '/w/app', 100, 150);
INSERT INTO session_message VALUES ('m1', 'ses_v2', 'user', 110, 110, 1, '{"text":"hello v2"}');
INSERT INTO session_message VALUES ('m2', 'ses_v2', 'assistant', 120, 400, 2, '{"text":"plain"}');
INSERT INTO session_message VALUES ('m3', 'ses_v2', 'tool', 130, 130, 3, '{"text":"hidden"}');
INSERT INTO session_part VALUES ('m2', 'ses_v2', 0, 'text', '{"text":"wallaby from parts"}');
INSERT INTO session_inbox VALUES ('ses_v2');
INSERT INTO event_sequence VALUES ('ses_v2', 1);
INSERT INTO session VALUES ('ses_both', '', '/w/both', 100, 300);
INSERT INTO session VALUES ('ses_old', 'Old', '/w/old', 10, 50);
INSERT INTO message VALUES ('v1m', 'ses_both', 290, '{"role":"user"}');
INSERT INTO part VALUES ('v1p', 'v1m', 'ses_both', 290, '{"type":"text","text":"numbat v1"}');
)sql"));
  }
  // incomplete is set when a store could not be read; sessions found elsewhere are still returned.
  std::vector<SessionMeta> scan(bool& incomplete) const {
    return scan_opencode_sessions(storage, db, incomplete);
  }
  // The reference is the prefix, the database path, a colon and the session id. Listing hands it
  // out, and loading and deletion take it back.
  std::string source(std::string_view id) const {
    return "sqlite:" + db.string() + ":" + std::string(id);
  }
};

// The result points into list, so the list must outlive it. It is null when no entry has the id.
const SessionMeta* find(const std::vector<SessionMeta>& list, std::string_view id) {
  for (const auto& m : list) {
    if (m.session_id == id) {
      return &m;
    }
  }
  return nullptr;
}

// Puts role and content into one string, such as "user:second|", so that one comparison covers
// order, number and text.
std::string texts(const std::vector<SessionMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += m.role + ":" + m.content + "|";
  }
  return out;
}

// The JSON copy of ses_both gives way to the database entry, as its source_path shows. ses_json
// comes last although its 9000 is the largest time: the newest-first order holds among the
// database sessions, and the JSON one follows them.
TEST(OpenCodeSessions, ListsBothStoresOnceNewestFirst) {
  OpenCodeHome h;
  bool incomplete = false;
  const auto list = h.scan(incomplete);
  EXPECT_FALSE(incomplete);
  std::vector<std::string> ids;
  for (const auto& m : list) {
    ids.push_back(m.session_id);
  }
  // ses_v2's last activity is its newest message (400). The V1 copy of ses_both is newer
  // (300 > 200) and replaces the V2 entry; its empty title keeps the V2 one. ses_old (50)
  // comes from V1 as no migration cut-off is recorded.
  EXPECT_EQ(ids, (std::vector<std::string>{"ses_v2", "ses_both", "ses_old", "ses_json"}));
  const auto* both = find(list, "ses_both");
  EXPECT_EQ(both->title, "Both");
  EXPECT_EQ(both->last_active_at, 300);
  EXPECT_EQ(both->source_path, h.source("ses_both"));
  // A title of two spaces counts as none, so the last folder of /w/app takes its place, in the
  // summary too.
  const auto* v2 = find(list, "ses_v2");
  EXPECT_EQ(v2->title, "app");
  EXPECT_EQ(v2->summary, "app");
  EXPECT_EQ(v2->last_active_at, 400);
  // Backslashes separate folders here and the trailing one is ignored, which gives proj. The
  // summary comes from msg_a, the oldest message, and joins its parts with one line break, where
  // loaded content has a blank line.
  const auto* js = find(list, "ses_json");
  EXPECT_EQ(js->title, "proj");
  EXPECT_EQ(js->summary, "quokka first\n[Tool: bash]");
  EXPECT_EQ(js->source_path, (h.storage / "message/ses_json").string());
  EXPECT_EQ(js->resume_command, "opencode -s ses_json");
  EXPECT_EQ(js->last_active_at, 9000);  // seconds in the JSON store
}

// The record has phase completed and a time_created of 60, so ses_old, last active at 50, is left
// out. ses_both stays, with a V2 row and activity at 300. Once the phase reads running, the
// cut-off no longer applies and ses_old returns.
TEST(OpenCodeSessions, CompletedMigrationHidesOlderLegacySessions) {
  OpenCodeHome h;
  {
    // The inner block closes this connection before the scan opens the file.
    auto c = Connection::open(h.db).value();
    ASSERT_TRUE(c.execute("INSERT INTO kv VALUES ('migration.v1-v2', ?1, 60, 0)",
                          {R"({"phase":"completed"})"}));
  }
  bool incomplete = false;
  auto list = h.scan(incomplete);
  EXPECT_EQ(find(list, "ses_old"), nullptr);
  EXPECT_NE(find(list, "ses_both"), nullptr);
  {
    auto c = Connection::open(h.db).value();
    ASSERT_TRUE(c.execute("UPDATE kv SET value = '{\"phase\":\"running\"}'"));
  }
  list = h.scan(incomplete);
  EXPECT_NE(find(list, "ses_old"), nullptr);
}

// The failure is reported through incomplete and does not end the scan, so a caller can tell a
// partial list from a full one.
TEST(OpenCodeSessions, DamagedDatabaseMarksTheScanAndKeepsJsonSessions) {
  OpenCodeHome h;
  write_text(h.db, "not a database at all, just text that is long enough to be read");
  bool incomplete = false;
  const auto list = h.scan(incomplete);
  EXPECT_TRUE(incomplete);
  EXPECT_NE(find(list, "ses_json"), nullptr);
}

TEST(OpenCodeSessions, ResumeLineQuotesIdsReadFromTheStore) {
  OpenCodeHome h;
  // The id is taken from the record's contents; the file name plays no part in it.
  write_text(h.storage / "session/global/evil.json", R"({"id":"ses_x'; touch pwned #"})");
  bool incomplete = false;
  const auto list = h.scan(incomplete);
  // The line is meant for a shell, so an id with special characters is put in single quotes. A
  // quote inside it closes the string, adds an escaped quote and opens the string again. A plain
  // id such as ses_json stays unquoted.
  EXPECT_EQ(find(list, "ses_x'; touch pwned #")->resume_command,
            "opencode -s 'ses_x'\\''; touch pwned #'");
}

TEST(OpenCodeSessions, LoadsFromTheStoreThatHoldsTheSession) {
  OpenCodeHome h;
  // The source is the session's message folder. Messages come back by creation time, 10, 20, 30,
  // and the parts of msg_a are joined with a blank line.
  auto json = load_opencode_messages(h.storage / "message/ses_json");
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(texts(*json), "user:quokka first\n\n[Tool: bash]|user:second|assistant:answer|");
  EXPECT_EQ((*json)[2].meta->model, "p/m");
  // ses_both: the newest V1 row (290) is later than any V2 message (none): V1.
  auto both = load_opencode_sqlite_messages(h.source("ses_both"));
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(texts(*both), "user:numbat v1|");
  // ses_v2 has no V1 rows: V2; the tool-typed message is not shown, the assistant's parts
  // replace its own text.
  auto v2 = load_opencode_sqlite_messages(h.source("ses_v2"));
  ASSERT_TRUE(v2) << v2.error().display();
  EXPECT_EQ(texts(*v2), "user:hello v2|assistant:wallaby from parts|");
  const auto& b = std::get<TextBlock>((*v2)[1].blocks[0]);
  EXPECT_EQ(b.text, "wallaby from parts");

  // There is a path but no second colon, so no session id can be split off.
  EXPECT_EQ(load_opencode_sqlite_messages("sqlite:/x/db").error().display(),
            "Invalid SQLite source reference: sqlite:/x/db");
  EXPECT_EQ(load_opencode_messages(h.storage / "message/none").error().display(),
            "Message directory not found: " + (h.storage / "message/none").string());
}

// m9 gives ses_both a V2 message at 290, the same time as its newest V1 message. V1 is read when
// it is later, so the tie goes to V2.
TEST(OpenCodeSessions, EqualLastActivityReadsV2) {
  OpenCodeHome h;
  {
    auto c = Connection::open(h.db).value();
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO session_message VALUES ('m9', 'ses_both', 'user', 290, 290, 1, "
        "'{\"text\":\"from v2\"}')"));
  }
  auto both = load_opencode_sqlite_messages(h.source("ses_both"));
  ASSERT_TRUE(both);
  EXPECT_EQ(texts(*both), "user:from v2|");
}

TEST(OpenCodeBlocks, PartConversionTable) {
  struct Case {
    std::string part;
    std::string want;  // the message's blocks as JSON
  };
  // Near pairs show where the rules turn. The string "yes" for synthetic is not true, so the text
  // stays. A numeric tool gives unknown, even with a name beside it. The error "User ABORTED"
  // gives interrupted and previews the output, while "boom" gives error and previews the error
  // text. A tool that starts and ends at 1000 keeps a duration of 0, but reasoning with the same
  // times has none. A token total of 0 is written, while input tokens without a total give no
  // count.
  const std::vector<Case> cases = {
      {R"({"type":"text","text":"  ","synthetic":false})", "[]"},
      {R"({"type":"text","text":"a","synthetic":"yes"})", R"([{"type":"text","text":"a"}])"},
      {R"({"type":"text","text":"a","synthetic":true})", "[]"},
      {R"({"type":"tool","tool":7,"name":"bash","callID":"c","state":{"status":"error","error":"User ABORTED","output":"partial"}})",
       R"([{"type":"tool_call","id":"c","rawName":"unknown","kind":"other","title":"unknown","inputPreview":"","inputTotalLen":0},{"type":"tool_result","callId":"c","status":"interrupted","preview":"partial","totalLen":7,"lineCount":1,"truncated":false}])"},
      {R"({"type":"tool","tool":"bash","callID":"c","state":{"status":"error","error":"boom","output":"o","metadata":{"exit":2},"time":{"start":1000,"end":1000}}})",
       R"([{"type":"tool_call","id":"c","rawName":"bash","kind":"shell","title":"","inputPreview":"","inputTotalLen":0},{"type":"tool_result","callId":"c","status":"error","preview":"boom","totalLen":4,"lineCount":1,"truncated":false,"exitCode":2,"durationMs":0}])"},
      {R"({"type":"file","mime":"image/png","url":"data:image/png;base64,AAAA"})",
       R"([{"type":"image","image":{"source":{"kind":"inline","content":{"kind":"file","relPath":"part/m/p.json","pointer":"/url"}},"mediaType":"image/png","size":3}}])"},
      {R"({"type":"file","mime":"image/png","url":"https://x/y.png"})",
       R"([{"type":"event","kind":"other","text":"https://x/y.png"}])"},
      {R"({"type":"agent","name":"scout"})",
       R"([{"type":"event","kind":"other","text":"@scout"}])"},
      {R"({"type":"step-finish","tokens":{"total":0},"cost":0})",
       R"([{"type":"step","phase":"finish","tokens":0,"costUsd":0.0}])"},
      {R"({"type":"step-finish","tokens":{"input":0}})", R"([{"type":"step","phase":"finish"}])"},
      {R"({"type":"reasoning","text":"hm","time":{"start":1000,"end":1000}})",
       R"([{"type":"thinking","text":"hm"}])"},
  };
  for (const auto& c : cases) {
    // The reference says where the part was read. The image case builds on it: its data is found
    // at /url in part/m/p.json, and its size is 3 because the four base64 characters AAAA decode
    // to three bytes.
    OpenCodePart part{PartFile{"part/m/p.json"}, *json::parse(c.part)};
    const auto m =
        opencode_message_from_parts("user", "m", std::nullopt, json::Value::object(), {part});
    const auto got = to_json(m);
    // A message without blocks leaves the member out, so null here stands for an empty list.
    const auto* blocks = json::find_member(got, "blocks");
    EXPECT_EQ(blocks ? blocks->dump() : "[]", json::parse(c.want)->dump()) << c.part;
  }
}

TEST(OpenCodeBlocks, WriteDiffPatchUsageAndReferences) {
  // exists being false makes the write an added file; its 3 and 0 line counts come from filediff.
  const auto write = *json::parse(
      R"({"type":"tool","tool":"write","callID":"w","state":{"status":"completed","input":{"filePath":"/a.txt","content":"x"},"metadata":{"exists":false,"filediff":{"additions":3,"deletions":0}}}})");
  // The number among the files is skipped, which leaves three names for the detail, the diff and
  // the preview.
  const auto patch = *json::parse(R"({"type":"patch","hash":"h","files":["a","b",1,"c"]})");
  const auto info = *json::parse(
      R"({"modelID":"m","providerID":"p","tokens":{"input":5,"output":0},"finish":"stop","time":{"created":1700000000000,"completed":1700000000025}})");
  // Both parts yield a call and a result, so blocks 0 and 1 belong to the write and blocks 2 and 3
  // to the patch.
  const auto m = opencode_message_from_parts(
      "assistant", "id", 1, info,
      {{PartRow{"session_part", "m:0", ""}, write}, {PartFile{"part/m/p.json"}, patch}});
  ASSERT_EQ(m.blocks.size(), 4u);
  const auto& call = std::get<ToolCallBlock>(m.blocks[0]);
  ASSERT_TRUE(call.diff());
  EXPECT_EQ(call.diff()->files, (std::vector<DiffEntry>{{"/a.txt", DiffOp::Add, 3, 0}}));
  const auto& pcall = std::get<ToolCallBlock>(m.blocks[2]);
  EXPECT_EQ(pcall.id, "h");
  EXPECT_EQ(pcall.detail(), "3 个文件");
  EXPECT_EQ(pcall.diff()->files.size(), 3u);
  EXPECT_EQ(std::get<ToolResultBlock>(m.blocks[3]).preview, "a\nb\nc");
  // An output count of 0 is left unset. The duration is completed minus created: 1700000000025 -
  // 1700000000000 = 25.
  ASSERT_TRUE(m.meta);
  EXPECT_EQ(m.meta->model, "p/m");
  EXPECT_EQ(m.meta->input_tokens, 5u);
  EXPECT_EQ(m.meta->output_tokens, std::nullopt);
  EXPECT_EQ(m.meta->duration_ms, 25u);
  EXPECT_EQ(m.meta->stop_reason, "stop");
  // A cost of 0 alone does not make a usage record.
  const auto cost_only =
      opencode_message_from_parts("assistant", "id", 1, *json::parse(R"({"cost":0})"), {});
  EXPECT_FALSE(cost_only.meta);
  const auto aborted = opencode_message_from_parts(
      "assistant", "id", 1, *json::parse(R"({"error":{"name":"MessageAbortedError"}})"), {});
  ASSERT_EQ(aborted.blocks.size(), 1u);
  EXPECT_EQ(std::get<EventBlock>(aborted.blocks[0]).kind, SessionEventKind::Aborted);

  // An element inside a message row already has a pointer, /content/3. The member's pointer is
  // appended to it, giving /content/3/text within the data column.
  OpenCodePart element{PartRow{"session_message", "m", "/content/3"}, json::Value::object()};
  EXPECT_EQ(opencode_block_content_ref(element, "/text"),
            (ContentRef{SqliteRef{"session_message", "m", "data", "/content/3/text"}}));
}

TEST(OpenCodeDeletion, JsonStoreSkipsMessageIdsThatAreNoPlainName) {
  OpenCodeHome h;
  // Message records whose ids would name the whole part folder or a folder outside it.
  write_text(h.storage / "message/ses_json/bad1.json", R"({"id":"","role":"user"})");
  // Joined to the part folder, ".." names the storage folder itself, and "../session" in the next
  // record names the folder of session records. Such ids are passed over, and the rest of the
  // session is still deleted.
  write_text(h.storage / "message/ses_json/bad2.json", R"({"id":"..","role":"user"})");
  write_text(h.storage / "message/ses_json/bad3.json", R"({"id":"../session","role":"user"})");
  // Belongs to no message of ses_json, so it must survive. Following the empty id would remove it
  // together with the whole part folder.
  write_text(h.storage / "part/msg_other/prt_1.json", R"({"type":"text","text":"keep"})");
  const auto src = h.storage / "message/ses_json";
  // The last folder of the source must equal the session id. On a mismatch the message folder
  // stays in place.
  EXPECT_EQ(
      delete_opencode_file_session(h.storage, "ses_other", src).error().display(),
      "OpenCode session path does not match session ID: expected ses_other, found " + src.string());
  EXPECT_TRUE(fs::exists(src));
  auto r = delete_opencode_file_session(h.storage, "ses_json", src);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(h.storage / "part/msg_a"));
  EXPECT_FALSE(fs::exists(h.storage / "session_diff/ses_json.json"));
  EXPECT_FALSE(fs::exists(h.storage / "session/global/ses_json.json"));
  EXPECT_EQ(read_text(h.storage / "part/msg_other/prt_1.json"), R"({"type":"text","text":"keep"})");
  // This record would be gone if "../session" had been followed.
  EXPECT_TRUE(fs::exists(h.storage / "session/global/ses_both.json"));
}

std::string dump_rows(const fs::path& db) {
  auto c = Connection::open(db, {.read_only = true}).value();
  std::string out;
  for (const char* t : {"session", "message", "part", "session_v2", "session_message",
                        "session_part", "session_inbox", "event_sequence"}) {
    auto rows = c.query_map(fmt::format("SELECT quote(t.*) FROM (SELECT * FROM {}) t", t), {},
                            [](const database::Row& r) { return r.get_text(0); });
    out += t;
    out += ":";
    for (const auto& s : rows.value_or(std::vector<std::string>{})) {
      out += s + ",";
    }
    out += "\n";
  }
  return out;
}

TEST(OpenCodeDeletion, DatabaseDeletionProvesTheSourceThenRemovesBothSchemas) {
  OpenCodeHome h;
  SessionRegistry registry{default_provider_table([home = h.home] { return SessionDirs{home}; })};
  const auto copy = h.dir.path() / "copy.db";
  // The copy holds the same sessions at another path, so its refusal rests on the path and not on
  // the contents.
  fs::copy_file(h.db, copy);
  const auto before = read_text(h.db);
  struct Case {
    std::string id, source, want;
  };
  // Three ways for a source to fail: another database, a session other than the one asked for, and
  // a reference without an id.
  const std::vector<Case> refused = {
      {"ses_both", "sqlite:" + copy.string() + ":ses_both",
       "Session database is not the provider's own database"},
      {"ses_v2", h.source("ses_both"),
       "OpenCode SQLite session ID mismatch: expected ses_v2, found ses_both"},
      {"ses_both", "sqlite:" + h.db.string(),
       "Invalid SQLite session source: sqlite:" + h.db.string()},
  };
  for (const auto& c : refused) {
    auto r = delete_session_by_provider(registry, nullptr, "opencode", c.id, c.source);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().display(), c.want);
  }
  // The file is the same byte for byte, so none of the refused requests wrote to it.
  EXPECT_EQ(read_text(h.db), before);
  // The provider's own function checks the path as well, with its own wording, so the rule also
  // holds when the registry is bypassed.
  EXPECT_EQ(
      delete_opencode_sqlite_session("ses_both", "sqlite:" + copy.string() + ":ses_both", h.db)
          .error()
          .display(),
      "SQLite path does not match expected OpenCode database");

  auto r =
      delete_session_by_provider(registry, nullptr, "opencode", "ses_both", h.source("ses_both"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*r);
  const auto rows = dump_rows(h.db);
  EXPECT_EQ(rows.find("ses_both"), std::string::npos) << rows;
  // ses_v2 and ses_old are untouched.
  auto expected = dump_rows(copy);
  auto c = Connection::open(copy).value();
  ASSERT_TRUE(c.execute_batch(
      "DELETE FROM session_v2 WHERE id='ses_both'; DELETE FROM session WHERE id='ses_both'; "
      "DELETE FROM message WHERE session_id='ses_both'; DELETE FROM part WHERE "
      "session_id='ses_both';"));
  EXPECT_EQ(rows, dump_rows(copy));
  // A session that is not in the database is no error: the answer is false, where deleting
  // ses_both gave true.
  EXPECT_FALSE(*delete_opencode_sqlite_session("ses_none", h.source("ses_none"), h.db));
}

TEST(OpenCodeSessions, RegistryLoadsDatabaseSessionsOnlyFromTheOwnDatabase) {
  OpenCodeHome h;
  SessionRegistry registry{default_provider_table([home = h.home] { return SessionDirs{home}; })};
  auto ok = registry.load_session_messages("opencode", h.source("ses_v2"));
  ASSERT_TRUE(ok) << ok.error().display();
  // ses_v2 has three message rows, but the tool-typed one is not shown.
  EXPECT_EQ(ok->size(), 2u);
  const auto copy = h.dir.path() / "copy.db";
  fs::copy_file(h.db, copy);
  // The rows are equal to those just loaded; the refusal comes from the path.
  EXPECT_FALSE(registry.load_session_messages("opencode", "sqlite:" + copy.string() + ":ses_v2"));
  // A JSON session is addressed by its message folder, with no sqlite: prefix, through the same
  // call.
  auto js = registry.load_session_messages("opencode", (h.storage / "message/ses_json").string());
  ASSERT_TRUE(js) << js.error().display();
}

}  // namespace
}  // namespace tallowby::session_manager::providers::opencode
