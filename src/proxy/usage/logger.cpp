#include "proxy/usage/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <type_traits>
#include <variant>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/backup_support.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "database/database.hpp"
#include "database/usage_aggregates.hpp"
#include "database/usage_pricing.hpp"
#include "database/value_rows.hpp"
#include "models/app_type.hpp"
#include "proxy/records.hpp"
#include "proxy/usage/request_log_spool.hpp"

namespace tallowby::proxy::usage {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::usage::logger";
constexpr std::size_t kErrorMessageChars = 4096;
// How long a caller waits at the queue's bound before it writes the queue itself.
constexpr std::chrono::seconds kStalledWorker{1};
// The page cache the writer leaves behind once it has caught up: the pages its next slice walks
// again (the upper levels of the log's table and indexes, their last leaves, the derived
// tables' current buckets) fit, and are not read back from the file. It is trimmed to that once
// it grew past the slack above it, not after every slice of a few rows (a trim prepares three
// pragmas).
constexpr std::size_t kIdleCacheBytes = 1536 * 1024;
constexpr std::size_t kIdleCacheSlack = 256 * 1024;
// Rows a statement writes together at most (a slice takes several): their values, about a
// kilobyte a row, are held while it runs.
constexpr std::size_t kRowsTogether = 256;
// The slice size below which the first-token times go to the day tallies' pending additions: a
// larger slice shares each rewrite of a tally among enough rows.
constexpr std::size_t kPendingDayTalliesBelow = 512;
// Rows a transaction writes at most: only one slice's rows are unpacked and priced at a time
// (some megabytes), however long the queue grew. A larger slice commits less often and shares
// more of the pages its inserts change in the log's indexes, whose keys (request ids, token
// counts) are scattered.
constexpr std::size_t kSlice = 2048;

core::Decimal dec(std::uint64_t n) { return core::Decimal::from_u64(n); }

Result<core::Decimal> checked(std::optional<core::Decimal> v) {
  if (!v) {
    return fail(AppError::database("cost arithmetic overflow"));
  }
  return *v;
}

// tokens x price / 1,000,000, multiplied first.
Result<core::Decimal> per_million(const core::Decimal& tokens, const core::Decimal& price) {
  auto product = TRY(checked(tokens.checked_mul(price)));
  return product.div_pow10(6);
}

int semantics_of(std::string_view app) { return input_includes_cache_tokens(app) ? 1 : 2; }

std::string canonical_tuple(const RequestLogEntry& e) {
  json::Value arr =
      json::Value::array({e.app_type, e.provider_id, e.model, semantics_of(e.app_type),
                          e.usage.input_tokens, e.usage.output_tokens, e.usage.cache_read_tokens,
                          e.usage.cache_creation_tokens, e.status_code});
  return json::dump_compact(arr);
}

struct ExistingRow {
  std::string data_source;
  std::string tuple;
};

Result<std::optional<ExistingRow>> find_request_log_tuple(database::Connection& conn,
                                                          std::string_view request_id) {
  auto stmt = TRY(conn.prepare_cached(
      "SELECT data_source, app_type, provider_id, model, input_token_semantics, input_tokens, "
      "output_tokens, cache_read_tokens, cache_creation_tokens, status_code FROM "
      "proxy_request_logs WHERE request_id = ?1"));
  TRY_VOID(stmt->bind_all({request_id}));
  if (!TRY(stmt->step())) {
    return std::optional<ExistingRow>();
  }
  const auto row = stmt->row();
  auto source = TRY(row.get_opt_text(0));
  json::Value arr =
      json::Value::array({TRY(row.get_text(1)), TRY(row.get_text(2)), TRY(row.get_text(3)),
                          TRY(row.get_i64(4)), TRY(row.get_i64(5)), TRY(row.get_i64(6)),
                          TRY(row.get_i64(7)), TRY(row.get_i64(8)), TRY(row.get_i64(9))});
  return std::optional<ExistingRow>(ExistingRow{source.value_or("proxy"), json::dump_compact(arr)});
}

constexpr std::string_view kLogColumns =
    "request_id, provider_id, app_type, model, request_model, pricing_model, input_tokens, "
    "output_tokens, cache_read_tokens, cache_creation_tokens, input_token_semantics, "
    "input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
    "total_cost_usd, latency_ms, first_token_ms, status_code, error_message, session_id, "
    "provider_type, is_streaming, cost_multiplier, created_at";
constexpr std::size_t kLogParams = 25;

std::string insert_sql(std::string_view verb) {
  return fmt::format(
      "{} INTO proxy_request_logs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)",
      verb, kLogColumns);
}

// The values of one row under `id`, in the order of kLogColumns, appended to `out`.
void append_row_params(std::vector<database::SqlValue>& out, std::string_view id,
                       const RequestLogEntry& e) {
  auto cost = [&](auto member) {
    return e.cost ? ((*e.cost).*member).to_string() : std::string("0");
  };
  std::optional<std::string> error;
  if (e.error_message) {
    error = core::first_chars(*e.error_message, kErrorMessageChars);
  }
  std::optional<std::int64_t> first_token;
  if (e.first_token_ms) {
    first_token = static_cast<std::int64_t>(*e.first_token_ms);
  }
  const auto now = e.created_at ? *e.created_at
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  out.emplace_back(std::string(id));
  out.emplace_back(e.provider_id);
  out.emplace_back(e.app_type);
  out.emplace_back(e.model);
  out.emplace_back(e.request_model);
  out.emplace_back(e.pricing_model);
  out.emplace_back(static_cast<std::int64_t>(e.usage.input_tokens));
  out.emplace_back(static_cast<std::int64_t>(e.usage.output_tokens));
  out.emplace_back(static_cast<std::int64_t>(e.usage.cache_read_tokens));
  out.emplace_back(static_cast<std::int64_t>(e.usage.cache_creation_tokens));
  out.emplace_back(semantics_of(e.app_type));
  out.emplace_back(cost(&CostBreakdown::input_cost));
  out.emplace_back(cost(&CostBreakdown::output_cost));
  out.emplace_back(cost(&CostBreakdown::cache_read_cost));
  out.emplace_back(cost(&CostBreakdown::cache_creation_cost));
  out.emplace_back(cost(&CostBreakdown::total_cost));
  out.emplace_back(static_cast<std::int64_t>(e.latency_ms));
  out.emplace_back(first_token);
  out.emplace_back(static_cast<std::int64_t>(e.status_code));
  out.emplace_back(error);
  out.emplace_back(e.session_id);
  out.emplace_back(e.provider_type);
  out.emplace_back(e.is_streaming);
  out.emplace_back(e.cost_multiplier);
  out.emplace_back(static_cast<std::int64_t>(now));
}

// The insert that leaves a taken id alone, of rows read through value_rows: one statement
// serves the writer's rows alone and its slices' rows together (each cached statement holds its
// own copy of the insert triggers' programs, some hundreds of kilobytes).
const std::string& insert_rows_sql() {
  static const std::string sql = [] {
    std::string columns;
    for (std::size_t c = 0; c < kLogParams; ++c) {
      columns += fmt::format("{}c{}", c == 0 ? "" : ", ", c);
    }
    return fmt::format(
        "INSERT OR IGNORE INTO proxy_request_logs ({}) SELECT {} FROM value_rows(?1)", kLogColumns,
        columns);
  }();
  return sql;
}

// How a new row goes in: bound to a one-row statement (the cheapest for a row alone), or read
// through value_rows (the writer's statement).
enum class RowInsert { Bound, ValueRows };

Result<bool> write_row(database::Connection& conn, bool replace, std::string_view id,
                       const RequestLogEntry& e, RowInsert how) {
  static const std::string kIgnore = insert_sql("INSERT OR IGNORE");
  static const std::string kReplace = insert_sql("INSERT OR REPLACE");
  std::vector<database::SqlValue> params;
  params.reserve(kLogParams);
  append_row_params(params, id, e);
  auto changed =
      !replace && how == RowInsert::ValueRows
          ? database::execute_over_value_rows(conn, insert_rows_sql(), params, kLogParams)
          : conn.execute(replace ? kReplace : kIgnore, std::span<const database::SqlValue>(params));
  if (!changed) {
    return fail(database::db_error_with_prefix("记录请求日志失败: ", changed.error()));
  }
  return *changed > 0;
}

Result<bool> settle_request_log_row(database::Connection& conn, const RequestLogEntry& entry,
                                    RowInsert how);

// Inserts `entries` under their own request ids in one statement, in their order: the
// statement pays for the (idle) insert triggers' program frames and its statement journal once,
// however many rows it inserts, and its program does not grow with them. The rows are kept
// only when every one of them went in: true. Any other outcome (an id already taken, twice in
// the list, a row refused, an error) undoes the statement and gives false, and the caller
// writes the rows one by one instead, which settles each of those cases row by row. Either way
// the log ends as the rows written one by one leave it (the rowids in the same order).
bool write_rows_together(database::Connection& conn, std::span<const RequestLogEntry> entries) {
  std::vector<database::SqlValue> params;
  params.reserve(entries.size() * kLogParams);
  for (const RequestLogEntry& e : entries) {
    append_row_params(params, e.request_id, e);
  }
  if (!conn.execute("SAVEPOINT usage_rows")) {
    return false;
  }
  auto changed = database::execute_over_value_rows(conn, insert_rows_sql(), params, kLogParams);
  if (changed && *changed == static_cast<std::int64_t>(entries.size())) {
    if (conn.execute("RELEASE usage_rows")) {
      return true;
    }
  }
  // Fails only when a failure above has already ended the transaction (and the savepoint).
  (void)conn.execute("ROLLBACK TO usage_rows");
  (void)conn.execute("RELEASE usage_rows");
  return false;
}

// The row goes to the spool; the error it failed with says so.
AppError kept_in_spool(const database::Database& db, const RequestLogEntry& entry, AppError error) {
  const auto spool = request_log_spool_path(db);
  if (spool.empty()) {
    return error;
  }
  SpoolAppend kept;
  {
    std::lock_guard lock(request_log_spool_lock());
    kept = append_to_request_log_spool(spool, std::span(&entry, 1));
  }
  if (kept.kept == 1) {
    error.text += fmt::format(" (row kept in {})", spool.string());
  }
  return error;
}

}  // namespace

