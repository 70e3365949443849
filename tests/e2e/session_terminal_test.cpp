// Resume commands over the bridge: the commands this platform does not open in a terminal are
// refused with their texts by the real program.

#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

constexpr auto kWait = tallowby::testing::kWaitLimit;

TEST(SessionTerminal, RefusesCommandsItCannotOpen) {
  TempDir root;
  ProgramEnv env;
  env.home = root.path() / "home";
  env.runtime_dir = root.path() / "run";
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::unique_ptr<Program> program;
  auto bridge = start_headless(program, env, root.path(), "main", kWait);
  ASSERT_TRUE(bridge.has_value()) << (program ? program->stderr_text() : "");

  struct Case {
    std::string command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"codex resume 0199a1b2-c3d4", "Terminal resume is only supported on macOS"},
      {"   ", "Resume command is empty"},
  };
  for (const auto& c : cases) {
    auto reply = invoke(*bridge, "launch_session_terminal",
                        json::Value{{"command", c.command}, {"cwd", nullptr}}.dump());
    EXPECT_EQ(reply.status, 400) << reply.body;
    auto text = json::parse(reply.body);
    ASSERT_TRUE(text && text->is_string()) << reply.body;
    EXPECT_EQ(text->get<std::string>(), c.expected);
  }
}

}  // namespace
}  // namespace tallowby::e2e
