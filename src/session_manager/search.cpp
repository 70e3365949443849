/*
 * Keeps a full-text index of session messages in an SQLite file and answers content searches from
 * it. A background run takes the session list, drops sources that are gone, lets workers read the
 * changed ones and writes their rows in batches. Those writes go through `acquire_and_run`, which
 * opens the file on demand and runs one operation at a time on the shared connection. A search
 * normally reads through its own connection, then groups the matching rows by session and cuts
 * snippets. Locks are taken in the order `index_lock_`, `slot_mutex_`, and a thread holding either
 * must not call `acquire_and_run`.
 */
#include "session_manager/search.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/file_pipeline.hpp"
#include "core/log.hpp"
#include "database/sqlite.hpp"
#include "session_manager/content.hpp"
#include "session_manager/search_revision.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager {

namespace fs = std::filesystem;
using database::Connection;
using database::SqlValue;

namespace {

// SQLite's primary result codes SQLITE_CORRUPT and SQLITE_NOTADB, the two that `is_damage` takes
// as a reason to throw the index away.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADb = 26;
// A message's row id is its source's id times 2^24 plus its position in the session. Source 3,
// message 5 gives 3 * 16777216 + 5 = 50331653; shifting right by 24 gives back 3, the low 24 bits
// give 5. The joins and the range deletes rest on this, so changing the shift needs a new schema
// version and a new mask in `search_on`.
constexpr int kRowShift = 24;
constexpr std::int64_t kRowsPerSource = std::int64_t{1} << kRowShift;
// Counted in code points, not bytes; what a message holds beyond this can't be found by a search.
constexpr std::size_t kMaxIndexedChars = 20000;
// Limits the rows a query hands on to grouping, so the match counts of a very common term count
// candidates, not all matches.
constexpr std::int64_t kCandidateCap = 20000;
constexpr std::uint32_t kMaxHits = 200;
// How many cancellations are remembered for searches that have not registered yet.
constexpr std::size_t kEarlyCancelCap = 128;
constexpr std::string_view kDisabled = "Session content search is disabled";
constexpr std::string_view kCancelled = "Session content search cancelled";

constexpr std::string_view kDropScript =
    "DROP TABLE IF EXISTS message_short;"
    "DROP TABLE IF EXISTS message_text;"
    "DROP TABLE IF EXISTS indexed_sources;";
// `message_text` serves queries of three characters or more: trigrams can't match anything
// shorter, and being case sensitive costs nothing because `normalized` is already in lower case.
// `text` is stored unindexed for the snippets. `message_short` holds the one- and two-character
// grams; it stores no content, needs `contentless_delete` for its rows to be deletable, and with
// `detail=none` knows only which rows hold a term, which suffices for single-term queries.
constexpr std::string_view kCreateScript =
    "CREATE TABLE IF NOT EXISTS indexed_sources ("
    " id INTEGER PRIMARY KEY,"
    " provider_id TEXT NOT NULL,"
    " source_path TEXT NOT NULL,"
    " modified_ns INTEGER,"
    " len INTEGER NOT NULL,"
    " UNIQUE (provider_id, source_path));"
    "CREATE VIRTUAL TABLE IF NOT EXISTS message_text USING fts5("
    "text UNINDEXED, normalized, tokenize = 'trigram case_sensitive 1');"
    "CREATE VIRTUAL TABLE IF NOT EXISTS message_short USING fts5("
    "grams, content='', contentless_delete=1, detail=none, tokenize='ascii');";

constexpr std::string_view kFindSource =
    "SELECT id FROM indexed_sources WHERE provider_id = ?1 AND source_path = ?2";
constexpr std::string_view kStoredRevision =
    "SELECT modified_ns, len FROM indexed_sources WHERE provider_id = ?1 AND source_path = ?2";

AppError message(std::string t) { return AppError::message(std::move(t)); }

// The low byte of an extended SQLite code is its primary code: 267 (a corrupt virtual table) &
// 0xff = 11, so the extended variants count as damage too.
bool is_damage(const Connection& c) {
  const int code = c.last_error_code() & 0xff;
  return code == kSqliteCorrupt || code == kSqliteNotADb;
}

// Created once, on first use, and independent of the process's own locale. It stays null when the
// system has no "C.UTF-8"; `lower_char` then lowers ASCII letters only.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Gives exactly one code point for one code point. `make_snippet` relies on that to use positions
// in the lowered text as positions in the original.
char32_t lower_char(char32_t c) {
  if (c < 0x80) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  if (auto loc = utf8_locale()) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  }
  return c;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto ch = decode_utf8(s, i);
    out.push_back(ch.code_point);
    // Moves on by at least one byte, so a sequence reported with length 0 can't stall the loop.
    i += std::max<std::size_t>(1, ch.len);
  }
  return out;
}

// Removes the database with its write-ahead log and shared-memory file; a log left behind would
// not belong to the next database of that name. A file that doesn't exist is no error.
Status remove_index_files(const fs::path& path) {
  Status first;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto p = path;
    p += suffix;
    std::error_code ec;
    fs::remove(p, ec);
    // Keeps the first error but still tries the remaining files.
    if (ec && first) {
      first = fail(AppError::io(p.string(), ec));
    }
  }
  return first;
}

