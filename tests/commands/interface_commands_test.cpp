// Commands of the interface shell: which links may open, what a settings save keeps and reacts
// to, the window theme and the refused update commands.

#include <gtest/gtest.h>

#include "commands/fake_invocation.hpp"
#include "commands/handler.hpp"
#include "commands/misc.hpp"
#include "commands/settings.hpp"
#include "core/scoped_temp_home.hpp"

namespace tallowby::commands {
namespace {

using cmdtest::Answer;
using cmdtest::AnswerBox;
using cmdtest::FakeShell;

// The whole text must match, with no trimming and no case folding, so " update" and "Install" both
// fail. The error repeats the input unchanged; for the empty input it ends right after the colon
// and space.
TEST(ParseToolAction, OnlyTheExactLowerCaseNamesAreActions) {
  EXPECT_EQ(parse_tool_action("install").value(), ToolAction::Install);
  EXPECT_EQ(parse_tool_action("update").value(), ToolAction::Update);
  for (const char* text : {"Install", "uninstall", "", " update"}) {
    auto parsed = parse_tool_action(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().display(), std::string("Unsupported tool action: ") + text);
  }
}

TEST(OpenExternal, OnlyWebAndMailLinksAreOpenedInTheirNormalForm) {
  const struct {
    const char* input;
    const char* result;  // the URL handed on, or the failure text
    bool ok;
  } cases[] = {
      {"example.com/docs?a=1", "https://example.com/docs?a=1", true},
      {"  example.com/docs  ", "https://example.com/docs", true},
      {"example.com", "https://example.com/", true},
      {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path", true},
      {"http://example.com", "http://example.com/", true},
      {"mailto:someone@example.com", "mailto:someone@example.com", true},
      {"127.0.0.1:8080", "https://127.0.0.1:8080/", true},
      {"localhost:8080", "只能打开 http、https 或 mailto 链接", false},
      {"file:///etc/passwd", "只能打开 http、https 或 mailto 链接", false},
      {"ftp://example.com/x", "只能打开 http、https 或 mailto 链接", false},
      {"javascript:alert(1)", "只能打开 http、https 或 mailto 链接", false},
      {"quillmark-tallowby://v1/import", "只能打开 http、https 或 mailto 链接", false},
      {"http://", "链接格式无效", false},
      {"exa mple.com", "链接格式无效", false},
  };
  for (const auto& c : cases) {
    auto r = validate_external_url(c.input);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().display();
      EXPECT_EQ(*r, c.result) << c.input;
    } else {
      // The message after an assertion is evaluated only when the assertion fails, so *r is read
      // here exactly when r holds a value.
      ASSERT_FALSE(r.has_value()) << c.input << " -> " << *r;
      EXPECT_EQ(r.error().display(), c.result) << c.input;
    }
  }
}

// Builds the stored side of the merge. The optional blocks must be filled before their fields are
// set through the arrow, and the values are distinct, so a secret restored into the wrong field
// shows up.
settings::AppSettings stored_record() {
  settings::AppSettings s;
  s.webdav_sync = settings::WebDavSyncSettings{};
  s.webdav_sync->base_url = "https://dav.example.com";
  s.webdav_sync->password = "dav-secret";
  s.webdav_sync->encryption_key = "dav-passphrase";
  s.s3_sync = settings::S3SyncSettings{};
  s.s3_sync->secret_access_key = "s3-secret";
  s.s3_sync->encryption_key = "s3-passphrase";
  s.local_migrations = settings::LocalMigrations{};
  s.local_migrations->codex_quota_protection_default_on_v1 = true;
  s.proxy_client_host = "10.0.0.2";
  s.lightweight_mode = true;
  return s;
}

TEST(SaveSettings, SecretsAndMigrationRecordsSurviveWhatTheInterfaceSends) {
  const settings::AppSettings old = stored_record();

  // What get_settings handed out comes back with the secrets empty.
  settings::AppSettings echoed = old;
  echoed.webdav_sync->password.clear();
  echoed.s3_sync->secret_access_key.clear();
  echoed.webdav_sync->encryption_key.clear();
  echoed.s3_sync->encryption_key.clear();
  // These three are not secrets, yet the merge also takes them from the stored record, so a form
  // that leaves them out or sends a default does not erase them.
  echoed.local_migrations.reset();
  echoed.proxy_client_host.reset();
  echoed.lightweight_mode = false;
  auto merged = merge_incoming_settings(old, echoed);
  EXPECT_EQ(merged.webdav_sync->password, "dav-secret");
  EXPECT_EQ(merged.s3_sync->secret_access_key, "s3-secret");
  EXPECT_EQ(merged.webdav_sync->encryption_key, "dav-passphrase");
  EXPECT_EQ(merged.s3_sync->encryption_key, "s3-passphrase");
  EXPECT_EQ(merged.local_migrations, old.local_migrations);
  EXPECT_EQ(merged.proxy_client_host, old.proxy_client_host);
  // The incoming value was false, so true can only have come from the stored record.
  EXPECT_TRUE(merged.lightweight_mode);

  // A new secret replaces the stored one; a missing block keeps the stored block.
  settings::AppSettings changed = echoed;
  changed.webdav_sync->password = "new-secret";
  changed.webdav_sync->encryption_key = "new-passphrase";
  // Dropping the block differs from emptying its secrets: here the stored block must come back
  // whole, which is why the blocks are compared and not single fields.
  changed.s3_sync.reset();
  merged = merge_incoming_settings(old, changed);
  EXPECT_EQ(merged.webdav_sync->password, "new-secret");
  EXPECT_EQ(merged.webdav_sync->encryption_key, "new-passphrase");
  EXPECT_EQ(merged.s3_sync, old.s3_sync);

  // A form that names another server never takes the stored password along; the passphrase,
  // which never leaves this device, is kept.
  settings::AppSettings moved = echoed;
  // The address is the one difference from the first merge. There the empty password was refilled
  // with dav-secret; here it has to stay empty.
  moved.webdav_sync->base_url = "https://elsewhere.example/dav/";
  merged = merge_incoming_settings(old, moved);
  EXPECT_EQ(merged.webdav_sync->password, "");
  EXPECT_EQ(merged.webdav_sync->encryption_key, "dav-passphrase");
}

TEST(SaveSettings, TheChangeSetComparesOnlyWhatTheFollowUpsNeed) {
  const settings::AppSettings old;
  // Applies one edit to a fresh copy of the default record, so a raised flag can be traced to that
  // edit alone.
  auto changes = [&](auto edit) {
    settings::AppSettings next = old;
    edit(next);
    return settings_changes(old, next);
  };
  EXPECT_FALSE(changes([](auto&) {}).stack);
  EXPECT_TRUE(changes([](auto& s) { s.codex_stack_subagent_model = ""; }).stack)
      << "absent and present count as different";
  EXPECT_TRUE(changes([](auto& s) { s.native_tray_menu = !s.native_tray_menu; }).tray_mode);
  // An absent visibility block reads as every tool visible.
  EXPECT_FALSE(changes([](auto& s) { s.visible_apps = settings::VisibleApps{}; }).visibility);
  // The block is as present as in the check above; the hidden gemini entry is what makes the
  // difference.
  EXPECT_TRUE(changes([](auto& s) {
                s.visible_apps = settings::VisibleApps{};
                s.visible_apps->gemini = false;
              }).visibility);
  // The flag has a direction: going from on to off raises it, and going from off to on does not.
  settings::AppSettings on = old;
  on.auto_update_enabled = true;
  settings::AppSettings off = old;
  EXPECT_TRUE(settings_changes(on, off).auto_update_off);
  EXPECT_FALSE(settings_changes(off, on).auto_update_off);
  EXPECT_TRUE(
      changes([](auto& s) { s.codex_proxy_without_official_login = true; }).official_login_pause);
  // A field that has nothing to do with the stack must leave the stack flag down.
  EXPECT_FALSE(changes([](auto& s) { s.launch_on_startup = !s.launch_on_startup; }).stack);
}

// Runs window commands on a fake shell. The main window is created up front because the theme test
// looks it up by its label.
class WindowCommandsTest : public ::testing::Test {
 protected:
  WindowCommandsTest() { shell_.app->create_window(shell::kMainWindow); }
  template <TaskRunner Runner>
  Answer call(std::string command, json::Value payload) {
    return shell_.call<Runner>(std::move(command), std::move(payload));
  }
  FakeShell shell_;
};

// The cases share one window and run in order. "Dark" comes right after "light", so the empty
// stored theme shows that an unknown name resets the earlier choice and does not leave it
// standing.
TEST_F(WindowCommandsTest, TheThemeIsDarkOrLightExactlyAndOtherwiseTheSystems) {
  const struct {
    const char* theme;
    const char* stored;
  } cases[] = {{"dark", "dark"}, {"light", "light"}, {"Dark", ""}, {"", ""}, {"system", ""}};
  for (const auto& c : cases) {
    auto a = call<&run_task<&set_window_theme, "theme">>("set_window_theme", {{"theme", c.theme}});
    EXPECT_TRUE(a.ok) << a.body;
    // A command without a result still answers, with JSON null.
    EXPECT_EQ(a.body, "null");
    EXPECT_EQ(shell_.app->window(shell::kMainWindow)->theme(), c.stored) << c.theme;
  }
}

TEST_F(WindowCommandsTest, UpdatesAreRefusedButArgumentsAreStillRead) {
  auto refused = call<&run_task<&open_portable_update_download, "version">>(
      "open_portable_update_download", {{"version", "9.9.9"}});
  EXPECT_EQ(refused.body, kUpdateRefusal);
  // With the version missing, the answer must be some other failure than the refusal. That shows
  // the arguments are decoded before the command body gets to refuse.
  auto missing = call<&run_task<&open_portable_update_download, "version">>(
      "open_portable_update_download", json::Value::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.body, kUpdateRefusal);
  EXPECT_EQ(call<&run_task<&check_for_updates>>("check_for_updates", json::Value::object()).body,
            kUpdateRefusal);
}

TEST_F(WindowCommandsTest, WithoutADisplayTheClipboardFailsWithItsOwnText) {
  // Both variables are cleared, as either an X11 or a Wayland display might serve the clipboard.
  // The guards are named locals so that they last past the call; unnamed temporaries would end at
  // their own semicolons.
  tallowby::testing::ScopedEnv x("DISPLAY", std::nullopt);
  tallowby::testing::ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  auto a = call<&run_task<&copy_text_to_clipboard, "text">>("copy_text_to_clipboard",
                                                            {{"text", "hello"}});
  EXPECT_FALSE(a.ok);
  // Only the fixed prefix is compared; the cause that follows it is left open and printed if the
  // check fails.
  EXPECT_TRUE(a.body.starts_with("写入系统剪贴板失败: ")) << a.body;
}

}  // namespace
}  // namespace tallowby::commands
