/*
 * Wraps the SQLite C interface in owning types that report failures as results. A `Connection`
 * owns the handle, its callbacks and a cache of prepared statements; a `Statement` binds and
 * steps, and a `Row` reads the current row of a stepped statement. `CachedStatement` borrows from
 * the cache and returns its statement on destruction, while `Transaction` and `Savepoint` undo
 * their work unless finished. Failures found in stepping, preparing or opening pass through a
 * damage check, which puts a connection with a corrupt file into a write-refusing state until
 * `reset_to_empty` succeeds.
 */
#include "database/sqlite.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::database {

namespace {

StorageClass class_of(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return StorageClass::Integer;
    case SQLITE_FLOAT:
      return StorageClass::Real;
    case SQLITE_TEXT:
      return StorageClass::Text;
    case SQLITE_BLOB:
      return StorageClass::Blob;
    default:
      return StorageClass::Null;
  }
}

bool is_damage_code(int rc) {
  // Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX is 779, and
  // 779 & 0xff = 11, which is SQLITE_CORRUPT.
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Who hears of the first damage a connection meets, and whether it was reported already.
struct DamageWatch {
  // Stays empty until `watch_damage` sets it; reports then say "unnamed".
  std::string label;
  Connection::DamageHook hook;
  bool reported = false;
};
// The watch is attached to the SQLite handle and not to `Connection`, so a `Statement`, which
// knows just the raw handle, reaches it too, and moving the `Connection` leaves it in place.
constexpr const char* kDamageWatchKey = "tallowby.damage_watch";
constexpr std::size_t kStatementLogChars = 300;

// SQLite calls this when the handle is closed, so nothing else may delete the watch.
void delete_damage_watch(void* p) { delete static_cast<DamageWatch*>(p); }

// Creates the watch at first use. Null means memory ran out, and callers have to cope with that.
DamageWatch* damage_watch(sqlite3* db) {
  auto* watch = static_cast<DamageWatch*>(sqlite3_get_clientdata(db, kDamageWatchKey));
  if (watch == nullptr) {
    watch = new (std::nothrow) DamageWatch();
    if (watch == nullptr ||
        sqlite3_set_clientdata(db, kDamageWatchKey, watch, &delete_damage_watch) != SQLITE_OK) {
      return nullptr;  // the destructor was called when setting it failed
    }
  }
  return watch;
}

// The statement as a log line may show it: the program's statements bind their values, and a
// statement that carries literals (an imported dump's) is cut before its first one.
std::string statement_for_log(std::string_view sql) {
  // Without a quote `find` gives `npos`, and the 300-character limit decides. INSERT INTO t VALUES
  // ('x') is kept up to the opening parenthesis, followed by the ellipsis.
  std::string_view kept = sql.substr(0, std::min(sql.find('\''), kStatementLogChars));
  std::string out(kept);
  if (kept.size() < sql.size()) {
    out += "…";
  }
  return out;
}

// Once SQLite reports the file as damaged, the connection stops writing to it: a write into a
// damaged b-tree can spread the damage over pages that were still sound. Called after the
// error text was taken (running the pragma replaces the connection's error message). The first
// damage of a connection is logged, with the statement that met it, and reported to its watch.
void refuse_writes_if_damaged(sqlite3* db, int rc, std::string_view statement,
                              std::string_view error) {
  if (db == nullptr || !is_damage_code(rc)) {
    return;
  }
  (void)sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
  DamageWatch* watch = damage_watch(db);
  if (watch != nullptr && watch->reported) {
    return;
  }
  const char* file = sqlite3_db_filename(db, "main");
  DamageReport report{
      .connection = watch != nullptr && !watch->label.empty() ? watch->label : "unnamed",
      .file = file != nullptr ? file : "",
      .statement = statement_for_log(statement),
      .error = std::string(error),
  };
  TLOG_ERROR("tallowby_lib::database",
             "Database damage found by the {} connection to {}: {}; statement: {}. The connection "
             "refuses writes from now on; restoring a backup replaces the damaged file.",
             report.connection, report.file, report.error, report.statement);
  if (watch != nullptr) {
    // Set before the hook runs, so that a hook which meets damage on the same connection does not
    // call itself again.
    watch->reported = true;
    if (watch->hook) {
      watch->hook(report);
    }
  }
}

AppError sqlite_error(sqlite3* db, int rc, std::string_view statement = {}) {
  // The handle may be null when opening ran out of memory; the general text for the code then has
  // to do.
  if (db != nullptr) {
    const std::string text = sqlite3_errmsg(db);
    AppError e = AppError::database(text);
    refuse_writes_if_damaged(db, rc, statement, text);
    return e;
  }
  return AppError::database(sqlite3_errstr(rc));
}

}  // namespace

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Integer:
      return "Integer";
    case StorageClass::Real:
      return "Real";
    case StorageClass::Text:
      return "Text";
    case StorageClass::Blob:
      return "Blob";
    case StorageClass::Null:
      return "Null";
  }
  return "Null";
}

