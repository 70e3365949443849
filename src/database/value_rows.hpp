#pragma once
// Rows held in memory read by one statement: `INSERT INTO t (a, b) SELECT c0, c1 FROM
// value_rows(?1)` writes all of them in one run of its program, where a statement per row would
// pay for the program's set-up (its triggers' frames, its statement journal) at every row.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

// The columns value_rows offers: c0 ... c31. A row narrower than that reads NULL beyond it.
inline constexpr std::size_t kValueRowsWidth = 32;

// Runs `sql` (one statement, prepared through the connection's cache) with ?1 bound to
// `values`, read by the table-valued function value_rows(?1) as rows of `width` values each
// (`values.size()` a multiple of `width`, `width` at most kValueRowsWidth), in their order.
// Gives the rows the statement changed.
Result<std::int64_t> execute_over_value_rows(Connection& conn, std::string_view sql,
                                             std::span<const SqlValue> values, std::size_t width);

}  // namespace tallowby::database
