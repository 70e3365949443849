#pragma once
// A thin C++ layer over one SQLite connection: statements with bound parameters, a statement
// cache whose borrowed statements are reset on return, typed column readers, transactions and
// savepoints that roll back when dropped, and the connection hooks the database handle installs.
// Only this module's .cpp files include <sqlite3.h>; `raw()` is for those that need an API this
// layer does not wrap (online backup, serialisation).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tallowby::database {

enum class StorageClass { Integer, Real, Text, Blob, Null };
// "Integer", "Real", "Text", "Blob", "Null".
std::string_view storage_class_name(StorageClass c);

// One bound parameter. NULL is `nullptr` or an empty optional.
class SqlValue {
 public:
  using Blob = std::vector<std::uint8_t>;
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  SqlValue(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  SqlValue(int i) : v_(std::int64_t{i}) {}
  SqlValue(unsigned i) : v_(std::int64_t{i}) {}
  SqlValue(long i) : v_(std::int64_t{i}) {}
  SqlValue(long long i) : v_(std::int64_t{i}) {}
  // Unsigned 64-bit values above INT64_MAX are stored saturated.
  SqlValue(unsigned long i);
  SqlValue(unsigned long long i);
  SqlValue(double d) : v_(d) {}
  SqlValue(std::string s) : v_(std::move(s)) {}
  SqlValue(std::string_view s) : v_(std::string(s)) {}
  SqlValue(const char* s) : v_(std::string(s)) {}
  SqlValue(Blob b) : v_(std::move(b)) {}
  template <class T>
  SqlValue(const std::optional<T>& o) {
    if (o) {
      *this = SqlValue(*o);
    }
  }

  const Variant& variant() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Variant v_;
};

using Params = std::initializer_list<SqlValue>;

// A view of the current row of a statement. Valid until the statement steps or resets.
//
// Typed readers follow one rule set: an integer column accepts INTEGER only; a real column
// accepts REAL or INTEGER; a text column accepts TEXT that is valid UTF-8; the optional forms
// also accept NULL. Any other storage class is a column-type error naming the position, the
// column name and the class found; errors never quote stored values.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string_view column_name(int i) const;
  StorageClass type(int i) const;
  bool is_null(int i) const { return type(i) == StorageClass::Null; }

  Result<std::int64_t> get_i64(int i) const;
  Result<std::optional<std::int64_t>> get_opt_i64(int i) const;
  Result<double> get_f64(int i) const;
  Result<std::optional<double>> get_opt_f64(int i) const;
  Result<std::string> get_text(int i) const;
  Result<std::optional<std::string>> get_opt_text(int i) const;
  Result<bool> get_bool(int i) const;  // INTEGER, non-zero is true
  Result<SqlValue::Blob> get_blob(int i) const;

  // Unchecked access (SQLite's own conversions); for callers that inspected `type` first.
  std::int64_t int64(int i) const;
  double real(int i) const;
  std::string_view text(int i) const;
  SqlValue value(int i) const;

 private:
  Result<void> check_index(int i) const;
  sqlite3_stmt* stmt_;
};

class Connection;
// One SQL text's place in a connection's statement cache (defined with the cache).
struct StatementCacheSlot;

// A prepared statement. Parameters are numbered from 1; named parameters (":name", "?1")
// are looked up with `bind_named`.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), conn_(o.conn_) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, const SqlValue& v);
  Status bind_named(std::string_view name, const SqlValue& v);
  Status bind_all(std::span<const SqlValue> params);
  Status bind_all(Params params) {
    return bind_all(std::span<const SqlValue>(params.begin(), params.size()));
  }
  int parameter_count() const;

  // Steps once: true when a row is available (read it with `row()`), false when done.
  Result<bool> step();
  Row row() const { return Row(stmt_); }
  void reset();  // resets and clears the bindings
  std::string_view sql() const;
  bool readonly() const;

  // Runs to completion; the number of rows changed.
  Result<std::int64_t> execute(Params params = {});
  // Runs and hands each row to `f` (returning Status or void); stops at the first error.
  template <class F>
  Status for_each(F&& f) {
    for (;;) {
      auto more = step();
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        return {};
      }
      const Row r = row();
      if constexpr (std::is_void_v<std::invoke_result_t<F, const Row&>>) {
        f(r);
      } else {
        auto st = f(r);
        if (!st) {
          return std::unexpected(st.error());
        }
      }
    }
  }

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* s, sqlite3* c) : stmt_(s), conn_(c) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* conn_ = nullptr;
};

