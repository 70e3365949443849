/*
 * Checks that creating the tables, changing columns and seeding model prices bring a database to
 * the expected state, and that a repeated or failed run does no harm. Each database test starts on
 * its own connection from memory(), runs create_tables, the seeding or a helper on it, and then
 * reads back names, rows or error texts. Where nothing may change, a dump of the database taken
 * before the run is compared with one taken after it. The seeding tests call create_tables first,
 * because the seeding writes to model_pricing.
 */
#include "database/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "database/pricing_seed.hpp"
#include "database/schema_test_support.hpp"
#include "database/schema_utils.hpp"

namespace tallowby::database {
namespace {

using namespace schema_test;

// Whole lists are compared, so an extra table or index fails the test just as a missing one does.
TEST(CreateTablesTest, NewFileGetsEveryTableIndexAndProxySeedRow) {
  Connection c = memory();
  ASSERT_TRUE(create_tables(c));

  // Kept in alphabetical order, with "_" sorting before letters: provider_health comes before
  // providers. A new table has to be entered at its sorted place, and the same goes for the
  // indexes.
  const std::vector<std::string> tables = {
      "mcp_servers",        "model_pricing",      "profiles",         "prompts",
      "provider_endpoints", "provider_health",    "providers",        "proxy_config",
      "proxy_live_backup",  "proxy_request_logs", "session_log_sync", "session_usage_dedup",
      "settings",           "skill_repos",        "skills",           "stream_check_logs",
      "usage_daily_rollups"};
  EXPECT_EQ(names(c, "table"), tables);
  const std::vector<std::string> indexes = {
      "idx_providers_failover",           "idx_request_logs_app_created_at",
      "idx_request_logs_created_at",      "idx_request_logs_dedup_lookup_expr",
      "idx_request_logs_model",           "idx_request_logs_provider",
      "idx_request_logs_session",         "idx_request_logs_status",
      "idx_session_usage_dedup_semantic", "idx_stream_check_logs_provider"};
  EXPECT_EQ(names(c, "index"), indexes);

  // Joins twelve columns into one line per tool, so one comparison covers all defaults. A NULL in
  // any of them would make the whole line NULL. Sorting by rowid also checks the order in which
  // the tools were inserted.
  auto seeds = c.query_map(
      "SELECT app_type || ' ' || max_retries || ' ' || streaming_first_byte_timeout || ' ' || "
      "streaming_idle_timeout || ' ' || non_streaming_timeout || ' ' || "
      "circuit_failure_threshold || ' ' || circuit_success_threshold || ' ' || "
      "circuit_timeout_seconds || ' ' || circuit_error_rate_threshold || ' ' || "
      "circuit_min_requests || ' ' || live_takeover_active || ' ' || listen_port "
      "FROM proxy_config ORDER BY rowid",
      {}, [](const Row& r) { return r.get_text(0); });
  ASSERT_TRUE(seeds);
  EXPECT_EQ(*seeds, (std::vector<std::string>{
                        "claude 6 90 180 600 8 3 90 0.7 15 0 15721",
                        "codex 3 60 120 600 4 2 60 0.6 10 0 15721",
                        "gemini 5 60 120 600 4 2 60 0.6 10 0 15721",
                        "grokbuild 3 60 120 600 4 2 60 0.6 10 0 15721",
                        "agy 3 60 120 600 4 2 60 0.6 10 0 15721",
                    }));
  // Creating tables does not set the schema version, so it is still 0 here, as it is after
  // completing a legacy file.
  EXPECT_EQ(*user_version(c), 0);
  // SQLite reports a default as its SQL source text, which is why the quotes belong to the
  // expected value.
  EXPECT_EQ(*c.query_opt_text("SELECT dflt_value FROM pragma_table_info('skill_repos') "
                              "WHERE name = 'host'"),
            "'github.com'");
}

TEST(CreateTablesTest, SecondRunChangesNothing) {
  Connection c = memory();
  ASSERT_TRUE(create_tables(c));
  // Changes a seeded value and adds a provider before the second run. If the run wrote its seeds
  // again, codex would fall from 9 retries back to 3.
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p', 'claude', 'P', "
      "'{}'); UPDATE proxy_config SET max_retries = 9 WHERE app_type = 'codex';"));
  const std::string before = dump(c);
  ASSERT_TRUE(create_tables(c));
  EXPECT_EQ(dump(c), before);
  // Autocommit is on again, so the run left no transaction open.
  EXPECT_TRUE(c.is_autocommit());
}

