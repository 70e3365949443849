// Usage-statistics queries over a large request log: fills a temporary database with one million
// `proxy_request_logs` rows (half of them imported session rows, many of which repeat a proxy
// row inside the 600-second duplicate window), prints the average insert time with the indexes
// and derived usage tables in place, then times the summary, the trends, the provider and model
// statistics and the request-log page next to the plain statements they replace (and the first
// usage date and the per-tool and per-session summaries), and prints the database file size.
// Then the program's own writers on a handle opened afresh: a single-row insert of the
// failed-request path, and the usage writer's rows per second in batches of 1, 100 and 5,000
// (the largest against its target); last the integrity check of the start-up open over a second
// file of about 100 MiB.
//
// TALLOWBY_BENCH_DB_FILE keeps the filled log between runs, TALLOWBY_BENCH_DB_ONLY picks queries
// by name, TALLOWBY_BENCH_DB_FAST leaves out the plain statements, TALLOWBY_BENCH_DB_WRITERS runs
// the program's writers alone.
//
//   bench_db [rows] [check MiB]      (defaults 1000000 and 100)

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "database/schema_utils.hpp"
#include "database/usage_queries.hpp"
#include "models/record_impl.hpp"
#include "proxy/usage/logger.hpp"

namespace db = tallowby::database;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kEnd = 1773100800;  // 2026-03-10T00:00:00Z
constexpr std::int64_t kSpanSecs = 30 * 86400;
constexpr std::string_view kInsertSql =
    "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, "
    "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
    "input_token_semantics, input_cost_usd, output_cost_usd, total_cost_usd, latency_ms, "
    "first_token_ms, status_code, is_streaming, created_at, data_source, session_id) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10, ?11, ?12, ?13, ?14, 1, ?15, ?16, ?17)";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int fail_with(const tallowby::AppError& e) {
  fmt::print(stderr, "error: {}\n", e.display());
  return 1;
}

// Rows of the benchmark log: proxy rows of four tools, and as many imported session rows, of
// which two in three repeat a recent proxy row (same tokens and model, within 600 seconds) and
// the rest have no proxy row.
class LogRowSource {
 public:
  explicit LogRowSource(std::uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 997; ++i) {
      in_costs_.push_back(fmt::format("0.{:06}", (i * 3001) % 1000000));
      out_costs_.push_back(fmt::format("0.{:06}", (i * 15013) % 1000000));
      totals_.push_back(fmt::format("0.{:06}", (i * 18014) % 1000000));
    }
  }

  // Binds row `i` to the insert statement and runs it.
  tallowby::Status insert(db::Statement& stmt, std::int64_t i) {
    static constexpr const char* kApps[] = {"claude", "codex", "gemini", "claude-desktop"};
    static constexpr const char* kModels[] = {"claude-sonnet-4-5", "gpt-5-codex", "gemini-2.5-pro",
                                              "claude-opus-4-1"};
    static constexpr const char* kSessionSources[] = {"session_log", "codex_session",
                                                      "gemini_session", "session_log"};
    static constexpr const char* kSessionProviders[] = {"_session", "_codex_session",
                                                        "_gemini_session", "_session"};
    static constexpr const char* kProviders[] = {"prov-0", "prov-1", "prov-2"};
    const auto r = rng_();
    const auto pick = static_cast<std::size_t>((r >> 4) % 997);
    const std::string id = "req-" + std::to_string(i);
    const std::int64_t latency = static_cast<std::int64_t>(500 + (r >> 32) % 20000);
    const std::int64_t first_token = static_cast<std::int64_t>(100 + (r >> 36) % 2000);
    if (i % 2 == 0 || recent_.empty()) {
      Proxy p;
      p.k = static_cast<int>(r & 3);
      p.in = static_cast<std::int64_t>((r >> 8) % 20000);
      p.out = static_cast<std::int64_t>((r >> 24) % 4000);
      p.cache_read = static_cast<std::int64_t>((r >> 12) % 5000);
      p.cache_creation = static_cast<std::int64_t>((r >> 20) % 1000);
      p.created = kEnd - static_cast<std::int64_t>((r >> 40) % kSpanSecs);
      const std::int64_t status = (r >> 50) % 20 == 0 ? 500 : 200;
      if (recent_.size() < 4096) {
        recent_.push_back(p);
      } else {
        recent_[static_cast<std::size_t>(i / 2) % recent_.size()] = p;
      }
      return done(
          stmt.execute({id, kProviders[p.k % 3], kApps[p.k], kModels[p.k], p.in, p.out,
                        p.cache_read, p.cache_creation, in_costs_[pick], out_costs_[pick],
                        totals_[pick], latency, first_token, status, p.created, "proxy", nullptr}));
    }
    const bool repeat = (r >> 58) % 3 != 0;
    Proxy p;
    if (repeat) {
      p = recent_[static_cast<std::size_t>((r >> 8) % recent_.size())];
      p.created += static_cast<std::int64_t>((r >> 40) % 1201) - 600;
    } else {
      p.k = static_cast<int>(r & 3);
      p.in = static_cast<std::int64_t>(20000 + (r >> 8) % 20000);
      p.out = static_cast<std::int64_t>((r >> 24) % 4000);
      p.cache_read = static_cast<std::int64_t>((r >> 12) % 5000);
      p.cache_creation = static_cast<std::int64_t>((r >> 20) % 1000);
      p.created = kEnd - static_cast<std::int64_t>((r >> 40) % kSpanSecs);
    }
    const char* app = p.k == 3 ? "claude" : kApps[p.k];
    return done(
        stmt.execute({id, kSessionProviders[p.k], app, kModels[p.k], p.in, p.out, p.cache_read,
                      p.cache_creation, in_costs_[pick], out_costs_[pick], totals_[pick], latency,
                      first_token, 200, p.created, kSessionSources[p.k],
                      // About 500 rows per tool session.
                      fmt::format("sess-{}", (i / 2) % 1000)}));
  }

 private:
  static tallowby::Status done(const tallowby::Result<std::int64_t>& r) {
    if (!r) {
      return tallowby::fail(r.error());
    }
    return {};
  }
  struct Proxy {
    int k = 0;
    std::int64_t in = 0, out = 0, cache_read = 0, cache_creation = 0, created = 0;
  };
  std::mt19937_64 rng_;
  std::vector<Proxy> recent_;
  std::vector<std::string> in_costs_, out_costs_, totals_;
};

