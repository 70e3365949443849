// The WebDAV and S3 settings commands through their registered runners: the stored password,
// secret key and passphrase across forms that never show them, and a clear that waits for a
// sync run holding `sync_lock`.

#include <gtest/gtest.h>

#include <atomic>

#include "commands/fake_invocation.hpp"
#include "commands/remote_sync.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/provider/service_fixture.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::commands {
namespace {

using cmdtest::AnswerBox;
using cmdtest::FakeShell;

constexpr TaskRunner kWebDavSave = &run_task<&sync_save_settings<WebDavSync>, "state", "settings",
                                             "passwordTouched", "encryptionKeyTouched">;
constexpr TaskRunner kS3Save = &run_task<&sync_save_settings<S3Sync>, "state", "settings",
                                         "passwordTouched", "encryptionKeyTouched">;

class SyncSettingsCommands : public services::provider::testing::ServiceTest {
 public:
  SyncSettingsCommands() {
    shell_.app->manage(std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &ctx()));
  }
  ~SyncSettingsCommands() override {
    log::set_capture(nullptr);
    log::set_max_level(level_before_);
  }

  template <TaskRunner Runner>
  cmdtest::Answer call(std::string command, json::Value payload = json::Value::object()) {
    return shell_.call<Runner>(std::move(command), std::move(payload));
  }
  static json::Value dav_form(std::string password, std::string key) {
    return {{"enabled", true},         {"autoSync", false},
            {"baseUrl", "https://dav.example.com/dav/"},
            {"username", "me"},        {"password", std::move(password)},
            {"remoteRoot", ""},        {"profile", ""},
            {"encryptionKey", std::move(key)}};
  }
  static json::Value s3_form(std::string secret, std::string key) {
    return {{"enabled", true},          {"autoSync", false},       {"region", "us-east-1"},
            {"bucket", "snap"},         {"accessKeyId", "AKID"},   {"secretAccessKey", secret},
            {"endpoint", ""},           {"remoteRoot", ""},        {"profile", ""},
            {"encryptionKey", std::move(key)}};
  }

  FakeShell shell_;
  log::Level level_before_ = log::max_level();
};

// One form after the other over the same stored record.
struct Step {
  std::string secret;  // the submitted password or secret key
  std::string key;     // the submitted passphrase
  json::Value secret_touched;
  json::Value key_touched;
  std::string want_secret;
  std::string want_key;
};

json::Value with_flags(json::Value settings, const Step& s) {
  json::Value payload{{"settings", std::move(settings)}};
  if (!s.secret_touched.is_null()) {
    payload["passwordTouched"] = s.secret_touched;
  }
  if (!s.key_touched.is_null()) {
    payload["encryptionKeyTouched"] = s.key_touched;
  }
  return payload;
}

TEST_F(SyncSettingsCommands, ThePassphraseStaysUnlessItsOwnFlagClearsIt) {
  const Step dav_steps[] = {
      {"pw", "k1", nullptr, nullptr, "pw", "k1"},
      // A new, empty password: the passphrase the form never showed stays.
      {"", "", true, nullptr, "", "k1"},
      {"pw2", "", false, false, "pw2", "k1"},
      {"", "", nullptr, true, "pw2", ""},
      {"", "k2", nullptr, nullptr, "pw2", "k2"},
  };
  for (const auto& s : dav_steps) {
    SCOPED_TRACE(s.want_secret + "/" + s.want_key);
    const auto saved =
        call<kWebDavSave>("webdav_sync_save_settings", with_flags(dav_form(s.secret, s.key), s));
    ASSERT_EQ(saved.body, R"({"success":true})");
    const auto stored = settings::get_webdav_sync_settings();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->password, s.want_secret);
    EXPECT_EQ(stored->encryption_key, s.want_key);
  }

  const Step s3_steps[] = {
      {"secret", "k1", nullptr, nullptr, "secret", "k1"},
      {"secret2", "", true, nullptr, "secret2", "k1"},
      {"", "", nullptr, nullptr, "secret2", "k1"},
      {"", "", false, true, "secret2", ""},
  };
  for (const auto& s : s3_steps) {
    SCOPED_TRACE(s.want_secret + "/" + s.want_key);
    const auto saved =
        call<kS3Save>("s3_sync_save_settings", with_flags(s3_form(s.secret, s.key), s));
    ASSERT_EQ(saved.body, R"({"success":true})");
    const auto stored = settings::get_s3_sync_settings();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->secret_access_key, s.want_secret);
    EXPECT_EQ(stored->encryption_key, s.want_key);
  }
}

TEST_F(SyncSettingsCommands, ClearWaitsForTheRunningSync) {
  ASSERT_EQ(call<kWebDavSave>("webdav_sync_save_settings", {{"settings", dav_form("pw", "k")}})
                .body,
            R"({"success":true})");
  log::set_max_level(log::Level::Info);
  std::atomic<bool> waiting = false;
  log::set_capture([&](log::Level, std::string_view, std::string_view message) {
    if (message.find("clear waits for the sync run") != std::string_view::npos) {
      waiting = true;
    }
  });
  auto held = ctx().sync_lock->try_lock();
  ASSERT_TRUE(held);
  AnswerBox box;
  shell_.spawn<&run_task<&sync_clear_settings<WebDavSync>, "state">>("webdav_sync_clear_settings",
                                                                json::Value::object(), box);
  ASSERT_TRUE(tallowby::testing::eventually([&] { return waiting.load(); }));
  EXPECT_EQ(box.count(), 0);
  EXPECT_TRUE(settings::get_webdav_sync_settings());
  held->unlock();
  const auto answer = box.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"success":true})");
  EXPECT_FALSE(settings::get_webdav_sync_settings());
  // The lock went back.
  EXPECT_TRUE(ctx().sync_lock->try_lock());
}

}  // namespace
}  // namespace tallowby::commands
