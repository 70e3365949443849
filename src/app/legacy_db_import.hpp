#pragma once
// Moves the content of the legacy multi-app configuration (config.json) into the database in one
// transaction: providers with their custom endpoints, MCP servers, the prompts of three tools,
// skill repositories and three common-configuration snippets. Start-up calls it once when the
// legacy file is present and archives the file only after it succeeded.

#include "app/legacy_config.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace tallowby::app {

// Either everything of the record is written or nothing (the transaction rolls back on the first
// failure). Nothing is logged here; the caller reports the outcome.
Status migrate_legacy_json_config(const database::Database& db, const MultiAppConfig& config);

}  // namespace tallowby::app