// A statement borrowed from the connection's cache; reset and returned when dropped.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& o) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();
  Statement* operator->() { return &stmt_; }
  Statement& operator*() { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(Connection* owner, StatementCacheSlot* slot, Statement s)
      : owner_(owner), slot_(slot), stmt_(std::move(s)) {}
  Connection* owner_;
  StatementCacheSlot* slot_;
  Statement stmt_;
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;       // ignored when read_only
  bool uri = true;          // SQLITE_OPEN_URI
  bool no_mutex = true;     // the program serialises access itself
  int busy_timeout_ms = 0;  // 0: SQLite's default (fail at once)
};

// Authorizer answers (SQLite's codes).
inline constexpr int kAuthOk = 0;
inline constexpr int kAuthDeny = 1;
inline constexpr int kAuthIgnore = 2;
// Authorizer action codes used by this program (SQLite's values).
inline constexpr int kActionDropTable = 11;
inline constexpr int kActionDropTempTable = 13;
inline constexpr int kActionDelete = 9;
inline constexpr int kActionInsert = 18;
inline constexpr int kActionUpdate = 23;
inline constexpr int kActionPragma = 19;
inline constexpr int kActionAttach = 24;
inline constexpr int kActionDetach = 25;
inline constexpr int kActionFunction = 31;
inline constexpr int kActionRecursive = 33;

// The first statement that found a connection's file damaged (SQLITE_CORRUPT or SQLITE_NOTADB).
struct DamageReport {
  std::string connection;  // the connection's label ("main", "watch", ...), or "unnamed"
  std::string file;
  std::string statement;  // cut before any literal it carries
  std::string error;      // SQLite's error text
};

// Update-hook operation codes.
enum class RowChange { Insert, Update, Delete };

class Connection {
 public:
  using UpdateHook = std::function<void(RowChange op, std::string_view db, std::string_view table,
                                        std::int64_t rowid)>;
  using RollbackHook = std::function<void()>;
  // (action, arg1, arg2, database name, trigger/view name) -> kAuthOk / kAuthDeny / kAuthIgnore.
  using Authorizer = std::function<int(int action, const char* a1, const char* a2, const char* db,
                                       const char* inner)>;
  // Called every `n` virtual-machine steps; answering true interrupts the statement.
  using ProgressHandler = std::function<bool()>;
  // Called once, while the statement that met the damage is running (the caller holds the
  // connection): it must not use the connection.
  using DamageHook = std::function<void(const DamageReport&)>;