bool input_includes_cache_tokens(std::string_view app_id) {
  return app_id == "codex" || app_id == "gemini" || app_id == "grokbuild" || app_id == "agy";
}

Result<CostBreakdown> calculate_cost(const TokenUsage& u, const ModelPrice& price,
                                     const core::Decimal& multiplier, bool input_includes_cache) {
  std::uint64_t billable = u.input_tokens;
  if (input_includes_cache) {
    billable = billable > u.cache_read_tokens ? billable - u.cache_read_tokens : 0;
    billable = billable > u.cache_creation_tokens ? billable - u.cache_creation_tokens : 0;
  }
  CostBreakdown c;
  c.input_cost = TRY(per_million(dec(billable), price.input));
  c.output_cost = TRY(per_million(dec(u.output_tokens), price.output));
  c.cache_read_cost = TRY(per_million(dec(u.cache_read_tokens), price.cache_read));
  const std::uint32_t h = std::min(u.cache_creation_tokens, u.cache_creation_1h_tokens);
  const core::Decimal one_hour_weight = *core::Decimal::from_parts(16, 1);
  const core::Decimal weighted =
      TRY(checked(dec(u.cache_creation_tokens - h)
                      .checked_add(TRY(checked(dec(h).checked_mul(one_hour_weight))))));
  c.cache_creation_cost = TRY(per_million(weighted, price.cache_creation));
  core::Decimal sum = TRY(checked(c.input_cost.checked_add(c.output_cost)));
  sum = TRY(checked(sum.checked_add(c.cache_read_cost)));
  sum = TRY(checked(sum.checked_add(c.cache_creation_cost)));
  c.total_cost = TRY(checked(sum.checked_mul(multiplier)));
  return c;
}