// Values above the signed 64-bit range are clamped: 18446744073709551615 is stored as
// 9223372036854775807 and not wrapped to -1.
SqlValue::SqlValue(unsigned long i)
    : v_(static_cast<std::int64_t>(
          std::min<unsigned long long>(i, std::numeric_limits<std::int64_t>::max()))) {}
SqlValue::SqlValue(unsigned long long i)
    : v_(static_cast<std::int64_t>(
          std::min<unsigned long long>(i, std::numeric_limits<std::int64_t>::max()))) {}

// ---- Row -----------------------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::column_name(int i) const {
  // SQLite may return null here when memory runs out.
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string_view(n) : std::string_view();
}

StorageClass Row::type(int i) const { return class_of(sqlite3_column_type(stmt_, i)); }

// SQLite leaves the result for a column outside the row undefined, so the `get_` readers test the
// index first. `int64`, `real`, `text` and `value` do not; their callers must pass a valid one.
Result<void> Row::check_index(int i) const {
  if (i < 0 || i >= column_count()) {
    return fail(AppError::database(fmt::format("Invalid column index: {}", i)));
  }
  return {};
}

namespace {
AppError type_error(const Row& r, int i) {
  return AppError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        storage_class_name(r.type(i)), i, r.column_name(i)));
}
}  // namespace

// Strict on purpose of type: SQLite itself would turn the text '12' into 12 and NULL into 0, while
// here both are errors.
Result<std::int64_t> Row::get_i64(int i) const {
  TRY_VOID(check_index(i));
  if (type(i) != StorageClass::Integer) {
    return fail(type_error(*this, i));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

// NULL becomes an empty optional; a text or real value is still an error.
Result<std::optional<std::int64_t>> Row::get_opt_i64(int i) const {
  TRY_VOID(check_index(i));
  const auto t = type(i);
  if (t == StorageClass::Null) {
    return std::optional<std::int64_t>{};
  }
  if (t != StorageClass::Integer) {
    return fail(type_error(*this, i));
  }
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<double> Row::get_f64(int i) const {
  TRY_VOID(check_index(i));
  const auto t = type(i);
  if (t == StorageClass::Real) {
    return sqlite3_column_double(stmt_, i);
  }
  // A whole number may be stored as an integer in a column without REAL affinity, so it is
  // accepted. Beyond 2^53 the double may lose the lowest digits.
  if (t == StorageClass::Integer) {
    return static_cast<double>(sqlite3_column_int64(stmt_, i));
  }
  return fail(type_error(*this, i));
}

Result<std::optional<double>> Row::get_opt_f64(int i) const {
  TRY_VOID(check_index(i));
  if (type(i) == StorageClass::Null) {
    return std::optional<double>{};
  }
  auto v = TRY(get_f64(i));
  return std::optional<double>(v);
}

Result<std::string> Row::get_text(int i) const {
  TRY_VOID(check_index(i));
  if (type(i) != StorageClass::Text) {
    return fail(type_error(*this, i));
  }
  // The text is fetched before its length, because fetching may convert the encoding and change
  // the byte count. Using the count keeps NUL characters inside the text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  std::string_view sv(p ? p : "", static_cast<std::size_t>(n));
  if (!core::is_valid_utf8(sv)) {
    return fail(AppError::database(
        fmt::format("Conversion error from type Text at index: {}, invalid UTF-8", i)));
  }
  return std::string(sv);
}

Result<std::optional<std::string>> Row::get_opt_text(int i) const {
  TRY_VOID(check_index(i));
  if (type(i) == StorageClass::Null) {
    return std::optional<std::string>{};
  }
  auto v = TRY(get_text(i));
  return std::optional<std::string>(std::move(v));
}

// Non-zero is true, so 2 and -1 are too; NULL is a type error, not false.
Result<bool> Row::get_bool(int i) const {
  auto v = TRY(get_i64(i));
  return v != 0;
}

Result<SqlValue::Blob> Row::get_blob(int i) const {
  TRY_VOID(check_index(i));
  if (type(i) != StorageClass::Blob) {
    return fail(type_error(*this, i));
  }
  // SQLite returns null for a blob of length zero; adding 0 to it gives an empty range.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return SqlValue::Blob(p, p + n);
}

// From here on the readers skip the class check and let SQLite convert: `int64` of a NULL is 0.
std::int64_t Row::int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Row::real(int i) const { return sqlite3_column_double(stmt_, i); }
// The view points into SQLite's memory and ends with the next step, reset or finalize of the
// statement.
std::string_view Row::text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// Copies text and blob bytes, so the result outlives the row.
SqlValue Row::value(int i) const {
  switch (type(i)) {
    case StorageClass::Integer:
      return SqlValue(static_cast<long long>(int64(i)));
    case StorageClass::Real:
      return SqlValue(real(i));
    case StorageClass::Text:
      return SqlValue(std::string(text(i)));
    case StorageClass::Blob: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      const int n = sqlite3_column_bytes(stmt_, i);
      return SqlValue(SqlValue::Blob(p, p + n));
    }
    case StorageClass::Null:
      break;
  }
  return SqlValue();
}

// ---- Statement -----------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this test, assigning a statement to itself would finalize it and then keep a dead
  // pointer.
  if (this != &o) {
    if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
    }
    stmt_ = std::exchange(o.stmt_, nullptr);
    conn_ = o.conn_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
  }
}

