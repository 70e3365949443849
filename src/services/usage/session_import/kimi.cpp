/*
 * Imports the token usage of Kimi Code sessions from the "wire.jsonl" of each agent folder.
 * import_wire reads a changed file from its beginning, because the model and timing of a message
 * come from a state built up over the lines, and collects entries meanwhile. Only when the whole
 * file is read does write_entry turn the entries into rows, so each one sees the finished state.
 * Rows, receipts and the cursor share one transaction per file. A receipt keeps an entry from
 * being inserted twice; a later read can still correct the model and timing of its row.
 */
#include "services/usage/session_import/kimi.hpp"

#include <fmt/format.h>

#include <deque>
#include <map>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/ledger.hpp"
#include "services/usage/session_import/rows.hpp"
#include "settings/settings_store.hpp"
#include "tools/kimi/kimi_config.hpp"
#include "tools/kimi/wire_timing.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;
using database::SqlValue;
using tools::kimi::KimiWireState;

// Names the source in receipts and rows. The SQL texts below spell it out as a literal, so both
// must change together.
constexpr std::string_view kKimiDataSource = "kimi_session";

struct KimiEntry {
  std::string request_id;
  // In the order of kimi_usage_tokens: other input, output, cache read, cache creation.
  std::array<std::uint64_t, 4> counts{};
  // The message's "model" and "messageId" data, by which write_entry looks up model and timing in
  // the wire state.
  json::Value meta;
  std::int64_t time_ms = 0;
};

// Accepts null and non-objects and gives null for them, so lookups can be nested without a check
// at each level.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? json::find_member(*v, key) : nullptr;
}

