#include "services/usage/session_import/codex/pass.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "database/backup.hpp"
#include "database/database.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "database/usage_aggregates.hpp"
#include "proxy/usage/parser.hpp"
#include "services/usage/session_import/codex/files.hpp"
#include "services/usage/session_import/codex/stored_rows.hpp"
#include "services/usage/session_import/codex/parents.hpp"
#include "services/usage/session_import/codex/parser.hpp"
#include "services/usage/session_import/rows.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/history/rollout.hpp"

namespace tallowby::services::usage::session_import::codex {

namespace {

using database::Connection;
using database::SqlValue;
constexpr std::string_view kT = kCodexLogTarget;
// Rows of one file per commit at most.
constexpr std::size_t kCodexBatchRows = 1000;
// The columns of a new row, in the order of its values.
constexpr std::string_view kInsertColumns =
    "request_id, provider_id, app_type, model, request_model, input_tokens, output_tokens, "
    "cache_read_tokens, cache_creation_tokens, input_cost_usd, output_cost_usd, "
    "cache_read_cost_usd, cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, "
    "status_code, error_message, session_id, provider_type, is_streaming, cost_multiplier, "
    "created_at, data_source, input_token_semantics";
constexpr std::size_t kInsertWidth = 25;

std::uint32_t add_sat(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

SessionSyncResult deferred_result() {
  SessionSyncResult r;
  r.deferred_files = 1;
  return r;
}

// Stores the reason; logs only when it is new for this file.
SessionSyncResult record_deferred_file(const std::string& path, std::int64_t modified_ns,
                                       std::uint64_t size, DeferReason reason) {
  const std::string text = defer_reason_text(reason);
  if (CodexSyncCache::instance().store_deferred(path, {modified_ns, size, std::move(reason)})) {
    TLOG_WARN(kT, "[CODEX-SYNC] deferred {}: {}", path, text);
  }
  return deferred_result();
}

// Whether the stored deferral still holds for an unchanged file.
bool still_deferred(const DeferredEntry& e, const UuidIndex& index,
                    const std::optional<FileIdentity>& identity) {
  if (std::holds_alternative<DeferMessage>(e.reason)) {
    return true;
  }
  if (const auto* n = std::get_if<ParentNotFound>(&e.reason)) {
    return !index.contains(n->parent_uuid);
  }
  const auto& w = std::get<WaitingForParent>(e.reason);
  return w.candidates && identity && w.identity && *w.identity == *identity &&
         fingerprint_rollout_candidates(w.parent_uuid, index) == w.candidates;
}

struct PendingRow {
  const CodexUsageEvent* event;
  std::string suffix;
};

// One file as a worker left it for the writer: either finished (its counts or its failure),
// or rows and a cursor to write (rows point into `scan`).
struct PreparedFile {
  Result<SessionSyncResult> counts = SessionSyncResult{};
  std::string path_text;
  std::int64_t modified_ns = 0;
  std::unique_ptr<CodexRolloutScan> scan;  // set when the cursor is to be written
  std::vector<PendingRow> rows;
};

// Name index: logical rollout name to the cursor paths that carry it.
using NameIndex = std::unordered_map<std::string, std::vector<std::string>>;

NameIndex build_name_index(const CursorSnapshot& snapshot) {
  NameIndex names;
  for (const auto& [path, cursor] : snapshot) {
    std::string logical = rollout_logical_name(path);
    if (is_codex_rollout_name(logical)) {
      names[std::move(logical)].push_back(path);
    }
  }
  for (auto& [name, list] : names) {
    std::sort(list.begin(), list.end());
  }
  return names;
}

class Pass {
 public:
  Pass(const database::Database& db, const CursorSnapshot& snapshot,
       const FilePipelineOptions& options)
      : db_(db), snapshot_(snapshot), options_(options) {
    options_.workers = reading_pool_workers(options.workers);
    options_.window = std::min(options.window, kImportReadAhead);
  }

  SessionSyncResult run(const std::filesystem::path& home);

 private:
  // Everything of a file up to its rows, on a worker.
  PreparedFile prepare(const Path& path);
  Result<SessionSyncResult> prepare_into(const Path& path, PreparedFile& out);
  // The inherited count, or the file's deferral.
  std::variant<std::size_t, SessionSyncResult> inherited(const Path& path,
                                                         const std::string& path_text,
                                                         const CodexRolloutScan& scan,
                                                         const std::optional<FileIdentity>& identity,
                                                         std::int64_t modified_ns,
                                                         std::uint64_t size);
  // The writer: consecutive prepared files in one transaction. A file that fails leaves
  // neither rows nor cursor and the others stay: the files are first written without a
  // savepoint each (a savepoint copies every page its file changes into a journal of its own),
  // and when one of them fails, the transaction is rolled back and its files are written again
  // each inside a savepoint of its own.
  void write_files(std::vector<PreparedFile>& files,
                   std::vector<std::optional<Result<SessionSyncResult>>>& results,
                   std::size_t first);
  // Writes `pending[from..]`; returns where a file failed without a savepoint (everything from
  // there is to be written again with savepoints), or `pending.size()` when all are settled.
  std::size_t write_pending(Connection& conn, std::vector<PreparedFile>& files,
                            const std::vector<std::size_t>& pending, std::size_t from,
                            bool savepoints,
                            std::vector<std::optional<Result<SessionSyncResult>>>& results,
                            std::size_t first);
  // `commit_so_far` commits the open transaction and begins the next (a long file's batches).
  Result<SessionSyncResult> write_file(Connection& conn, PreparedFile& file, bool savepoint,
                                       const std::function<Status()>& commit_so_far);
  Result<bool> write_row(Connection& conn, const std::string& thread, const PendingRow& row,
                         SessionSyncResult& counts);

  const database::Database& db_;
  const CursorSnapshot& snapshot_;
  FilePipelineOptions options_;
  UuidIndex index_;
  NameIndex names_;
  // The writer's own state.
  ModelPriceCache prices_;
  CodexStoredRows stored_;
  // Whether the open transaction may hold proxy rows the duplicate check must look at.
  bool proxy_rows_ = true;
  // New rows waiting to be written together, while a transaction is written without
  // savepoints and the checks against earlier rows are answered from memory; `gather_status_`
  // holds the failure of a flush, which fails that attempt.
  NewRowGroup gathered_{kInsertColumns, kInsertWidth};
  bool gather_ = false;
  Status gather_status_;
  void flush_gathered(Connection& conn) {
    if (gather_status_) {
      gather_status_ = gathered_.flush(conn);
    }
  }
};

SessionSyncResult Pass::run(const std::filesystem::path& home) {
  SessionSyncResult total;
  std::vector<Path> files;
  {
    // The names of the stored cursors are indexed while the rollouts are listed.
    std::jthread names;  // joined at the end of the block
    try {
      names = std::jthread([this] { names_ = build_name_index(snapshot_); });
    } catch (const std::system_error&) {
      names_ = build_name_index(snapshot_);
    }
    files = discover_codex_rollouts(home);
    index_ = build_uuid_index(files);
  }
  total.files_scanned = static_cast<std::uint32_t>(
      std::min<std::size_t>(files.size(), std::numeric_limits<std::uint32_t>::max()));
  // One outcome per file, merged in list order at the end: the result reads as if the files
  // had been imported one after the other.
  std::vector<std::optional<Result<SessionSyncResult>>> results(files.size());
  run_file_pipeline<PreparedFile>(
      files.size(), options_, [&](std::size_t i) { return prepare(files[i]); },
      [&](std::size_t) {
        PreparedFile f;
        f.counts = fail(AppError::message("同步线程异常退出"));
        return f;
      },
      [](const PreparedFile& f) { return f.rows.size(); },
      [&](std::size_t first, std::vector<PreparedFile>& batch) {
        write_files(batch, results, first);
      });
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& done = *results[i];
    if (done) {
      total.merge(*done);
    } else {
      const std::string text =
          fmt::format("Codex 会话文件解析失败 {}: {}", files[i].string(), done.error().display());
      TLOG_WARN(kT, "[CODEX-SYNC] {}", text);
      total.errors.push_back(text);
    }
  }
  if (total.imported > 0 || total.deferred_files > 0) {
    TLOG_INFO(kT, "[CODEX-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, deferred {} 个, 扫描 {} 个文件",
              total.imported, total.skipped, total.deferred_files, total.files_scanned);
  }
  return total;
}

PreparedFile Pass::prepare(const Path& path) {
  PreparedFile out;
  out.path_text = path.string();
  auto counts = prepare_into(path, out);
  if (!counts) {
    out.scan.reset();
    out.rows.clear();
  }
  out.counts = std::move(counts);
  return out;
}

Result<SessionSyncResult> Pass::prepare_into(const Path& path, PreparedFile& out) {
  const std::string& path_text = out.path_text;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(AppError::config(fmt::format(
        "无法读取文件元数据: {}", std::error_code(errno, std::generic_category()).message())));
  }
  const std::int64_t modified_ns = unix_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  out.modified_ns = modified_ns;
  const auto own = snapshot_.find(path_text);
  std::int64_t last_modified = own != snapshot_.end() ? own->second.last_modified : 0;
  std::int64_t last_line = own != snapshot_.end() ? own->second.last_line_offset : 0;