// Fills `rows` rows in one transaction and prints the average time per row.
int fill_usage_log(db::Database& database, std::int64_t rows) {
  LogRowSource source(42);
  auto guard = database.lock_conn();
  if (!guard) {
    return fail_with(guard.error());
  }
  db::Connection& conn = **guard;
  {
    const auto t0 = Clock::now();
    auto tx = db::Transaction::begin(conn, db::Transaction::Behavior::Immediate);
    if (!tx) {
      return fail_with(tx.error());
    }
    auto stmt = conn.prepare(kInsertSql);
    if (!stmt) {
      return fail_with(stmt.error());
    }
    // A larger page cache for the fill only: the random created_at values scatter index writes.
    const auto saved_cache = conn.query_i64("PRAGMA cache_size").value_or(-2000);
    (void)conn.execute_batch("PRAGMA cache_size = -262144");
    for (std::int64_t i = 0; i < rows; ++i) {
      if (auto st = source.insert(*stmt, i); !st) {
        return fail_with(st.error());
      }
    }
    (void)conn.execute_batch(fmt::format("PRAGMA cache_size = {}", saved_cache));
    if (auto c = tx->commit(); !c) {
      return fail_with(c.error());
    }
    const double ms = ms_since(t0);
    fmt::print("filled {} rows in {:.1f} s: {:.4f} ms per row (one transaction)\n", rows,
               ms / 1000.0, ms / static_cast<double>(rows));
  }
  (void)conn.execute_batch("ANALYZE;");
  { auto released = std::move(*guard); }
  if (auto st = db::checkpoint_wal(database); !st) {
    return fail_with(st.error());
  }
  return 0;
}

