// Kimi account nicknames and region text, the Kimi home containment test, the tool runner (a
// real short child process) and the Codex daemon restart's command line.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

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

  // The temporary stream closes at the end of the statement, so the JSON is on disk before the
  // next call reads it. Accounts a1 and a2 share a nickname and both must stay, since the result
  // is keyed by account id. a3 has no nickname and a4 has a null one, so neither gets an entry.
  std::ofstream(dir.path() / "kimi_accounts.json") << R"({"version":1,"accounts":{
      "a1":{"user_id":"1","nickname":"same"},"a2":{"user_id":"2","nickname":"same"},
      "a3":{"user_id":"3"},"a4":{"user_id":"4","nickname":null}}})";
  const std::map<std::string, std::string> expected = {{"a1", "same"}, {"a2", "same"}};
  EXPECT_EQ(kimi_account_nicknames(dir.path()), expected);

  // Opening the stream again truncates the valid store. Malformed JSON must give an empty map, the
  // same result as a store that does not exist.
  std::ofstream(dir.path() / "kimi_accounts.json") << "{broken";
  EXPECT_TRUE(kimi_account_nicknames(dir.path()).empty());
}

TEST(KimiAccounts, RegionText) {
  EXPECT_EQ(kimi_region_text(KimiRegion::MainlandCn), "mainland-cn");
  EXPECT_EQ(kimi_region_text(KimiRegion::Global), "global");
  EXPECT_EQ(parse_kimi_region("global"), KimiRegion::Global);
  // Parsing is case-sensitive, and unknown text gives nullopt rather than a default region.
  EXPECT_EQ(parse_kimi_region("Global"), std::nullopt);
}

TEST(KimiAccounts, PathInsideKimiHome) {
  tallowby::testing::TempDir dir;
  const fs::path home = dir.path() / ".kimi";
  fs::create_directories(home / "credentials");
  fs::create_directories(dir.path() / "elsewhere");
  // These two links test opposite directions: escape sits under the home but leads out of it,
  // while home-link sits outside but leads in. A check on the path text alone would get both
  // wrong.
  fs::create_directory_symlink(dir.path() / "elsewhere", home / "escape");
  fs::create_directory_symlink(home, dir.path() / "home-link");
  struct Case {
    const char* name;
    fs::path path;
    bool inside;
  };
  // The dot-dot row climbs two levels from credentials and lands in the sibling folder elsewhere,
  // although its text begins with the home. The .kimi-other row fails a plain string prefix test,
  // so whole path components have to match. The home itself does not count as inside.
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

// A fake `codex` first on PATH under a temp home: the runner finds it as the PATH default.
class ToolCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    home_env_.emplace("TALLOWBY_TEST_HOME", dir_.path().string());
    // The system folders stay on PATH after bin() so that the fake script can still find commands
    // such as sleep.
    path_env_.emplace("PATH", bin().string() + ":/usr/bin:/bin");
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  void fake_codex(const std::string& body) {
    const fs::path p = bin() / "codex";
    // The file has to be closed before it is run, because Linux can refuse to execute a file still
    // open for writing; the temporary stream ends with this statement.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Declared before the environment members, so it is destroyed after them and the folder outlives
  // the variables that point into it.
  tallowby::testing::TempDir dir_;
  std::optional<tallowby::testing::ScopedEnv> home_env_, path_env_;
};

// A nonzero exit status is still a successful result: status 3 comes back together with both
// captured streams.
TEST_F(ToolCliTest, RunsTheToolWithArgvEnvironmentAndFolder) {
  fake_codex("echo \"$1 $MODEH_A $MODEH_B\"; pwd; echo oops >&2; exit 3");
  auto out = run_tool_cli({
      .tool = "codex",
      .args = {"app-server:restart"},
      .timeout = 10s,
      .env = {{"MODEH_A", "first"}, {"MODEH_B", "x"}, {"MODEH_B", "later wins"}},
      .working_dir = dir_.path(),
  });
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status, 3);
  // canonical() resolves links in the temp path, because pwd may print the real folder where the
  // temp root is itself a link.
  EXPECT_EQ(out->stdout_text,
            "app-server:restart first later wins\n" + fs::canonical(dir_.path()).string() + "\n");
  EXPECT_EQ(out->stderr_text, "oops\n");
}

TEST_F(ToolCliTest, RefusalsTimeOutAndMissingToolAreErrors) {
  fake_codex("sleep 5");
  struct Case {
    ToolCliRequest request;
    std::string error;
  };
  // The explicit length 3 keeps the NUL inside the value; without it the string would stop at "x"
  // and be valid. The gemini row relies on only codex being placed in bin().
  const Case cases[] = {
      {{.tool = "sh", .args = {"-c", "true"}}, "Unsupported tool: sh"},
      {{.tool = "codex", .args = {"it's; not $(a) shell"}}, "Invalid tool command arguments"},
      {{.tool = "codex", .args = {""}}, "Invalid tool command arguments"},
      {{.tool = "codex", .env = {{"A=B", "x"}}}, "invalid env for A=B"},
      {{.tool = "codex", .env = {{"A", std::string("x\0y", 3)}}}, "invalid env for A"},
      {{.tool = "gemini"}, "gemini is not installed"},
  };
  for (const auto& c : cases) {
    auto out = run_tool_cli(c.request);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().display(), c.error);
  }
  const auto started = std::chrono::steady_clock::now();
  // The 200ms limit is reported as 1s, so the message does not show a fraction of a second. The 4s
  // bound is below the script's 5s sleep, which proves the call returned without waiting for the
  // script to finish.
  auto slow = run_tool_cli({.tool = "codex", .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(), "Command timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(CodexDaemonRestart, CommandLine) {
  // Stays empty if the runner is never called, which the later ASSERT_TRUE(seen) catches before
  // the fields are read.
  std::optional<ToolCliRequest> seen;
  auto fake = [&](const ToolCliRequest& request) -> Result<ToolCliOutput> {
    seen = request;
    return ToolCliOutput{0, "restarted", ""};
  };
  // The injected runner records the request, so no process starts. The one home path must appear
  // both as CODEX_HOME and as the working folder.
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
