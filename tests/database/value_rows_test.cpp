#include "database/value_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/sqlite.hpp"

namespace tallowby::database {
namespace {

Connection value_rows_connection() {
  auto c = Connection::open_in_memory();
  EXPECT_TRUE(c);
  return std::move(*c);
}

std::vector<std::string> rows_of_t(Connection& c) {
  std::vector<std::string> out;
  auto stmt =
      *c.prepare("SELECT rowid, typeof(a), quote(a), typeof(b), quote(b) FROM t ORDER BY rowid");
  (void)stmt.for_each([&](const Row& r) {
    std::string line;
    for (int i = 0; i < r.column_count(); ++i) {
      line += std::string(r.text(i)) + "|";
    }
    out.push_back(std::move(line));
  });
  return out;
}

// Rows read through value_rows land as the same rows bound one statement each would: every
// storage class kept, in their order, and the same statement serves any number of rows.
TEST(ValueRowsTest, RowsLandAsBoundRowsWould) {
  const std::vector<SqlValue> values = {
      std::int64_t{7},
      1.5,
      std::string("x"),
      nullptr,
      SqlValue::Blob{0xFF, 0x00},
      std::string(""),
      std::int64_t{-3},
      std::string("7"),
  };
  Connection together = value_rows_connection();
  Connection alone = value_rows_connection();
  for (Connection* c : {&together, &alone}) {
    ASSERT_TRUE(c->execute_batch("CREATE TABLE t (a, b TEXT)"));
  }
  for (std::size_t at = 0; at < values.size(); at += 2) {
    ASSERT_TRUE(alone.execute("INSERT INTO t (a, b) VALUES (?1, ?2)",
                              std::span<const SqlValue>(values).subspan(at, 2)));
  }
  const std::string sql = "INSERT INTO t (a, b) SELECT c0, c1 FROM value_rows(?1)";
  EXPECT_EQ(*execute_over_value_rows(together, sql, std::span<const SqlValue>(values).first(4), 2),
            2);
  EXPECT_EQ(
      *execute_over_value_rows(together, sql, std::span<const SqlValue>(values).subspan(4), 2), 2);
  EXPECT_EQ(*execute_over_value_rows(together, sql, {}, 2), 0);
  EXPECT_EQ(rows_of_t(together), rows_of_t(alone));

  // A column past the row's width reads NULL; rows that do not fill the width are refused.
  EXPECT_EQ(
      *execute_over_value_rows(together, "INSERT INTO t (a, b) SELECT c0, c5 FROM value_rows(?1)",
                               std::span<const SqlValue>(values).first(1), 1),
      1);
  EXPECT_EQ(rows_of_t(together).back(), "5|integer|7|null|NULL|");
  EXPECT_FALSE(
      execute_over_value_rows(together, sql, std::span<const SqlValue>(values).first(3), 2));
  EXPECT_FALSE(execute_over_value_rows(together, sql, values, kValueRowsWidth + 1));
  // Without its rows the function offers no plan.
  EXPECT_FALSE(together.execute("SELECT c0 FROM value_rows"));
}

}  // namespace
}  // namespace tallowby::database