// Average time of `n` single-row inserts into the full log, each in its own transaction and
// all in one, first with the derived usage tables kept in step and then without their triggers
// (the table and its indexes alone). Runs last: the derived tables are stale afterwards.
int measure_inserts(db::Database& database, LogRowSource& source, std::int64_t first,
                    std::int64_t n) {
  auto guard = database.lock_conn();
  if (!guard) {
    return fail_with(guard.error());
  }
  db::Connection& conn = **guard;
  auto stmt = conn.prepare(kInsertSql);
  if (!stmt) {
    return fail_with(stmt.error());
  }
  std::int64_t id = first;
  auto run = [&](bool one_transaction) -> double {
    std::optional<db::Transaction> tx;
    if (one_transaction) {
      tx.emplace(std::move(*db::Transaction::begin(conn, db::Transaction::Behavior::Immediate)));
    }
    const auto t0 = Clock::now();
    for (std::int64_t i = 0; i < n; ++i, ++id) {
      if (auto st = source.insert(*stmt, id); !st) {
        fmt::print(stderr, "error: {}\n", st.error().display());
        return -1;
      }
    }
    if (tx) {
      (void)tx->commit();
    }
    return ms_since(t0) / static_cast<double>(n);
  };
  const double own = run(false);
  const double shared = run(true);
  (void)conn.execute_batch(
      "DROP TRIGGER temp.usage_log_after_insert; DROP TRIGGER temp.usage_log_after_insert_proxy; "
      "DROP TRIGGER temp.usage_log_after_insert_other; DROP TRIGGER temp.usage_log_after_delete; "
      "DROP TRIGGER temp.usage_log_after_update;");
  const double plain_own = run(false);
  const double plain_shared = run(true);
  fmt::print(
      "insert into the full log, ms per row:   own transaction {:.4f} (table and indexes alone "
      "{:.4f})   {} per transaction {:.4f} (alone {:.4f})   target 0.2\n",
      own, plain_own, n, shared, plain_shared);
  return own < 0 || shared < 0 || plain_own < 0 || plain_shared < 0 ? 1 : 0;
}

// Best wall time of `runs` runs of `f` (negative when `f` failed).
double best_ms(int runs, const std::function<bool()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (!f()) {
      return -1;
    }
    best = std::min(best, ms_since(t0));
  }
  return best;
}

template <class R>
bool check(const R& r) {
  if (!r) {
    fmt::print(stderr, "error: {}\n", r.error().display());
    return false;
  }
  return true;
}

// "<= 100 met" or "<= 100 missed" for a time against its target ("-": none).
std::string verdict(double value, double target) {
  if (target <= 0) {
    return "-";
  }
  return fmt::format("<= {:g} {}", target, value <= target ? "met" : "missed");
}

struct Comparison {
  std::string name;
  double target_ms;  // 0: no target
  std::function<bool()> indexed;
  std::function<bool()> reference = {};  // empty: no plain form
  // Run untimed before each side (page 10 reads the total that page 0 left in the count slot).
  std::function<void()> warm_indexed = [] {};
  std::function<void()> warm_reference = [] {};
};

