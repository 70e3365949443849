/*
 * Imports token usage from Grok Build update logs into proxy_request_logs and keeps, for each log,
 * a cursor of how far it has been consumed. sync_grokbuild_roots gathers the logs and hands them
 * one by one to import_log, which parses a line into a GrokTurn, prices each model's entry through
 * grok_cost and upserts it. Rows and cursor are not saved in one transaction: the cursor comes
 * last, and a log reread from the same start builds the same request ids, so it meets its earlier
 * rows instead of adding new ones. A log that fails adds its error text to the total and the next
 * log still runs.
 */
#include "services/usage/session_import/grokbuild.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>

#include "core/decimal.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "proxy/usage/parser.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;
using database::SqlValue;

// A missing, negative, fractional or non-numeric member counts as 0, so one odd counter does not
// reject the whole record.
std::uint64_t unsigned_of(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::find_member(obj, key);
  return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t cap_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// The turn a usage record describes.
struct GrokTurn {
  // Unix seconds; becomes the row's created_at and decides whether the turn has settled.
  std::int64_t time_secs = 0;
  // Empty when the record has none; import_log then builds the request key from the record's place
  // in the log.
  std::string prompt_id;
  // The flag of the whole turn; import_log combines it with each model's own flag, and either one
  // makes the cost partial.
  bool cost_is_partial = false;
  std::vector<std::pair<std::string, GrokModelUsage>> entries;  // by model name
};

// Accepts a text timestamp or an integer one and gives Unix seconds. A fraction, another type or
// an unparsable text gives none, which makes parse_usage_record drop the record.
std::optional<std::int64_t> record_time_secs(const json::Value& record) {
  const json::Value* ts = json::find_member(record, "timestamp");
  if (ts == nullptr) {
    return std::nullopt;
  }
  if (ts->is_string()) {
    auto ms = parse_timestamp_ms(ts->get_ref<const std::string&>());
    if (!ms) {
      return std::nullopt;
    }
    // Rounds down on both sides of 1970, where plain division would round towards zero: -1 ms
    // gives -1 and -1001 ms gives -2, as 1999 ms gives 1.
    return *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
  }
  std::int64_t n = 0;
  if (ts->is_number_unsigned()) {
    const auto u = ts->get<std::uint64_t>();
    // The cast below would turn a larger value negative, so it counts as no time at all.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    n = static_cast<std::int64_t>(u);
  } else if (ts->is_number_integer()) {
    n = ts->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  // Tells milliseconds from seconds by size: 1700000000000 is above the limit and becomes
  // 1700000000, while 1700000000 is kept as it is. Negative numbers are taken as seconds.
  return n > 100000000000 ? n / 1000 : n;
}

// Gives none for any line that is not a finished turn with a usage object and a readable time.
// import_log consumes such lines without counting them, so a change to these checks also shifts
// the "idx" request keys and the records passed over for a line cursor.
std::optional<GrokTurn> parse_usage_record(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  const json::Value& r = *doc;
  const std::string* method = json::find_string(r, "method");
  if (method == nullptr || *method != "_x.ai/session/update") {
    return std::nullopt;
  }
  const json::Value* params = json::find_member(r, "params");
  const json::Value* update =
      params != nullptr && params->is_object() ? json::find_member(*params, "update") : nullptr;
  if (update == nullptr || !update->is_object()) {
    return std::nullopt;
  }
  // Only a different kind rejects the record; one that carries no kind goes on to the usage check.
  if (const std::string* kind = json::find_string(*update, "sessionUpdate");
      kind != nullptr && *kind != "turn_completed") {
    return std::nullopt;
  }
  const json::Value* usage = json::find_member(*update, "usage");
  if (usage == nullptr || !usage->is_object()) {
    return std::nullopt;
  }
  const auto time = record_time_secs(r);
  if (!time) {
    return std::nullopt;
  }
  GrokTurn t;
  t.time_secs = *time;
  if (const std::string* p = json::find_string(*update, "prompt_id")) {
    t.prompt_id = *p;
  }
  if (const json::Value* partial = json::find_member(*usage, "costIsPartial");
      partial != nullptr && partial->is_boolean()) {
    t.cost_is_partial = partial->get<bool>();
  }
  const json::Value* by_model = json::find_member(*usage, "modelUsage");
  // An absent or empty "modelUsage" falls back to the totals of the usage object itself, booked
  // under the model name "unknown".
  if (by_model != nullptr && by_model->is_object() && !by_model->empty()) {
    for (const auto& [name, value] : by_model->items()) {
      t.entries.emplace_back(name, grok_model_usage_fields(value));
    }
    // Orders the entries by model name, so rows are written in the same order however the log
    // lists the models.
    std::sort(t.entries.begin(), t.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  } else {
    t.entries.emplace_back("unknown", grok_model_usage_fields(*usage));
  }
  return t;
}

// The name of the folder that holds the log: ".../s1/updates.jsonl" gives "s1". It becomes part of
// every request id, so changing it would make reread turns look new.
std::string session_id_of(const fs::path& log) {
  const fs::path parent = log.parent_path();
  if (parent.empty() || !parent.has_filename()) {
    return "unknown";
  }
  const std::string name = parent.filename().native();
  return core::is_valid_utf8(name) ? name : "unknown";
}

// The five cost texts and the warning to log when the row is written.
struct GrokCost {
  UsageCost cost;
  // Handed back rather than logged here, because only import_log learns whether the row really
  // changed.
  std::optional<std::string> warning;
};

// Chooses between the local price and the cost the CLI reports. With a price, the four part costs
// are local and a complete reported cost replaces the total, so the parts need not add up to it.
// Without a price, the reported cost is the total, partial or not. With neither, the cost keeps
// its defaults.
GrokCost grok_cost(const std::string& model, const GrokModelUsage& u, bool partial,
                   const std::optional<database::ModelPrices>& prices,
                   const std::string& request_id) {
  GrokCost out;
  std::optional<core::Decimal> reported;
  // Zero ticks mean that no cost was reported, not that the turn was free.
  if (u.cost_usd_ticks != 0) {
    // Ten billion ticks are one dollar: 12345000000 ticks give 1.2345.
    reported = core::Decimal::from_u64(u.cost_usd_ticks).div_pow10(10).normalized();
  }
  if (prices) {
    proxy::usage::TokenUsage usage;
    usage.input_tokens = cap_u32(u.input_tokens);
    usage.output_tokens = cap_u32(u.output_tokens);
    usage.cache_read_tokens = cap_u32(u.cached_read_tokens);
    out.cost = cost_breakdown("grokbuild", usage, prices, core::Decimal::from_i64(1));
    // A partial cost is only a lower bound, so it must not replace a locally computed total.
    if (!partial && reported) {
      const auto local = core::Decimal::parse(out.cost.total);
      out.cost.total = reported->to_string();
      if (local) {
        auto diff = local->checked_sub(*reported);
        const auto one_percent = reported->div_pow10(2);
        const auto floor = core::Decimal::from_i64(1).div_pow10(6);
        // The tolerance is one percent of the reported cost but at least 0.000001 dollars. For a
        // reported 0.5 it is 0.005, so a local 0.506 warns and 0.504 does not; for a reported
        // 0.00001 the floor applies, which keeps rounding in tiny amounts quiet.
        const core::Decimal& threshold = one_percent > floor ? one_percent : floor;
        if (diff && (diff->is_negative() ? diff->negated() : *diff) > threshold) {
          out.warning = fmt::format(
              "本地定价与 CLI 自报成本偏差超阈值，total 已以自报为准，请更新本地定价: "
              "model={} local={} reported={} request_id={}",
              model, local->to_string(), reported->to_string(), request_id);
        }
      }
    }
  } else if (reported) {
    out.cost.total = reported->to_string();
    // The name "unknown" comes from records without a model breakdown, so a warning to add a price
    // for it would be of no use.
    if (model != "unknown") {
      out.warning = fmt::format("模型定价未找到，采用 CLI 自报成本入账{}: model={} total={} request_id={}",
                                partial ? "（上游标记为部分费用，实际为下界）" : "", model,
                                reported->to_string(), request_id);
    }
  } else if (model != "unknown") {
    out.warning = fmt::format("模型定价未找到且无自报成本，成本记 0: model={} request_id={}",
                              model, request_id);
  }
  return out;
}

// A conflict updates only a row this importer wrote; a row of another source with the same id is
// left alone. The update also needs a changed token count, latency or model, so a new price by
// itself does not rewrite old rows, and rereading an unchanged turn reports zero changes.
// created_at and session_id keep their first values.
constexpr std::string_view kUpsertSql =
    "INSERT INTO proxy_request_logs (\n"
    "request_id, provider_id, app_type, model, request_model,\n"
    "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens,\n"
    "input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
    "total_cost_usd,\n"
    "latency_ms, first_token_ms, status_code, error_message, session_id,\n"
    "provider_type, is_streaming, cost_multiplier, created_at, data_source,\n"
    "input_token_semantics\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24, ?25)\n"
    "ON CONFLICT(request_id) DO UPDATE SET\n"
    "model = excluded.model,\n"
    "input_tokens = excluded.input_tokens,\n"
    "output_tokens = excluded.output_tokens,\n"
    "cache_read_tokens = excluded.cache_read_tokens,\n"
    "input_cost_usd = excluded.input_cost_usd,\n"
    "output_cost_usd = excluded.output_cost_usd,\n"
    "cache_read_cost_usd = excluded.cache_read_cost_usd,\n"
    "cache_creation_cost_usd = excluded.cache_creation_cost_usd,\n"
    "total_cost_usd = excluded.total_cost_usd,\n"
    "latency_ms = excluded.latency_ms\n"
    "WHERE data_source = 'grok_session'\n"
    "AND (input_tokens != excluded.input_tokens\n"
    "OR output_tokens != excluded.output_tokens\n"
    "OR cache_read_tokens != excluded.cache_read_tokens\n"
    "OR latency_ms != excluded.latency_ms\n"
    "OR model != excluded.model)";

// True when the row was written or changed.
Result<bool> upsert_entry(const database::Database& db, const std::string& request_id,
                          const std::string& model, const GrokModelUsage& u, bool partial,
                          const std::string& session_id, std::int64_t created_at,
                          std::optional<std::string>& warning) {
  // Held until return, so the price lookup and the write run under the same lock.
  auto guard = TRY(db.lock_conn());
  const auto prices = database::find_model_pricing(*guard, model);
  GrokCost c = grok_cost(model, u, partial, prices, request_id);
  warning = std::move(c.warning);
  // Clamped because SQLite integers are signed 64-bit and a plain cast would store a huge duration
  // as a negative one.
  const std::int64_t latency =
      u.api_duration_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(u.api_duration_ms);
  // The order must match ?1 to ?25 in kUpsertSql. The model is passed twice, for model and
  // request_model.
  const SqlValue params[] = {request_id,
                             "_grok_session",
                             "grokbuild",
                             model,
                             model,
                             cap_u32(u.input_tokens),
                             cap_u32(u.output_tokens),
                             cap_u32(u.cached_read_tokens),
                             0,
                             c.cost.input,
                             c.cost.output,
                             c.cost.cache_read,
                             c.cost.cache_creation,
                             c.cost.total,
                             latency,
                             nullptr,
                             200,
                             nullptr,
                             session_id,
                             "grok_session",
                             1,
                             "1.0",
                             created_at,
                             "grok_session",
                             1};
  auto changed = guard->execute(kUpsertSql, std::span<const SqlValue>(params));
  if (!changed) {
    return fail(AppError::database("插入 Grok Build 会话日志失败: " + changed.error().text));
  }
  // Zero means that the row was there with equal values or belongs to another source; import_log
  // counts both as skipped.
  return *changed > 0;
}

// Reads one log into `out`. An error fails the log: its counts are dropped, its cursor stays.
Status import_log(const database::Database& db, const CursorSnapshot& snapshot,
                  const fs::path& path, SessionSyncResult& out) {
  // The cursor's key. It must be formed exactly as in earlier runs, or the log would be read again
  // from its beginning.
  const std::string key = core::utf8_lossy(path.native());
  auto st = stat_log_file(path);
  if (!st) {
    return fail(AppError::config("无法读取文件元数据: " + st.error().message()));
  }
  const SessionLogCursor* cursor = nullptr;
  if (auto it = snapshot.find(key); it != snapshot.end()) {
    cursor = &it->second;
  }
  const std::int64_t stored = cursor != nullptr ? cursor->last_modified : 0;
  // Compares modification times only: a log not newer than its cursor is not opened. The deferral
  // below depends on this and saves the old time to get past it.
  if (stored >= st->mtime_ns) {
    return {};
  }
  const std::string session_id = session_id_of(path);
  std::int64_t start = 0;
  std::int64_t to_skip = 0;
  // A byte offset wins. A cursor with only a line offset makes the read start at byte 0 and pass
  // over that many usage records, not text lines: an offset of 3 skips records 0, 1 and 2.
  if (cursor != nullptr && cursor->last_byte_offset) {
    start = std::max<std::int64_t>(0, *cursor->last_byte_offset);
  } else if (cursor != nullptr && cursor->last_line_offset > 0) {
    to_skip = cursor->last_line_offset;
  }
  // With a cursor at 500 and a file of 200 bytes, the cursor moves to 200 and nothing is imported;
  // only what is appended later will be read.
  if (st->size < start) {
    TLOG_WARN(kGrokLogTarget, "[GROK-SYNC] 文件被截断，游标钉至 EOF、不重放旧区间: {}", key);
    return save_byte_cursor(db, key, st->mtime_ns, st->size);
  }
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    return fail(AppError::config("无法打开文件: " + opened.error().message()));
  }
  if (!*opened) {
    return {};  // not a regular file
  }
  core::fs::ReadFile& file = **opened;
  if (start > 0) {
    if (auto sought = file.seek(static_cast<std::uint64_t>(start)); !sought) {
      return fail(AppError::config("无法定位会话日志: " + sought.error().message()));
    }
  }
  const std::int64_t now = current_unix_secs();
  // The reader is told the start as well, so that its positions are offsets in the file and can be
  // saved as cursors.
  LogLineReader reader(file, static_cast<std::uint64_t>(start), kGrokMaxLineBytes);
  // Counts for this log alone, merged into the caller's total only on the two paths that succeed
  // after reading.
  SessionSyncResult part;
  // The end of the last consumed line, and so the offset saved as the cursor.
  std::int64_t offset = start;
  // Counts the usage records seen in this run, starting at 0 wherever the read began.
  std::int64_t ordinal = 0;
  for (;;) {
    const std::int64_t line_start = offset;
    auto next = reader.next();
    if (!next) {
      TLOG_WARN(kGrokLogTarget, "[GROK-SYNC] 读取中断 {} @{}: {}", key, offset,
                next.error().message());
      break;
    }
    if (!*next) {
      break;
    }
    const LogLine& line = **next;
    if (line.oversized) {
      // Passed over whole; a file that ends inside it is consumed to its end.
      offset = line.terminated ? static_cast<std::int64_t>(reader.position())
                               : line_start + static_cast<std::int64_t>(line.length);
      continue;
    }
    // The offset still points at the start of this line, so a half-written record is read again in
    // full once it is complete.
    if (!line.terminated) {
      break;  // left for a later run
    }
    offset = static_cast<std::int64_t>(reader.position());
    // The offset has already moved on, so an unreadable, blank or unrelated line is consumed and
    // not looked at again.
    if (!core::is_valid_utf8(line.text)) {
      continue;
    }
    const std::string_view text = core::trim_white_space(line.text);
    if (text.empty()) {
      continue;
    }
    auto turn = parse_usage_record(text);
    if (!turn) {
      continue;
    }
    // Counted before the skip test, so a record has the same index whether or not earlier ones are
    // passed over.
    const std::int64_t n = ordinal++;
    if (n < to_skip) {
      continue;
    }
    std::int64_t age = 0;
    // Saturates for extreme times: a turn too far in the future gets the smallest age and is
    // deferred, one too far in the past gets the largest and is imported.
    if (__builtin_sub_overflow(now, turn->time_secs, &age)) {
      age = turn->time_secs > now ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    }
    // Stops at the first unsettled turn, since a cursor cannot leave a gap. It is saved at the
    // start of this line and with the old modification time; with the new one, the check at the
    // top would skip the log next time although this turn is still waiting. Turns dated in the
    // future have a negative age and wait too.
    if (age <= kGrokSettleSecs) {
      TRY_VOID(save_byte_cursor(db, key, stored, line_start));
      part.deferred_files = 1;
      out.merge(part);
      return {};
    }
    bool taken_over = false;
    {
      // Asked once per turn, for all its models. The guard ends with this block, so the lock is
      // free again before upsert_entry takes it.
      auto guard = TRY(db.lock_conn());
      taken_over = TRY(grok_takeover_activity_near(*guard, turn->time_secs));
    }
    for (const auto& [model, u] : turn->entries) {
      // An entry without tokens yields no row and is not counted as skipped.
      if (u.input_tokens == 0 && u.output_tokens == 0 && u.cached_read_tokens == 0) {
        continue;
      }
      if (taken_over) {
        ++part.skipped;
        continue;
      }
      // Without a prompt id, the key is the record's place. A read from byte 0 uses the index, so
      // the third record is "idx2"; a read that starts later uses the line's byte offset, such as
      // "off5000", because its index starts at 0 again and would clash with keys of the first run.
      const std::string request_key = !turn->prompt_id.empty() ? turn->prompt_id
                                      : start > 0              ? fmt::format("off{}", line_start)
                                                               : fmt::format("idx{}", n);
      // The model is part of the id because one turn may give several rows.
      const std::string request_id =
          fmt::format("grok_session:{}:{}:{}", session_id, request_key, model);
      std::optional<std::string> warning;
      auto wrote = upsert_entry(db, request_id, model, u, turn->cost_is_partial || u.cost_is_partial,
                                session_id, turn->time_secs, warning);
      if (!wrote) {
        TLOG_WARN(kGrokLogTarget, "[GROK-SYNC] 插入失败 ({}): {}", request_id,
                  wrote.error().display());
        ++part.skipped;
      } else if (*wrote) {
        ++part.imported;
        // Logged only for a row that was added or changed, so rereading a turn does not repeat its
        // warning.
        if (warning) {
          TLOG_WARN(kGrokLogTarget, "[GROK-SYNC] {}", *warning);
        }
      } else {
        ++part.skipped;
      }
    }
  }
  // Saved after the rows: if the run stops before this, the lines are read again, whereas a cursor
  // saved first would lose them. The modification time is the one taken before reading, so a later
  // write still makes the log look newer.
  TRY_VOID(save_byte_cursor(db, key, st->mtime_ns, offset));
  out.merge(part);
  return {};
}

}  // namespace

GrokModelUsage grok_model_usage_fields(const json::Value& v) {
  GrokModelUsage u;
  if (!v.is_object()) {
    return u;
  }
  u.input_tokens = unsigned_of(v, "inputTokens");
  u.output_tokens = unsigned_of(v, "outputTokens");
  u.cached_read_tokens = unsigned_of(v, "cachedReadTokens");
  u.api_duration_ms = unsigned_of(v, "apiDurationMs");
  u.model_calls = unsigned_of(v, "modelCalls");
  u.cost_usd_ticks = unsigned_of(v, "costUsdTicks");
  // A flag that is not a boolean is ignored and leaves false.
  if (const json::Value* p = json::find_member(v, "costIsPartial"); p != nullptr && p->is_boolean()) {
    u.cost_is_partial = p->get<bool>();
  }
  return u;
}

// Callers start with depth 0 for the root, so folders at depths 0 to 16 are listed and one at 17
// is refused with a warning.
void collect_grok_update_files(const fs::path& dir, std::vector<fs::path>& out, int depth) {
  if (depth > kGrokMaxDepth) {
    TLOG_WARN(kGrokLogTarget, "Grok session directory traversal exceeded max depth {} at {}",
              kGrokMaxDepth, core::utf8_lossy(dir.native()));
    return;
  }
  std::error_code ec;
  // A folder that is missing or cannot be opened sets the error code, and the loop then does not
  // run: it counts as empty, not as a failure.
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    // Looks at the entry itself and not at a link's target, so a link back to a parent folder
    // cannot cause endless descent.
    const fs::file_status status = it->symlink_status(se);
    if (se) {
      continue;
    }
    if (fs::is_symlink(status)) {
      TLOG_INFO(kGrokLogTarget, "[GROK-SYNC] 跳过符号链接（不跟随）: {}",
                core::utf8_lossy(it->path().native()));
    } else if (fs::is_directory(status)) {
      collect_grok_update_files(it->path(), out, depth + 1);
    } else if (it->path().filename() == "updates.jsonl") {
      // Matches by name only; import_log later passes over an entry that is not a regular file.
      out.push_back(it->path());
    }
  }
}

