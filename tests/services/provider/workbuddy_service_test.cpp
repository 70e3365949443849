#include <gtest/gtest.h>

#include <string>

#include "core/paths.hpp"
#include "services/provider/import.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/tool_test_files.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"
#include "tools/workbuddy/writers.hpp"

namespace tallowby::services::provider::testing {
namespace {

using tallowby::testing::j;

class WorkBuddyServiceTest : public ServiceTest {
 protected:
  WorkBuddyServiceTest() {
    ctx().tool_writers[AppType::WorkBuddy] = tools::workbuddy::make_writers(
        {.db = ctx().db, .home = home(), .app_dir = home() / core::kAppDirName, .settings = {}});
  }
  std::filesystem::path models() const { return home() / ".workbuddy" / "models.json"; }
  static Provider wb_card(const std::string& id, const std::string& model) {
    Provider p;
    p.id = id;
    p.name = id;
    p.settings_config = {{"url", "https://api.acme.test/v1"},
                         {"apiKey", "sk"},
                         {"models", json::Value::array({{{"id", model}}})}};
    return p;
  }

 private:
  tallowby::testing::ScopedEnv env_{"WORKBUDDY_CONFIG_DIR", std::nullopt};
};

TEST_F(WorkBuddyServiceTest, CardEntriesFollowAddDeleteAndAFailedRow) {
  tallowby::testing::write_text(models(), R"({"models": [{"id": "m0"}]})");
  ASSERT_TRUE(add_provider(ctx(), AppType::WorkBuddy, wb_card("A", "m1"), true));
  EXPECT_EQ(json::parse(tallowby::testing::read_file(models()))->at("models").size(), 2u);

  auto dup = add_provider(ctx(), AppType::WorkBuddy, wb_card("B", "m0"), true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().key, "workbuddy.model.duplicate");
  EXPECT_FALSE(row(AppType::WorkBuddy, "B").has_value());

  {
    auto conn = ctx().db.lock_conn();
    ASSERT_TRUE(conn->conn().execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON providers WHEN NEW.id = 'C' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  }
  const std::string before = tallowby::testing::read_file(models());
  ASSERT_FALSE(add_provider(ctx(), AppType::WorkBuddy, wb_card("C", "m3"), true));
  EXPECT_TRUE(
      json::equal(*json::parse(tallowby::testing::read_file(models())), *json::parse(before)));

  ASSERT_TRUE(delete_provider(ctx(), AppType::WorkBuddy, "A"));
  EXPECT_EQ(*json::parse(tallowby::testing::read_file(models())),
            j(R"({"models": [{"id": "m0"}]})"));
}

// Reading the live file back gives each card as a provider: the shared vendor, endpoint, key and
// API lifted onto it, and its models compacted against them, with no owner marker left.
TEST_F(WorkBuddyServiceTest, LiveReadGivesEachCardAsAProviderWithCompactedModels) {
  tallowby::testing::write_text(models(), R"({"models": [{"id": "mine", "url": "https://own.test"}]})");
  Provider card = wb_card("A", "m1");
  card.settings_config = j(R"({"vendor": "Acme", "url": "https://api.acme.test/v1", "apiKey": "sk",
      "api": "openai", "models": [{"id": "m1"}, {"id": "m2", "name": "Two",
      "url": "https://other.test/v1"}]})");
  ASSERT_TRUE(add_provider(ctx(), AppType::WorkBuddy, card, true));

  auto live = import_live_for_app(ctx().tool_writers, AppType::WorkBuddy);
  ASSERT_TRUE(live) << live.error().display();
  const json::Value expected = j(R"({"A": {"vendor": "Acme", "url": "https://api.acme.test/v1",
      "apiKey": "sk", "api": "openai", "models": [{"id": "m1"},
      {"id": "m2", "name": "Two", "url": "https://other.test/v1"}]}})");
  EXPECT_TRUE(json::equal(*live, expected)) << json::dump_compact(*live);
  EXPECT_EQ(json::dump_compact(*live).find(tools::workbuddy::kOwnerKey), std::string::npos);
  // The user's own entry is no card of the program's.
  EXPECT_FALSE(live->contains("mine"));
}

}  // namespace
}  // namespace tallowby::services::provider::testing