// The pre-ladder file: legacy proxy configuration, profile key, failover queue.
TEST(CreateTablesTest, CompletesALegacyFile) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch(fixture("v0.sql")));
  ASSERT_TRUE(create_tables(c));

  // The legacy single-row proxy_config became one row per tool, without agy yet.
  auto apps = c.query_map("SELECT app_type FROM proxy_config ORDER BY rowid", {},
                          [](const Row& r) { return r.get_text(0); });
  EXPECT_EQ(*apps, (std::vector<std::string>{"claude", "codex", "gemini", "grokbuild"}));
  EXPECT_FALSE(*table_exists(c, "circuit_breaker_config"));
  // The old per-tool switches must be gone from settings. The patterns cover the keys of every
  // tool; "_" in LIKE matches any one character, which only makes the check wider.
  EXPECT_EQ(count(c,
                  "SELECT COUNT(*) FROM settings WHERE key LIKE 'proxy_takeover_%' OR "
                  "key LIKE 'auto_failover_enabled_%'"),
            0);

  // The single current profile moved to claude's key, replacing what was there.
  EXPECT_EQ(*c.query_opt_text("SELECT value FROM settings WHERE key = 'current_profile_id_claude'"),
            "A");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM settings WHERE key = 'current_profile_id'"), 0);

  // The legacy queue is gone, and its members carry the flag.
  EXPECT_FALSE(*table_exists(c, "failover_queue"));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_failover_queue_order'"),
            0);
  // Reads id and tool together, so a flag set on the right id under the wrong tool would show up.
  auto queued = c.query_map(
      "SELECT id || ':' || app_type FROM providers WHERE in_failover_queue = 1 ORDER BY id", {},
      [](const Row& r) { return r.get_text(0); });
  EXPECT_EQ(*queued, (std::vector<std::string>{"p2:claude", "p3:codex"}));
  EXPECT_EQ(*user_version(c), 0);
}

// The existing table is kept as it is, without a data_source column. The expression index is then
// not created and the older dedup index stays, while idx_request_logs_app_created_at is still
// added because its columns exist.
TEST(CreateTablesTest, RequestLogWithoutDataSourceKeepsItsOldDedupIndex) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE proxy_request_logs (request_id TEXT PRIMARY KEY, provider_id TEXT, "
      "app_type TEXT, model TEXT, input_tokens INTEGER, output_tokens INTEGER, "
      "cache_read_tokens INTEGER, cache_creation_tokens INTEGER, latency_ms INTEGER, "
      "status_code INTEGER, session_id TEXT, created_at INTEGER);"
      "CREATE INDEX idx_request_logs_dedup_lookup ON proxy_request_logs(app_type, model);"));
  ASSERT_TRUE(create_tables(c));
  auto idx = names(c, "index");
  // Compares whole names, because one dedup index name is the beginning of the other and a search
  // for part of a name would confuse them.
  auto has = [&](std::string_view n) { return std::find(idx.begin(), idx.end(), n) != idx.end(); };
  EXPECT_TRUE(has("idx_request_logs_app_created_at"));
  EXPECT_TRUE(has("idx_request_logs_dedup_lookup"));
  EXPECT_FALSE(has("idx_request_logs_dedup_lookup_expr"));
}

TEST(CreateTablesTest, FailingStepUndoesTheWholeRun) {
  Connection c = memory();
  // A request log without session_id makes the index creation of that column fail.
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE proxy_request_logs (request_id TEXT PRIMARY KEY, provider_id TEXT, "
      "app_type TEXT, model TEXT, status_code INTEGER, created_at INTEGER);"));
  auto st = create_tables(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
  EXPECT_EQ(st.error().text, "no such column: session_id");
  // Only the table from the setup is left. Tables created earlier in the same run are rolled back
  // with the step that failed, so no half-built schema remains.
  EXPECT_EQ(names(c, "table"), (std::vector<std::string>{"proxy_request_logs"}));
  EXPECT_TRUE(c.is_autocommit());
}

// The check looks at characters only: letters, digits and underscores pass, anything else or an
// empty name is refused. It does not ask whether SQL would accept the name unquoted, so "select"
// and "1abc" pass.
TEST(SchemaUtilsTest, IdentifierCheck) {
  struct Case {
    std::string_view value;
    std::string_view kind;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"providers", kTableNameKind, ""},
      {"select", kTableNameKind, ""},  // keywords pass
      {"1abc", kColumnNameKind, ""},   // so do leading digits
      {"", kTableNameKind, "表名 不能为空"},
      {"", kColumnNameKind, "列名 不能为空"},
      {"bad-name", kTableNameKind, "非法表名: bad-name，仅允许字母、数字和下划线"},
      {"a\"b", kColumnNameKind, "非法列名: a\"b，仅允许字母、数字和下划线"},
      {"t; DROP", kTableNameKind, "非法表名: t; DROP，仅允许字母、数字和下划线"},
  };
  // The whole message is compared, including the kind passed in. One function serves tables and
  // columns, and this word is what tells their errors apart.
  for (const Case& k : cases) {
    auto st = check_sql_identifier(k.value, k.kind);
    if (k.error.empty()) {
      EXPECT_TRUE(st) << k.value;
    } else {
      ASSERT_FALSE(st) << k.value;
      EXPECT_EQ(st.error().text, k.error);
    }
  }
}

