/*
 * Looks up programs in a PATH-style list and runs one to its end, using small shell scripts in
 * temporary folders.
 */
#include "platform/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::platform {
namespace {

using tallowby::testing::TempDir;

void make_script(const std::filesystem::path& p, std::string_view body, mode_t mode = 0755) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), mode);
}

TEST(FindOnPath, SearchesAbsoluteEntriesForExecutableFiles) {
  TempDir a, b;
  make_script(a.path() / "tool", "exit 0", 0644);  // not executable
  make_script(b.path() / "tool", "exit 0");
  std::filesystem::create_directory(a.path() / "dir");
  // A relative and an empty entry come first, then the folder whose tool has mode 0644; the search
  // must pass all three and stop at b.
  std::string list = "relative::" + a.path().string() + ":" + b.path().string();

  EXPECT_EQ(find_on_path("tool", list), b.path() / "tool");
  EXPECT_EQ(find_on_path("dir", a.path().string()), std::nullopt);
  EXPECT_EQ(find_on_path("missing", list), std::nullopt);
  EXPECT_EQ(find_on_path("b/tool", "/"), std::nullopt);
  EXPECT_EQ(find_on_path("", list), std::nullopt);
}

TEST(RunAndWait, ReturnsExitStatusAndPassesArgumentsVerbatim) {
  TempDir d;
  auto out = d.path() / "args";
  make_script(d.path() / "t", "printf '%s|' \"$@\" > '" + out.string() + "'; exit 3");
  // The leading "t" is argv[0], so $@ holds the other three. A shell in between would have
  // expanded $(echo no) to no.
  auto rc = run_and_wait(d.path() / "t", {"t", "a b", "$(echo no)", ";"});
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 3);
  EXPECT_EQ(tallowby::testing::read_file(out), "a b|$(echo no)|;|");
}

TEST(RunAndWait, UnstartableProgramIsAnError) {
  auto rc = run_and_wait("/nonexistent/prog", {"prog"});
  EXPECT_FALSE(rc.has_value());
}

}  // namespace
}  // namespace tallowby::platform
