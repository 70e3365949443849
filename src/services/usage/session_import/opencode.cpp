/*
 * Copies token usage from OpenCode's SQLite database into the request log. The sync compares the
 * database's change time with its cursor, works out which tables are present, and lists sessions
 * with the time of their last change. Messages of sessions newer than their cursor are reduced to
 * usage figures and queued in a batch writer, which stores rows and session cursors together. The
 * cursor of the whole database is saved last, and only after a run without errors, so a failed
 * session brings the next run back here.
 */
#include "services/usage/session_import/opencode.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <unordered_set>

#include "core/decimal.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "proxy/usage/parser.hpp"
#include "services/usage/session_import/rows.hpp"
#include "services/usage/session_import/tool_db.hpp"
#include "tools/opencode/opencode_config.hpp"

namespace tallowby::services::usage::session_import {

namespace {

using database::Connection;
using database::SqlValue;
using json::Value;
constexpr std::string_view kT = kOpenCodeLogTarget;

// V2 needs both session_v2 and session_message, and Mixed needs the two older tables as well.
// Anything else counts as V1, so a database with none of these tables fails when the session query
// is prepared.
enum class Layout { V1, V2, Mixed };

// The watermark is the later of the session's own update time and that of its newest message. It
// becomes the session's cursor once its messages are stored.
struct SessionEntry {
  std::string id;
  std::int64_t watermark = 0;
};

// The type is empty for rows of the older message table, and reduce() relies on that to choose
// which checks apply.
struct MessageRow {
  std::string id;
  std::string data;
  std::optional<std::string> type;
};

// Times are in milliseconds and 0 means unknown. Output and reasoning stay apart here and are
// added together when the row is written.
struct OpenCodeUsageMessage {
  std::string id;
  std::string model;
  double cost = 0;
  std::int64_t created = 0;
  std::int64_t duration = 0;
  std::uint32_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0;
};

AppError opencode_db_error(std::string_view prefix, const AppError& e) {
  return AppError::database(std::string(prefix) + e.text);
}

Result<bool> opencode_table_exists(Connection& conn, std::string_view table) {
  auto found = conn.query_row(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", {table},
      [](const database::Row& r) { return r.get_bool(0); });
  if (!found) {
    return fail(AppError::database(fmt::format("查询表 {} 失败: {}", table, found.error().text)));
  }
  return *found;
}

// Gives null for a missing key and also for a value that is not an object, so nested lookups need
// no type check of their own.
const Value* member(const Value& v, const char* key) {
  if (!v.is_object()) {
    return nullptr;
  }
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Keeps the low 32 bits, so 4294967297 becomes 1. Negative numbers, fractions and text count as 0.
std::uint32_t low_u32(const Value* v) {
  if (v != nullptr && v->is_number_unsigned()) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  return 0;
}

std::optional<std::int64_t> i64_of(const Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  // The unsigned test comes first because the JSON library also reports unsigned numbers as
  // integers. A value above the signed maximum gives nothing instead of turning negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

// Turns one stored message into usage figures, or nothing when it is unreadable, unfinished, not
// from the assistant or without tokens. Nothing here is an error, so such a message does not hold
// back the session's cursor.
std::optional<OpenCodeUsageMessage> reduce(const MessageRow& row) {
  auto parsed = json::parse(row.data);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const Value& d = *parsed;
  // Older rows carry the role inside the JSON. Typed rows were already limited to assistant and
  // compaction by the query.
  if (!row.type) {
    const Value* role = member(d, "role");
    if (role == nullptr || !role->is_string() || role->get<std::string>() != "assistant") {
      return std::nullopt;
    }
  }
  const Value* tokens = member(d, "tokens");
  if (tokens == nullptr) {
    return std::nullopt;
  }
  const Value* time = member(d, "time");
  // A compaction is judged by its status, and a failed one still counts because it may have used
  // tokens. Other messages are finished once time.completed is present, whatever its value.
  if (row.type && *row.type == "compaction") {
    const Value* status = member(d, "status");
    if (status == nullptr || !status->is_string() ||
        (status->get<std::string>() != "completed" && status->get<std::string>() != "failed")) {
      return std::nullopt;
    }
  } else if (time == nullptr || member(*time, "completed") == nullptr) {
    return std::nullopt;
  }
  OpenCodeUsageMessage m;
  m.id = row.id;
  m.input = low_u32(member(*tokens, "input"));
  m.output = low_u32(member(*tokens, "output"));
  m.reasoning = low_u32(member(*tokens, "reasoning"));
  if (const Value* cache = member(*tokens, "cache")) {
    m.cache_read = low_u32(member(*cache, "read"));
    m.cache_write = low_u32(member(*cache, "write"));
  }
  // A message without tokens gives no row, even when it states a cost.
  if (m.input == 0 && m.output == 0 && m.reasoning == 0 && m.cache_read == 0 &&
      m.cache_write == 0) {
    return std::nullopt;
  }
  if (const Value* cost = member(d, "cost"); cost != nullptr && cost->is_number()) {
    m.cost = cost->get<double>();
  }
  // The model name is taken from modelID, then from model as text, then from model.id. If none of
  // them is text it stays "unknown".
  m.model = "unknown";
  const Value* model_id = member(d, "modelID");
  const Value* model = member(d, "model");
  if (model_id != nullptr && model_id->is_string()) {
    m.model = model_id->get<std::string>();
  } else if (model != nullptr && model->is_string()) {
    m.model = model->get<std::string>();
  } else if (const Value* id = model ? member(*model, "id") : nullptr; id && id->is_string()) {
    m.model = id->get<std::string>();
  }
  if (time != nullptr) {
    m.created = i64_of(member(*time, "created")).value_or(0);
    std::optional<std::int64_t> end;
    // The end of streaming is preferred to the completion time. With created 1000, streamed 4000
    // and completed 9000 the duration is 3000 ms; with streamed equal to created, completed is
    // used and gives 8000 ms.
    if (auto s = i64_of(member(*time, "streamed")); s && *s >= 0 && *s > m.created) {
      end = s;
    } else if (auto c = i64_of(member(*time, "completed")); c && *c >= 0) {
      end = c;
    }
    // Without a start time, or with an end that is not later than it, the duration stays 0.
    if (end && m.created > 0 && *end - m.created > 0) {
      m.duration = *end - m.created;
    }
  }
  return m;
}

// The id is built from stored ids alone, so reading the same message again gives the same id and
// the row is recognised. Changing the format would make rows already imported look new.
std::string request_id_of(const std::string& session_id, const OpenCodeUsageMessage& m) {
  return fmt::format("opencode_session:{}:{}", session_id, m.id);
}

// True when a row was added; false when it was there or repeats a proxy row. On a connection
// the caller holds.
Result<bool> insert_message(Connection& conn, const std::string& session_id,
                            const OpenCodeUsageMessage& m, ModelPriceCache& prices) {
  const std::string request_id = request_id_of(session_id, m);
  // Milliseconds become seconds. A message without a creation time is dated to the moment of
  // import.
  const std::int64_t created_at = m.created > 0 ? m.created / 1000 : current_unix_secs();
  // Reasoning tokens are logged as output. The sum is made in 64 bits and then capped, so
  // 4294967295 plus 10 gives 4294967295 instead of wrapping round to 9.
  const std::uint64_t out_sum = std::uint64_t{m.output} + m.reasoning;
  const std::uint32_t output = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(out_sum, std::numeric_limits<std::uint32_t>::max()));
  // The key uses the same summed output and the same seconds as the row below, so the comparison
  // sees what would be stored.
  const ImportedUsageKey key{"opencode", "opencode_session", m.model,      created_at,
                             m.input,    output,             m.cache_read, m.cache_write};
  if (TRY(request_id_already_logged(conn, request_id, key))) {
    return false;
  }
  UsageCost c;
  // A cost stated by OpenCode is taken as the total, with no split into parts. Otherwise the cost
  // is worked out from the model's prices with a multiplier of 1.
  if (m.cost > 0) {
    c.total = plain_decimal_text(m.cost);
  } else {
    proxy::usage::TokenUsage u;
    u.input_tokens = m.input;
    u.output_tokens = output;
    u.cache_read_tokens = m.cache_read;
    u.cache_creation_tokens = m.cache_write;
    c = cost_breakdown("opencode", u, cached_prices(conn, prices, m.model),
                       core::Decimal::from_i64(1));
  }
  // The order must match the 24 placeholders of the statement. The model fills both model and
  // request_model, and the duration goes to latency_ms while first_token_ms stays null.
  const SqlValue params[] = {request_id,  "_opencode_session", "opencode",  m.model,
                             m.model,     m.input,             output,      m.cache_read,
                             m.cache_write, c.input,           c.output,    c.cache_read,
                             c.cache_creation, c.total,        m.duration,  nullptr,
                             200,         nullptr,             session_id,  "opencode_session",
                             1,           "1.0",               created_at,  "opencode_session"};
  auto inserted = conn.execute(
      "INSERT OR IGNORE INTO proxy_request_logs (\n"
      "            request_id, provider_id, app_type, model, request_model,\n"
      "            input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens,\n"
      "            input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
      "total_cost_usd,\n"
      "            latency_ms, first_token_ms, status_code, error_message, session_id,\n"
      "            provider_type, is_streaming, cost_multiplier, created_at, data_source\n"
      "        ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)",
      std::span<const SqlValue>(params));
  if (!inserted) {
    return fail(opencode_db_error("插入 OpenCode 会话日志失败: ", inserted.error()));
  }
  // A row ignored because of a conflict changes nothing, so the count is 0 and the caller books it
  // as skipped.
  return *inserted > 0;
}

// COALESCE covers a session without messages, since SQLite's MAX of several arguments is null as
// soon as one of them is. In the mixed layout a session found in both table pairs becomes one row
// with the later mark, so 500 and 700 give 700. Sessions come out oldest change first.
std::string session_list_sql(Layout layout) {
  auto part = [](const char* s, const char* m) {
    return fmt::format(
        "SELECT s.id,\n                MAX(s.time_updated, COALESCE(MAX(m.time_updated), "
        "s.time_updated)) AS sync_watermark\n         FROM {} s\n         LEFT JOIN {} m ON "
        "m.session_id = s.id\n         GROUP BY s.id",
        s, m);
  };
  std::string joined;
  if (layout == Layout::V1) {
    joined = part("session", "message");
  } else if (layout == Layout::V2) {
    joined = part("session_v2", "session_message");
  } else {
    joined = part("session_v2", "session_message") + " UNION ALL " + part("session", "message");
  }
  return fmt::format(
      "SELECT id, MAX(sync_watermark) AS sync_watermark FROM ({})\n         GROUP BY id ORDER BY "
      "sync_watermark, id",
      joined);
}

// Each query returns id, data and type in that order, which read_messages relies on. Only the
// mixed one has a second parameter. It sorts newest first and puts session_message ahead on equal
// times, so of two copies of a message the caller meets the preferred one first.
const char* message_sql(Layout layout) {
  switch (layout) {
    case Layout::V1:
      return "SELECT id, data, NULL FROM message WHERE session_id = ?1 ORDER BY time_created";
    case Layout::V2:
      return "SELECT id, data, type FROM session_message WHERE session_id = ?1 AND type IN "
             "('assistant', 'compaction') ORDER BY time_created";
    case Layout::Mixed:
      break;
  }
  return "SELECT id, data, type FROM (\n                 SELECT id, data, type, time_updated, 0 AS "
         "layout_priority\n                 FROM session_message\n                 WHERE "
         "session_id = ?1 AND type IN ('assistant', 'compaction')\n                   AND "
         "time_updated > ?2\n                 UNION ALL\n                 SELECT id, data, NULL AS "
         "type, time_updated, 1 AS layout_priority\n                 FROM message WHERE "
         "session_id = ?1 AND time_updated > ?2\n             ) ORDER BY time_updated DESC, "
         "layout_priority, id";
}

// Returns the whole session or an error. One unreadable row fails the session, so its cursor stays
// and it is read again later.
Result<std::vector<MessageRow>> read_messages(Connection& src, Layout layout,
                                              const std::string& session, std::int64_t since) {
  auto stmt = src.prepare(message_sql(layout));
  if (!stmt) {
    return fail(opencode_db_error("准备消息查询失败: ", stmt.error()));
  }
  // The bound values must match the placeholders of the chosen query, and the single-layout
  // queries have just the session id.
  Status bound = layout == Layout::Mixed ? stmt->bind_all({session, since})
                                         : stmt->bind_all({session});
  if (!bound) {
    return fail(opencode_db_error("查询消息失败: ", bound.error()));
  }
  std::vector<MessageRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      return fail(opencode_db_error("读取消息行失败: ", more.error()));
    }
    if (!*more) {
      return rows;
    }
    const database::Row r = stmt->row();
    auto id = r.get_text(0);
    auto data = r.get_text(1);
    auto type = r.get_opt_text(2);
    if (!id || !data || !type) {
      return fail(opencode_db_error("读取消息行失败: ", !id ? id.error() : !data ? data.error() : type.error()));
    }
    rows.push_back({std::move(*id), std::move(*data), std::move(*type)});
  }
}

// Messages are written this many at a time, in one transaction with the cursors of the
// sessions they complete: a first import of a large database commits a few dozen times instead
// of once a message, and the connection is held for one batch only (some tens of milliseconds).
// With 500 a batch, a first import of 200,000 messages spent about as long again on the
// commits' write-ahead log frames, which rewrite the same index pages batch after batch.
constexpr std::size_t kBatchMessages = 5000;

// The failed flag outlives a batch: when a message of a long session fails early, a later batch
// still leaves that session's cursor alone.
struct SessionProgress {
  std::string id;
  std::string key;  // the session's cursor
  std::int64_t watermark = 0;
  bool failed = false;
};

// For each session the caller uses open_session, then add for its messages, then close_session,
// and calls flush once at the end because the destructor writes nothing. The database, result and
// report passed in are held by reference and must outlive the writer.
class BatchWriter {
 public:
  BatchWriter(const database::Database& db, SessionSyncResult& result,
              const std::function<void(std::string)>& report)
      : db_(db), result_(result), report_(report) {}