// Parameter indexes start at 1.
Status Statement::bind(int index, const SqlValue& v) {
  int rc = SQLITE_OK;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          rc = sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          rc = sqlite3_bind_int64(stmt_, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          rc = sqlite3_bind_double(stmt_, index, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `v` may be a
          // temporary. The explicit size keeps embedded NULs.
          rc = sqlite3_bind_text64(stmt_, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          rc = sqlite3_bind_blob64(stmt_, index, x.data(), x.size(), SQLITE_TRANSIENT);
        }
      },
      v.variant());
  if (rc == SQLITE_RANGE) {
    return fail(AppError::database(fmt::format("Invalid parameter index: {}", index)));
  }
  if (rc != SQLITE_OK) {
    return fail(sqlite_error(conn_, rc));
  }
  return {};
}

// The name includes its marker, as in ":id". SQLite wants a terminated string, hence the copy, and
// answers 0 for an unknown name, since real indexes start at 1.
Status Statement::bind_named(std::string_view name, const SqlValue& v) {
  const std::string n(name);
  const int idx = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (idx == 0) {
    return fail(AppError::database(fmt::format("Invalid parameter name: {}", name)));
  }
  return bind(idx, v);
}

// A missing value would otherwise run silently as NULL. The expected count is the highest
// parameter index, so a statement that uses ?1 twice needs one value.
Status Statement::bind_all(std::span<const SqlValue> params) {
  const int expected = parameter_count();
  if (static_cast<int>(params.size()) != expected) {
    return fail(AppError::database(fmt::format(
        "Wrong number of parameters passed to query. Got {}, needed {}", params.size(), expected)));
  }
  int i = 1;
  for (const auto& p : params) {
    TRY_VOID(bind(i++, p));
  }
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  // The error is read before the reset, and the reset then lets the statement be bound and run
  // again.
  AppError e = sqlite_error(conn_, rc, sql());
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

// Also drops the bound values, so nothing from one run reaches the next and large texts are freed.
void Statement::reset() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? std::string_view(s) : std::string_view();
}

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

Result<std::int64_t> Statement::execute(Params params) {
  TRY_VOID(bind_all(params));
  // Steps past rows as well, so a statement with RETURNING runs to its end.
  for (;;) {
    auto more = TRY(step());
    if (!more) {
      break;
    }
  }
  // SQLite reports the latest INSERT, UPDATE or DELETE of the connection. After another kind of
  // statement this is still the older count.
  const auto n = static_cast<std::int64_t>(sqlite3_changes64(conn_));
  sqlite3_reset(stmt_);
  return n;
}

// ---- CachedStatement -----------------------------------------------------------------------