std::string text_of(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The columns of an already imported row that a later read may improve, plus the multiplier needed
// to price it again.
struct StoredKimiRow {
  std::string model;
  std::string cost_multiplier;
  std::int64_t latency = 0;
  std::optional<std::int64_t> first_token;
  std::int64_t created_at = 0;
};

// "imported" when a row was added or changed.
Result<bool> write_entry(database::Connection& conn, const KimiWireState& state,
                         const KimiEntry& e, const std::string& session_id,
                         ModelPriceCache& prices) {
  const std::string model = tools::kimi::kimi_message_model(state, e.meta).value_or("unknown");
  const auto timing = tools::kimi::find_kimi_message_timing(state, e.meta);
  // The moment the answer ended, in milliseconds: request time plus latency, but not later than
  // the entry's own time. A request at 1000 with latency 500 gives 1500 for an entry at 1800, and
  // 1400 for one at 1400. Without a request time, or on overflow, the entry's time is used.
  auto created_ms = [&](std::int64_t latency) {
    std::int64_t end = 0;
    if (timing && timing->request_time &&
        !__builtin_add_overflow(*timing->request_time, latency, &end)) {
      return std::min(e.time_ms, end);
    }
    return e.time_ms;
  };
  ImportedRow row;
  row.request_id = e.request_id;
  row.provider_id = "_kimi_session";
  row.app_type = "kimi";
  row.model = model;
  row.usage.input_tokens = saturate_u32(e.counts[0]);
  row.usage.output_tokens = saturate_u32(e.counts[1]);
  row.usage.cache_read_tokens = saturate_u32(e.counts[2]);
  row.usage.cache_creation_tokens = saturate_u32(e.counts[3]);
  row.session_id = session_id;
  row.provider_type = std::string(kKimiDataSource);
  row.data_source = std::string(kKimiDataSource);
  // True only the first time this request id is claimed. The receipt is committed together with
  // the row, so neither can remain without the other from this step.
  if (TRY(claim_usage_receipt(conn, kKimiDataSource, e.request_id))) {
    const std::int64_t latency = timing ? timing->duration : 0;
    row.latency_ms = latency;
    row.first_token_ms = timing ? timing->first_token_latency : std::nullopt;
    row.created_at = created_ms(latency) / 1000;
    price_imported_row(conn, prices, row, model);
    TRY(insert_imported_row(conn, row));
    return true;
  }
  auto stored = conn.query_row_optional(
      "SELECT model, COALESCE(cost_multiplier, '1'), latency_ms, first_token_ms, created_at FROM "
      "proxy_request_logs WHERE request_id = ?1 AND app_type = 'kimi' AND data_source = "
      "'kimi_session'",
      {e.request_id}, [](const database::Row& r) -> Result<StoredKimiRow> {
        return StoredKimiRow{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_i64(2)),
                             TRY(r.get_opt_i64(3)), TRY(r.get_i64(4))};
      });
  if (!stored) {
    return fail(AppError::database(stored.error().text));
  }
  // The receipt exists but the row does not, for example because it was deleted; it is not
  // inserted again.
  if (!*stored) {
    return false;
  }
  const StoredKimiRow& s = **stored;
  // A model that is now unknown does not replace one found earlier.
  const bool model_changed = model != s.model && model != "unknown";
  // New timing must have a real duration and must not lose a first-token time the row already has.
  // If the row holds latency 900 and first token 200, a timing of 1200 without a first token
  // leaves 900 in place.
  const bool timing_latency = timing && timing->duration >= 1 &&
                              (timing->first_token_latency || !s.first_token);
  const std::int64_t latency = timing_latency ? timing->duration : s.latency;
  // The first-token time, none when unknown or later than the whole answer.
  const std::optional<std::int64_t> first_seen =
      timing && timing->first_token_latency ? timing->first_token_latency : s.first_token;
  // A first-token time of 300 with a latency of 250 cannot be right and is stored as NULL.
  const bool has_first = first_seen.has_value() && *first_seen <= latency;
  const std::int64_t first = has_first ? *first_seen : 0;
  const std::int64_t created =
      timing && timing->request_time ? created_ms(latency) / 1000 : s.created_at;
  // Nothing differs, so there is no write and the entry counts as skipped. This is the usual
  // outcome when a grown file is read again from its start.
  if (!model_changed && latency == s.latency && has_first == s.first_token.has_value() &&
      (!has_first || first == *s.first_token) && created == s.created_at) {
    return false;
  }
  // A new model means a new price. The multiplier stored with the row is kept, and 1 is used if it
  // does not parse.
  if (model_changed) {
    auto multiplier = core::Decimal::parse(s.cost_multiplier);
    row.cost = cost_breakdown("kimi", row.usage, cached_prices(conn, prices, model),
                              multiplier ? *multiplier : core::Decimal::from_i64(1));
    const SqlValue params[] = {model, row.cost.input, row.cost.output, row.cost.cache_read,
                               row.cost.cache_creation, row.cost.total, e.request_id};
    auto done = conn.execute(
        "UPDATE proxy_request_logs SET model = ?1, request_model = ?1, input_cost_usd = ?2, "
        "output_cost_usd = ?3, cache_read_cost_usd = ?4, cache_creation_cost_usd = ?5, "
        "total_cost_usd = ?6 WHERE request_id = ?7 AND app_type = 'kimi' AND data_source = "
        "'kimi_session'",
        std::span<const SqlValue>(params));
    if (!done) {
      return fail(AppError::database(done.error().text));
    }
  }
  // Also runs after a change of model alone; it then writes the stored timing back unchanged.
  auto done = conn.execute(
      "UPDATE proxy_request_logs SET latency_ms = ?1, first_token_ms = ?2, created_at = ?3 WHERE "
      "request_id = ?4 AND app_type = 'kimi' AND data_source = 'kimi_session'",
      {latency, has_first ? SqlValue(first) : SqlValue(), created, e.request_id});
  if (!done) {
    return fail(AppError::database(done.error().text));
  }
  return true;
}

