// Kimi account nicknames and region text, the Kimi home containment test, the tool runner (a
// real short child process) and the Codex daemon restart's command line.

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "services/provider/kimi_accounts.hpp"
#include "services/provider/tool_cli.hpp"

namespace tallowby::services::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(KimiAccounts, NicknamesOfAccountsThatHaveOne) {
  tallowby::testing::TempDir dir;
  EXPECT_TRUE(kimi_account_nicknames(dir.path()).empty());  // no store

  std::ofstream(dir.path() / "kimi_accounts.json") << R"({"version":1,"accounts":{
      "a1":{"user_id":"1","nickname":"same"},"a2":{"user_id":"2","nickname":"same"},
      "a3":{"user_id":"3"},"a4":{"user_id":"4","nickname":null}}})";
  const std::map<std::string, std::string> expected = {{"a1", "same"}, {"a2", "same"}};
  EXPECT_EQ(kimi_account_nicknames(dir.path()), expected);

  std::ofstream(dir.path() / "kimi_accounts.json") << "{broken";
  EXPECT_TRUE(kimi_account_nicknames(dir.path()).empty());
}

TEST(KimiAccounts, RegionText) {
  EXPECT_EQ(kimi_region_text(KimiRegion::MainlandCn), "mainland-cn");
  EXPECT_EQ(kimi_region_text(KimiRegion::Global), "global");
  EXPECT_EQ(parse_kimi_region("global"), KimiRegion::Global);
  EXPECT_EQ(parse_kimi_region("Global"), std::nullopt);
}

TEST(KimiAccounts, PathInsideKimiHome) {
  tallowby::testing::TempDir dir;
  const fs::path home = dir.path() / ".kimi";
  fs::create_directories(home / "credentials");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", home / "escape");
  fs::create_directory_symlink(home, dir.path() / "home-link");
  struct Case {
    const char* name;
    fs::path path;
    bool inside;
  };
  const Case cases[] = {
      {"credentials file", home / "credentials" / "kimi-code.json", true},
      {"not yet existing below", home / "new" / "file.json", true},
      {"the home itself", home, false},
      {"dot-dot out of it", home / "credentials" / ".." / ".." / "elsewhere" / "x.json", false},
      {"a link inside pointing out", home / "escape" / "x.json", false},
      {"a link to the home", dir.path() / "home-link" / "credentials" / "x.json", true},
      {"a sibling with the same prefix", dir.path() / ".kimi-other" / "x.json", false},
      {"relative elsewhere", fs::path("x.json"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_inside_kimi_home(c.path, home), c.inside) << c.name;
  }
}

TEST(ToolCli, RunsWithArgvEnvironmentAndFolder) {
  tallowby::testing::TempDir dir;
  auto out = run_tool_cli({
      .tool = "sh",
      .args = {"-c", "echo \"$1 $MODEH_A $MODEH_B\"; pwd; echo oops >&2; exit 3", "sh",
               "it's; not $(a) shell"},
      .timeout = 10s,
      .env = {{"MODEH_A", "first"}, {"MODEH_B", "x"}, {"MODEH_B", "later wins"}},
      .working_dir = dir.path(),
  });
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status, 3);
  EXPECT_EQ(out->stdout_text,
            "it's; not $(a) shell first later wins\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out->stderr_text, "oops\n");
}

TEST(ToolCli, TimeoutAndMissingProgramAreErrors) {
  const auto started = std::chrono::steady_clock::now();
  auto slow = run_tool_cli({.tool = "sh", .args = {"-c", "sleep 5"}, .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().display().find("timed out"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  auto missing = run_tool_cli({.tool = "modeh-no-such-tool-here", .args = {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("modeh-no-such-tool-here"), std::string::npos);
}

TEST(CodexDaemonRestart, CommandLine) {
  std::optional<ToolCliRequest> seen;
  auto fake = [&](const ToolCliRequest& request) -> Result<ToolCliOutput> {
    seen = request;
    return ToolCliOutput{0, "restarted", ""};
  };
  auto result = restart_codex_app_server("/home/u/.codex", 15s, fake);
  ASSERT_TRUE(result);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->tool, "codex");
  EXPECT_EQ(seen->args, (std::vector<std::string>{"app-server", "daemon", "restart"}));
  EXPECT_EQ(seen->env,
            (std::vector<std::pair<std::string, std::string>>{{"CODEX_HOME", "/home/u/.codex"}}));
  EXPECT_EQ(seen->working_dir, fs::path("/home/u/.codex"));
  EXPECT_EQ(seen->timeout, 15s);
}

}  // namespace
}  // namespace tallowby::services::provider