  // Queues a message of the session last opened.
  void add(std::size_t session, OpenCodeUsageMessage m) {
    // A session may be spread over several batches. With 12000 messages, two batches are written
    // from here and the last 2000 wait for the final flush.
    pending_.push_back({session, std::move(m)});
    if (pending_.size() >= kBatchMessages) {
      flush();
    }
  }
  // Returns an index, not a pointer, because the vector may move its elements as it grows. The
  // list is not cleared between batches, so the index stays valid.
  std::size_t open_session(SessionProgress s) {
    sessions_.push_back(std::move(s));
    return sessions_.size() - 1;
  }
  // Every message of the session is queued: its cursor moves with the batch that writes the last.
  void close_session(std::size_t session) { closing_.push_back(session); }

  // A batch with closed sessions but no messages is still written, so a session without usable
  // messages gets its cursor moved too.
  void flush() {
    if (pending_.empty() && closing_.empty()) {
      return;
    }
    if (!write_batch()) {
      write_one_by_one();
    }
    pending_.clear();
    closing_.clear();
  }

 private:
  struct Pending {
    std::size_t session;
    OpenCodeUsageMessage m;
  };

  // The whole batch in one transaction; false (nothing written) when any step fails, so the
  // batch goes again message by message and each failure is told on its own.
  bool write_batch() {
    auto guard = db_.lock_conn();
    if (!guard) {
      return false;
    }
    Connection& conn = **guard;
    // An immediate transaction takes SQLite's write lock at the start instead of at the first
    // insert.
    auto tx = database::Transaction::begin(conn, database::Transaction::Behavior::Immediate);
    if (!tx) {
      return false;
    }
    // Counted locally and added to the result after the commit, because write_one_by_one counts
    // the same messages again when this attempt fails.
    std::uint32_t imported = 0;
    std::uint32_t skipped = 0;
    for (const Pending& p : pending_) {
      auto added = insert_message(conn, sessions_[p.session].id, p.m, prices_);
      if (!added) {
        return false;
      }
      (*added ? imported : skipped) += 1;
    }
    // Cursors go into the same transaction as the rows, so a cursor cannot be stored ahead of the
    // messages it covers.
    for (std::size_t s : closing_) {
      if (!sessions_[s].failed &&
          !save_line_cursor(conn, sessions_[s].key, sessions_[s].watermark, 0)) {
        return false;
      }
    }
    if (!tx->commit()) {
      return false;
    }
    result_.imported += imported;
    result_.skipped += skipped;
    return true;
  }