Status import_wire(const database::Database& db, const CursorSnapshot& snapshot,
                   const fs::path& path, const std::string& session_id,
                   const std::string& agent, SessionSyncResult& total) {
  // The prefix keeps these cursors apart from entries stored under a bare path.
  const std::string key = "kimi:" + core::utf8_lossy(path.native());
  const auto st = stat_log_file(path);
  const std::int64_t mtime = st ? st->mtime_ns : 0;
  // Skipped only if time, size and parser state all match. last_line_offset holds a byte position
  // here, which is why it is compared with the size. A new value of kKimiParserState makes every
  // file be read again.
  if (auto it = snapshot.find(key); it != snapshot.end() && st &&
                                    it->second.last_modified == mtime &&
                                    it->second.last_line_offset == st->size &&
                                    it->second.parser_state == kKimiParserState) {
    return {};
  }
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    return fail(AppError::io(path.string(), opened.error()));
  }
  if (!*opened) {
    return {};
  }
  const bool main_agent = agent == "main";
  KimiWireState state = main_agent ? KimiWireState{} : tools::kimi::new_kimi_agent_state(agent);
  // Model names from "usage.record" lines, keyed by their four token counts, waiting for the
  // "step.end" with the same counts.
  std::map<std::array<std::uint64_t, 4>, std::deque<std::optional<std::string>>> pending;
  std::vector<KimiEntry> entries;
  LogLineReader reader(**opened, 0);
  auto add_entry = [&](const json::Value& line, json::Value meta, const json::Value* usage) {
    const auto time = json::json_epoch_number_ms(member(&line, "time"));
    const auto counts = kimi_usage_tokens(*usage);
    // An entry without a readable time or without any tokens is dropped and not counted.
    if (!time || (counts[0] == 0 && counts[1] == 0 && counts[2] == 0 && counts[3] == 0)) {
      return;
    }
    const json::Value* provider = member(member(&meta, "model"), "provider");
    const std::string* message_id = meta.is_object() ? json::find_string(meta, "messageId") : nullptr;
    KimiEntry e;
    // Must be the same on every read, since the receipt depends on it. The id is
    // "kimi:provider:messageId", such as "kimi:agent-loop:m1"; without a message id, a hash of the
    // line takes its place, which is stable as long as the line does not change.
    e.request_id = fmt::format(
        "kimi:{}:{}", provider != nullptr && provider->is_string() ? provider->get<std::string>() : "unknown",
        message_id != nullptr && !message_id->empty()
            ? *message_id
            : core::crypto::hex_lower(core::crypto::sha256(json::dump_compact(line))));
    e.counts = counts;
    e.meta = std::move(meta);
    e.time_ms = *time;
    entries.push_back(std::move(e));
  };
  TRY_VOID(for_each_object_line(reader, path, [&](const json::Value& line) {
    // A line that names another agent is ignored; one that names none belongs to this file's
    // agent.
    if (const json::Value* id = member(&line, "agentId"); id != nullptr && id->is_string() &&
                                                          id->get<std::string>() != agent) {
      return;
    }
    const std::string type = text_of(member(&line, "type"));
    const json::Value* event = member(&line, "event");
    const std::string event_type =
        type == "context.append_loop_event" ? text_of(member(event, "type")) : std::string();
    // A new turn, agent or step drops models still waiting, so a record from an earlier step
    // cannot match a later one by chance of equal counts.
    if (type == "agent.turn.started" || type == "agent.switched" || event_type == "step.begin") {
      pending.clear();
    }
    // Makes no entry itself: the same usage appears in the "step.end", and counting both would
    // double it.
    if (type == "usage.record") {
      const json::Value* usage = member(&line, "usage");
      pending[kimi_usage_tokens(usage ? *usage : json::Value())].push_back(
          tools::kimi::kimi_model_name(member(&line, "model")));
      return;
    }
    // Runs for all remaining lines, including those that make no entry, because write_entry draws
    // model and timing from this state.
    tools::kimi::parse_kimi_wire_event(state, line);
    // Only the main agent's assistant messages that carry their own usage become entries here;
    // steps are handled in the branch below, for main agent and subagents alike.
    if (main_agent &&
        (type == "agent.message.appended" || type == "human.agent.message.appended")) {
      const json::Value* message = member(&line, "message");
      if (text_of(member(member(message, "message"), "role")) == "assistant") {
        const json::Value* meta = member(message, "meta");
        const json::Value* usage = member(meta, "usage");
        if (meta != nullptr && meta->is_object() && usage != nullptr) {
          add_entry(line, *meta, usage);
        }
      }
    } else if (event_type == "step.end") {
      const json::Value* usage = member(event, "usage");
      auto taken = std::move(pending);
      // A moved-from map has no guaranteed content, so it is emptied explicitly before the next
      // step fills it.
      pending.clear();
      if (usage == nullptr) {
        return;
      }
      std::optional<std::string> model;
      // The counts must be equal in all four places: a record of 100, 20, 0, 0 gives its model to
      // a step with just these counts. Otherwise the model stays null in the meta below.
      if (auto it = taken.find(kimi_usage_tokens(*usage)); it != taken.end() && !it->second.empty()) {
        model = it->second.front();
      }
      json::Value meta = json::Value::object();
      const json::Value* mid = member(event, "messageId");
      // A null id makes add_entry fall back to the hash of the line.
      meta["messageId"] = mid != nullptr ? *mid : json::Value(nullptr);
      // Shaped like the meta of a message, so that add_entry and write_entry treat both sources
      // alike. The provider becomes the middle part of the request id.
      meta["model"] = json::Value::object(
          {{"provider", main_agent ? "agent-loop" : "subagent"},
           {"model", model ? json::Value(*model) : json::Value(nullptr)}});
      add_entry(line, std::move(meta), usage);
    }
  }));
  SessionSyncResult part;
  part.files_scanned = 1;
  // The database is locked only now, after all reading and parsing, so a long file does not block
  // other users of the connection.
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(database::Transaction::begin(*guard));
  ModelPriceCache prices;
  for (const KimiEntry& e : entries) {
    ++(TRY(write_entry(*guard, state, e, session_id, prices)) ? part.imported : part.skipped);
  }
  TRY_VOID(save_line_cursor(*guard, key, mtime, static_cast<std::int64_t>(reader.position())));
  // Must follow save_line_cursor: an UPDATE changes nothing while the file has no cursor row yet.
  auto marked = guard->execute("UPDATE session_log_sync SET parser_state = ?2 WHERE file_path = ?1",
                               {key, kKimiParserState});
  if (!marked) {
    return fail(AppError::database("更新同步状态失败: " + marked.error().text));
  }
  TRY_VOID(tx.commit());
  // Merged after the commit, so a file that fails adds no counts.
  total.merge(part);
  return {};
}

}  // namespace

