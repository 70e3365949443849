#include "services/backup_locations.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

file_clock::time_point at(sys_time<nanoseconds> t) { return file_clock::from_sys(t); }

void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

class BackupLocations : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    auto opened = database::Database::init({.file = home_.path() / "data" / "tallowby.db"});
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }
  void TearDown() override { settings::testing::reset_settings_cell(); }
  tallowby::testing::TempDir home_;
  std::optional<database::Database> db_;
};

TEST_F(BackupLocations, DatabaseLocationIsAlwaysListed) {
  auto empty =
      summarize_backup_location(*db_, {.dir = home_.path() / "data" / "backups", .id = "database"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::dump_compact(empty->to_json()),
            fmt::format(R"({{"id":"database","path":"{}","sizeBytes":0,"itemCount":0,)"
                        R"("lastModified":null,"deletable":false}})",
                        (home_.path() / "data" / "backups").string()));

  const auto backups = home_.path() / "data" / "backups";
  write_file(backups / "a.db", 10);
  write_file(backups / "b.db", 20);
  fs::last_write_time(backups / "b.db", at(sys_days{2026y / 1 / 2} + 3h));
  fs::last_write_time(backups / "a.db", at(sys_days{2026y / 1 / 1}));
  auto two = summarize_backup_location(*db_, {.dir = backups, .id = "database"});
  EXPECT_EQ(two->item_count, 2u);
  EXPECT_EQ(two->size_bytes, 30u);
  ASSERT_TRUE(two->last_modified.has_value());
  EXPECT_EQ(*two->last_modified, "2026-01-02T03:00:00+00:00");
}

TEST_F(BackupLocations, FolderLocationsWalkTheirItems) {
  tallowby::testing::ScopedEnv tz("TZ", "UTC-8");
  ::tzset();
  const auto dir = home_.path() / "skills-backup";
  EXPECT_FALSE(
      summarize_backup_location(*db_, {.dir = dir, .id = "skills", .deletable = true}).has_value());

  write_file(dir / "one" / "SKILL.md", 5);
  fs::create_directories(dir / "empty");
  write_file(dir / "one" / "deep" / "x.txt", 7);
  write_file(dir / "two.zip", 11);
  write_file(dir / ".DS_Store", 100);
  fs::last_write_time(dir / "one" / "deep" / "x.txt", at(sys_days{2026y / 3 / 1} + 10h + 500ms));
  fs::last_write_time(dir / "one" / "SKILL.md", at(sys_days{2026y / 1 / 1}));
  fs::last_write_time(dir / "two.zip", at(sys_days{2026y / 1 / 1}));
  fs::create_symlink("/nonexistent/target", dir / "link");
  auto info = summarize_backup_location(*db_, {.dir = dir, .id = "skills", .deletable = true});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->item_count, 4u);  // one, empty, two.zip, link; never .DS_Store
  // A link counts its own length ("/nonexistent/target") and is never followed.
  EXPECT_EQ(info->size_bytes, 23u + 19u);
  EXPECT_TRUE(info->deletable);

  // A selector picks the items.
  auto picked = summarize_backup_location(
      *db_, {dir, "skills", [](const fs::path& d) { return std::vector<fs::path>{d / "two.zip"}; },
             false});
  EXPECT_EQ(picked->item_count, 1u);
  EXPECT_EQ(picked->size_bytes, 11u);
  // UTC with "+00:00" whatever the local zone.
  EXPECT_EQ(picked->last_modified, "2026-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace tallowby::services