std::string resolve_pricing_model_source(const database::Database& db, std::string_view app_id) {
  auto app = models::parse_app_type(app_id);
  if (!app) {
    return "response";
  }
  const models::AppType read_as =
      *app == models::AppType::ClaudeDesktop ? models::AppType::Claude : *app;
  auto value = database::dao::read_through_pricing_model_source(db, read_as);
  if (!value) {
    TLOG_WARN(kTarget, "[USG-003] 获取计费模式失败 (app_type={}): {}", app_id,
              value.error().display());
    return "response";
  }
  if (*value == "response" || *value == "request") {
    return *value;
  }
  TLOG_WARN(kTarget, "[USG-003] 计费模式无效 (app_type={}): {}", app_id, *value);
  return "response";
}

Result<std::optional<ModelPrice>> cached_model_price(const database::Database& db,
                                                     std::string_view model) {
  using Cached = std::shared_ptr<const database::ModelPricing>;
  auto cached = TRY(db.caches().model_pricing.get_or_load(model, [&]() -> Result<Cached> {
    auto guard = TRY(db.lock_conn());
    auto texts = TRY(database::find_model_pricing_row(*guard, model));
    if (!texts) {
      return Cached();
    }
    auto prices = database::parse_model_prices(*texts);
    if (!prices) {
      return fail(AppError::database(fmt::format("解析定价数据失败: {}", fmt::join(*texts, ", "))));
    }
    return std::make_shared<const database::ModelPricing>(database::ModelPricing{*prices});
  }));
  if (!cached) {
    return std::optional<ModelPrice>();
  }
  return std::optional<ModelPrice>(cached->prices);
}

Status record_usage_job(const database::Database& db, const UsageJob& job) {
  const std::string source = resolve_pricing_model_source(db, job.app_type);
  const std::string& pricing = source == "request" ? job.pricing_request_model : job.model;
  return log_request_with_cost(db, job, pricing);
}

Status log_request_with_cost(const database::Database& db, const UsageJob& job,
                             std::string_view pricing_model) {
  return insert_request_log(db, TRY(priced_entry(db, job, pricing_model)));
}

namespace {

// The models a missing price was reported for, so that a busy proxy reports each once and not
// once per request; a change of the prices (a new generation of the price cache) reports them
// again.
class MissingPriceReports {
 public:
  // Whether the missing price of `model` is to be reported now.
  bool first(const void* cache, std::uint64_t generation, std::string_view model) {
    std::lock_guard lock(mu_);
    if (cache != cache_ || generation != generation_) {
      cache_ = cache;
      generation_ = generation;
      models_.clear();
    }
    if (models_.size() >= kMaxModels) {
      models_.clear();
    }
    return models_.emplace(model).second;
  }

