// MCP server rows: replacing inserts, name order, unreadable rows set aside or failing the read,
// the per-tool id lists and the flag update inside one transaction.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dao_provider_support.hpp"
#include "database/dao/mcp_servers.hpp"

namespace tallowby::database::dao {
namespace {

using models::AppType;
using models::McpServer;
using testing::count;
using testing::exec;
using testing::LogCapture;
using testing::open_db;
using testing::text_of;

// Runs the MCP server table through insert, read, delete and flag update, and compares the structs
// read back with the stored columns. Valid rows come from make_server and insert_ok; exec then
// edits columns by SQL to reach states such as tags of numbers. The lenient read returns the
// readable rows plus a list of skipped ones, the strict read turns the same skip into an error,
// and find_unreadable_mcp_server looks at one id. Every test opens its own database, so no rows
// carry over between tests.
McpServer make_server(std::string id, std::string name) {
  McpServer s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.server = json::parse(R"({"type":"stdio","command":"npx","args":["-y","x"]})").value();
  return s;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
// calling test carries on and fails at its own checks.
void insert_ok(const Database& db, const McpServer& s) {
  auto st = insert_mcp_server(db, s);
  ASSERT_TRUE(st) << st.error().display();
}

// Keeps the map's iteration order, so a comparison with the result also checks the order of the
// rows.
std::vector<std::string> ids_of(const models::OrderedMap<McpServer>& m) {
  std::vector<std::string> out;
  for (const auto& [id, s] : m) {
    out.push_back(id);
  }
  return out;
}

TEST(McpServerRows, InsertReplacesTheWholeRowAndRoundTrips) {
  auto db = open_db();
  McpServer first = make_server("s1", "first");
  first.description = "old";
  first.tags = {"a", "b"};
  first.apps.claude = true;
  first.apps.qoder = true;
  insert_ok(db, first);

  // Same id as `first`, but without description or tags and with none of its flags, so anything
  // left over from the old row would break the comparison below.
  McpServer second = make_server("s1", "second");
  second.homepage = "https://example.test";
  second.apps.pi = true;
  second.apps.omp = true;
  second.apps.hermes = true;
  insert_ok(db, second);

  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM mcp_servers"), 1);
  // A server without tags is stored as an empty JSON array, not as NULL.
  EXPECT_EQ(text_of(db, "SELECT tags FROM mcp_servers"), "[]");
  // The JSON is stored compact and with its keys in the order they were parsed.
  EXPECT_EQ(text_of(db, "SELECT server_config FROM mcp_servers"),
            R"({"type":"stdio","command":"npx","args":["-y","x"]})");
  auto all = get_all_mcp_servers_strict(db);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("s1"), second);  // description gone, every flag as the second server has it

  // Under a new id, `first` covers the round trip of the fields that `second` leaves unset:
  // description, tags and the claude and qoder flags.
  first.id = "s2";
  insert_ok(db, first);
  all = get_all_mcp_servers_strict(db);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("s2"), first);
}

TEST(McpServerRows, ListsByNameThenId) {
  auto db = open_db();
  insert_ok(db, make_server("1", "b"));
  insert_ok(db, make_server("3", "a"));
  insert_ok(db, make_server("2", "a"));
  auto list = get_all_mcp_servers(db);
  ASSERT_TRUE(list) << list.error().display();
  // Ids 2 and 3 share the name "a", so the id decides between them; 1 is named "b" and comes last
  // although it was inserted first.
  EXPECT_EQ(ids_of(list->records), (std::vector<std::string>{"2", "3", "1"}));
  EXPECT_TRUE(list->skipped.empty());

  ASSERT_TRUE(delete_mcp_server_row(db, "3"));
  // Deleting an id that is not there succeeds and removes nothing: three rows less one leaves two.
  ASSERT_TRUE(delete_mcp_server_row(db, "absent"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM mcp_servers"), 2);
}

TEST(McpServerRows, EmptyTableGivesNothingAndLogsNothing) {
  auto db = open_db();
  // Capture starts before the read, so a line logged by the read itself would fail the test too.
  LogCapture logs;
  auto list = get_all_mcp_servers(db);
  ASSERT_TRUE(list);
  EXPECT_TRUE(log_skipped_rows_mcp("label", std::move(*list)).empty());
  EXPECT_TRUE(logs.lines().empty());
}

// A row whose content cannot be converted is set aside; a wrong storage class fails the read,
// unless a JSON column read earlier already made the row unreadable.
TEST(McpServerRows, UnreadableRowsAreSkippedOrFailTheRead) {
  // The flag cases depend on the order in which columns are read: enabled_claude, then tags, then
  // enabled_qoder. With tags '[1]' in both, text in enabled_claude fails the read before tags is
  // reached, while text in enabled_qoder comes after the row was already set aside. The
  // description cases part on storage class: CAST(X'FF' AS TEXT) is text with bad bytes and is
  // skipped, X'41' is a blob and fails the read.
  struct Case {
    const char* name;
    const char* set;  // applied to row "bad"
    bool skipped;     // else the whole read fails
    const char* reason_part;
  } cases[] = {
      {"tags of numbers", "tags = '[1]'", true,
       "MCP 服务器 bad 的 tags 无法解析，已保持原样未改动: "},
      {"unparsable server", "server_config = '{'", true, "MCP 服务器 bad 的 server_config"},
      {"not UTF-8", "description = CAST(X'FF' AS TEXT)", true, ""},
      {"text in an early flag", "enabled_claude = 'x', tags = '[1]'", false, ""},
      {"text in a late flag after bad JSON", "enabled_qoder = 'x', tags = '[1]'", true, "tags"},
      {"text in a late flag", "enabled_qoder = 'x'", false, ""},
      {"blob in description", "description = X'41'", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_db();
    // The names put the bad row between two good ones, so finding "later" in the result shows that
    // reading goes on past it.
    insert_ok(db, make_server("good", "a"));
    insert_ok(db, make_server("bad", "b"));
    insert_ok(db, make_server("later", "c"));
    exec(db, std::string("UPDATE mcp_servers SET ") + c.set + " WHERE id = 'bad'");

    auto list = get_all_mcp_servers(db);
    auto strict = get_all_mcp_servers_strict(db);
    auto found = find_unreadable_mcp_server(db, "bad");
    // The strict read fails in every case; the cases differ only in whether the lenient read
    // survives.
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, ErrorKind::Database);
    if (!c.skipped) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().kind, ErrorKind::Database);
      // Looking up one row does not soften a wrong storage class: it is an error here as well, not
      // a found row.
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_EQ(ids_of(list->records), (std::vector<std::string>{"good", "later"}));
    ASSERT_EQ(list->skipped.size(), 1u);
    // Copied, because the list is moved from below while the reason is still needed for the
    // expected log line.
    const SkippedRow s = list->skipped[0];
    EXPECT_EQ(s.id, "bad");
    EXPECT_EQ(s.name, "b");
    EXPECT_NE(s.reason.find(c.reason_part), std::string::npos) << s.reason;
    // All three reads must give the same account of the row, so a user sees one wording whichever
    // path reports it.
    EXPECT_EQ(strict.error().text, s.reason);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, s);

    // Started after the reads, so the single line counted below comes from log_skipped_rows_mcp.
    LogCapture logs;
    auto kept = log_skipped_rows_mcp("标签", std::move(*list));
    EXPECT_EQ(kept.size(), 2u);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0],
              "WARN tallowby_lib::database::dao | 标签: 跳过读不出来的 bad: " + s.reason);
  }
}

