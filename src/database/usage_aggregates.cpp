#include "database/usage_aggregates.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "database/request_log_queries.hpp"
#include "database/schema_utils.hpp"
#include "database/usage_queries.hpp"

namespace tallowby::database {
namespace {

constexpr std::string_view kSessionSources = kSessionDuplicateSources;
constexpr std::int64_t kDedupWindowSecs = kSessionDuplicateWindowSecs;
constexpr std::string_view kBucketColumns =
    "bucket_start, app_type, provider_id, model, status_code, request_count, total_cost, "
    "input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, latency_sum, "
    "speed_output, speed_gen_ms, est_output, est_ms";
constexpr std::string_view kBucketKey = "bucket_start, app_type, provider_id, model, status_code";
constexpr std::string_view kFirstTokenColumns =
    "bucket_start, app_type, provider_id, model, is_proxy, first_token_ms, n";
constexpr std::string_view kFirstTokenKey =
    "bucket_start, app_type, provider_id, model, is_proxy, first_token_ms";
constexpr std::string_view kFirstTokenDayColumns =
    "bucket_start, app_type, provider_id, model, is_proxy, counts";
constexpr std::string_view kFirstTokenDayKey =
    "bucket_start, app_type, provider_id, model, is_proxy";
// Open while a batch of inserts leaves the upkeep to `finish_batched_upkeep`.
constexpr std::string_view kBatchTable = "temp.usage_log_batch";
constexpr std::string_view kBatchMatchedTable = "temp.usage_log_batch_matched";
// The (tool, imported source) pairs a batch's probe for older session rows seeks.
constexpr std::string_view kBatchPairsTable = "temp.usage_log_batch_pairs";

std::string bucket_start_expr(std::string_view x, std::int64_t width = kUsageBucketSecs) {
  return fmt::format("({0}.created_at - ((({0}.created_at % {1}) + {1}) % {1}))", x, width);
}

// What a connection knows of the (tool, imported source) pairs in temp.usage_log_batch_pairs:
// the tools whose pairs are all listed there, and those of them that have any pair, as of the
// data versions of the main and temp databases after the commit that left them. Another
// change to either (a commit on this connection or another, a rollback that discarded a
// listing) changes a version, and the pairs are listed again.
struct ProbePairs {
  bool known = false;
  unsigned main_version = 0;
  unsigned temp_version = 0;
  std::set<std::string, std::less<>> listed;
  std::set<std::string, std::less<>> paired;
  // Set by a batch that used or listed the pairs, until its transaction commits.
  bool pending = false;
};

constexpr const char* kProbePairsKey = "tallowby.usage_probe_pairs";

void delete_probe_pairs(void* p) { delete static_cast<ProbePairs*>(p); }

// None when out of memory: every batch then lists its own.
ProbePairs* probe_pairs(Connection& conn) {
  auto* known = static_cast<ProbePairs*>(sqlite3_get_clientdata(conn.raw(), kProbePairsKey));
  if (known == nullptr) {
    known = new (std::nothrow) ProbePairs();
    if (known == nullptr || sqlite3_set_clientdata(conn.raw(), kProbePairsKey, known,
                                                   &delete_probe_pairs) != SQLITE_OK) {
      return nullptr;  // the destructor was called when setting it failed
    }
  }
  return known;
}

// A batch begins or ends: a listing of an earlier transaction that did not commit is not this
// one's.
void forget_pending_pairs(Connection& conn) {
  if (auto* known = static_cast<ProbePairs*>(sqlite3_get_clientdata(conn.raw(), kProbePairsKey))) {
    known->pending = false;
  }
}

std::pair<unsigned, unsigned> data_versions(Connection& conn) {
  unsigned main = 0;
  unsigned temp = 0;
  if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_DATA_VERSION, &main) != SQLITE_OK ||
      sqlite3_file_control(conn.raw(), "temp", SQLITE_FCNTL_DATA_VERSION, &temp) != SQLITE_OK) {
    return {0, 0};
  }
  return {main, temp};
}

// ---- Tally blobs ------------------------------------------------------------------------------

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::uint64_t zigzag(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}

