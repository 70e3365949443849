#include "tools/codex/history/restore.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "database/schema_utils.hpp"
#include "database/sqlite.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/history/backup.hpp"
#include "tools/codex/history/buckets.hpp"
#include "tools/codex/history/rollout.hpp"
#include "tools/codex/history/state_db.hpp"

namespace tallowby::tools::codex::history {

namespace fs = std::filesystem;

namespace {

UnifiedHistoryRestoreResult skipped(std::string_view reason) {
  UnifiedHistoryRestoreResult r;
  r.skipped_reason = std::string(reason);
  return r;
}

// The matching unify runs below `root`.
std::vector<Path> matching_backups(const Path& root, std::string_view key) {
  std::vector<Path> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    std::error_code e2;
    if (it->is_directory(e2) && backup_matches_config_dir(it->path(), key)) {
      out.push_back(it->path());
    }
  }
  return out;
}

void collect_sqlite_files(const Path& dir, std::vector<Path>& out, int depth) {
  std::error_code ec;
  if (depth > 4) {
    return;
  }
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) {
      collect_sqlite_files(it->path(), out, depth + 1);
    } else if (it->path().extension() == ".sqlite") {
      out.push_back(it->path());
    }
  }
}

// "openai" conversation ids of the backed-up rollouts.
void read_rollout_ledger(const Path& run, IdSet& ids) {
  std::vector<Path> files;
  collect_rollout_files(run / "jsonl", files, 0, kBackupJsonlMaxDepth);
  for (const Path& f : files) {
    auto text = read_rollout_text(f);
    if (!text) {
      TLOG_DEBUG(kHistoryLogTarget, "Failed to read unify backup file {}: {}", f.string(),
                 text.error().message());
      continue;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (line.find("\"session_meta\"") == std::string_view::npos ||
          line.find("\"model_provider\"") == std::string_view::npos) {
        continue;
      }
      auto doc = json::parse(line);
      if (!doc || !doc->is_object() || doc->value("type", json::Value()) != "session_meta") {
        continue;
      }
      auto p = doc->find("payload");
      if (p == doc->end() || !p->is_object()) {
        continue;
      }
      auto mp = p->find("model_provider");
      auto id = p->find("id");
      if (mp != p->end() && *mp == kOpenAiBucket && id != p->end() && id->is_string()) {
        ids.insert(id->get<std::string>());
      }
    }
  }
}

// "openai" thread ids of the backed-up state databases.
void read_state_ledger(const Path& run, IdSet& ids) {
  std::vector<Path> files;
  collect_sqlite_files(run / "state", files, 0);
  for (const Path& f : files) {
    auto conn = database::Connection::open(f, {.read_only = true});
    if (!conn) {
      TLOG_DEBUG(kHistoryLogTarget, "Failed to open unify backup state DB {}: {}", f.string(),
                 conn.error().display());
      continue;
    }
    auto has_table = database::table_exists(*conn, "threads");
    auto has_col = database::column_exists(*conn, "threads", "model_provider");
    if (!has_table || !*has_table || !has_col || !*has_col) {
      continue;
    }
    auto rows = conn->query_map("SELECT id FROM threads WHERE model_provider = ?1",
                                {std::string(kOpenAiBucket)},
                                [](const database::Row& r) { return r.get_text(0); });
    if (rows) {
      ids.insert(rows->begin(), rows->end());
    }
  }
}

