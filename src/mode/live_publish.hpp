#pragma once
// The standard publish step of a journaled live-configuration write: once a tool's files are in
// place, record the new current provider (device settings and database), the mode fields in
// live-state.json, and the tool's proxy switch.

#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "mode/journal.hpp"

namespace tallowby::mode {

Status publish_target(const database::Database& db, const mode::Path& home, std::string_view app,
                      const mode::PendingTarget& target);

// `publish_target` bound to one database handle, in the form the journal takes.
mode::PublishStep publish_step_for(database::Database db);

}  // namespace tallowby::mode
