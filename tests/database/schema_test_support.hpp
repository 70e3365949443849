/*
 * Turns a database into plain strings that tests compare with ==, and collects schema log messages
 * while an object is alive. The full dump is built from the table-name and row helpers, so two
 * dumps taken around a step show whether it changed anything. Both sort what they read, which
 * keeps the result independent of the order in which SQLite happens to return rows.
 */
#pragma once
// Helpers of the schema and migration tests: in-memory connections, schema fixtures, read-backs
// of names and rows, a full text dump for before/after comparisons, and a capture of the schema
// log target.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "database/schema_utils.hpp"
#include "database/sqlite.hpp"
#include "test_source_dir.hpp"

namespace tallowby::database::schema_test {

inline Connection memory() {
  auto c = Connection::open_in_memory();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(tallowby::testing::source_dir()) +
                   "/tests/database/fixtures/schema/" + std::string(name));
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed query is recorded and comes back as -1, a number COUNT(*) never gives.
inline std::int64_t count(Connection& c, std::string_view sql) {
  auto v = c.query_i64(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().text);
  return v.value_or(-1);
}

inline std::vector<std::string> names(Connection& c, std::string_view type) {
  auto v = c.query_map(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name",
      {type}, [](const Row& r) { return r.get_text(0); });
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::vector<std::string>{});
}

// Every row of a table as text, in rowid order, for before/after comparisons.
inline std::vector<std::string> rows_of(Connection& c, std::string_view table) {
  auto stmt = c.prepare("SELECT * FROM " + quote_identifier(table) + " ORDER BY rowid");
  EXPECT_TRUE(stmt.has_value());
  std::vector<std::string> out;
  while (stmt && *stmt->step()) {
    Row r = stmt->row();
    std::string line;
    for (int i = 0; i < r.column_count(); ++i) {
      // A row (1, NULL) becomes "1|NULL|"; the closing bar keeps an empty last column visible.
      line += r.is_null(i) ? "NULL" : std::string(r.text(i));
      line += '|';
    }
    out.push_back(line);
  }
  return out;
}

// Schema text plus every row of every table.
inline std::string dump(Connection& c) {
  std::string out;
  // Automatic indexes have a NULL sql column, and in SQLite text || NULL is NULL, so COALESCE
  // keeps the type and name of such entries.
  auto schema = c.query_map(
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name", {},
      [](const Row& r) { return r.get_text(0); });
  for (const auto& s : *schema) {
    out += s + "\n";
  }
  for (const auto& t : names(c, "table")) {
    for (const auto& r : rows_of(c, t)) {
      out += t + ": " + r + "\n";
    }
  }
  return out;
}

// The capture holds a pointer to this object, which the mutex member makes impossible to copy or
// move. The destructor installs an empty capture and does not restore an earlier one, so keep one
// instance alive at a time.
struct SchemaLog {
  SchemaLog() {
    log::set_capture([this](log::Level, std::string_view target, std::string_view msg) {
      if (target == kSchemaLogTarget) {
        std::lock_guard lock(mu);
        lines.emplace_back(msg);
      }
    });
  }
  ~SchemaLog() { log::set_capture({}); }
  bool has(std::string_view line) {
    // Messages may be logged from another thread, so the search takes the same lock as the
    // capture.
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace tallowby::database::schema_test