// Fixes the order on which the entry counts, the keys of pending and the indexes in write_entry
// rely. A missing, negative or fractional count, or a usage that is not an object, gives 0.
std::array<std::uint64_t, 4> kimi_usage_tokens(const json::Value& usage) {
  auto count = [&](std::string_view key) -> std::uint64_t {
    const json::Value* v = member(&usage, key);
    return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
  };
  return {count("inputOther"), count("output"), count("inputCacheRead"),
          count("inputCacheCreation")};
}

SessionSyncResult sync_kimi_session_usage(const database::Database& db,
                                          const fs::path& sessions_dir,
                                          const CursorSnapshot& snapshot) {
  SessionSyncResult total;
  std::error_code ec;
  // Walks group, session and agent folders. A folder that cannot be listed, or a plain file in its
  // place, ends only its own level and is not reported as an error.
  for (fs::directory_iterator g(sessions_dir, ec), end; !ec && g != end; g.increment(ec)) {
    std::error_code ge;
    for (fs::directory_iterator s(g->path(), ge); !ge && s != end; s.increment(ge)) {
      const std::string session_id = core::utf8_lossy(s->path().filename().native());
      std::error_code ae;
      for (fs::directory_iterator a(s->path() / "agents", ae); !ae && a != end; a.increment(ae)) {
        const fs::path wire = a->path() / "wire.jsonl";
        std::error_code we;
        if (!fs::is_regular_file(wire, we)) {
          continue;
        }
        const std::string agent = core::utf8_lossy(a->path().filename().native());
        // A failed file leaves its error text and the walk goes on with the next agent.
        if (auto done = import_wire(db, snapshot, wire, session_id, agent, total); !done) {
          total.errors.push_back(fmt::format("Kimi Code session {}: {}",
                                             core::utf8_lossy(wire.native()),
                                             done.error().display()));
        }
      }
    }
  }
  return total;
}

Result<SessionSyncResult> sync_kimi_code_session_usage(const database::Database& db,
                                                       const CursorSnapshot& snapshot) {
  // The data folder follows the user's home and the configured override for Kimi, so both are read
  // afresh on each run.
  const fs::path home = tools::kimi::kimi_code_home(
      core::fs::get_home_dir(), settings::config_dir_override(models::AppType::Kimi));
  return sync_kimi_session_usage(db, home / "sessions", snapshot);
}

}  // namespace tallowby::services::usage::session_import
