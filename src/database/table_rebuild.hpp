#pragma once
// Schema changes that cannot be made by adding a column: the two reshapes of `skills`, the move
// of the proxy configuration to one row per tool, the widening of the proxy_config tool list,
// the new key of usage_daily_rollups, a usage-script template rename inside provider metadata,
// the skill repository host columns and the move of the legacy failover queue into its flag.
// All run on the caller's locked connection inside the caller's savepoint; none opens its own.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

// Settings keys written by the skills rebuild to the third layout.
inline constexpr std::string_view kSkillsMigrationPendingKey = "skills_ssot_migration_pending";
inline constexpr std::string_view kSkillsMigrationSnapshotKey = "skills_ssot_migration_snapshot";

// First skills layout (key, installed, installed_at) to the second (directory, app_type, ...).
// Legacy keys that map to the same (directory, app_type) are merged: installed when any of them
// was, with the latest installed_at.
Status migrate_skills_v1_to_v2(Connection& conn);

// Second skills layout to the third (ladder step 2). The installed skills are kept as a JSON
// snapshot plus a pending flag in `settings` for the skills subsystem to re-create; when the
// snapshot cannot be stored the step fails instead of dropping the rows.
Status migrate_skills_v2_to_v3(Connection& conn);

// True exactly when the setting holds "1" or "true"; anything else, or any failure, is false.
bool read_legacy_bool_setting(Connection& conn, std::string_view key);

// Legacy single-row proxy_config (+ circuit_breaker_config and six settings flags) to one row
// per tool (claude, codex, gemini, grokbuild).
Status migrate_proxy_config_to_per_app_rows(Connection& conn);

// Rebuilds proxy_config with the current layout and tool list, keeping every row, and adds a row
// with the column defaults for `app` (a tool id of the program's own).
Status rebuild_proxy_config_for_app(Connection& conn, std::string_view app);

// Ladder step 5: usage-script template "copilot" becomes "github_copilot" in providers.meta.
Status rename_copilot_usage_template(Connection& conn);

// Ladder step 10: usage_daily_rollups gets request_model and pricing_model in its key.
Status rebuild_usage_daily_rollups_with_models(Connection& conn);

// skill_repos.host and skills.repo_host, where those tables exist.
Status ensure_skill_repo_host_columns(Connection& conn);

// Marks every provider listed in the legacy `failover_queue` table with in_failover_queue = 1.
// Succeeds without change when that table (or the flag column) is missing.
Status carry_failover_queue_membership(Connection& conn);

// "TEXT NOT NULL DEFAULT '<default skill repository host>'".
std::string skill_repo_host_definition();

}  // namespace tallowby::database
