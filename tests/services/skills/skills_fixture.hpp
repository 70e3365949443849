/*
 * Gives each test its own home folder, database and lock, and passes them to the code under test
 * through env(). The home variable is set while the fixture is constructed, so the paths from
 * store() and tool_dir() are looked up after the override. SetUp opens the database and puts the
 * shared settings at known values, and TearDown puts them back for the next test. A test usually
 * makes a store copy, saves a row for it, runs an operation with env() and then compares the row
 * and the folder hashes.
 */
#pragma once
// A temporary home with the skills folders of every tool reachable under it, an in-memory
// database, the skills lock and an environment whose link step a test may make fail. Helpers
// make store copies, rows and targets of each kind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "database/dao/skills.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/store.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::skills::testing {

namespace fs = std::filesystem;
using models::AppType;

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, which matters where a test compares them.
inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    // The settings are shared by the whole process and not tied to the fixture, so they are set
    // here and again in TearDown.
    set_method(settings::SyncMethod::Auto);
    settings::write_settings()->skill_storage_location = settings::SkillStorageLocation::Tallowby;
  }
  void TearDown() override {
    set_method(settings::SyncMethod::Auto);
    settings::write_settings()->skill_storage_location = settings::SkillStorageLocation::Tallowby;
  }

  static void set_method(settings::SyncMethod m) {
    settings::write_settings()->skill_sync_method = m;
  }

  // Made afresh on each call, so a link_step_ replaced in the middle of a test takes effect from
  // the next call.
  SkillEnv env() { return SkillEnv{*db_, lock_, link_step_}; }

  fs::path store() { return *skills_store_dir(); }
  fs::path tool_dir(AppType app) { return *app_skills_dir(app); }

  // A store copy with a SKILL.md and one more file.
  fs::path make_store_skill(const std::string& dir, std::string_view body = "hello") {
    const fs::path p = store() / dir;
    write_text(p / "SKILL.md", fmt::format("---\nname: {}\ndescription: d\n---\n{}", dir, body));
    write_text(p / "notes.txt", "notes");
    return p;
  }

  // The id is "local:" plus the folder name, which is how the tests name the row later. Tools not
  // listed stay off.
  models::InstalledSkill save_row(const std::string& dir, std::initializer_list<AppType> apps) {
    models::InstalledSkill s;
    s.id = "local:" + dir;
    s.name = dir;
    s.directory = dir;
    s.installed_at = 1;
    for (AppType a : apps) {
      // A tool without a stored flag gives null here and is skipped.
      if (bool* f = s.apps.flag(models::app_type_id(a))) {
        *f = true;
      }
    }
    EXPECT_TRUE(database::dao::save_skill(*db_, s));
    return s;
  }

  // A failed query and a missing row both come back as nothing.
  std::optional<models::InstalledSkill> row(const std::string& id) {
    auto r = database::dao::get_skill(*db_, id);
    return r ? *r : std::nullopt;
  }

  // A failure becomes text as well, so the state before and after a step can be compared even
  // where there is no folder to hash.
  std::string tree(const fs::path& p) {
    auto h = skill_tree_hash(p);
    return h ? *h : "error:" + h.error().display();
  }

  // Must be declared before home_env_, which takes its path.
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv home_env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<database::Database> db_;
  SkillsLock lock_;
  LinkStep link_step_ = create_dir_symlink;
};

}  // namespace tallowby::services::skills::testing
