// Re-sync of one tool's skills folder, as every provider switch runs it: 300 enabled skills of
// about 100 KB each in the store of a temporary home, by link and by copy: into an empty tool
// folder (first), with every entry already in place (nothing changed), and after every store
// copy changed (everything changed). Prints milliseconds per re-sync and the peak resident
// memory.
//
//   bench_skill_sync [skills] [kib_per_skill]      (defaults 300 and 100)

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/proc_status.hpp"
#include "database/dao/skills.hpp"
#include "services/skills/store.hpp"
#include "services/skills/sync.hpp"
#include "settings/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace sk = tallowby::services::skills;
using tallowby::models::AppType;

void write(const fs::path& p, std::size_t bytes, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
}

double run_ms(const sk::SkillEnv& env) {
  const auto start = std::chrono::steady_clock::now();
  auto failures = sk::sync_skills_to_app(env, AppType::Codex);
  const auto end = std::chrono::steady_clock::now();
  if (!failures || !failures->empty()) {
    fmt::print(stderr, "re-sync failed: {}\n",
               failures ? failures->front().error : failures.error().display());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int skills = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 100;
  char pattern[] = "/tmp/bench-skill-sync-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);

  auto db = tallowby::database::Database::open_in_memory();
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().display());
    return 1;
  }
  sk::SkillsLock lock;
  const sk::SkillEnv env{*db, lock, sk::create_dir_symlink};
  const fs::path store = *sk::skills_store_dir();
  for (int i = 0; i < skills; ++i) {
    const std::string dir = fmt::format("skill-{:03}", i);
    write(store / dir / "SKILL.md", 1024, 'm');
    for (int f = 0; f < 4; ++f) {
      write(store / dir / "files" / fmt::format("part{}.txt", f), (kib - 1) * 1024 / 4, 'a' + f);
    }
    tallowby::models::InstalledSkill s;
    s.id = "local:" + dir;
    s.name = dir;
    s.directory = dir;
    s.apps.codex = true;
    (void)tallowby::database::dao::save_skill(*db, s);
  }
  const fs::path tool = *sk::app_skills_dir(AppType::Codex);

  for (auto [method, name] : {std::pair{tallowby::settings::SyncMethod::Symlink, "link"},
                              std::pair{tallowby::settings::SyncMethod::Copy, "copy"}}) {
    tallowby::settings::write_settings()->skill_sync_method = method;
    fs::remove_all(tool);
    const double first = run_ms(env);
    const double unchanged = run_ms(env);
    for (int i = 0; i < skills; ++i) {
      write(store / fmt::format("skill-{:03}", i) / "SKILL.md", 1024, name[0]);
    }
    const double changed = run_ms(env);
    fmt::print("{}: first {:.1f} ms, nothing changed {:.1f} ms, everything changed {:.1f} ms\n",
               name, first, unchanged, changed);
  }
  fmt::print("peak memory {:.1f} MiB (VmHWM)\n", tallowby::bench::proc_status_mib("VmHWM"));
  fs::remove_all(home);
  return 0;
}