// SQLite ignores case in table and column names, so the lookups must do so too: "Things" is found
// as "THINGS" and its column "Id" as "ID".
TEST(SchemaUtilsTest, ExistenceChecksAndAddColumn) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE Things (Id TEXT)"));
  EXPECT_TRUE(*table_exists(c, "THINGS"));
  EXPECT_FALSE(*table_exists(c, "other"));
  EXPECT_EQ(table_exists(c, "bad-name").error().text,
            "非法表名: bad-name，仅允许字母、数字和下划线");
  EXPECT_TRUE(*column_exists(c, "things", "ID"));
  EXPECT_FALSE(*column_exists(c, "things", "name"));
  // A missing table simply has no such column, so the answer is false and not an error. Adding a
  // column to a missing table, by contrast, is refused.
  EXPECT_FALSE(*column_exists(c, "missing", "id"));

  // Created before the calls whose log lines are checked, since it can only be asked about lines
  // written while it exists.
  SchemaLog log;
  auto missing = add_column_if_missing(c, "missing", "c", "TEXT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "表 missing 不存在，无法添加列 c");
  // False means that nothing had to be added. "id" matches the existing "Id", and no log line may
  // claim a change.
  EXPECT_FALSE(*add_column_if_missing(c, "things", "id", "TEXT"));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(*add_column_if_missing(c, "things", "flag", "BOOLEAN NOT NULL DEFAULT 0"));
  EXPECT_TRUE(log.has("已为表 things 添加缺失列 flag"));
  EXPECT_TRUE(*column_exists(c, "things", "flag"));
  // The type text goes into the statement unchecked by the name rule, so SQLite itself rejects it.
  // Only the start of the message is compared, because the rest is SQLite's own wording.
  auto bad = add_column_if_missing(c, "things", "other", "NOT A TYPE (");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("为表 things 添加列 other 失败: ", 0), 0u);
}

TEST(SchemaUtilsTest, UserVersionRoundTripAndNegativeRefusal) {
  Connection c = memory();
  EXPECT_EQ(*user_version(c), 0);
  ASSERT_TRUE(set_user_version(c, 17));
  EXPECT_EQ(*user_version(c), 17);
  auto neg = set_user_version(c, -5);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text, "user_version 不能为负数");
  // The negative value is refused before anything is written, so the earlier 17 is still there.
  EXPECT_EQ(*user_version(c), 17);
}

// ---- model prices --------------------------------------------------------------------------

struct PriceRow {
  std::string name, input, output, cache_read, cache_creation;
  bool operator==(const PriceRow&) const = default;
};

// Returns an empty optional when the id has no row. A failed query also ends as an empty optional
// but records a test failure first, so the two cases can be told apart.
std::optional<PriceRow> price(Connection& c, std::string_view id) {
  auto v = c.query_row_optional(
      "SELECT display_name, input_cost_per_million, output_cost_per_million, "
      "cache_read_cost_per_million, cache_creation_cost_per_million FROM model_pricing "
      "WHERE model_id = ?1",
      {id}, [](const Row& r) -> Result<PriceRow> {
        // TRY leaves the reader with the error of the first column that can't be read as text, so
        // a NULL price fails the lookup.
        return PriceRow{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_text(2)),
                        TRY(r.get_text(3)), TRY(r.get_text(4))};
      });
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::nullopt);
}