// Opens the index and brings it to the current schema. There is no migration: an index of another
// version loses its tables and is filled again by the next synchronisation.
Result<Connection> ensure_session_index_schema(const fs::path& path) {
  // The index copies conversation text: it is private to the user, like the main database.
  if (const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  auto conn = TRY(Connection::open(path));
  TRY_VOID(conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  const auto version = TRY(conn.query_i64("PRAGMA user_version"));
  // A new file reports version 0, for which the drops find nothing to do.
  if (version != kIndexSchemaVersion) {
    TRY_VOID(conn.execute_batch(kDropScript));
  }
  TRY_VOID(conn.execute_batch(kCreateScript));
  // Written last, so that an upgrade cut short before this point is still seen as the old version
  // and starts over at the next open.
  TRY_VOID(conn.execute_batch(fmt::format("PRAGMA user_version = {}", kIndexSchemaVersion)));
  return conn;
}

// Deletes by row id range, since neither full-text table has a source column: source 2 owns
// 33554432 up to, but not including, 50331648. The caller supplies the transaction that keeps both
// tables in step.
Status delete_source_rows(Connection& c, std::int64_t id) {
  const std::int64_t lo = id * kRowsPerSource;
  TRY(c.execute("DELETE FROM message_short WHERE rowid >= ?1 AND rowid < ?2",
                {lo, lo + kRowsPerSource}));
  TRY(c.execute("DELETE FROM message_text WHERE rowid >= ?1 AND rowid < ?2",
                {lo, lo + kRowsPerSource}));
  return {};
}

// Removes a source with its message rows in one transaction; a source the index doesn't know is no
// error. The rows must go along with the entry, because SQLite may hand a freed id to a new
// source, which would then inherit them.
Status delete_indexed_source(Connection& c, std::string_view provider, std::string_view source) {
  auto tx = TRY(database::Transaction::begin(c));
  const auto id = TRY(c.query_row_optional(kFindSource, {provider, source},
                                           [](const database::Row& r) { return r.get_i64(0); }));
  if (id) {
    TRY_VOID(delete_source_rows(c, *id));
    TRY(c.execute("DELETE FROM indexed_sources WHERE id = ?1", {*id}));
  }
  return tx.commit();
}

// Copies the write-ahead log into the database and cuts the log to zero bytes, so it doesn't stay
// at the size a large synchronisation gave it.
Status checkpoint(Connection& c) { return c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); }

// The full-text tables' merging: deferred, they only merge when a level holds 256 segments
// (their limit is 2,000), which spares a build from nothing most of its merge work; otherwise
// the library's defaults (a level merges at 4 segments, at the latest at 16).
Status set_merging(Connection& c, bool deferred) {
  // FTS5 stores these settings in the index itself, so they outlast the connection and have to be
  // set back explicitly.
  for (std::string_view table : {"message_text", "message_short"}) {
    TRY(c.execute(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('automerge', ?1)", table),
                  {std::int64_t{deferred ? 0 : 4}}));
    TRY(c.execute(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('crisismerge', ?1)", table),
                  {std::int64_t{deferred ? 256 : 16}}));
  }
  return {};
}

// Looks in FTS5's configuration table for the setting a deferred build left behind. Asking one
// table is enough, as `set_merging` sets both.
Result<bool> merging_deferred(Connection& c) {
  return TRY(c.query_i64("SELECT count(*) FROM message_text_config WHERE k = 'automerge' AND v = 0")) > 0;
}

// One message's contribution to the index: its row id within the source, its text, the text
// in lower case and the grams of that (the work of a row, done before the writer takes it).
struct IndexedRow {
  // The message's position in the whole session, so the values have gaps where messages were
  // skipped.
  std::int64_t index = 0;
  std::string text;
  std::string lowered;
  std::string grams;
};

std::vector<IndexedRow> indexed_rows(const std::vector<SessionMessage>& messages);

// The source's rows replace what the index held of it (inside the caller's transaction).
Status write_indexed_source(Connection& c, std::string_view provider, std::string_view path,
                            const SourceRevision& rev, const std::vector<IndexedRow>& rows) {
  auto id = TRY(c.query_row_optional(kFindSource, {provider, path},
                                     [](const database::Row& r) { return r.get_i64(0); }));
  // A known source keeps its id, so its new messages take the same row ids as the old ones; the
  // old rows have to be deleted before the inserts.
  if (id) {
    TRY_VOID(delete_source_rows(c, *id));
    TRY(c.execute("UPDATE indexed_sources SET modified_ns = ?1, len = ?2 WHERE id = ?3",
                  {SqlValue(rev.stamp), rev.len, *id}));
  } else {
    TRY(c.execute(
        "INSERT INTO indexed_sources (provider_id, source_path, modified_ns, len) "
        "VALUES (?1, ?2, ?3, ?4)",
        {provider, path, SqlValue(rev.stamp), rev.len}));
    id = c.last_insert_rowid();
  }
  for (const IndexedRow& row : rows) {
    const std::int64_t rowid = *id * kRowsPerSource + row.index;
    // Both tables get the same row id: `message_short` can only answer with that id, and the text
    // is then fetched from `message_text`.
    TRY(c.execute("INSERT INTO message_text (rowid, text, normalized) VALUES (?1, ?2, ?3)",
                  {rowid, row.text, row.lowered}));
    TRY(c.execute("INSERT INTO message_short (rowid, grams) VALUES (?1, ?2)", {rowid, row.grams}));
  }
  return {};
}

// Must write a code point just as `text_grams` does, or short queries would look for terms that
// the index doesn't contain.
std::string hex(char32_t c) { return fmt::format("{:x}", static_cast<std::uint32_t>(c)); }

// The text a message contributes to the index: its text blocks, or its content.
std::string indexed_text(const SessionMessage& m) {
  std::string text;
  if (m.blocks.empty()) {
    text = m.content;
  } else {
    bool first = true;
    // Blocks of other kinds are passed over; a message made up only of those gives an empty text
    // and gets no row.
    for (const auto& b : m.blocks) {
      if (const auto* t = std::get_if<TextBlock>(&b)) {
        text += first ? "" : "\n";
        text += t->text;
        first = false;
      }
    }
  }
  const auto trimmed = trim_white_space(text);
  std::size_t i = 0;
  std::size_t chars = 0;
  // Steps over whole UTF-8 sequences, so the cut at the limit never falls inside a character.
  while (i < trimmed.size() && chars < kMaxIndexedChars) {
    i += std::max<std::size_t>(1, utf8_sequence_len(trimmed, i));
    ++chars;
  }
  return std::string(trimmed.substr(0, i));
}

// " AND s.provider_id IN (?first, ...)" for a provider list, nothing for all providers.
std::string provider_filter(std::size_t count, bool filtered, int first) {
  // Two providers with `first` 3 give "AND s.provider_id IN (?3,?4)". A filter without any
  // provider never gets here, because `search_on` answers that case itself.
  if (!filtered) {
    return {};
  }
  std::string filter = "AND s.provider_id IN (";
  for (std::size_t i = 0; i < count; ++i) {
    filter += fmt::format("{}?{}", i ? "," : "", i + first);
  }
  filter += ")";
  return filter;
}

// One- and two-character queries: the newest matching messages first, up to the candidate cap.
Result<std::vector<std::int64_t>> newest_short_candidates(Connection& conn, const std::string& term,
                                                          const std::vector<std::string>& providers,
                                                          bool filtered,
                                                          const std::function<bool()>& cancelled) {
  // The order is that of the row ids: sources with higher ids first, and within a source its later
  // messages first. The cap can be applied in SQL because no ranking is needed.
  const auto sql = fmt::format(
      "SELECT m.rowid FROM message_short m JOIN indexed_sources s ON s.id = (m.rowid >> {0}) "
      "WHERE message_short MATCH ?1 {1} ORDER BY m.rowid DESC LIMIT ?2",
      kRowShift, provider_filter(providers.size(), filtered, 3));
  // The order must follow the placeholders: ?1 the term, ?2 the cap, the providers from ?3 on.
  std::vector<SqlValue> params{SqlValue(term), SqlValue(kCandidateCap)};
  for (const auto& p : providers) {
    params.emplace_back(p);
  }
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY_VOID(stmt->bind_all(params));
  std::vector<std::int64_t> rows;
  while (TRY(stmt->step())) {
    // Asked at each row, so a cancelled search over many matches ends without reading the rest.
    if (cancelled()) {
      return fail(message(std::string(kCancelled)));
    }
    rows.push_back(stmt->row().int64(0));
  }
  return rows;
}

// Longer queries: the best-ranked matching messages (the FTS5 rank, ascending; equal ranks in
// row order, as SQLite's stable sort gives them), up to the candidate cap. Ordering by rank in
// SQL sorts every match (spilling to temporary files once they outgrow the page cache) before
// the cap applies; here the matches stream in row order and only the best few stay in a
// bounded heap.
Result<std::vector<std::int64_t>> best_ranked_candidates(Connection& conn, const std::string& term,
                                                         const std::vector<std::string>& providers,
                                                         bool filtered,
                                                         const std::function<bool()>& cancelled) {
  struct Ranked {
    double rank;
    std::uint64_t seq;
    std::int64_t rowid;
    // FTS5 gives better matches the smaller rank, so "less" means better here. `seq` is the
    // arrival order and settles equal ranks in favour of the lower row id.
    bool operator<(const Ranked& o) const { return rank != o.rank ? rank < o.rank : seq < o.seq; }
  };
  // A max-heap of the best candidates so far: its top is the worst one kept.
  std::vector<Ranked> best;
  const auto cap = static_cast<std::size_t>(kCandidateCap);
  best.reserve(cap);
  // Reading in row id order is what makes `seq` follow the row ids.
  const auto sql = fmt::format(
      "SELECT m.rowid, m.rank FROM message_text m JOIN indexed_sources s "
      "ON s.id = (m.rowid >> {0}) WHERE message_text MATCH ?1 {1} ORDER BY m.rowid",
      kRowShift, provider_filter(providers.size(), filtered, 2));
  std::vector<SqlValue> params{SqlValue(term)};
  for (const auto& p : providers) {
    params.emplace_back(p);
  }
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY_VOID(stmt->bind_all(params));
  std::uint64_t seq = 0;
  while (TRY(stmt->step())) {
    if (cancelled()) {
      return fail(message(std::string(kCancelled)));
    }
    const Ranked r{stmt->row().real(1), seq++, stmt->row().int64(0)};
    if (best.size() < cap) {
      best.push_back(r);
      std::push_heap(best.begin(), best.end());
    } else if (r < best.front()) {
      // `pop_heap` moves the worst kept candidate to the back, where the better newcomer
      // overwrites it and is sifted in. The heap therefore never exceeds the cap, and each row
      // costs logarithmic time at most.
      std::pop_heap(best.begin(), best.end());
      best.back() = r;
      std::push_heap(best.begin(), best.end());
    }
  }
  // Sorting the heap leaves the best rank first, the order in which `search_on` forms its groups.
  std::sort_heap(best.begin(), best.end());
  std::vector<std::int64_t> rows;
  rows.reserve(best.size());
  for (const auto& r : best) {
    rows.push_back(r.rowid);
  }
  return rows;
}

}  // namespace

