/*
 * Exercises the records that startup leaves for later readers: an initialisation error, a
 * migration flag, a skills migration result and a list of notices. Each is set, fetched and, apart
 * from the flag, compared as compact JSON, so field names and their order are fixed too. Fetching
 * the flag or the notices with a "take" function also clears them.
 */
#include "services/startup_records.hpp"

#include <gtest/gtest.h>

namespace tallowby::services {
namespace {

// The records are process-wide; this one test walks through their life.
TEST(StartupRecords, FillReadAndSerialise) {
  set_init_error({"/h/.quillmark-tallowby/tallowby.db",
                  "数据库版本过新（32），当前应用仅支持 31，请升级应用后再尝试。",
                  "db_version_too_new", 32, 31});
  EXPECT_EQ(
      json::dump_compact(to_json(*read_init_error())),
      R"({"path":"/h/.quillmark-tallowby/tallowby.db","error":"数据库版本过新（32），当前应用仅支持 31，请升级应用后再尝试。","kind":"db_version_too_new","db_version":32,"supported_version":31})");
  // Optional fields without a value are left out of the JSON instead of appearing as null.
  EXPECT_EQ(json::dump_compact(to_json(InitError{"/p", "e", std::nullopt, std::nullopt, 7})),
            R"({"path":"/p","error":"e","supported_version":7})");

  mark_legacy_migration_succeeded();
  EXPECT_TRUE(take_legacy_migration_succeeded());
  EXPECT_FALSE(take_legacy_migration_succeeded());

  record_skills_migration_count(3);
  EXPECT_EQ(json::dump_compact(to_json(*read_skills_migration_result())), R"({"count":3})");
  // The error replaces the earlier result, so the count falls from 3 to 0.
  record_skills_migration_error("导入失败");
  EXPECT_EQ(json::dump_compact(to_json(*read_skills_migration_result())),
            R"({"count":0,"error":"导入失败"})");

  (void)take_startup_notices();
  // The list was drained just before, so exactly one notice is expected.
  record_startup_notice({kEmptyDatabaseNotice, "m", "/p/tallowby.db"});
  auto notices = take_startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(json::dump_compact(to_json(notices[0])),
            R"({"kind":"empty_database_initialized","message":"m","path":"/p/tallowby.db"})");
  EXPECT_TRUE(take_startup_notices().empty());
}

}  // namespace
}  // namespace tallowby::services
