/*
 * Computes a revision for a session's source, a stamp and length pair that changes when the
 * content does, by two routes. `source_revision` looks only at sizes and modification times.
 * `session_search_revision` hashes one session's rows in a SQLite database, so a write to another
 * session there leaves its revision alone. A `SearchRevisionContext` keeps the connections and
 * results of a series of such calls, and on destruction hands the results to a process-wide cache
 * guarded by one mutex. A later context reuses them if the database's size and time signature
 * still matches.
 */
#include "session_manager/search_revision.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "database/sqlite.hpp"

namespace tallowby::session_manager {

namespace fs = std::filesystem;

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace search_revision_detail {

// Folds several files into one size and time: lengths add up and the newest time wins. Files of 10
// and 5 bytes give 15. The sum sticks at UINT64_MAX instead of wrapping round to a small number.
struct Signature {
  std::uint64_t len = 0;
  std::optional<fs::file_time_type> time;
  void add(std::uint64_t n, std::optional<fs::file_time_type> t) {
    len = n > UINT64_MAX - len ? UINT64_MAX : len + n;
    if (t && (!time || *t > *time)) {
      time = t;
    }
  }
};

}  // namespace search_revision_detail

namespace {

using search_revision_detail::Signature;

// An unreadable time becomes nullopt, which `Signature::add` skips while still counting the
// length.
std::optional<fs::file_time_type> mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? std::nullopt : std::optional(t);
}

Result<Signature> source_signature(const ContentSource& source) {
  Signature sig;
  std::error_code ec;
  if (const auto* db = std::get_if<DatabaseSource>(&source.kind)) {
    const auto len = fs::file_size(db->database, ec);
    if (ec) {
      return fail(AppError::io(db->database.string(), ec));
    }
    sig.add(len, mtime(db->database));
    // In WAL mode, committed rows can sit in the `-wal` file while the main file stays unchanged,
    // so both count. A missing `-wal` is normal and adds nothing.
    auto wal = db->database;
    wal += "-wal";
    const auto wal_len = fs::file_size(wal, ec);
    if (!ec) {
      sig.add(wal_len, mtime(wal));
    }
    return sig;
  }
  const auto& path = std::get<FileSource>(source.kind).path;
  // `symlink_status` does not follow links, so a link to a directory does not enter the directory
  // branch below.
  const auto st = fs::symlink_status(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  const auto t = fs::last_write_time(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  if (fs::is_directory(st)) {
    // The directory's own time moves when entries are added or removed; the loop adds the times
    // and sizes of its direct entries, without descending further.
    sig.add(0, t);
    fs::directory_iterator it(path, ec);
    if (ec) {
      return fail(AppError::io(path.string(), ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        break;
      }
      std::error_code e2;
      const auto n = it->is_regular_file(e2) ? it->file_size(e2) : 0;
      // The extra 1 makes empty files and subdirectories count: files of 10 and 0 bytes give 11 +
      // 1 = 12. A failed `file_size` returns the largest value, which wraps to 0 here, so such an
      // entry contributes only its time.
      sig.add(n + 1, mtime(it->path()));
    }
    return sig;
  }
  const auto len = fs::file_size(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  sig.add(len, t);
  return sig;
}

}  // namespace

Result<SourceRevision> source_revision(const ContentSource& source) {
  auto sig = TRY(source_signature(source));
  // For this provider the source file's sibling `chat_history.jsonl` counts too, so a change to
  // the chat alone still alters the revision. If it is absent, the source file decides by itself.
  if (source.provider_id == "grokbuild") {
    if (const auto* f = std::get_if<FileSource>(&source.kind)) {
      const auto chat = f->path.parent_path() / "chat_history.jsonl";
      std::error_code ec;
      const auto n = fs::file_size(chat, ec);
      if (!ec) {
        sig.add(n, mtime(chat));
      }
    }
  }
  SourceRevision rev;
  rev.len = sig.len > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<std::int64_t>(sig.len);
  if (sig.time) {
    // The file clock's epoch depends on the platform, so the time is converted to system time
    // first. Times before 1970 leave `stamp` at its default, so a stamp set here is never
    // negative.
    const auto sys = std::chrono::file_clock::to_sys(*sig.time);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch());
    if (ns.count() >= 0) {
      rev.stamp = ns.count();
    }
  }
  return rev;
}

}  // namespace tallowby::session_manager

// ---- database revisions

namespace tallowby::session_manager {

namespace {

constexpr std::size_t kRevisionCacheCap = 8;

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace search_revision_detail {

// Revisions of one database, keyed by provider and session id, together with the signature the
// file had before they were computed. A write after that moment makes the next context's signature
// differ, and the record is then dropped.
struct DbRecord {
  std::uint64_t len = 0;
  std::optional<std::filesystem::file_time_type> time;
  std::map<std::pair<std::string, std::string>, SourceRevision> revisions;
};

}  // namespace search_revision_detail

namespace {

using search_revision_detail::DbRecord;

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::filesystem::path, DbRecord>& revision_cache() {  // guarded by cache_mutex()
  static std::map<std::filesystem::path, DbRecord> c;
  return c;
}

// Tables that make up a session's content, or nullptr for an unlisted provider. The names and
// their order go into the digest, so altering a list changes that provider's revisions.
const std::vector<std::string_view>* tables_of(std::string_view provider) {
  static const std::map<std::string_view, std::vector<std::string_view>> tables = {
      {"opencode", {"message", "part", "session_message", "session_part", "session_v2"}},
      {"hermes", {"messages"}},
      {"zcode", {"message", "part"}},
      {"mcode",
       {"local_runtime_message_row_migrations", "local_runtime_message_rows",
        "local_runtime_messages"}},
  };
  auto it = tables.find(provider);
  return it == tables.end() ? nullptr : &it->second;
}

// Incremental SHA-256. `u64` writes the low byte first by shifting, so 258 becomes 2, 1 and six
// zeros whatever the host's byte order.
struct Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Digest() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void bytes(const void* p, std::size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  void byte(std::uint8_t b) { bytes(&b, 1); }
  void u64(std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) {
      le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    bytes(le, 8);
  }
};

AppError revision_error(std::string_view what) {
  return AppError::message(fmt::format("Cannot read session revision: {}", what));
}

}  // namespace

struct SearchRevisionContext::State {
  std::map<std::filesystem::path, std::unique_ptr<database::Connection>> connections;
  std::map<std::filesystem::path, DbRecord> databases;
};

SearchRevisionContext::SearchRevisionContext() : state_(std::make_unique<State>()) {}

SearchRevisionContext::~SearchRevisionContext() {
  std::lock_guard lock(cache_mutex());
  auto& cache = revision_cache();
  // Eviction is all or nothing: 7 cached databases plus 2 from this context exceed 8, so the cache
  // is emptied before the 2 are stored.
  if (cache.size() + state_->databases.size() > kRevisionCacheCap) {
    cache.clear();
  }
  for (auto& [path, record] : state_->databases) {
    cache.insert_or_assign(path, std::move(record));
  }
}

// Looks in the context's record, then in the shared cache, and queries the database only when both
// miss. The signature is taken once per database and context, so a revision already computed is
// returned unchanged for the context's lifetime.
Result<SourceRevision> session_search_revision(SearchRevisionContext& context,
                                               const ContentSource& source) {
  const auto* db = std::get_if<DatabaseSource>(&source.kind);
  if (db == nullptr) {
    return fail(AppError::message("Expected a SQLite session source"));
  }
  auto& st = context.state();
  auto rec_it = st.databases.find(db->database);
  if (rec_it == st.databases.end()) {
    auto sig = source_signature(source);
    if (!sig) {
      return fail(revision_error(os_error_text(sig.error().code)));
    }
    DbRecord record{sig->len, sig->time, {}};
    {
      std::lock_guard lock(cache_mutex());
      // `extract` takes the record out of the shared cache, so a stale one vanishes here and a
      // matching one moves into this context until its destructor puts it back.
      auto node = revision_cache().extract(db->database);
      if (!node.empty() && node.mapped().len == sig->len && node.mapped().time == sig->time) {
        record = std::move(node.mapped());
      }
    }
    rec_it = st.databases.emplace(db->database, std::move(record)).first;
  }
  const auto key = std::pair{source.provider_id, db->session_id};
  if (auto hit = rec_it->second.revisions.find(key); hit != rec_it->second.revisions.end()) {
    return hit->second;
  }
  auto& conn_slot = st.connections[db->database];
  if (!conn_slot) {
    database::OpenOptions opts;
    opts.read_only = true;
    auto conn = database::Connection::open(db->database, opts);
    if (!conn) {
      st.connections.erase(db->database);
      return fail(revision_error(conn.error().display()));
    }
    conn_slot = std::make_unique<database::Connection>(std::move(*conn));
  }
  auto& conn = *conn_slot;
  const auto* tables = tables_of(source.provider_id);
  if (tables == nullptr) {
    return fail(revision_error("Query is not read-only"));
  }
  auto compute = [&]() -> Result<SourceRevision> {
    // One transaction spans all the tables, so the digest describes a single state of the database
    // even if another process writes meanwhile.
    auto tx = TRY(database::Transaction::begin(conn));
    Digest d;
    d.text("session-search-revision-v1");
    d.text(source.provider_id);
    bool any = false;
    for (auto table : *tables) {
      const auto sql = TRY(conn.query_opt_text(
          "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", {table}));
      // The table's name, a presence byte and its CREATE statement are hashed, so a missing table
      // differs from an empty one and a schema change alters the revision.
      d.text(table);
      if (!sql) {
        d.byte(0);
        continue;
      }
      d.byte(1);
      d.text(*sql);
      // `session_v2` holds the session's own row, found by `id`; the other tables refer to it
      // through `session_id`.
      const std::string_view column = table == "session_v2" ? "id" : "session_id";
      // Without a fixed row order, the same rows could hash differently from one run to the next.
      auto stmt = TRY(conn.prepare(fmt::format("SELECT * FROM {} WHERE {} = ?1 ORDER BY rowid",
                                               database::quote_identifier(table), column)));
      TRY_VOID(stmt.bind(1, database::SqlValue(db->session_id)));
      TRY_VOID(stmt.for_each([&](const database::Row& r) {
        // Each row opens with a marker and each value with a type byte, so the integer 1 and the
        // text "1" differ. Text and blobs also carry their length, which keeps "ab", "c" apart
        // from "a", "bc".
        d.byte(2);
        for (int i = 0; i < r.column_count(); ++i) {
          switch (r.type(i)) {
            case database::StorageClass::Null:
              d.byte(0);
              break;
            case database::StorageClass::Integer:
              d.byte(1);
              d.u64(static_cast<std::uint64_t>(r.int64(i)));
              break;
            case database::StorageClass::Real: {
              d.byte(2);
              const double v = r.real(i);
              std::uint64_t bits;
              std::memcpy(&bits, &v, 8);
              d.u64(bits);
              break;
            }
            case database::StorageClass::Text: {
              const auto t = r.text(i);
              d.byte(3);
              d.u64(t.size());
              d.text(t);
              break;
            }
            case database::StorageClass::Blob: {
              const auto v = r.value(i);
              const auto& b = std::get<database::SqlValue::Blob>(v.variant());
              d.byte(4);
              d.u64(b.size());
              d.bytes(b.data(), b.size());
              break;
            }
          }
        }
      }));
      // `session_v2` alone is not enough: at least one other listed table must exist, though it
      // may hold no rows for this session.
      if (table != "session_v2") {
        any = true;
      }
    }
    (void)tx.rollback();
    if (!any) {
      return fail(AppError::message("Query is not read-only"));
    }
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(d.ctx.get(), out, &n);
    std::uint64_t stamp = 0;
    std::uint64_t len = 0;
    // Reads the first 16 digest bytes as two little-endian numbers, `out[0]` and `out[8]` being
    // the lowest bytes. `len` is therefore more hash, not a size, and may turn out negative.
    for (int i = 7; i >= 0; --i) {
      stamp = (stamp << 8) | out[i];
      len = (len << 8) | out[8 + i];
    }
    // The top bit makes the signed stamp negative, so it can't equal one that `source_revision`
    // derived from a file time.
    stamp |= std::uint64_t{1} << 63;
    return SourceRevision{static_cast<std::int64_t>(stamp), static_cast<std::int64_t>(len)};
  };
  auto rev = compute();
  if (!rev) {
    return fail(revision_error(rev.error().display()));
  }
  // Only successes are remembered; after a failure the next call reads the database again.
  rec_it->second.revisions.emplace(key, *rev);
  return rev;
}

}  // namespace tallowby::session_manager
