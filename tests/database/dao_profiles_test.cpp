// Profile rows: display order, whole-row replacement, deletes and the payload kept verbatim.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao_provider_support.hpp"
#include "database/dao/profiles.hpp"

namespace tallowby::database::dao {
namespace {

using models::ProfileRow;
using testing::exec;
using testing::open_db;

ProfileRow make_profile(std::string id, std::optional<std::int64_t> sort,
                        std::optional<std::int64_t> created) {
  ProfileRow p;
  p.id = std::move(id);
  p.name = "Profile " + p.id;
  p.payload = R"({"providers":{}})";
  p.sort_order = sort;
  p.created_at = created;
  p.updated_at = created;
  return p;
}

TEST(ProfileRows, DisplayOrder) {
  auto db = open_db();
  const ProfileRow rows[] = {
      make_profile("two", 2, 50),
      make_profile("none-late", std::nullopt, 20),
      make_profile("one", 1, 90),
      make_profile("none-b", std::nullopt, 10),
      make_profile("none-a", std::nullopt, 10),
      make_profile("none-untimed", std::nullopt, std::nullopt),
  };
  for (const ProfileRow& p : rows) {
    ASSERT_TRUE(save_profile(db, p));
  }
  auto all = get_all_profiles(db);
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> ids;
  for (const ProfileRow& p : *all) {
    ids.push_back(p.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "two", "none-untimed", "none-a", "none-b",
                                           "none-late"}));
}

TEST(ProfileRows, SaveReplacesTheWholeRowAndKeepsThePayloadVerbatim) {
  auto db = open_db();
  ProfileRow first = make_profile("p", 3, 1);
  ASSERT_TRUE(save_profile(db, first));
  EXPECT_EQ(get_profile(db, "p").value(), first);

  ProfileRow second = make_profile("p", std::nullopt, std::nullopt);
  second.payload = "{not json  ";
  second.name = "Renamed";
  ASSERT_TRUE(save_profile(db, second));
  auto read = get_profile(db, "p");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, second);
  EXPECT_EQ(get_all_profiles(db).value(), std::vector<ProfileRow>{second});
}

TEST(ProfileRows, DeleteTellsWhetherARowWent) {
  auto db = open_db();
  ASSERT_TRUE(save_profile(db, make_profile("p", std::nullopt, 1)));
  EXPECT_FALSE(delete_profile_row(db, "absent").value());
  EXPECT_TRUE(delete_profile_row(db, "p").value());
  EXPECT_EQ(get_profile(db, "p").value(), std::nullopt);
}

TEST(ProfileRows, UnreadableRowFailsEveryRead) {
  for (const char* set : {"sort_order = 'first'", "created_at = 1.5", "payload = X'7B7D'"}) {
    SCOPED_TRACE(set);
    auto db = open_db();
    ASSERT_TRUE(save_profile(db, make_profile("p", 1, 1)));
    exec(db, std::string("UPDATE profiles SET ") + set);
    auto one = get_profile(db, "p");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind, ErrorKind::Database);
    auto all = get_all_profiles(db);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, ErrorKind::Database);
  }
}

}  // namespace
}  // namespace tallowby::database::dao
