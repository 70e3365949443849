#include <gtest/gtest.h>

#include <chrono>

#include "core/scoped_temp_home.hpp"
#include "platform/spawn.hpp"

namespace tallowby::platform {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace tallowby::platform