 private:
  static constexpr std::size_t kMaxModels = 4096;
  std::mutex mu_;  // guards the members below
  const void* cache_ = nullptr;
  std::uint64_t generation_ = 0;
  std::set<std::string, std::less<>> models_;
};

void report_missing_price(const database::Database& db, std::string_view pricing_model) {
  static MissingPriceReports reports;
  const auto& cache = db.caches().model_pricing;
  if (reports.first(&cache, cache.generation(), pricing_model)) {
    TLOG_WARN(kTarget, "[USG-002] 模型定价未找到，成本将记录为 0: {}", pricing_model);
  }
}

// The row of `job` priced at `price`, its texts taken from `job` (copied, or moved when `Job`
// is an rvalue: `pricing_model` may be one of them, and is copied first).
template <class Job>
Result<RequestLogEntry> entry_at_price(const database::Database& db, Job&& job,
                                       std::string_view pricing_model,
                                       const std::optional<ModelPrice>& price) {
  const TokenUsage& u = job.usage;
  const bool any = u.input_tokens != 0 || u.output_tokens != 0 || u.cache_read_tokens != 0 ||
                   u.cache_creation_tokens != 0;
  if (!price && any && !database::is_unknown_model_name(pricing_model)) {
    report_missing_price(db, pricing_model);
  }
  std::optional<CostBreakdown> cost;
  if (price) {
    cost = TRY(
        calculate_cost(u, *price, job.cost_multiplier, input_includes_cache_tokens(job.app_type)));
  }
  RequestLogEntry e;
  e.pricing_model = std::string(pricing_model);
  e.first_token_ms = job.first_token_ms;
  e.request_id = std::forward<Job>(job).request_id;
  e.provider_id = std::forward<Job>(job).provider_id;
  e.app_type = std::forward<Job>(job).app_type;
  e.model = std::forward<Job>(job).model;
  e.request_model = std::forward<Job>(job).request_model;
  e.cost_multiplier = job.cost_multiplier.normalized().to_string();
  e.usage = std::forward<Job>(job).usage;
  e.session_id = std::forward<Job>(job).session_id;
  e.latency_ms = job.latency_ms;
  e.cost = std::move(cost);
  e.status_code = job.status_code;
  e.is_streaming = job.is_streaming;
  e.error_message = std::forward<Job>(job).error_message;
  return e;
}

}  // namespace

Result<RequestLogEntry> priced_entry(const database::Database& db, const UsageJob& job,
                                     std::string_view pricing_model) {
  return entry_at_price(db, job, pricing_model, TRY(cached_model_price(db, pricing_model)));
}

Status log_failed_request(const database::Database& db, const FailedRequest& r) {
  RequestLogEntry e;
  e.request_id = r.request_id;
  e.provider_id = r.provider_id;
  e.app_type = r.app_type;
  e.model = r.model;
  e.request_model = r.request_model;
  e.cost_multiplier = "1.0";
  e.error_message = r.error_message;
  e.session_id = r.session_id;
  e.provider_type = r.provider_type;
  e.latency_ms = r.latency_ms;
  e.status_code = r.status_code;
  e.is_streaming = r.is_streaming;
  return insert_request_log(db, e);
}

Status insert_request_log(const database::Database& db, const RequestLogEntry& entry) {
  bool changed = false;
  {
    auto written = [&]() -> Result<bool> {
      auto guard = TRY(db.lock_conn());
      return insert_request_log_locked(*guard, entry);
    }();
    if (!written) {
      return fail(kept_in_spool(db, entry, std::move(written.error())));
    }
    changed = *written;
  }
  if (changed) {
    if (const auto& notify = db.hooks().on_usage_log_recorded) {
      notify();
    }
  }
  return {};
}

Result<bool> insert_request_log_locked(database::Connection& conn, const RequestLogEntry& entry) {
  return settle_request_log_row(conn, entry, RowInsert::Bound);
}

namespace {

Result<bool> settle_request_log_row(database::Connection& conn, const RequestLogEntry& entry,
                                    RowInsert how) {
  // Most ids are new: the insert that leaves a taken id alone finds that out in the probe it
  // makes anyway, and only then is the row under the id read.
  if (TRY(write_row(conn, false, entry.request_id, entry, how))) {
    return true;
  }
  auto existing = find_request_log_tuple(conn, entry.request_id);
  if (!existing) {
    return fail(database::db_error_with_prefix("查询 usage request_id 失败: ", existing.error()));
  }
  if (!*existing) {
    return false;  // the insert was refused for another reason, as it would be now
  }
  const ExistingRow& row = **existing;
  const std::string tuple = canonical_tuple(entry);
  if (row.data_source == "session_log" || row.data_source == "agy_session") {
    return write_row(conn, true, entry.request_id, entry, how);
  }
  if (row.data_source == "proxy" && row.tuple == tuple) {
    return false;
  }
  const std::string key = entry.request_id + ":collision:" + core::fs::sha256_hex(tuple);
  auto at_key = find_request_log_tuple(conn, key);
  if (!at_key) {
    return fail(database::db_error_with_prefix("查询 usage request_id 失败: ", at_key.error()));
  }
  if (*at_key) {
    if ((*at_key)->data_source == "proxy" && (*at_key)->tuple == tuple) {
      return false;
    }
    return fail(
        AppError::database(fmt::format("usage collision fallback 主键发生 SHA-256 冲突: {}", key)));
  }
  const bool changed = TRY(write_row(conn, false, key, entry, how));
  if (changed) {
    TLOG_WARN(kTarget, "usage request_id collision: primary={}, fallback={}", entry.request_id,
              key);
  }
  return changed;
}

}  // namespace

