// The WorkBuddy model owners read from models.json, in file order.

#include <gtest/gtest.h>

#include "commands/workbuddy_account.hpp"
#include "core/scoped_temp_home.hpp"
#include "services/file_fixture.hpp"

namespace tallowby::commands {
namespace {

TEST(WorkbuddyModelOwners, FileOrderTrimmedIdsAndTextOwnersOnly) {
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "models.json";
  // With no file at all the call still succeeds and gives an empty array, so callers see "no
  // models" and not an error.
  EXPECT_EQ(*collect_workbuddy_model_owners(file), json::Value::array());  // no file

  struct Case {
    const char* content;
    const char* owners;  // the answer, or the error text
  };
  // The third case shows the rules for entries: " m1 " is trimmed to "m1", blank and missing ids
  // are dropped, the number 7 as an owner becomes null, and the repeated m1 stays as an entry of
  // its own instead of being merged.
  const Case cases[] = {
      {"\xEF\xBB\xBF  null ", "[]"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF {\"models\":[{\"id\":\"m\"}]}", R"([{"id":"m","owner":null}])"},
      {R"([{"id":" m1 ","tallowbyProviderId":"p1"},{"id":"   "},{"name":"x"},{"id":"m2","tallowbyProviderId":7},{"id":"m1"}])",
       R"([{"id":"m1","owner":"p1"},{"id":"m2","owner":null},{"id":"m1","owner":null}])"},
      {"3", "WorkBuddy models.json must be a JSON object"},
      {R"({"models":{}})", R"(WorkBuddy models.json "models" must be an array)"},
  };
  for (const auto& c : cases) {
    tallowby::testing::put_file(file, c.content);
    auto owners = collect_workbuddy_model_owners(file);
    // One column serves both outcomes, so a call that succeeds where an error is expected shows up
    // as a plain mismatch.
    EXPECT_EQ(owners ? json::dump_compact(*owners) : owners.error().text, c.owners) << c.content;
  }
}

}  // namespace
}  // namespace tallowby::commands