CachedStatement::CachedStatement(CachedStatement&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      slot_(std::exchange(o.slot_, nullptr)),
      stmt_(std::move(o.stmt_)) {}

CachedStatement::~CachedStatement() {
  if (owner_ != nullptr) {
    // A statement left in the middle of its rows would keep its read transaction open while idle.
    // `give_back` is called even when the statement is empty, because the slot counts it as out.
    if (stmt_) {
      stmt_.reset();
    }
    owner_->give_back(slot_, std::move(stmt_));
  }
}

// ---- Connection ----------------------------------------------------------------------------

struct Connection::Hooks {
  // SQLite keeps the address of this block as the context of its callbacks, so the block has to
  // outlive their registration; `close` removes them before it is freed.
  UpdateHook update;
  RollbackHook rollback;
  Authorizer authorizer;
  ProgressHandler progress;
};

// The statements prepared for one SQL text: those idle, and how many are in use (a text used
// again while in use gets another statement). A slot stays while any of its statements is out.
struct StatementCacheSlot {
  std::vector<Statement> idle;
  // Raised by `prepare_cached` and lowered by `give_back`. While it is above zero the slot must
  // not be erased, since a `CachedStatement` holds its address.
  std::size_t out = 0;
  std::uint64_t last_back = 0;  // when a statement of the text last went idle
};

struct Connection::Cache {
  static constexpr std::size_t kCapacity = 128;  // idle statements kept
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Slots = std::unordered_map<std::string, StatementCacheSlot, TextHash, std::equal_to<>>;
  using Entry = Slots::value_type;  // stays where it is while in the map
  Slots slots;
  // The sum of the `idle` sizes over the slots; code that adds or removes an idle statement has to
  // adjust it.
  std::size_t idle_count = 0;
  std::uint64_t clock = 0;  // counts the statements given back
  // The entries of the texts used last, found by where the caller's text lies: most statements
  // run again and again are the same string each time, and comparing it with the entry's key
  // costs a fraction of hashing it (upkeep statements run to kilobytes).
  struct Recent {
    // Compared as an address but not read through, since the caller's text may be gone by now.
    const char* data = nullptr;
    std::size_t size = 0;
    Entry* entry = nullptr;
  };
  std::array<Recent, 64> recent{};

  Recent& recent_for(std::string_view sql) {
    const auto at = reinterpret_cast<std::uintptr_t>(sql.data());
    // The shifts mix address bits into one of 64 places. Two texts may share a place; the later
    // one takes it over, and the earlier one is found through the map again.
    return recent[((at >> 4) ^ (at >> 10) ^ sql.size()) % recent.size()];
  }

  Entry& entry_for(std::string_view sql) {
    Recent& r = recent_for(sql);
    // Equal address and length do not prove equal text, as a buffer may have been filled anew, so
    // the bytes are compared too. The key has the recorded length, which keeps `memcmp` in bounds.
    if (r.entry != nullptr && r.data == sql.data() && r.size == sql.size() &&
        std::memcmp(r.entry->first.data(), sql.data(), sql.size()) == 0) {
      return *r.entry;
    }
    auto it = slots.find(sql);
    // The key string is built just for a text not seen before; the transparent hash lets `find`
    // work on the view.
    if (it == slots.end()) {
      it = slots.emplace(std::string(sql), StatementCacheSlot{}).first;
    }
    r = Recent{sql.data(), sql.size(), &*it};
    return *it;
  }

  // Drops a slot nothing is in or out of.
  void erase_if_unused(Slots::iterator it) {
    if (it->second.out != 0 || !it->second.idle.empty()) {
      return;
    }
    // These pointers would dangle after the erase, and the next lookup through them would read
    // freed memory.
    for (Recent& r : recent) {
      if (r.entry == &*it) {
        r = Recent{};
      }
    }
    slots.erase(it);
  }

  // Finalizes an idle statement of the text given back longest ago, to make room: a text used
  // again and again stays however many others pass through. Only a statement just prepared
  // brings the cache over its capacity when it comes back, so the walk costs a fraction of
  // the preparing before it.
  void evict_one() {
    auto oldest = slots.end();
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      // Slots whose statements are all in use are passed over. Of idle slots last given back at 7
      // and 12, the one at 7 loses a statement.
      if (!it->second.idle.empty() &&
          (oldest == slots.end() || it->second.last_back < oldest->second.last_back)) {
        oldest = it;
      }
    }
    if (oldest != slots.end()) {
      oldest->second.idle.pop_back();
      --idle_count;
      erase_if_unused(oldest);
    }
  }

  // Finalizes every idle statement; the slots of statements in use stay for their return.
  void clear() {
    for (auto it = slots.begin(); it != slots.end();) {
      // Taken first, because `erase_if_unused` may remove the entry `it` points to.
      auto next = std::next(it);
      idle_count -= it->second.idle.size();
      it->second.idle.clear();
      erase_if_unused(it);
      it = next;
    }
  }
};

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& opts) {
  int flags = 0;
  if (opts.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opts.create) {
      flags |= SQLITE_OPEN_CREATE;
    }
  }
  if (opts.uri) {
    flags |= SQLITE_OPEN_URI;
  }
  // FULLMUTEX lets threads share the handle, as SQLite serialises the calls. With NOMUTEX the
  // caller has to keep two threads from using it at once.
  flags |= opts.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  // SQLite opens its files with a blocking open: a FIFO or device at the database's path (or at
  // one of its side files) would hold the caller for good, so anything but a regular file there
  // is refused first. A missing file is SQLite's to judge.
  std::string file_name = path.string();
  // For "file:a.db?mode=ro" the question mark is at 9, so 9 - 5 = 4 characters from position 5
  // give "a.db".
  if (opts.uri && file_name.starts_with("file:")) {
    // "file:<path>?<parameters>"; a path that needs percent-decoding is left to SQLite.
    file_name = file_name.substr(5, file_name.find('?') == std::string::npos
                                        ? std::string::npos
                                        : file_name.find('?') - 5);
  }
  // An empty name and ":memory:" do not name a file to examine.
  if (!file_name.empty() && file_name != ":memory:") {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string file = file_name + suffix;
      struct stat st {};
      // Directories pass this test and are left for SQLite to reject.
      if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return fail(AppError::io(file, core::fs::not_regular_error(st.st_mode)));
      }
    }
  }
  sqlite3* db = nullptr;
  // SQLite's default VFS: the file I/O, its ordering and its syncs are SQLite's own.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    AppError e = sqlite_error(db, rc);
    // SQLite usually hands out a handle even when opening fails, and it must be closed. The error
    // text was copied out first because it belongs to that handle.
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  // Gives later errors their detailed codes; `is_damage_code` masks them back to the primary one.
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  c.hooks_ = std::make_unique<Hooks>();
  c.cache_ = std::make_unique<Cache>();
  // With zero no wait is set up, and a locked database fails at once with SQLITE_BUSY.
  if (opts.busy_timeout_ms > 0) {
    sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  }
  return c;
}

