/*
 * Turns the assistant records of JSONL session logs into rows of proxy_request_logs. For each
 * edition, sync_qoder_editions gathers the log files; import_file reads a file that its cursor
 * does not show as done, lets record_entry turn lines into entries and folds entries with the same
 * request id in a map. write_file then stores the whole map and the file's cursor in one
 * transaction, using usage receipts and stored rows to tell a new request from a repeated one.
 * Input counts are reduced to the part outside the cache before they are compared or stored.
 */
#include "services/usage/session_import/qoder.hpp"

#include <fmt/format.h>

#include <map>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "database/usage_pricing.hpp"
#include "services/usage/session_import/ledger.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/qoder/qoder_providers.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;
using database::SqlValue;

// One request as read from the log, before write_file reconciles it with the database. In
// semantics, 1 means that input_tokens still contains the cached tokens and 2 that it does not.
// Entries without a custom provider keep priced false, and their costs are stored as zero.
struct QoderEntry {
  std::string request_id;
  std::string provider_id;
  std::string model;
  std::string session_id;
  ::tallowby::proxy::usage::TokenUsage usage;  // with the one-hour count
  std::int64_t created_at = 0;
  int semantics = 1;
  bool priced = false;
};

// Reads a count leniently: a missing member, a negative number, a fraction or a string gives 0,
// and a number beyond 32 bits is capped instead of wrapping.
std::uint32_t count(const json::Value& usage, std::string_view key) {
  const json::Value* v = json::find_member(usage, key);
  return v != nullptr && v->is_number_unsigned() ? saturate_u32(v->get<std::uint64_t>()) : 0;
}

// An empty string counts as absent, which lets record_entry fall through to its next source.
const std::string* non_empty(const json::Value& obj, std::string_view key) {
  const std::string* s = json::find_string(obj, key);
  return s != nullptr && !s->empty() ? s : nullptr;
}

// Accepts the providers as an object keyed by id or as an array of objects with an "id" member. An
// unknown id or an entry without a protocol gives false, and record_entry then treats the input
// count as containing the cached tokens.
bool is_anthropic_provider(const json::Value& providers, const std::string& id) {
  const json::Value* p = nullptr;
  if (providers.is_object()) {
    p = json::find_member(providers, id);
  } else if (providers.is_array()) {
    for (const auto& e : providers) {
      const std::string* eid = e.is_object() ? json::find_string(e, "id") : nullptr;
      if (eid != nullptr && *eid == id) {
        p = &e;
        break;
      }
    }
  }
  const std::string* protocol = p != nullptr && p->is_object() ? json::find_string(*p, "protocol")
                                                               : nullptr;
  return protocol != nullptr && *protocol == "anthropic";
}