json::Value to_json(const SessionIndexStatus& s) {
  json::Value v = json::Value::object();
  v["running"] = s.running;
  v["processed"] = s.processed;
  v["total"] = s.total;
  return v;
}

json::Value to_json(const SessionContentSearchResult& r) {
  json::Value hits = json::Value::array();
  for (const auto& h : r.hits) {
    json::Value snippets = json::Value::array();
    for (const auto& s : h.snippets) {
      json::Value hl = json::Value::array();
      for (const auto& x : s.highlights) {
        // `start` and `end` count UTF-16 units within the snippet's text, as `make_snippet`
        // measured them, not bytes.
        hl.push_back(json::Value{{"start", x.start}, {"end", x.end}});
      }
      json::Value sn = json::Value::object();
      sn["messageIndex"] = s.message_index;
      sn["text"] = s.text;
      sn["highlights"] = std::move(hl);
      snippets.push_back(std::move(sn));
    }
    json::Value hit = json::Value::object();
    hit["providerId"] = h.provider_id;
    hit["sourcePath"] = h.source_path;
    hit["snippets"] = std::move(snippets);
    hit["matchCount"] = h.match_count;
    hits.push_back(std::move(hit));
  }
  json::Value v = json::Value::object();
  v["hits"] = std::move(hits);
  v["status"] = to_json(r.status);
  v["index"] = std::string(r.index);
  return v;
}

// The index and the query both pass through here; a change to the lowering needs a rebuilt index,
// or stored rows and queries no longer agree.
std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode(text)) {
    append_utf8(out, lower_char(c));
  }
  return out;
}