// Each call makes a separate, empty database that disappears with its connection.
Result<Connection> Connection::open_in_memory() {
  return open(":memory:", OpenOptions{.read_only = false, .create = true, .uri = false});
}

Connection::Connection() = default;

// A `CachedStatement` remembers the address of its `Connection`, so none may be in use while the
// connection is moved.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), hooks_(std::move(o.hooks_)), cache_(std::move(o.cache_)) {
  // The hooks point at the Hooks block, which moved with its unique_ptr: nothing to re-register.
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    hooks_ = std::move(o.hooks_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// `sqlite3_close_v2` keeps the handle alive while a statement is still out. The callbacks are
// therefore removed first, or that handle could call into the freed `Hooks` block. A second call
// finds nothing left to do.
void Connection::close() {
  if (cache_) {
    cache_->clear();  // finalize before closing
  }
  if (db_ != nullptr) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

AppError Connection::error_here(std::string_view statement) const {
  const std::string text = sqlite3_errmsg(db_);
  AppError e = AppError::database(text);
  refuse_writes_if_damaged(db_, sqlite3_extended_errcode(db_), statement, text);
  return e;
}

// Replaces an earlier label and hook. Damage already reported is not announced to the new hook.
void Connection::watch_damage(std::string label, DamageHook hook) {
  if (DamageWatch* watch = damage_watch(db_)) {
    watch->label = std::move(label);
    watch->hook = std::move(hook);
  }
}

bool Connection::damaged() const {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA query_only", -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  const bool on = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
  sqlite3_finalize(stmt);
  return on;
}

Status Connection::reset_to_empty() {
  const bool refused_writes = damaged();
  // Reading the schema first keeps a WAL file in WAL mode across the reset; on a damaged file
  // the read fails, which is expected here.
  (void)sqlite3_table_column_metadata(db_, nullptr, "sqlite_schema", "name", nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  // The idle statements were compiled for the schema that is about to vanish.
  flush_statement_cache();
  // The reset writes no page it reads, so it is the one write a damaged file may take.
  (void)sqlite3_exec(db_, "PRAGMA query_only = OFF", nullptr, nullptr, nullptr);
  int state = 0;
  // This flag makes the next VACUUM leave an empty database instead of a compacted one. It has to
  // be cleared afterwards on success and failure alike, or a later VACUUM would erase the new
  // content.
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_RESET_DATABASE, 1, &state);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr);
  }
  std::optional<AppError> failed;
  if (rc != SQLITE_OK) {
    // Read before the flag is cleared, since that call may replace the message.
    failed = AppError::database(sqlite3_errmsg(db_));
  }
  (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_RESET_DATABASE, 0, &state);
  if (failed) {
    if (refused_writes) {
      (void)sqlite3_exec(db_, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
    }
    return fail(std::move(*failed));
  }
  if (DamageWatch* watch = damage_watch(db_)) {
    watch->reported = false;  // a damage found in the new content is news again
  }
  return {};
}

std::size_t Connection::cache_bytes() const {
  int current = 0;
  int highest = 0;
  if (db_ == nullptr ||
      sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) {
    return 0;
  }
  return static_cast<std::size_t>(std::max(current, 0));
}

// Frees the cached pages SQLite can spare at the moment; pages in use stay.
void Connection::release_cache() {
  if (db_ != nullptr) {
    sqlite3_db_release_memory(db_);
  }
}

// Lowering the cache limit makes SQLite drop pages above it; the old limit is then put back, so
// the cache may grow again later.
void Connection::trim_cache(std::size_t keep_bytes) {
  if (db_ == nullptr) {
    return;
  }
  // Never through cached statements: this pragma acts, and reads its value, when it is
  // prepared.
  std::int64_t limit = 0;
  {
    auto read = prepare("PRAGMA main.cache_size");
    auto more = read ? read->step() : Result<bool>(false);
    // Without knowing the old limit it could not be restored, so the pages are released and the
    // limit is left alone.
    if (!more || !*more) {
      release_cache();
      return;
    }
    // Positive means pages, negative means KiB; it is written back as read.
    limit = sqlite3_column_int64(read->raw(), 0);
  }
  // The limit counts each page's body and extra bytes; its headers and the temporary tables'
  // pages take the last eighth of the allowance.
  const auto kib = static_cast<std::int64_t>(keep_bytes / 1024 * 7 / 8);
  if (!execute_batch(fmt::format("PRAGMA main.cache_size = {}", -std::max<std::int64_t>(kib, 1))) ||
      !execute_batch(fmt::format("PRAGMA main.cache_size = {}", limit))) {
    release_cache();
  }
}

Status Connection::execute_batch(std::string_view sql) {
  std::string owned(sql);
  const char* tail = owned.c_str();
  const char* end = owned.c_str() + owned.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    // One statement is compiled, run to its end, and then the next is compiled, since a later one
    // may need a table an earlier one created. A failure stops the batch; what ran before stays
    // unless a transaction surrounds it.
    int rc = sqlite3_prepare_v3(db_, tail, static_cast<int>(end - tail), 0, &raw, &next);
    if (rc != SQLITE_OK) {
      return fail(error_here(std::string_view(tail, static_cast<std::size_t>(end - tail))));
    }
    tail = next;
    if (raw == nullptr) {
      continue;  // whitespace or a comment
    }
    // Owns the raw statement, so the early return on a failed step finalizes it.
    Statement st(raw, db_);
    for (;;) {
      auto more = TRY(st.step());
      if (!more) {
        break;
      }
    }
  }
  return {};
}

