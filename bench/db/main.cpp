// Usage-statistics queries over a large request log: fills a temporary database with one million
// `proxy_request_logs` rows (one transaction, one prepared insert), then times the summary, the
// trends and the request-log page, and prints the database file size. Last, the integrity check
// of the start-up open over a second file of about 100 MiB.
//
//   bench_db [rows] [check MiB]      (defaults 1000000 and 100)

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/usage_queries.hpp"

namespace db = tallowby::database;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kEnd = 1773100800;  // 2026-03-10T00:00:00Z
constexpr std::int64_t kSpanSecs = 30 * 86400;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool report(const tallowby::AppError& e) {
  fmt::print(stderr, "error: {}\n", e.display());
  return false;
}

int fail_with(const tallowby::AppError& e) {
  report(e);
  return 1;
}

// Runs `f` a few times and prints the best and mean wall time.
bool time_query(std::string_view name, int runs, const std::function<bool()>& f) {
  double best = 1e300, total = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (!f()) {
      return false;
    }
    const double ms = ms_since(t0);
    best = std::min(best, ms);
    total += ms;
  }
  fmt::print("{:<44} best {:>9.2f} ms   mean {:>9.2f} ms   ({} runs)\n", name, best, total / runs,
             runs);
  return true;
}

// Inserts `rows` request-log rows numbered from `first` in one transaction with one prepared
// insert: spread over 30 days, four tools, three providers.
tallowby::Status fill_request_logs(db::Connection& conn, std::int64_t first, std::int64_t rows) {
  auto tx = db::Transaction::begin(conn, db::Transaction::Behavior::Immediate);
  if (!tx) {
    return tallowby::fail(tx.error());
  }
  auto stmt = conn.prepare(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, "
      "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
      "input_token_semantics, input_cost_usd, output_cost_usd, total_cost_usd, latency_ms, "
      "first_token_ms, status_code, is_streaming, created_at, data_source) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10, ?11, ?12, ?13, ?14, 1, ?15, ?16)");
  if (!stmt) {
    return tallowby::fail(stmt.error());
  }
  static constexpr const char* kApps[] = {"claude", "codex", "gemini", "claude-desktop"};
  static constexpr const char* kModels[] = {"claude-sonnet-4-5", "gpt-5-codex", "gemini-2.5-pro",
                                            "claude-opus-4-1"};
  static constexpr const char* kSources[] = {"proxy", "proxy", "proxy", "session_log"};
  static constexpr const char* kProviders[] = {"prov-0", "prov-1", "prov-2"};
  // A larger page cache for the fill only: the random created_at values scatter index writes.
  const auto saved_cache = conn.query_i64("PRAGMA cache_size").value_or(-2000);
  (void)conn.execute_batch("PRAGMA cache_size = -262144");
  // Cost texts come from small pools so the fill measures SQLite, not string formatting.
  std::vector<std::string> in_costs, out_costs, totals;
  for (int i = 0; i < 997; ++i) {
    in_costs.push_back(fmt::format("0.{:06}", (i * 3001) % 1000000));
    out_costs.push_back(fmt::format("0.{:06}", (i * 15013) % 1000000));
    totals.push_back(fmt::format("0.{:06}", (i * 18014) % 1000000));
  }
  std::mt19937_64 rng(42 + static_cast<std::uint64_t>(first));
  std::string id;
  for (std::int64_t i = first; i < first + rows; ++i) {
    const auto r = rng();
    const int k = static_cast<int>(r & 3);
    const std::int64_t in = static_cast<std::int64_t>((r >> 8) % 20000);
    const std::int64_t out = static_cast<std::int64_t>((r >> 24) % 4000);
    const auto pick = static_cast<std::size_t>((r >> 4) % 997);
    const std::int64_t created = kEnd - static_cast<std::int64_t>((r >> 40) % kSpanSecs);
    id = "req-" + std::to_string(i);
    auto st = stmt->execute({id, kProviders[k % 3], kApps[k], kModels[k], in, out, (r >> 12) % 5000,
                             (r >> 20) % 1000, in_costs[pick], out_costs[pick], totals[pick],
                             static_cast<std::int64_t>(500 + (r >> 32) % 20000),
                             static_cast<std::int64_t>(100 + (r >> 36) % 2000),
                             (r >> 50) % 20 == 0 ? 500 : 200, created, kSources[(r >> 56) & 3]});
    if (!st) {
      return tallowby::fail(st.error());
    }
  }
  (void)conn.execute_batch(fmt::format("PRAGMA cache_size = {}", saved_cache));
  return tx->commit();
}

