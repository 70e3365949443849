// The update commands over a loopback HTTPS site: the status record, the check, the download,
// and a settings save that turns automatic updates off dropping the ready update.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/fake_invocation.hpp"
#include "commands/settings.hpp"
#include "commands/updates.hpp"
#include "core/scoped_temp_home.hpp"
#include "services/updates/https_site.hpp"
#include "services/updates/signing.hpp"
#include "services/updates/update_service.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::commands {
namespace {

namespace upd = services::updates;
using cmdtest::Answer;
using cmdtest::FakeShell;

class UpdateCommandsTest : public ::testing::Test {
 protected:
  UpdateCommandsTest() {
    settings::reload_settings();
    set_auto_update(true);
    upd::UpdateDeps deps;
    deps.sites = {site_.origin(), site_.origin(), site_.origin()};
    deps.public_key = key_.public_text();
    deps.client.ca_file = upd::testing::write_ca_file(home_.path(), pki_.ca_pem);
    deps.auto_update_enabled = [] { return settings::settings_snapshot().auto_update_enabled; };
    deps.install_kind = [] { return upd::InstallKind::Msi; };
    deps.announce = [this](const std::optional<upd::ReadyUpdateInfo>& info) {
      announced_.push_back(info);
    };
    shell_.app->manage(std::make_shared<upd::UpdateService>(std::move(deps)));
  }
  static void set_auto_update(bool on) {
    auto s = settings::settings_snapshot();
    s.auto_update_enabled = on;
    ASSERT_TRUE(settings::update_settings(s));
  }
  void offer(const std::string& version) {
    const std::string payload = upd::testing::release_payload(version, kPackage, "portable");
    site_.set(std::string(upd::kManifestPath), {.body = key_.envelope(payload)});
    site_.set("/downloads/tallowby/" +
                  upd::package_file_name(version, upd::asset_name(upd::InstallKind::Msi)),
              {.body = kPackage});
  }
  template <TaskRunner Runner>
  Answer call(std::string command) {
    return shell_.call<Runner>(std::move(command), json::Value::object());
  }
  Answer status() { return call<&run_task<&get_auto_update_status>>("get_auto_update_status"); }

  static inline const std::string kPackage = "package bytes";
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv test_home_{"TALLOWBY_TEST_HOME", home_.path().string()};
  FakeShell shell_;
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  upd::testing::HttpsSite site_{pki_};
  upd::testing::SigningKey key_;
  std::vector<std::optional<upd::ReadyUpdateInfo>> announced_;
};

TEST_F(UpdateCommandsTest, CheckAnswersTheNewerVersionOrNull) {
  offer("4.0.51-qm1");
  auto newer = call<&run_task<&check_app_update_available>>("check_app_update_available");
  ASSERT_TRUE(newer.ok) << newer.body;
  EXPECT_EQ(newer.body, "\"4.0.51-qm1\"");
  offer("4.0.50-qm1");
  EXPECT_EQ(call<&run_task<&check_app_update_available>>("check_app_update_available").body,
            "null");
  EXPECT_EQ(
      status().body,
      R"({"supported":true,"enabled":true,"downloading":false,"ready":null,"routingInUse":false})");
}

TEST_F(UpdateCommandsTest, SwitchingAutomaticUpdatesOffInASaveDropsTheReadyUpdate) {
  offer("4.0.51-qm1");
  auto downloaded = call<&run_task<&download_app_update>>("download_app_update");
  ASSERT_TRUE(downloaded.ok) << downloaded.body;
  EXPECT_EQ(downloaded.body, R"({"version":"4.0.51-qm1","notes":null})");
  EXPECT_EQ(status().body,
            R"({"supported":true,"enabled":true,"downloading":false,)"
            R"("ready":{"version":"4.0.51-qm1","notes":null},"routingInUse":false})");

  auto next = settings::settings_snapshot();
  next.auto_update_enabled = false;
  CommandContext ctx{.command = "save_settings", .app = shell_.app};
  auto saved = boost::asio::co_spawn(shell_.rt.io_executor(), save_settings(ctx, next),
                                     boost::asio::use_future)
                   .get();
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(
      status().body,
      R"({"supported":true,"enabled":false,"downloading":false,"ready":null,"routingInUse":false})");
  set_auto_update(true);
  EXPECT_EQ(shell_.app->state<upd::UpdateService>()->ready_update_version(), std::nullopt)
      << "the update was dropped, not only hidden";
  ASSERT_EQ(announced_.size(), 2u);
  EXPECT_EQ(announced_[1], std::nullopt);
}

TEST_F(UpdateCommandsTest, WithoutTheUpdateServiceTheCommandsSayWhatIsMissing) {
  FakeShell bare;
  auto a = bare.call<&run_task<&download_app_update>>("download_app_update", json::Value::object());
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.body.find("update service"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace tallowby::commands
