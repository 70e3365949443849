// Claude Code's usage refresh for managed accounts: a fake `claude` that counts its runs and
// notes any overlap, the 600 s throttle per account, one run at a time, and the kill of a
// hanging run.

#include "services/accounts/claude/usage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/scoped_temp_home.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::accounts::claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ClaudeUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each run appends its arguments; a run that finds another one running notes the overlap.
    tallowby::testing::write_text(program_, R"(#!/bin/sh
dir=")" + home_.path().string() + R"("
if ! mkdir "$dir/running" 2>/dev/null; then echo overlap >> "$dir/overlap"; fi
echo "$CLAUDE_CONFIG_DIR|$ANTHROPIC_API_KEY|$DISABLE_TELEMETRY|$#|$*" >> "$dir/runs"
[ -n "$FAKE_HANG" ] && sleep 30
sleep 0.2
rmdir "$dir/running"
)");
    ::chmod(program_.c_str(), 0755);
  }
  int runs() const {
    const std::string text = tallowby::testing::read_file(home_.path() / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  ClaudeUsageRun run() const {
    auto command = [program = program_](std::vector<std::string> args) {
      return std::expected<platform::CapturedRun, std::string>(
          platform::CapturedRun{.program = program, .args = std::move(args)});
    };
    return {command, 45s, home_.path(), std::nullopt};
  }

  tallowby::testing::TempDir home_;
  fs::path program_ = home_.path() / "claude";
  tallowby::testing::ScopedEnv key_{"ANTHROPIC_API_KEY", std::string("sk-provider")};
};

TEST_F(ClaudeUsageTest, TwoRequestsWithinTheIntervalRunOnce) {
  EXPECT_TRUE(refresh_claude_usage_cache("usage-once:", fs::path("/acc"), run()));
  EXPECT_FALSE(refresh_claude_usage_cache("usage-once:", fs::path("/acc"), run()));
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(tallowby::testing::read_file(home_.path() / "runs"),
            "/acc||1|10|-p /usage --output-format json --tools  --strict-mcp-config "
            "--setting-sources  --no-session-persistence\n");
  EXPECT_TRUE(claude_usage_refreshed_recently("usage-once:", false));
}

TEST_F(ClaudeUsageTest, TwoAccountsNeverRunTogether) {
  std::thread a([&] { refresh_claude_usage_cache("usage-a:", std::nullopt, run()); });
  std::thread b([&] { refresh_claude_usage_cache("usage-b:", std::nullopt, run()); });
  a.join();
  b.join();
  EXPECT_EQ(runs(), 2);
  EXPECT_FALSE(fs::exists(home_.path() / "overlap"));
}

TEST_F(ClaudeUsageTest, AHangingRunIsKilledAtItsLimit) {
  tallowby::testing::ScopedEnv hang{"FAKE_HANG", std::string("1")};
  ClaudeUsageRun r = run();
  r.kill_after = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(refresh_claude_usage_cache("usage-hang:", std::nullopt, r));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Throttled even though it failed.
  EXPECT_FALSE(refresh_claude_usage_cache("usage-hang:", std::nullopt, r));
}

// Claude Code cannot be found: nothing runs, the key is stamped all the same.
TEST_F(ClaudeUsageTest, AClaudeThatCannotBeFoundRunsNothing) {
  ClaudeUsageRun r = run();
  r.command = [](std::vector<std::string>) -> std::expected<platform::CapturedRun, std::string> {
    return std::unexpected(std::string("claude is not installed"));
  };
  EXPECT_TRUE(refresh_claude_usage_cache("usage-missing:", std::nullopt, r));
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(claude_usage_refreshed_recently("usage-missing:", false));
}

}  // namespace
}  // namespace tallowby::services::accounts::claude
