// Typed row readers (storage-class rules, clamping, cost text) and the Codex session duplicate
// probe's window and case rules.

#include "database/row_readers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "database/request_log_queries.hpp"
#include "usage_fixture.hpp"

namespace tallowby::database {
namespace {

using testing_usage::LogRow;
using testing_usage::UsageDbTest;

// Uses EXPECT because an ASSERT returns without a value and so does not compile in a function that
// returns one.
Connection in_memory() {
  auto c = Connection::open_in_memory();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Runs a reader on one row of SQL literals, so the literals decide the storage class of each
// column and no declared type converts them. The connection closes on return, so what the reader
// yields must own its data.
template <class F>
auto read_one(std::string_view sql, F reader) {
  Connection conn = in_memory();
  return conn.query_row(sql, {}, reader);
}

TEST(RowReadersTest, EndpointRenameRow) {
  auto ok = read_one("SELECT 7, 'https://a', NULL", read_endpoint_rename_row);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->added_at, std::nullopt);
  // A REAL in the integer time column is refused with a database error and not cut down to 1. Only
  // NULL counts as an absent time.
  auto real = read_one("SELECT 7, 'https://a', 1.5", read_endpoint_rename_row);
  ASSERT_FALSE(real.has_value());
  EXPECT_EQ(real.error().kind, ErrorKind::Database);
}

TEST(RowReadersTest, CodexManagedProviderRowTrimsInTheQuery) {
  Connection conn = in_memory();
  ASSERT_TRUE(conn.execute_batch(
                      "CREATE TABLE providers (id TEXT, meta TEXT, settings_config TEXT, category "
                      "TEXT);"
                      "INSERT INTO providers VALUES ('a', '{\"authBinding\":{\"accountId\":\"  "
                      "acc-1 \"}}', '{}', 'official');"
                      "INSERT INTO providers VALUES ('b', '{}', '{}', NULL);")
                  .has_value());
  // SQL's trim() removes the blanks around the stored account id, and the reader takes the fifth
  // column as it comes. Row b has no authBinding, so json_extract and trim both give NULL and the
  // account stays absent.
  auto rows = conn.query_map(
      "SELECT id, meta, settings_config, category, trim(json_extract(meta, "
      "'$.authBinding.accountId')) FROM providers ORDER BY id",
      {}, read_codex_managed_provider_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].account_id, "acc-1");
  EXPECT_EQ((*rows)[0].category, "official");
  EXPECT_EQ((*rows)[1].account_id, std::nullopt);
  EXPECT_EQ((*rows)[1].category, std::nullopt);
}

TEST(RowReadersTest, TrendBucketCostText) {
  struct Case {
    // Pasted into the SELECT as an expression, so SQLite evaluates it and picks the type: 0 is an
    // INTEGER, 0.1 + 0.2 a REAL and '1.5' a TEXT.
    const char* cost_sql;
    const char* text;  // nullptr: the row fails
  };
  const Case cases[] = {
      {"0", "0.000000"},  // an INTEGER sum (all costs NULL) reads as floating point
      {"0.0", "0.000000"},       {"1.5", "1.500000"}, {"0.1 + 0.2", "0.300000"},
      {"0.0000005", "0.000000"},                      // 5e-7 is slightly below the tie in binary
      {"-2.25", "-2.250000"},    {"'1.5'", nullptr},  // TEXT in a numeric column
      {"NULL", nullptr},
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("SELECT 3, 2, ") + c.cost_sql + ", 10, 4, 6, 1, 2";
    auto r = read_one(sql, read_trend_bucket_row);
    if (c.text == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.cost_sql;
      // A row that has to fail leaves no value to inspect, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.cost_sql;
    EXPECT_EQ(r->bucket_idx, 3);
    EXPECT_EQ(r->point.total_cost, c.text) << c.cost_sql;
    // The row carries only the bucket index, so the reader leaves the date empty.
    EXPECT_EQ(r->point.date, "");
    EXPECT_EQ(r->point.total_cache_read_tokens, 2);
  }
}

// Negative counts become 0, because turning them into unsigned fields directly would wrap to huge
// numbers: -5 requests read as 0. Positive neighbours such as 3 and 2 pass unchanged. The cost is
// signed and keeps its -1.25.
TEST(RowReadersTest, ModelStatsClampIntegersButNotTheCost) {
  auto r = read_one("SELECT 'm', -5, 0, -1.25, 3, -1, 2, -9, 4, 0, -2", read_model_stats_row);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->request_count, 0u);
  EXPECT_EQ(r->total_tokens, 0u);
  EXPECT_EQ(r->cost, -1.25);
  EXPECT_EQ(r->success_count, 3u);
  EXPECT_EQ(r->speed_output, 0u);
  EXPECT_EQ(r->speed_gen_ms, 2u);
  EXPECT_EQ(r->est_output, 0u);
  EXPECT_EQ(r->cacheable, 0u);
  // An INTEGER 0 in the cost column is accepted and read as floating point.
  EXPECT_EQ(read_one("SELECT 'm', 1, 1, 0, 1, 1, 1, 1, 1, 1, 1", read_model_stats_row)->cost, 0.0);
}

TEST(RowReadersTest, ErrorsNameThePlaceNotTheStoredText) {
  // Stored values in a table, as the real queries read them (an unaliased literal would be its
  // own column name).
  Connection conn = in_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (model TEXT, n);"
                                 "INSERT INTO t VALUES ('m', 'secret-value-123');")
                  .has_value());
  // Column n holds text where the reader wants an integer. The error must give the position,
  // counted from 0 and so 1 for the second column, and leave out the stored text, since error
  // messages may be shown or logged.
  auto r =
      conn.query_row("SELECT model, n, 0, 0, 0, 0, 0, 0, 0, 0, 0 FROM t", {}, read_model_stats_row);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.find("secret-value-123"), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find("index: 1"), std::string::npos) << r.error().text;
  // Two columns where the reader needs eleven: a short row is an error and is not filled up with
  // defaults.
  auto short_row = read_one("SELECT 'm', 1", read_model_stats_row);
  EXPECT_FALSE(short_row.has_value());
  // The rollup reader is held to the same rule, here with the text in its cost column.
  auto rollup = conn.query_row("SELECT '2026-01-01', 1, n AS cost, 0, 0, 0, 0, 0 FROM t", {},
                               read_rollup_trend_row);
  ASSERT_FALSE(rollup.has_value());
  EXPECT_EQ(rollup.error().text.find("secret-value-123"), std::string::npos);
}

