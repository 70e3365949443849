/*
 * Answers the writer's two checks, stored request id and suspected duplicate, from sets in memory
 * or else by the matching query. Each check passes through `ready`, which counts it and runs
 * `load` once the sets are wanted. From then on `add` must follow each inserted row. A file starts
 * with `begin_file`, and `forget_file` undoes its additions; `commit` keeps them, while
 * `forget_uncommitted` has the sets read again.
 */
#include "services/usage/session_import/codex/stored_rows.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "database/sqlite.hpp"

namespace tallowby::services::usage::session_import::codex {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool codex_id(std::string_view request_id) { return request_id.starts_with("codex_session:"); }

}  // namespace

// Equal hashes for different counts only cost time, since the map still compares the tuples. The
// casts to unsigned let the arithmetic wrap for large or negative counts.
std::size_t CodexStoredRows::CountsHash::operator()(const Counts& c) const noexcept {
  const auto [a, b, d] = c;
  std::uint64_t h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ULL;
  h ^= static_cast<std::uint64_t>(b) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(d) + 0x94D049BB133111EBULL + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

// `loaded_` is set first and `usable_` last, so a read that fails halfway is not tried again at
// each check and its partial sets are not used.
Status CodexStoredRows::load(database::Connection& conn) {
  loaded_ = true;
  usable_ = false;
  ids_.clear();
  by_counts_.clear();
  file_added_.clear();
  uncommitted_ = 0;
  // Every id that begins "codex_session:" sorts between it and the next prefix, ';' (':' + 1).
  auto ids = conn.prepare(
      "SELECT request_id FROM proxy_request_logs WHERE request_id >= 'codex_session:' AND "
      "request_id < 'codex_session;'");
  if (!ids) {
    return fail(AppError::database(ids.error().text));
  }
  TRY_VOID(ids->for_each([&](const database::Row& r) -> Status {
    ids_.insert(TRY(r.get_text(0)));
    return {};
  }));
  auto rows = conn.prepare(
      "SELECT request_id, model, input_tokens, output_tokens, cache_read_tokens, created_at "
      "FROM proxy_request_logs WHERE app_type = 'codex' AND COALESCE(data_source, 'proxy') = "
      "'codex_session' AND model IS NOT NULL AND created_at IS NOT NULL");
  if (!rows) {
    return fail(AppError::database(rows.error().text));
  }
  TRY_VOID(rows->for_each([&](const database::Row& r) -> Status {
    Stored s;
    s.request_id = TRY(r.get_text(0));
    s.model_lower = core::ascii_lower(TRY(r.get_text(1)));
    const Counts counts{TRY(r.get_i64(2)), TRY(r.get_i64(3)), TRY(r.get_i64(4))};
    s.created_at = TRY(r.get_i64(5));
    by_counts_[counts].push_back(std::move(s));
    return {};
  }));
  usable_ = true;
  return {};
}

// Once wanted, the sets stay wanted, so after `forget_uncommitted` the next check reads them
// again.
bool CodexStoredRows::ready(database::Connection& conn) {
  ++checks_;
  if (want_load_ && !loaded_) {
    (void)load(conn);  // a failure leaves the sets unusable: the queries answer instead
  }
  return loaded_ && usable_;
}

// `ids_` holds one prefix only, so for an id with another prefix its absence there would prove
// nothing and the table is asked.
Result<bool> CodexStoredRows::request_id_stored(database::Connection& conn,
                                                std::string_view request_id) {
  if (!ready(conn) || !codex_id(request_id)) {
    return request_log_exists(conn, request_id);
  }
  return ids_.contains(std::string(request_id));
}

Result<bool> CodexStoredRows::suspected_duplicate(database::Connection& conn,
                                                  std::string_view request_id,
                                                  const ImportedUsageKey& key) {
  // A model name with a byte of 0x80 or above goes to the query, because only ASCII letters are
  // folded here.
  if (!ready(conn) || !is_ascii(key.model)) {
    return find_suspected_codex_duplicate(conn, request_id, key);
  }
  auto it = by_counts_.find(Counts{key.input_tokens, key.output_tokens, key.cache_read_tokens});
  if (it == by_counts_.end()) {
    return false;
  }
  const std::string model = core::ascii_lower(key.model);
  for (const Stored& s : it->second) {
    // Both ends of the window count, and the row's own id is passed over so that it is not its own
    // duplicate.
    if (s.created_at >= key.created_at - kDuplicateWindowSecs &&
        s.created_at <= key.created_at + kDuplicateWindowSecs && s.request_id != request_id &&
        s.model_lower == model) {
      return true;
    }
  }
  return false;
}

// Unlike `ready` this neither counts a check nor loads, so it says false until a first check has
// read the sets.
bool CodexStoredRows::answers_from_memory(std::string_view request_id,
                                          const ImportedUsageKey& key) const {
  return loaded_ && usable_ && codex_id(request_id) && is_ascii(key.model);
}

// With a limit of 2000 and 1500 checks made, 500 more are enough to want the sets. The announced
// checks are not added to `checks_`; `ready` counts them as they happen.
void CodexStoredRows::expect_checks(std::size_t checks) {
  if (checks_ + checks >= load_after_checks_) {
    want_load_ = true;
  }
}

// The condition repeats the filter of the second query in `load`, so a row added here and a row
// read back land in the same sets.
void CodexStoredRows::insert(const std::string& request_id, const ImportedUsageKey& key) {
  ids_.insert(request_id);
  if (key.app_type == "codex" && key.data_source == "codex_session") {
    by_counts_[Counts{key.input_tokens, key.output_tokens, key.cache_read_tokens}].push_back(
        Stored{key.created_at, core::ascii_lower(key.model), request_id});
  }
}

// The key must carry the counts the row was inserted with, since they choose the bucket searched.
void CodexStoredRows::erase(const std::string& request_id, const ImportedUsageKey& key) {
  ids_.erase(request_id);
  auto it = by_counts_.find(Counts{key.input_tokens, key.output_tokens, key.cache_read_tokens});
  if (it != by_counts_.end()) {
    std::erase_if(it->second, [&](const Stored& s) { return s.request_id == request_id; });
  }
}

void CodexStoredRows::add(const std::string& request_id, const ImportedUsageKey& key) {
  // Nothing is noted before a load, because a later load on the same connection reads the row from
  // the table.
  if (!loaded_ || !usable_) {
    return;
  }
  insert(request_id, key);
  file_added_.push_back({request_id, key});
  ++uncommitted_;
}

void CodexStoredRows::begin_file() {
  file_added_.clear();
  // Only here: a load in the middle of a file would take its rows before their savepoint ends.
  if (checks_ >= load_after_checks_) {
    want_load_ = true;
  }
}

void CodexStoredRows::forget_file() {
  for (const Added& a : file_added_) {
    erase(a.request_id, a.key);
  }
  // The minimum keeps the unsigned count from wrapping below zero.
  uncommitted_ -= std::min(uncommitted_, file_added_.size());
  file_added_.clear();
}

// The rows stay in the sets; only the list used to undo them is dropped.
void CodexStoredRows::commit() {
  file_added_.clear();
  uncommitted_ = 0;
}

void CodexStoredRows::forget_uncommitted() {
  // Read again from what the table holds: a load inside the transaction took its rows too.
  loaded_ = false;
  file_added_.clear();
  uncommitted_ = 0;
}

}  // namespace tallowby::services::usage::session_import::codex
