#pragma once
// Small steps the commands share with start-up and the plugin services.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"

namespace tallowby::commands {

// The names, in order, that the configuration's `env` object lacks (all of them without one).
std::vector<std::string> env_keys_missing_from(const std::vector<std::string>& names,
                                               const json::Value& settings_config);

// Whether start-up imports the tool's live configuration as its first provider: never for the
// additive tools other than Copilot; otherwise when the tool has no provider yet.
Result<bool> needs_default_import(const database::Database& db, models::AppType app);

// The error lines of a failed plugin-manager command's output.
std::vector<std::string> plugin_failure_lines(std::string_view output);

}  // namespace tallowby::commands
