#include "app/startup_records.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tallowby::app {

namespace {

std::shared_mutex g_init_mu;  // guards g_init_error
std::optional<InitError> g_init_error;

std::shared_mutex g_legacy_mu;  // guards g_legacy_migrated
bool g_legacy_migrated = false;

std::shared_mutex g_skills_mu;  // guards g_skills_result
std::optional<SkillsMigrationResult> g_skills_result;

std::mutex g_notices_mu;  // guards g_notices
std::vector<StartupNotice> g_notices;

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

void set_init_error(InitError e) {
  std::unique_lock lk(g_init_mu);
  g_init_error = std::move(e);
}

std::optional<InitError> read_init_error() {
  std::shared_lock lk(g_init_mu);
  return g_init_error;
}

void mark_legacy_migration_succeeded() {
  std::unique_lock lk(g_legacy_mu);
  g_legacy_migrated = true;
}

bool take_legacy_migration_succeeded() {
  std::unique_lock lk(g_legacy_mu);
  return std::exchange(g_legacy_migrated, false);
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
  std::unique_lock lk(g_skills_mu);
  g_skills_result = SkillsMigrationResult{n, std::nullopt};
}

void record_skills_migration_error(std::string error) {
  std::unique_lock lk(g_skills_mu);
  g_skills_result = SkillsMigrationResult{0, std::move(error)};
}

std::optional<SkillsMigrationResult> read_skills_migration_result() {
  std::shared_lock lk(g_skills_mu);
  return g_skills_result;
}

json::Value to_json(const StartupNotice& n) {
  json::Value v = json::Value::object();
  v["kind"] = n.kind;
  v["message"] = n.message;
  v["path"] = n.path;
  return v;
}

void record_startup_notice(StartupNotice n) {
  std::lock_guard lk(g_notices_mu);
  g_notices.push_back(std::move(n));
}

std::vector<StartupNotice> take_startup_notices() {
  std::lock_guard lk(g_notices_mu);
  return std::exchange(g_notices, {});
}

}  // namespace tallowby::app