  // Stores each message on its own, so a bad one does not take the others with it. A failure is
  // reported, counted as skipped and marks the session. The next run then reads that session again
  // and finds the rows already stored by their request ids.
  void write_one_by_one() {
    for (const Pending& p : pending_) {
      SessionProgress& s = sessions_[p.session];
      auto added = [&]() -> Result<bool> {
        // The lock is held for one message. Failing to get it counts as a failure of that message.
        auto guard = TRY(db_.lock_conn());
        return insert_message(*guard, s.id, p.m, prices_);
      }();
      if (!added) {
        report_(fmt::format("OpenCode 消息插入失败 {}: {}", request_id_of(s.id, p.m),
                            added.error().display()));
        result_.skipped += 1;
        s.failed = true;
      } else {
        (*added ? result_.imported : result_.skipped) += 1;
      }
    }
    for (std::size_t i : closing_) {
      const SessionProgress& s = sessions_[i];
      if (s.failed) {
        continue;
      }
      // A cursor that cannot be saved is reported, which also keeps the cursor of the whole
      // database from moving.
      if (auto st = save_line_cursor_locked(db_, s.key, s.watermark, 0); !st) {
        report_(fmt::format("OpenCode 会话同步状态更新失败 {}: {}", s.id, st.error().display()));
      }
    }
  }

