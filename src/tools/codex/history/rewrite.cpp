#include "tools/codex/history/rewrite.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "database/backup_support.hpp"
#include "database/schema_utils.hpp"
#include "database/sqlite.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/history/backup.hpp"
#include "tools/codex/history/rollout.hpp"
#include "tools/codex/history/state_db.hpp"

namespace tallowby::tools::codex::history {

namespace fs = std::filesystem;

std::optional<std::string> rewrite_session_meta_lines(std::string_view text,
                                                      const PayloadMatch& match,
                                                      std::string_view bucket) {
  if (text.find("\"session_meta\"") == std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() + 64);
  bool changed = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    bool has_nl = nl != std::string_view::npos;
    std::string_view line = text.substr(pos, (has_nl ? nl : text.size()) - pos);
    pos = has_nl ? nl + 1 : text.size();
    bool replaced = false;
    if (line.find("\"session_meta\"") != std::string_view::npos &&
        line.find("\"model_provider\"") != std::string_view::npos) {
      if (auto doc = json::parse(line); doc && doc->is_object()) {
        auto type = doc->find("type");
        auto payload = doc->find("payload");
        if (type != doc->end() && type->is_string() && *type == "session_meta" &&
            payload != doc->end() && payload->is_object()) {
          auto mp = payload->find("model_provider");
          if (mp != payload->end() && mp->is_string() && match(*payload)) {
            *mp = std::string(bucket);
            out += json::dump_compact(*doc);
            replaced = true;
            changed = true;
          }
        }
      }
    }
    if (!replaced) {
      out += line;
    }
    if (has_nl) {
      out += '\n';
    }
  }
  if (!changed) {
    return std::nullopt;
  }
  return out;
}

namespace {

Result<FileSnapshot> snapshot_of(const Path& path) {
  std::error_code ec;
  FileSnapshot s;
  s.mtime = fs::last_write_time(path, ec);
  if (!ec) {
    s.size = fs::file_size(path, ec);
  }
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  return s;
}

}  // namespace

Status ensure_rollout_unchanged(const Path& path, const FileSnapshot& snapshot) {
  FileSnapshot now = TRY(snapshot_of(path));
  if (now.mtime != snapshot.mtime || now.size != snapshot.size) {
    return fail(AppError::message(
        fmt::format("Codex session file changed during migration: {}", path.string())));
  }
  return {};
}

Result<RolloutPass> rewrite_rollout_files(const Path& codex_dir, const PayloadMatch& match,
                                          std::string_view bucket, BackupDir& backup) {
  RolloutPass pass;
  BusyRollouts busy;
  for (const Path& file : collect_codex_rollouts(codex_dir)) {
    FileSnapshot snap = TRY(snapshot_of(file));
    auto text = read_rollout_text(file);
    if (!text) {
      return fail(AppError::io(file.string(), text.error()));
    }
    auto updated = rewrite_session_meta_lines(*text, match, bucket);
    if (!updated) {
      continue;
    }
    // Codex appends to the rollout of a running session; a line written after the rename
    // would go to the unlinked old file, so such a file waits for a later run.
    if (busy.busy(file, snap.mtime)) {
      TLOG_INFO(kHistoryLogTarget, "Codex session file in use, left for a later run: {}",
                file.string());
      ++pass.skipped;
      pass.skipped_files.push_back(file);
      continue;
    }
    TRY_VOID(ensure_rollout_unchanged(file, snap));
    TRY_VOID(backup.copy_rollout(file, codex_dir));
    TRY_VOID(ensure_rollout_unchanged(file, snap));
    TRY_VOID(write_rollout_text(file, *updated));
    ++pass.rewritten;
  }
  return pass;
}

Result<RolloutPass> migrate_rollout_files(const Path& codex_dir, const IdSet& sources,
                                          std::string_view target, BackupDir& backup) {
  PayloadMatch match = [&](const json::Value& payload) {
    return sources.contains(payload.at("model_provider").get<std::string>());
  };
  return rewrite_rollout_files(codex_dir, match, target, backup);
}

std::vector<std::vector<std::string>> chunk_ids(const IdSet& ids, std::size_t size) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& id : ids) {
    if (out.empty() || out.back().size() == size) {
      out.emplace_back();
    }
    out.back().push_back(id);
  }
  return out;
}

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += i == 0 ? "?" : ", ?";
  }
  return s;
}

Result<std::int64_t> count_rows(database::Connection& conn, const std::string& sql,
                                const std::vector<database::SqlValue>& params) {
  auto stmt = TRY(conn.prepare(sql));
  TRY_VOID(stmt.bind_all(std::span<const database::SqlValue>(params)));
  bool has = TRY(stmt.step());
  return has ? stmt.row().int64(0) : 0;
}

AppError state_db_error(std::string_view what, const AppError& e) {
  return database::db_error_with_prefix(fmt::format("{}: ", what), e);
}

Result<std::optional<database::Connection>> open_threads_db_for_rewrite(const Path& candidate) {
  std::error_code ec;
  if (!state_db_path_usable(candidate) || !fs::exists(candidate, ec)) {
    return std::optional<database::Connection>();
  }
  auto conn = database::Connection::open(candidate, {.create = false});
  if (!conn) {
    return fail(state_db_error("打开 Codex state DB 失败", conn.error()));
  }
  conn->set_busy_timeout(kMigrateBusyTimeoutMs);
  if (!TRY(database::table_exists(*conn, "threads")) ||
      !TRY(database::column_exists(*conn, "threads", "model_provider"))) {
    return std::optional<database::Connection>();
  }
  return std::optional<database::Connection>(std::move(*conn));
}

Result<std::uint64_t> migrate_state_db_threads(const Path& codex_dir, const Path& home,
                                               const IdSet& sources, std::string_view target,
                                               BackupDir& backup) {
  std::string text = read_codex_config_text(codex_dir).value_or(std::string());
  std::uint64_t total = 0;
  for (const Path& candidate : codex_state_db_candidates(codex_dir, text, home)) {
    if (sources.empty()) {
      continue;
    }
    auto conn = TRY(open_threads_db_for_rewrite(candidate));
    if (!conn) {
      continue;
    }
    std::vector<database::SqlValue> ids(sources.begin(), sources.end());
    std::string in = placeholders(ids.size());
    auto pending = count_rows(
        *conn, fmt::format("SELECT COUNT(*) FROM threads WHERE model_provider IN ({})", in), ids);
    if (!pending) {
      return fail(state_db_error("统计 Codex state DB 待迁移行失败", pending.error()));
    }
    if (*pending == 0) {
      continue;
    }
    TRY_VOID(backup.copy_state_db(candidate, codex_dir, *conn));
    auto tx = database::Transaction::begin(*conn, database::Transaction::Behavior::Deferred);
    if (!tx) {
      return fail(state_db_error("开启 Codex state DB 迁移事务失败", tx.error()));
    }
    std::vector<database::SqlValue> params{database::SqlValue(target)};
    params.insert(params.end(), ids.begin(), ids.end());
    auto changed = conn->execute(
        fmt::format("UPDATE threads SET model_provider = ? WHERE model_provider IN ({})", in),
        std::span<const database::SqlValue>(params));
    if (!changed) {
      (void)tx->rollback();
      return fail(state_db_error("迁移 Codex state DB provider 失败", changed.error()));
    }
    if (auto st = tx->commit(); !st) {
      return fail(state_db_error("提交 Codex state DB 迁移事务失败", st.error()));
    }
    total += static_cast<std::uint64_t>(*changed);
  }
  return total;
}

}  // namespace tallowby::tools::codex::history
