// The windows' grants over the shell's own operations, and the link opener's scope.

#include "ui/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tallowby::ui {
namespace {

// Pins down which operations each window may call and which addresses may be opened, so that a
// changed grant shows up as a failing test. Most tests build a fresh access list, from the
// application's builder or the setup page's, and run a table of calls through check_call or
// check_open_url. Both return an optional: empty means the call may proceed, a value is the
// refusal text. No state is shared between tests, so they can run in any order. The last test
// exercises the wildcard matcher on its own, without a list.
TEST(Permissions, MainHoldsTheDefaultSetPlusItsOwnRowsAndThePanelOnlyTheDefaultSet) {
  const AccessControl acl = build_access_control();
  auto main_ops = granted_operations(acl, "main");
  auto panel_ops = granted_operations(acl, "tray-panel");
  // The totals are exact, so adding or removing a grant means updating them here. Main's list is
  // 17 entries longer than the panel's (105 - 88).
  EXPECT_EQ(main_ops.size(), 105u);
  EXPECT_EQ(panel_ops.size(), 88u);
  // Sizes alone would miss an operation granted to the panel but not to main; this lookup names it
  // in the failure.
  for (auto op : panel_ops) {
    EXPECT_NE(std::find(main_ops.begin(), main_ops.end(), op), main_ops.end()) << op;
  }
  EXPECT_TRUE(granted_operations(acl, "other").empty());
  EXPECT_TRUE(acl.denies.empty());
  EXPECT_FALSE(acl.check_own_commands);
}

TEST(Permissions, TheCallGateByWindowAndOperation) {
  const AccessControl acl = build_access_control();
  // The local field says whether the shell served the calling page: main may call
  // plugin:app|version when it is true and is refused when it is false.
  const struct Case {
    const char* window;
    const char* operation;
    bool local;
    bool allowed;
  } cases[] = {
      // Granted to both.
      {"main", "plugin:window|is_maximized", true, true},
      {"tray-panel", "plugin:window|is_maximized", true, true},
      {"tray-panel", "plugin:app|version", true, true},
      {"tray-panel", "plugin:window|internal_toggle_maximize", true, true},
      // Main alone.
      {"main", "plugin:window|minimize", true, true},
      {"main", "plugin:window|close", true, true},
      {"main", "plugin:process|exit", true, true},
      {"main", "plugin:log|log", true, true},
      {"tray-panel", "plugin:window|close", true, false},
      {"tray-panel", "plugin:window|minimize", true, false},
      {"tray-panel", "plugin:window|start_dragging", true, false},
      {"tray-panel", "plugin:webview|set_webview_zoom", true, false},
      {"tray-panel", "plugin:window|toggle_maximize", true, false},
      {"tray-panel", "plugin:dialog|message", true, false},
      {"tray-panel", "plugin:opener|open_url", true, false},
      {"tray-panel", "plugin:opener|reveal_item_in_dir", true, false},
      {"tray-panel", "plugin:process|exit", true, false},
      {"tray-panel", "plugin:process|restart", true, false},
      {"tray-panel", "plugin:log|log", true, false},
      // Granted to neither.
      {"main", "plugin:store|get", true, false},
      {"main", "plugin:deep-link|get_current", true, false},
      {"main", "plugin:window-state|save_window_state", true, false},
      {"main", "plugin:opener|open_path", true, false},
      {"main", "plugin:window|set_title", true, false},
      // An unknown label, and a page the shell did not serve.
      {"settings", "plugin:app|version", true, false},
      {"main", "plugin:app|version", false, false},
      // The channel operation and the program's own commands pass unchecked.
      {"settings", "plugin:channel|fetch", false, true},
      {"tray-panel", "tray_panel_state", true, true},
      {"other", "get_settings", false, true},
  };
  for (const auto& c : cases) {
    // The label fills both the third and fourth arguments, so these rows cover only calls where
    // the two agree.
    auto refusal = check_call(acl, c.operation, c.window, c.window, c.local);
    if (c.allowed) {
      EXPECT_FALSE(refusal.has_value()) << c.window << " " << c.operation;
    } else {
      // ASSERT, not EXPECT, because the next line dereferences the optional, which is undefined
      // when it is empty. A failure here leaves the test at once, so later rows go unchecked.
      ASSERT_TRUE(refusal.has_value()) << c.window << " " << c.operation;
      // The wording is matched exactly: plugin:store|get must give "Command plugin:store|get not
      // allowed by ACL".
      EXPECT_EQ(*refusal, std::string("Command ") + c.operation + " not allowed by ACL");
    }
  }
}

TEST(Permissions, TheSetupPageMayQueryAndDragItsWindowButNotChangeItOrOpenDialogs) {
  const AccessControl acl = build_setup_access_control();
  // No window column is needed, since the loop passes "main" for every row.
  const struct Case {
    const char* operation;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", true, true},
      {"plugin:app|identifier", true, true},
      {"plugin:event|listen", true, true},
      {"plugin:event|emit", true, true},
      {"plugin:path|join", true, true},
      {"plugin:window|inner_size", true, true},
      {"plugin:window|is_maximized", true, true},
      {"plugin:window|internal_toggle_maximize", true, true},
      {"plugin:webview|webview_size", true, true},
      {"plugin:window|start_dragging", true, true},
      // Changing the window goes through the setup's own commands only.
      {"plugin:window|minimize", true, false},
      {"plugin:window|close", true, false},
      {"plugin:window|hide", true, false},
      {"plugin:window|set_title", true, false},
      {"plugin:window|toggle_maximize", true, false},
      {"plugin:dialog|open", true, false},
      {"plugin:dialog|message", true, false},
      {"plugin:opener|open_url", true, false},
      {"plugin:process|exit", true, false},
      // Nothing for a page the shell did not serve.
      {"plugin:window|start_dragging", false, false},
      // The setup commands themselves pass.
      {"start_install", true, true},
  };
  for (const auto& c : cases) {
    auto refusal = check_call(acl, c.operation, "main", "main", c.local);
    // A refusal must be present exactly when the row is not allowed; its text is not compared
    // here.
    EXPECT_EQ(refusal.has_value(), !c.allowed) << c.operation << " local=" << c.local;
  }
  // The setup list gives the panel's label nothing, unlike the application's list with its 88
  // entries.
  EXPECT_TRUE(granted_operations(acl, "tray-panel").empty());
}

TEST(Permissions, TheOpenerOpensOnlyWebMailAndTelephoneAddresses) {
  const AccessControl acl = build_access_control();
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://example.com", true},
      {"https://example.com/docs/a?b=c#d", true},
      {"mailto:someone@example.com", true},
      {"tel:+491234", true},
      {"file:///etc/passwd", false},
      {"quillmark-tallowby://v1/import?resource=provider", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto refusal = check_open_url(acl, c.url);
    if (c.allowed) {
      EXPECT_FALSE(refusal.has_value()) << c.url;
    } else {
      // Comparing whole optionals needs no dereference: a missing refusal simply compares unequal,
      // and the loop carries on with the next row.
      EXPECT_EQ(refusal,
                std::optional<std::string>(std::string("Not allowed to open url ") + c.url));
    }
  }
}

// The pattern must cover the whole text. In aXXbYYc the stars take XX and YY; without the final c
// nothing matches the pattern's last letter. A star also crosses slashes, and a pattern without
// one demands equality, so main rejects main2.
TEST(Permissions, WildcardsSpanAnyRunOfCharacters) {
  EXPECT_TRUE(wildcard_match("https://*", "https://a/b/c"));
  EXPECT_TRUE(wildcard_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(wildcard_match("a*b*c", "aXXbYY"));
  EXPECT_TRUE(wildcard_match("main", "main"));
  EXPECT_FALSE(wildcard_match("main", "main2"));
}

}  // namespace
}  // namespace tallowby::ui
