#pragma once
// Small pure predicates other subsystems register by reference: the value-shape checks of the
// OpenCode configuration check (with the field-table walker they run on nested objects), the
// file-name filters of the backup categories, and the resume command of a Pi session. No lock,
// no file access, no state.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace tallowby::database::dao {

using ShapeCheck = bool (*)(const json::Value&);
using FieldCheck = std::pair<std::string_view, ShapeCheck>;

// The first name of `table` present in `value` (when it is an object) whose value fails its
// check; none when every present field passes. Absent fields are never reported.
std::optional<std::string_view> find_mistyped_field(const json::Value& value,
                                                    std::span<const FieldCheck> table);

// An array whose elements are all strings.
bool is_string_array(const json::Value& v);
// A JSON number whose value as a 64-bit float is finite.
bool is_finite_number(const json::Value& v);
// A JSON number with no fractional part and a magnitude of at most 2^53 - 1.
bool is_exact_integer(const json::Value& v);

// Checks of an OpenCode model entry's fields, by field name.
bool check_capabilities(const json::Value& v);
bool check_variants(const json::Value& v);
bool check_cost(const json::Value& v);
bool check_cost_tier(const json::Value& v);   // "tier" inside a cost object
bool check_cost_cache(const json::Value& v);  // "cache" inside a cost object
bool check_limit(const json::Value& v);
bool check_max_tokens_field(const json::Value& v);
bool check_transport(const json::Value& v);
bool check_timeout(const json::Value& v);
// The model entry's "settings" (an object whose "compaction", when present, is an object with
// "type" "native" or "summary"), "headers" (an object of strings) and "body" (an object).
bool check_model_settings(const json::Value& v);
bool check_string_object(const json::Value& v);
bool check_object(const json::Value& v);

// Backup category file filters (exact, case-sensitive).
bool is_database_backup_file(std::string_view name);        // "database"
bool is_env_backup_file(std::string_view name);             // "envVars"
bool is_legacy_config_backup_file(std::string_view name);   // "legacyConfigBackups"
bool is_legacy_config_archive_file(std::string_view name);  // "legacyConfigArchive"
bool is_legacy_db_upgrade_file(std::string_view name);      // "legacyDbUpgrade"

// "pi --session " and the path in POSIX single quotes.
std::string pi_resume_command(std::string_view session_path);

}  // namespace tallowby::database::dao