// Accepts exactly one statement and bypasses the cache; the caller owns the result.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
  if (rc != SQLITE_OK) {
    return fail(error_here(sql));
  }
  if (raw == nullptr) {
    return fail(AppError::database("SQL statement is empty"));
  }
  if (tail != nullptr) {
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    // Spaces and semicolons may follow the statement. Other text counts as a second statement,
    // including a comment, so "SELECT 1; -- x" is refused.
    const auto pos = rest.find_first_not_of(" \t\r\n;");
    if (pos != std::string_view::npos) {
      // No `Statement` owns it yet, so it has to be finalized by hand.
      sqlite3_finalize(raw);
      return fail(AppError::database("Multiple statements provided"));
    }
  }
  return Statement(raw, db_);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  Cache::Entry& entry = cache_->entry_for(sql);
  StatementCacheSlot& slot = entry.second;
  // Reuses an idle statement, which saves parsing. If those of this text are all in use, another
  // one is prepared below and joins them when it comes back.
  if (!slot.idle.empty()) {
    Statement s = std::move(slot.idle.back());
    slot.idle.pop_back();
    --cache_->idle_count;
    ++slot.out;
    return CachedStatement(this, &slot, std::move(s));
  }
  // Preparing from the stored key gives a terminated string, which is why the rest can be examined
  // without a length.
  const std::string& key = entry.first;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  std::optional<AppError> refused;
  if (rc != SQLITE_OK) {
    refused = error_here(key);
  } else if (raw == nullptr) {
    refused = AppError::database("SQL statement is empty");
  } else if (tail != nullptr &&
             std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(raw);
    refused = AppError::database("Multiple statements provided");
  }
  if (refused) {
    // `entry_for` may just have created this slot; without the erase, each text that fails to
    // prepare would leave an empty one behind.
    cache_->erase_if_unused(cache_->slots.find(key));
    return fail(std::move(*refused));
  }
  // Counted after the last failure exit, so a refused text does not keep its slot alive.
  ++slot.out;
  return CachedStatement(this, &slot, Statement(raw, db_));
}