Result<std::uint64_t> restore_state_rows(const Path& codex_dir, const Path& home,
                                         std::string_view text, const IdSet& thread_ids,
                                         BackupDir& backup) {
  std::uint64_t total = 0;
  const auto chunks = chunk_ids(thread_ids);
  for (const Path& candidate : codex_state_db_candidates(codex_dir, text, home)) {
    if (thread_ids.empty()) {
      continue;
    }
    auto conn = TRY(open_threads_db_for_rewrite(candidate));
    if (!conn) {
      continue;
    }
    std::int64_t pending = 0;
    for (const auto& chunk : chunks) {
      std::vector<database::SqlValue> params{database::SqlValue(kCustomBucket)};
      params.insert(params.end(), chunk.begin(), chunk.end());
      auto n = count_rows(
          *conn,
          fmt::format("SELECT COUNT(*) FROM threads WHERE model_provider = ? AND id IN ({})",
                      placeholders(chunk.size())),
          params);
      if (!n) {
        return fail(state_db_error("统计 Codex state DB 待还原行失败", n.error()));
      }
      pending += *n;
    }
    if (pending == 0) {
      continue;
    }
    TRY_VOID(backup.copy_state_db(candidate, codex_dir, *conn));
    auto tx = database::Transaction::begin(*conn, database::Transaction::Behavior::Deferred);
    if (!tx) {
      return fail(state_db_error("开启 Codex state DB 还原事务失败", tx.error()));
    }
    std::uint64_t changed = 0;
    for (const auto& chunk : chunks) {
      std::vector<database::SqlValue> params{database::SqlValue(kOpenAiBucket),
                                             database::SqlValue(kCustomBucket)};
      params.insert(params.end(), chunk.begin(), chunk.end());
      auto n = conn->execute(
          fmt::format(
              "UPDATE threads SET model_provider = ? WHERE model_provider = ? AND id IN ({})",
              placeholders(chunk.size())),
          std::span<const database::SqlValue>(params));
      if (!n) {
        (void)tx->rollback();
        return fail(state_db_error("还原 Codex state DB provider 失败", n.error()));
      }
      changed += static_cast<std::uint64_t>(*n);
    }
    if (auto st = tx->commit(); !st) {
      return fail(state_db_error("提交 Codex state DB 还原事务失败", st.error()));
    }
    total += changed;
  }
  return total;
}

}  // namespace

json::Value to_json(const UnifiedHistoryRestoreResult& r) {
  json::Value v = json::Value::object();
  v["restoredJsonlFiles"] = r.restored_jsonl_files;
  v["restoredStateRows"] = r.restored_state_rows;
  if (r.skipped_reason) {
    v["skippedReason"] = *r.skipped_reason;
  }
  return v;
}

bool codex_unify_history_backup_exists(const HistoryEnv& env) {
  return !matching_backups(env.app_dir / "backups" / kUnifyMigrationId,
                           codex_folder_key(env.codex_dir))
              .empty();
}

Result<UnifiedHistoryRestoreResult> restore_codex_official_history_unify(const HistoryEnv& env) {
  std::lock_guard lock(codex_history_mutex());
  if (settings::unify_codex_session_history_enabled()) {
    return skipped("unify_toggle_on");
  }
  std::string text = read_codex_config_text(env.codex_dir).value_or(std::string());
  BackupDir backup(env.app_dir, kUnifyRestoreId);
  return restore_history_from_unify_backups(
      env.codex_dir, env.home, env.app_dir / "backups" / kUnifyMigrationId, backup, text);
}

Result<UnifiedHistoryRestoreResult> restore_history_from_unify_backups(
    const Path& codex_dir, const Path& home, const Path& unify_root, BackupDir& restore_backup,
    std::string_view config_text) {
  IdSet conversation_ids;
  IdSet thread_ids;
  for (const Path& run : matching_backups(unify_root, codex_folder_key(codex_dir))) {
    read_rollout_ledger(run, conversation_ids);
    read_state_ledger(run, thread_ids);
  }
  if (conversation_ids.empty() && thread_ids.empty()) {
    return skipped("no_backup_ledger");
  }
  PayloadMatch match = [&](const json::Value& payload) {
    auto id = payload.find("id");
    return payload.at("model_provider") == kCustomBucket && id != payload.end() &&
           id->is_string() && conversation_ids.contains(id->get<std::string>());
  };
  UnifiedHistoryRestoreResult r;
  RolloutPass pass = TRY(rewrite_rollout_files(codex_dir, match, kOpenAiBucket, restore_backup));
  r.restored_jsonl_files = pass.rewritten;
  r.files_in_use = pass.skipped;
  for (const Path& f : pass.skipped_files) {
    TLOG_WARN(kHistoryLogTarget,
              "Codex session file in use, not restored; run the restore again later: {}",
              f.string());
  }
  r.restored_state_rows =
      TRY(restore_state_rows(codex_dir, home, config_text, thread_ids, restore_backup));
  if (r.restored_jsonl_files == 0 && r.restored_state_rows == 0) {
    UnifiedHistoryRestoreResult none = skipped("nothing_to_restore");
    none.files_in_use = r.files_in_use;
    return none;
  }
  return r;
}

}  // namespace tallowby::tools::codex::history