// Writes every distinct single character and adjacent pair as one ASCII word: "ab" gives "u61
// b61z62 u62 ". Hex digits behind a letter keep spaces, punctuation and non-ASCII characters from
// being split or dropped by the `ascii` tokeniser, and "z", being no hex digit, separates the two
// halves of a pair.
std::string text_grams(std::string_view lowered) {
  // Grams as integers (first code point high, second + 1 low, 0 for a unigram): sorting and
  // de-duplicating those is far cheaper than a set of texts on long messages.
  const auto chars = decode(lowered);
  std::vector<std::uint64_t> keys;
  keys.reserve(chars.size() * 2);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    keys.push_back(std::uint64_t{chars[i]} << 32);
    if (i + 1 < chars.size()) {
      // The added 1 keeps a pair whose second code point is 0 apart from the unigram key; it is
      // taken off again when the gram is written.
      keys.push_back((std::uint64_t{chars[i]} << 32) | (std::uint64_t{chars[i + 1]} + 1));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string out;
  out.reserve(keys.size() * 8);
  for (auto k : keys) {
    const auto first = static_cast<std::uint32_t>(k >> 32);
    const auto second = static_cast<std::uint32_t>(k & 0xFFFFFFFFu);
    if (second == 0) {
      fmt::format_to(std::back_inserter(out), "u{:x} ", first);
    } else {
      fmt::format_to(std::back_inserter(out), "b{:x}z{:x} ", first, second - 1);
    }
  }
  return out;
}

// Cuts a one-line excerpt around the first match and marks the matches inside it. It works on code
// points and converts to UTF-16 offsets only while emitting, since folding white space and adding
// ellipses shift the positions.
SessionContentSnippet make_snippet(std::string_view text, std::string_view query) {
  SessionContentSnippet out;
  const auto chars = decode(text);
  const auto q = decode(query);
  // Lower-case forms map one to one here, so text positions and lowered positions agree.
  std::vector<char32_t> lt(chars.size());
  std::transform(chars.begin(), chars.end(), lt.begin(), lower_char);
  std::vector<char32_t> lq(q.size());
  std::transform(q.begin(), q.end(), lq.begin(), lower_char);
  std::vector<bool> marked(chars.size(), false);
  std::optional<std::pair<std::size_t, std::size_t>> first;
  // An empty query would match at every position without ever moving on.
  if (!lq.empty()) {
    std::size_t i = 0;
    while (i + lq.size() <= lt.size()) {
      if (std::equal(lq.begin(), lq.end(), lt.begin() + static_cast<std::ptrdiff_t>(i))) {
        if (!first) {
          first = {i, i + lq.size()};
        }
        std::fill(marked.begin() + static_cast<std::ptrdiff_t>(i),
                  marked.begin() + static_cast<std::ptrdiff_t>(i + lq.size()), true);
        // Continues behind the match, so matches don't overlap: "aa" in "aaaa" is found at 0 and
        // 2, and `emit` joins the two into one highlight.
        i += lq.size();
      } else {
        ++i;
      }
    }
  }
  // Without a match the excerpt is the first 120 characters. With one it runs from 30 characters
  // before the match to 90 after it: a match at 50 to 55 gives 20 to 145, clipped to the text's
  // end.
  std::size_t from = 0;
  std::size_t to = 120;
  if (first) {
    from = first->first > 30 ? first->first - 30 : 0;
    to = first->second + 90;
  }
  to = std::min(to, chars.size());
  std::uint32_t pos = 0;
  auto emit = [&](char32_t c, bool mark) {
    // Code points above U+FFFF take two UTF-16 units, so a highlighted emoji at position 4 spans 4
    // to 6.
    const std::uint32_t units = c > 0xFFFF ? 2 : 1;
    if (mark) {
      // A marked character directly behind the last highlight extends it, which yields one range
      // per run instead of one per character.
      if (!out.highlights.empty() && out.highlights.back().end == pos) {
        out.highlights.back().end += units;
      } else {
        out.highlights.push_back({pos, pos + units});
      }
    }
    append_utf8(out.text, c);
    pos += units;
  };
  if (from > 0) {
    // Goes through `emit` so that the ellipsis counts as one unit and the highlights behind it
    // stay aligned.
    emit(U'…', false);
  }
  bool emitted = false;
  std::size_t i = from;
  while (i < to) {
    if (is_white_space(chars[i])) {
      // A run of white space becomes one space, marked when any part of it was, so a match
      // reaching across a line break keeps an unbroken highlight.
      bool run_marked = false;
      std::size_t j = i;
      while (j < to && is_white_space(chars[j])) {
        run_marked = run_marked || marked[j];
        ++j;
      }
      // White space at either end of the window is dropped: nothing was emitted before it, or
      // nothing follows it.
      if (emitted && j < to) {
        emit(U' ', run_marked);
      }
      i = j;
      continue;
    }
    emit(chars[i], marked[i]);
    emitted = true;
    ++i;
  }
  if (to < chars.size()) {
    emit(U'…', false);
  }
  return out;
}

// Opens nothing; the database is created by the first operation that needs it.
SessionIndex::SessionIndex(SearchEnv env, SessionRegistry& registry)
    : env_(std::move(env)), registry_(registry) {}

// The synchronisation thread works on this object, so it has to end before the members go.
SessionIndex::~SessionIndex() { wait_idle(); }

fs::path SessionIndex::db_path() const { return env_.app_dir / "session-index.db"; }

SessionIndexStatus SessionIndex::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Sends the event after releasing the lock, so a listener may call `status` from it.
void SessionIndex::publish(SessionIndexStatus s) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = s;
  }
  if (env_.emit) {
    env_.emit("session-index-status", to_json(s));
  }
}

// Runs `op` on the shared connection, opening the index first if need be. `op` runs with
// `slot_mutex_` held, so operations follow one another, and calling this method from inside `op`
// would deadlock.
Status SessionIndex::acquire_and_run(const Operation& op) {
  const auto path = db_path();
  std::shared_lock read(index_lock_);
  std::unique_lock<std::shared_mutex> write;
  std::unique_lock slot(slot_mutex_);
  if (!slot_) {
    // Opening may delete and recreate the files, which needs the index lock exclusively. A shared
    // lock can't be upgraded, so both locks are released and taken again in the same order.
    slot.unlock();
    read.unlock();
    write = std::unique_lock(index_lock_);
    slot.lock();
  }
  // Asked only now, with the locks held, because the wait for them can be long. This error stays
  // unwrapped, as the search compares its text with `kDisabled`.
  if (!env_.enabled()) {
    return fail(message(std::string(kDisabled)));
  }
  // Asked again because another thread may have opened the index while no lock was held.
  if (!slot_) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    auto conn = ensure_session_index_schema(path);
    if (!conn) {
      const auto text = fmt::format("Failed to open session index: {}", conn.error().display());
      TLOG_WARN(kSearchLogTarget, "会话正文索引无法打开，重建: {}", text);
      // The index holds nothing that can't be read from the sessions again, so one that won't open
      // is deleted and recreated, once; a second failure goes to the caller.
      TRY_VOID(remove_index_files(path));
      conn = ensure_session_index_schema(path);
      if (!conn) {
        return fail(
            message(fmt::format("Failed to open session index: {}", conn.error().display())));
      }
    }
    slot_ = std::make_shared<Connection>(std::move(*conn));
  }
  // A reference of its own keeps the connection alive for the damage check, even if another thread
  // empties the slot after the unlock.
  auto used = slot_;
  auto st = op(*used);
  // The locks must be gone before `discard_corrupt`, which takes the index lock exclusively.
  slot.unlock();
  if (write.owns_lock()) {
    write.unlock();
  }
  if (read.owns_lock()) {
    read.unlock();
  }
  if (!st) {
    if (is_damage(*used)) {
      discard_corrupt(used);
    }
    return fail(message(fmt::format("Session index error: {}", st.error().display())));
  }
  return {};
}

