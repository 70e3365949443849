#pragma once
// The `profiles` table: named snapshots of the user's configuration. The payload is stored and
// returned as the text it is, never parsed here; the current profile of each scope lives in the
// settings keys (settings_keys.hpp). Callers: the profile commands and the tray.

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/profile_row.hpp"

namespace tallowby::database::dao {

// One row of "SELECT id, name, payload, sort_order, created_at, updated_at"; the first failure
// (any kind) is a database error.
Result<models::ProfileRow> profile_from_row(const Row& row);

Result<std::optional<models::ProfileRow>> get_profile(const Database& db, std::string_view id);
// Display order: those with a sort order first, ascending; then those without; ties by creation
// time (none first), then id.
Result<std::vector<models::ProfileRow>> get_all_profiles(const Database& db);
// Inserts the profile or wholly replaces the row with its id.
Status save_profile(const Database& db, const models::ProfileRow& profile);
// Whether a row was deleted. The current-profile keys are the caller's to clear.
Result<bool> delete_profile_row(const Database& db, std::string_view id);

}  // namespace tallowby::database::dao