std::uint64_t tally_ms(sqlite3_value* v) {
  const sqlite3_int64 ms = sqlite3_value_int64(v);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string_view blob_of(sqlite3_value* v) {
  const void* p = sqlite3_value_blob(v);
  const int n = sqlite3_value_bytes(v);
  return p == nullptr || n <= 0
             ? std::string_view()
             : std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// Appends tally entries in ascending order, leaving out those with no rows.
struct TallyWriter {
  std::string out;
  std::uint64_t before = 0;
  void put(std::uint64_t ms, std::int64_t rows) {
    if (rows == 0) {
      return;
    }
    put_varint(out, ms - before);
    put_varint(out, zigzag(rows));
    before = ms;
  }
};

// The entry-wise sum of two tallies, in one pass over both; nothing when either is not a tally.
// The entries of `a` after the last entry of `b` are copied as they are.
std::optional<std::string> merge_tallies(std::string_view a, std::string_view b) {
  FirstTokenTallyReader ra(a);
  FirstTokenTallyReader rb(b);
  TallyWriter w;
  w.out.reserve(a.size() + b.size());
  std::uint64_t ma = 0, mb = 0;
  std::int64_t na = 0, nb = 0;
  bool has_a = ra.next(ma, na);
  bool has_b = rb.next(mb, nb);
  while (has_b) {
    if (has_a && ma < mb) {
      w.put(ma, na);
      has_a = ra.next(ma, na);
    } else if (has_a && ma == mb) {
      w.put(ma, na + nb);
      has_a = ra.next(ma, na);
      has_b = rb.next(mb, nb);
    } else {
      w.put(mb, nb);
      has_b = rb.next(mb, nb);
    }
  }
  if (has_a) {
    // The rest of `a` keeps its bytes once its first entry is written against what came before.
    const std::size_t rest = ra.position();
    w.put(ma, na);
    w.out.append(a.substr(rest));
    while (ra.next(ma, na)) {
    }
  }
  if (ra.bad() || rb.bad()) {
    return std::nullopt;
  }
  return std::move(w.out);
}

constexpr const char* kNotATally = "usage_ft: not a first-token tally";

// usage_ft_add(tally or NULL, ms, rows): the tally with `rows` more rows at `ms`.
void tally_add_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  try {
    TallyWriter one;
    one.put(tally_ms(argv[1]), sqlite3_value_int64(argv[2]));
    auto merged = merge_tallies(blob_of(argv[0]), one.out);
    if (!merged) {
      sqlite3_result_error(ctx, kNotATally, -1);
      return;
    }
    sqlite3_result_blob64(ctx, merged->data(), merged->size(), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

// usage_ft_merge(a, b): the entry-wise sum of two tallies.
void tally_merge_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  try {
    auto merged = merge_tallies(blob_of(argv[0]), blob_of(argv[1]));
    if (!merged) {
      sqlite3_result_error(ctx, kNotATally, -1);
      return;
    }
    sqlite3_result_blob64(ctx, merged->data(), merged->size(), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

using TallyMap = std::map<std::uint64_t, std::int64_t>;

// usage_ft_build(ms, rows): the tally of a group's rows.
void tally_build_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto** slot = static_cast<TallyMap**>(sqlite3_aggregate_context(ctx, sizeof(TallyMap*)));
  if (slot == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  try {
    if (*slot == nullptr) {
      *slot = new TallyMap();
    }
    (**slot)[tally_ms(argv[0])] += sqlite3_value_int64(argv[1]);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

void tally_build_final(sqlite3_context* ctx) {
  auto** slot = static_cast<TallyMap**>(sqlite3_aggregate_context(ctx, 0));
  TallyMap* tally = slot == nullptr ? nullptr : *slot;
  try {
    TallyWriter w;
    if (tally != nullptr) {
      for (const auto& [ms, rows] : *tally) {
        w.put(ms, rows);
      }
    }
    sqlite3_result_blob64(ctx, w.out.data(), w.out.size(), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
  delete tally;
}

Status register_tally_functions(Connection& conn) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  if (sqlite3_create_function_v2(conn.raw(), "usage_ft_add", 3, kFlags, nullptr, &tally_add_fn,
                                 nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(conn.raw(), "usage_ft_merge", 2, kFlags, nullptr, &tally_merge_fn,
                                 nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(conn.raw(), "usage_ft_build", 2, kFlags, nullptr, nullptr,
                                 &tally_build_step, &tally_build_final, nullptr) != SQLITE_OK) {
    return fail(AppError::database(conn.last_error_message()));
  }
  return {};
}

// Pending additions on a connection's file, as far as that connection knows (counted at the
// opening, then as it appends them), kept with the connection.
constexpr const char* kPendingAdditionsKey = "tallowby.usage_day_pending";
// Pending additions are folded into the day tallies once this many were appended: the
// statistics read them row by row.
constexpr std::int64_t kFoldPendingFrom = 4096;

std::int64_t& pending_day_additions(Connection& conn) {
  auto* n = static_cast<std::int64_t*>(sqlite3_get_clientdata(conn.raw(), kPendingAdditionsKey));
  if (n == nullptr) {
    n = static_cast<std::int64_t*>(sqlite3_malloc64(sizeof(std::int64_t)));
    if (n != nullptr) {
      *n = 0;
    }
    if (n == nullptr ||
        sqlite3_set_clientdata(conn.raw(), kPendingAdditionsKey, n, &sqlite3_free) != SQLITE_OK) {
      // Out of memory: counted as many, so that each batch folds what it added.
      static thread_local std::int64_t many = 0;
      many = kFoldPendingFrom;
      return many;
    }
  }
  return *n;
}

// The proxy row `p` counts the session row `s`. `probe_proxies` writes the tool, source, token
// and time conditions on p's columns (s is known and p is looked up through the
// de-duplication index), otherwise on s's columns. Both forms select the same pairs.
// `pair_seek` (with !probe_proxies): s's tool and source are sought through another table's
// pair, so their own lists here stay checks (unary + keeps them off the index).
std::string dedup_match(std::string_view p, std::string_view s, bool probe_proxies,
                        bool pair_seek = false) {
  const std::string pds = data_source_expr(p);
  const std::string sds = data_source_expr(s);
  std::string out;
  if (probe_proxies) {
    out = fmt::format(
        "{p}.app_type IN ({s}.app_type, CASE WHEN {s}.app_type = 'claude' THEN 'claude-desktop' "
        "ELSE {s}.app_type END) AND {pds} = 'proxy' AND {p}.input_tokens = {s}.input_tokens AND "
        "{p}.output_tokens = {s}.output_tokens AND {p}.cache_read_tokens = "
        "{s}.cache_read_tokens AND {p}.created_at BETWEEN {s}.created_at - {w} AND "
        "{s}.created_at + {w} AND {sources}",
        fmt::arg("p", p), fmt::arg("s", s), fmt::arg("pds", pds), fmt::arg("sds", sds),
        fmt::arg("w", kDedupWindowSecs),
        fmt::arg("sources", constant_in_list(sds, kSessionSources, is_trigger_row(s))));
  } else {
    out = fmt::format(
        "{plus}{s}.app_type IN ({p}.app_type, CASE WHEN {p}.app_type = 'claude-desktop' THEN "
        "'claude' ELSE {p}.app_type END) AND {plus}{sds} IN ({sources}) AND {s}.input_tokens = "
        "{p}.input_tokens AND {s}.output_tokens = {p}.output_tokens AND {s}.cache_read_tokens = "
        "{p}.cache_read_tokens AND {s}.created_at BETWEEN {p}.created_at - {w} AND "
        "{p}.created_at + {w} AND {pds} = 'proxy'",
        fmt::arg("p", p), fmt::arg("s", s), fmt::arg("pds", pds), fmt::arg("sds", sds),
        fmt::arg("w", kDedupWindowSecs), fmt::arg("sources", kSessionSources),
        fmt::arg("plus", pair_seek ? "+" : ""));
  }
  out += fmt::format(
      " AND {p}.status_code >= 200 AND {p}.status_code < 300 AND ({p}.cache_creation_tokens = "
      "{s}.cache_creation_tokens OR ({s}.cache_creation_tokens = 0 AND {no_creation}) OR "
      "({p}.cache_creation_tokens = 0 AND {p}.input_token_semantics = 0 AND {sds} = "
      "'codex_session')) AND {mm}",
      fmt::arg("p", p), fmt::arg("s", s), fmt::arg("sds", sds),
      // Never an index look-up (one branch of an OR): inside a trigger, comparisons.
      fmt::arg("no_creation",
               constant_in_list(sds, "'codex_session', 'gemini_session', 'opencode_session'",
                                is_trigger_row(s) || is_trigger_row(p))),
      fmt::arg("mm", usage_sql_expr(fmt::format("{}.request_id", p), fmt::format("{}.model", p),
                                    fmt::format("{}.request_model", p), fmt::format("{}.model", s),
                                    fmt::format("{}.app_type", s), sds)));
  return out;
}

std::string hidden_test(std::string_view x) {
  return fmt::format("EXISTS (SELECT 1 FROM {} uh WHERE uh.request_id = {}.request_id)",
                     kUsageHiddenTable, x);
}

// The per-row terms the buckets sum, in the order of kBucketColumns after the key.
struct BucketTerms {
  std::string count, cost, input, output, cache_creation, cache_read, latency, speed_output,
      speed_gen_ms, est_output, est_ms;
};

BucketTerms bucket_terms(std::string_view x) {
  const std::string ps = proxy_speed_condition(x);
  const std::string ss = session_speed_condition(x);
  return BucketTerms{
      .count = "1",
      .cost = fmt::format("CAST({}.total_cost_usd AS REAL)", x),
      .input = fmt::format("({})", input_tokens_sql_expr(x)),
      .output = fmt::format("{}.output_tokens", x),
      .cache_creation = fmt::format("{}.cache_creation_tokens", x),
      .cache_read = fmt::format("{}.cache_read_tokens", x),
      .latency = fmt::format("{}.latency_ms", x),
      .speed_output = fmt::format("(CASE WHEN {} THEN {}.output_tokens ELSE 0 END)", ps, x),
      .speed_gen_ms =
          fmt::format("(CASE WHEN {} THEN {x}.latency_ms - {x}.first_token_ms ELSE 0 END)", ps,
                      fmt::arg("x", x)),
      .est_output = fmt::format("(CASE WHEN {} THEN {}.output_tokens ELSE 0 END)", ss, x),
      .est_ms = fmt::format("(CASE WHEN {} THEN {}.latency_ms ELSE 0 END)", ss, x),
  };
}

// The upsert that adds the selected sums to their buckets (the select ends before ON CONFLICT).
std::string bucket_upsert(std::string_view select) {
  return fmt::format(
      "INSERT INTO {table} ({cols}) {select} "
      "ON CONFLICT ({key}) DO UPDATE SET request_count = request_count + excluded.request_count, "
      "total_cost = CASE WHEN request_count + excluded.request_count = 0 THEN 0.0 ELSE "
      "total_cost + excluded.total_cost END, input_tokens = input_tokens + excluded.input_tokens, "
      "output_tokens = output_tokens + excluded.output_tokens, cache_creation_tokens = "
      "cache_creation_tokens + excluded.cache_creation_tokens, cache_read_tokens = "
      "cache_read_tokens + excluded.cache_read_tokens, latency_sum = latency_sum + "
      "excluded.latency_sum, speed_output = speed_output + excluded.speed_output, speed_gen_ms = "
      "speed_gen_ms + excluded.speed_gen_ms, est_output = est_output + excluded.est_output, "
      "est_ms = est_ms + excluded.est_ms;\n",
      fmt::arg("table", kUsageBucketTable), fmt::arg("cols", kBucketColumns),
      fmt::arg("select", select), fmt::arg("key", kBucketKey));
}

// The select of the bucket columns for row `x`, each term wrapped by `wrap` ("{}" for one row
// with a sign, "SUM({})" for a group).
std::string bucket_select(std::string_view x, std::string_view sign, bool grouped,
                          std::string_view tail) {
  const BucketTerms t = bucket_terms(x);
  auto term = [&](const std::string& e) {
    return grouped ? fmt::format("SUM({})", e) : fmt::format("{} * {}", sign, e);
  };
  return fmt::format(
      "SELECT {bucket}, {x}.app_type, {x}.provider_id, {model}, {x}.status_code, {count}, "
      "{cost}, {input}, {output}, {cc}, {cr}, {lat}, {so}, {sg}, {eo}, {em} {tail}{group}",
      fmt::arg("bucket", bucket_start_expr(x)), fmt::arg("x", x),
      fmt::arg("model", pricing_model_expr(x)), fmt::arg("count", term(t.count)),
      fmt::arg("cost", term(t.cost)), fmt::arg("input", term(t.input)),
      fmt::arg("output", term(t.output)), fmt::arg("cc", term(t.cache_creation)),
      fmt::arg("cr", term(t.cache_read)), fmt::arg("lat", term(t.latency)),
      fmt::arg("so", term(t.speed_output)), fmt::arg("sg", term(t.speed_gen_ms)),
      fmt::arg("eo", term(t.est_output)), fmt::arg("em", term(t.est_ms)), fmt::arg("tail", tail),
      fmt::arg("group", grouped ? " GROUP BY 1, 2, 3, 4, 5" : ""));
}

// Rows whose first-token time enters the medians (the condition is added to a WHERE).
std::string first_token_counted(std::string_view x) {
  return fmt::format(
      " AND {0}.first_token_ms IS NOT NULL AND {0}.status_code >= 200 AND {0}.status_code < 300",
      x);
}

// Where a row's first-token time goes in the day tallies: merged into the day's tally blob, or
// added to the pending additions of kUsageFirstTokenDayPendingTable.
enum class DayTallies { Merged, Pending };

// Adds `count` rows at each selected row's first-token time to `table` (the columns of
// kUsageFirstTokenTable), in buckets of `width` seconds: summed into the row of its key, or
// `appended` as a row of its own.
std::string first_token_count_insert(std::string_view table, std::int64_t width, std::string_view x,
                                     std::string_view count, std::string_view tail, bool grouped,
                                     bool appended = false) {
  return fmt::format(
      "INSERT INTO {table} ({cols}) SELECT {bucket}, {x}.app_type, {x}.provider_id, {model}, "
      "{ds} = 'proxy', {x}.first_token_ms, {count} {tail}{counted}{group}{upsert};\n",
      fmt::arg("table", table), fmt::arg("cols", kFirstTokenColumns),
      fmt::arg("bucket", bucket_start_expr(x, width)), fmt::arg("x", x),
      fmt::arg("model", pricing_model_expr(x)), fmt::arg("ds", data_source_expr(x)),
      fmt::arg("count", count), fmt::arg("tail", tail), fmt::arg("counted", first_token_counted(x)),
      fmt::arg("group", grouped ? " GROUP BY 1, 2, 3, 4, 5, 6" : ""),
      fmt::arg("upsert", appended
                             ? std::string()
                             : fmt::format(" ON CONFLICT ({}) DO UPDATE SET n = n + excluded.n",
                                           kFirstTokenKey)));
}

// Adds `sign` times each selected row's first-token time to the quarter-hour counts and to its
// day's tally (one statement each); `grouped` sums the rows of a group in one upsert per table.
// `ungrouped_quarter_hours` upserts the quarter-hour counts row by row even when `grouped`: in a
// small batch few rows share a (quarter hour, first-token time), and grouping them would sort
// the rows for about as many upserts.
std::array<std::string, 2> first_token_upserts(std::string_view x, int sign, std::string_view tail,
                                               bool grouped, DayTallies days = DayTallies::Merged,
                                               bool ungrouped_quarter_hours = false) {
  const std::string count = grouped ? fmt::format("{} * COUNT(*)", sign) : std::to_string(sign);
  const bool group_quarter_hours = grouped && !ungrouped_quarter_hours;
  std::string quarter_hours = first_token_count_insert(
      kUsageFirstTokenTable, kUsageBucketSecs, x,
      group_quarter_hours ? count : std::to_string(sign), tail, group_quarter_hours);
  if (days == DayTallies::Pending) {
    return {std::move(quarter_hours),
            first_token_count_insert(kUsageFirstTokenDayPendingTable, kUsageDaySecs, x, count, tail,
                                     grouped, true)};
  }
  const std::string tally = grouped
                                ? fmt::format("usage_ft_build({}.first_token_ms, {})", x, sign)
                                : fmt::format("usage_ft_add(NULL, {}.first_token_ms, {})", x, sign);
  return {
      std::move(quarter_hours),
      fmt::format(
          "INSERT INTO {table} ({cols}) SELECT {day}, {x}.app_type, {x}.provider_id, {model}, "
          "{ds} = 'proxy', {tally} {tail}{counted}{group} ON CONFLICT ({key}) DO UPDATE SET "
          "counts = usage_ft_merge(counts, excluded.counts);\n",
          fmt::arg("table", kUsageFirstTokenDayTable), fmt::arg("cols", kFirstTokenDayColumns),
          fmt::arg("day", bucket_start_expr(x, kUsageDaySecs)), fmt::arg("x", x),
          fmt::arg("model", pricing_model_expr(x)), fmt::arg("ds", data_source_expr(x)),
          fmt::arg("tally", tally), fmt::arg("tail", tail),
          fmt::arg("counted", first_token_counted(x)),
          fmt::arg("group", grouped ? " GROUP BY 1, 2, 3, 4, 5" : ""),
          fmt::arg("key", kFirstTokenDayKey)),
  };
}

std::string first_token_upsert(std::string_view x, int sign, std::string_view tail, bool grouped) {
  auto [counts, tallies] = first_token_upserts(x, sign, tail, grouped);
  return counts + tallies;
}

// Adds `sign` times the sums of row `x` to its bucket and its first-token time to the medians'
// counts; `tail` supplies FROM and WHERE.
std::string bucket_add(std::string_view x, int sign, std::string_view tail) {
  return bucket_upsert(bucket_select(x, std::to_string(sign), false, tail)) +
         first_token_upsert(x, sign, tail, false);
}

// The row `x` arrived. A session row may already be counted by a proxy row; a successful proxy
// row may count session rows that were visible until now; every row adds its own sums unless it
// is hidden. The insert triggers run only the probe that can find anything for the row's kind
// (see `session_row_when`, `counting_proxy_when`).
std::string hide_if_counted(std::string_view x) {
  return fmt::format(
      "INSERT OR IGNORE INTO {0} (request_id) SELECT {1}.request_id WHERE EXISTS (SELECT 1 FROM "
      "proxy_request_logs p WHERE {2});\n",
      kUsageHiddenTable, x, dedup_match("p", x, true));
}

std::string hide_counted_sessions(std::string_view x) {
  const std::string counted = dedup_match(x, "s", false);
  std::string out = bucket_add(
      "s", -1,
      fmt::format("FROM proxy_request_logs s WHERE {} AND NOT {}", counted, hidden_test("s")));
  out += fmt::format(
      "INSERT OR IGNORE INTO {} (request_id) SELECT s.request_id FROM proxy_request_logs s WHERE "
      "{};\n",
      kUsageHiddenTable, counted);
  return out;
}

std::string add_own_sums(std::string_view x) {
  return bucket_add(x, 1, fmt::format("WHERE NOT {}", hidden_test(x)));
}

// Every case in one body, for the update trigger.
std::string on_row_added(std::string_view x) {
  return hide_if_counted(x) + hide_counted_sessions(x) + add_own_sums(x);
}

std::string session_row_when(std::string_view x) {
  return constant_in_list(data_source_expr(x), kSessionSources, is_trigger_row(x));
}

std::string counting_proxy_when(std::string_view x) {
  return fmt::format("{} = 'proxy' AND {}.status_code >= 200 AND {}.status_code < 300",
                     data_source_expr(x), x, x);
}

// The row `x` left: its sums leave with it, and the session rows it alone counted come back.
std::string on_row_removed(std::string_view x) {
  std::string out = bucket_add(x, -1, fmt::format("WHERE NOT {}", hidden_test(x)));
  out += fmt::format("DELETE FROM {} WHERE request_id = {}.request_id;\n", kUsageHiddenTable, x);
  const std::string orphaned =
      fmt::format("{} AND NOT EXISTS (SELECT 1 FROM proxy_request_logs p WHERE {})",
                  dedup_match(x, "s", false), dedup_match("p", "s", true));
  out += bucket_add(
      "s", 1, fmt::format("FROM proxy_request_logs s WHERE {} AND {}", orphaned, hidden_test("s")));
  out += fmt::format(
      "DELETE FROM {} WHERE request_id IN (SELECT s.request_id FROM proxy_request_logs s WHERE "
      "{});\n",
      kUsageHiddenTable, orphaned);
  return out;
}

Result<bool> has_current_log_columns(Connection& conn) {
  if (!TRY(table_exists(conn, "proxy_request_logs"))) {
    return false;
  }
  static constexpr std::array<std::string_view, 6> kColumns = {
      "data_source",   "pricing_model", "input_token_semantics",
      "request_model", "created_at",    "status_code"};
  for (std::string_view c : kColumns) {
    if (!TRY(column_exists(conn, "proxy_request_logs", c))) {
      return false;
    }
  }
  return true;
}

// The layout the statements here write; a file with an older layout has its derived tables
// dropped and rebuilt.
Result<bool> has_current_layout(Connection& conn) {
  if (!TRY(table_exists(conn, kUsageLayoutTable))) {
    return false;
  }
  const std::int64_t version = TRY(conn.query_i64(
      fmt::format("SELECT COALESCE((SELECT MAX(version) FROM {}), 0)", kUsageLayoutTable)));
  return version == kUsageLayoutVersion && TRY(table_exists(conn, kUsageBucketTable)) &&
         TRY(column_exists(conn, kUsageBucketTable, "est_ms")) &&
         TRY(table_exists(conn, kUsageFirstTokenTable)) &&
         TRY(table_exists(conn, kUsageFirstTokenDayTable)) &&
         TRY(table_exists(conn, kUsageFirstTokenDayPendingTable));
}

Status create_aggregate_tables(Connection& conn) {
  return conn.execute_batch(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (request_id TEXT PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TABLE IF NOT EXISTS {} (bucket_start INTEGER NOT NULL, app_type TEXT NOT NULL, "
      "provider_id TEXT NOT NULL, model TEXT NOT NULL, status_code INTEGER NOT NULL, "
      "request_count INTEGER NOT NULL, total_cost REAL NOT NULL, input_tokens INTEGER NOT NULL, "
      "output_tokens INTEGER NOT NULL, cache_creation_tokens INTEGER NOT NULL, "
      "cache_read_tokens INTEGER NOT NULL, latency_sum INTEGER NOT NULL, speed_output INTEGER "
      "NOT NULL, speed_gen_ms INTEGER NOT NULL, est_output INTEGER NOT NULL, est_ms INTEGER NOT "
      "NULL, pricing_model TEXT GENERATED ALWAYS AS (NULL) VIRTUAL, PRIMARY KEY ({})) WITHOUT "
      "ROWID;\n"
      "CREATE TABLE IF NOT EXISTS {} (bucket_start INTEGER NOT NULL, app_type TEXT NOT NULL, "
      "provider_id TEXT NOT NULL, model TEXT NOT NULL, is_proxy INTEGER NOT NULL, first_token_ms "
      "INTEGER NOT NULL, n INTEGER NOT NULL, pricing_model TEXT GENERATED ALWAYS AS (NULL) "
      "VIRTUAL, PRIMARY KEY ({})) WITHOUT ROWID;\n"
      "CREATE TABLE IF NOT EXISTS {} (bucket_start INTEGER NOT NULL, app_type TEXT NOT NULL, "
      "provider_id TEXT NOT NULL, model TEXT NOT NULL, is_proxy INTEGER NOT NULL, counts BLOB NOT "
      "NULL, pricing_model TEXT GENERATED ALWAYS AS (NULL) VIRTUAL, PRIMARY KEY ({})) WITHOUT "
      "ROWID;\n"
      "CREATE TABLE IF NOT EXISTS {} (bucket_start INTEGER NOT NULL, app_type TEXT NOT NULL, "
      "provider_id TEXT NOT NULL, model TEXT NOT NULL, is_proxy INTEGER NOT NULL, first_token_ms "
      "INTEGER NOT NULL, n INTEGER NOT NULL, pricing_model TEXT GENERATED ALWAYS AS (NULL) "
      "VIRTUAL);\n"
      "CREATE TABLE IF NOT EXISTS {} (version INTEGER NOT NULL);",
      kUsageHiddenTable, kUsageBucketTable, kBucketKey, kUsageFirstTokenTable, kFirstTokenKey,
      kUsageFirstTokenDayTable, kFirstTokenDayKey, kUsageFirstTokenDayPendingTable,
      kUsageLayoutTable));
}

// The log's insert triggers (and the views whose triggers hold their bodies).
Result<std::string> insert_triggers_sql(Connection& conn) {
  // Inserts made during a batch are accounted for by finish_batched_upkeep instead.
  const std::string per_row = fmt::format("NOT EXISTS (SELECT 1 FROM {})", kBatchTable);
  const std::string session = session_row_when("NEW");
  const std::string proxy = counting_proxy_when("NEW");
  // An insert trigger's WHEN is tested inside its program, whose registers SQLite allocates and
  // clears for every statement that fires it, met or not: for the upkeep bodies, a large frame
  // per statement, paid even while a batch leaves them idle. So each insert trigger only hands
  // the new row on to an INSTEAD OF trigger of a temporary view with the log's columns, which
  // holds the body: its frame is allocated only when the row is settled here. The values reach
  // it as they are (a view applies no column affinity).
  std::string columns;
  std::string values;
  {
    auto stmt =
        TRY(conn.prepare("SELECT name FROM pragma_table_info('proxy_request_logs', 'main')"));
    while (TRY(stmt.step())) {
      const std::string name = TRY(stmt.row().get_text(0));
      columns += fmt::format("{}{}", columns.empty() ? "" : ", ", quote_identifier(name));
      values += fmt::format("{}NEW.{}", values.empty() ? "" : ", ", quote_identifier(name));
    }
  }
  auto handed_on = [&](std::string_view kind, std::string_view when, const std::string& body) {
    return fmt::format(
        "CREATE TEMP VIEW IF NOT EXISTS usage_log_arrived_{kind} AS SELECT {cols} FROM "
        "main.proxy_request_logs WHERE 0;\n"
        "CREATE TEMP TRIGGER IF NOT EXISTS usage_log_settle_{kind} INSTEAD OF INSERT ON "
        "usage_log_arrived_{kind} BEGIN\n{body}END;\n"
        "CREATE TEMP TRIGGER IF NOT EXISTS usage_log_after_insert{suffix} AFTER INSERT ON "
        "main.proxy_request_logs WHEN {when} AND {per_row} BEGIN\nINSERT INTO "
        "usage_log_arrived_{kind} ({cols}) VALUES ({values});\nEND;\n",
        fmt::arg("kind", kind), fmt::arg("cols", columns), fmt::arg("values", values),
        fmt::arg("body", body), fmt::arg("when", when), fmt::arg("per_row", per_row),
        fmt::arg("suffix", kind == "session" ? std::string() : "_" + std::string(kind)));
  };
  return handed_on("session", session, hide_if_counted("NEW") + add_own_sums("NEW")) +
         handed_on("proxy", proxy, hide_counted_sessions("NEW") + add_own_sums("NEW")) +
         handed_on("other", fmt::format("NOT ({}) AND NOT ({})", session, proxy),
                   add_own_sums("NEW"));
}

Status install_triggers(Connection& conn) {
  // The upkeep writes the day tallies through the connection's own functions.
  TRY_VOID(register_tally_functions(conn));
  // REPLACE on the log must run the delete trigger for the row it replaces.
  TRY_VOID(conn.execute_batch("PRAGMA recursive_triggers = ON;"));
  TRY_VOID(conn.execute_batch(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (first_rowid INTEGER PRIMARY KEY);\n"
      "CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY);\n"
      "CREATE TABLE IF NOT EXISTS {} (app_type TEXT NOT NULL, source TEXT NOT NULL, PRIMARY "
      "KEY (app_type, source)) WITHOUT ROWID;",
      kBatchTable, kBatchMatchedTable, kBatchPairsTable)));
  return conn.execute_batch(
      TRY(insert_triggers_sql(conn)) +
      fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS usage_log_after_delete AFTER DELETE ON "
                  "main.proxy_request_logs BEGIN\n{removed}END;\n"
                  "CREATE TEMP TRIGGER IF NOT EXISTS usage_log_after_update AFTER UPDATE ON "
                  "main.proxy_request_logs BEGIN\n{removed}{added}END;\n",
                  fmt::arg("removed", on_row_removed("OLD")),
                  fmt::arg("added", on_row_added("NEW"))));
}

Result<bool> aggregates_in_step(Connection& conn) {
  const std::int64_t logs = TRY(conn.query_i64("SELECT COUNT(*) FROM proxy_request_logs"));
  const std::int64_t counted = TRY(conn.query_i64(fmt::format(
      "SELECT (SELECT COALESCE(SUM(request_count), 0) FROM {}) + (SELECT COUNT(*) FROM {})",
      kUsageBucketTable, kUsageHiddenTable)));
  return logs == counted;
}

}  // namespace

bool is_usage_aggregate_table(std::string_view name) { return name.starts_with("usage_log_"); }

std::int64_t usage_bucket_start(std::int64_t t, std::int64_t width) {
  return t - (((t % width) + width) % width);
}

std::string encode_first_token_tally(const FirstTokenTally& ascending) {
  TallyWriter w;
  w.out.reserve(ascending.size() * 3);
  for (const auto& [ms, rows] : ascending) {
    w.put(ms, rows);
  }
  return std::move(w.out);
}

std::string visible_log_condition(std::string_view alias) {
  return fmt::format("NOT {}", hidden_test(alias));
}

Status rebuild_usage_aggregates(Connection& conn) {
  TRY_VOID(register_tally_functions(conn));
  TRY_VOID(conn.execute_batch("SAVEPOINT usage_aggregates;"));
  const std::string visible =
      fmt::format("FROM proxy_request_logs l WHERE {}", visible_log_condition("l"));
  pending_day_additions(conn) = 0;
  auto st = conn.execute_batch(fmt::format(
      "DELETE FROM {hidden}; DELETE FROM {buckets}; DELETE FROM {first_tokens}; DELETE FROM "
      "{first_token_days}; DELETE FROM {pending};\n"
      "INSERT INTO {hidden} (request_id) SELECT s.request_id FROM proxy_request_logs s WHERE "
      "{sds} IN ({sources}) AND EXISTS (SELECT 1 FROM proxy_request_logs p WHERE {match});\n"
      "INSERT INTO {buckets} ({cols}) {sums};\n{counts}",
      fmt::arg("hidden", kUsageHiddenTable), fmt::arg("buckets", kUsageBucketTable),
      fmt::arg("first_tokens", kUsageFirstTokenTable),
      fmt::arg("first_token_days", kUsageFirstTokenDayTable),
      fmt::arg("pending", kUsageFirstTokenDayPendingTable), fmt::arg("sds", data_source_expr("s")),
      fmt::arg("sources", kSessionSources), fmt::arg("match", dedup_match("p", "s", true)),
      fmt::arg("cols", kBucketColumns), fmt::arg("sums", bucket_select("l", "", true, visible)),
      fmt::arg("counts", first_token_upsert("l", 1, visible, true))));
  if (!st) {
    (void)conn.execute_batch("ROLLBACK TO usage_aggregates; RELEASE usage_aggregates;");
    return st;
  }
  return conn.execute_batch("RELEASE usage_aggregates;");
}

Status ensure_usage_aggregates(Connection& conn) {
  if (!TRY(has_current_log_columns(conn))) {
    return {};
  }
  const bool current = TRY(has_current_layout(conn));
  if (!current) {
    // Derived from the log alone: an older layout is dropped and filled again below.
    TRY_VOID(conn.execute_batch(fmt::format(
        "DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {}; DROP TABLE "
        "IF EXISTS {}; DROP TABLE IF EXISTS {};",
        kUsageBucketTable, kUsageFirstTokenTable, kUsageFirstTokenDayTable,
        kUsageFirstTokenDayPendingTable, kUsageLayoutTable)));
  }
  TRY_VOID(create_aggregate_tables(conn));
  TRY_VOID(install_triggers(conn));
  pending_day_additions(conn) =
      TRY(conn.query_i64(fmt::format("SELECT COUNT(*) FROM {}", kUsageFirstTokenDayPendingTable)));
  if (!current || !TRY(aggregates_in_step(conn))) {
    TRY_VOID(rebuild_usage_aggregates(conn));
  }
  if (!current) {
    TRY_VOID(conn.execute(fmt::format("INSERT INTO {} (version) VALUES (?1)", kUsageLayoutTable),
                          {kUsageLayoutVersion}));
  }
  return {};
}

Result<UsageUpkeepBatch> begin_batched_upkeep(Connection& conn, UsageUpkeepOptions options) {
  UsageUpkeepBatch batch;
  // The schema's own look-up, without a statement.
  if (sqlite3_table_column_metadata(conn.raw(), "temp", "usage_log_batch", nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return batch;  // no derived tables on this connection
  }
  // The mark is its own rowid (no RETURNING, which buffers its rows in a table of their own).
  static const std::string mark = fmt::format(
      "INSERT INTO {} (first_rowid) SELECT COALESCE(MAX(rowid), 0) FROM main.proxy_request_logs",
      kBatchTable);
  forget_pending_pairs(conn);
  TRY_VOID(conn.execute(mark));
  batch.first_rowid = conn.last_insert_rowid();
  if (options.set_aside_insert_triggers) {
    // Dropping a trigger that is already aside changes no schema (and prepares nothing again).
    TRY_VOID(conn.execute_batch(
        "DROP TRIGGER IF EXISTS temp.usage_log_after_insert;\n"
        "DROP TRIGGER IF EXISTS temp.usage_log_after_insert_proxy;\n"
        "DROP TRIGGER IF EXISTS temp.usage_log_after_insert_other;"));
    batch.insert_triggers_set_aside = true;
  }
  batch.active = true;
  batch.session_rows = options.session_rows;
  batch.pending_day_tallies = options.pending_day_tallies;
  batch.narrow_session_probe = options.narrow_session_probe;
  batch.counting_tools = std::move(options.counting_tools);
  return batch;
}

namespace {

// The statements of finish_batched_upkeep, each with the batch's first rowid as ?1 where it
// has a parameter.
struct UpkeepStatements {
  // Hides the new session rows that a proxy row counts.
  std::string hide_new_sessions;
  // Collects the older visible session rows that a new counting proxy row counts...
  std::string collect_matched;
  // ...or the same, seeking only the (tool, source) pairs that have rows in the log, which
  // `find_pairs` (after `clear_pairs`) lists first.
  std::string clear_pairs;
  std::string find_pairs;
  std::string collect_matched_by_pairs;
  // The pairs of one tool (?1) that have rows, added to the listed ones.
  std::string find_tool_pairs;
  // ...whose sums then leave, and which are hidden.
  std::vector<std::string> take_out_matched;
  // The visible new rows add their sums, one upsert per bucket.
  std::vector<std::string> add_new;
};
// In both lists: the statement that writes the day tallies.
constexpr std::size_t kDayTallyStatement = 2;

// "'a', 'b'" as the rows of a VALUES list: "'a'), ('b'".
std::string values_rows(std::string_view list) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t comma; (comma = list.find(", ", at)) != std::string_view::npos; at = comma + 2) {
    out.append(list.substr(at, comma - at)).append("), (");
  }
  return out.append(list.substr(at));
}

UpkeepStatements batched_upkeep_statements(DayTallies days) {
  // The batch's rows are found by rowid: NOT INDEXED keeps the planner from walking a whole
  // index instead (for the grouping, or for the status condition).
  const std::string new_rows = fmt::format(
      "FROM proxy_request_logs n NOT INDEXED WHERE n.rowid > ?1 AND NOT {}", hidden_test("n"));
  const std::string matched_rows = fmt::format(
      "FROM proxy_request_logs s WHERE s.rowid IN (SELECT id FROM {})", kBatchMatchedTable);
  auto [matched_counts, matched_days] = first_token_upserts("s", -1, matched_rows, false, days);
  // Small batches (their day tallies pending) upsert the quarter-hour counts row by row.
  auto [new_counts, new_days] =
      first_token_upserts("n", 1, new_rows, true, days, days == DayTallies::Pending);
  return {
      .hide_new_sessions = fmt::format(
          "INSERT OR IGNORE INTO {} (request_id) SELECT n.request_id FROM proxy_request_logs n "
          "NOT INDEXED WHERE n.rowid > ?1 AND {} AND EXISTS (SELECT 1 FROM proxy_request_logs p "
          "WHERE {})",
          kUsageHiddenTable, session_row_when("n"), dedup_match("p", "n", true)),
      .collect_matched = fmt::format(
          "INSERT OR IGNORE INTO {} (id) SELECT s.rowid FROM proxy_request_logs n NOT INDEXED "
          "CROSS JOIN proxy_request_logs s WHERE n.rowid > ?1 AND {} AND s.rowid <= ?1 AND {} "
          "AND NOT {}",
          kBatchMatchedTable, counting_proxy_when("n"), dedup_match("n", "s", false),
          hidden_test("s")),
      .clear_pairs = fmt::format("DELETE FROM {}", kBatchPairsTable),
      // The tools a new counting proxy row's sessions may have (its own, and Claude's for
      // Claude Desktop), each with every imported source that has a row of that tool.
      .find_pairs = fmt::format(
          "INSERT OR IGNORE INTO {pairs} (app_type, source) SELECT a.app_type, src.column1 FROM "
          "(SELECT "
          "n.app_type AS app_type FROM proxy_request_logs n NOT INDEXED WHERE n.rowid > ?1 AND "
          "{counting} UNION SELECT 'claude' FROM proxy_request_logs n NOT INDEXED WHERE n.rowid "
          "> ?1 AND {counting} AND n.app_type = 'claude-desktop') a CROSS JOIN (VALUES "
          "({sources})) "
          "src WHERE EXISTS (SELECT 1 FROM proxy_request_logs s WHERE s.app_type = a.app_type AND "
          "{sds} = src.column1)",
          fmt::arg("pairs", kBatchPairsTable), fmt::arg("counting", counting_proxy_when("n")),
          fmt::arg("sources", values_rows(kSessionSources)),
          fmt::arg("sds", data_source_expr("s"))),
      // Every pair a match can have is listed (its session row is a row of that pair), so this
      // finds what collect_matched finds.
      .collect_matched_by_pairs = fmt::format(
          "INSERT OR IGNORE INTO {} (id) SELECT s.rowid FROM proxy_request_logs n NOT INDEXED "
          "CROSS JOIN {} t CROSS JOIN proxy_request_logs s WHERE n.rowid > ?1 AND {} AND "
          "(+t.app_type = n.app_type OR (n.app_type = 'claude-desktop' AND +t.app_type = "
          "'claude')) AND s.app_type = t.app_type AND {} = +t.source AND s.rowid <= ?1 AND {} AND "
          "NOT {}",
          kBatchMatchedTable, kBatchPairsTable, counting_proxy_when("n"), data_source_expr("s"),
          dedup_match("n", "s", false, true), hidden_test("s")),
      .find_tool_pairs = fmt::format(
          "INSERT OR IGNORE INTO {pairs} (app_type, source) SELECT ?1, src.column1 FROM (VALUES "
          "({sources})) src WHERE EXISTS (SELECT 1 FROM proxy_request_logs s WHERE s.app_type = "
          "?1 AND {sds} = src.column1)",
          fmt::arg("pairs", kBatchPairsTable), fmt::arg("sources", values_rows(kSessionSources)),
          fmt::arg("sds", data_source_expr("s"))),
      .take_out_matched =
          {
              bucket_upsert(bucket_select("s", "-1", false, matched_rows)),
              std::move(matched_counts),
              std::move(matched_days),
              fmt::format("INSERT OR IGNORE INTO {} (request_id) SELECT s.request_id {}",
                          kUsageHiddenTable, matched_rows),
              fmt::format("DELETE FROM {}", kBatchMatchedTable),
          },
      .add_new =
          {
              bucket_upsert(bucket_select("n", "", true, new_rows)),
              std::move(new_counts),
              std::move(new_days),
          },
  };
}

Status run_upkeep(Connection& conn, const std::string& sql, const SqlValue& first,
                  std::int64_t* changed = nullptr) {
  const bool bound = sql.find("?1") != std::string::npos;
  const std::int64_t n = TRY(conn.execute(sql, std::span<const SqlValue>(&first, bound ? 1 : 0)));
  if (changed != nullptr) {
    *changed = n;
  }
  return {};
}

// The probe for older session rows through the pairs listed for `tools` (the batch's counting
// tools): each tool its rows may seek (its own, and Claude's for Claude Desktop) has its pairs
// listed once, and again only after something else changed the database.
Status seek_known_pairs(Connection& conn, const UpkeepStatements& statements,
                        const std::vector<std::string>& tools, ProbePairs& known,
                        const SqlValue& first, std::int64_t& matched) {
  if (!known.known || data_versions(conn) != std::pair(known.main_version, known.temp_version)) {
    known.listed.clear();
    known.paired.clear();
    known.known = false;
    TRY_VOID(run_upkeep(conn, statements.clear_pairs, first));
  }
  // Known again once this transaction commits: should it roll back, what it listed goes with it.
  known.known = false;
  bool seek = false;
  auto sought = [&](std::string_view tool) -> Status {
    if (!known.listed.contains(tool)) {
      // Marked before it runs: should it fail, the transaction and this knowledge go together.
      known.listed.emplace(tool);
      const std::int64_t n = TRY(conn.execute(statements.find_tool_pairs, {std::string(tool)}));
      if (n > 0) {
        known.paired.emplace(tool);
      }
    }
    seek = seek || known.paired.contains(tool);
    return {};
  };
  for (const std::string& tool : tools) {
    TRY_VOID(sought(tool));
    if (tool == "claude-desktop") {
      TRY_VOID(sought("claude"));
    }
  }
  known.pending = true;
  if (seek) {
    TRY_VOID(run_upkeep(conn, statements.collect_matched_by_pairs, first, &matched));
  }
  return {};
}

}  // namespace

namespace {

Status settle_batch_rows(Connection& conn, const UsageUpkeepBatch& batch);

}  // namespace

Status finish_batched_upkeep(Connection& conn, const UsageUpkeepBatch& batch) {
  if (!batch.active) {
    return {};
  }
  if (batch.insert_triggers_set_aside) {
    // Back before anything else: should the settling fail, the caller rolls back anyway.
    TRY_VOID(conn.execute_batch(TRY(insert_triggers_sql(conn))));
  }
  return settle_batch_rows(conn, batch);
}

Result<UsageUpkeepBatch> settle_batched_upkeep(Connection& conn, const UsageUpkeepBatch& batch) {
  if (!batch.active) {
    return batch;
  }
  TRY_VOID(settle_batch_rows(conn, batch));
  return begin_batched_upkeep(conn, {.session_rows = batch.session_rows,
                                     .pending_day_tallies = batch.pending_day_tallies,
                                     .narrow_session_probe = batch.narrow_session_probe,
                                     .counting_tools = batch.counting_tools,
                                     .set_aside_insert_triggers = batch.insert_triggers_set_aside});
}

namespace {

Status settle_batch_rows(Connection& conn, const UsageUpkeepBatch& batch) {
  // The rows of the batch ("n": rowid above first_rowid) are settled as their triggers would
  // have settled them one by one. The mark goes first (the derived tables have no triggers).
  // A failure that rolled the transaction back took the batch's mark with it: rows written
  // after that had their upkeep row by row, and the batch's own rows are gone.
  forget_pending_pairs(conn);
  static const std::string unmark = fmt::format("DELETE FROM {}", kBatchTable);
  if (TRY(conn.execute(unmark)) == 0) {
    return {};
  }
  static const UpkeepStatements to_tallies = batched_upkeep_statements(DayTallies::Merged);
  static const UpkeepStatements to_pending = batched_upkeep_statements(DayTallies::Pending);
  const UpkeepStatements& statements = batch.pending_day_tallies ? to_pending : to_tallies;
  const SqlValue first{batch.first_rowid};
  if (batch.session_rows) {
    TRY_VOID(run_upkeep(conn, statements.hide_new_sessions, first));
  }
  std::int64_t appended = 0;
  auto run_all = [&](const std::vector<std::string>& list) -> Status {
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::int64_t changed = 0;
      TRY_VOID(run_upkeep(conn, list[i], first, &changed));
      if (i == kDayTallyStatement) {
        appended += changed;
      }
    }
    return {};
  };
  std::int64_t matched = 0;
  ProbePairs* known = batch.counting_tools ? probe_pairs(conn) : nullptr;
  if (known != nullptr) {
    TRY_VOID(seek_known_pairs(conn, statements, *batch.counting_tools, *known, first, matched));
  } else if (batch.narrow_session_probe) {
    TRY_VOID(run_upkeep(conn, statements.clear_pairs, first));
    std::int64_t pairs = 0;
    TRY_VOID(run_upkeep(conn, statements.find_pairs, first, &pairs));
    if (pairs > 0) {
      TRY_VOID(run_upkeep(conn, statements.collect_matched_by_pairs, first, &matched));
    }
  } else {
    TRY_VOID(run_upkeep(conn, statements.collect_matched, first, &matched));
  }
  if (matched > 0) {
    TRY_VOID(run_all(statements.take_out_matched));
  }
  TRY_VOID(run_all(statements.add_new));
  if (batch.pending_day_tallies) {
    std::int64_t& pending = pending_day_additions(conn);
    pending += appended;
    if (pending >= kFoldPendingFrom) {
      TRY_VOID(fold_pending_day_tallies(conn));
    }
  }
  return {};
}

}  // namespace

void note_batched_upkeep_committed(Connection& conn) {
  auto* known = static_cast<ProbePairs*>(sqlite3_get_clientdata(conn.raw(), kProbePairsKey));
  if (known == nullptr || !known->pending) {
    return;
  }
  known->pending = false;
  std::tie(known->main_version, known->temp_version) = data_versions(conn);
  known->known = known->main_version != 0 || known->temp_version != 0;
}

Status fold_pending_day_tallies(Connection& conn) {
  static const std::string fold = fmt::format(
      "INSERT INTO {days} ({cols}) SELECT bucket_start, app_type, provider_id, model, is_proxy, "
      "usage_ft_build(first_token_ms, n) FROM {pending} GROUP BY 1, 2, 3, 4, 5 ON CONFLICT "
      "({key}) DO UPDATE SET counts = usage_ft_merge(counts, excluded.counts)",
      fmt::arg("days", kUsageFirstTokenDayTable), fmt::arg("cols", kFirstTokenDayColumns),
      fmt::arg("pending", kUsageFirstTokenDayPendingTable), fmt::arg("key", kFirstTokenDayKey));
  static const std::string clear = fmt::format("DELETE FROM {}", kUsageFirstTokenDayPendingTable);
  TRY_VOID(conn.execute(fold));
  TRY_VOID(conn.execute(clear));
  pending_day_additions(conn) = 0;
  return {};
}

}  // namespace tallowby::database
