#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <utility>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "platform/private_temp.hpp"
#include "platform/spawn.hpp"

namespace tallowby::platform {
namespace {

using namespace std::chrono_literals;
using ScopedEnvForTest = tallowby::testing::ScopedEnv;

TEST(CapturedRun, OutputStatusEnvironmentAndFolder) {
  tallowby::testing::TempDir dir;
  auto out = run_captured({.program = "sh",
                           .args = {"-c", "echo \"$GREETING $(pwd)\"; echo err >&2; exit 4"},
                           .env = {{"GREETING", "hi"}},
                           .working_dir = dir.path(),
                           .timeout = 5s});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status, 4);
  EXPECT_EQ(out->stdout_text, "hi " + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out->stderr_text, "err\n");
}

TEST(CapturedRun, MissingProgramAndTimeOutKillTheGroup) {
  auto missing = run_captured({.program = "/nonexistent/tallowby-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_TRUE(run_captured({.program = "tallowby-no-such-program-on-path"}).error().is_not_found());

  // The grandchild keeps the pipe open; killing only the child would leave the read hanging.
  auto start = std::chrono::steady_clock::now();
  auto hung =
      run_captured({.program = "sh", .args = {"-c", "sleep 30 & sleep 30"}, .timeout = 200ms});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code, std::make_error_code(std::errc::timed_out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CapturedRun, LinesAreHandedOverAsTheyArriveSplitAtLineFeedsAndCarriageReturns) {
  std::vector<std::pair<OutputStream, std::string>> seen;
  auto out = run_captured(
      {.program = "sh",
       .args = {"-c", "printf 'a\\r\\nb\\rc\\n'; printf 'e1\\ntail' >&2"},
       .timeout = 5s,
       .on_line = [&](OutputStream s, std::string_view line) { seen.emplace_back(s, line); }});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->stdout_text, "a\r\nb\rc\n");
  std::vector<std::string> stdout_lines, stderr_lines;
  for (const auto& [stream, line] : seen) {
    (stream == OutputStream::Stdout ? stdout_lines : stderr_lines).push_back(line);
  }
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"a", "", "b", "c", ""}));
  EXPECT_EQ(stderr_lines, (std::vector<std::string>{"e1", "tail"}));
}

TEST(CapturedRun, VariablesAreRemovedAndBadEntriesRefusedBeforeStart) {
  ScopedEnvForTest inherited("TALLOWBY_TEST_INHERITED", "yes");
  auto out = run_captured({.program = "sh",
                           .args = {"-c", "echo \"[${TALLOWBY_TEST_INHERITED-unset}]\""},
                           .env_remove = {"TALLOWBY_TEST_INHERITED"},
                           .timeout = 5s});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->stdout_text, "[unset]\n");

  const std::pair<std::string, std::string> bad[] = {
      {"A=B", "x"}, {"", "x"}, {"OK", std::string("a\0b", 3)}, {std::string("N\0", 2), "x"}};
  for (const auto& entry : bad) {
    tallowby::testing::TempDir dir;
    const auto marker = dir.path() / "ran";
    auto refused =
        run_captured({.program = "sh", .args = {"-c", "touch " + marker.string()}, .env = {entry}});
    ASSERT_FALSE(refused) << entry.first;
    EXPECT_EQ(refused.error().code, std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(CapturedRun, TimeOutSendsTerminateFirstThenKillsWhatIgnoresIt) {
  tallowby::testing::TempDir dir;
  const auto marker = dir.path() / "term";
  // The first child leaves a mark when it gets SIGTERM; the second ignores SIGTERM and still ends.
  auto polite = run_captured({.program = "sh",
                              .args = {"-c", "trap 'echo got > " + marker.string() +
                                                 "; exit 0' TERM; while :; do sleep 0.05; done"},
                              .timeout = 300ms});
  ASSERT_FALSE(polite);
  EXPECT_TRUE(tallowby::testing::eventually([&] { return std::filesystem::exists(marker); }));

  auto start = std::chrono::steady_clock::now();
  auto stubborn = run_captured({.program = "sh",
                                .args = {"-c", "trap '' TERM; sleep 30 & wait; sleep 30"},
                                .timeout = 200ms,
                                .kill_grace = 200ms});
  ASSERT_FALSE(stubborn);
  EXPECT_EQ(stubborn.error().code, std::make_error_code(std::errc::timed_out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(PrivateTempDir, RuntimeFolderOrOwnerCheckedPrivateFolder) {
  tallowby::testing::TempDir rt;
  {
    ScopedEnvForTest runtime("XDG_RUNTIME_DIR", rt.path().string());
    auto dir = private_temp_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(*dir, rt.path() / "quillmark-tallowby");
    EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    auto sub = make_private_temp_subdir("tallowby_lifecycle_");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->parent_path(), *dir);
    EXPECT_TRUE(sub->filename().string().starts_with("tallowby_lifecycle_"));
    EXPECT_EQ(sub->filename().string().size(), std::string("tallowby_lifecycle_").size() + 6);
    EXPECT_NE(*sub, *make_private_temp_subdir("tallowby_lifecycle_"));
  }
  // A link planted where the folder belongs is refused, not followed.
  tallowby::testing::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), rt.path() / "planted");
  EXPECT_FALSE(ensure_private_dir(rt.path() / "planted"));
  auto loose = rt.path() / "loose";
  std::filesystem::create_directory(loose);
  std::filesystem::permissions(loose, std::filesystem::perms::all);
  ASSERT_TRUE(ensure_private_dir(loose));
  EXPECT_EQ(std::filesystem::status(loose).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace tallowby::platform
