#include "services/env_conflict_record.hpp"

#include <gtest/gtest.h>

namespace tallowby::services {
namespace {

TEST(EnvConflictRecord, ReadsWhatTheScanReports) {
  EnvConflict c{"ANTHROPIC_API_KEY", "k", "file", "/home/u/.profile"};
  json::Value list = json::Value::array();
  list.push_back(to_json(c));
  auto back = read_env_conflicts(list);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].source_path, "/home/u/.profile");
  EXPECT_EQ((*back)[0].source_type, "file");

  auto missing = read_env_conflicts(
      *json::parse(R"([{"varName":"A","varValue":"v","sourceType":"system","extra":1}])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `sourcePath`");
  EXPECT_FALSE(read_env_conflicts(*json::parse(R"({"varName":"A"})")));
}

}  // namespace
}  // namespace tallowby::services
