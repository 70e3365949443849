#pragma once
// The central skill store and what every skill operation shares: where the store is, each tool's
// skills folder, the check that a folder name is one safe path component, the skills lock, and
// the environment (database, lock, link step) the skill service works with. Callers: the skill
// service's other files, the skill commands, start-up and the provider service's re-sync hook.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "settings/settings.hpp"

namespace tallowby::services::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kSkillLogTarget = "tallowby_lib::services::skill";
inline constexpr std::string_view kSyncLogTarget = "tallowby_lib::services::skill::sync";

// One process-wide readers-writer lock that guards no data of its own: it serialises work on
// the store folder, the `skills` rows and the tools' skills folders. Not re-entrant. A holder
// that leaves by an exception marks it poisoned; the next taker logs the recovery and goes on.
class SkillsLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(SkillsLock& lock);
    ReadGuard(ReadGuard&&) noexcept = default;
    ~ReadGuard();

   private:
    SkillsLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
    int uncaught_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(SkillsLock& lock);
    WriteGuard(WriteGuard&&) noexcept = default;
    ~WriteGuard();

   private:
    SkillsLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int uncaught_;
  };

  ReadGuard read() { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// Makes a directory link at `target` pointing to `store_copy`.
using LinkStep = std::function<Status(const fs::path& store_copy, const fs::path& target)>;

// What the skill operations work with. `create_dir_link` is the platform's directory link;
// tests put a failing step there.
struct SkillEnv {
  const database::Database& db;
  SkillsLock& lock;
  LinkStep create_dir_link;
};

// A directory symbolic link (Linux has no junctions: a failure is returned as
// "创建符号链接失败: {store} -> {target}: {error}").
Status create_dir_symlink(const fs::path& store_copy, const fs::path& target);

// ---- store -------------------------------------------------------------------------------

bool is_unified_skill_storage();
// `skills` in the application directory, whatever the location setting.
fs::path app_data_skills_dir();
// `.agents/skills` under home.
fs::path unified_skills_dir();
// The store by the setting, created with its parents on every call.
Result<fs::path> skills_store_dir();
// Saves `skillStorageLocation`; the in-memory settings change only when the save did.
Status set_skill_storage_location(settings::SkillStorageLocation location);

// ---- tools -------------------------------------------------------------------------------

// "Claude", "ClaudeDesktop", ... for log and error texts.
std::string_view tool_variant_name(models::AppType app);
// "Claude Code", "MiniMax Code", ... for the refusals that name a tool for people.
std::string_view tool_display_name(models::AppType app);

// The tool's skills folder; nothing is created.
Result<fs::path> app_skills_dir(models::AppType app);
// `app_skills_dir`, refusing a tool folder that is the store itself.
Result<fs::path> app_skills_dir_checked(const fs::path& store, models::AppType app);
// Equal as written, else equal once both are resolved; false when either cannot be resolved.
bool same_directory(const fs::path& a, const fs::path& b);

// ---- names -------------------------------------------------------------------------------

// One trimmed plain path component without '/' or '\\', not empty, not beginning with '.'.
std::optional<std::string> sanitize_skill_dir_name(std::string_view text);
// The name itself when it is already such a component, else
// "Invalid skill directory (possible path traversal): \"{}\"".
Result<std::string> validate_skill_directory(std::string_view directory);
// Whether the tool's skills folder holds a folder (links followed) of that name.
bool skill_present_in_app(std::string_view directory, models::AppType app);

// The text of a path with invalid sequences replaced.
std::string path_text(const fs::path& p);

}  // namespace tallowby::services::skills

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::skills {
// The environment over the application context: its database and skills lock, the platform's
// directory link.
SkillEnv skill_env(const AppContext& ctx);
}  // namespace tallowby::services::skills
