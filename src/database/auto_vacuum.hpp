#pragma once
// Incremental auto-vacuum: reading the file's mode, converting an older file once (backup,
// mode change, rebuild), and the table test both need. Start-up and the restore path call these.

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

class Database;

// PRAGMA auto_vacuum: 0 none, 1 full, 2 incremental.
Result<int> read_auto_vacuum_mode(Connection& conn);
// Whether the file holds any table of its own (SQLite's internal tables not counted).
Result<bool> has_user_tables(Connection& conn);
// Switches the file to incremental auto-vacuum; true when that needed a rebuild (VACUUM).
Result<bool> apply_incremental_auto_vacuum(Connection& conn);
// Start-up's conversion: nothing when already incremental; a file with tables is backed up
// before it is rebuilt, and a failed backup leaves it untouched.
Status ensure_incremental_auto_vacuum(const Database& db);

}  // namespace tallowby::database