// ---- the batching writer ------------------------------------------------------------------

namespace {

// A queued row in one allocation: the fixed-size fields, then each text as its length and its
// bytes. A busy proxy can answer requests faster than the database takes their rows (each row
// has eight indexes to update), and the rows wait here meanwhile: packed, one holds about 200
// bytes instead of a kilobyte of separate strings.
class PackedJob {
 public:
  explicit PackedJob(const UsageJob& job) {
    Head head{
        .first_token_ms = job.first_token_ms.value_or(0),
        .latency_ms = job.latency_ms,
        .cost_multiplier = job.cost_multiplier,
        .tokens = {job.usage.input_tokens, job.usage.output_tokens, job.usage.cache_read_tokens,
                   job.usage.cache_creation_tokens, job.usage.cache_creation_1h_tokens},
        .status_code = job.status_code,
        .has_first_token = job.first_token_ms.has_value(),
        .is_streaming = job.is_streaming,
    };
    const std::optional<std::string_view> texts[] = {
        job.app_type,    job.pricing_request_model, job.model,       job.request_id,
        job.provider_id, job.request_model,         job.usage.model, job.usage.message_id,
        job.session_id,  job.error_message,
    };
    std::size_t size = sizeof head;
    for (const auto& t : texts) {
      size += sizeof(std::uint32_t) + (t ? t->size() : 0);
    }
    bytes_.reserve(size);
    bytes_.append(reinterpret_cast<const char*>(&head), sizeof head);
    for (const auto& t : texts) {
      const std::uint32_t n = t ? static_cast<std::uint32_t>(t->size()) : kAbsent;
      bytes_.append(reinterpret_cast<const char*>(&n), sizeof n);
      if (t) {
        bytes_.append(*t);
      }
    }
  }

  UsageJob unpack() const {
    Head head;
    std::memcpy(&head, bytes_.data(), sizeof head);
    std::size_t at = sizeof head;
    auto text = [&]() -> std::optional<std::string> {
      std::uint32_t n = 0;
      std::memcpy(&n, bytes_.data() + at, sizeof n);
      at += sizeof n;
      if (n == kAbsent) {
        return std::nullopt;
      }
      std::string out = bytes_.substr(at, n);
      at += n;
      return out;
    };
    UsageJob job;
    if (head.has_first_token) {
      job.first_token_ms = head.first_token_ms;
    }
    job.app_type = *text();
    job.pricing_request_model = *text();
    job.model = *text();
    job.request_id = *text();
    job.provider_id = *text();
    job.request_model = *text();
    job.usage.model = text();
    job.usage.message_id = text();
    job.session_id = text();
    job.error_message = text();
    job.usage.input_tokens = head.tokens[0];
    job.usage.output_tokens = head.tokens[1];
    job.usage.cache_read_tokens = head.tokens[2];
    job.usage.cache_creation_tokens = head.tokens[3];
    job.usage.cache_creation_1h_tokens = head.tokens[4];
    job.latency_ms = head.latency_ms;
    job.status_code = head.status_code;
    job.is_streaming = head.is_streaming;
    job.cost_multiplier = head.cost_multiplier;
    return job;
  }