// Times each query on the indexed plan (best of three) and on the plain statements (once), and
// prints both with their ratio and the target.
bool compare_usage_queries(const db::Database& database) {
  const db::UsageFilters none;
  const db::UsageFilters claude{std::string("claude"), std::nullopt, std::nullopt};
  const db::UsageRange all{};
  const db::UsageRange week{kEnd - 7 * 86400, kEnd};
  const db::UsageRange day{kEnd - 86400, kEnd};
  const db::UsageRange month{kEnd - 30 * 86400, kEnd};
  // Most of the log, with edges inside a day and inside a quarter hour on both sides.
  const db::UsageRange mid{kEnd - 20 * 86400 - 12345, kEnd - 3 * 86400 + 4321};
  tallowby::models::LogFilters codex_week;
  codex_week.app_type = "codex";
  codex_week.start_date = kEnd - 7 * 86400;
  auto uncached = [&database](auto&& f) {
    return [&database, f] {
      database.set_cached_request_log_count(std::nullopt);
      return f();
    };
  };
  const std::vector<Comparison> rows = {
      {"usage summary, all rows", 100,
       [&] { return check(db::get_usage_summary(database, all, none)); },
       [&] { return check(db::reference_usage_summary(database, all, none)); }},
      {"usage summary, 7 days, app claude", 30,
       [&] { return check(db::get_usage_summary(database, week, claude)); },
       [&] { return check(db::reference_usage_summary(database, week, claude)); }},
      {"usage trends, 30 days (daily)", 150,
       [&] { return check(db::get_usage_trends_at(database, month, none, kEnd)); },
       [&] { return check(db::reference_usage_trends_at(database, month, none, kEnd)); }},
      {"usage trends, 24 hours (hourly)", 30,
       [&] { return check(db::get_usage_trends_at(database, day, none, kEnd)); },
       [&] { return check(db::reference_usage_trends_at(database, day, none, kEnd)); }},
      {"request-log page 0 (counts)", 100,
       uncached([&] { return check(db::get_request_logs(database, {}, 0, 50)); }),
       uncached([&] { return check(db::reference_request_logs(database, {}, 0, 50)); })},
      {"request-log page 10 (cached total)", 20,
       [&] { return check(db::get_request_logs(database, {}, 10, 50)); },
       [&] { return check(db::reference_request_logs(database, {}, 10, 50)); },
       [&] {
         database.set_cached_request_log_count(std::nullopt);
         (void)db::get_request_logs(database, {}, 0, 50);
       },
       [&] {
         database.set_cached_request_log_count(std::nullopt);
         (void)db::reference_request_logs(database, {}, 0, 50);
       }},
      {"request-log page 0, codex, 7 days (counts)", 100,
       uncached([&] { return check(db::get_request_logs(database, codex_week, 0, 50)); }),
       uncached([&] { return check(db::reference_request_logs(database, codex_week, 0, 50)); })},
      {"first usage date", 100, [&] { return check(db::first_usage_date(database, none)); }},
      {"usage summary by tool, all rows", 100,
       [&] { return check(db::usage_summary_by_app(database, all, none)); }},
      {"usage summary by tool, 7 days", 100,
       [&] { return check(db::usage_summary_by_app(database, week, none)); }},
      {"session usage summary", 100,
       [&] { return check(db::session_usage_summary(database, "claude", "sess-7")); }},
      {"provider statistics, 7 days", 100,
       [&] { return check(db::get_provider_stats(database, week, none)); },
       [&] { return check(db::reference_provider_stats(database, week, none)); }},
      {"model statistics, 7 days", 100,
       [&] { return check(db::get_model_stats(database, week, none)); },
       [&] { return check(db::reference_model_stats(database, week, none)); }},
      {"provider statistics, all rows", 100,
       [&] { return check(db::get_provider_stats(database, all, none)); },
       [&] { return check(db::reference_provider_stats(database, all, none)); }},
      {"model statistics, all rows", 100,
       [&] { return check(db::get_model_stats(database, all, none)); },
       [&] { return check(db::reference_model_stats(database, all, none)); }},
      {"provider statistics, 17 days inside the log", 100,
       [&] { return check(db::get_provider_stats(database, mid, none)); },
       [&] { return check(db::reference_provider_stats(database, mid, none)); }},
      {"model statistics, 17 days inside the log", 100,
       [&] { return check(db::get_model_stats(database, mid, none)); },
       [&] { return check(db::reference_model_stats(database, mid, none)); }},
  };
  fmt::print("{:<46} {:>10} {:>12} {:>8} {:>14}\n", "query", "new ms", "plain ms", "ratio",
             "target");
  // TALLOWBY_BENCH_DB_ONLY: run only the queries whose name contains it; TALLOWBY_BENCH_DB_FAST:
  // leave out the plain statements (minutes at a million rows).
  const char* only = std::getenv("TALLOWBY_BENCH_DB_ONLY");
  const bool fast_only = std::getenv("TALLOWBY_BENCH_DB_FAST") != nullptr;
  for (const auto& row : rows) {
    if (only != nullptr && row.name.find(only) == std::string::npos) {
      continue;
    }
    row.warm_indexed();
    const double fast = best_ms(3, row.indexed);
    if (fast < 0) {
      return false;
    }
    if (!row.reference || fast_only) {
      // A query with no older plain form to compare with.
      fmt::print("{:<46} {:>10.2f} {:>12} {:>8} {:>14}\n", row.name, fast, "-", "-",
                 verdict(fast, row.target_ms));
      continue;
    }
    row.warm_reference();
    const double plain = best_ms(1, row.reference);
    if (plain < 0) {
      return false;
    }
    fmt::print("{:<46} {:>10.2f} {:>12.1f} {:>7.0f}x {:>14}\n", row.name, fast, plain, plain / fast,
               verdict(fast, row.target_ms));
  }
  if (fast_only) {
    return true;
  }
  // The provider and model statistics give the plain statements' answers at this size too.
  const std::pair<const char*, db::UsageRange> ranges[] = {
      {"7 days", week}, {"all rows", all}, {"17 days inside the log", mid}};
  for (const auto& [name, range] : ranges) {
    auto same = [](const auto& a, const auto& b) {
      return a && b && tallowby::models::to_compact(*a) == tallowby::models::to_compact(*b);
    };
    const bool providers = same(db::get_provider_stats(database, range, none),
                                db::reference_provider_stats(database, range, none));
    const bool models = same(db::get_model_stats(database, range, none),
                             db::reference_model_stats(database, range, none));
    fmt::print("statistics, {}: provider answers {}, model answers {}\n", name,
               providers ? "same" : "DIFFERENT", models ? "same" : "DIFFERENT");
    if (!providers || !models) {
      return false;
    }
  }
  return true;
}