TEST(McpServerRows, FindUnreadableIgnoresReadableAndAbsentRows) {
  auto db = open_db();
  insert_ok(db, make_server("ok", "a"));
  for (const char* id : {"ok", "absent"}) {
    auto found = find_unreadable_mcp_server(db, id);
    ASSERT_TRUE(found) << found.error().display();
    // A readable row and an absent one both give a successful empty result, so a caller cannot
    // tell them apart by this call.
    EXPECT_EQ(*found, std::nullopt) << id;
  }
  // An empty array of tags is readable and gives no tags.
  exec(db, "UPDATE mcp_servers SET tags = '[]'");
  EXPECT_EQ(find_unreadable_mcp_server(db, "ok").value(), std::nullopt);
}

TEST(McpServerRows, IdsEnabledForATool) {
  auto db = open_db();
  McpServer a = make_server("a", "a");
  a.apps.grokbuild = true;
  a.apps.claude = true;
  McpServer b = make_server("b", "b");
  b.apps.claude = true;
  insert_ok(db, a);
  insert_ok(db, b);
  exec(db, "UPDATE mcp_servers SET enabled_codex = 2 WHERE id = 'b'");  // any non-zero counts

  struct Case {
    AppType app;
    std::vector<std::string> ids;
  } cases[] = {{AppType::Claude, {"a", "b"}},
               {AppType::GrokBuild, {"a"}},
               {AppType::Codex, {"b"}},
               {AppType::Gemini, {}}};
  for (const Case& c : cases) {
    auto ids = get_mcp_ids_enabled_for(db, c.app);
    ASSERT_TRUE(ids) << ids.error().display();
    // Sorted first because the order of the ids is not part of what is checked.
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, c.ids) << models::app_type_id(c.app);
  }

  // Tools without a column answer without touching the table, even when it is gone.
  exec(db, "DROP TABLE mcp_servers");
  for (AppType app : {AppType::OpenClaw, AppType::ClaudeDesktop}) {
    auto ids = get_mcp_ids_enabled_for(db, app);
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_TRUE(ids->empty());
  }
  // A tool with a column does fail now, which proves that the empty answers above came without a
  // query.
  EXPECT_FALSE(get_mcp_ids_enabled_for(db, AppType::Claude));
}