  // A file moved to archived_sessions (or compressed) keeps the progress of its old path.
  const std::string logical = rollout_logical_name(path_text);
  if (auto named = names_.find(logical); named != names_.end()) {
    std::optional<std::pair<std::int64_t, std::int64_t>> best;
    for (const std::string& other : named->second) {
      if (other == path_text) {
        continue;
      }
      auto c = snapshot_.find(other);
      if (c == snapshot_.end()) {
        continue;
      }
      const std::pair<std::int64_t, std::int64_t> pair{c->second.last_line_offset,
                                                      c->second.last_modified};
      if (!best || pair >= *best) {
        best = pair;
      }
    }
    if (best && last_line < best->first) {
      TRY_VOID(save_line_cursor_locked(db_, path_text, best->second, best->first));
      last_line = best->first;
      last_modified = best->second;
    }
  }
  if (last_modified == modified_ns && own != snapshot_.end() && own->second.last_byte_offset &&
      *own->second.last_byte_offset == static_cast<std::int64_t>(size)) {
    return SessionSyncResult{};
  }
  const auto identity = file_identity_of(path);
  if (auto d = CodexSyncCache::instance().deferred(path_text);
      d && d->modified_ns == modified_ns && d->size == size && still_deferred(*d, index_, identity)) {
    return deferred_result();
  }
  const auto file_uuid = rollout_uuid(path_text);
  out.scan = std::make_unique<CodexRolloutScan>(TRY(parse_codex_rollout(path, file_uuid, index_)));
  const CodexRolloutScan& scan = *out.scan;
  if (!scan.billable) {
    // The writer records the cursor.
    CodexSyncCache::instance().remove_deferred(path_text);
    return SessionSyncResult{};
  }
  if (!file_uuid) {
    out.scan.reset();
    return record_deferred_file(path_text, modified_ns, size,
                                DeferMessage{"文件名缺少有效的尾部 UUID"});
  }
  if (!scan.session_meta_seen) {
    out.scan.reset();
    return record_deferred_file(path_text, modified_ns, size,
                                DeferMessage{"含计费 token 但尚无 session_meta"});
  }
  auto count = inherited(path, path_text, scan, identity, modified_ns, size);
  if (auto* deferred = std::get_if<SessionSyncResult>(&count)) {
    out.scan.reset();
    return std::move(*deferred);
  }
  const std::size_t inherited_count = std::get<std::size_t>(count);
  CodexSyncCache::instance().remove_deferred(path_text);

