/*
 * Brings Antigravity usage into the database source by source, passing over those that still match
 * their stored cursor. For the rest, the transcript lines are read first, and scan_native_steps
 * then adds the steps they lack. File stamp and fingerprint are taken before any reading and are
 * what the cursor stores, so a write during the run makes the next run look again. Trouble with
 * the native database costs only its steps and the cursor; the transcript lines still reach
 * import_agy_session. A failing source is noted in the result and the loop goes on.
 */
#include "services/usage/session_import/agy/importer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <set>
#include <unordered_set>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "live/engine.hpp"
#include "mode/live_state.hpp"
#include "services/session_usage_filters.hpp"
#include "services/usage/session_import/agy/native_models.hpp"
#include "services/usage/session_import/codex/files.hpp"
#include "services/usage/session_import/tool_db.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/sessions.hpp"

namespace tallowby::services::usage::session_import::agy {

namespace {

namespace fs = std::filesystem;
using database::Connection;
constexpr std::string_view kT = kAgyLogTarget;

struct FileStamp {
  std::int64_t modified_ns = 0;
  std::int64_t size = 0;
};

// Nothing when stat fails; errno is copied into error at once, before another call can change it,
// and error is left alone on success.
std::optional<FileStamp> stamp_of(const Path& p, std::error_code* error = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (error != nullptr) {
      *error = std::error_code(errno, std::generic_category());
    }
    return std::nullopt;
  }
  return FileStamp{codex::unix_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                   static_cast<std::int64_t>(st.st_size)};
}

bool is_missing_schema_error(const AppError& e) {
  const std::string text = e.display();
  return text.find("no such table") != std::string::npos ||
         text.find("no such column") != std::string::npos;
}

// Step numbers the transcript already covers, so that the native scan leaves them out. A line
// counts even when it carries no usage; a missing, non-integer or negative step_index adds
// nothing.
std::set<std::uint64_t> collect_step_indices(const std::vector<json::Value>& lines) {
  std::set<std::uint64_t> out;
  for (const json::Value& l : lines) {
    const json::Value* idx = l.is_object() ? json::find_member(l, "step_index") : nullptr;
    if (auto v = json_signed_integer(idx); v && *v >= 0) {
      out.insert(static_cast<std::uint64_t>(*v));
    }
  }
  return out;
}

// The usable rows of the native `steps` table; an error text ends the scan.
std::variant<std::vector<NativeStepRecord>, std::string> scan_native_steps(
    const Path& db_path, const std::string& session_id, const std::set<std::uint64_t>& have) {
  auto opened = tools::antigravity::open_agy_db(db_path);
  if (!opened) {
    return std::string("cannot open native conversation database");
  }
  Connection& conn = *opened;
  std::vector<NativeStepRecord> out;
  const auto own_uuid = codex::canonical_uuid(session_id);
  auto run = [&]() -> Status {
    TRY_VOID(conn.execute_batch("BEGIN DEFERRED"));
    auto steps = conn.prepare("SELECT idx, metadata FROM steps WHERE step_type=15 AND status=3");
    if (!steps) {
      // A database without this table or these columns gives an empty list, not an error, so the
      // caller may still store the cursor.
      if (is_missing_schema_error(steps.error())) {
        return {};
      }
      return fail(std::move(steps.error()));
    }
    std::optional<database::Statement> gen;
    bool gen_missing = false;
    for (;;) {
      if (!TRY(steps->step())) {
        return {};
      }
      const database::Row r = steps->row();
      const std::int64_t idx = TRY(r.get_i64(0));
      // The transcript wins: a step it lists is not taken from the database, which keeps one step
      // from being counted twice.
      if (idx >= 0 && have.contains(static_cast<std::uint64_t>(idx))) {
        continue;
      }
      if (r.is_null(1)) {
        continue;
      }
      const auto blob = TRY(r.get_blob(1));
      auto meta = decode_usage_step_metadata(
          std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
      // A blob that does not decode costs just this row; the scan goes on with the next.
      if (!meta || !meta->created || !meta->usage) {
        continue;
      }
      const auto created = duration_ms(*meta->created);
      if (!created || *created <= 0) {
        continue;
      }
      const StepUsage& u = *meta->usage;
      NativeStepRecord rec;
      rec.step_index = idx;
      rec.created_ms = *created;
      // Thinking tokens are added only to the response count, while the billed count is used
      // alone: response 120 and thinking 30 give 150, but with no response count a billed 140
      // stays 140. Widening to 64 bits first keeps the sum from wrapping.
      rec.output = u.response_output ? std::uint64_t{*u.response_output} + u.thinking
                                     : std::uint64_t{u.billed_output};
      rec.input = u.input;
      rec.cache_read = u.cache_read;
      rec.cache_write = u.cache_write;
      if (rec.input == 0 && rec.output == 0 && rec.cache_read == 0 && rec.cache_write == 0) {
        continue;
      }
      if (meta->generation) {
        // A source id that canonical_uuid does not accept cannot show a foreign step, so such a
        // step is kept. When the session's own id is no UUID, a valid source id counts as foreign
        // and drops the step.
        if (auto src = codex::canonical_uuid(meta->generation->source_session);
            src && (!own_uuid || *own_uuid != *src)) {
          continue;  // a step of another conversation
        }
        // Prepared at the first step that needs it and then reused; gen_missing stops further
        // tries once the table proved absent, and the steps then go out without model and timing.
        if (!gen && !gen_missing) {
          auto prepared = conn.prepare("SELECT data FROM gen_metadata WHERE idx=?1");
          if (prepared) {
            gen = std::move(*prepared);
          } else if (is_missing_schema_error(prepared.error())) {
            gen_missing = true;
          } else {
            return fail(std::move(prepared.error()));
          }
        }
        if (gen) {
          // SQLite requires a stepped statement to be reset before it is bound again.
          gen->reset();
          TRY_VOID(gen->bind_all({meta->generation->index}));
          if (TRY(gen->step())) {
            const auto data =
                gen->row().is_null(0) ? database::SqlValue::Blob{} : TRY(gen->row().get_blob(0));
            const NativeModelInfo info = decode_agy_native_model(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            rec.has_timing = info.has_timing;
            rec.latency_ms = info.latency_ms;
            rec.first_token_ms = info.first_token_ms;
            rec.model = info.model;
          }
        }
      }
      out.push_back(std::move(rec));
    }
  };
  auto st = run();
  (void)conn.execute_batch("ROLLBACK");  // the read transaction only gave one snapshot
  if (!st) {
    return st.error().display();
  }
  return out;
}

}  // namespace

NativeDbPath agy_native_db_path(const Path& source) {
  if (source.extension() == ".db") {
    return source;
  }
  // For example root/brain/s1/a/b/t.jsonl gives logs root/brain/s1/a/b, session root/brain/s1 and,
  // further down, the candidate root/conversations/s1.db.
  const Path logs = source.parent_path();
  const Path generated = logs.parent_path();
  const Path session = generated.parent_path();
  if (logs.empty() || generated.empty() || session.empty() || logs == source ||
      generated == logs || session == generated) {
    return std::string("Missing transcript session directory");
  }
  const Path brain = session.parent_path();
  if (brain.empty() || brain == session || brain.filename() != "brain" || !brain.has_parent_path() ||
      brain.parent_path() == brain) {
    return std::string("Missing Antigravity root");
  }
  const Path root = brain.parent_path();
  const std::string id = session.filename().string();
  if (id.empty()) {
    return std::string("Missing session id");
  }
  Path candidate = root / "conversations" / id;
  // Appended as text, because replace_extension would cut an id with a dot: a.b must become
  // a.b.db.
  candidate += ".db";
  std::error_code ec;
  // No database is a normal answer, not an error: the source is then imported from its transcript
  // alone.
  if (!fs::exists(candidate, ec)) {
    return std::monostate{};
  }
  const Path canon_root = fs::canonical(root, ec);
  if (ec) {
    return ec.message();
  }
  const Path canon = fs::canonical(candidate, ec);
  if (ec) {
    return ec.message();
  }
  // Both paths have their links resolved, so a candidate that leads out of the root shows as a
  // path starting with two dots.
  auto rel = canon.lexically_relative(canon_root);
  if (rel.empty() || *rel.begin() == "..") {
    return std::string("Conversation database is outside the Antigravity root");
  }
  return canon;
}

std::string agy_native_fingerprint(const Path& source) {
  const NativeDbPath where = agy_native_db_path(source);
  const auto* db = std::get_if<Path>(&where);
  // A path error also gives "none"; when a database turns up later the text changes and the source
  // is read again.
  if (db == nullptr) {
    return "none";
  }
  // In WAL mode new commits go to the side file and may leave the main file untouched until a
  // checkpoint, so both are stamped. A missing side file counts as 0:0, as in 170:4096:0:0.
  Path wal = *db;
  wal += "-wal";
  const FileStamp a = stamp_of(*db).value_or(FileStamp{});
  const FileStamp b = stamp_of(wal).value_or(FileStamp{});
  return fmt::format("{}:{}:{}:{}", a.modified_ns, a.size, b.modified_ns, b.size);
}

SessionSyncResult sync_agy_sources(const database::Database& db, const CursorSnapshot& snapshot,
                                   const std::vector<AgySource>& transcripts,
                                   const std::vector<AgySource>& databases,
                                   const AgyStackRoutes& routes) {
  SessionSyncResult result;
  std::vector<AgySource> sources;
  std::unordered_set<std::string> ids;
  for (const AgySource& s : transcripts) {
    sources.push_back(s);
    ids.insert(s.first);
  }
  for (const AgySource& s : databases) {
    // A database is added only if no transcript and no earlier database has its session id; the
    // transcripts themselves are all kept.
    if (ids.insert(s.first).second) {
      sources.push_back(s);
    }
  }
  for (const auto& [session_id, path] : sources) {
    result.files_scanned += 1;
    const std::string key = "agy:" + path.string();
    const auto cursor = snapshot.find(key);
    std::error_code ec;
    const auto stamp = stamp_of(path, &ec);
    if (!stamp) {
      result.errors.push_back(fmt::format("Cannot read Antigravity transcript: {}", ec.message()));
      continue;
    }
    const std::string fingerprint = agy_native_fingerprint(path);
    // The prefix is part of the comparison: changing it makes the stored states differ, so the
    // sources are read anew.
    const std::string parser_state = "v5:" + fingerprint;
    if (cursor != snapshot.end() && cursor->second.last_modified == stamp->modified_ns &&
        cursor->second.last_byte_offset == stamp->size &&
        cursor->second.parser_state == parser_state) {
      continue;
    }
    const bool db_only = path.extension() == ".db";
    std::vector<json::Value> lines;
    if (!db_only) {
      auto read = tools::antigravity::read_agy_transcript_lines(path);
      if (!read) {
        result.errors.push_back(read.error().display());
        continue;
      }
      lines = std::move(*read);
    }
    const std::set<std::uint64_t> have = collect_step_indices(lines);
    std::vector<NativeStepRecord> native;
    std::optional<AgyCursorUpdate> update =
        AgyCursorUpdate{key, parser_state, stamp->modified_ns, stamp->size};
    // Leaves the source for a later run: without update no cursor is written, and the clear drops
    // native steps while the transcript lines stay.
    auto put_aside = [&](const std::string& why) {
      TLOG_DEBUG(kT, "Antigravity {}: cannot recover native usage: {}", session_id, why);
      result.deferred_files += 1;
      native.clear();
      update.reset();
    };
    const NativeDbPath where = agy_native_db_path(path);
    if (const auto* err = std::get_if<std::string>(&where)) {
      put_aside(*err);
    } else if (const auto* native_db = std::get_if<Path>(&where)) {
      auto scanned = scan_native_steps(*native_db, session_id, have);
      if (auto* err = std::get_if<std::string>(&scanned)) {
        put_aside(*err);
      } else if (agy_native_fingerprint(path) != fingerprint) {
        // Written while it was read: neither its steps nor the cursor are trusted.
        result.deferred_files += 1;
        // native is still empty here, as only the branch below fills it.
        update.reset();
      } else {
        native = std::move(std::get<std::vector<NativeStepRecord>>(scanned));
      }
    }
    auto imported = import_agy_session(db, session_id, lines,
                                       db_only ? std::nullopt : std::optional<Path>(path), native,
                                       update, routes);
    if (imported) {
      result.imported += imported->imported;
      result.skipped += imported->skipped;
    } else {
      result.errors.push_back(fmt::format("Antigravity {}: {}", session_id, imported.error().display()));
    }
  }
  return result;
}

Result<SessionSyncResult> sync_agy_session_usage(const database::Database& db,
                                                 const CursorSnapshot& snapshot) {
  const tools::antigravity::AgyStoreInputs in{
      core::fs::get_home_dir(),
      tools::antigravity::normalize_agy_config_dir_override(
          settings::config_dir_override(models::AppType::Agy)),
      settings::app_config_dir()};
  // Routes stay empty when there is no stack state, and the rows then keep the default provider
  // id.
  AgyStackRoutes routes;
  if (auto stack = mode::read_app_stack_state(live::home_app_dir(), "agy")) {
    routes = stack->keys;
  }
  return sync_agy_sources(db, snapshot, tools::antigravity::agy_all_transcripts(in),
                          tools::antigravity::agy_all_conversation_dbs(in), routes);
}

}  // namespace tallowby::services::usage::session_import::agy
