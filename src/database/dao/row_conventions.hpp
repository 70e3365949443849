#pragma once
// How the data-access layer reads a row: typed column reads, JSON columns, and the wrappers that
// sort each row into a record, a skipped row (content that cannot be converted) or an error.
// Used by the provider and MCP server reads; everything here runs on a connection the caller
// already holds and takes no lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/provider_meta.hpp"
#include "models/record.hpp"

namespace tallowby::database::dao {

inline constexpr std::string_view kDaoLogTarget = "tallowby_lib::database::dao";

// A failed column read. Only a conversion failure (text that is not UTF-8, a JSON column that
// does not parse) makes a row unreadable; every other kind fails the read that met it.
struct ColumnError {
  enum class Kind : std::uint8_t { Conversion, Other };
  Kind kind = Kind::Other;
  int column = -1;
  // Conversion: the reason (the parser's or decoder's message); Other: the whole error text.
  std::string message;

  bool is_conversion() const { return kind == Kind::Conversion; }
  // Conversion: "Conversion error from type Text at index: {}, {}"; Other: the message.
  std::string display() const;
  AppError to_app_error() const { return AppError::database(display()); }

  static ColumnError other(std::string message) {
    return ColumnError{Kind::Other, -1, std::move(message)};
  }
  static ColumnError from(const AppError& e) { return other(e.display()); }
};

template <class T>
using ColumnResult = std::expected<T, ColumnError>;

// A column read as a Result: a failure becomes its `AppError::Database`.
template <class T>
Result<T> column(ColumnResult<T> r) {
  if (!r) {
    return fail(r.error().to_app_error());
  }
  return std::move(*r);
}

// Inside a reader returning ColumnResult: assigns a column read's value to `target`, or returns
// the read's error.
#define TALLOWBY_DAO_READ(target, expr)              \
  do {                                               \
    auto _v = (expr);                                \
    if (!_v) {                                       \
      return std::unexpected(std::move(_v.error())); \
    }                                                \
    target = std::move(*_v);                         \
  } while (0)

// Database errors pass unchanged; any other error becomes one with its display text.
AppError as_database_error(AppError e);

// Typed reads by position (0 for the first column).
ColumnResult<std::string> read_required_text(const Row& row, int i);
// read_required_text without the copy: the text as the row holds it, valid until the statement
// steps on (a large JSON column is parsed from it rather than copied first).
ColumnResult<std::string_view> read_required_text_view(const Row& row, int i);
ColumnResult<std::optional<std::string>> read_optional_text(const Row& row, int i);
ColumnResult<std::optional<std::int64_t>> read_optional_i64(const Row& row, int i);
// NULL or a non-negative INTEGER; a negative value is an out-of-range error.
ColumnResult<std::optional<std::uint64_t>> read_optional_count(const Row& row, int i);
// INTEGER only; not 0 is true.
ColumnResult<bool> read_flag(const Row& row, int i);

// Reads the column as required text and parses it. A parse failure is a conversion failure
// whose reason is "{label} 的 {column} 无法解析，已保持原样未改动: {reader's error}".
ColumnResult<json::Value> parse_json_column_value(const Row& row, int i, std::string_view label);
ColumnResult<models::ProviderMeta> parse_json_column_meta(const Row& row, int i,
                                                          std::string_view label);
ColumnResult<std::vector<std::string>> parse_json_column_strings(const Row& row, int i,
                                                                 std::string_view label);

// One row set aside by a list read.
struct SkippedRow {
  std::string id;
  std::string name;
  std::string reason;

  friend bool operator==(const SkippedRow&, const SkippedRow&) = default;
};

template <class T>
using RowOutcome = std::variant<T, SkippedRow>;

// The readable records in query order (a repeated id keeps its first position and takes the
// last value) and the skipped rows in query order.
template <class T>
struct ListResult {
  models::OrderedMap<T> records;
  std::vector<SkippedRow> skipped;
};

// The wrapper shared by every table: runs `reader` (ColumnResult<T>(const Row&)); a conversion
// failure becomes a SkippedRow of columns 0 and 1, any other failure an AppError::Database.
template <class T, class Reader>
Result<RowOutcome<T>> row_outcome(const Row& row, Reader&& reader) {
  ColumnResult<T> read = std::forward<Reader>(reader)(row);
  if (read) {
    return RowOutcome<T>(std::in_place_index<0>, std::move(*read));
  }
  if (!read.error().is_conversion()) {
    return fail(read.error().to_app_error());
  }
  auto id = read_required_text(row, 0);
  if (!id) {
    return fail(id.error().to_app_error());
  }
  auto name = read_required_text(row, 1);
  if (!name) {
    return fail(name.error().to_app_error());
  }
  return RowOutcome<T>(std::in_place_index<1>,
                       SkippedRow{std::move(*id), std::move(*name), read.error().message});
}

// Steps through the rows of a bound statement: records into the map (keyed by `key_of`),
// skipped rows into the list; the first error fails the whole read.
template <class T, class Reader, class KeyOf>
Status collect_rows(Statement& stmt, ListResult<T>& out, Reader&& reader, KeyOf&& key_of) {
  // The ordered map finds keys by a linear search; the positions are kept here instead, so a
  // listing of n rows costs n lookups rather than n * n / 2 comparisons.
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& [key, value] : out.records) {
    position.emplace(key, position.size());
  }
  for (;;) {
    bool more = TRY(stmt.step());
    if (!more) {
      return {};
    }
    auto outcome = TRY(row_outcome<T>(stmt.row(), reader));
    if (auto* rec = std::get_if<0>(&outcome)) {
      std::string key = key_of(*rec);
      auto [at, inserted] = position.emplace(key, out.records.size());
      if (inserted) {
        out.records.Container::emplace_back(std::move(key), std::move(*rec));
      } else {
        out.records.Container::operator[](at->second).second = std::move(*rec);
      }
    } else {
      out.skipped.push_back(std::move(std::get<1>(outcome)));
    }
  }
}

// Logs one warning per skipped row ("{label}: 跳过读不出来的 {id}: {reason}") and keeps the map.
template <class T>
models::OrderedMap<T> log_skipped_rows(std::string_view label, ListResult<T> list) {
  for (const SkippedRow& s : list.skipped) {
    TLOG_WARN(kDaoLogTarget, "{}: 跳过读不出来的 {}: {}", label, s.id, s.reason);
  }
  return std::move(list.records);
}

// The shared column list of the provider reads; callers append their condition.
inline constexpr std::string_view kProviderSelect =
    "SELECT id, name, settings_config, website_url, category, created_at, sort_index, notes, "
    "icon, icon_color, meta, in_failover_queue FROM providers";

// The Provider of one row of kProviderSelect, or the first failure met. The JSON columns are
// read right after the id, so an unparsable one wins over a later type error.
ColumnResult<models::Provider> provider_from_row(const Row& row);
Result<RowOutcome<models::Provider>> provider_row_outcome(const Row& row);

using ProviderListing = ListResult<models::Provider>;

// The stored app_type text of a tool.
inline std::string app_id(models::AppType app) { return std::string(models::app_type_id(app)); }

// The flag column of an app in mcp_servers ("enabled_" + id); none for the tools without one.
std::optional<std::string> mcp_enabled_column(models::AppType app);

}  // namespace tallowby::database::dao
