/*
 * Writes one session's usage into proxy_request_logs, adding new steps and correcting those
 * recorded before. import_agy_session first works out which model was selected at each step, looks
 * up what earlier runs stored, and asks the native database only about steps that can still gain
 * from it. write_rows then joins those maps with the usage records by step index. The receipt in
 * session_usage_dedup decides between insert and update, so repeated runs do not count a step
 * twice. The cursor is committed along with the rows, which keeps it from claiming work that was
 * rolled back.
 */
#include "services/usage/session_import/agy/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/decimal.hpp"
#include "core/log.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "mode/stack_route_names.hpp"
#include "proxy/usage/parser.hpp"
#include "services/session_usage_filters.hpp"
#include "services/usage/session_import/agy/importer.hpp"
#include "services/usage/session_import/agy/native_models.hpp"
#include "services/usage/session_import/rows.hpp"
#include "services/usage/session_import/tool_db.hpp"
#include "tools/antigravity/gateway.hpp"
#include "tools/antigravity/sessions.hpp"

namespace tallowby::services::usage::session_import::agy {

namespace {

using database::Connection;
using database::SqlValue;
using json::Value;
constexpr std::string_view kRowsLog = kAgyLogTarget;
constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

// A negative index counts as none, since the cast to unsigned would turn -1 into the value of
// kNoIndex.
std::optional<std::uint64_t> step_index_of(const Value& line) {
  const Value* idx = line.is_object() ? json::find_member(line, "step_index") : nullptr;
  const auto v = json_signed_integer(idx);
  if (!v || *v < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*v);
}

bool is_type(const Value& line, std::string_view type) {
  const std::string* t = line.is_object() ? json::find_string(line, "type") : nullptr;
  return t != nullptr && *t == type;
}


struct Timing {
  std::int64_t latency_ms = 0;
  std::int64_t first_token_ms = 0;
};

// Transcript and native usage in one form; native marks those that may add a row but never change
// one.
struct UsageRecord {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  std::optional<std::string> model;
  std::uint64_t step_index = 0;
  std::int64_t created_at = 0;
  bool native = false;
};

// Step 4: native models and timing of the steps worth a lookup. False when the lookups failed.
bool native_lookups(const std::string& session_id, const Path& transcript,
                    const std::vector<std::uint64_t>& steps,
                    std::unordered_map<std::uint64_t, std::string>& models,
                    std::unordered_map<std::uint64_t, Timing>& timings) {
  // Both maps are emptied so that a failure halfway leaves no half-filled answer; the caller then
  // stores a NULL parser state, which makes the next run try again.
  auto failed = [&](const std::string& why) {
    TLOG_DEBUG(kRowsLog, "Antigravity {}: cannot read native models: {}", session_id, why);
    models.clear();
    timings.clear();
    return false;
  };
  const NativeDbPath where = agy_native_db_path(transcript);
  if (const auto* err = std::get_if<std::string>(&where)) {
    return failed(*err);
  }
  const auto* path = std::get_if<Path>(&where);
  // No database is not a failure: the cursor's fingerprint is then "none" and changes once one
  // appears.
  if (path == nullptr) {
    return true;
  }
  auto conn = open_tool_db_read_only(*path);
  if (!conn) {
    return failed(conn.error().display());
  }
  auto run = [&]() -> Status {
    TRY_VOID(conn->execute_batch("BEGIN DEFERRED"));
    // Unlike in scan_native_steps, a missing table is an error here: prepare fails, the lambda
    // returns early and the maps are cleared.
    auto step_stmt = TRY(conn->prepare("SELECT metadata FROM steps WHERE idx=?1 AND step_type=15"));
    auto gen_stmt = TRY(conn->prepare("SELECT data FROM gen_metadata WHERE idx=?1"));
    for (std::uint64_t s : steps) {
      if (s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        continue;
      }
      step_stmt.reset();
      TRY_VOID(step_stmt.bind_all({static_cast<std::int64_t>(s)}));
      if (!TRY(step_stmt.step()) || step_stmt.row().is_null(0)) {
        continue;
      }
      const auto blob = TRY(step_stmt.row().get_blob(0));
      auto meta = decode_step_metadata(
          std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
      if (!meta || !meta->generation || meta->generation->index < 0) {
        continue;
      }
      gen_stmt.reset();
      TRY_VOID(gen_stmt.bind_all({meta->generation->index}));
      if (!TRY(gen_stmt.step())) {
        continue;
      }
      const auto data = gen_stmt.row().is_null(0) ? SqlValue::Blob{} : TRY(gen_stmt.row().get_blob(0));
      const NativeModelInfo info = decode_agy_native_model(
          std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      if (info.model) {
        models[s] = *info.model;
      }
      if (info.has_timing) {
        timings[s] = {info.latency_ms, info.first_token_ms};
      }
    }
    return {};
  };
  auto st = run();
  (void)conn->execute_batch("ROLLBACK");
  if (!st) {
    return failed(st.error().display());
  }
  return true;
}

struct EarlierRow {
  std::string model;
  std::string request_model;
};

Result<AgyImportCounts> write_rows(Connection& conn, const std::string& session_id,
                                   const std::vector<json::Value>& lines,
                                   const std::vector<NativeStepRecord>& native_steps,
                                   const std::unordered_map<std::uint64_t, std::string>& selected,
                                   const std::unordered_map<std::uint64_t, std::string>& native_models,
                                   const std::unordered_map<std::uint64_t, Timing>& timings,
                                   const AgyStackRoutes& routes) {
  // Runs inside the caller's transaction: a TRY that fails leaves the receipts already written for
  // the caller's ROLLBACK to undo.
  AgyImportCounts counts;
  std::vector<UsageRecord> records;
  for (const Value& line : lines) {
    auto u = tools::antigravity::agy_step_usage(line);
    if (!u) {
      continue;
    }
    records.push_back({u->input_tokens, u->output_tokens, u->cache_read_tokens,
                       u->cache_write_tokens, json_model_field(line), u->step_index, u->time,
                       false});
  }
  for (const NativeStepRecord& n : native_steps) {
    // Native times are milliseconds and the row holds whole seconds: 5999 becomes 5.
    records.push_back({n.input, n.output, n.cache_read, n.cache_write, n.model,
                       static_cast<std::uint64_t>(n.step_index), n.created_ms / 1000, true});
  }
  ModelPriceCache prices;
  auto lookup = [](const auto& map, std::uint64_t k) -> std::optional<std::string> {
    auto it = map.find(k);
    return it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  for (const UsageRecord& r : records) {
    // Left before the receipt is written, so the step still counts as new if a later run finds
    // usage for it.
    if (r.input == 0 && r.output == 0 && r.cache_read == 0 && r.cache_write == 0) {
      continue;
    }
    // The same form as in import_agy_session's query, for example agy:s1:7; the two must stay
    // equal or known steps go unseen there.
    const std::string request_id = fmt::format("agy:{}:{}", session_id, r.step_index);
    const std::int64_t receipt = TRY(conn.execute(
        "INSERT OR IGNORE INTO session_usage_dedup(data_source,request_id,semantic_id,has_entry_id) "
        "VALUES ('agy_session',?1,?1,1)",
        {request_id}));
    // INSERT OR IGNORE changes one row for an unknown id and none for a known one, so the count
    // itself tells new from known.
    const bool is_new = receipt > 0;
    // A native step only fills a gap; whatever an earlier run wrote under this id stays, even if
    // the numbers differ now.
    if (r.native && !is_new) {
      counts.skipped += 1;
      continue;
    }
    const auto native_model = lookup(native_models, r.step_index);
    // The record's own model comes first, then the user's selection, then the looked-up native
    // name, then "unknown".
    const std::string raw = r.model  ? *r.model
                            : lookup(selected, r.step_index) ? *lookup(selected, r.step_index)
                            : native_model                   ? *native_model
                                                             : std::string("unknown");
    std::optional<std::string> trusted;
    if (native_model && !is_agy_placeholder_model(*native_model)) {
      trusted = native_model;
    }
    std::string base = raw;
    // An orchestrator alias takes the native name even if that is another placeholder, while the
    // worker alias takes only a trusted one and otherwise gemini-4-hydrogen.
    if (agy_orchestrator_tier(raw)) {
      base = native_model ? *native_model : raw;
    } else if (is_agy_flash_worker(raw)) {
      base = trusted ? *trusted : "gemini-4-hydrogen";
    }
    const std::string normalized = normalize_agy_model_name(base);
    std::string model_name = normalized;
    std::string provider_id = "_agy_session";
    const auto route = mode::parse_stack_model_route(models::AppType::Agy, normalized);
    if (route.kind == mode::ParsedStackRoute::Kind::KeyModel && !route.model.empty()) {
      model_name = route.model;
      // A route key without an entry still gives the row the route's model, but the provider stays
      // the default one.
      if (auto it = routes.find(route.key); it != routes.end()) {
        provider_id = it->second;
      }
    }
    std::string resolved = model_name;
    if (auto effort = tools::antigravity::agy_model_effort(model_name)) {
      resolved = effort->first;
    }
    std::string row_model = resolved;
    std::string request_model = raw;
    const bool flash_without_native = !trusted && is_agy_flash_worker(raw);
    // A rerun that knows less must not overwrite a model found earlier, for instance when the
    // native database could not be read this time. New rows have nothing to compare with, so they
    // skip the query.
    if (!is_new && (resolved == "unknown" || agy_orchestrator_tier(resolved) || flash_without_native)) {
      auto earlier = TRY(conn.query_row_optional(
          "SELECT model, COALESCE(request_model, model) FROM proxy_request_logs WHERE "
          "request_id = ?1 AND model != 'unknown' AND data_source = 'agy_session'",
          {request_id}, [](const database::Row& row) -> Result<EarlierRow> {
            return EarlierRow{TRY(row.get_text(0)), TRY(row.get_text(1))};
          }));
      if (earlier) {
        const std::string& e = earlier->model;
        const std::string& rq = earlier->request_model;
        if (resolved == "unknown") {
          row_model = e;
          request_model = rq;
        } else if (flash_without_native) {
          if ((is_agy_flash_worker(rq) && !is_agy_placeholder_model(e)) ||
              (agy_orchestrator_tier(rq) && e.size() > 16 && e.starts_with("gemini-4-hydrogen"))) {
            row_model = e;
          }
        } else if (!agy_orchestrator_tier(e) && !is_agy_flash_worker(e) &&
                   agy_orchestrator_tier(rq) == agy_orchestrator_tier(raw)) {
          // Kept only if the old request was of the same tier: a row requested through a neon
          // alias stays when the alias is still neon, but is replaced when it is now argon.
          row_model = e;
          request_model = rq;
        }
      }
    }
    // Stops at the 32-bit maximum instead of wrapping: 5,000,000,000 is stored as 4,294,967,295.
    auto clamp = [](std::uint64_t v) {
      return static_cast<std::uint32_t>(
          std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    };
    proxy::usage::TokenUsage usage;
    usage.input_tokens = clamp(r.input);
    usage.output_tokens = clamp(r.output);
    usage.cache_read_tokens = clamp(r.cache_read);
    usage.cache_creation_tokens = clamp(r.cache_write);
    // Priced after the model is settled, so a model kept from the old row also sets the cost.
    const UsageCost c = cost_breakdown_for_input(usage, cached_prices(conn, prices, row_model),
                                                 core::Decimal::from_i64(1), false);
    // Without timing these stay 0 and NULL, which the update below reads as "keep what is stored".
    std::int64_t latency = 0;
    std::optional<std::int64_t> first_token;
    if (auto it = timings.find(r.step_index); it != timings.end()) {
      latency = it->second.latency_ms;
      first_token = it->second.first_token_ms;
    }
    std::int64_t changed = 0;
    if (is_new) {
      const SqlValue params[] = {request_id,      provider_id,   "agy",         row_model,
                                 request_model,   usage.input_tokens, usage.output_tokens,
                                 usage.cache_read_tokens, usage.cache_creation_tokens, c.input,
                                 c.output,        c.cache_read,  c.cache_creation, c.total,
                                 latency,         first_token,   200,           session_id,
                                 "agy_session",   1,             "1",           r.created_at,
                                 "agy_session",   2};
      // If the insert is ignored because such a row exists without a receipt, the step counts as
      // skipped, but the receipt stays, so the next run takes the update path.
      changed = TRY(conn.execute(
          "INSERT OR IGNORE INTO proxy_request_logs (request_id, provider_id, app_type, model, "
          "request_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
          "input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
          "total_cost_usd, latency_ms, first_token_ms, status_code, session_id, provider_type, "
          "is_streaming, cost_multiplier, created_at, data_source, input_token_semantics) VALUES "
          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
          "?20, ?21, ?22, ?23, ?24)",
          std::span<const SqlValue>(params)));
    } else {
      // The order differs from the insert: request_model is ?7 here. Provider and creation time
      // are not updated and keep their first values.
      const SqlValue params[] = {request_id,  row_model,      usage.input_tokens,
                                 usage.output_tokens, usage.cache_read_tokens,
                                 usage.cache_creation_tokens, request_model, c.input, c.output,
                                 c.cache_read, c.cache_creation, c.total, latency, first_token};
      // The WHERE part picks only a row that differs, so a rerun with equal numbers changes
      // nothing and counts as skipped. IS NOT is used for first_token_ms because a stored NULL
      // compared with != would never match. The data_source test leaves rows of other sources
      // alone.
      changed = TRY(conn.execute(
          "UPDATE proxy_request_logs SET model=?2,request_model=?7,input_tokens=?3,output_tokens=?4,"
          "cache_read_tokens=?5,cache_creation_tokens=?6,input_cost_usd=?8,output_cost_usd=?9,"
          "cache_read_cost_usd=?10,cache_creation_cost_usd=?11,total_cost_usd=?12,latency_ms=CASE "
          "WHEN ?13>0 THEN ?13 ELSE latency_ms END,first_token_ms=COALESCE(?14,first_token_ms) "
          "WHERE request_id=?1 AND (model!=?2 OR request_model!=?7 OR input_tokens!=?3 OR "
          "output_tokens!=?4 OR cache_read_tokens!=?5 OR cache_creation_tokens!=?6 OR "
          "total_cost_usd!=?12 OR (?13>0 AND latency_ms!=?13) OR (?14 IS NOT NULL AND "
          "first_token_ms IS NOT ?14)) AND data_source='agy_session'",
          std::span<const SqlValue>(params)));
    }
    if (changed > 0) {
      counts.imported += static_cast<std::uint32_t>(changed);
    } else {
      counts.skipped += 1;
    }
  }
  return counts;
}

}  // namespace

Result<AgyImportCounts> import_agy_session(const database::Database& db,
                                           const std::string& session_id,
                                           const std::vector<json::Value>& lines,
                                           const std::optional<Path>& transcript,
                                           const std::vector<NativeStepRecord>& native_steps,
                                           const std::optional<AgyCursorUpdate>& cursor,
                                           const AgyStackRoutes& routes) {
  // 1. The lines by step index (stable; lines without one last).
  std::vector<const Value*> sorted;
  // Pointers are sorted, so the lines are not copied and write_rows still gets them in file order.
  for (const Value& l : lines) {
    sorted.push_back(&l);
  }
  // Stable, because lines with the same index must keep their file order for a selection to come
  // before the answer it applies to.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Value* a, const Value* b) {
    return step_index_of(*a).value_or(kNoIndex) < step_index_of(*b).value_or(kNoIndex);
  });
  // 2. The model the user selected before each step.
  std::unordered_map<std::uint64_t, std::string> selected;
  std::optional<std::string> current;
  for (const Value* l : sorted) {
    const auto idx = step_index_of(*l);
    if (!idx) {
      continue;
    }
    if (is_type(*l, "USER_INPUT")) {
      if (const std::string* content = json::find_string(*l, "content")) {
        if (auto m = tools::antigravity::model_from_selection_notice(*content)) {
          // Stays in force until the next notice: model A chosen at step 2 and B at step 5 give A
          // for an answer at 3 and B for one at 6; an answer at 1 gets none.
          current = *m;
        }
      }
    } else if (is_type(*l, "PLANNER_RESPONSE") && current) {
      selected.emplace(*idx, *current);
    }
  }
  std::unordered_map<std::uint64_t, std::string> native_models;
  std::unordered_map<std::uint64_t, Timing> timings;
  bool lookups_failed = false;
  if (transcript) {
    // 3. What earlier runs recorded.
    std::unordered_set<std::uint64_t> complete, orphan;
    {
      // Held for these queries only and given back at the end of the block, before the native
      // database is opened and before the lock is asked for again below.
      auto guard = TRY(db.lock_conn());
      for (const Value* l : sorted) {
        const auto done = tools::antigravity::agy_completed_planner_step(*l);
        if (!done) {
          continue;
        }
        const std::uint64_t idx = *done;
        const std::string request_id = fmt::format("agy:{}:{}", session_id, idx);
        struct Facts {
          bool receipt, row, fast_row;
        };
        const Facts f = TRY(guard->query_row(
            "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = 'agy_session' "
            "AND request_id = ?1), EXISTS(SELECT 1 FROM proxy_request_logs WHERE request_id = ?1), "
            "EXISTS(SELECT 1 FROM proxy_request_logs WHERE request_id = ?1 AND latency_ms <= 0)",
            {request_id}, [](const database::Row& r) -> Result<Facts> {
              return Facts{TRY(r.get_bool(0)), TRY(r.get_bool(1)), TRY(r.get_bool(2))};
            }));
        // A latency of zero or less marks a row that could still gain timing, so its step is not
        // complete. A receipt without a row leaves fast_row false as well, which puts the step
        // into both complete and orphan.
        if (f.receipt && !f.fast_row) {
          complete.insert(idx);
        }
        if (f.receipt && !f.row) {
          orphan.insert(idx);
        }
      }
    }
    // 4. Native lookups for the steps that can still gain a model or a latency.
    const AgyModelClasses classes{[](std::string_view m) { return agy_orchestrator_tier(m).has_value(); },
                                  [](std::string_view m) { return is_agy_flash_worker(m); }};
    std::vector<std::uint64_t> wanted;
    for (const Value* l : sorted) {
      if (!tools::antigravity::agy_completed_planner_step(*l)) {
        continue;
      }
      if (auto idx = agy_step_needs_import(*l, selected, complete, orphan, classes)) {
        wanted.push_back(*idx);
      }
    }
    if (!wanted.empty()) {
      lookups_failed = !native_lookups(session_id, *transcript, wanted, native_models, timings);
    }
  }
  for (const NativeStepRecord& n : native_steps) {
    // write_rows finds timing only through this map, so the scanned steps must enter theirs here;
    // this also replaces a looked-up value for the same step.
    if (n.has_timing) {
      timings[static_cast<std::uint64_t>(n.step_index)] = {n.latency_ms, n.first_token_ms};
    }
  }
  // 6.-10. One transaction for the rows, the receipts and the cursor.
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  TRY_VOID(conn.execute_batch("BEGIN DEFERRED"));
  auto body = [&]() -> Result<AgyImportCounts> {
    AgyImportCounts counts = TRY(
        write_rows(conn, session_id, lines, native_steps, selected, native_models, timings, routes));
    // A deferred source comes without a cursor; its rows are still committed and the source is
    // read again next time.
    if (cursor) {
      // A NULL parser state cannot equal the text the next run builds, so failed lookups force
      // another import even if the files stay unchanged.
      TRY(conn.execute(
          "INSERT OR REPLACE INTO session_log_sync (file_path, last_modified, last_line_offset, "
          "last_synced_at, last_byte_offset, parser_state) VALUES (?1, ?2, 0, unixepoch(), ?3, ?4)",
          {cursor->key, cursor->modified_ns, cursor->size,
           lookups_failed ? SqlValue(nullptr) : SqlValue(cursor->parser_state)}));
    }
    // Part of body so that a failed COMMIT also reaches the ROLLBACK below.
    TRY_VOID(conn.execute_batch("COMMIT"));
    return counts;
  };
  auto counts = body();
  if (!counts) {
    (void)conn.execute_batch("ROLLBACK");
  }
  return counts;
}

}  // namespace tallowby::services::usage::session_import::agy
