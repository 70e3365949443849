#pragma once
// The table layout of tallowby.db and its version: `create_tables` creates or completes every
// table, index and seed row of the current layout on any file, and `apply_migrations` carries a
// file from its stored `PRAGMA user_version` to kSchemaVersion one step at a time inside one
// savepoint. Called by the opening sequence, the backup restore and the SQL import.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

class Database;

// The highest schema version this build understands (equals kSchemaVersion).
inline constexpr std::int32_t kCurrentSchemaVersion = 31;

// Creates or completes every table, index and seed row in the savepoint "create_tables"; either
// all of a run's changes are kept or none. Idempotent; never touches user_version.
Status create_tables(Connection& conn);

// Creates the (app_type, created_at) and the de-duplication expression indexes of
// proxy_request_logs when the columns they need exist.
Status ensure_request_log_indexes(Connection& conn);

// "PRAGMA user_version;" as a 32-bit signed value.
Result<std::int32_t> user_version(Connection& conn);
// Refuses a negative version ("user_version 不能为负数") without executing anything.
Status set_user_version(Connection& conn, std::int32_t version);

// The reset of the imported Codex session usage that the step from version 15 to 16 runs in
// place of `reset_codex_session_usage_rows` (a database handle's `codex_usage_reset` hook).
using CodexUsageReset = std::function<Status(Connection&)>;

// The migration frame: savepoint "schema_migration", refusal of a version above 31, the ladder.
// On any failure the file keeps the version and layout it had.
Status apply_migrations(Connection& conn, const CodexUsageReset& codex_usage_reset = {});
// The ladder loop from `version` (as read by the frame) to 31; callers hold the savepoint.
Status migrate_steps(Connection& conn, std::int32_t version,
                     const CodexUsageReset& codex_usage_reset = {});

// Takes the connection lock and runs `apply_migrations`. Not for holders of the lock.
Status apply_schema_migrations(const Database& db);

// Deletes the imported Codex session rows, the Codex roll-ups and the cursors of Codex rollout
// files, so that the next import reads every Codex session file again. No transaction of its own.
Status reset_codex_session_usage_rows(Connection& conn);

// True for a recorded path of a Codex rollout file ("rollout-<uuid>.jsonl", optionally ".zst")
// that lies in a "sessions" or "archived_sessions" folder.
bool is_codex_rollout_log_path(std::string_view path);

}  // namespace tallowby::database