  SessionSyncResult counts;
  std::vector<PendingRow>& rows = out.rows;
  // The pages of one thread share its thread id and each counts its requests from 1, so a
  // continuation page names itself in the suffix; otherwise its rows would take the ids of the
  // first page's and be dropped as already stored.
  const std::string page_prefix =
      scan.continuation && scan.thread_id && *scan.thread_id != *file_uuid ? *file_uuid + ":" : "";
  for (std::size_t k = 0; k < scan.events.size(); ++k) {
    const CodexUsageEvent& e = scan.events[k];
    if (!e.has_usage) {
      continue;
    }
    if (k < inherited_count) {
      if (e.line > static_cast<std::uint64_t>(std::max<std::int64_t>(last_line, 0))) {
        counts.skipped = add_sat(counts.skipped, 1);
      }
      continue;
    }
    if (e.line <= static_cast<std::uint64_t>(std::max<std::int64_t>(last_line, 0))) {
      continue;
    }
    rows.push_back({&e, page_prefix + std::to_string(e.usage_ordinal)});
  }
  for (const CodexUsageEvent& r : scan.usage_records) {
    if (r.line > static_cast<std::uint64_t>(std::max<std::int64_t>(last_line, 0))) {
      rows.push_back({&r, page_prefix + *r.row_key});
    }
  }
  // The rows (if any) and the cursor are the writer's.
  return counts;
}

std::variant<std::size_t, SessionSyncResult> Pass::inherited(
    const Path& path, const std::string& path_text, const CodexRolloutScan& scan,
    const std::optional<FileIdentity>& identity, std::int64_t modified_ns, std::uint64_t size) {
  if (const auto* err = std::get_if<ParentLinkError>(&scan.parent)) {
    if (scan.thread_id && index_.contains(*scan.thread_id)) {
      return record_deferred_file(
          path_text, modified_ns, size,
          WaitingForParent{identity, err->text, *scan.thread_id,
                           fingerprint_rollout_candidates(*scan.thread_id, index_)});
    }
    return record_deferred_file(path_text, modified_ns, size, DeferMessage{err->text});
  }
  const auto* parent = std::get_if<ParentThread>(&scan.parent);
  if (parent == nullptr) {
    return std::size_t{0};
  }
  if (scan.fork_ordinal_matches && !scan.events.empty() && events_after_start(scan, 0)) {
    return std::size_t{0};
  }
  if (history_base_proves_fresh(scan, parent->uuid, index_)) {
    return std::size_t{0};
  }
  if (!scan.session_start_ms) {
    return record_deferred_file(path_text, modified_ns, size,
                                DeferMessage{"parented rollout 的 root meta 缺少有效 timestamp"});
  }
  if (auto cached = CodexSyncCache::instance().inherited(path_text);
      cached && cached->modified_ns == modified_ns && cached->size == size) {
    return cached->count;
  }
  InheritAnswer answer = resolve_inherited_events(scan, parent->uuid, index_, path, identity);
  if (const auto* n = std::get_if<std::size_t>(&answer)) {
    CodexSyncCache::instance().store_inherited(path_text, {modified_ns, size, *n});
    return *n;
  }
  const std::string& text = std::get<std::string>(answer);
  if (index_.contains(parent->uuid)) {
    return record_deferred_file(
        path_text, modified_ns, size,
        WaitingForParent{identity, text, parent->uuid,
                         fingerprint_rollout_candidates(parent->uuid, index_)});
  }
  return record_deferred_file(path_text, modified_ns, size, ParentNotFound{parent->uuid});
}

Result<bool> Pass::write_row(Connection& conn, const std::string& thread, const PendingRow& row,
                             SessionSyncResult& counts) {
  const CodexUsageEvent& e = *row.event;
  const std::string request_id = fmt::format("codex_session:thread-v1:{}:{}", thread, row.suffix);
  const std::int64_t created_at = created_at_of(e.timestamp);
  const ImportedUsageKey key{"codex",      "codex_session", e.model,       created_at,
                             e.input,      e.output,        e.cache_read,  e.cache_write};
  // A check the table answers must see the rows gathered so far.
  const bool gather = gather_ && stored_.answers_from_memory(request_id, key);
  if (!gather) {
    flush_gathered(conn);
    if (!gather_status_) {
      return fail(gather_status_.error());
    }
  }
  if (TRY(stored_.request_id_stored(conn, request_id)) ||
      (proxy_rows_ && TRY(proxy_duplicate_exists(conn, key)))) {
    return false;
  }
  if (TRY(stored_.suspected_duplicate(conn, request_id, key))) {
    counts.suspected_duplicates = add_sat(counts.suspected_duplicates, 1);
    TLOG_WARN(kT,
              "[CODEX-SYNC] 疑似重复会话用量: request_id={}, model={}, input={}, output={}, "
              "cache_read={}",
              request_id, e.model, e.input, e.output, e.cache_read);
  }
  proxy::usage::TokenUsage usage;
  usage.input_tokens = e.input;
  usage.output_tokens = e.output;
  usage.cache_read_tokens = e.cache_read;
  usage.cache_creation_tokens = e.cache_write;
  const UsageCost c = cost_breakdown("codex", usage, cached_prices(conn, prices_, e.model),
                                     core::Decimal::from_i64(1));
  std::optional<std::int64_t> first_token;
  if (e.timing && e.timing->first_token_valid) {
    first_token = e.timing->first_token_ms;
  }
  SqlValue params[] = {request_id,
                             "_codex_session",
                             "codex",
                             e.model,
                             e.model,
                             e.input,
                             e.output,
                             e.cache_read,
                             e.cache_write,
                             c.input,
                             c.output,
                             c.cache_read,
                             c.cache_creation,
                             c.total,
                             e.timing ? e.timing->latency_ms : 0,
                             first_token,
                             200,
                             nullptr,
                             thread,
                             "codex_session",
                             1,
                             "1.0",
                             created_at,
                             "codex_session",
                             1};
  static_assert(std::size(params) == kInsertWidth);
  if (gather) {
    stored_.add(request_id, key);
    gathered_.add(request_id, params);
    if (gathered_.full()) {
      flush_gathered(conn);
    }
    return true;
  }
  static const std::string insert = insert_row_sql(kInsertColumns, kInsertWidth);
  auto inserted = conn.execute(insert, std::span<const SqlValue>(params));
  if (!inserted) {
    return fail(AppError::database("插入 Codex 会话日志失败: " + inserted.error().text));
  }
  if (*inserted > 0) {
    stored_.add(request_id, key);
  }
  return *inserted > 0;
}

Result<SessionSyncResult> Pass::write_file(Connection& conn, PreparedFile& file, bool savepoint,
                                           const std::function<Status()>& commit_so_far) {
  // A copy: the file is written again when the transaction it was written in is rolled back.
  SessionSyncResult total = *file.counts;
  const CodexRolloutScan& scan = *file.scan;
  const std::string thread = scan.thread_id ? *scan.thread_id : scan.file_uuid.value_or("");
  auto open_savepoint = [&]() -> Status {
    stored_.begin_file();
    if (!savepoint) {
      return {};
    }
    if (auto st = conn.execute_batch("SAVEPOINT codex_file"); !st) {
      return fail(AppError::database("开启 Codex 会话写入事务失败: " + st.error().text));
    }
    return {};
  };
  // Without a savepoint the caller rolls back the whole transaction.
  auto undo = [&] {
    if (savepoint) {
      (void)conn.execute_batch("ROLLBACK TO codex_file; RELEASE codex_file");
      stored_.forget_file();
    }
  };
  auto release = [&]() -> Status {
    if (!savepoint) {
      return {};
    }
    if (auto st = conn.execute_batch("RELEASE codex_file"); !st) {
      undo();
      return fail(AppError::database("提交 Codex 会话写入事务失败: " + st.error().text));
    }
    return {};
  };
  TRY_VOID(open_savepoint());
  for (std::size_t i = 0; i < file.rows.size(); ++i) {
    if (i > 0 && i % kCodexBatchRows == 0) {
      // A long file commits every thousand rows: what was committed stays when a later part of
      // the file fails, and is found by its request ids next time.
      flush_gathered(conn);
      if (!gather_status_) {
        return fail(gather_status_.error());
      }
      TRY_VOID(release());
      TRY_VOID(commit_so_far());
      TRY_VOID(open_savepoint());
    }
    const PendingRow& row = file.rows[i];
    auto wrote = write_row(conn, thread, row, total);
    if (!gather_status_) {
      return fail(gather_status_.error());
    }
    if (wrote && *wrote) {
      total.imported = add_sat(total.imported, 1);
    } else {
      total.skipped = add_sat(total.skipped, 1);
      if (!wrote) {
        TLOG_WARN(kT, "[CODEX-SYNC] 插入失败 ({}): {}",
                  fmt::format("codex_session:thread-v1:{}:{}", thread, row.suffix),
                  wrote.error().display());
      }
    }
  }
  if (auto st = write_codex_cursor(conn, file.path_text, file.modified_ns, scan); !st) {
    undo();
    return fail(std::move(st.error()));
  }
  TRY_VOID(release());
  return total;
}

void Pass::write_files(std::vector<PreparedFile>& files,
                       std::vector<std::optional<Result<SessionSyncResult>>>& results,
                       std::size_t first) {
  std::vector<std::size_t> pending;  // files with rows or a cursor to write
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (!files[k].counts || !files[k].scan) {
      results[first + k] = std::move(files[k].counts);
    } else if (options_.dry_run) {
      SessionSyncResult r = std::move(*files[k].counts);
      r.imported = add_sat(r.imported, static_cast<std::uint32_t>(std::min<std::size_t>(
                                           files[k].rows.size(), UINT32_MAX)));
      results[first + k] = std::move(r);
    } else {
      pending.push_back(k);
    }
  }
  if (pending.empty()) {
    return;
  }
  auto guard = db_.lock_conn();
  if (!guard) {
    for (std::size_t k : pending) {
      results[first + k] = fail(guard.error());
    }
    return;
  }
  Connection& conn = **guard;
  std::size_t rows = 0;
  for (std::size_t k : pending) {
    rows += files[k].rows.size();
  }
  stored_.expect_checks(rows);
  const std::size_t failed_at = write_pending(conn, files, pending, 0, false, results, first);
  if (failed_at < pending.size()) {
    (void)write_pending(conn, files, pending, failed_at, true, results, first);
  }
}