void Connection::give_back(StatementCacheSlot* slot, Statement s) {
  // A connection that was moved from has no cache; the returned statement is then finalized when
  // `s` goes out of scope.
  if (!cache_ || slot == nullptr) {
    return;
  }
  --slot->out;
  if (s) {
    slot->idle.push_back(std::move(s));
    slot->last_back = ++cache_->clock;
    ++cache_->idle_count;
    // The 129th idle statement triggers the removal of one, bringing the count back to 128.
    if (cache_->idle_count > Cache::kCapacity) {
      cache_->evict_one();  // may be this slot's: it is not used below
    }
  } else if (slot->out == 0 && slot->idle.empty()) {
    // Found again by its text: the key is the slot's own.
    for (auto it = cache_->slots.begin(); it != cache_->slots.end(); ++it) {
      if (&it->second == slot) {
        cache_->erase_if_unused(it);
        break;
      }
    }
  }
}

void Connection::flush_statement_cache() {
  if (cache_) {
    cache_->clear();
  }
}

Result<std::int64_t> Connection::execute(std::string_view sql, Params params) {
  return execute(sql, std::span<const SqlValue>(params.begin(), params.size()));
}

// Runs through the cache, so repeated texts are parsed once. The change count is that of the
// latest INSERT, UPDATE or DELETE, so after a BEGIN or CREATE it is an older number.
Result<std::int64_t> Connection::execute(std::string_view sql, std::span<const SqlValue> params) {
  auto stmt = TRY(prepare_cached(sql));
  TRY_VOID(stmt->bind_all(params));
  for (;;) {
    auto more = TRY(stmt->step());
    if (!more) {
      break;
    }
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::int64_t> Connection::query_i64(std::string_view sql, Params params) {
  return query_row(sql, params, [](const Row& r) { return r.get_i64(0); });
}

// A missing row and a NULL in the first column both become an empty optional; callers cannot tell
// them apart.
Result<std::optional<std::string>> Connection::query_opt_text(std::string_view sql, Params params) {
  auto v = TRY(query_row_optional(sql, params, [](const Row& r) { return r.get_opt_text(0); }));
  if (!v) {
    return std::optional<std::string>{};
  }
  return std::move(*v);
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
std::string Connection::last_error_message() const { return sqlite3_errmsg(db_); }
int Connection::last_error_code() const { return sqlite3_extended_errcode(db_); }

// In-memory and temporary databases have no file and give an empty path.
std::filesystem::path Connection::file_path() const {
  const char* f = sqlite3_db_filename(db_, "main");
  return f ? std::filesystem::path(f) : std::filesystem::path();
}

void Connection::set_update_hook(UpdateHook hook) {
  hooks_->update = std::move(hook);
  // SQLite is unregistered for an empty hook, because calling an empty `std::function` would throw
  // through C code. The three setters below do the same.
  if (!hooks_->update) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    return;
  }
  // SQLite takes a plain function, so the lambda captures nothing and gets the `Hooks` block as
  // its context. The hook runs in the middle of a write and must not use this connection itself.
  sqlite3_update_hook(
      db_,
      [](void* ctx, int op, const char* db, const char* table, sqlite3_int64 rowid) {
        auto* h = static_cast<Hooks*>(ctx);
        RowChange change;
        if (op == SQLITE_INSERT) {
          change = RowChange::Insert;
        } else if (op == SQLITE_UPDATE) {
          change = RowChange::Update;
        } else if (op == SQLITE_DELETE) {
          change = RowChange::Delete;
        } else {
          return;
        }
        h->update(change, db ? db : "", table ? table : "", rowid);
      },
      hooks_.get());
}

void Connection::set_rollback_hook(RollbackHook hook) {
  hooks_->rollback = std::move(hook);
  if (!hooks_->rollback) {
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    return;
  }
  sqlite3_rollback_hook(
      db_, [](void* ctx) { static_cast<Hooks*>(ctx)->rollback(); }, hooks_.get());
}

// The string pointers are passed on as SQLite gives them and may be null.
void Connection::set_authorizer(Authorizer auth) {
  hooks_->authorizer = std::move(auth);
  if (!hooks_->authorizer) {
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    return;
  }
  sqlite3_set_authorizer(
      db_,
      [](void* ctx, int action, const char* a1, const char* a2, const char* db, const char* inner)
          -> int { return static_cast<Hooks*>(ctx)->authorizer(action, a1, a2, db, inner); },
      hooks_.get());
}

// `steps` counts virtual machine instructions between calls. True from the handler interrupts the
// running statement; zero steps or an empty handler removes it.
void Connection::set_progress_handler(int steps, ProgressHandler handler) {
  hooks_->progress = std::move(handler);
  if (!hooks_->progress || steps <= 0) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      db_, steps, [](void* ctx) -> int { return static_cast<Hooks*>(ctx)->progress() ? 1 : 0; },
      hooks_.get());
}

void Connection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

// ---- Transaction / Savepoint ---------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, Behavior b) {
  // Deferred takes no lock until the first read or write, Immediate claims the write lock right
  // away, and Exclusive in rollback-journal mode also keeps readers out. Starting inside an open
  // transaction is an error.
  const char* sql = b == Behavior::Deferred    ? "BEGIN DEFERRED"
                    : b == Behavior::Immediate ? "BEGIN IMMEDIATE"
                                               : "BEGIN EXCLUSIVE";
  // The three statements are prepared once per connection: a writer committing small batches
  // would otherwise parse them at every transaction.
  TRY_VOID(conn.execute(sql));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // Some errors, such as a full disk, can make SQLite roll back by itself. Autocommit is then on
  // again and another ROLLBACK would fail.
  if (conn_ != nullptr && !conn_->is_autocommit()) {
    (void)conn_->execute("ROLLBACK");
  }
}

