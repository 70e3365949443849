// Handing addresses and files to the desktop: detached starts and revealing items.

#include "shell/opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"

namespace tallowby::shell {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

TEST(Opener, DetachedStartsNeedTheProgramOnPath) {
  TempDir d;
  const auto marker = d.path() / "ran";
  // The first argument after the script text becomes `$0`, so the marker path reaches the shell as
  // data and needs no escaping.
  ASSERT_TRUE(launch_detached({"sh", "-c", "echo > \"$0\"", marker.string()}).has_value());
  // The launch returns without waiting for the program, hence the polling for the marker.
  EXPECT_TRUE(tallowby::testing::eventually([&] { return std::filesystem::exists(marker); }))
      << "the program ran on its own";
  auto missing = launch_detached({"no-such-program-tallowby"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "no-such-program-tallowby not found on PATH");
}

TEST(Opener, AFolderOpensItselfAFileItsFolderAndAMissingPathFails) {
  TempDir d;
  ScopedEnv path("PATH", std::string("/nonexistent"));  // no file-manager service either
  const auto file = d.path() / "log.txt";
  std::ofstream(file) << "x";
  std::vector<std::vector<std::string>> launched;
  // Records the command and reports success without starting anything. It holds `launched` by
  // reference, so the vector is declared first.
  DetachedLauncher record = [&](const std::vector<std::string>& argv) -> Status {
    launched.push_back(argv);
    return {};
  };
  ASSERT_TRUE(reveal_in_file_manager(d.path(), record).has_value());
  ASSERT_TRUE(reveal_in_file_manager(file, record).has_value());
  EXPECT_FALSE(reveal_in_file_manager(d.path() / "gone.txt", record).has_value());
  // Both entries name the folder: the first call was given it directly, the second got there from
  // the parent of log.txt. The missing path added no third entry.
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"xdg-open", d.path().string()},
                                                             {"xdg-open", d.path().string()}}));
}

}  // namespace
}  // namespace tallowby::shell