double file_mib(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// The integrity check that every start runs before anything writes to the database, over a file
// of at least `target_mib` MiB of request logs. Each run opens a new connection, so SQLite's page
// cache starts cold as it does at start-up (the system's file cache stays warm).
bool time_quick_check(const std::filesystem::path& file, double target_mib) {
  {
    auto opened = db::Database::init({.file = file, .watch_connection = false});
    if (!opened) {
      return report(opened.error());
    }
    auto guard = opened->lock_conn();
    if (!guard) {
      return report(guard.error());
    }
    constexpr std::int64_t kChunk = 50000;
    for (std::int64_t next = 0; file_mib(file) < target_mib; next += kChunk) {
      if (auto st = fill_request_logs(**guard, next, kChunk); !st) {
        return report(st.error());
      }
      (void)(*guard)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    }
  }
  const double mib = file_mib(file);
  bool ok = time_query(fmt::format("PRAGMA quick_check, {:.0f} MiB file", mib), 3, [&] {
    auto conn = db::Connection::open(file);
    if (!conn) {
      return report(conn.error());
    }
    auto rows = conn->query_map("PRAGMA quick_check(5)", {},
                                [](const db::Row& r) { return r.get_text(0); });
    return rows && rows->size() == 1 && rows->front() == "ok";
  });
  return ok && time_query(fmt::format("Database::init, {:.0f} MiB file", mib), 3, [&] {
           auto opened = db::Database::init({.file = file, .watch_connection = false});
           return opened.has_value() || report(opened.error());
         });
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

  auto opened = db::Database::init({.file = dir / "tallowby.db", .watch_connection = false});
  if (!opened) {
    return fail_with(opened.error());
  }
  db::Database database = std::move(*opened);

  // Fill.
  {
    const auto t0 = Clock::now();
    auto guard = database.lock_conn();
    if (!guard) {
      return fail_with(guard.error());
    }
    if (auto st = fill_request_logs(**guard, 0, rows); !st) {
      return fail_with(st.error());
    }
    fmt::print("filled {} rows in {:.1f} s\n", rows, ms_since(t0) / 1000.0);
  }
  {
    auto guard = database.lock_conn();
    if (guard) {
      (void)(*guard)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;");
    }
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(dir / "tallowby.db", ec);
  fmt::print("database file size: {:.1f} MiB\n", static_cast<double>(size) / (1024.0 * 1024.0));

  const db::UsageFilters none;
  const db::UsageFilters claude{std::string("claude"), std::nullopt, std::nullopt};
  const db::UsageRange all{};
  const db::UsageRange week{kEnd - 7 * 86400, kEnd};
  const db::UsageRange day{kEnd - 86400, kEnd};
  auto check = [](const auto& r) {
    if (!r) {
      fmt::print(stderr, "error: {}\n", r.error().display());
      return false;
    }
    return true;
  };
  bool ok = true;
  ok = ok && time_query("usage summary, all rows", 3,
                        [&] { return check(db::get_usage_summary(database, all, none)); });
  ok = ok && time_query("usage summary, 7 days, app claude", 3,
                        [&] { return check(db::get_usage_summary(database, week, claude)); });
  ok = ok && time_query("usage trends, 30 days (daily)", 3, [&] {
         return check(db::get_usage_trends(database, {kEnd - 30 * 86400, kEnd}, none));
       });
  ok = ok && time_query("usage trends, 24 hours (hourly)", 3,
                        [&] { return check(db::get_usage_trends(database, day, none)); });
  ok = ok && time_query("request-log page 0 (counts)", 1,
                        [&] { return check(db::get_request_logs(database, {}, 0, 50)); });
  ok = ok && time_query("request-log page 10 (cached total)", 3,
                        [&] { return check(db::get_request_logs(database, {}, 10, 50)); });
  tallowby::models::LogFilters filters;
  filters.app_type = "codex";
  filters.start_date = kEnd - 7 * 86400;
  ok = ok && time_query("request-log page 0, codex, 7 days", 1,
                        [&] { return check(db::get_request_logs(database, filters, 0, 50)); });
  ok = ok && time_quick_check(dir / "quick_check.db", check_mib);
  return ok ? 0 : 1;
}