  static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& opts = {});
  static Result<Connection> open_in_memory();

  Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements with no parameters.
  Status execute_batch(std::string_view sql);
  // Runs one statement (cached) with parameters; the number of rows changed.
  Result<std::int64_t> execute(std::string_view sql, Params params = {});
  Result<std::int64_t> execute(std::string_view sql, std::span<const SqlValue> params);

  Result<Statement> prepare(std::string_view sql);
  Result<CachedStatement> prepare_cached(std::string_view sql);

  // One row read with `reader` (Result<T>(const Row&)); nothing when the query has no row.
  template <class F>
  auto query_row_optional(std::string_view sql, Params params, F&& reader)
      -> Result<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    auto stmt = TRY(prepare_cached(sql));
    TRY_VOID(stmt->bind_all(params));
    bool has = TRY(stmt->step());
    if (!has) {
      return std::optional<T>{};
    }
    T v = TRY(reader(stmt->row()));
    return std::optional<T>(std::move(v));
  }
  // Like `query_row_optional`, but no row is an error ("Query returned no rows").
  template <class F>
  auto query_row(std::string_view sql, Params params, F&& reader)
      -> Result<typename std::invoke_result_t<F, const Row&>::value_type> {
    auto opt = TRY(query_row_optional(sql, params, std::forward<F>(reader)));
    if (!opt) {
      return fail(AppError::database(std::string(kNoRowsText)));
    }
    return std::move(*opt);
  }
  // Every row read with `reader`, in order; the first reader error ends the query.
  template <class F>
  auto query_map(std::string_view sql, Params params, F&& reader)
      -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    auto stmt = TRY(prepare_cached(sql));
    TRY_VOID(stmt->bind_all(params));
    std::vector<T> out;
    for (;;) {
      bool has = TRY(stmt->step());
      if (!has) {
        return out;
      }
      T v = TRY(reader(stmt->row()));
      out.push_back(std::move(v));
    }
  }
  // The first column of the first row as an integer (an INTEGER column; NULL or no row fails).
  Result<std::int64_t> query_i64(std::string_view sql, Params params = {});
  Result<std::optional<std::string>> query_opt_text(std::string_view sql, Params params = {});

  bool is_autocommit() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::int64_t total_changes() const;
  std::string last_error_message() const;
  int last_error_code() const;
  std::filesystem::path file_path() const;  // "" for memory databases
  // Whether a statement here found the file damaged (SQLITE_CORRUPT or SQLITE_NOTADB). From
  // that moment the connection refuses every write ("attempt to write a readonly database").
  bool damaged() const;
  // Empties the database file, schema and content, even when its pages are damaged (SQLite's
  // reset-database VACUUM), and lifts the refusal to write that found damage set; on failure
  // that refusal stays. The journal mode stays. For a connection no other code is using.
  Status reset_to_empty();
  // Names the connection in the error line logged, once, when a statement first finds its file
  // damaged, and sets who else hears of it then.
  void watch_damage(std::string label, DamageHook hook);

  void set_update_hook(UpdateHook hook);
  void set_rollback_hook(RollbackHook hook);
  void set_authorizer(Authorizer auth);  // empty function removes it
  void set_progress_handler(int steps, ProgressHandler handler);
  void set_busy_timeout(int ms);

  // Drops every cached statement (needed before a schema-wide replacement of the content).
  void flush_statement_cache();
  // The bytes the page cache holds now, and giving back the pages no statement is using (the
  // cache's size limit stays; they are read again when needed).
  std::size_t cache_bytes() const;
  void release_cache();
  // Shrinks the main file's page cache to at most about `keep_bytes`, giving back the pages
  // used least recently, then restores its size limit.
  void trim_cache(std::size_t keep_bytes);

  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  static constexpr std::string_view kNoRowsText = "Query returned no rows";

 private:
  friend class CachedStatement;
  struct Hooks;
  void give_back(StatementCacheSlot* slot, Statement s);
  void close();
  // The connection's last error, after the statement `statement` failed.
  AppError error_here(std::string_view statement = {}) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<Hooks> hooks_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// A transaction begun with "BEGIN DEFERRED" (or IMMEDIATE/EXCLUSIVE); rolled back when dropped
// without `commit`.
class Transaction {
 public:
  enum class Behavior { Deferred, Immediate, Exclusive };
  static Result<Transaction> begin(Connection& conn, Behavior b = Behavior::Deferred);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  Status rollback();
  Connection& conn() { return *conn_; }

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

// A named savepoint; "ROLLBACK TO" + "RELEASE" when dropped without `release`.
class Savepoint {
 public:
  // `name` must be a plain identifier chosen by the program ([A-Za-z_][A-Za-z0-9_]*).
  static Result<Savepoint> begin(Connection& conn, std::string_view name);
  Savepoint(Savepoint&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)), name_(std::move(o.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  Status release();
  Status rollback();  // rolls back and releases

 private:
  Savepoint(Connection* c, std::string n) : conn_(c), name_(std::move(n)) {}
  Connection* conn_;
  std::string name_;
};

// Quotes an identifier the program names itself ("a""b" form). Never for outside input.
std::string quote_identifier(std::string_view name);
// True for [A-Za-z_][A-Za-z0-9_]*.
bool is_plain_identifier(std::string_view name);

}  // namespace tallowby::database
