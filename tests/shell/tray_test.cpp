#include "shell/tray.hpp"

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

}  // namespace
}  // namespace tallowby::shell