TEST(PricingSeedTest, EmptyTableGetsExactlyTheSeedRowsAndRerunsChangeNothing) {
  const auto seeds = model_pricing_seed_table();
  // Adding or removing a seed row means changing this number and the other places below that name
  // 245.
  ASSERT_EQ(seeds.size(), 245u);
  std::set<std::string> lower;
  for (const auto& s : seeds) {
    std::string id(s.model_id);
    // Ids must stay distinct after lower-casing, so two that differ only in case count as
    // duplicates. The parameter is unsigned char because std::tolower is undefined for negative
    // char values.
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_TRUE(lower.insert(id).second) << "duplicate id " << s.model_id;
  }
  // Pins both ends of the table, so a row put before the first or after the last is noticed even
  // if the total stays the same.
  EXPECT_EQ(seeds.front().model_id, "claude-fable-5-2");
  EXPECT_EQ(seeds.back().model_id, "mimo-v2.6-pro-ultraspeed");

  Connection c = memory();
  ASSERT_TRUE(create_tables(c));
  SchemaLog log;
  ASSERT_TRUE(seed_model_pricing(c));
  EXPECT_TRUE(log.has("已插入 245 条默认模型定价数据"));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM model_pricing"), 245);
  // The repairs leave every freshly seeded row as the seed wrote it.
  for (const auto& s : seeds) {
    EXPECT_EQ(price(c, s.model_id),
              (PriceRow{std::string(s.display_name), std::string(s.input), std::string(s.output),
                        std::string(s.cache_read), std::string(s.cache_creation)}))
        << s.model_id;
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_model_pricing_nocase'"),
            1);

  const std::string before = dump(c);
  // Clears the lines of the first run, so the message found below must come from the second.
  log.lines.clear();
  ASSERT_TRUE(seed_model_pricing(c));
  EXPECT_EQ(dump(c), before);
  // The message gives the size of the seed table, not the number of new rows: it says 245 again
  // although the equal dumps show that nothing was added.
  EXPECT_TRUE(log.has("已插入 245 条默认模型定价数据"));
}

// A repair applies only if the stored texts equal the old values it knows. For kimi-k3 only the
// cache creation price moves, from "0" to "3.00". For deepseek-v4-flash the first repair writes
// the values the second one looks for, so their order matters, and the display name is replaced as
// well.
TEST(PricingSeedTest, RepairsOnlyTouchRowsHoldingAKnownOldValue) {
  struct Case {
    std::string_view id;
    PriceRow stored;
    PriceRow expected;
  } cases[] = {
      {"kimi-k3",
       {"Kimi K3", "3.00", "15.00", "0.30", "0"},
       {"Kimi K3", "3.00", "15.00", "0.30", "3.00"}},
      // Repair 42 and then 59 in the same run.
      {"deepseek-v4-flash",
       {"old", "0.14", "0.28", "0.0028", "0"},
       {"DeepSeek V4 Flash", "0.3", "1.2", "0.006", "0"}},
      // A user's own price matches no repair.
      {"gpt-5.6-luna", {"Mine", "1.5", "6", "0.10", "0"}, {"Mine", "1.5", "6", "0.10", "0"}},
      // Compared as text: "3.0" is not "3.00".
      {"k3", {"K", "3.0", "15.00", "0.30", "0"}, {"K", "3.0", "15.00", "0.30", "0"}},
  };
  Connection c = memory();
  ASSERT_TRUE(create_tables(c));
  for (const Case& k : cases) {
    // The rows must be in the table before the seeding runs, because the repairs act on what they
    // find stored.
    ASSERT_TRUE(c.execute("INSERT INTO model_pricing VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          {k.id, k.stored.name, k.stored.input, k.stored.output,
                           k.stored.cache_read, k.stored.cache_creation}));
  }
  ASSERT_TRUE(seed_model_pricing(c));
  for (const Case& k : cases) {
    EXPECT_EQ(price(c, k.id), k.expected) << k.id;
  }
}

// The trigger aborts the update of mimo-v2.5-pro, which comes after kimi-k3 has been repaired. The
// failure thus falls in the middle of the run, with finished work that has to be undone.
TEST(PricingSeedTest, AFailingRepairKeepsNothingOfTheRun) {
  Connection c = memory();
  ASSERT_TRUE(create_tables(c));
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO model_pricing VALUES ('kimi-k3', 'Kimi K3', '3.00', '15.00', '0.30', '0');"
      "INSERT INTO model_pricing VALUES ('mimo-v2.5-pro', 'Old', '1', '3', '0', '0');"
      "CREATE TRIGGER boom BEFORE UPDATE ON model_pricing WHEN NEW.model_id = 'mimo-v2.5-pro' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // Taken after the trigger is created, so the trigger is part of both dumps and does not show as
  // a difference.
  const std::string before = dump(c);
  auto st = seed_model_pricing(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "修复模型 mimo-v2.5-pro 定价失败: refused");
  // Just the two rows from the setup: the inserted seed rows are rolled back along with the
  // repairs.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM model_pricing"), 2);
  EXPECT_EQ(price(c, "kimi-k3")->cache_creation, "0");  // repair 1 was undone too
  EXPECT_TRUE(c.is_autocommit());
  // Only the index (created before the savepoint) remains of the run.
  ASSERT_TRUE(c.execute_batch("DROP INDEX idx_model_pricing_nocase"));
  EXPECT_EQ(dump(c), before);
}

}  // namespace
}  // namespace tallowby::database