TEST(RowReadersTest, RequestLogRowReadsNullMultiplierAsOne) {
  const std::string sql =
      "SELECT 'r', 'p', NULL, 'claude', 'm', NULL, NULL, 1, 2, 3, 4, '0', '0', '0', '0', '0', 1, "
      "10, NULL, 20, 200, NULL, 99, NULL, NULL, 0, 1";
  auto r = read_one(sql, read_request_log_row);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // A NULL multiplier means the price is unscaled, so it reads as "1". Other NULLs keep their
  // meaning: first_token_ms just below stays absent and does not become 0.
  EXPECT_EQ(r->cost_multiplier, "1");
  EXPECT_TRUE(r->is_streaming);
  EXPECT_EQ(r->first_token_ms, std::nullopt);
  EXPECT_EQ(r->duration_ms, 20);
  EXPECT_EQ(r->fresh_input_tokens, 1u);
  // Token counts are 32-bit unsigned: a negative count is refused, not wrapped.
  auto neg = read_one(
      "SELECT 'r', 'p', NULL, 'claude', 'm', NULL, NULL, -1, 2, 3, 4, '0', '0', '0', '0', '0', 1, "
      "10, NULL, 20, 200, NULL, 99, NULL, NULL, 0, 1",
      read_request_log_row);
  EXPECT_FALSE(neg.has_value());
}

// Runs the duplicate probe's SQL directly against one stored row at a time.
class CodexProbeTest : public UsageDbTest {};

TEST_F(CodexProbeTest, WindowToolSourceAndCase) {
  // Both calls must return the same buffer, which shows that the SQL text is kept and not built
  // anew per call.
  EXPECT_EQ(codex_session_duplicate_sql().data(), codex_session_duplicate_sql().data());
  struct Case {
    const char* name;
    LogRow stored;
    bool duplicate;
  };
  // This row agrees with the probe's parameters except for its request id and the letter case of
  // its model. Each case then changes at most one field, so a failing case points at the rule that
  // broke.
  auto base = [] {
    LogRow r;
    r.request_id = "other";
    r.app_type = "codex";
    r.data_source = "codex_session";
    r.model = "GPT-5-Codex";
    r.input = 100;
    r.output = 20;
    r.cache_read = 30;
    r.cache_creation = 999;  // not compared
    r.created_at = 10000;
    return r;
  };
  auto with = [&](auto f) {
    LogRow r = base();
    f(r);
    return r;
  };
  const Case cases[] = {
      {"same figures, other case", base(), true},
      {"exactly 600 s before", with([](LogRow& r) { r.created_at = 10000 - 600; }), true},
      {"exactly 600 s after", with([](LogRow& r) { r.created_at = 10600; }), true},
      {"601 s away", with([](LogRow& r) { r.created_at = 10601; }), false},
      {"its own request id", with([](LogRow& r) { r.request_id = "self"; }), false},
      {"another tool", with([](LogRow& r) { r.app_type = "claude"; }), false},
      {"a proxy row", with([](LogRow& r) { r.data_source = "proxy"; }), false},
      {"other output", with([](LogRow& r) { r.output = 21; }), false},
      {"other cache reads", with([](LogRow& r) { r.cache_read = 31; }), false},
      {"other model", with([](LogRow& r) { r.model = "gpt-5"; }), false},
  };
  for (const auto& c : cases) {
    // Only the current case's row may answer, since a duplicate left from an earlier case would
    // turn every later result into a hit.
    exec("DELETE FROM proxy_request_logs");
    add_log(c.stored);
    auto guard = db().lock_conn();
    ASSERT_TRUE(guard.has_value());
    // The parameters are the row's own request id, its model, input, output and cache-read tokens,
    // its time and the window. With 10000 and 600, a row at 10600 is still a duplicate and one at
    // 10601 is not.
    auto hit = (*guard)->query_i64(codex_session_duplicate_sql(),
                                   {"self", "gpt-5-codex", 100, 20, 30, 10000, 600});
    ASSERT_TRUE(hit.has_value()) << c.name << ": " << hit.error().display();
    EXPECT_EQ(*hit != 0, c.duplicate) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::database
