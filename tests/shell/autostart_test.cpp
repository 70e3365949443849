/*
 * Checks that start at login is switched on by writing one desktop entry file and off by removing
 * it. Most tests hand a folder and a hand-built entry to the `_in` functions; the last uses the
 * functions that find both for themselves, with the home folder redirected. Each test works in its
 * own temporary folder.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::shell {
namespace {

using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

TEST(AutoLaunch, EnableTwiceLeavesOneEntryWithTheQuotedPath) {
  TempDir d;
  AutoLaunch entry{kAutoLaunchName, "/opt/X Y/x", {}};
  // The "autostart" folder does not exist yet, so enabling has to create it.
  ASSERT_TRUE(enable_auto_launch_in(d.path() / "autostart", entry).has_value());
  ASSERT_TRUE(enable_auto_launch_in(d.path() / "autostart", entry).has_value());

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(d.path() / "autostart")) {
    files.push_back(e.path().filename());
  }
  // Listing the whole folder shows that the second call replaced the entry and left no other file
  // beside it.
  ASSERT_EQ(files, std::vector<std::filesystem::path>{"quillmark-tallowby.desktop"});
  EXPECT_EQ(read_file(d.path() / "autostart" / "quillmark-tallowby.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillmark Tallowby\n"
            "Exec=\"/opt/X Y/x\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutoLaunch, DisableRemovesTheEntryAndFailsWhenThereIsNone) {
  TempDir d;
  AutoLaunch entry{kAutoLaunchName, "/usr/bin/x", {}};
  ASSERT_TRUE(enable_auto_launch_in(d.path(), entry).has_value());
  ASSERT_TRUE(disable_auto_launch_in(d.path(), entry).has_value());
  EXPECT_FALSE(std::filesystem::exists(d.path() / kAutoLaunchFile));

  // The entry is already gone, so this removal fails with system error 2, "no such file", which
  // must appear in the message.
  auto again = disable_auto_launch_in(d.path(), entry);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::Message);
  EXPECT_TRUE(again.error().display().starts_with("禁用开机自启失败: ")) << again.error().display();
  EXPECT_NE(again.error().display().find("os error 2"), std::string::npos);
}

TEST(AutoLaunch, EnableFailureCarriesTheSystemError) {
  TempDir d;
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // enabling is tried.
  std::ofstream(d.path() / "file") << "x";  // a file where the folder should be
  auto st = enable_auto_launch_in(d.path() / "file", {kAutoLaunchName, "/x", {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().display().starts_with("启用开机自启失败: ")) << st.error().display();
}

TEST(AutoLaunch, DefaultEntryIsThisExecutableUnderTheHomeConfigFolder) {
  TempDir home;
  // This must be set before the calls below, as they work out the home folder themselves.
  ScopedEnv h("TALLOWBY_TEST_HOME", home.path().string());
  auto entry = build_auto_launch();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, "Quillmark Tallowby");
  EXPECT_TRUE(entry->args.empty());
  ASSERT_TRUE(enable_auto_launch().has_value());
  auto file = home.path() / ".config" / "autostart" / kAutoLaunchFile;
  // The expected path comes from the entry, so the check holds wherever the test binary was built.
  EXPECT_NE(read_file(file).find("Exec=\"" + entry->exe_path + "\"\n"), std::string::npos);
  ASSERT_TRUE(disable_auto_launch().has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tallowby::shell