SessionSyncResult sync_grokbuild_roots(const database::Database& db, const CursorSnapshot& snapshot,
                                       const std::vector<fs::path>& roots) {
  std::vector<fs::path> logs;
  for (const fs::path& root : roots) {
    collect_grok_update_files(root, logs, 0);
  }
  SessionSyncResult total;
  total.files_scanned = static_cast<std::uint32_t>(
      std::min<std::size_t>(logs.size(), std::numeric_limits<std::uint32_t>::max()));
  for (const fs::path& log : logs) {
    // import_log adds its counts to the total itself; only the error text is left to record here.
    if (auto done = import_log(db, snapshot, log, total); !done) {
      std::string text = fmt::format("Grok Build 会话文件解析失败 {}: {}",
                                     core::utf8_lossy(log.native()), done.error().display());
      TLOG_WARN(kGrokLogTarget, "[GROK-SYNC] {}", text);
      total.errors.push_back(std::move(text));
    }
  }
  if (total.imported > 0) {
    TLOG_INFO(kGrokLogTarget,
              "[GROK-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件, 延后 {} 个文件",
              total.imported, total.skipped, total.files_scanned, total.deferred_files);
  }
  return total;
}

Result<SessionSyncResult> sync_grokbuild_session_usage(const database::Database& db,
                                                       const CursorSnapshot& snapshot) {
  // Failures of single logs travel in the errors list of the result, not as an error of this call.
  return sync_grokbuild_roots(db, snapshot, tools::grok::grok_session_roots());
}

}  // namespace tallowby::services::usage::session_import
