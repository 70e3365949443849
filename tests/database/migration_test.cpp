/*
 * Runs the schema migrations against old, new and deliberately broken databases and checks both
 * the layout and the converted rows. The ladder cases load a fixture, go through the start-up
 * order of tables, migrations and prices, and must all end with the layout of a new database. The
 * frame tests check that a failed or refused run leaves version and content as they were. The
 * rebuild tests mostly call single conversion steps on small hand-made tables. Each test that
 * needs a database opens its own connection, and the helpers turn query results into strings so
 * that whole rows compare at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/pricing_seed.hpp"
#include "database/schema.hpp"
#include "database/schema_test_support.hpp"
#include "database/schema_utils.hpp"
#include "database/table_rebuild.hpp"

namespace tallowby::database {
namespace {

using namespace schema_test;

using Layout = std::map<std::string, std::set<std::string>>;

std::vector<std::string> columns(Connection& c, std::string_view table) {
  auto v = c.query_map("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table},
                       [](const Row& r) { return r.get_text(0); });
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::vector<std::string>{});
}

// Tables with their column sets, and the index names (under the key "#indexes").
Layout layout(Connection& c) {
  // Columns go into sets, so a column appended by a migration equals one declared in the middle of
  // a new table. Types, defaults and constraints are not part of the comparison; the per-version
  // checks look at values and, for some columns, at positions.
  Layout out;
  for (const auto& t : names(c, "table")) {
    auto cols = columns(c, t);
    out[t] = {cols.begin(), cols.end()};
  }
  auto idx = names(c, "index");
  out["#indexes"] = {idx.begin(), idx.end()};
  return out;
}

std::string text(Connection& c, std::string_view sql) {
  auto v = c.query_opt_text(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().text);
  return v && *v ? **v : "<none>";
}

// Reads only the first column, so callers join several columns with ||. In SQL a single NULL makes
// the whole joined value NULL, so the joined columns have to be filled.
std::vector<std::string> strings(Connection& c, std::string_view sql) {
  auto v = c.query_map(sql, {}, [](const Row& r) { return r.get_text(0); });
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().text);
  return v.value_or(std::vector<std::string>{});
}

// The order of the opening sequence: tables, ladder, prices.
Status open_like_start_up(Connection& c) {
  // With an old fixture loaded, create_tables adds the tables that are missing, so the ladder
  // meets old and current tables side by side. Each step runs only if the one before it succeeded.
  TRY_VOID(create_tables(c));
  TRY_VOID(apply_migrations(c));
  return seed_model_pricing(c);
}

// Builds the reference by running the same sequence on an empty database, so a new schema version
// needs no hand-written layout here.
Layout current_layout() {
  Connection c = memory();
  EXPECT_TRUE(open_like_start_up(c));
  return layout(c);
}

// One starting point of the ladder, with the check to run on the migrated connection after the
// checks common to all cases.
struct LadderCase {
  std::string_view fixture;  // empty: a new file
  std::function<void(Connection&)> check;
};

void check_v0(Connection& c) {
  EXPECT_EQ(strings(c,
                    "SELECT id || ':' || app_type FROM providers WHERE in_failover_queue = 1 "
                    "ORDER BY id"),
            (std::vector<std::string>{"p2:claude", "p3:codex"}));
  // Legacy proxy settings: fixed claude values, legacy values for the others, flags from the
  // settings ("yes" is not true), agy from the defaults of the later rebuild.
  EXPECT_EQ(strings(c,
                    "SELECT app_type || ' ' || enabled || auto_failover_enabled || ' ' || "
                    "listen_address || ':' || listen_port || ' ' || enable_logging || ' ' || "
                    "max_retries || ' ' || streaming_first_byte_timeout || '/' || "
                    "streaming_idle_timeout || '/' || non_streaming_timeout || ' ' || "
                    "circuit_failure_threshold || '/' || circuit_success_threshold || '/' || "
                    "circuit_timeout_seconds || '/' || circuit_error_rate_threshold || '/' || "
                    "circuit_min_requests FROM proxy_config ORDER BY rowid"),
            (std::vector<std::string>{
                "claude 00 0.0.0.0:5005 0 6 45/90/333 8/3/90/0.6/15",
                "codex 10 0.0.0.0:5005 0 3 33/66/333 7/3/45/0.4/12",
                "gemini 10 0.0.0.0:5005 0 5 33/66/333 7/3/45/0.4/12",
                "grokbuild 00 0.0.0.0:5005 0 3 33/66/333 7/3/45/0.4/12",
                "agy 00 127.0.0.1:15721 1 3 60/120/600 4/2/60/0.6/10",
            }));
  // The per-app switches now live in proxy_config, so their old settings keys must be gone.
  EXPECT_EQ(text(c,
                 "SELECT COUNT(*) || '' FROM settings WHERE key LIKE 'proxy_takeover_%' OR "
                 "key LIKE 'auto_failover_enabled_%'"),
            "0");
  // First skills layout -> second (keys split at the first colon, duplicates merged) -> third.
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key = 'skills_ssot_migration_pending'"),
            "true");
  // The step to the third layout empties the skills table, so this snapshot is where the old
  // entries survive. The last entry shows the split at the first colon: app "a", directory "b:c".
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key = 'skills_ssot_migration_snapshot'"),
            R"([{"directory":"reviewer","app_type":"claude"},)"
            R"({"directory":"reviewer","app_type":"codex"},)"
            R"({"directory":"b:c","app_type":"a"}])");
  EXPECT_EQ(text(c, "SELECT COUNT(*) || '' FROM skills"), "0");
  // The names come back in table order, not in the order of the IN list. enabled_qoder therefore
  // stands after repo_host, as a column appended by a later step does.
  EXPECT_EQ(text(c,
                 "SELECT group_concat(name, ',') FROM pragma_table_info('skills') WHERE "
                 "name IN ('id', 'enabled_claude', 'enabled_qoder', 'repo_host')"),
            "id,enabled_claude,repo_host,enabled_qoder");
  EXPECT_EQ(text(c, "SELECT url FROM provider_endpoints"), "https://alt.example");
  EXPECT_EQ(text(c, "SELECT meta FROM providers WHERE id = 'p1'"), "{}");
}

// Version 1 already has the second skills layout, so only the step to the third one converts it.
// The fixture also holds reviewer for codex, which is not carried into the snapshot.
void check_v1(Connection& c) {
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key = 'skills_ssot_migration_snapshot'"),
            R"([{"directory":"reviewer","app_type":"claude"},)"
            R"({"directory":"linter","app_type":"gemini"}])");
  EXPECT_EQ(text(c, "SELECT COUNT(*) || '' FROM skills"), "0");
  // The JSON is compared as text, so key order counts too: "note" stays behind "usage_script", and
  // the other values survive the rewrite.
  EXPECT_EQ(text(c, "SELECT meta FROM providers WHERE id = 'cp'"),
            R"({"usage_script":{"enabled":true,"template_type":"github_copilot"},"note":"x"})");
  EXPECT_EQ(text(c, "SELECT meta FROM providers WHERE id = 'gh'"),
            R"({"usage_script":{"template_type":"github_copilot"}})");
  // Metadata that is not JSON is left as it is and does not stop the ladder.
  EXPECT_EQ(text(c, "SELECT meta FROM providers WHERE id = 'bad'"), "not json");
  EXPECT_EQ(text(c, "SELECT branch || ' ' || enabled || ' ' || host FROM skill_repos"),
            "dev 0 github.com");
  EXPECT_EQ(strings(c, "SELECT app_type FROM proxy_config ORDER BY rowid"),
            (std::vector<std::string>{"claude", "codex", "gemini", "grokbuild", "agy"}));
  // Three columns joined: the tags ["files"], then 1 for Codex and 0 for Qoder.
  EXPECT_EQ(text(c, "SELECT tags || enabled_codex || enabled_qoder FROM mcp_servers"),
            R"(["files"]10)");
}

// The first proxy row reads: claude, enabled 1 and failover 0, 7 retries, port 16000, multiplier
// 1.5, pricing from "request", no live takeover. These differ from the defaults seen in the agy
// row, so a rebuild that lost values would show up.
void check_v10(Connection& c) {
  // Every tool row kept with its values; the new tools take the column defaults.
  EXPECT_EQ(strings(c,
                    "SELECT app_type || ' ' || enabled || auto_failover_enabled || ' ' || "
                    "max_retries || ' ' || listen_port || ' ' || default_cost_multiplier || ' ' "
                    "|| pricing_model_source || ' ' || live_takeover_active "
                    "FROM proxy_config ORDER BY rowid"),
            (std::vector<std::string>{
                "claude 10 7 16000 1.5 request 0", "codex 01 3 15721 1 response 0",
                "gemini 00 3 15721 1 response 0", "grokbuild 00 3 15721 1 response 0",
                "agy 00 3 15721 1 response 0"}));
  auto cols = columns(c, "proxy_config");
  // Guards the index arithmetic below: with fewer than three columns the unsigned subtraction
  // would wrap around.
  ASSERT_GE(cols.size(), 3u);
  // Two columns must follow live_takeover_active. Layout compares sets and would not notice a
  // different order, so the position is checked here.
  EXPECT_EQ(cols[cols.size() - 3], "live_takeover_active");
  // The roll-ups got the model dimensions (Codex session roll-ups went with the reset).
  EXPECT_EQ(
      strings(c,
              "SELECT date || ' ' || provider_id || ' [' || request_model || '][' || "
              "pricing_model || '] ' || request_count || ' ' || total_cost_usd || ' ' "
              "|| input_token_semantics FROM usage_daily_rollups ORDER BY date"),
      (std::vector<std::string>{"2026-01-01 p1 [][] 3 0.25 0", "2026-01-02 p1 [][] 1 0.01 0"}));
  auto rollup_cols = columns(c, "usage_daily_rollups");
  // Checked by position for the same reason: this column has to be the last one.
  EXPECT_EQ(rollup_cols.back(), "input_token_semantics");
  // The Codex reset removed its session rows and its rollout cursors only.
  EXPECT_EQ(strings(c, "SELECT request_id FROM proxy_request_logs"),
            (std::vector<std::string>{"r1"}));
  // Both remaining cursors are near misses. The first has a UUID but is not a rollout file in a
  // sessions folder, and the second is a rollout file without a UUID.
  EXPECT_EQ(strings(c, "SELECT file_path FROM session_log_sync ORDER BY file_path"),
            (std::vector<std::string>{
                "/home/u/.claude/projects/x/0199aa11-2b3c-4d5e-8f90-a1b2c3d4e5f6.jsonl",
                "/home/u/.codex/sessions/rollout-notes.jsonl"}));
  EXPECT_EQ(text(c,
                 "SELECT COUNT(*) || '' FROM sqlite_master WHERE name = "
                 "'idx_request_logs_dedup_lookup'"),
            "0");
  // Past version 9 the ladder leaves prices alone; the seed afterwards adds and repairs.
  EXPECT_EQ(text(c,
                 "SELECT display_name || input_cost_per_million FROM model_pricing "
                 "WHERE model_id = 'my-model'"),
            "Mine1");
  EXPECT_EQ(text(c,
                 "SELECT cache_creation_cost_per_million FROM model_pricing "
                 "WHERE model_id = 'kimi-k3'"),
            "3.00");
  // 246 is the 245 seed rows that a new file holds plus the user's "my-model".
  EXPECT_EQ(text(c, "SELECT COUNT(*) || '' FROM model_pricing"), "246");
  EXPECT_EQ(text(c, "SELECT directory || enabled_claude || enabled_qoder FROM skills"),
            "reviewer10");
}

// Only the last step runs from version 30. "110" means that the claude and zcode flags are kept
// and the new Qoder column starts at 0.
void check_v30(Connection& c) {
  EXPECT_EQ(text(c, "SELECT enabled_claude || enabled_zcode || enabled_qoder FROM mcp_servers"),
            "110");
  EXPECT_EQ(text(c, "SELECT enabled_codebuddy || enabled_qoder FROM skills"), "10");
  EXPECT_EQ(text(c, "SELECT in_failover_queue || '' FROM providers"), "1");
  EXPECT_EQ(text(c, "SELECT COUNT(*) || '' FROM proxy_config"), "5");
}

void check_new(Connection& c) {
  // Steps 1 and 8 refill the prices, so a new file holds exactly the seed rows.
  EXPECT_EQ(text(c, "SELECT COUNT(*) || '' FROM model_pricing"), "245");
  // Step 7's correction of kimi-k2-turbo was replaced by the seed row again in step 8.
  for (const auto& s : model_pricing_seed_table()) {
    if (s.model_id == "kimi-k2-turbo") {
      // The expected prices are read from the seed table, so a changed price needs no edit here.
      // They compare as text, which means the seed strings must be stored unchanged.
      EXPECT_EQ(text(c,
                     "SELECT input_cost_per_million || '/' || output_cost_per_million FROM "
                     "model_pricing WHERE model_id = 'kimi-k2-turbo'"),
                std::string(s.input) + "/" + std::string(s.output));
    }
  }
  EXPECT_EQ(text(c, "SELECT COUNT(*) || '' FROM proxy_config"), "5");
  EXPECT_EQ(columns(c, "usage_daily_rollups").back(), "input_token_semantics");
}

// Brings each starting point to the same end: version 31, no open transaction and the layout of a
// new file. The check for that version then looks at the data, which the layout comparison does
// not cover.
TEST(MigrationLadderTest, EveryStartingVersionEndsAtTheCurrentLayout) {
  const Layout expected = current_layout();
  const LadderCase cases[] = {
      {"", check_new},        {"v0.sql", check_v0},   {"v1.sql", check_v1},
      {"v10.sql", check_v10}, {"v30.sql", check_v30},
  };
  for (const LadderCase& k : cases) {
    // Names the fixture in failure messages, since all cases run through the same lines.
    SCOPED_TRACE(k.fixture.empty() ? "new file" : k.fixture);
    Connection c = memory();
    // The fixture goes in before the start-up sequence, so create_tables finds the old tables
    // already there. An empty name leaves the database new.
    if (!k.fixture.empty()) {
      auto loaded = c.execute_batch(fixture(k.fixture));
      ASSERT_TRUE(loaded) << loaded.error().text;
    }
    auto st = open_like_start_up(c);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(*user_version(c), 31);
    EXPECT_TRUE(c.is_autocommit());
    EXPECT_EQ(layout(c), expected);
    k.check(c);
  }
}

// A new file still climbs from version 0 although create_tables has already built the current
// tables, so steps must cope with work already done. The third expected line shows this: the
// skills step starts and then skips itself.
TEST(MigrationLadderTest, NewFileLogsTheStartLinesOfTheNamedSteps) {
  Connection c = memory();
  ASSERT_TRUE(create_tables(c));
  // Starts after create_tables, so the count below covers only lines from the ladder.
  SchemaLog log;
  ASSERT_TRUE(apply_migrations(c));
  for (std::string_view line : {
           "检测到 user_version=0，迁移到 1（补齐缺失列并设置版本）",
           "迁移数据库从 v2 到 v3（Skills 统一管理架构）",
           "skills 表已经是 v3 结构，跳过迁移",
           "迁移数据库从 v10 到 v11（usage_daily_rollups 保留 request_model 维度）",
           "迁移数据库从 v17 到 v18（会话日志字节游标列）",
           "迁移数据库从 v19 到 v20（MCP 添加 Pi 支持）",
           "迁移数据库从 v30 到 v31（MCP/Skills 添加 Qoder CLI 支持）",
       }) {
    EXPECT_TRUE(log.has(line)) << line;
  }
  std::size_t starts = 0;
  for (const auto& l : log.lines) {
    // rfind with position 0 tests for a prefix, and each match adds 1. Step 0 words its line
    // differently and needs its own test. The total is 18 for steps 0 to 17, 1 for step 19 and 4
    // for steps 27 to 30.
    starts += l.rfind("迁移数据库从 v", 0) == 0 || l.rfind("检测到 user_version=0", 0) == 0;
  }
  EXPECT_EQ(starts, 23u);  // steps 0-17, 19 and 27-30
}

// Covers the versions at which no step may run: the current one succeeds silently, while a newer
// or negative one is refused with a database error.
TEST(MigrationFrameTest, CurrentNewerAndNegativeVersions) {
  struct Case {
    std::int32_t version;
    std::string_view error;  // empty: success without any change
  } cases[] = {
      {31, ""},
      {32, "数据库版本过新（32），当前应用仅支持 31，请升级应用后再尝试。"},
      {-1, "未知的数据库版本 -1，无法迁移到 31"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    Connection c = memory();
    ASSERT_TRUE(create_tables(c));
    ASSERT_TRUE(c.execute_batch("PRAGMA user_version = " + std::to_string(k.version)));
    // Taken after the version is set, so any difference later comes from apply_migrations alone.
    const std::string before = dump(c);
    SchemaLog log;
    auto st = apply_migrations(c);
    if (k.error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(log.lines.empty());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind, ErrorKind::Database);
      EXPECT_EQ(st.error().text, k.error);
    }
    EXPECT_EQ(*user_version(c), k.version);
    EXPECT_EQ(dump(c), before);
    EXPECT_TRUE(c.is_autocommit());
  }
}

TEST(MigrationFrameTest, AFailingStepUndoesEveryEarlierStepOfTheRun) {
  Connection c = memory();
  ASSERT_TRUE(create_tables(c));
  // The tables are already current, but the stored version decides where the ladder starts, so
  // this run begins at step 10.
  ASSERT_TRUE(set_user_version(c, 10));
  // Step 13 drops "proxy_config_v14" as a table; a view of that name makes it fail after
  // steps 10 to 12 have rebuilt and widened tables.
  ASSERT_TRUE(c.execute_batch("CREATE VIEW proxy_config_v14 AS SELECT 1"));
  // Taken with the blocking view in place, so the view is part of the state that must come back.
  const std::string before = dump(c);
  auto st = apply_migrations(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "use DROP VIEW to delete view proxy_config_v14");
  // The version is 10 again and not that of the last step that worked: the run is undone as a
  // whole, not step by step.
  EXPECT_EQ(*user_version(c), 10);
  EXPECT_EQ(dump(c), before);
  EXPECT_TRUE(c.is_autocommit());
}

// Starts at the Codex reset step with a hook that refuses. The hook runs once, its error text
// reaches the caller unchanged, and the version stays at 15.
TEST(MigrationFrameTest, CodexResetHookReplacesTheBuiltInReset) {
  Connection c = memory();
  ASSERT_TRUE(create_tables(c));
  ASSERT_TRUE(set_user_version(c, 15));
  int calls = 0;
  auto st = apply_migrations(c, [&](Connection&) -> Status {
    ++calls;
    return fail(AppError::database("reset refused"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "reset refused");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*user_version(c), 15);
  // The same database then migrates without a hook, so the refused run left nothing behind that
  // blocks a retry.
  EXPECT_TRUE(apply_migrations(c));
  EXPECT_EQ(*user_version(c), 31);
}

// A match needs a file name that starts with "rollout-" and ends in a UUID plus .jsonl or
// .jsonl.zst, below a folder named exactly sessions or archived_sessions. The backup path shows
// that .codex is not required, the Windows path that backslashes separate folders too, and
// my_sessions that a partial folder name is not enough.
TEST(CodexResetTest, RecognisesRolloutFilesInSessionFolders) {
  const std::string uuid = "0199aa11-2b3c-4d5e-8f90-a1b2c3d4e5f6";
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {"/home/u/.codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + uuid + ".jsonl", true},
      {"/backup/other/sessions/rollout-x-" + uuid + ".jsonl", true},  // another Codex folder
      {"/home/u/.codex/archived_sessions/rollout-" + uuid + ".jsonl.zst", true},
      {"C:\\Users\\u\\.codex\\sessions\\rollout-" + uuid + ".jsonl", true},
      {"/home/u/.codex/sessions/rollout-notes.jsonl", false},
      {"/home/u/.codex/history/rollout-" + uuid + ".jsonl", false},
      {"/home/u/.codex/my_sessions/rollout-" + uuid + ".jsonl", false},
      {"/home/u/.codex/sessions/rollout-" + uuid + ".json", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(is_codex_rollout_log_path(k.path), k.expected) << k.path;
  }
}

// Leaves out create_tables, so the ladder must bring the old queue over with only the fixture's
// tables to start from. The result equals that of the full sequence in check_v0, and the old
// failover_queue table is dropped.
TEST(MigrationLadderTest, LadderAloneCarriesTheLegacyFailoverQueue) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch(fixture("v0.sql")));
  auto st = apply_migrations(c);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(*table_exists(c, "failover_queue"));
  EXPECT_EQ(strings(c,
                    "SELECT id || ':' || app_type FROM providers WHERE in_failover_queue = 1 "
                    "ORDER BY id"),
            (std::vector<std::string>{"p2:claude", "p3:codex"}));
}

// ---- rebuilds ------------------------------------------------------------------------------

TEST(SkillsRebuildTest, LegacyKeysSplitAtTheFirstColonAndDuplicatesMerge) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE skills (key TEXT PRIMARY KEY, installed BOOLEAN, installed_at INTEGER);"
      "INSERT INTO skills VALUES ('codex:reviewer', 1, 10), ('reviewer', 0, 5), "
      "('a:b:c', 1, 7), ('claude:reviewer', 1, 3);"));
  // A key without a colon belongs to claude, so 'reviewer' (0, 5) and 'claude:reviewer' (1, 3)
  // become one row. It takes the larger value of each column: installed 1 from the second and
  // installed_at 5 from the first.
  ASSERT_TRUE(migrate_skills_v1_to_v2(c));
  EXPECT_EQ(strings(c,
                    "SELECT app_type || '|' || directory || '|' || installed || '|' || "
                    "installed_at FROM skills ORDER BY app_type, directory"),
            (std::vector<std::string>{"a|b:c|1|7", "claude|reviewer|1|5", "codex|reviewer|1|10"}));
  EXPECT_FALSE(*table_exists(c, "skills_old"));
  // Already the second layout: nothing happens.
  const std::string before = dump(c);
  ASSERT_TRUE(migrate_skills_v1_to_v2(c));
  EXPECT_EQ(dump(c), before);
}

// The skills rows are discarded once their snapshot is stored, so a failure to store it has to
// stop the migration before they are lost.
TEST(SkillsRebuildTest, SnapshotThatCannotBeStoredKeepsTheOldRows) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch(fixture("v1.sql")));
  // The trigger below is attached to settings, so that table must exist first.
  ASSERT_TRUE(create_tables(c));
  // Makes only the snapshot insert fail; other writes to settings still work, so the failure comes
  // from exactly that statement.
  ASSERT_TRUE(
      c.execute_batch("CREATE TRIGGER no_snapshot BEFORE INSERT ON settings "
                      "WHEN NEW.key = 'skills_ssot_migration_snapshot' "
                      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  auto st = apply_migrations(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "保存旧 skills 快照失败: disk is full");
  EXPECT_EQ(*user_version(c), 1);
  EXPECT_EQ(strings(c, "SELECT directory || ':' || app_type FROM skills ORDER BY rowid"),
            (std::vector<std::string>{"reviewer:claude", "reviewer:codex", "linter:gemini"}));
  // Neither the snapshot nor the pending mark may remain, or the next start would find a migration
  // announced that did not happen.
  EXPECT_EQ(text(c, "SELECT COUNT(*) || '' FROM settings WHERE key LIKE 'skills_ssot_%'"), "0");
}

// The old table lacks most of the columns the conversion reads and has no row. The step then uses
// defaults instead of failing, and claude gets its own set: 45/90 and 8/0.6 against 30/60 and
// 5/0.5 for the others.
TEST(ProxyConfigRebuildTest, UnreadableLegacyRowFallsBackToOldDefaults) {
  Connection c = memory();
  ASSERT_TRUE(
      c.execute_batch("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
                      "CREATE TABLE proxy_config (id INTEGER PRIMARY KEY, listen_address TEXT);"
                      "INSERT INTO settings VALUES ('proxy_takeover_claude', 'true');"));
  ASSERT_TRUE(migrate_proxy_config_to_per_app_rows(c));
  // claude is enabled because its takeover setting was 'true', which is read even though the proxy
  // row is unusable. There is no agy row, since a later rebuild adds it.
  EXPECT_EQ(strings(c,
                    "SELECT app_type || ' ' || enabled || ' ' || listen_address || ':' || "
                    "listen_port || ' ' || streaming_first_byte_timeout || '/' || "
                    "streaming_idle_timeout || '/' || non_streaming_timeout || ' ' || "
                    "circuit_failure_threshold || '/' || circuit_error_rate_threshold "
                    "FROM proxy_config ORDER BY rowid"),
            (std::vector<std::string>{"claude 1 127.0.0.1:5000 45/90/300 8/0.6",
                                      "codex 0 127.0.0.1:5000 30/60/300 5/0.5",
                                      "gemini 0 127.0.0.1:5000 30/60/300 5/0.5",
                                      "grokbuild 0 127.0.0.1:5000 30/60/300 5/0.5"}));
  EXPECT_EQ(text(c, "SELECT COUNT(*) || '' FROM settings"), "0");
}

// The CHECK of the old table admits only 'claude', and SQLite cannot alter a CHECK in place, so
// adding an app means copying the rows into a new table.
TEST(ProxyConfigRebuildTest, WideningKeepsRowsAndFillsMissingColumns) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE proxy_config (app_type TEXT PRIMARY KEY CHECK (app_type IN ('claude')), "
      "enabled INTEGER NOT NULL DEFAULT 0, max_retries INTEGER NOT NULL DEFAULT 3, "
      "created_at TEXT, updated_at TEXT);"
      "INSERT INTO proxy_config VALUES ('claude', 1, 8, '2020-01-01 00:00:00', 'u');"
      // a half-built table from an interrupted run is replaced
      "CREATE TABLE proxy_config_v14 (x);"));
  ASSERT_TRUE(rebuild_proxy_config_for_app(c, "grokbuild"));
  const std::string sql =
      "SELECT app_type || ' ' || enabled || ' ' || max_retries || ' ' || pricing_model_source || "
      "' ' || live_takeover_active || ' ' || listen_port || ' ' || created_at FROM proxy_config "
      "WHERE app_type = 'claude'";
  // enabled 1, 8 retries and the creation time come from the old row. The old table had no port,
  // pricing source or takeover column, so 15721, "response" and 0 are the defaults of the new one.
  EXPECT_EQ(text(c, sql), "claude 1 8 response 0 15721 2020-01-01 00:00:00");
  // "03response" is enabled 0, three retries and the default pricing source: the added app starts
  // switched off.
  EXPECT_EQ(text(c,
                 "SELECT enabled || max_retries || pricing_model_source FROM proxy_config "
                 "WHERE app_type = 'grokbuild'"),
            "03response");
  EXPECT_FALSE(*table_exists(c, "proxy_config_v14"));
  // Running the rebuild again for an app that is already present must neither duplicate its row
  // nor reset any values.
  const auto rows = rows_of(c, "proxy_config");
  ASSERT_TRUE(rebuild_proxy_config_for_app(c, "grokbuild"));
  EXPECT_EQ(rows_of(c, "proxy_config"), rows);
}

}  // namespace
}  // namespace tallowby::database