 private:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
  struct Head {
    std::uint64_t first_token_ms = 0;
    std::uint64_t latency_ms = 0;
    core::Decimal cost_multiplier;
    std::uint32_t tokens[5] = {};
    std::uint16_t status_code = 0;
    bool has_first_token = false;
    bool is_streaming = false;
  };
  static_assert(std::is_trivially_copyable_v<Head>);
  std::string bytes_;
};

// What one transaction of a slice's rows came to.
struct SliceWrite {
  bool committed = false;
  bool damaged = false;              // the connection refuses writes: the file was found damaged
  std::size_t written = 0;           // rows that changed the log
  std::vector<std::size_t> refused;  // rows whose statement failed (the others landed)
  std::optional<AppError> error;     // the first failure
  std::string error_text() const { return error ? error->display() : std::string("unknown"); }
};

// The rows in one transaction, with the usage statistics' derived tables brought up to date
// once for them. Nothing is tried on a connection that found its file damaged.
SliceWrite write_entries_once(const database::Database& db,
                              std::span<const RequestLogEntry> entries) {
  SliceWrite out;
  std::size_t written = 0;
  auto note = [&](AppError e) {
    if (!out.error) {
      out.error = std::move(e);
    }
  };
  auto guard = db.lock_conn();
  if (!guard) {
    note(std::move(guard.error()));
    return out;
  }
  if ((**guard).damaged()) {
    out.damaged = true;
    note(AppError::database("the database file is damaged"));
    return out;
  }
  auto finished = [&](SliceWrite& w) -> SliceWrite& {
    w.damaged = (**guard).damaged();
    return w;
  };
  // One transaction for the slice: one commit, however many rows arrived meanwhile.
  auto tx = database::Transaction::begin(**guard, database::Transaction::Behavior::Immediate);
  if (!tx) {
    note(std::move(tx.error()));
    return finished(out);
  }
  // The usage statistics' derived tables are brought up to date once for the slice. The rows
  // written here are proxy rows, never imported session rows; those that count older session
  // rows are the successful ones, of these tools.
  std::vector<std::string> counting_tools;
  for (const RequestLogEntry& e : entries) {
    if (e.status_code >= 200 && e.status_code < 300 &&
        std::find(counting_tools.begin(), counting_tools.end(), e.app_type) ==
            counting_tools.end()) {
      counting_tools.push_back(e.app_type);
    }
  }
  auto upkeep = database::begin_batched_upkeep(
      **guard, {.session_rows = false,
                .pending_day_tallies = entries.size() < kPendingDayTalliesBelow,
                .counting_tools = std::move(counting_tools)});
  if (!upkeep) {
    note(std::move(upkeep.error()));
    return finished(out);  // the transaction rolls back
  }
  // The insert triggers stay (taking them away and putting them back prepares every cached
  // statement again), and the rows go in together where they can, otherwise one by one. A row
  // that fails is reported (its statement undone alone) and the others still land.
  for (std::size_t at = 0; at < entries.size(); at += kRowsTogether) {
    const auto rows = std::span<const RequestLogEntry>(entries).subspan(
        at, std::min(kRowsTogether, entries.size() - at));
    if (rows.size() > 1 && write_rows_together(**guard, rows)) {
      written += rows.size();
      continue;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (auto r = settle_request_log_row(**guard, rows[i], RowInsert::ValueRows); !r) {
        out.refused.push_back(at + i);
        note(std::move(r.error()));
      } else if (*r) {
        ++written;
      }
    }
  }
  if (auto st = database::finish_batched_upkeep(**guard, *upkeep); !st) {
    note(std::move(st.error()));
    return finished(out);
  }
  if (auto st = tx->commit(); !st) {
    note(std::move(st.error()));
    return finished(out);
  }
  database::note_batched_upkeep_committed(**guard);
  out.committed = true;
  out.written = written;
  return finished(out);
}

}  // namespace

