/*
 * Builds the SQL text, and the parameters that go with it, for queries over the request log and
 * the daily roll-ups. The small expression builders take table aliases and are nested into the
 * larger ones; usage_query_sql turns the user's filters into conditions, and the session
 * conditions hide session rows that repeat a proxied request. The select list and the row reader
 * share one column order. A separate group keeps the last row count so that paging need not count
 * again. Placeholders are positional, so conditions and parameters must be added in the same
 * order.
 */
#include "database/request_log_queries.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "database/backup_support.hpp"
#include "database/schema_utils.hpp"
#include "database/usage_aggregates.hpp"

namespace tallowby::database {
namespace {

// At most one suffix can match a name, so their order does not matter: "-xhigh" does not end in
// "-high", because an "x" stands before the "h".
constexpr std::string_view kEffortSuffixes[] = {"-minimal", "-low", "-medium", "-high", "-xhigh"};
constexpr std::string_view kSessionSources = kSessionDuplicateSources;
constexpr std::int64_t kDedupWindowSecs = kSessionDuplicateWindowSecs;
// Bounds for a range without start or end, minus 2^62 and 2^62 - 1. They lie at half the 64-bit
// range, so adding or subtracting the window cannot overflow.
constexpr std::int64_t kOpenStart = -4611686018427387904LL;
constexpr std::int64_t kOpenEnd = 4611686018427387903LL;
// Limits how long a count may be reused after rows were written through another connection, which
// total_changes() does not notice.
constexpr auto kCountMaxAge = std::chrono::seconds(60);

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // An overflow needs both numbers to have the same sign, so the sign of b tells which end was
    // passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// A key part: absent values and texts cannot be confused with each other or across parts.
std::string key_text(const std::optional<std::string>& v) {
  return v ? json::dump_compact(json::Value(*v)) : std::string("-");
}
template <class T>
std::string key_int(const std::optional<T>& v) {
  return v ? fmt::format("#{}", *v) : std::string("-");
}

// A value that does not fit is an error and not a wrapped number: a stored -1 would otherwise show
// up as 4294967295 tokens.
Result<std::uint32_t> get_u32(const Row& row, int i) {
  const std::int64_t v = TRY(row.get_i64(i));
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(AppError::database(fmt::format("Integral value out of range at index {}", i)));
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// For a query that already has a WHERE: "a = ?" and "b = ?" become "AND a = ? AND b = ?", and no
// conditions give an empty text. The parameters are moved out, so the filter is used up.
std::pair<std::string, std::vector<SqlValue>> SqlFilter::into_and_suffix() && {
  std::vector<std::string> parts;
  parts.reserve(conditions.size());
  for (auto& c : conditions) {
    parts.push_back("AND " + c);
  }
  return {join(parts, " "), std::move(params)};
}

// Unlike into_and_suffix this gives a complete WHERE clause, or an empty text when there are no
// conditions, for a query that has none of its own.
std::pair<std::string, std::vector<SqlValue>> usage_filter_and(SqlFilter filter) {
  if (filter.conditions.empty()) {
    return {std::string(), std::move(filter.params)};
  }
  return {"WHERE " + join(filter.conditions, " AND "), std::move(filter.params)};
}

// The stored provider name wins; without one, the fixed ids of session imports get a label and any
// other id is shown as it is. The select list and the provider filter both use this expression, so
// filtering on a displayed name finds the rows that show it.
std::string provider_name_expr(std::string_view p, std::string_view l) {
  return fmt::format(
      "COALESCE({0}.name, CASE {1}.provider_id WHEN '_session' THEN 'Claude (Session)' WHEN "
      "'_codex_session' THEN 'Codex (Session)' WHEN '_gemini_session' THEN 'Gemini (Session)' "
      "WHEN '_opencode_session' THEN 'OpenCode (Session)' WHEN '_grok_session' THEN 'Grok Build "
      "(Session)' WHEN '_agy_session' THEN 'Antigravity (Session)' WHEN '_kimi_session' THEN "
      "'Kimi Code (Session)' WHEN '_copilot_session' THEN 'Copilot CLI (Session)' WHEN "
      "'_workbuddy_session' THEN 'WorkBuddy (Session)' WHEN '_codebuddy_session' THEN 'CodeBuddy "
      "(Session)' WHEN '_dsh_session' THEN 'DeepSeek Harness (Session)' WHEN "
      "'_dsh_account_session' THEN 'DeepSeek Harness (OAuth)' WHEN '_qoder_session' THEN 'Qoder "
      "CLI (Session)' WHEN '_qoder_cn_session' THEN 'Qoder CLI CN (Session)' WHEN "
      "'_mcode_session' THEN 'MiniMax Code (Session)' WHEN '_pi_session' THEN 'Pi (Session)' "
      "WHEN '_zcode_session' THEN 'ZCode (Session)' WHEN '_omp_session' THEN 'Oh My Pi "
      "(Session)' ELSE {1}.provider_id END)",
      p, l);
}

// An empty pricing_model counts as missing, just like null, and the row's model is used.
std::string pricing_model_expr(std::string_view a) {
  return fmt::format("COALESCE(NULLIF({0}.pricing_model, ''), {0}.model)", a);
}

std::string data_source_expr(std::string_view a) {
  return fmt::format("COALESCE({0}.data_source, 'proxy')", a);
}

// NEW and OLD are the names SQLite gives to the changed row inside a trigger.
bool is_trigger_row(std::string_view alias) { return alias == "NEW" || alias == "OLD"; }

// The per-row form writes the list out as comparisons: "x" with "'a', 'b'" gives "(x = 'a' OR x =
// 'b')", which selects the same rows as IN. The list is split at every comma, so no value may
// contain one, and it must not be empty, which would give "()".
std::string constant_in_list(std::string_view lhs, std::string_view list, bool per_row) {
  if (!per_row) {
    return fmt::format("{} IN ({})", lhs, list);
  }
  std::string out = "(";
  for (std::size_t at = 0; at < list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) {
      comma = list.size();
    }
    // The text starts with "(", so a size above 1 means that a comparison is already there.
    if (out.size() > 1) {
      out += " OR ";
    }
    out += fmt::format("{} = {}", lhs, core::trim_ascii_space(list.substr(at, comma - at)));
    at = comma + 1;
  }
  out += ")";
  return out;
}

// Takes the part after the last slash. The inner REPLACE yields all characters but slashes, RTRIM
// strips those from the right and leaves the leading folders, and the outer REPLACE removes these.
// For 'a/b/m1' the set is 'abm1', the folders are 'a/b/' and the result is 'm1'. Without a slash
// the text stays whole.
std::string model_basename_expr(std::string_view e) {
  return fmt::format("REPLACE(TRIM({0}), RTRIM(TRIM({0}), REPLACE(TRIM({0}), '/', '')), '')", e);
}

// Gives the input tokens without cached ones. For a codex row with 1000 input, 600 cache read and
// 100 cache creation tokens, semantics 2 gives 1000, semantics 1 gives 300 and semantics 0 gives
// 400. Apps outside the list keep the stored number. So does a row whose input is smaller than the
// cached part, which avoids negative results.
std::string input_tokens_sql_expr(std::string_view alias) {
  const std::string a = alias.empty() ? std::string() : std::string(alias) + ".";
  const std::string cached_in_input = constant_in_list(
      a + "app_type", "'codex', 'gemini', 'grokbuild', 'agy'", is_trigger_row(alias));
  return fmt::format(
      "CASE WHEN {0}input_token_semantics = {1} THEN {0}input_tokens WHEN {2} "
      "AND {0}input_token_semantics = {3} AND {0}input_tokens >= ({0}cache_read_tokens + "
      "{0}cache_creation_tokens) THEN ({0}input_tokens - {0}cache_read_tokens - "
      "{0}cache_creation_tokens) WHEN {2} AND {0}input_token_semantics = {4} AND "
      "{0}input_tokens >= {0}cache_read_tokens THEN ({0}input_tokens - {0}cache_read_tokens) ELSE "
      "{0}input_tokens END",
      a, 2, cached_in_input, 1, 0);
}

std::string usage_app_group_expr(std::string_view app_column) {
  return fmt::format("CASE WHEN {0} = 'claude-desktop' THEN 'claude' ELSE {0} END", app_column);
}

// Adds the cache counts to the input without them, so cached tokens are counted once. The codex
// row above with semantics 1 and 50 output tokens gives 300 + 50 + 100 + 600 = 1050.
std::string total_tokens_sql_expr(std::string_view alias) {
  const std::string a = alias.empty() ? std::string() : std::string(alias) + ".";
  return fmt::format("(({0}) + {1}output_tokens + {1}cache_creation_tokens + {1}cache_read_tokens)",
                     input_tokens_sql_expr(alias), a);
}

// Returns the name without "-tiered", but only for the models accepted below; any other name with
// that ending gives none and is left alone.
std::optional<std::string> tiered_base_model(std::string_view m) {
  if (!strip_suffix_ignore_ascii_case(m, "-tiered")) {
    return std::nullopt;
  }
  std::string_view tail = m;
  if (auto slash = tail.rfind('/'); slash != std::string_view::npos) {
    tail = tail.substr(slash + 1);
  }
  // The test uses a lower-case id without its path and in its normal variant. This form serves the
  // comparison only.
  std::string id = ascii_lower(tail);
  if (auto v = pricing_model_id_variant(id)) {
    id = std::move(*v);
  }
  if (id == "gemini-4-hydrogen-tiered" || is_gemini_flash_tiered(id)) {
    // Cuts the 7 characters of "-tiered" off the name as given, so its path prefix and letter case
    // are kept.
    return std::string(m.substr(0, m.size() - 7));
  }
  return std::nullopt;
}

// Finds the name under which a model variant is grouped. A name with an effort or "-tiered" ending
// is folded into its base only if both have the same four prices; otherwise, or when a price is
// missing or cannot be parsed, the name itself is returned. Grouping thus never mixes requests
// with different prices.
Result<std::string> pricing_family_model(const PricingIndex& index, std::string_view m) {
  std::optional<std::string> stem;
  for (auto s : kEffortSuffixes) {
    if (auto st = strip_suffix_ignore_ascii_case(m, s)) {
      stem = std::string(*st);
      break;
    }
  }
  std::vector<std::string> bases;
  if (stem) {
    // The shortest base is tried first: a name ending in "-tiered-high" may fold into the name
    // without both endings, and only then into the one without "-high".
    if (auto t = tiered_base_model(*stem)) {
      bases.push_back(std::move(*t));
    }
    bases.push_back(*stem);
  } else if (auto t = tiered_base_model(m)) {
    bases.push_back(std::move(*t));
  }
  if (bases.empty()) {
    return std::string(m);
  }
  const PriceEntry* own = lookup_pricing_index(index, m);
  if (own == nullptr) {
    return std::string(m);
  }
  const auto own_prices = parse_model_prices(own->prices);
  if (!own_prices) {
    return std::string(m);
  }
  for (const auto& base : bases) {
    const std::string norm = normalize_pricing_model_id(base);
    if (is_unknown_model_name(norm)) {
      continue;
    }
    for (const auto& id : pricing_base_ids(norm)) {
      auto it = index.exact.find(id);
      if (it == index.exact.end()) {
        continue;
      }
      auto p = parse_model_prices(it->second.prices);
      // Compares the parsed prices and not their texts. A difference ends the search for this
      // base, and the next base is tried.
      if (p && p->input == own_prices->input && p->output == own_prices->output &&
          p->cache_read == own_prices->cache_read &&
          p->cache_creation == own_prices->cache_creation) {
        return base;
      }
      break;  // the first priced id decides
    }
  }
  return std::string(m);
}

namespace {

// The model texts of the log and the roll-ups, other than `model`, whose price entry is `model`:
// the texts the model statistics fold into the row of that name. The log's texts are read from
// its quarter-hour sums, which hold the pricing text of every visible row in a few rows per
// day; a file without them reads the log itself.
Result<std::vector<std::string>> texts_merged_into(Connection& conn, const PricingIndex& index,
                                                   std::string_view model) {
  const std::string log_texts =
      TRY(table_exists(conn, kUsageBucketTable))
          ? fmt::format("SELECT model FROM {}", kUsageBucketTable)
          : fmt::format("SELECT {} FROM proxy_request_logs l", pricing_model_expr("l"));
  // UNION drops duplicates, so each text is matched against the price index only once.
  const std::string sql = fmt::format("{} UNION SELECT {} FROM usage_daily_rollups r", log_texts,
                                      pricing_model_expr("r"));
  auto stmt = TRY(conn.prepare_cached(sql));
  std::vector<std::string> out;
  TRY_VOID(stmt->for_each([&](const Row& r) -> Status {
    auto t = TRY(r.get_opt_text(0));
    // The name itself is left out because the caller adds it; keeping it would bind it twice.
    if (t && *t != model && match_pricing_model(index, *t) == model) {
      out.push_back(std::move(*t));
    }
    return {};
  }));
  return out;
}

}  // namespace

// Appends to the given filter and keeps what is already in it. The pricing slot is loaded only
// when a model filter is set.
Status usage_query_sql(Connection& conn, const UsageFilters& filters, PricingSlot& slot,
                       std::string_view alias, std::string_view providers_alias,
                       SqlFilter& filter) {
  if (filters.app_type) {
    const std::string col = fmt::format("{}.app_type", alias);
    // Desktop requests are reported as part of claude, in line with usage_app_group_expr. The
    // filter for claude therefore covers both app types, and the one for claude-desktop below is a
    // condition that is always false.
    if (*filters.app_type == "claude") {
      filter.push_condition(fmt::format("{} IN ('claude', 'claude-desktop')", col));
    } else if (*filters.app_type == "claude-desktop") {
      filter.push_condition("0");
    } else {
      filter.push_text(fmt::format("{} = ?", col), *filters.app_type);
    }
  }
  if (filters.provider_name) {
    filter.push_text(fmt::format("{} = ?", provider_name_expr(providers_alias, alias)),
                     *filters.provider_name);
  }
  if (filters.model) {
    // The model list names a row after the price entry its texts match (the text itself when
    // none does); the filter on a name counts exactly that row's requests: the rows whose text
    // is the name, and those whose text the list folds into it.
    const std::string& m = *filters.model;
    const std::string e = pricing_model_expr(alias);
    // Has to come before the slot is dereferenced on the next line.
    TRY_VOID(load_pricing_table_once(slot, conn));
    std::vector<std::string> texts = TRY(texts_merged_into(conn, *slot, m));
    // With the name itself in front, the IN list has at least one entry even when nothing folds
    // into it.
    texts.insert(texts.begin(), m);
    filter.conditions.push_back(
        fmt::format("{} IN ({})", e, join(std::vector<std::string>(texts.size(), "?"), ", ")));
    filter.params.insert(filter.params.end(), std::make_move_iterator(texts.begin()),
                         std::make_move_iterator(texts.end()));
  }
  return {};
}

// Tells whether the models of a proxy row and a session row may be the same request. p1 to p3 are
// the proxy row's request id, model and requested model; p4 to p6 are the session row's model, app
// type and data source. Equal base names match regardless of case, and "unknown" on either side
// matches anything. The requested model is compared only for Codex sessions, and for Claude
// session logs when the proxy id does not start with "session:".
std::string usage_sql_expr(std::string_view p1, std::string_view p2, std::string_view p3,
                           std::string_view p4, std::string_view p5, std::string_view p6) {
  const std::string b2 = model_basename_expr(p2);
  const std::string b3 = model_basename_expr(p3);
  const std::string b4 = model_basename_expr(p4);
  return fmt::format(
      "((NULLIF({b2}, '') IS NOT NULL AND NULLIF({b4}, '') IS NOT NULL AND LOWER({b2}) = "
      "LOWER({b4})) OR LOWER(TRIM({p2})) = 'unknown' OR LOWER(TRIM({p4})) = 'unknown' OR "
      "((({p5} = 'codex' AND {p6} = 'codex_session') OR ({p5} = 'claude' AND {p6} = "
      "'session_log' AND {p1} NOT LIKE 'session:%')) AND NULLIF({b3}, '') IS NOT NULL AND "
      "LOWER({b3}) <> 'unknown' AND NULLIF({b4}, '') IS NOT NULL AND LOWER({b3}) = LOWER({b4})))",
      fmt::arg("b2", b2), fmt::arg("b3", b3), fmt::arg("b4", b4), fmt::arg("p1", p1),
      fmt::arg("p2", p2), fmt::arg("p4", p4), fmt::arg("p5", p5), fmt::arg("p6", p6));
}

// True for rows to keep. A session row is dropped when a successful proxy row of the same app,
// with equal input, output and cache read tokens, lies within the window on either side. A desktop
// proxy row also covers a claude session row. Cache creation may differ where one side has 0: in
// sessions of the three listed sources, or in a proxy row with semantics 0 set against a Codex
// session.
std::string session_dedup_row_condition(std::string_view a) {
  const std::string ds = data_source_expr(a);
  return fmt::format(
      "NOT ({ds} IN ({sources}) AND EXISTS (SELECT 1 FROM proxy_request_logs proxy_dedup WHERE "
      "{pds} = 'proxy' AND (proxy_dedup.app_type = {a}.app_type OR (proxy_dedup.app_type = "
      "'claude-desktop' AND {a}.app_type = 'claude')) AND proxy_dedup.status_code >= 200 AND "
      "proxy_dedup.status_code < 300 AND proxy_dedup.input_tokens = {a}.input_tokens AND "
      "proxy_dedup.output_tokens = {a}.output_tokens AND proxy_dedup.cache_read_tokens = "
      "{a}.cache_read_tokens AND (proxy_dedup.cache_creation_tokens = {a}.cache_creation_tokens "
      "OR ({a}.cache_creation_tokens = 0 AND {ds} IN ('codex_session', 'gemini_session', "
      "'opencode_session')) OR (proxy_dedup.cache_creation_tokens = 0 AND "
      "proxy_dedup.input_token_semantics = 0 AND {ds} = 'codex_session')) AND "
      "proxy_dedup.created_at BETWEEN {a}.created_at - {w} AND {a}.created_at + {w} AND {mm}))",
      fmt::arg("ds", ds), fmt::arg("sources", kSessionSources),
      fmt::arg("pds", data_source_expr("proxy_dedup")), fmt::arg("a", a),
      fmt::arg("w", kDedupWindowSecs),
      fmt::arg("mm", usage_sql_expr("proxy_dedup.request_id", "proxy_dedup.model",
                                    "proxy_dedup.request_model", fmt::format("{}.model", a),
                                    fmt::format("{}.app_type", a), ds)));
}

// Chooses between three forms with the same outcome for the asked range, depending on how many
// proxy and session rows it holds. The result contains no placeholders, so it can be put anywhere
// in a query without shifting the parameters.
Result<std::string> session_dedup_condition(Connection& conn, std::string_view a,
                                            std::optional<std::int64_t> start,
                                            std::optional<std::int64_t> end) {
  // The range is widened by the window on both sides, because a proxy row just outside it can
  // still be the counterpart of a session row inside.
  const std::int64_t lo = start ? saturating_add(*start, -kDedupWindowSecs) : kOpenStart;
  const std::int64_t hi = end ? saturating_add(*end, kDedupWindowSecs) : kOpenEnd;
  const std::string cds = data_source_expr("c");
  const std::string count_sql = fmt::format(
      "SELECT COALESCE(SUM(CASE WHEN {0} = 'proxy' AND c.status_code >= 200 AND c.status_code < "
      "300 THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN {0} IN ({1}) THEN 1 ELSE 0 END), 0) "
      "FROM proxy_request_logs c WHERE c.created_at BETWEEN ?1 AND ?2",
      cds, kSessionSources);
  auto counts = TRY(conn.query_row(
      count_sql, {lo, hi}, [](const Row& r) -> Result<std::pair<std::int64_t, std::int64_t>> {
        return std::pair{TRY(r.get_i64(0)), TRY(r.get_i64(1))};
      }));
  const auto [proxy_rows, session_rows] = counts;
  // A duplicate needs one row of each kind, so without either the costly condition is replaced by
  // one that is always true.
  if (proxy_rows == 0 || session_rows == 0) {
    return std::string("1 = 1");
  }
  // The smaller side drives the search. With 10 session rows and 500 proxy rows each session row
  // is looked up; with 500 and 10, or equal numbers, one join starting from the proxy rows
  // collects the rowids to leave out.
  if (session_rows < proxy_rows) {
    return session_dedup_row_condition(a);
  }
  const std::string ds = data_source_expr("dedup_s");
  // Applies the same matching rules as session_dedup_row_condition with the roles turned round. A
  // change to one has to be made in the other, or totals would depend on which form was chosen.
  return fmt::format(
      "{a}.rowid NOT IN (SELECT dedup_s.rowid FROM proxy_request_logs dedup_p JOIN "
      "proxy_request_logs dedup_s ON dedup_s.app_type IN (dedup_p.app_type, CASE WHEN "
      "dedup_p.app_type = 'claude-desktop' THEN 'claude' ELSE dedup_p.app_type END) AND {ds} IN "
      "({sources}) AND dedup_s.input_tokens = dedup_p.input_tokens AND dedup_s.output_tokens = "
      "dedup_p.output_tokens AND dedup_s.cache_read_tokens = dedup_p.cache_read_tokens AND "
      "dedup_s.created_at BETWEEN dedup_p.created_at - {w} AND dedup_p.created_at + {w} AND "
      "(dedup_p.cache_creation_tokens = dedup_s.cache_creation_tokens OR "
      "(dedup_s.cache_creation_tokens = 0 AND {ds} IN ('codex_session', 'gemini_session', "
      "'opencode_session')) OR (dedup_p.cache_creation_tokens = 0 AND "
      "dedup_p.input_token_semantics = 0 AND {ds} = 'codex_session')) AND {mm} WHERE {dp} = "
      "'proxy' AND dedup_p.status_code >= 200 AND dedup_p.status_code < 300 AND "
      "dedup_p.created_at BETWEEN {lo} AND {hi})",
      fmt::arg("a", a), fmt::arg("ds", ds), fmt::arg("sources", kSessionSources),
      fmt::arg("w", kDedupWindowSecs),
      fmt::arg("mm", usage_sql_expr("dedup_p.request_id", "dedup_p.model", "dedup_p.request_model",
                                    "dedup_s.model", "dedup_s.app_type", ds)),
      fmt::arg("dp", data_source_expr("dedup_p")), fmt::arg("lo", lo), fmt::arg("hi", hi));
}

// The end date is deliberately not part of the key: the cache stores it separately, so that a
// later end can still reuse the count.
std::string request_log_count_key(const models::LogFilters& f) {
  return fmt::format("{}|{}|{}|{}|{}", key_text(f.app_type), key_text(f.provider_name),
                     key_text(f.model), key_int(f.status_code), key_int(f.start_date));
}

// SQLite counts the rows changed through this connection since it was opened, so equal numbers
// mean that it has written nothing in between.
Result<std::int64_t> read_total_changes(Connection& conn) {
  return conn.query_i64("SELECT total_changes()");
}

// None means that the caller has to count again. The cheap comparisons come first, and the query
// for newer rows runs only when everything else fits.
Result<std::optional<std::uint32_t>> cached_request_log_count(
    const RequestLogCountCache& cache, Connection& conn, const models::LogFilters& filters,
    std::chrono::steady_clock::time_point now) {
  using Out = std::optional<std::uint32_t>;
  if (cache.state == RequestLogCountCache::State::Empty ||
      cache.key != request_log_count_key(filters)) {
    return Out{};
  }
  if (TRY(read_total_changes(conn)) != cache.total_changes) {
    return Out{};
  }
  if (now - cache.taken_at > kCountMaxAge) {
    return Out{};
  }
  // A count taken without an end date answers only another request without one.
  if (cache.state == RequestLogCountCache::State::OpenEnded) {
    return filters.end_date ? Out{} : Out{cache.count};
  }
  // An earlier end would need the rows after it taken away, and their number is not known.
  if (!filters.end_date || *filters.end_date < cache.end) {
    return Out{};
  }
  if (*filters.end_date == cache.end) {
    return Out{cache.count};
  }
  // For a later end the count holds if no row was added in between. With a stored end of 1000 and
  // a request for 1060, a row at 1030 discards the count. Rows that the other filters would reject
  // count here too, which at worst costs a fresh count.
  const std::int64_t later = TRY(conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM proxy_request_logs WHERE created_at > ?1 AND created_at <= "
      "?2)",
      {cache.end, *filters.end_date}));
  return later != 0 ? Out{} : Out{cache.count};
}

// total_changes has to come from the connection that is later passed to cached_request_log_count,
// since each connection keeps its own number.
void store_request_log_count(RequestLogCountCache& cache, const models::LogFilters& filters,
                             std::int64_t total_changes, std::uint32_t count,
                             std::chrono::steady_clock::time_point now) {
  cache.state = filters.end_date ? RequestLogCountCache::State::EndBounded
                                 : RequestLogCountCache::State::OpenEnded;
  // The 0 for an open end is never compared, because the OpenEnded state is answered before the
  // end is looked at.
  cache.end = filters.end_date.value_or(0);
  cache.key = request_log_count_key(filters);
  cache.taken_at = now;
  cache.total_changes = total_changes;
  cache.count = count;
}

// The order of these 27 columns is a contract with read_request_log_row, which reads them by index
// from 0 to 26. The query must name the log table l and, when no provider name expression is
// given, the providers table p.
std::string request_log_select_list(std::optional<std::string_view> provider_name_sql) {
  return fmt::format(
      "l.request_id, l.provider_id, {} as provider_name, l.app_type, l.model, l.request_model, "
      "l.cost_multiplier, l.input_tokens, l.output_tokens, l.cache_read_tokens, "
      "l.cache_creation_tokens, l.input_cost_usd, l.output_cost_usd, l.cache_read_cost_usd, "
      "l.cache_creation_cost_usd, l.total_cost_usd, l.is_streaming, l.latency_ms, "
      "l.first_token_ms, l.duration_ms, l.status_code, l.error_message, l.created_at, "
      "l.data_source, l.pricing_model, l.input_token_semantics, {} AS fresh_input_tokens",
      provider_name_sql ? std::string(*provider_name_sql) : provider_name_expr("p", "l"),
      input_tokens_sql_expr("l"));
}

// Stops at the first column that cannot be read, so a row is returned complete or not at all.
Result<RequestLogDetail> read_request_log_row(const Row& row) {
  RequestLogDetail d;
  d.request_id = TRY(row.get_text(0));
  d.provider_id = TRY(row.get_text(1));
  d.provider_name = TRY(row.get_opt_text(2));
  d.app_type = TRY(row.get_text(3));
  d.model = TRY(row.get_text(4));
  d.request_model = TRY(row.get_opt_text(5));
  // A row without a stored multiplier is priced at factor 1.
  d.cost_multiplier = TRY(row.get_opt_text(6)).value_or("1");
  d.input_tokens = TRY(get_u32(row, 7));
  d.output_tokens = TRY(get_u32(row, 8));
  d.cache_read_tokens = TRY(get_u32(row, 9));
  d.cache_creation_tokens = TRY(get_u32(row, 10));
  d.input_cost_usd = TRY(row.get_text(11));
  d.output_cost_usd = TRY(row.get_text(12));
  d.cache_read_cost_usd = TRY(row.get_text(13));
  d.cache_creation_cost_usd = TRY(row.get_text(14));
  d.total_cost_usd = TRY(row.get_text(15));
  d.is_streaming = TRY(row.get_i64(16)) != 0;
  d.latency_ms = TRY(row.get_i64(17));
  d.first_token_ms = TRY(row.get_opt_i64(18));
  d.duration_ms = TRY(row.get_opt_i64(19));
  const std::int64_t status = TRY(row.get_i64(20));
  // Checked before the cast, which would turn 65736 into 200.
  if (status < 0 || status > std::numeric_limits<std::uint16_t>::max()) {
    return fail(AppError::database("Integral value out of range at index 20"));
  }
  d.status_code = static_cast<std::uint16_t>(status);
  d.error_message = TRY(row.get_opt_text(21));
  d.created_at = TRY(row.get_i64(22));
  d.data_source = TRY(row.get_opt_text(23));
  d.pricing_model = TRY(row.get_opt_text(24));
  d.input_token_semantics = TRY(row.get_i64(25));
  // This is the computed column at the end of the select list, not a stored one.
  d.fresh_input_tokens = TRY(get_u32(row, 26));
  return d;
}

}  // namespace tallowby::database