double file_mib(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

struct PerRow {
  double wall_ms = -1;
  double cpu_ms = -1;  // this thread's user and system time
};

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Answered proxy requests of the four tools, as the proxy hands them to the usage writer.
std::vector<tallowby::proxy::usage::UsageJob> usage_jobs(std::int64_t n, std::uint64_t seed) {
  namespace usage = tallowby::proxy::usage;
  static constexpr const char* kApps[] = {"claude", "codex", "gemini", "claude-desktop"};
  static constexpr const char* kModels[] = {"claude-sonnet-4-5", "gpt-5-codex", "gemini-2.5-pro",
                                            "claude-opus-4-1"};
  std::mt19937_64 rng(seed);  // each run its own request ids
  std::vector<usage::UsageJob> jobs;
  jobs.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const auto r = rng();
    const int k = static_cast<int>(r & 3);
    usage::UsageJob j;
    j.request_id = fmt::format("{:016x}-{:04x}-{:012x}", rng(), i & 0xffff, rng() >> 16);
    j.provider_id = fmt::format("prov-{}", k % 3);
    j.app_type = kApps[k];
    j.model = kModels[k];
    j.request_model = kModels[k];
    j.pricing_request_model = kModels[k];
    j.usage.input_tokens = static_cast<std::uint32_t>((r >> 8) % 20000);
    j.usage.output_tokens = static_cast<std::uint32_t>((r >> 24) % 4000);
    j.usage.cache_read_tokens = static_cast<std::uint32_t>((r >> 12) % 5000);
    j.usage.cache_creation_tokens = static_cast<std::uint32_t>((r >> 20) % 1000);
    j.latency_ms = 500 + (r >> 32) % 20000;
    j.first_token_ms = 100 + (r >> 36) % 2000;
    j.status_code = (r >> 50) % 20 == 0 ? 500 : 200;
    j.is_streaming = true;
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// A single-row insert as the failed-request path makes it: `log_failed_request`, one row per
// transaction, on a handle opened as at start-up. Time per row, wall and on the CPU.
PerRow measure_single_row_inserts(db::Database& database, std::int64_t n) {
  namespace usage = tallowby::proxy::usage;
  std::vector<usage::FailedRequest> rows;
  for (const auto& j : usage_jobs(n, 11)) {
    rows.push_back({.request_id = j.request_id,
                    .provider_id = j.provider_id,
                    .app_type = j.app_type,
                    .model = j.model,
                    .request_model = j.request_model,
                    .status_code = 502,
                    .error_message = "upstream connection reset",
                    .latency_ms = j.latency_ms,
                    .is_streaming = j.is_streaming,
                    .session_id = std::nullopt,
                    .provider_type = std::nullopt});
  }
  const auto t0 = Clock::now();
  const double cpu0 = thread_cpu_ms();
  for (const auto& row : rows) {
    if (auto st = usage::log_failed_request(database, row); !st) {
      fmt::print(stderr, "error: {}\n", st.error().display());
      return {};
    }
  }
  const auto count = static_cast<double>(n);
  return {ms_since(t0) / count, (thread_cpu_ms() - cpu0) / count};
}

struct Throughput {
  double rows_per_s = -1;      // wall
  double cpu_rows_per_s = -1;  // this thread's CPU: everything runs on it
  // The writer's connection, per row: pages it wrote to the log, pages it read from the file.
  double pages_written = 0;
  double pages_read = 0;
  double kernel_share = 0;  // of this thread's CPU time, the part spent in the kernel
};

// This thread's CPU time in the kernel, in milliseconds.
double thread_system_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(usage.ru_stime.tv_usec) / 1000.0;
}

// The page counters of the database's connection since the last call (SQLite's own).
std::pair<int, int> take_page_counters(db::Database& database) {
  auto guard = database.lock_conn();
  if (!guard) {
    return {0, 0};
  }
  int written = 0, read = 0, high = 0;
  sqlite3_db_status((**guard).raw(), SQLITE_DBSTATUS_CACHE_WRITE, &written, &high, 1);
  sqlite3_db_status((**guard).raw(), SQLITE_DBSTATUS_CACHE_MISS, &read, &high, 1);
  return {written, read};
}

// The proxy's usage writer on one core: `batch` rows are submitted, then its drain runs on this
// thread and writes them (priced, packed and unpacked, one transaction per slice, the derived
// tables brought up to date once per slice), `total / batch` times.
Throughput measure_writer(db::Database& database, std::int64_t batch, std::int64_t total,
                          std::uint64_t seed) {
  namespace usage = tallowby::proxy::usage;
  std::vector<usage::UsageJob> jobs = usage_jobs(total, seed);
  std::vector<std::function<void()>> posted;
  usage::UsageWriter writer(
      database, [&](std::function<void()> drain) { posted.push_back(std::move(drain)); },
      std::chrono::milliseconds(0));
  (void)take_page_counters(database);
  const auto t0 = Clock::now();
  const double cpu0 = thread_cpu_ms();
  const double system0 = thread_system_ms();
  for (std::int64_t at = 0; at < total; at += batch) {
    for (std::int64_t i = at; i < std::min(total, at + batch); ++i) {
      writer.submit(std::move(jobs[static_cast<std::size_t>(i)]));
    }
    for (auto& drain : posted) {
      drain();
    }
    posted.clear();
  }
  if (!writer.flush(std::chrono::seconds(0))) {
    fmt::print(stderr, "error: rows left in the writer\n");
    return {};
  }
  const double wall_s = ms_since(t0) / 1000.0;
  const double cpu_s = (thread_cpu_ms() - cpu0) / 1000.0;
  const double system_s = (thread_system_ms() - system0) / 1000.0;
  const auto [written, read] = take_page_counters(database);
  const double n = static_cast<double>(total);
  return {n / wall_s, n / cpu_s, written / n, read / n, cpu_s > 0 ? system_s / cpu_s : 0};
}

// The integrity check that every start runs before anything writes to the database, over a file
// of at least `target_mib` MiB of request logs. Each run opens a new connection, so SQLite's page
// cache starts cold as it does at start-up (the system's file cache stays warm).
int time_quick_check(const std::filesystem::path& file, double target_mib) {
  {
    auto opened = db::Database::init({.file = file, .watch_connection = false});
    if (!opened) {
      return fail_with(opened.error());
    }
    LogRowSource source(99);
    constexpr std::int64_t kChunk = 50000;
    for (std::int64_t next = 0; file_mib(file) < target_mib; next += kChunk) {
      {
        auto guard = opened->lock_conn();
        if (!guard) {
          return fail_with(guard.error());
        }
        db::Connection& conn = **guard;
        auto stmt = conn.prepare_cached(kInsertSql);
        if (!stmt) {
          return fail_with(stmt.error());
        }
        auto tx = db::Transaction::begin(conn, db::Transaction::Behavior::Immediate);
        if (!tx) {
          return fail_with(tx.error());
        }
        for (std::int64_t i = next; i < next + kChunk; ++i) {
          if (auto st = source.insert(**stmt, i); !st) {
            return fail_with(st.error());
          }
        }
        if (auto c = tx->commit(); !c) {
          return fail_with(c.error());
        }
      }
      if (auto st = db::checkpoint_wal(*opened); !st) {
        return fail_with(st.error());
      }
    }
  }
  const double mib = file_mib(file);
  const double check_ms = best_ms(3, [&] {
    auto conn = db::Connection::open(file);
    if (!conn) {
      return false;
    }
    auto rows = conn->query_map("PRAGMA quick_check(5)", {},
                                [](const db::Row& r) { return r.get_text(0); });
    return rows && rows->size() == 1 && rows->front() == "ok";
  });
  const double open_ms = best_ms(3, [&] {
    auto opened = db::Database::init({.file = file, .watch_connection = false});
    return opened.has_value();
  });
  fmt::print("{:.0f} MiB file: PRAGMA quick_check best {:.1f} ms, Database::init best {:.1f} ms\n",
             mib, check_ms, open_ms);
  return check_ms < 0 || open_ms < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const double check_mib = argc > 2 ? std::atof(argv[2]) : 100.0;
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("tallowby-bench-db-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};

  // TALLOWBY_BENCH_DB_FILE names a filled log kept between runs: copied in when it exists,
  // saved there after the fill otherwise (the fill alone takes about a minute per million rows).
  const char* kept = std::getenv("TALLOWBY_BENCH_DB_FILE");
  const bool reuse = kept != nullptr && std::filesystem::exists(kept);
  const auto wal_of = [](const std::filesystem::path& f) { return f.string() + "-wal"; };
  if (reuse) {
    std::filesystem::copy_file(kept, dir / "tallowby.db");
    std::error_code wal_ec;
    std::filesystem::copy_file(wal_of(kept), wal_of(dir / "tallowby.db"), wal_ec);
  }
  const auto open_start = Clock::now();
  auto opened = db::Database::init({.file = dir / "tallowby.db", .watch_connection = false});
  if (!opened) {
    return fail_with(opened.error());
  }
  if (reuse) {
    // A log kept by an older build has its derived tables rebuilt here.
    fmt::print("opened the kept log in {:.0f} ms\n", ms_since(open_start));
  }
  std::optional<db::Database> database(std::move(*opened));

  if (!reuse) {
    if (int rc = fill_usage_log(*database, rows); rc != 0) {
      return rc;
    }
    if (kept != nullptr) {
      std::error_code copy_ec;
      std::filesystem::copy_file(dir / "tallowby.db", kept, copy_ec);
      std::filesystem::copy_file(wal_of(dir / "tallowby.db"), wal_of(kept), copy_ec);
    }
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(dir / "tallowby.db", ec);
  fmt::print("database file size: {:.1f} MiB\n", static_cast<double>(size) / (1024.0 * 1024.0));

  // TALLOWBY_BENCH_DB_WRITERS: only the program's writers below (for profiling them): "single",
  // or a batch size ("1", "100", "5000") for that one alone with five times the rows; any other
  // value runs all of them.
  const char* writers = std::getenv("TALLOWBY_BENCH_DB_WRITERS");
  const bool writers_only = writers != nullptr;
  const std::string only_writer = writers != nullptr ? writers : "";
  const bool one_writer = only_writer == "single" || only_writer == "1" ||
                          only_writer == "100" || only_writer == "5000";
  auto runs = [&](const std::string& name) { return !one_writer || only_writer == name; };
  const std::int64_t scale = one_writer ? 5 : 1;
  if (!writers_only) {
    if (!compare_usage_queries(*database)) {
      return 1;
    }
    LogRowSource extra(7);
    if (int rc = measure_inserts(*database, extra, rows, 5000); rc != 0) {
      return rc;
    }
  }
  // The program's path, on a handle opened afresh (the statements above ran on the connection
  // that filled the log, whose page cache grew for the fill).
  database.reset();
  {
    auto reopened = db::Database::init({.file = dir / "tallowby.db", .watch_connection = false});
    if (!reopened) {
      return fail_with(reopened.error());
    }
    if (runs("single")) {
      const PerRow single = measure_single_row_inserts(*reopened, 2000 * scale);
      if (single.wall_ms < 0) {
        return 1;
      }
      fmt::print(
          "single-row insert (log_failed_request, one row per transaction): {:.4f} ms per row "
          "(on the CPU {:.4f})   {}\n",
          single.wall_ms, single.cpu_ms, verdict(single.wall_ms, 0.1));
    }
    const std::int64_t totals[] = {2000, 10000, 20000};
    const std::int64_t batches[] = {1, 100, 5000};
    for (int b = 0; b < 3; ++b) {
      if (!runs(std::to_string(batches[b]))) {
        continue;
      }
      const Throughput t = measure_writer(*reopened, batches[b], totals[b] * scale, 20 + b);
      if (t.rows_per_s < 0) {
        return 1;
      }
      // Small batches commit often, and each commit is what SQLite's write-ahead log costs with
      // its syncs: their figure is reported, not held to the large batches' target.
      const std::string target =
          batches[b] >= 5000 ? fmt::format(">= 20000 {}", t.rows_per_s >= 20000 ? "met" : "missed")
                             : std::string("(no target: one commit per batch)");
      fmt::print(
          "usage writer, batches of {:>4}: {:>8.0f} rows/s ({:.0f} rows per CPU second, one "
          "core, {:.0f}% of it in the kernel; pages per row: {:.2f} written, {:.2f} read)   {}\n",
          batches[b], t.rows_per_s, t.cpu_rows_per_s, 100.0 * t.kernel_share, t.pages_written,
          t.pages_read, target);
    }
  }
  return writers_only ? 0 : time_quick_check(dir / "quick_check.db", check_mib);
}
