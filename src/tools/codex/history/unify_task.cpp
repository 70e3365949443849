#include "tools/codex/history/unify_task.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "models/app_type.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::tools::codex::history {

namespace {
constexpr std::string_view kTarget = "tallowby_lib::commands::settings";
}

json::Value CodexUnifyMigrationFinished::to_json() const {
  json::Value v = json::Value::object();
  v["migratedStateRows"] = migrated_state_rows;
  v["migratedJsonlFiles"] = migrated_jsonl_files;
  v["error"] = error ? json::Value(*error) : json::Value(nullptr);
  return v;
}

HistoryEnv current_history_env() {
  const Path home = core::get_home_dir();
  return HistoryEnv{.home = home,
                    .app_dir = settings::app_config_dir(),
                    .codex_dir = codex_config_dir(
                        home, settings::config_dir_override(models::AppType::Codex))};
}

void run_unify_migration_task(const HistoryEnv& env, const HistoryEventSink& emit) {
  auto outcome = run_codex_official_history_unify(env);
  CodexUnifyMigrationFinished finished;
  if (!outcome) {
    const std::string why = outcome.error().display();
    TLOG_WARN(kTarget, "✗ Codex official history unify migration failed: {}", why);
    finished.error = why;
  } else if (outcome->status) {
    TLOG_DEBUG(kTarget, "○ Codex official history unify migration skipped: {}", *outcome->status);
    return;
  } else {
    TLOG_INFO(kTarget,
              "✓ Codex official history unify migration completed: jsonl_files={}, state_rows={}",
              outcome->jsonl_files, outcome->state_rows);
    finished.migrated_jsonl_files = outcome->jsonl_files;
    finished.migrated_state_rows = outcome->state_rows;
  }
  if (!emit) {
    TLOG_WARN(kTarget, "发送 Codex 统一迁移完成事件失败: {}", "no window to send it to");
    return;
  }
  if (auto st = emit(kUnifyFinishedEvent, finished.to_json()); !st) {
    TLOG_WARN(kTarget, "发送 Codex 统一迁移完成事件失败: {}", st.error().display());
  }
}

Result<UnifiedHistoryRestoreResult> restore_unified_history_logged(const HistoryEnv& env) {
  auto restored = TRY(restore_codex_official_history_unify(env));
  if (restored.skipped_reason) {
    TLOG_DEBUG(kTarget, "○ Codex official history restore skipped: {}", *restored.skipped_reason);
  } else {
    TLOG_INFO(kTarget,
              "✓ Codex official history restored from backups: jsonl_files={}, state_rows={}",
              restored.restored_jsonl_files, restored.restored_state_rows);
  }
  return restored;
}

}  // namespace tallowby::tools::codex::history