void SessionIndex::discard_corrupt(const std::shared_ptr<Connection>& failed) {
  std::unique_lock write(index_lock_);
  std::lock_guard slot(slot_mutex_);
  // Several callers may report the same damaged connection. Only the one that still finds it in
  // the slot deletes the files; otherwise a newly built index would be lost.
  if (slot_ != failed || !slot_) {
    return;
  }
  // With the slot empty, the next `acquire_and_run` creates a new index.
  slot_.reset();
  if (auto st = remove_index_files(db_path()); !st) {
    TLOG_WARN(kSearchLogTarget, "清理损坏的会话正文索引失败: {}", st.error().display());
  }
}

void SessionIndex::remove_session_from_index(std::string_view provider_id,
                                             std::string_view source_path) {
  if (!env_.enabled()) {
    return;
  }
  // A failure is only logged: a stale entry is cleared by a later synchronisation, once the tool's
  // sessions were listed completely.
  auto st = acquire_and_run(
      [&](Connection& c) { return delete_indexed_source(c, provider_id, source_path); });
  if (!st) {
    TLOG_WARN(kSearchLogTarget, "移除会话正文索引失败: {}", st.error().display());
  }
}

Status SessionIndex::reset_session_index() {
  {
    std::lock_guard lock(requests_mutex_);
    // Running searches hold the index lock shared; cancelling them lets the exclusive lock below
    // come sooner. `requests_mutex_` is released first, because an ending search needs it to
    // deregister.
    for (auto& [id, token] : active_) {
      token->store(true);
    }
  }
  std::unique_lock write(index_lock_);
  std::lock_guard slot(slot_mutex_);
  slot_.reset();
  auto st = remove_index_files(db_path());
  {
    std::lock_guard lock(status_mutex_);
    status_ = {};
  }
  return st;
}

// Starts the run loop and returns at once. While a loop is active, a call only asks it for another
// round, so at most one loop works at a time.
SessionIndexStatus SessionIndex::start_session_index_sync() {
  if (!env_.enabled()) {
    return status();
  }
  if (running_.exchange(true)) {
    rerun_.store(true);
    return status();
  }
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) {
    thread_.join();  // the previous run loop has cleared its flag and is leaving
  }
  try {
    thread_ = std::thread([this] { run_loop(); });
  } catch (const std::system_error& e) {
    // Without this the flag would stay set and every later call would merely request a rerun from
    // a loop that doesn't exist.
    running_.store(false);
    TLOG_WARN(kSearchLogTarget, "会话正文索引同步线程无法启动: {}", e.what());
  }
  return status();
}

// Returns when the loop has ended, including any rounds requested meanwhile. The loop itself never
// takes `thread_mutex_`, so holding it during the join is no deadlock.
void SessionIndex::wait_idle() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SessionIndex::run_loop() {
  for (;;) {
    // Cleared before the work, so a request arriving during the run is still seen after it.
    rerun_.store(false);
    try {
      run_once();
    } catch (const std::exception& e) {
      TLOG_ERROR(kSearchLogTarget, "会话正文索引同步失败: {}", e.what());
    }
    if (rerun_.load()) {
      continue;
    }
    // A request may arrive between the check above and this line: it finds the loop running, sets
    // `rerun_` and leaves. Hence the second look. The exchange claims the loop again, unless
    // another caller has already started a new one.
    running_.store(false);
    if (!rerun_.load() || running_.exchange(true)) {
      return;
    }
  }
}