std::size_t Pass::write_pending(Connection& conn, std::vector<PreparedFile>& files,
                                const std::vector<std::size_t>& pending, std::size_t from,
                                bool savepoints,
                                std::vector<std::optional<Result<SessionSyncResult>>>& results,
                                std::size_t first) {
  // Files written in the open transaction (their places in `pending`), with their outcome
  // once it commits.
  std::vector<std::pair<std::size_t, SessionSyncResult>> in_tx;
  bool open = false;
  // The usage statistics' derived tables are brought up to date once per transaction (the
  // writer only inserts rows into the log).
  database::UsageUpkeepBatch upkeep;
  auto begin = [&]() -> Status {
    if (auto st = conn.execute_batch("BEGIN DEFERRED"); !st) {
      return fail(AppError::database("开启 Codex 会话写入事务失败: " + st.error().text));
    }
    open = true;
    auto batch = database::begin_batched_upkeep(conn, {.set_aside_insert_triggers = true});
    if (!batch) {
      open = false;
      (void)conn.execute_batch("ROLLBACK");
      return fail(AppError::database("开启 Codex 会话写入事务失败: " + batch.error().text));
    }
    upkeep = std::move(*batch);
    proxy_rows_ = proxy_rows_may_exist(conn, "codex");
    return {};
  };
  // Commits the open transaction: the files in it are done, or all failed with the commit.
  auto commit = [&]() -> Status {
    open = false;
    Status st = database::finish_batched_upkeep(conn, upkeep);
    if (st) {
      st = conn.execute_batch("COMMIT");
    }
    if (!st) {
      (void)conn.execute_batch("ROLLBACK");
      stored_.forget_uncommitted();
      AppError e = AppError::database("提交 Codex 会话写入事务失败: " + st.error().text);
      for (auto& [j, counts] : in_tx) {
        results[first + pending[j]] = fail(e);
      }
      in_tx.clear();
      return fail(std::move(e));
    }
    stored_.commit();
    for (auto& [j, counts] : in_tx) {
      results[first + pending[j]] = std::move(counts);
    }
    in_tx.clear();
    return {};
  };
  auto commit_and_begin = [&]() -> Status {
    TRY_VOID(commit());
    return begin();
  };
  // The first attempt gives up: nothing of its open transaction stays, and its files go again,
  // each in a savepoint, from the first of them on. (What a long file committed before stays,
  // as it does with savepoints.)
  auto give_up = [&](std::size_t at) {
    (void)conn.execute_batch("ROLLBACK");
    stored_.forget_uncommitted();
    gathered_.clear();
    gather_status_ = {};
    gather_ = false;
    return in_tx.empty() ? at : in_tx.front().first;
  };
  // New rows go in together on the first attempt only: the second settles each row alone.
  gather_ = !savepoints;
  for (std::size_t j = from; j < pending.size(); ++j) {
    const std::size_t k = pending[j];
    if (!open) {
      if (auto st = begin(); !st) {
        results[first + k] = fail(std::move(st.error()));
        continue;
      }
    }
    auto written = write_file(conn, files[k], savepoints, commit_and_begin);
    if (written) {
      in_tx.emplace_back(j, std::move(*written));
    } else if (!savepoints && open) {
      return give_up(j);
    } else {
      results[first + k] = fail(std::move(written.error()));
    }
  }
  if (open) {
    flush_gathered(conn);
    if (!gather_status_) {
      return give_up(pending.size());
    }
    (void)commit();
  }
  gather_ = false;
  return pending.size();
}

}  // namespace