std::optional<QoderEntry> record_entry(const QoderEdition& ed, const json::Value& providers,
                                       const json::Value& r, const fs::path& file) {
  const std::string* type = json::find_string(r, "type");
  if (type == nullptr || *type != "assistant") {
    return std::nullopt;
  }
  if (const json::Value* err = json::find_member(r, "isApiErrorMessage");
      err != nullptr && err->is_boolean() && err->get<bool>()) {
    return std::nullopt;
  }
  const json::Value* message = json::find_member(r, "message");
  const json::Value* usage =
      message != nullptr && message->is_object() ? json::find_member(*message, "usage") : nullptr;
  if (usage == nullptr || !usage->is_object()) {
    return std::nullopt;
  }
  // Records that share a message id fold into one entry in import_file. The record's requestId and
  // uuid are fallbacks; without any id there is no key to store under, so the record is dropped.
  const std::string* id = non_empty(*message, "id");
  if (id == nullptr) id = non_empty(r, "requestId");
  if (id == nullptr) id = non_empty(r, "uuid");
  if (id == nullptr) {
    return std::nullopt;
  }
  const std::string* ts = json::find_string(r, "timestamp");
  const auto ms = ts != nullptr ? parse_timestamp_ms(*ts) : std::nullopt;
  if (!ms) {
    return std::nullopt;
  }
  QoderEntry e;
  e.usage.input_tokens = count(*usage, "input_tokens");
  e.usage.output_tokens = count(*usage, "output_tokens");
  e.usage.cache_read_tokens = count(*usage, "cache_read_input_tokens");
  e.usage.cache_creation_tokens = count(*usage, "cache_creation_input_tokens");
  if (const json::Value* cc = json::find_member(*usage, "cache_creation");
      cc != nullptr && cc->is_object()) {
    e.usage.cache_creation_1h_tokens = count(*cc, "ephemeral_1h_input_tokens");
  }
  // The one-hour count is not part of this test, so a record that carries nothing else is dropped
  // as well.
  if (e.usage.input_tokens == 0 && e.usage.output_tokens == 0 && e.usage.cache_read_tokens == 0 &&
      e.usage.cache_creation_tokens == 0) {
    return std::nullopt;
  }
  const std::string* model = json::find_string(*message, "model");
  e.model = model != nullptr ? *model : "unknown";
  if (const std::string* custom = non_empty(r, "customProviderId")) {
    e.priced = true;
    e.provider_id = *custom;
    // With the custom provider "abc", the model "abc/m1" becomes "m1", the text used for the price
    // lookup; "abcd/m1" stays whole because the slash belongs to the prefix.
    if (e.model.starts_with(*custom + "/")) {
      e.model = e.model.substr(custom->size() + 1);
    }
    e.semantics = is_anthropic_provider(providers, *custom) ? 2 : 1;
  } else {
    e.provider_id = std::string(ed.default_provider_id);
  }
  if (const std::string* sid = json::find_string(r, "sessionId")) {
    e.session_id = *sid;
  } else {
    const std::string stem = file.stem().native();
    e.session_id = core::is_valid_utf8(stem) ? stem : "unknown";
  }
  // The label keeps the editions apart: the id "m7" becomes "qoder:m7" in one and "qoder-cn:m7" in
  // the other.
  e.request_id = fmt::format("{}:{}", ed.label, *id);
  e.created_at = millis_to_secs(*ms);
  return e;
}

