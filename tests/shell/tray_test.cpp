#include "shell/tray.hpp"

#include "shell/tray_host.hpp"

#include <gtest/gtest.h>

namespace tallowby::shell {
namespace {

TEST(TrayRegistry, AddChangeAndRemoveIcons) {
  TrayRegistry tray;
  ASSERT_TRUE(tray.add({"tallowby", "Tallowby", std::nullopt, true}).has_value());
  auto dup = tray.add({"tallowby", "again", std::nullopt, true});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(tray.get("tallowby")->tooltip, "Tallowby");

  EXPECT_TRUE(tray.set_menu("tallowby", json::Value::array({"show", "quit"})));
  EXPECT_TRUE(tray.set_visible("tallowby", false));
  EXPECT_FALSE(tray.set_tooltip("missing", "x"));
  auto icon = tray.get("tallowby");
  EXPECT_FALSE(icon->visible);
  EXPECT_EQ(icon->menu->size(), 2u);

  auto removed = tray.remove("tallowby");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->id, "tallowby");
  EXPECT_FALSE(tray.remove("tallowby").has_value());
  EXPECT_FALSE(tray.get("tallowby").has_value());
}

TEST(TrayHostState, AnIconWithoutMenuOffersTheOpenPanelEntryWhenItHasItsText) {
  TrayIcon icon;
  icon.id = "tallowby";
  EXPECT_TRUE(tray_host_state(icon).menu.empty());
  icon.open_panel_text = "Open quick panel";
  const auto panel_mode = tray_host_state(icon).menu;
  ASSERT_EQ(panel_mode.size(), 1u);
  EXPECT_EQ(panel_mode[0].id, "panel:open");
  EXPECT_EQ(panel_mode[0].label, "Open quick panel");
  EXPECT_EQ(panel_mode[0].kind, platform::TrayMenuNode::Kind::Item);
  icon.menu = json::Value::array({json::Value{{"id", "quit"}, {"text", "Quit"}}});
  const auto native = tray_host_state(icon).menu;
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0].id, "quit");
}

}  // namespace
}  // namespace tallowby::shell
