#include "services/startup_records.hpp"

#include <utility>

#include "core/lock.hpp"

namespace tallowby::services {

namespace {

core::SharedGuarded<std::optional<InitError>> g_init_error;
core::Guarded<bool> g_legacy_migrated;
core::SharedGuarded<std::optional<SkillsMigrationResult>> g_skills_result;
core::Guarded<std::vector<StartupNotice>> g_notices;

template <class T>
T copy_of(const core::SharedGuarded<T>& guarded) {
  return *guarded.with_read([](const T& value) { return value; });
}

}  // namespace

json::Value to_json(const InitError& e) {
  json::Value v = json::Value::object();
  v["path"] = e.path;
  v["error"] = e.error;
  if (e.kind) {
    v["kind"] = *e.kind;
  }
  if (e.db_version) {
    v["db_version"] = *e.db_version;
  }
  if (e.supported_version) {
    v["supported_version"] = *e.supported_version;
  }
  return v;
}

void set_init_error(InitError e) { g_init_error.reset(std::move(e)); }

std::optional<InitError> read_init_error() { return copy_of(g_init_error); }

void mark_legacy_migration_succeeded() { g_legacy_migrated.reset(true); }

bool take_legacy_migration_succeeded() {
  return *g_legacy_migrated.with_lock(
      [](bool& migrated) { return std::exchange(migrated, false); });
}

json::Value to_json(const SkillsMigrationResult& r) {
  json::Value v = json::Value::object();
  v["count"] = r.count;
  if (r.error) {
    v["error"] = *r.error;
  }
  return v;
}

void record_skills_migration_count(std::uint64_t n) {
  g_skills_result.reset(SkillsMigrationResult{n, std::nullopt});
}

void record_skills_migration_error(std::string error) {
  g_skills_result.reset(SkillsMigrationResult{0, std::move(error)});
}

std::optional<SkillsMigrationResult> read_skills_migration_result() {
  return copy_of(g_skills_result);
}

json::Value to_json(const StartupNotice& n) {
  json::Value v = json::Value::object();
  v["kind"] = n.kind;
  v["message"] = n.message;
  v["path"] = n.path;
  return v;
}

void record_startup_notice(StartupNotice n) {
  (void)g_notices.with_lock(
      [&](std::vector<StartupNotice>& notices) { notices.push_back(std::move(n)); });
}

std::vector<StartupNotice> take_startup_notices() {
  return *g_notices.with_lock(
      [](std::vector<StartupNotice>& notices) { return std::exchange(notices, {}); });
}

}  // namespace tallowby::services
