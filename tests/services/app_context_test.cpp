#include "services/app_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/scoped_temp_home.hpp"
#include "services/accounts/codebuddy_account_store.hpp"
#include "services/test_app_context.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services {
namespace {

namespace fs = std::filesystem;

class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::testing::reset_settings_cell(); }
  void TearDown() override { settings::testing::reset_settings_cell(); }

  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
};

TEST_F(AppContextTest, SettingsAndAccountSecretsLiveInTheContextsCredentialStore) {
  tallowby::testing::TestAppContext ctx;
  ASSERT_EQ(&ctx->settings->credentials(), ctx->credentials.get());

  settings::AppSettings s = settings::settings_snapshot();
  s.s3_sync = settings::S3SyncSettings{};
  s.s3_sync->bucket = "b";
  s.s3_sync->access_key_id = "id";
  s.s3_sync->secret_access_key = "s3-secret";
  ASSERT_TRUE(settings::update_settings(s));
  EXPECT_EQ(ctx.credentials().get(settings::kCredS3SecretAccessKey).value(), "s3-secret");

  namespace cb = accounts::codebuddy_account;
  ASSERT_TRUE(cb::stash_login(*ctx->credentials, cb::stash_path(), "login-bytes", 1));
  EXPECT_TRUE(ctx.credentials().get(accounts::kAccountSealKeyName).value().has_value());
  EXPECT_EQ(cb::load_stash(*ctx->credentials, cb::stash_path()).store.entries.size(), 1u);

  const fs::path app_dir = settings::app_config_dir();
  EXPECT_FALSE(fs::exists(app_dir / "credentials.json"));
  EXPECT_FALSE(fs::exists(app_dir / "account_store_key.json"));
}

TEST_F(AppContextTest, WithoutAnOpenStoreSecretsAreRefusedNotDropped) {
  // No context: nothing holds the secrets, so a save that carries one fails and writes nothing.
  settings::AppSettings s = settings::settings_snapshot();
  s.webdav_sync = settings::WebDavSyncSettings{};
  s.webdav_sync->base_url = "https://dav.example.com/";
  s.webdav_sync->password = "pw";
  EXPECT_FALSE(settings::update_settings(s));
  EXPECT_FALSE(fs::exists(settings::settings_file_path()));
  // Without secrets the file is written as usual.
  s.webdav_sync->password.clear();
  EXPECT_TRUE(settings::update_settings(s));
}

}  // namespace
}  // namespace tallowby::services
