/*
 * Carries an importer test through its cycle: put logs on disk, run the importer with a snapshot
 * of the stored cursors, then check rows and cursors through SQL. SetUp must run before the other
 * database helpers, since they dereference db_, and a derived fixture that overrides it has to
 * call it first. The SQL helpers lock the connection for the length of their own call, so they can
 * be used one after another. A counter shared by the file helpers gives each write a later
 * modification time, by which a rewritten log can be told from an unchanged one.
 */
#pragma once
// What the tests of the session-usage importers share: an in-memory database with prices, a
// temporary folder, writes that move a file's modification time on as a writing tool does, and
// the readers of rows and cursors.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "database/usage_aggregates.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::services::usage::session_import::testing {

namespace fs = std::filesystem;

class ImporterFixture : public ::testing::Test {
 protected:
  // A second call replaces the database with an empty one but keeps the folder and the tick count,
  // so a test can start over in the middle.
  void SetUp() override { db_.emplace(*database::Database::open_in_memory()); }

  void exec(std::string_view sql, database::Params params = {}) {
    auto guard = *db_->lock_conn();
    auto r = guard->execute(sql, params);
    // A fatal assertion leaves this function, not the test that called it, so the test runs on
    // after a failed statement.
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  void exec_batch(std::string_view sql) {
    auto guard = *db_->lock_conn();
    auto r = guard->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  void price(const std::string& model, const char* in, const char* out, const char* cache_read,
             const char* cache_creation) {
    exec(
        "INSERT OR REPLACE INTO model_pricing (model_id, display_name, input_cost_per_million, "
        "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
        "VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
        {model, in, out, cache_read, cache_creation});
  }
  // COMMITs that fail: a deferred foreign-key violation raised by every insert into `table`.
  void fail_next_commit(std::string_view table = "session_log_sync") {
    // The child row points to a parent that does not exist. Because the key is deferred, the
    // insert itself succeeds and the violation surfaces at COMMIT. The trigger stays in force
    // until heal_commit, so more than one commit can fail.
    exec_batch(
        "PRAGMA foreign_keys = ON;"
        "CREATE TEMP TABLE fk_parent (id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE fk_child (pid INTEGER REFERENCES fk_parent(id) DEFERRABLE INITIALLY "
        "DEFERRED);"
        "CREATE TEMP TRIGGER fail_commit AFTER INSERT ON main." +
        std::string(table) + " BEGIN INSERT INTO fk_child VALUES (1); END;");
  }
  // Drops the trigger but leaves the two temporary tables, so a second fail_next_commit on the
  // same database would fail at CREATE TABLE.
  void heal_commit() { exec_batch("DROP TRIGGER fail_commit;"); }

  // Writes (or appends) and moves the modification time on.
  void write(const fs::path& p, const std::string& text, bool append = false) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before touch sets the time. Binary mode keeps byte offsets equal to string sizes.
    std::ofstream(p, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary)
        << text;
    touch(p);
  }
  void touch(const fs::path& p) {
    // The growing number of seconds keeps two writes apart even when they fall in the same clock
    // tick; the times lie slightly in the future.
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(++ticks_));
  }

  CursorSnapshot snapshot() {
    auto s = load_sync_cursors(*db_);
    EXPECT_TRUE(s.has_value());
    return s ? *s : CursorSnapshot{};
  }
  std::optional<SessionLogCursor> cursor(const std::string& key) {
    auto s = snapshot();
    auto it = s.find(key);
    return it == s.end() ? std::nullopt : std::optional(it->second);
  }
  std::int64_t count(std::string_view sql, database::Params params = {}) {
    auto guard = *db_->lock_conn();
    auto r = guard->query_row(sql, params, [](const database::Row& row) { return row.get_i64(0); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // A failed query gives -1, which no COUNT can return, so a comparison with 0 does not pass by
    // accident.
    return r ? *r : -1;
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM proxy_request_logs"); }
  std::optional<std::string> text(std::string_view sql, database::Params params = {}) {
    auto guard = *db_->lock_conn();
    auto r = guard->query_row_optional(sql, params,
                                       [](const database::Row& row) { return row.get_text(0); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // No row and a failed query both come back as nullopt, but the failed query has also failed
    // the test by then.
    return r ? *r : std::nullopt;
  }

  // The usage statistics' derived tables equal what a rebuild from the log gives.
  void expect_derived_tables_of_a_rebuild() {
    // Buckets with no requests are left out, so an emptied bucket equals one that a rebuild never
    // makes. Nine decimals hide rounding differences from adding costs in another order.
    auto state = [&] {
      return text(
                 "SELECT (SELECT COUNT(*) FROM usage_log_hidden) || ':' || (SELECT "
                 "group_concat(k, ';') FROM (SELECT printf('%d|%s|%s|%s|%d|%d|%.9f|%d|%d|%d|%d|%d', "
                 "bucket_start, app_type, provider_id, model, status_code, request_count, "
                 "total_cost, input_tokens, output_tokens, cache_creation_tokens, "
                 "cache_read_tokens, latency_sum) AS k FROM usage_log_buckets WHERE request_count "
                 "<> 0 ORDER BY 1))")
          .value_or("");
    };
    const std::string kept = state();
    EXPECT_NE(kept.find('|'), std::string::npos) << "no sums at all";
    {
      // The guard lives in its own block because state() locks the connection again afterwards.
      auto guard = *db_->lock_conn();
      ASSERT_TRUE(database::rebuild_usage_aggregates(*guard).has_value());
    }
    EXPECT_EQ(kept, state());
  }

  tallowby::testing::TempDir tmp_;
  std::optional<database::Database> db_;
  int ticks_ = 0;
};

}  // namespace tallowby::services::usage::session_import::testing
