// The Antigravity editor view: the live config.json as it would be once the card is applied.

#include "services/provider/agy_editor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"

namespace tallowby::services::provider {
namespace {

namespace stdfs = std::filesystem;

class AgyEditorView : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    store_.emplace(std::make_shared<platform::FakeCredentialStore>());
    db_ = *database::Database::open_in_memory();
  }
  void TearDown() override {
    store_.reset();
    settings::testing::reset_settings_cell();
  }
  void write_live(std::string_view text) {
    const auto p = tools::antigravity::agy_config_json_path(root_);
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<settings::SettingsStore> store_;
  std::optional<database::Database> db_;
  stdfs::path root_ = home_.path() / ".gemini";
};

TEST_F(AgyEditorView, OfficialCardIsShownWithoutLiveConfig) {
  write_live("not json");
  auto view = agy_editor_view(
      *db_, root_, json::Value{{"env", json::Value::object()}, {"liveConfig", 1}}, "official");
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->second, (json::Value{{"env", json::Value::object()}}));
  EXPECT_TRUE(view->first.empty());
}

TEST_F(AgyEditorView, GatewayCardReplacesTheCurrentCardsMembers) {
  models::Provider current;
  current.id = "cur";
  current.name = "Current";
  current.settings_config =
      json::Value{{"env", {{"GEMINI_API_KEY", "old"}}}, {"gateway", {{"caCertPath", "/ca"}}}};
  ASSERT_TRUE(database::dao::save_provider(*db_, models::AppType::Agy, current));
  ASSERT_TRUE(database::dao::set_current_provider_row(*db_, models::AppType::Agy, "cur"));
  write_live(R"({"theme":"dark","gateway":{"apiKey":"old"},"caCertPath":"/ca"})");

  auto view =
      agy_editor_view(*db_, root_, json::Value{{"env", {{"GEMINI_API_KEY", "new"}}}}, "custom");
  ASSERT_TRUE(view) << view.error().display();
  const json::Value& live = view->second["liveConfig"];
  EXPECT_EQ(live["theme"], "dark");
  EXPECT_EQ(live["gateway"]["apiKey"], "new");
  EXPECT_FALSE(live.contains("caCertPath"));
  EXPECT_TRUE(is_agy_owned_live_config_key("caCertPath"));
  EXPECT_FALSE(is_agy_owned_live_config_key("cacertpath"));

  write_live("[1]");
  EXPECT_FALSE(agy_editor_view(*db_, root_, json::Value{{"env", {{"GEMINI_API_KEY", "n"}}}}, ""));
}

}  // namespace
}  // namespace tallowby::services::provider