Result<SpoolReplay> replay_request_log_spool(const database::Database& db) {
  SpoolReplay out;
  const auto spool = request_log_spool_path(db);
  if (spool.empty()) {
    return out;
  }
  std::lock_guard lock(request_log_spool_lock());
  SpoolContent content = TRY(read_request_log_spool(spool));
  out.unreadable = content.unreadable;
  if (content.entries.empty() && content.unreadable == 0) {
    return out;
  }
  std::vector<RequestLogEntry> keep;
  const std::span<const RequestLogEntry> all(content.entries);
  for (std::size_t at = 0; at < all.size(); at += kSlice) {
    const auto chunk = all.subspan(at, std::min(kSlice, all.size() - at));
    SliceWrite done = write_entries_once(db, chunk);
    if (!done.committed && !done.damaged) {
      done = write_entries_once(db, chunk);
    }
    if (!done.committed) {
      // Kept, with everything after it, for the next replay.
      keep.assign(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
      TLOG_WARN(kTarget, "[USG-001] request-log spool not replayed yet: {} ({} rows kept)",
                done.error_text(), keep.size());
      break;
    }
    out.written += done.written;
    out.already += chunk.size() - done.written - done.refused.size();
    for (std::size_t i : done.refused) {
      if (done.damaged) {
        keep.push_back(chunk[i]);
      } else {
        // A sound database refused this row for what it holds: it would be refused again.
        ++out.refused;
        TLOG_ERROR(kTarget, "[USG-001] spooled request-log row {} refused, dropped: {}",
                   chunk[i].request_id, done.error_text());
      }
    }
    if (done.damaged) {
      keep.insert(keep.end(), all.begin() + static_cast<std::ptrdiff_t>(at + chunk.size()),
                  all.end());
      break;
    }
  }
  out.kept = keep.size();
  TRY_VOID(rewrite_request_log_spool(spool, keep));
  TLOG_INFO(kTarget,
            "Request-log spool replayed: {} rows written, {} already in the log, {} kept, {} "
            "refused, {} unreadable lines; {} rows dropped by the spool's bound since start",
            out.written, out.already, out.kept, out.refused, out.unreadable,
            request_log_spool_dropped());
  if (out.written > 0) {
    if (const auto& notify = db.hooks().on_usage_log_recorded) {
      notify();
    }
  }
  return out;
}

struct UsageWriter::Shared : std::enable_shared_from_this<UsageWriter::Shared> {
  Shared(database::Database d, Post p, std::chrono::milliseconds g, std::size_t bound)
      : db(std::move(d)),
        post(std::move(p)),
        gather(g),
        max_queued(std::max<std::size_t>(bound, 1)) {}
  // A queued row, or what makes it.
  using Queued = std::variant<PackedJob, MakeJob>;
  void drain(const std::shared_ptr<Shared>& self);
  void queue_up(Queued&& q);
  void write_batch(std::vector<Queued> queued);
  bool write_slice(std::span<Queued> queued);
  // Writes the priced rows of a slice, trying a slice that rolled back once more, and keeps
  // what the database refused in the spool; true when a row changed.
  bool write_entries(std::span<const RequestLogEntry> entries);
  void shed_cache();

  database::Database db;
  Post post;
  std::chrono::milliseconds gather;
  std::size_t max_queued;
  std::mutex mu;  // guards queue and draining
  std::condition_variable idle;
  std::condition_variable room;  // the queue went below max_queued
  std::vector<Queued> queue;
  bool draining = false;
  // Whether the spool may hold rows to replay (checked at the first commit, then set when this
  // writer spools), and whether the refusals of a damaged database were logged already. Read
  // and set by the slices' writers, which may run at once (a drain, a stalled submitter).
  std::atomic<bool> spool_pending{true};
  std::atomic<bool> damage_reported{false};
};

UsageWriter::UsageWriter(database::Database db, Post post, std::chrono::milliseconds gather,
                         std::size_t max_queued)
    : shared_(std::make_shared<Shared>(std::move(db), std::move(post), gather, max_queued)) {}

UsageWriter::~UsageWriter() {
  if (flush(std::chrono::milliseconds(500))) {
    return;
  }
  // The posted drain did not run (its pool has stopped) or is slow: what is still queued is
  // written here; the database lock keeps the two writers apart.
  std::vector<Shared::Queued> rest;
  {
    std::lock_guard lock(shared_->mu);
    rest.swap(shared_->queue);
  }
  shared_->room.notify_all();
  shared_->write_batch(std::move(rest));
}

void UsageWriter::submit(UsageJob job) { shared_->queue_up(PackedJob(job)); }

void UsageWriter::submit_later(MakeJob make) { shared_->queue_up(std::move(make)); }

void UsageWriter::Shared::queue_up(Queued&& q) {
  bool start = false;
  {
    std::unique_lock lock(mu);
    // Past the bound the caller waits for the worker to take the queue: memory stays bounded
    // however far requests outrun the database, and no row is dropped. Should the worker not
    // come (its pool has stopped), the caller writes the queue itself.
    while (queue.size() >= max_queued) {
      if (room.wait_for(lock, kStalledWorker, [&] { return queue.size() < max_queued; })) {
        break;
      }
      std::vector<Queued> stalled;
      stalled.swap(queue);
      lock.unlock();
      room.notify_all();
      write_batch(std::move(stalled));
      lock.lock();
    }
    queue.push_back(std::move(q));
    start = !draining;
    draining = true;
  }
  if (start) {
    post([s = shared_from_this()] { s->drain(s); });
  }
}

bool UsageWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  return shared_->idle.wait_for(lock, limit, [this] { return !shared_->draining; });
}

void UsageWriter::Shared::drain(const std::shared_ptr<Shared>&) {
  // Each batch first lets rows gather for the pause, unless a whole slice already waits: under a
  // steady stream of requests the writer commits once a pause, not once for the few rows that
  // came while it wrote the last batch. It stops when it has caught up.
  for (;;) {
    bool slice_waiting = false;
    {
      std::lock_guard lock(mu);
      slice_waiting = queue.size() >= kSlice;
    }
    if (gather.count() > 0 && !slice_waiting) {
      std::this_thread::sleep_for(gather);
    }
    std::vector<Queued> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(queue);
    }
    room.notify_all();
    write_batch(std::move(batch));
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        continue;
      }
    }
    shed_cache();
    std::lock_guard lock(mu);
    if (queue.empty()) {
      draining = false;
      idle.notify_all();
      return;
    }
  }
}

void UsageWriter::Shared::shed_cache() {
  // Rows are appended, not read back: once the queue is empty, most pages their inserts went
  // through need not stay in memory. The ones used last stay, up to a small bound: every slice
  // walks them again (emptying the cache had the next slice read about a page more per row).
  auto guard = db.lock_conn();
  if (guard && (**guard).cache_bytes() > kIdleCacheBytes + kIdleCacheSlack) {
    (**guard).trim_cache(kIdleCacheBytes);
  }
}

void UsageWriter::Shared::write_batch(std::vector<Queued> queued) {
  // In slices, each its own transaction.
  bool changed = false;
  for (std::size_t at = 0; at < queued.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, queued.size() - at);
    changed = write_slice(std::span(queued).subspan(at, n)) || changed;
  }
  if (changed) {
    if (const auto& notify = db.hooks().on_usage_log_recorded) {
      notify();
    }
  }
}