  const database::Database& db_;
  SessionSyncResult& result_;
  const std::function<void(std::string)>& report_;
  ModelPriceCache prices_;
  std::vector<SessionProgress> sessions_;
  std::vector<Pending> pending_;
  std::vector<std::size_t> closing_;
};

}  // namespace

Result<SessionSyncResult> sync_opencode_session_usage(const database::Database& db,
                                                      const std::filesystem::path& opencode_db,
                                                      const CursorSnapshot& snapshot) {
  SessionSyncResult result;
  if (!modified_ns_of(opencode_db)) {
    return result;
  }
  // The "-wal" file matters because SQLite in WAL mode writes commits there first. The time is
  // taken before reading, so a change made during the import is later than the stored cursor and
  // starts another run.
  const auto change = db_change_time_ns(opencode_db, "-wal");
  if (!change) {
    return fail(AppError::config("无法读取 opencode.db 元数据: 无法访问文件"));
  }
  const std::string db_key = opencode_db.string();
  // Looks in the snapshot passed in, so cursors saved during this run are not seen here.
  auto cursor_of = [&](const std::string& key) -> std::optional<std::int64_t> {
    auto it = snapshot.find(key);
    return it == snapshot.end() ? std::nullopt : std::optional(it->second.last_modified);
  };
  const std::int64_t db_cursor = cursor_of(db_key).value_or(0);
  if (db_cursor >= *change) {
    result.files_scanned = 1;
    return result;
  }
  auto opened = open_tool_db_read_only(opencode_db);
  if (!opened) {
    return fail(opencode_db_error("无法打开 opencode.db: ", opened.error()));
  }
  Connection& src = *opened;
  Layout layout = Layout::V1;
  if (TRY(opencode_table_exists(src, "session_v2")) &&
      TRY(opencode_table_exists(src, "session_message"))) {
    layout = Layout::V2;
    if (TRY(opencode_table_exists(src, "session")) && TRY(opencode_table_exists(src, "message"))) {
      layout = Layout::Mixed;
    }
  }
  // In the mixed layout this time, in milliseconds, marks what earlier imports already covered. It
  // is derived once from the database cursor, so 1700000000123456789 ns becomes 1700000000123, or
  // 0 when nothing was imported before. It is saved at once and reused later, so the mark does not
  // move with the database cursor.
  std::int64_t mixed_since = 0;
  if (layout == Layout::Mixed) {
    const std::string key = db_key + ":mixed-v1-v2-since";
    if (auto c = cursor_of(key)) {
      mixed_since = *c;
    } else {
      mixed_since = db_cursor > 0 ? db_cursor / 1000000 : 0;
      TRY_VOID(save_line_cursor_locked(db, key, mixed_since, 0));
    }
  }
  std::vector<SessionEntry> sessions;
  {
    auto stmt = src.prepare(session_list_sql(layout));
    if (!stmt) {
      return fail(opencode_db_error("准备会话查询失败: ", stmt.error()));
    }
    for (bool first = true;; first = false) {
      auto more = stmt->step();
      if (!more) {
        return fail(opencode_db_error(first ? "查询会话失败: " : "读取会话行失败: ", more.error()));
      }
      if (!*more) {
        break;
      }
      const database::Row r = stmt->row();
      auto id = r.get_text(0);
      auto mark = r.get_i64(1);
      if (!id || !mark) {
        return fail(opencode_db_error("读取会话行失败: ", !id ? id.error() : mark.error()));
      }
      sessions.push_back({std::move(*id), *mark});
    }
  }
  // Each reported text also lands in result.errors, and a non-empty list stops the database cursor
  // from being saved below.
  const std::function<void(std::string)> report = [&](std::string text) {
    TLOG_WARN(kT, "[OPENCODE-SYNC] {}", text);
    result.errors.push_back(std::move(text));
  };
  BatchWriter writer(db, result, report);
  for (const SessionEntry& s : sessions) {
    std::string key = fmt::format("{}:{}", db_key, s.id);
    // The later of the two marks applies. A session changed at 700 with cursor 500 is skipped when
    // the mixed mark is 800.
    const std::int64_t last = std::max(cursor_of(key).value_or(0), mixed_since);
    if (s.watermark <= last) {
      continue;
    }
    auto rows = read_messages(src, layout, s.id, mixed_since);
    if (!rows) {
      // The session was not opened in the writer, so its cursor stays while the others go on.
      report(fmt::format("OpenCode 会话消息查询失败 {}: {}", s.id, rows.error().display()));
      continue;
    }
    const std::size_t session = writer.open_session({s.id, std::move(key), s.watermark});
    std::unordered_set<std::string> seen;
    for (const MessageRow& row : *rows) {
      // The first copy of an id wins, which depends on the order set by message_sql.
      if (!seen.insert(row.id).second) {
        continue;
      }
      if (auto m = reduce(row)) {
        writer.add(session, std::move(*m));
      }
    }
    writer.close_session(session);
  }
  // This must come before the test of the errors, since failures of the last batch are reported in
  // here.
  writer.flush();
  // After an error the next run opens the database again, but sessions that were finished are
  // passed over by their own cursors.
  if (result.errors.empty()) {
    TRY_VOID(save_line_cursor_locked(db, db_key, *change, 0));
  }
  if (result.imported > 0) {
    TLOG_INFO(kT, "[OPENCODE-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个会话",
              result.imported, result.skipped, sessions.size());
  }
  result.files_scanned = 1;
  return result;
}

Result<SessionSyncResult> import_opencode_session_usage(const database::Database& db,
                                                        const CursorSnapshot& snapshot) {
  return sync_opencode_session_usage(db, tools::opencode::db_path(core::fs::get_home_dir()),
                                     snapshot);
}

}  // namespace tallowby::services::usage::session_import
