#pragma once
// The `prompts` table: every tool's prompts, each identified by its id together with the tool.
// Prompt reads are strict: any unreadable row fails the read. Callers: the prompt service and
// commands, the guarded configuration writes and the profile commands.

#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"
#include "models/prompt_record.hpp"
#include "models/record.hpp"

namespace tallowby::database::dao {

// One row of "SELECT id, name, content, description, enabled, created_at, updated_at"; the
// first failure (any kind) is a database error.
Result<models::Prompt> prompt_from_row(const Row& row);

// The tool's prompts keyed by id: those without a creation time first, then by creation time,
// ties by id.
Result<models::OrderedMap<models::Prompt>> get_prompts(const Database& db, models::AppType app);
// Inserts the prompt or wholly replaces the tool's row with its id.
Status upsert_prompt(const Database& db, models::AppType app, const models::Prompt& prompt);
// Deleting an absent prompt succeeds; the same id of another tool stays.
Status delete_prompt_row(const Database& db, models::AppType app, std::string_view id);
// Stores all of them as MCode prompts in one transaction, or none of them.
Status save_mcode_prompts(const Database& db, const std::vector<models::Prompt>& prompts);

}  // namespace tallowby::database::dao
