#pragma once
// Process-wide records that start-up fills and the interface reads later through commands: the
// start-up error (a database newer than the program), the flag saying the legacy configuration
// was migrated, the result of the start-up skills import, and the notices about what start-up
// did on the user's behalf.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tallowby::services {

struct InitError {
  std::string path;
  std::string error;
  std::optional<std::string> kind;
  std::optional<std::int32_t> db_version;
  std::optional<std::int32_t> supported_version;
};

// Keys in field order; absent optional fields are left out.
json::Value to_json(const InitError& e);

void set_init_error(InitError e);
std::optional<InitError> read_init_error();

void mark_legacy_migration_succeeded();
// Returns the flag and clears it: only the first reader after a migration sees true.
bool take_legacy_migration_succeeded();

struct SkillsMigrationResult {
  std::uint64_t count = 0;
  std::optional<std::string> error;
};

// {"count": n} plus "error" when there is one.
json::Value to_json(const SkillsMigrationResult& r);

void record_skills_migration_count(std::uint64_t n);
void record_skills_migration_error(std::string error);
std::optional<SkillsMigrationResult> read_skills_migration_result();

// Something start-up did on the user's behalf that the user should hear about although the
// start went on.
struct StartupNotice {
  std::string kind;  // machine-readable, e.g. kEmptyDatabaseNotice
  std::string message;
  std::string path;  // the file concerned
};

// A zero-length database file was set up as a new, empty database.
inline constexpr const char* kEmptyDatabaseNotice = "empty_database_initialized";

// {"kind", "message", "path"} in that order.
json::Value to_json(const StartupNotice& n);

void record_startup_notice(StartupNotice n);
// The notices in the order recorded; clears them, so each is shown once.
std::vector<StartupNotice> take_startup_notices();

}  // namespace tallowby::services