bool UsageWriter::Shared::write_slice(std::span<Queued> queued) {
  auto warn = [](const AppError& e) {
    TLOG_WARN(kTarget, "[USG-001] 记录使用量失败: {}", e.display());
  };
  std::vector<UsageJob> batch;
  batch.reserve(queued.size());
  for (Queued& q : queued) {
    std::optional<UsageJob> job;
    if (auto* packed = std::get_if<PackedJob>(&q)) {
      job = packed->unpack();
    } else if (auto& make = std::get<MakeJob>(q)) {
      job = make();
    }
    q = MakeJob();  // what it held goes here, off the request path
    if (job) {
      batch.push_back(std::move(*job));
    }
  }
  // Prices come first: a price not yet cached is read under the connection lock. Each tool's
  // pricing source is read once for the slice, and each row's texts move into its entry (the
  // slice holds each row once, priced or not).
  std::vector<std::pair<std::string, bool>> by_request;  // tool, priced by the request's model
  std::vector<RequestLogEntry> entries;
  entries.reserve(batch.size());
  for (UsageJob& job : batch) {
    auto known = std::find_if(by_request.begin(), by_request.end(),
                              [&](const auto& t) { return t.first == job.app_type; });
    if (known == by_request.end()) {
      by_request.emplace_back(job.app_type,
                              resolve_pricing_model_source(db, job.app_type) == "request");
      known = by_request.end() - 1;
    }
    const std::string& pricing = known->second ? job.pricing_request_model : job.model;
    auto e = [&]() -> Result<RequestLogEntry> {
      return entry_at_price(db, std::move(job), pricing, TRY(cached_model_price(db, pricing)));
    }();
    if (e) {
      entries.push_back(std::move(*e));
    } else {
      warn(e.error());
    }
    job = UsageJob();
  }
  if (entries.empty()) {
    return false;
  }
  return write_entries(entries);
}

bool UsageWriter::Shared::write_entries(std::span<const RequestLogEntry> entries) {
  SliceWrite done = write_entries_once(db, entries);
  if (!done.committed && !done.damaged) {
    TLOG_WARN(kTarget,
              "[USG-001] 记录使用量失败: {} (a slice of {} rows rolled back; writing it again)",
              done.error_text(), entries.size());
    done = write_entries_once(db, entries);
  }
  std::vector<RequestLogEntry> refused;
  if (!done.committed) {
    refused.assign(entries.begin(), entries.end());
  } else {
    for (std::size_t i : done.refused) {
      refused.push_back(entries[i]);
    }
  }
  if (refused.empty()) {
    damage_reported = false;
    if (spool_pending.exchange(false) && !done.damaged) {
      // The database takes rows again: those it refused before come first. What this replay
      // cannot write waits for the next row spooled, a restore or the next start, not for
      // every later slice.
      if (auto replayed = replay_request_log_spool(db); !replayed) {
        TLOG_WARN(kTarget, "[USG-001] request-log spool not replayed: {}",
                  replayed.error().display());
      }
    }
    return done.written > 0;
  }
  const auto spool = request_log_spool_path(db);
  SpoolAppend kept;
  if (!spool.empty()) {
    std::lock_guard lock(request_log_spool_lock());
    kept = append_to_request_log_spool(spool, refused);
  } else {
    kept.dropped = refused.size();
  }
  if (kept.kept > 0) {
    spool_pending = true;
  }
  // A damaged database refuses every slice until it is restored: said once, not per slice (the
  // damage itself was logged with the statement that found it).
  if (done.damaged && damage_reported.exchange(true)) {
    return done.written > 0;
  }
  const std::string where =
      spool.empty() ? std::string("no spool (in-memory database)") : spool.string();
  if (done.damaged) {
    TLOG_ERROR(kTarget,
               "[USG-001] 记录使用量失败: the database is damaged; request-log rows go to {} until "
               "a sound database is open ({} rows of this slice, {} dropped)",
               where, kept.kept, kept.dropped);
  } else if (!done.committed) {
    TLOG_ERROR(
        kTarget,
        "[USG-001] 记录使用量失败: {} (a slice of {} rows rolled back twice; {} rows kept in "
        "{}, {} dropped)",
        done.error_text(), entries.size(), kept.kept, where, kept.dropped);
  } else {
    TLOG_WARN(kTarget,
              "[USG-001] 记录使用量失败: {} ({} of the slice's {} rows refused; {} kept in {}, {} "
              "dropped)",
              done.error_text(), refused.size(), entries.size(), kept.kept, where, kept.dropped);
  }
  return done.written > 0;
}

std::string build_usage_request_id(const TokenUsage& usage, std::string_view app_id,
                                   std::string_view provider_id) {
  if (!usage.message_id) {
    return random_uuid_v4();
  }
  if (auto pair = unless_claude_app(app_id, provider_id)) {
    return fmt::format("session:{}:{}:{}", pair->first, pair->second, *usage.message_id);
  }
  return "session:" + *usage.message_id;
}

}  // namespace tallowby::proxy::usage