TEST(McpServerRows, FlagUpdate) {
  auto db = open_db();
  McpServer s = make_server("s", "n");
  s.apps.gemini = true;
  insert_ok(db, s);

  // The cases run in order on one row and build on each other: enabled_codex becomes 1 in the
  // first and is still 1 after the absent id, while enabled_gemini starts at 1 and is cleared to
  // 0.
  struct Case {
    const char* name;
    const char* id;
    AppType app;
    bool flag;
    bool returns_server;
    // For tools without a column this names enabled_claude, which no case sets, to show that the
    // request does not land on another tool's flag.
    const char* column;  // checked afterwards
    std::int64_t stored;
  } cases[] = {
      {"set a flag", "s", AppType::Codex, true, true, "enabled_codex", 1},
      {"same value again still counts", "s", AppType::Codex, true, true, "enabled_codex", 1},
      {"clear a flag", "s", AppType::Gemini, false, true, "enabled_gemini", 0},
      {"absent id", "nope", AppType::Codex, true, false, "enabled_codex", 1},
      {"tool without a column", "s", AppType::ClaudeDesktop, true, true, "enabled_claude", 0},
      {"tool without a column, absent id", "nope", AppType::OpenClaw, true, false, "enabled_claude",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = update_mcp_app_flags(db, c.id, c.app, c.flag);
    ASSERT_TRUE(updated) << updated.error().display();
    // Two layers: the outer result says whether the call worked, the inner optional whether the id
    // exists. An absent id is therefore not an error.
    ASSERT_EQ(updated->has_value(), c.returns_server);
    auto stored = get_all_mcp_servers_strict(db);
    ASSERT_TRUE(stored);
    if (c.returns_server) {
      EXPECT_EQ(**updated, stored->at("s"));
    }
    EXPECT_EQ(count(db, std::string("SELECT ") + c.column + " FROM mcp_servers WHERE id = 's'"),
              c.stored);
    auto guard = db.lock_conn();
    ASSERT_TRUE(guard);
    // SQLite leaves autocommit mode while a transaction is open, so true means the call ended its
    // transaction, also when no row matched.
    EXPECT_TRUE((*guard)->is_autocommit());
  }
}

TEST(McpServerRows, FlagUpdateOnAnUnreadableRowIsUndone) {
  auto db = open_db();
  insert_ok(db, make_server("bad", "n"));
  exec(db, "UPDATE mcp_servers SET tags = '[1]'");
  auto updated = update_mcp_app_flags(db, "bad", AppType::Codex, true);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, ErrorKind::Database);
  EXPECT_NE(updated.error().display().find("tags"), std::string::npos);
  // The update fails because tags cannot be read, and the flag still has its old value, so no
  // half-finished change is kept.
  EXPECT_EQ(count(db, "SELECT enabled_codex FROM mcp_servers"), 0);
  EXPECT_EQ(text_of(db, "SELECT tags FROM mcp_servers"), "[1]");
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard);
  // The failing path has to close its transaction as well, or later writes on this connection
  // would join it.
  EXPECT_TRUE((*guard)->is_autocommit());
}

}  // namespace
}  // namespace tallowby::database::dao