// A failed COMMIT, for instance because a reader holds a lock, leaves `conn_` set. The caller may
// try again, and otherwise the destructor rolls back.
Status Transaction::commit() {
  if (conn_ == nullptr) {
    return fail(AppError::database("transaction already finished"));
  }
  auto st = conn_->execute("COMMIT");
  if (st) {
    conn_ = nullptr;
    return {};
  }
  return fail(std::move(st.error()));
}

Status Transaction::rollback() {
  if (conn_ == nullptr) {
    return {};
  }
  // Given up before the attempt, so the destructor does not repeat a rollback that failed.
  Connection* c = std::exchange(conn_, nullptr);
  if (c->is_autocommit()) {
    return {};
  }
  TRY_VOID(c->execute("ROLLBACK"));
  return {};
}

// A digit may not come first: a1 passes, 1a does not. SQL keywords are not recognised and pass.
bool is_plain_identifier(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && digit))) {
      return false;
    }
  }
  return true;
}

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') {
      out.push_back('"');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
  // SQLite cannot bind a savepoint name, so it is written straight into the statement text here
  // and in `release` and `rollback`; this check is what makes that possible without quoting.
  if (!is_plain_identifier(name)) {
    return fail(AppError::database(fmt::format("invalid savepoint name: {}", name)));
  }
  TRY_VOID(conn.execute_batch(fmt::format("SAVEPOINT {}", name)));
  return Savepoint(&conn, std::string(name));
}

Savepoint::~Savepoint() {
  if (conn_ != nullptr) {
    (void)rollback();
  }
}

Status Savepoint::release() {
  if (conn_ == nullptr) {
    return fail(AppError::database("savepoint already finished"));
  }
  auto st = conn_->execute_batch(fmt::format("RELEASE {}", name_));
  // After a failed release `conn_` stays set and the destructor rolls back.
  if (st) {
    conn_ = nullptr;
  }
  return st;
}

Status Savepoint::rollback() {
  if (conn_ == nullptr) {
    return {};
  }
  Connection* c = std::exchange(conn_, nullptr);
  // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it removes it.
  // If the savepoint had started the transaction, that RELEASE also ends it.
  TRY_VOID(c->execute_batch(fmt::format("ROLLBACK TO {}", name_)));
  return c->execute_batch(fmt::format("RELEASE {}", name_));
}

}  // namespace tallowby::database