// Subtraction that stops at 0; plain unsigned arithmetic would turn 5 - 8 into a count above four
// billion.
std::uint32_t sub_floor(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Stores one file's entries all together: an early return skips the commit for the rows and the
// cursor alike. The entries are changed in place, and `part` counts each as imported or skipped.
Status write_file(const database::Database& db, const QoderEdition& ed, const std::string& key,
                  const LogFileStat& st, std::int64_t consumed,
                  std::map<std::string, QoderEntry>& entries, SessionSyncResult& part) {
  auto guard = TRY(db.lock_conn());
  database::Connection& conn = *guard;
  auto tx = TRY(database::Transaction::begin(conn));
  auto lookup = TRY(conn.prepare_cached(kStoredUsageRowSql));
  for (auto& [id, e] : entries) {
    auto& u = e.usage;
    // An input of 1000 with 700 cache-read and 200 cache-creation tokens becomes 100. The stored
    // row is converted likewise below, so the comparison sees both sides in the same terms.
    if (e.semantics == 1) {
      u.input_tokens = sub_floor(sub_floor(u.input_tokens, u.cache_read_tokens),
                                 u.cache_creation_tokens);
    }
    core::Decimal multiplier = core::Decimal::from_i64(1);
    // When the claim returns false, the stored row decides. If there is no such row either, the
    // entry is skipped rather than inserted anew.
    if (!TRY(claim_usage_receipt(conn, ed.data_source, e.request_id))) {
      auto stored = TRY(load_stored_usage_row(*lookup, e.request_id, "qoder"));
      if (!stored) {
        ++part.skipped;
        continue;
      }
      StoredUsageRow s = std::move(*stored);
      // A text that does not parse leaves the multiplier at 1. The stored value matters because
      // the update below replaces the costs but leaves cost_multiplier as it is.
      if (auto m = core::Decimal::parse(s.cost_multiplier)) {
        multiplier = *m;
      }
      if (s.input_token_semantics == 1) {
        s.input_tokens = sub_floor(sub_floor(s.input_tokens, s.cache_read_tokens),
                                   s.cache_creation_tokens);
      }
      // The entry is skipped only if no count would rise and model, provider and semantics already
      // agree. A row stored with semantics 1 is therefore rewritten even when its counts match,
      // which brings it to 2.
      if (s.input_tokens >= u.input_tokens && s.output_tokens >= u.output_tokens &&
          s.cache_read_tokens >= u.cache_read_tokens &&
          s.cache_creation_tokens >= u.cache_creation_tokens && s.model == e.model &&
          s.provider_id == e.provider_id && s.input_token_semantics == 2) {
        ++part.skipped;
        continue;
      }
      // Each count takes the larger side on its own: a stored output of 50 against 80 gives 80,
      // while a stored input of 100 against 90 stays 100.
      u.input_tokens = std::max(u.input_tokens, s.input_tokens);
      u.output_tokens = std::max(u.output_tokens, s.output_tokens);
      u.cache_read_tokens = std::max(u.cache_read_tokens, s.cache_read_tokens);
      u.cache_creation_tokens = std::max(u.cache_creation_tokens, s.cache_creation_tokens);
    }
    UsageCost cost;
    if (e.priced) {
      cost = cost_breakdown("qoder", u, database::find_model_pricing(conn, e.model), multiplier);
    }
    const SqlValue params[] = {e.request_id, e.provider_id, "qoder", e.model,
                               u.input_tokens, u.output_tokens, u.cache_read_tokens,
                               u.cache_creation_tokens, cost.input, cost.output, cost.cache_read,
                               cost.cache_creation, cost.total, e.session_id, ed.data_source,
                               e.created_at, 2};
    // Parameters go by position: ?4 fills both model columns, ?15 both provider_type and
    // data_source. For a known request id, created_at, session_id, data_source and cost_multiplier
    // keep their first values.
    auto done = conn.execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens,\n"
        "input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
        "total_cost_usd, latency_ms, status_code, session_id, provider_type, is_streaming, "
        "cost_multiplier, created_at, data_source, input_token_semantics)\n"
        "VALUES (?1,?2,?3,?4,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,0,200,?14,?15,1,'1',?16,?15,?17)\n"
        "ON CONFLICT(request_id) DO UPDATE SET model=excluded.model,request_model=excluded."
        "request_model,provider_id=excluded.provider_id,input_token_semantics=excluded.input_"
        "token_semantics,input_tokens=excluded.input_tokens,output_tokens=excluded.output_tokens,"
        "cache_read_tokens=excluded.cache_read_tokens,cache_creation_tokens=excluded.cache_"
        "creation_tokens,\n"
        "input_cost_usd=excluded.input_cost_usd,output_cost_usd=excluded.output_cost_usd,cache_"
        "read_cost_usd=excluded.cache_read_cost_usd,cache_creation_cost_usd=excluded.cache_"
        "creation_cost_usd,total_cost_usd=excluded.total_cost_usd",
        std::span<const SqlValue>(params));
    if (!done) {
      return fail(AppError::database(done.error().text));
    }
    ++part.imported;
  }
  // Sharing the transaction with the rows keeps the cursor from marking a file as read whose rows
  // were not stored.
  TRY_VOID(save_line_cursor(conn, key, st.mtime_ns, consumed));
  TRY_VOID(tx.commit());
  return {};
}