std::filesystem::path codex_session_home() {
  return tools::codex::codex_config_dir(core::fs::get_home_dir(),
                                        settings::config_dir_override(models::AppType::Codex));
}

SessionSyncResult import_codex_rollouts(const database::Database& db,
                                        const CursorSnapshot& snapshot,
                                        const std::filesystem::path& codex_home,
                                        const FilePipelineOptions& options) {
  Pass pass(db, snapshot, options);
  return pass.run(codex_home);
}

Result<SessionSyncResult> import_codex_session_usage(const database::Database& db,
                                                     const CursorSnapshot& snapshot) {
  return import_codex_rollouts(db, snapshot, codex_session_home());
}

Result<SessionSyncResult> sync_codex_session_usage(const database::Database& db,
                                                   const std::filesystem::path& codex_home) {
  const CursorSnapshot snapshot = TRY(load_sync_cursors(db));
  return import_codex_rollouts(db, snapshot, codex_home);
}

Status write_codex_cursor(Connection& conn, std::string_view path, std::int64_t modified_ns,
                          const CodexRolloutScan& scan) {
  return save_line_cursor(conn, path, modified_ns, static_cast<std::int64_t>(scan.lines_read),
                          static_cast<std::int64_t>(scan.end_offset));
}

Status save_codex_cursor(const database::Database& db, std::string_view path,
                         std::int64_t modified_ns, const CodexRolloutScan& scan) {
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  if (auto st = conn.execute_batch("BEGIN DEFERRED"); !st) {
    return fail(AppError::database("开启 Codex 会话写入事务失败: " + st.error().text));
  }
  if (auto st = write_codex_cursor(conn, path, modified_ns, scan); !st) {
    (void)conn.execute_batch("ROLLBACK");
    return st;
  }
  if (auto st = conn.execute_batch("COMMIT"); !st) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(AppError::database("提交 Codex 会话写入事务失败: " + st.error().text));
  }
  return {};
}

