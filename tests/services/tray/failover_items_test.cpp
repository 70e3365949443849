/*
 * Checks how a failover queue is appended to a tray menu: ids and labels are paired by position
 * into numbered, disabled check items, and the current id decides which one is checked.
 */
#include "services/tray/failover_items.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::tray {
namespace {

TEST(TrayFailoverItems, NumberedDisabledAndOnlyTheCurrentChecked) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  // The fourth label has no id to pair with and must not produce a row.
  const std::vector<std::string> labels = {"Alpha", "Beta", "Gamma", "ignored"};
  struct Case {
    std::optional<std::string> current;
    std::vector<bool> checked;
  };
  // No current provider, or one outside the queue such as zz, leaves every row unchecked.
  for (const Case& c : {Case{"b", {false, true, false}}, Case{std::nullopt, {false, false, false}},
                        Case{"zz", {false, false, false}}}) {
    std::vector<TrayCheckItem> menu = {{.id = "info:claude:failover", .text = "Queue"}};
    append_failover_queue_items(menu, "claude", ids, labels, c.current);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].id, "info:claude:failover");  // what was there stays first
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(menu[i + 1].id, "prov:claude:" + ids[i]);
      EXPECT_EQ(menu[i + 1].text, std::to_string(i + 1) + ". " + labels[i]);
      EXPECT_FALSE(menu[i + 1].enabled);
      EXPECT_EQ(menu[i + 1].checked, c.checked[i]);
    }
  }
  std::vector<TrayCheckItem> short_labels;
  // Three ids with one label give one row: the shorter list sets the length.
  append_failover_queue_items(short_labels, "codex", ids, {"Only"}, std::nullopt);
  EXPECT_EQ(short_labels, (std::vector<TrayCheckItem>{
                              {.id = "prov:codex:a", .text = "1. Only", .enabled = false}}));
}

}  // namespace
}  // namespace tallowby::services::tray