namespace {

std::vector<IndexedRow> indexed_rows(const std::vector<SessionMessage>& messages) {
  std::vector<IndexedRow> rows;
  // A position of 2^24 or more would run into the row ids of the next source.
  const std::size_t n = std::min<std::size_t>(messages.size(), kRowsPerSource);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& m = messages[i];
    // Only what the user and the assistant wrote is indexed; tool output and injected messages
    // would drown the matches.
    if ((m.role != "user" && m.role != "assistant") || m.injected) {
      continue;
    }
    auto text = indexed_text(m);
    if (!text.empty()) {
      IndexedRow row{static_cast<std::int64_t>(i), std::move(text), {}, {}};
      row.lowered = lower_text(row.text);
      row.grams = text_grams(row.lowered);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace

// One synchronisation: list the sources, choose the merge mode, delete what is gone, index what is
// new or changed, tidy up. A step that fails leaves the later ones to run, and what was missed is
// picked up by a later run.
void SessionIndex::run_once() {
  auto listing = registry_.cached_session_list();
  std::vector<std::pair<std::string, std::string>> sources;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& s : listing.sessions) {
    if (!s.source_path) {
      continue;
    }
    auto key = std::pair{s.provider_id, *s.source_path};
    // Serves twice: it keeps a source listed twice from being indexed twice, and tells below which
    // stored sources still exist.
    if (seen.insert(key).second) {
      sources.push_back(std::move(key));
    }
  }
  SessionIndexStatus st{true, 0, sources.size()};
  publish(st);

  bool fresh = false;
  (void)acquire_and_run([&](Connection& c) -> Status {
    fresh = TRY(c.query_i64("SELECT NOT EXISTS(SELECT 1 FROM indexed_sources)")) != 0;
    return {};
  });
  // A build from nothing leaves its segments to the optimise step at its end instead of merging
  // them level by level as it writes; every other run (also one after a build that was cut
  // short) merges as usual.
  (void)acquire_and_run([&](Connection& c) -> Status {
    if (fresh || TRY(merging_deferred(c))) {
      TRY_VOID(set_merging(c, fresh));
    }
    return {};
  });

  // Collected first and deleted afterwards, because a delete goes through `acquire_and_run` and
  // can't be called from within this operation.
  std::vector<std::pair<std::string, std::string>> stored;
  auto read_stored = acquire_and_run([&](Connection& c) -> Status {
    auto stmt = TRY(c.prepare_cached("SELECT provider_id, source_path FROM indexed_sources"));
    return stmt->for_each([&](const database::Row& r) {
      auto p = r.get_text(0);
      auto s = r.get_text(1);
      if (p && s) {
        stored.emplace_back(std::move(*p), std::move(*s));
      }
    });
  });
  if (!read_stored) {
    TLOG_WARN(kSearchLogTarget, "清理会话正文索引失败: {}", read_stored.error().display());
  }
  for (const auto& row : stored) {
    // A source missing from an incomplete scan may merely have been unreadable, so only providers
    // that were listed completely lose entries.
    if (!listing.complete_providers.contains(row.first) || seen.contains(row)) {
      continue;
    }
    auto removed = acquire_and_run(
        [&](Connection& c) { return delete_indexed_source(c, row.first, row.second); });
    if (!removed) {
      TLOG_WARN(kSearchLogTarget, "清理会话正文索引失败: {}", removed.error().display());
      break;
    }
  }

  // What the index holds of every source, read once: the workers compare revisions without
  // the shared connection, which the writer holds for its transactions.
  std::map<std::pair<std::string, std::string>, SourceRevision> stored_revisions;
  (void)acquire_and_run([&](Connection& c) -> Status {
    auto stmt = TRY(c.prepare("SELECT provider_id, source_path, modified_ns, len FROM indexed_sources"));
    return stmt.for_each([&](const database::Row& r) -> Status {
      stored_revisions.emplace(std::pair{TRY(r.get_text(0)), TRY(r.get_text(1))},
                               SourceRevision{TRY(r.get_opt_i64(2)), TRY(r.get_i64(3))});
      return {};
    });
  });

  // A source as a worker left it: nothing to write (unchanged, unreadable, or the feature
  // turned off), or its revision and rows.
  struct PreparedSource {
    bool stop = false;  // the feature was turned off: this source and the rest are not counted
    bool write = false;
    SourceRevision rev;
    std::vector<IndexedRow> rows;
  };
  std::mutex revisions_mutex;  // guards `revisions` (the database sources' shared context)
  SearchRevisionContext revisions;
  std::atomic<bool> stopped{false};
  // Runs on the pipeline's workers and leaves the shared connection alone. A source that can't be
  // resolved or read comes back with nothing to write: it keeps its old rows and still counts as
  // processed.
  auto prepare = [&](std::size_t i) {
    PreparedSource out;
    // Once one worker finds the feature off, `stopped` holds for the rest of the run, even if it
    // is turned on again meanwhile.
    if (stopped.load() || !env_.enabled()) {
      stopped = true;
      out.stop = true;
      return out;
    }
    const auto& [provider, path] = sources[i];
    auto source = resolve_content_source(registry_, provider, path);
    if (!source) {
      return out;
    }
    Result<SourceRevision> rev = fail(message("no revision"));
    if (std::holds_alternative<DatabaseSource>(source->kind)) {
      std::lock_guard lock(revisions_mutex);
      rev = session_search_revision(revisions, *source);
    } else {
      rev = source_revision(*source);
    }
    if (!rev) {
      return out;
    }
    // An equal revision spares loading the session, by far the larger part of the work for an
    // unchanged one.
    if (auto old = stored_revisions.find(sources[i]);
        old != stored_revisions.end() && old->second == *rev) {
      return out;
    }
    auto messages = registry_.load_resolved(provider, path);
    if (!messages) {
      TLOG_WARN(kSearchLogTarget, "读取会话正文索引源失败: {}", messages.error().display());
      return out;
    }
    out.rev = *rev;
    out.rows = indexed_rows(*messages);
    out.write = true;
    return out;
  };

  std::uint64_t indexed = 0;
  bool stop = false;
  // The sources of one batch in one transaction. A savepoint per source would make both
  // full-text tables flush their pending terms into a new segment at every source, and the
  // merges of those small segments cost more than the inserts; so when the batch fails, it is
  // rolled back and each of its sources is written again in a transaction of its own, and only
  // a source that fails alone keeps its previous rows.
  auto write = [&](std::size_t first, std::vector<PreparedSource>& batch) {
    std::vector<std::size_t> to_write;
    std::size_t counted = 0;  // sources of the batch before the feature was turned off
    for (std::size_t k = 0; k < batch.size() && !stop; ++k) {
      if (batch[k].stop) {
        stop = true;
        break;
      }
      ++counted;
      if (batch[k].write) {
        to_write.push_back(k);
      }
    }
    std::vector<bool> ok(batch.size(), false);
    auto write_sources = [&](const std::vector<std::size_t>& ks) {
      return acquire_and_run([&](Connection& c) -> Status {
        auto tx = TRY(database::Transaction::begin(c));
        for (std::size_t k : ks) {
          const auto& [provider, path] = sources[first + k];
          TRY_VOID(write_indexed_source(c, provider, path, batch[k].rev, batch[k].rows));
        }
        return tx.commit();
      });
    };
    // A batch with one source goes straight to the other branch, where a failure is logged and not
    // tried a second time.
    if (to_write.size() > 1 && write_sources(to_write)) {
      for (std::size_t k : to_write) {
        ok[k] = true;
      }
    } else {
      for (std::size_t k : to_write) {
        auto written = write_sources({k});
        if (!written) {
          TLOG_WARN(kSearchLogTarget, "写入会话正文索引失败: {}", written.error().display());
        }
        ok[k] = static_cast<bool>(written);
      }
    }
    for (std::size_t k = 0; k < counted; ++k) {
      if (ok[k]) {
        ++indexed;
      }
      ++st.processed;
      // An event for every 25th source keeps thousands of sessions from flooding the listener; the
      // final state is published at the end of the run.
      if (st.processed % 25 == 0) {
        publish(st);
      }
    }
  };
  // A source weighs as much as it has rows, so a few long sessions fill a batch as well as many
  // short ones, while unchanged sources weigh nothing.
  core::run_file_pipeline<PreparedSource>(
      sources.size(), core::FilePipelineOptions{.window = 256, .batch_weight = 5000}, prepare,
      [](std::size_t) { return PreparedSource{}; },
      [](const PreparedSource& p) { return p.rows.size(); }, write);

  auto tidy = acquire_and_run([&](Connection& c) -> Status {
    // Goes back to normal merging before the optimise step. If the run ends before this,
    // `merging_deferred` finds the setting next time.
    if (fresh) {
      TRY_VOID(set_merging(c, false));
    }
    // `optimize` merges each table's segments into one, and VACUUM then returns the freed pages to
    // the file system. Under 50 sources that isn't worth rewriting the file. VACUUM can't run
    // inside a transaction, so none is opened here.
    if (fresh && indexed >= 50) {
      TRY(c.execute("INSERT INTO message_text (message_text) VALUES ('optimize')"));
      TRY(c.execute("INSERT INTO message_short (message_short) VALUES ('optimize')"));
      TRY_VOID(c.execute_batch("VACUUM;"));
    }
    return checkpoint(c);
  });
  if (!tidy) {
    TLOG_WARN(kSearchLogTarget, "整理会话正文索引失败: {}", tidy.error().display());
  }
  st.running = false;
  publish(st);
}

// Gives a search its cancel token. Cancelling and starting may arrive in either order, so an id
// cancelled beforehand gets a token that is already set.
SearchRequest SessionIndex::register_search_request(const std::string& id) {
  auto token = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(requests_mutex_);
  if (auto it = std::find(early_.begin(), early_.end(), id); it != early_.end()) {
    early_.erase(it);
    token->store(true);
  }
  auto [it, inserted] = active_.try_emplace(id, token);
  if (!inserted) {
    // An id in use again means that a newer search replaces the older one, which is cancelled.
    it->second->store(true);
    it->second = token;
  }
  return {id, token};
}

void SessionIndex::cancel_search_request(const std::string& id) {
  std::lock_guard lock(requests_mutex_);
  if (auto it = active_.find(id); it != active_.end()) {
    it->second->store(true);
    return;
  }
  if (std::find(early_.begin(), early_.end(), id) != early_.end()) {
    return;
  }
  // Drops the oldest remembered id, so cancellations for searches that never register can't pile
  // up.
  if (early_.size() >= kEarlyCancelCap) {
    early_.pop_front();
  }
  early_.push_back(id);
}

void SessionIndex::release_search_request(const SearchRequest& request) {
  std::lock_guard lock(requests_mutex_);
  // The token is compared as well, since a replaced search must not remove the entry of its
  // successor under the same id.
  if (auto it = active_.find(request.id); it != active_.end() && it->second == request.token) {
    active_.erase(it);
  }
}

// Finds candidate rows, groups them by source and cuts up to three snippets for each hit. The
// query must contain more than white space, because the short branch reads its first character
// unasked.
Result<SessionContentSearchResult> SessionIndex::search_on(
    Connection& conn, std::string_view query, const std::optional<std::vector<std::string>>& ids,
    std::uint32_t limit, const CancelToken& token, SessionIndexStatus status) {
  SessionContentSearchResult result{{}, status};
  const auto cancelled = [&] { return token->load(); };
  limit = std::min(limit, kMaxHits);
  std::vector<std::string> providers;
  if (ids) {
    for (const auto& id : *ids) {
      // Each id becomes a bound parameter, so repeats are dropped.
      if (std::find(providers.begin(), providers.end(), id) == providers.end()) {
        providers.push_back(id);
      }
    }
  }
  // No provider list means all providers, but an empty list means none.
  if (limit == 0 || (ids && providers.empty())) {
    return result;
  }
  // Both queries have to see the same state of the index; otherwise a synchronisation could delete
  // rows between finding them and fetching their text.
  auto tx = TRY(database::Transaction::begin(conn));
  // An index without a single session was never built: an empty answer from it says nothing.
  if (TRY(conn.query_i64("SELECT NOT EXISTS (SELECT 1 FROM indexed_sources)")) != 0) {
    result.index = kIndexNotBuilt;
    return result;
  }
  const auto q = decode(lower_text(trim_white_space(query)));
  std::vector<std::int64_t> candidates;
  if (q.size() < 3) {
    // Builds the one gram to look up: "a" becomes "u61", "ab" becomes "b61z62".
    const auto term = q.size() == 1 ? "u" + hex(q[0]) : "b" + hex(q[0]) + "z" + hex(q[1]);
    candidates = TRY(newest_short_candidates(conn, term, providers, ids.has_value(), cancelled));
  } else {
    std::string lowered;
    for (char32_t c : q) {
      append_utf8(lowered, c);
    }
    // The query becomes one quoted FTS5 string with inner quotes doubled: say "hi" turns into "say
    // ""hi""". Operators such as OR or * thus lose their meaning, and with trigrams the phrase
    // matches as a plain substring.
    std::string term = "\"";
    for (char c : lowered) {
      term += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    term += "\"";
    candidates = TRY(best_ranked_candidates(conn, term, providers, ids.has_value(), cancelled));
  }
  struct Group {
    std::int64_t source = 0;
    std::uint64_t count = 0;
    std::vector<std::int64_t> rows;
  };
  std::vector<Group> groups;
  std::unordered_map<std::int64_t, std::size_t> group_of;
  for (const auto rowid : candidates) {
    if (cancelled()) {
      return fail(message(std::string(kCancelled)));
    }
    const auto source = rowid >> kRowShift;
    // A group is created at its first candidate, so the hits keep the candidates' order: best rank
    // first, or newest first for short queries.
    auto [it, inserted] = group_of.try_emplace(source, groups.size());
    if (inserted) {
      groups.push_back({source, 0, {}});
    }
    auto& g = groups[it->second];
    // Counts every candidate of the source, while only the first three rows are kept for snippets.
    ++g.count;
    if (g.rows.size() < 3) {
      g.rows.push_back(rowid);
    }
  }
  if (groups.size() > limit) {
    groups.resize(limit);
  }
  std::vector<std::int64_t> wanted;
  for (const auto& g : groups) {
    wanted.insert(wanted.end(), g.rows.begin(), g.rows.end());
  }
  struct Detail {
    std::string text, provider, path;
  };
  std::unordered_map<std::int64_t, Detail> details;
  const auto trimmed_query = trim_white_space(query);
  // Chunks keep the number of bound variables below SQLite's traditional limit of 999. With at
  // most 200 hits of three rows, 600 at present, one chunk is enough.
  for (std::size_t at = 0; at < wanted.size(); at += 900) {
    if (cancelled()) {
      return fail(message(std::string(kCancelled)));
    }
    const std::size_t n = std::min<std::size_t>(900, wanted.size() - at);
    std::string marks;
    for (std::size_t i = 0; i < n; ++i) {
      marks += i ? ",?" : "?";
    }
    auto chunk = TRY(conn.prepare(fmt::format(
        "SELECT m.rowid, m.text, s.id, s.provider_id, s.source_path FROM message_text m "
        "JOIN indexed_sources s ON s.id = (m.rowid >> {}) WHERE m.rowid IN ({})",
        kRowShift, marks)));
    for (std::size_t i = 0; i < n; ++i) {
      TRY_VOID(chunk.bind(static_cast<int>(i + 1), SqlValue(wanted[at + i])));
    }
    TRY_VOID(chunk.for_each([&](const database::Row& r) -> Status {
      if (cancelled()) {
        return fail(message(std::string(kCancelled)));
      }
      // An IN query doesn't return rows in the order of its list, so they are stored by row id and
      // put in order below.
      details[r.int64(0)] = Detail{TRY(r.get_text(1)), TRY(r.get_text(3)), TRY(r.get_text(4))};
      return {};
    }));
  }
  for (const auto& g : groups) {
    SessionContentHit hit;
    hit.match_count = g.count;
    for (auto rowid : g.rows) {
      auto it = details.find(rowid);
      if (it == details.end()) {
        return fail(AppError::database("indexed message row vanished"));
      }
      if (hit.snippets.empty()) {
        hit.provider_id = it->second.provider;
        hit.source_path = it->second.path;
      }
      auto snippet = make_snippet(it->second.text, trimmed_query);
      // The low 24 bits of the row id are the message's position in its session.
      snippet.message_index = static_cast<std::uint32_t>(rowid & 0xFFFFFF);
      hit.snippets.push_back(std::move(snippet));
    }
    result.hits.push_back(std::move(hit));
  }
  if (cancelled()) {
    return fail(message(std::string(kCancelled)));
  }
  return result;
}

// Chooses the connection for a search and sorts its outcomes: feature off, cancelled, failed or
// answered. Cancellations are returned without being logged.
Result<SessionContentSearchResult> SessionIndex::run_session_content_search(
    std::string_view query, const std::optional<std::vector<std::string>>& provider_ids,
    std::uint32_t limit, const SearchRequest& request) {
  // Deregisters the request on every way out, including the early returns.
  struct Release {
    SessionIndex* self;
    const SearchRequest& r;
    ~Release() { self->release_search_request(r); }
  } release{this, request};
  const auto& token = request.token;
  if (token->load()) {
    return fail(message(std::string(kCancelled)));
  }
  // Held while reading, so that a reset or `discard_corrupt` can't delete the files under the
  // search.
  std::shared_lock read(index_lock_);
  const auto status_now = status();
  SessionContentSearchResult empty{{}, status_now};
  if (!env_.enabled()) {
    return SessionContentSearchResult{{}, status_now, kIndexOff};
  }
  if (trim_white_space(query).empty()) {
    return empty;
  }
  bool shared_path = false;
  {
    // Only tries the lock, since a synchronisation may hold it for a long write. If the slot is
    // free but empty, or the file is missing, the search goes through `acquire_and_run`, which
    // creates the index.
    std::unique_lock slot(slot_mutex_, std::try_to_lock);
    shared_path = slot.owns_lock() && !slot_;
  }
  std::error_code ec;
  if (!shared_path && !fs::exists(db_path(), ec)) {
    shared_path = true;
  }
  auto report = [&](const AppError& e) {
    TLOG_WARN(kSearchLogTarget, "会话正文搜索失败: {}", e.display());
  };
  if (shared_path) {
    read.unlock();  // acquire-and-run takes the index lock itself
    std::optional<Result<SessionContentSearchResult>> out;
    auto st = acquire_and_run([&](Connection& c) -> Status {
      out = search_on(c, query, provider_ids, limit, token, status_now);
      // A cancellation is no index error, so it counts as success here and travels back in `out`,
      // unwrapped.
      if (!*out && out->error().display() != kCancelled) {
        return fail(out->error());
      }
      return {};
    });
    if (!st) {
      if (st.error().display() == kDisabled) {
        return SessionContentSearchResult{{}, status_now, kIndexOff};
      }
      report(st.error());
      return fail(st.error());
    }
    return std::move(*out);
  }
  if (!env_.enabled()) {
    return SessionContentSearchResult{{}, status_now, kIndexOff};
  }
  if (token->load()) {
    return fail(message(std::string(kCancelled)));
  }
  // A read-only connection of its own lets the search run beside the writer, which the write-ahead
  // log permits; a lock met all the same is waited for 100 ms at most.
  database::OpenOptions opts;
  opts.read_only = true;
  opts.busy_timeout_ms = 100;
  auto conn = Connection::open(db_path(), opts);
  if (!conn) {
    auto e = message(fmt::format("Session index error: {}", conn.error().display()));
    report(e);
    return fail(e);
  }
  auto out = search_on(*conn, query, provider_ids, limit, token, status_now);
  if (!out && out.error().display() != kCancelled) {
    const bool damaged = is_damage(*conn);
    auto e = message(fmt::format("Session index error: {}", out.error().display()));
    report(e);
    // Must come before `discard_corrupt`, which waits for the exclusive lock and would otherwise
    // wait for this very thread.
    read.unlock();
    if (damaged) {
      std::shared_ptr<Connection> current;
      {
        // The damage showed on the search's own connection, but `discard_corrupt` compares with
        // the shared one, so that is the one to pass; if none is open, nothing is deleted here.
        std::lock_guard slot(slot_mutex_);
        current = slot_;
      }
      if (current) {
        discard_corrupt(current);
      }
    }
    return fail(e);
  }
  return out;
}

}  // namespace tallowby::session_manager