Status clear_codex_usage_rows(Connection& conn, const std::filesystem::path& codex_home) {
  // The cursor test accepts rollout paths of any Codex folder, so the home adds nothing here.
  (void)codex_home;
  return database::reset_codex_session_usage_rows(conn);
}

Status reset_codex_usage_on_connection(Connection& conn) {
  TRY_VOID(clear_codex_usage_rows(conn, {}));
  CodexSyncCache::instance().clear();
  return {};
}

Status reset_codex_session_usage(const database::Database& db,
                                 const std::filesystem::path& codex_home) {
  {
    auto guard = TRY(db.lock_conn());
    Connection& conn = *guard;
    if (auto st = conn.execute_batch("SAVEPOINT reset_codex_usage"); !st) {
      return fail(AppError::database("开启 Codex 重建事务失败: " + st.error().text));
    }
    if (auto st = clear_codex_usage_rows(conn, codex_home); !st) {
      (void)conn.execute_batch("ROLLBACK TO reset_codex_usage");
      (void)conn.execute_batch("RELEASE reset_codex_usage");
      return st;
    }
    if (auto st = conn.execute_batch("RELEASE reset_codex_usage"); !st) {
      return fail(AppError::database("提交 Codex 重建事务失败: " + st.error().text));
    }
  }
  CodexSyncCache::instance().clear();
  return {};
}

Result<SessionSyncResult> rebuild_codex_session_usage(const database::Database& db,
                                                      const std::filesystem::path& codex_home) {
  TRY(database::create_backup(db));
  TRY_VOID(reset_codex_session_usage(db, codex_home));
  // The rows are gone whatever the re-import does: the usage views refresh either way.
  Result<SessionSyncResult> result = sync_codex_session_usage(db, codex_home);
  if (const auto& notify = db.hooks().on_usage_log_recorded) {
    notify();
  }
  return result;
}

}  // namespace tallowby::services::usage::session_import::codex