Status import_file(const database::Database& db, const CursorSnapshot& snapshot,
                   const QoderEdition& ed, const json::Value& providers, const fs::path& path,
                   const LogFileStat& st, SessionSyncResult& total) {
  const std::string key = fmt::format("{}:v3:{}", ed.label, core::utf8_lossy(path.native()));
  // Both the modification time and the offset must match. The offset saved is where the reader
  // stopped, so a file whose reading ended short of its size is read again next time.
  if (auto it = snapshot.find(key); it != snapshot.end() &&
                                    it->second.last_modified == st.mtime_ns &&
                                    it->second.last_line_offset == st.size) {
    return {};
  }
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    return fail(AppError::io(path.string(), opened.error()));
  }
  // Opening can succeed without yielding a file; nothing is counted then and no cursor is saved.
  if (!*opened) {
    return {};
  }
  SessionSyncResult part;
  part.files_scanned = 1;
  std::map<std::string, QoderEntry> entries;
  LogLineReader reader(**opened, 0);
  TRY_VOID(for_each_object_line(reader, path, [&](const json::Value& record) {
    auto e = record_entry(ed, providers, record, path);
    if (!e) {
      return;
    }
    // The first record of a request settles its model, provider, session and time; later ones can
    // only raise counts. Outputs of 5, 40 and 12 leave 40.
    auto [it, added] = entries.try_emplace(e->request_id, *e);
    if (!added) {
      auto& s = it->second.usage;
      s.input_tokens = std::max(s.input_tokens, e->usage.input_tokens);
      s.output_tokens = std::max(s.output_tokens, e->usage.output_tokens);
      s.cache_read_tokens = std::max(s.cache_read_tokens, e->usage.cache_read_tokens);
      s.cache_creation_tokens = std::max(s.cache_creation_tokens, e->usage.cache_creation_tokens);
      s.cache_creation_1h_tokens =
          std::max(s.cache_creation_1h_tokens, e->usage.cache_creation_1h_tokens);
    }
  }));
  TRY_VOID(write_file(db, ed, key, st, static_cast<std::int64_t>(reader.position()), entries, part));
  // Merged only after write_file has committed, so a failed file adds nothing to the counts.
  total.merge(part);
  return {};
}

}  // namespace

// The walk starts at depth 0; folders at depth 4 are still listed, those at 5 return at once. A
// listing error ends that folder's loop quietly and keeps what was found before it.
void collect_qoder_jsonl_files(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  if (depth > 4) {
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    // symlink_status describes the link itself, not its target; with plain status a link would
    // pass as the file or folder it points to.
    const auto status = it->symlink_status(se);
    if (se || fs::is_symlink(status)) {
      continue;
    }
    if (fs::is_directory(status)) {
      collect_qoder_jsonl_files(it->path(), depth + 1, out);
    } else if (fs::is_regular_file(status) && it->path().extension() == ".jsonl") {
      out.push_back(it->path());
    }
  }
}

SessionSyncResult sync_qoder_editions(const database::Database& db, const CursorSnapshot& snapshot,
                                      const std::vector<QoderEdition>& editions) {
  SessionSyncResult total;
  for (const QoderEdition& ed : editions) {
    std::error_code ec;
    if (!fs::is_directory(ed.projects_dir, ec)) {
      continue;
    }
    // Asked for only once the projects folder is known to exist. A failure here costs this edition
    // alone; the loop goes on to the next.
    auto providers = ed.providers();
    if (!providers) {
      total.errors.push_back(fmt::format("{}: {}", ed.label, providers.error().display()));
      continue;
    }
    std::vector<fs::path> files;
    collect_qoder_jsonl_files(ed.projects_dir, 0, files);
    SessionSyncResult edition;
    bool ended = false;
    for (const fs::path& f : files) {
      auto st = stat_log_file(f);
      if (!st) {
        total.errors.push_back(
            fmt::format("{}: {}", ed.label, AppError::io(f.string(), st.error()).display()));
        ended = true;
        break;
      }
      // A failed file is noted and the next one still gets its turn; files committed before it
      // keep their rows, since each has its own transaction.
      if (auto done = import_file(db, snapshot, ed, *providers, f, *st, edition); !done) {
        edition.errors.push_back(fmt::format("{}: {}", ed.label, done.error().display()));
      }
    }
    if (!ended) {
      total.merge(edition);
    }
  }
  return total;
}

Result<SessionSyncResult> sync_qoder_session_usage(const database::Database& db,
                                                   const CursorSnapshot& snapshot) {
  std::vector<QoderEdition> editions;
  for (bool cn : {false, true}) {
    // `cn` is captured by value because the function is called after this loop has ended.
    editions.push_back(QoderEdition{
        .label = cn ? "qoder-cn" : "qoder",
        .data_source = cn ? "qoder_cn_session" : "qoder_session",
        .default_provider_id = cn ? "_qoder_cn_session" : "_qoder_session",
        .projects_dir = tools::qoder::qoder_config_dir(cn) / "projects",
        .providers = [cn] { return tools::qoder::qoder_settings_providers(cn); },
    });
  }
  return sync_qoder_editions(db, snapshot, editions);
}

}  // namespace tallowby::services::usage::session_import
