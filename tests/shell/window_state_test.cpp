#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "shell/application.hpp"
#include "shell/kv_store.hpp"

namespace tallowby::shell {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

class WindowStateTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv test_home{"TALLOWBY_TEST_HOME", home.path().string()};

  static std::shared_ptr<Window> window(const char* label, WindowGeometry g) {
    auto w = std::make_shared<Window>(label);
    EXPECT_TRUE(w->set_geometry(g).has_value());
    return w;
  }
};

TEST_F(WindowStateTest, SavedGeometryIsRestoredOntoANewWindow) {
  std::vector<std::shared_ptr<Window>> ws{window("main", {10, -20, 1200, 700, false})};
  ASSERT_TRUE(save_windows(ws).has_value());
  EXPECT_TRUE(std::filesystem::exists(store_dir() / ".window-state.json"));

  Window fresh("main");
  ASSERT_TRUE(restore(fresh));
  WindowGeometry g = fresh.geometry();
  EXPECT_EQ(g.x, 10);
  EXPECT_EQ(g.y, -20);
  EXPECT_EQ(g.width, 1200u);
  EXPECT_EQ(g.height, 700u);
  EXPECT_FALSE(g.maximized);
}

TEST_F(WindowStateTest, MaximisedWindowKeepsItsNormalGeometry) {
  std::vector<std::shared_ptr<Window>> normal{window("main", {5, 6, 1100, 650, false})};
  ASSERT_TRUE(save_windows(normal).has_value());
  std::vector<std::shared_ptr<Window>> maxed{window("main", {0, 0, 2560, 1400, true})};
  ASSERT_TRUE(save_windows(maxed).has_value());

  auto s = read_saved_state("main");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->maximized);
  EXPECT_EQ(s->width, 1100u);
  EXPECT_EQ(s->x, 5);
}

TEST_F(WindowStateTest, TrayPanelIsNeitherSavedNorRestored) {
  std::vector<std::shared_ptr<Window>> ws{window("tray-panel", {1, 2, 300, 400, false}),
                                          window("main", {1, 2, 1000, 700, false})};
  ASSERT_TRUE(save_windows(ws).has_value());
  auto store = KvStore::open_path(window_state_path());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->get("tray-panel"), std::nullopt);

  // Even an entry written by hand is not applied to the panel.
  store->set("tray-panel", json::Value{{"x", 1}, {"y", 1}, {"width", 9}, {"height", 9}});
  ASSERT_TRUE(store->save().has_value());
  Window panel("tray-panel");
  EXPECT_FALSE(restore(panel));
}

TEST_F(WindowStateTest, CorruptOrInvalidEntriesAreIgnoredAndReplaced) {
  std::filesystem::create_directories(store_dir());
  std::ofstream(window_state_path()) << "{broken";
  Window w("main");
  EXPECT_FALSE(restore(w));
  std::vector<std::shared_ptr<Window>> ws{window("main", {1, 1, 800, 600, false})};
  ASSERT_TRUE(save_windows(ws).has_value());
  EXPECT_TRUE(read_saved_state("main").has_value());

  auto store = KvStore::open_path(window_state_path());
  store->set("main", json::Value{{"x", 1}, {"y", 1}, {"width", -5}, {"height", 10}});
  ASSERT_TRUE(store->save().has_value());
  EXPECT_FALSE(read_saved_state("main").has_value());
}

}  // namespace
}  // namespace tallowby::shell
